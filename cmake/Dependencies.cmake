# Third-party libraries, all from Debian packages installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)

find_package(GTest REQUIRED)
if(ORVO_BENCH)
  find_package(benchmark REQUIRED)
endif()
pkg_check_modules(LIBUV REQUIRED IMPORTED_TARGET libuv)
