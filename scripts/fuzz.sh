#!/bin/sh
# Installs the dependencies, builds the libFuzzer targets with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs one of them.
#   sh scripts/fuzz.sh                      lists the targets
#   sh scripts/fuzz.sh schema_fuzz 300      runs one for 300 seconds
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWORKER_BUILD_FUZZ=ON -DWORKER_BUILD_TESTS=OFF -DWORKER_BUILD_EXAMPLES=OFF \
  -DWORKER_SANITIZE=address
cmake --build build/fuzz -j "$(nproc)"
if [ $# -eq 0 ]; then
  ls build/fuzz/fuzz
  exit 0
fi
target="$1"
seconds="${2:-60}"
corpus="build/fuzz/corpus/$target"
mkdir -p "$corpus"
"build/fuzz/fuzz/$target" -max_total_time="$seconds" "$corpus"
