# Third-party libraries, all from Debian packages. Each is exposed as an
# imported target so that layers link what they use and nothing more.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(utf8cpp REQUIRED)
find_package(libdivide REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(CM256CC REQUIRED IMPORTED_TARGET libcm256cc)
# The cm256cc headers declare the SIMD tables of the flavour the library was
# built with, and compile only when it is named.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set_property(TARGET PkgConfig::CM256CC APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS USE_SSSE3)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set_property(TARGET PkgConfig::CM256CC APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS USE_NEON)
endif()

find_path(CONCURRENTQUEUE_INCLUDE_DIR concurrentqueue/concurrentqueue.h REQUIRED)
add_library(concurrentqueue INTERFACE IMPORTED)
target_include_directories(concurrentqueue INTERFACE ${CONCURRENTQUEUE_INCLUDE_DIR})
