#!/usr/bin/python3
"""Prints one line per benchmark pair from Google Benchmark JSON outputs.

Usage: bench_pairs.py <result.json> ...

Benchmarks named <pair>/ours[/args] and <pair>/peer[/args] make the pair
<pair>[/args]; the line is "ratio <pair> <ours/peer>" over the median
wall-clock times of the repetitions (or the single run's time when there is
no median). A pair with one side only gets "ratio <pair> only ours" (or peer).
"""

import json
import os
import sys

TO_NS = {'ns': 1.0, 'us': 1e3, 'ms': 1e6, 's': 1e9}


def split_pair(run_name):
    """(pair, side) of a benchmark name, or None when it is not one side of a pair."""
    parts = run_name.split('/')
    for i, part in enumerate(parts[1:], 1):
        if part in ('ours', 'peer'):
            return '/'.join(parts[:i] + parts[i + 1:]), part
    return None


def times(paths):
    """{(pair, side): nanoseconds}, medians preferred over single runs."""
    found = {}
    for path in paths:
        if not os.path.exists(path):  # an unmatched glob: no program wrote results
            continue
        with open(path, encoding='utf-8') as text:
            data = json.load(text)
        for bench in data.get('benchmarks', []):
            run_name = bench.get('run_name', bench['name'])
            aggregate = bench.get('aggregate_name')
            if bench.get('run_type') == 'aggregate' and aggregate != 'median':
                continue
            side = split_pair(run_name)
            if side is None:
                continue
            ns = bench['real_time'] * TO_NS[bench.get('time_unit', 'ns')]
            if aggregate == 'median' or side not in found:
                found[side] = ns
    return found


def table(found):
    lines = []
    for pair in sorted({pair for pair, _ in found}):
        ours, peer = found.get((pair, 'ours')), found.get((pair, 'peer'))
        if ours is None:
            lines.append(f'ratio {pair} only peer')
        elif peer is None:
            lines.append(f'ratio {pair} only ours')
        else:
            lines.append(f'ratio {pair} {ours / peer:.3f}' if peer > 0 else f'ratio {pair} peer took no time')
    return lines


if __name__ == '__main__':
    for line in table(times(sys.argv[1:])):
        print(line)
