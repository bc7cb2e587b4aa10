#!/bin/sh
# Installs the Debian packages of one or more sets; every set adds to the
# build set:
#   sh scripts/setup.sh            the library and the example (build)
#   sh scripts/setup.sh test       and the tests' real peers and tools
#   sh scripts/setup.sh bench      and the benchmarks' library and baselines
#   sh scripts/setup.sh fuzz       and clang with its fuzzer runtime
# Safe to run again: when everything is present it only checks.
# One package a line, so that additions merge cleanly.
set -eu

# The library and the example worker (whose day runs against the test
# runtime and the python3-grpcio login services).
build_packages="
  cmake
  g++
  pkg-config
  ccache
  make
  binutils
  libssl-dev
  zlib1g-dev
  libzstd-dev
  libnghttp2-dev
  nlohmann-json3-dev
  libconcurrentqueue-dev
  libutfcpp-dev
  libdivide-dev
  libcm256cc-dev
  python3
  python3-protobuf
  python3-grpcio
  protobuf-compiler
"

# The tests: GoogleTest and the real peers they talk to.
test_packages="
  libgtest-dev
  libgmock-dev
  protobuf-compiler
  libprotobuf-dev
  python3
  python3-protobuf
  python3-grpcio
  python3-h2
  python3-zstandard
  openssl
  socat
  zstd
  gzip
  jq
  gnutls-bin
  golang-go
  golang-github-xtaci-kcp-dev
  libdivsufsort-dev
"

# The benchmarks: Google Benchmark and the baselines they measure against.
bench_packages="
  libbenchmark-dev
  protobuf-compiler
  libprotobuf-dev
  libspdlog-dev
  prometheus-cpp-dev
  libgrpc++-dev
  libdivsufsort-dev
"

# The fuzz targets: clang and its libFuzzer runtime.
fuzz_packages="
  clang
  libclang-rt-14-dev
"

packages="$build_packages"
for set in "$@"; do
  case "$set" in
    build) ;;
    test) packages="$packages $test_packages" ;;
    bench) packages="$packages $bench_packages" ;;
    fuzz) packages="$packages $fuzz_packages" ;;
    *) echo "setup.sh: unknown set '$set' (build, test, bench or fuzz)" >&2; exit 2 ;;
  esac
done

missing=""
for package in $packages; do
  case " $missing " in *" $package "*) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done

if [ -n "$missing" ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "installing:$missing"
  $sudo apt-get update
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends $missing
fi
