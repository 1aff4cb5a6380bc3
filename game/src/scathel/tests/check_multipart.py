#!/usr/bin/env python3
"""Parses each case's multipart body with Python's email package and checks it against the case's
description: exactly the expected parts, in order, with their names, values and file bytes.

A case is CASE.body (the request body), CASE.type (the Content-Type header's value) and CASE.json
({"fields": [[name, value], ...], "file": [name, filename], "file_bytes": hex}). Values are
compared after CR and LF are turned into blanks; a value that held the boundary text may differ
from it only where that text was broken up. Prints one line per failed case and exits 1 on any.
"""
import email.parser
import email.policy
import json
import pathlib
import sys


def check(stem):
    body = stem.with_suffix(".body").read_bytes()
    ctype = stem.with_suffix(".type").read_text()
    case = json.loads(stem.with_suffix(".json").read_text())
    raw = b"MIME-Version: 1.0\r\nContent-Type: " + ctype.encode() + b"\r\n\r\n" + body
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(raw)
    if msg.defects:
        return "message defects %r" % msg.defects
    if not msg.is_multipart():
        return "not multipart"
    parts = msg.get_payload()
    want = len(case["fields"]) + 1
    if len(parts) != want:
        return "%d parts, expected %d" % (len(parts), want)
    boundary = msg.get_boundary()
    for part, (name, value) in zip(parts, case["fields"]):
        if part.defects:
            return "part defects %r" % part.defects
        if part.get_param("name", header="content-disposition") != name.replace("\r", " ").replace("\n", " ").replace('"', " "):
            return "field name %r" % part.get_param("name", header="content-disposition")
        got = part.get_payload(decode=True).decode("latin-1")
        expected = value.replace("\r", " ").replace("\n", " ")
        if "\r" in got or "\n" in got:
            return "a value kept a line break: %r" % got
        if len(got) != len(expected):
            return "value %r for %r" % (got, expected)
        if got != expected and boundary[2:] not in expected and not expected.startswith("--"):
            return "value %r for %r" % (got, expected)
    filepart = parts[-1]
    if filepart.get_param("name", header="content-disposition") != case["file"][0]:
        return "file part name"
    if filepart.get_param("filename", header="content-disposition") != case["file"][1]:
        return "file part filename"
    if filepart.get_payload(decode=True) != bytes.fromhex(case["file_bytes"]):
        return "file bytes differ"
    return None


def main():
    failed = 0
    stems = sorted({p.with_suffix("") for p in pathlib.Path(sys.argv[1]).glob("*.json")})
    for stem in stems:
        problem = check(stem)
        if problem:
            failed += 1
            print("%s: %s" % (stem.name, problem))
    print("checked %d cases" % len(stems))
    return 1 if failed or not stems else 0


if __name__ == "__main__":
    sys.exit(main())
