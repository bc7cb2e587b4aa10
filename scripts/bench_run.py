#!/usr/bin/python3
"""Runs the benchmark programs, each benchmark in a process of its own.

Usage: bench_run.py <results dir> <filter> <runs> <program> ...

Every benchmark matching the filter (a Google Benchmark regex) runs <runs>
times. The two sides of a pair (<pair>/ours[/args] and <pair>/peer[/args])
take turns, ours and peer in one round and peer and ours in the next, and the
rounds go over every pair before the next round starts, so that a slow or
fast spell of the machine falls on both sides alike. Each run is a fresh
process: what one benchmark leaves behind in the heap or the caches cannot
move the next one's figure. A benchmark that is not one side of a pair runs
once.

Within a round each side runs WORKER_BENCH_SIDE_RUNS times (default 5), the sides
alternating run by run, each run a short process (--benchmark_min_time of
WORKER_BENCH_MIN_TIME seconds, default 0.1), and the side's time for the round is
the least of its runs. On a shared machine a process can fall into a spell
that is up to twice as slow for seconds at a time (the other processes'
load, not the code); short alternated runs put both sides into the same
spells, and the least of them is the time without one.

Writes <results dir>/runs.json (each side's time of each round, wall-clock
ns), prints
the medians and the spread of the per-round ratios, and ends with the table
of "ratio <pair> <ours/peer>" lines over the medians.
"""

import json
import os
import random
import re
import statistics
import subprocess
import sys

from bench_pairs import TO_NS, split_pair, table


def list_benchmarks(program, pattern):
    out = subprocess.run([program, '--benchmark_list_tests=true', f'--benchmark_filter={pattern}'],
                         capture_output=True, text=True, check=True).stdout
    return [line.strip() for line in out.splitlines() if line.strip()]


SIDE_RUNS = int(os.environ.get('WORKER_BENCH_SIDE_RUNS', '5'))
MIN_TIME = os.environ.get('WORKER_BENCH_MIN_TIME', '0.1')


def run_once(program, name):
    """Wall-clock ns of one run of the benchmark, in a process of its own."""
    done = subprocess.run([program, f'--benchmark_filter=^{re.escape(name)}$', '--benchmark_format=json',
                           f'--benchmark_min_time={MIN_TIME}'],
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f'{os.path.basename(program)} {name}: exited with status {done.returncode}')
    runs = json.loads(done.stdout).get('benchmarks', [])
    # A benchmark that sets its own repetitions reports their median.
    chosen = [b for b in runs if b.get('aggregate_name') == 'median'] or \
             [b for b in runs if b.get('run_type', 'iteration') == 'iteration']
    if not chosen:
        raise SystemExit(f'{os.path.basename(program)} {name}: reported no run')
    return chosen[0]['real_time'] * TO_NS[chosen[0].get('time_unit', 'ns')]


def save(results, times):
    os.makedirs(results, exist_ok=True)
    with open(os.path.join(results, 'runs.json'), 'w', encoding='utf-8') as out:
        json.dump({f'{pair} {side}': ns for (pair, side), ns in sorted(times.items())}, out, indent=1)


def main():
    results, pattern, rounds, programs = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    pairs = {}    # pair -> {side: (program, benchmark name)}
    singles = []  # (program, benchmark name)
    for program in programs:
        names = list_benchmarks(program, pattern)
        if not names:
            print(f'{os.path.basename(program)}: no benchmark matches the filter \'{pattern}\'')
        for name in names:
            found = split_pair(name)
            if found is None:
                singles.append((program, name))
            else:
                pairs.setdefault(found[0], {})[found[1]] = (program, name)

    times = {}  # (pair, side) -> [ns, ...]
    shuffle = random.Random(0x5eed)
    for round_index in range(rounds):
        order = sorted(pairs)
        shuffle.shuffle(order)
        print(f'== round {round_index + 1} of {rounds}', flush=True)
        for pair in order:
            sides = sorted(pairs[pair], reverse=round_index % 2 == 1)  # ours first, then peer first
            least = {}
            for _ in range(SIDE_RUNS):
                for side in sides:
                    program, name = pairs[pair][side]
                    ns = run_once(program, name)
                    least[side] = min(least.get(side, ns), ns)
            for side in sides:
                times.setdefault((pair, side), []).append(least[side])
        save(results, times)  # what an interrupted run measured is kept
    for program, name in singles:
        print(f'{os.path.basename(program)} {name}: {run_once(program, name):.0f} ns (no pair, one run)')

    print()
    print(f'== medians of {rounds} alternated runs (ns); per-round ratios min-max')
    medians = {key: statistics.median(ns) for key, ns in times.items()}
    for pair in sorted(pairs):
        ours, peer = times.get((pair, 'ours')), times.get((pair, 'peer'))
        if ours is None or peer is None:
            continue
        per_round = [o / p for o, p in zip(ours, peer) if p > 0]
        spread = f'{min(per_round):.3f}-{max(per_round):.3f}' if per_round else '-'
        print(f'{pair}: ours {medians[(pair, "ours")]:.6g} peer {medians[(pair, "peer")]:.6g} per-round {spread}')
    print()
    print(f'== ours/peer (median of {rounds} alternated runs, wall-clock)')
    for line in table(medians):
        print(line)

if __name__ == '__main__':
    main()
