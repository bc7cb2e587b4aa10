#!/bin/sh
# Installs what the library and the example need (not the test, benchmark or
# fuzzing packages), builds the library and runs the example worker.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DWORKER_BUILD_TESTS=OFF
cmake --build build/release --target example_worker -j "$jobs"
./build/release/examples/example_worker
