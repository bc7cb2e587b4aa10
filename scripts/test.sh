#!/bin/sh
# Installs the dependencies, builds the tests under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs them all, then builds and runs the
# threaded tests under ThreadSanitizer.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DWORKER_SANITIZE=address
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DWORKER_SANITIZE=thread \
  -DWORKER_BUILD_EXAMPLES=OFF
cmake --build build/tsan -j "$jobs" --target threaded_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 600 -L threaded
