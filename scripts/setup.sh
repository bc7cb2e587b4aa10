#!/bin/sh
# Installs the Debian packages that the build, the tests and the benchmarks
# need. Safe to run again: when everything is present it only checks.
set -eu

packages="cmake g++ clang pkg-config ccache make binutils
  libssl-dev zlib1g-dev libzstd-dev libnghttp2-dev nlohmann-json3-dev
  libconcurrentqueue-dev libutfcpp-dev libdivide-dev libcm256cc-dev
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  protobuf-compiler libprotobuf-dev python3 python3-protobuf python3-grpcio
  python3-h2 python3-zstandard
  openssl socat zstd gzip gnutls-bin libspdlog-dev prometheus-cpp-dev
  golang-go golang-github-xtaci-kcp-dev
  libdivsufsort-dev"

missing=""
for package in $packages; do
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
