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
find_package(benchmark QUIET)
