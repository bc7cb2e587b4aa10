#!/usr/bin/python3
"""Cases for scripts/bench_pairs.py: pair names, medians and one-sided pairs."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts'))
import bench_pairs  # noqa: E402


def run(name, real_time, unit='ns', aggregate=None):
    entry = {'name': name + (f'_{aggregate}' if aggregate else ''), 'run_name': name,
             'real_time': real_time, 'time_unit': unit,
             'run_type': 'aggregate' if aggregate else 'iteration'}
    if aggregate:
        entry['aggregate_name'] = aggregate
    return entry


class BenchPairsTest(unittest.TestCase):
    def test_names_split_into_pair_and_side(self):
        cases = [('tcp_frames/ours/64', ('tcp_frames/64', 'ours')),
                 ('tcp_frames/peer/64', ('tcp_frames/64', 'peer')),
                 ('schema/small/parse/ours', ('schema/small/parse', 'ours')),
                 ('queue/peer', ('queue', 'peer')),
                 ('ours/64', None),           # the side never comes first
                 ('counter_add/8', None),
                 ('hours/ours_like', None)]
        for name, want in cases:
            self.assertEqual(bench_pairs.split_pair(name), want, name)

    def test_table_uses_medians_across_programs_and_reports_one_sided_pairs(self):
        with tempfile.TemporaryDirectory() as folder:
            first = os.path.join(folder, 'a.json')
            second = os.path.join(folder, 'b.json')
            with open(first, 'w') as out:
                json.dump({'benchmarks': [
                    run('frames/ours/64', 90, aggregate='mean'),
                    run('frames/ours/64', 2, 'us', aggregate='median'),
                    run('frames/ours/64', 5, aggregate='stddev'),
                    run('lonely/ours', 10, aggregate='median'),
                    run('plain', 10, aggregate='median'),
                ]}, out)
            with open(second, 'w') as out:
                json.dump({'benchmarks': [
                    run('frames/peer/64', 4000, aggregate='median'),
                    run('alone/peer', 7),
                ]}, out)
            found = bench_pairs.times([first, second, os.path.join(folder, 'missing.json')])
        self.assertEqual(bench_pairs.table(found), [
            'ratio alone only peer',
            'ratio frames/64 0.500',
            'ratio lonely only ours',
        ])


if __name__ == '__main__':
    unittest.main()
