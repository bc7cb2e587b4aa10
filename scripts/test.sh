#!/bin/sh
# Installs the dependencies, builds the tests under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them all, then builds and runs the
# threaded tests under ThreadSanitizer. When a test fails, the last lines say
# how to run just that one again.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh test
jobs=$(nproc)

asan_env="ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
tsan_env="TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1"

# Names the failed tests of a build folder and the command that re-runs each.
rerun_hint() {
  build="$1"
  environment="$2"
  failed="$build/Testing/Temporary/LastTestsFailed.log"
  echo
  echo "== failed in $build; to run one of them again:"
  if [ -s "$failed" ]; then
    cut -d: -f2- "$failed" | while read -r name; do
      echo "  $environment ctest --test-dir $build --output-on-failure -R '^$name\$'"
    done
  fi
  echo "  (one case of a GoogleTest program: $environment" \
    "WORKER_SOURCE_DIR=\$PWD WORKER_BINARY_DIR=\$PWD/$build <program> --gtest_filter='Suite.Case')"
}

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DWORKER_SANITIZE=address
cmake --build build/asan -j "$jobs"
status=0
env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600 || status=$?
if [ "$status" -ne 0 ]; then
  rerun_hint build/asan "$asan_env"
  exit "$status"
fi

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DWORKER_SANITIZE=thread \
  -DWORKER_BUILD_EXAMPLES=OFF
cmake --build build/tsan -j "$jobs" --target threaded_tests
env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 600 -L threaded || status=$?
if [ "$status" -ne 0 ]; then
  rerun_hint build/tsan "$tsan_env"
  exit "$status"
fi
