#!/usr/bin/env bash
# Obtains two versions of a few Debian packages (from the local package cache,
# else from the registry with apt-get download), unpacks them and lists the
# files that differ between the versions, as real old/new binary pairs:
#   OUTDIR/pairs.txt   one "name<TAB>old path<TAB>new path" line per pair
# Usage: fetch-pairs.sh OUTDIR    (exit 1 when no pair could be obtained)
set -uo pipefail
out=${1:?usage: fetch-pairs.sh OUTDIR}
mkdir -p "$out/debs"
out=$(cd "$out" && pwd)
# libxml2: a shared library of about 2 MB, as launchers and games ship them.
pkgs=(libssl3 openssl nginx libexpat1 libzstd-dev libxml2)
# The list of pairs is kept until the list of packages changes.
if [[ -s "$out/pairs.txt" && "$(cat "$out/pairs.pkgs" 2>/dev/null)" == "${pkgs[*]}" ]]; then
  exit 0
fi
cache=/var/cache/apt/archives
tmp="$out/pairs.txt.tmp"
: > "$tmp"
for pkg in "${pkgs[@]}"; do
  mapfile -t debs < <(ls "$cache/${pkg}"_*_amd64.deb 2>/dev/null | sort -V | tail -n 2)
  if (( ${#debs[@]} < 2 )); then
    mapfile -t debs < <(ls "$out/debs/${pkg}"_*_amd64.deb 2>/dev/null | sort -V | tail -n 2)
  fi
  if (( ${#debs[@]} < 2 )); then
    mapfile -t vers < <(apt-cache madison "$pkg" 2>/dev/null | awk -F'|' '{gsub(/ /,"",$2); print $2}' | sort -u -V | tail -n 2)
    if (( ${#vers[@]} < 2 )); then
      echo "fetch-pairs: fewer than two versions of $pkg available" >&2
      continue
    fi
    if ! (cd "$out/debs" && timeout 120 apt-get download -q "$pkg=${vers[0]}" "$pkg=${vers[1]}" >/dev/null); then
      echo "fetch-pairs: cannot download $pkg" >&2
      continue
    fi
    mapfile -t debs < <(ls "$out/debs/${pkg}"_*_amd64.deb 2>/dev/null | sort -V | tail -n 2)
    (( ${#debs[@]} >= 2 )) || continue
  fi
  rm -rf "$out/$pkg"
  mkdir -p "$out/$pkg/old" "$out/$pkg/new"
  dpkg-deb -x "${debs[0]}" "$out/$pkg/old" && dpkg-deb -x "${debs[1]}" "$out/$pkg/new" || continue
  (cd "$out/$pkg/old" && find . -type f -size +64k | sort) | while read -r rel; do
    rel=${rel#./}
    new="$out/$pkg/new/$rel"
    [[ -f "$new" ]] || continue
    cmp -s "$out/$pkg/old/$rel" "$new" && continue
    printf '%s\t%s\t%s\n' "$pkg/$(basename "$rel")" "$out/$pkg/old/$rel" "$new" >> "$tmp"
  done
done
if [[ ! -s "$tmp" ]]; then
  rm -f "$tmp"
  echo "fetch-pairs: no binary pairs obtained" >&2
  exit 1
fi
mv "$tmp" "$out/pairs.txt"
echo "${pkgs[*]}" > "$out/pairs.pkgs"
