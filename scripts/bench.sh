#!/bin/sh
# Installs the dependencies, builds the benchmarks (Release) and runs them.
# Pass a Google Benchmark filter as the first argument to run a subset.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DWORKER_BUILD_TESTS=OFF \
  -DWORKER_BUILD_EXAMPLES=OFF -DWORKER_BUILD_BENCH=ON
cmake --build build/bench -j "$jobs"
for bench in build/bench/bench/*_bench; do
  "$bench" --benchmark_filter="${1:-.}"
done
