#!/bin/sh
# Installs the dependencies, builds the libFuzzer targets with clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs one of them.
#   sh scripts/fuzz.sh                      lists the targets
#   sh scripts/fuzz.sh schema_fuzz 300      runs one for 300 seconds
# Further arguments go to libFuzzer (for example -jobs=2 or a crash file to
# replay). New inputs are kept in build/fuzz/corpus/<target>/; the seeds in
# fuzz/corpus/<target>/ are read when that folder exists.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh fuzz
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DWORKER_BUILD_FUZZ=ON -DWORKER_BUILD_TESTS=OFF -DWORKER_BUILD_EXAMPLES=OFF \
  -DWORKER_SANITIZE=address >/dev/null
targets=build/fuzz/fuzz/targets.txt
if [ $# -eq 0 ]; then
  cat "$targets"
  exit 0
fi
target="$1"
if ! grep -qx -- "$target" "$targets"; then
  echo "fuzz.sh: no fuzz target named '$target'; the targets are:" >&2
  sed 's/^/  /' "$targets" >&2
  exit 2
fi
seconds="${2:-60}"
[ $# -ge 2 ] && shift
shift
cmake --build build/fuzz -j "$(nproc)" --target "$target"
corpus="build/fuzz/corpus/$target"
mkdir -p "$corpus"
seeds=""
if [ -d "fuzz/corpus/$target" ]; then seeds="fuzz/corpus/$target"; fi
# shellcheck disable=SC2086
exec "build/fuzz/fuzz/$target" -max_total_time="$seconds" "$@" "$corpus" $seeds
