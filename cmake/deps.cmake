# The Debian libraries the system calls, as imported targets zq::<name>.
find_package(PkgConfig REQUIRED)
foreach(spec
    "cryptopp;libcrypto++"
    "zlib;zlib"
    "minizip;minizip"
    "expat;expat"
    "curl;libcurl"
    "openssl_crypto;libcrypto"
    "zstd;libzstd"
    "lzma;liblzma"
    "divsufsort;libdivsufsort")
  list(GET spec 0 name)
  list(GET spec 1 module)
  string(TOUPPER "${name}" var)
  pkg_check_modules(${var} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  add_library(zq::${name} ALIAS PkgConfig::${var})
endforeach()
# Crypto++ as an archive too, for the patch tools: the shared library's symbol relocations took
# about 5 ms of each run's start, more than a small file's whole patch build.
find_library(ZQ_CRYPTOPP_ARCHIVE NAMES libcrypto++.a libcryptopp.a REQUIRED)
add_library(zq::cryptopp_static STATIC IMPORTED GLOBAL)
set_target_properties(zq::cryptopp_static PROPERTIES
  IMPORTED_LOCATION "${ZQ_CRYPTOPP_ARCHIVE}"
  INTERFACE_INCLUDE_DIRECTORIES "${CRYPTOPP_INCLUDE_DIRS}")
find_package(benchmark QUIET)
