#!/bin/sh
# Installs the dependencies, builds the benchmarks (Release) and runs them,
# each three times in one run, then prints the table of benchmark pairs.
#   sh scripts/bench.sh [filter]       a Google Benchmark filter (a regex)
# A pair is two benchmarks named <pair>/ours[/args] and <pair>/peer[/args]
# (ours and its named baseline on the same work); its line reads
#   ratio <pair>[/args] <ours time / peer time>
# from the medians of the three repetitions (wall-clock time). A pair with
# only one side in this run is listed as such. The repetitions of all the
# benchmarks of a program run in a random order, so that a machine that
# drifts between fast and slow spells slows both sides of a pair alike.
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
for bench in build/bench/bench/*_bench; do
  name=$(basename "$bench")
  echo "== $name"
  status=0
  "$bench" --benchmark_filter="$filter" --benchmark_repetitions=3 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_out="$results/$name.json" --benchmark_out_format=json || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$name: exited with status $status" >&2
    exit "$status"
  fi
  # A program in which the filter matches nothing writes an empty file.
  if [ ! -s "$results/$name.json" ]; then
    echo "$name: no benchmark matches the filter '$filter'"
    rm -f "$results/$name.json"
  fi
done

echo
echo "== ours/peer (median of 3, wall-clock)"
/usr/bin/python3 scripts/bench_pairs.py "$results"/*.json
