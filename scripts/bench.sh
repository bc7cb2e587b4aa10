#!/bin/sh
# Installs the dependencies, builds the benchmarks (Release) and runs them,
# then prints the table of benchmark pairs.
#   sh scripts/bench.sh [filter]       a Google Benchmark filter (a regex)
#   WORKER_BENCH_RUNS=N                rounds over the pairs (default 5)
#   WORKER_BENCH_SIDE_RUNS=N           runs of each side in a round (default 5)
#   WORKER_BENCH_MIN_TIME=S            each run's minimum time (default 0.1 s)
# A pair is two benchmarks named <pair>/ours[/args] and <pair>/peer[/args]
# (ours and its named baseline on the same work); its line reads
#   ratio <pair> <ours time / peer time>
# from the medians over the rounds of each side's fastest run in the round
# (wall-clock time). Every run is a process of its own, the two sides of a
# pair take turns, and each round goes over all
# the pairs before the next begins (scripts/bench_run.py). A pair with only
# one side in this run is listed as such.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh bench
jobs=$(nproc)
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DWORKER_BUILD_TESTS=OFF \
  -DWORKER_BUILD_EXAMPLES=OFF -DWORKER_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j "$jobs"

filter="${1:-.}"
results=build/bench/results
rm -rf "$results"
mkdir -p "$results"
export WORKER_SOURCE_DIR="$PWD"
/usr/bin/python3 scripts/bench_run.py "$results" "$filter" "${WORKER_BENCH_RUNS:-5}" build/bench/bench/*_bench
