#!/usr/bin/python3
"""Cases for check_layering.py on small source trees made in a temporary folder."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layering  # noqa: E402

ORDER = ['foundation', 'schema', 'net/core', 'net/modular/connection',
         'net/modular/protocol', 'grpc']


def faults_of(files):
    """Faults found in a tree of {relative path: text}."""
    with tempfile.TemporaryDirectory() as src:
        for path, text in files.items():
            full = os.path.join(src, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w', encoding='utf-8') as out:
                out.write(text)
        return check_layering.check(src, ORDER)


class CheckLayeringTest(unittest.TestCase):
    def test_includes_at_or_below_the_own_layer_pass(self):
        self.assertEqual(faults_of({
            'foundation/a.h': '#pragma once\n',
            'schema/b.h': '#include "foundation/a.h"\n#include "schema/c.h"\n',
            'schema/c.h': '#include <vector>\n#include "worker_sdk/schema.h"\n',
            'schema/b.cc': '#include "c.h"\n  #  include "foundation/a.h"\n',
            'net/modular/protocol/p.h': '#include "net/modular/connection/c.h"\n',
            'net/modular/connection/c.h': '#include "net/core/s.h"\n',
            'net/core/s.h': '#include <schema/b.h>\n',
            'exports.cc': '#include "grpc/g.h"\n',
            'grpc/g.h': '',
        }), [])

    def test_an_include_of_a_higher_layer_names_file_line_and_layers(self):
        self.assertEqual(faults_of({
            'schema/b.cc': '#include "schema/b.h"\n\n#include "net/core/s.h"\n',
            'schema/b.h': '',
            'net/core/s.h': '',
        }), ['schema/b.cc:3: layer schema includes "net/core/s.h" of layer net/core, '
             'which is above it'])

    def test_nested_layers_are_told_apart(self):
        # connection sits below protocol although both live under net/modular.
        self.assertEqual(faults_of({
            'net/modular/connection/c.cc': '#include "net/modular/protocol/p.h"\n',
            'net/modular/protocol/p.h': '',
        }), ['net/modular/connection/c.cc:1: layer net/modular/connection includes '
             '"net/modular/protocol/p.h" of layer net/modular/protocol, which is above it'])

    def test_relative_and_angle_includes_are_resolved(self):
        faults = faults_of({
            'foundation/a.cc': '#include "../grpc/g.h"\n#include <schema/b.h>\n',
            'grpc/g.h': '',
            'schema/b.h': '',
        })
        self.assertEqual([fault.split(': ')[0] for fault in faults],
                         ['foundation/a.cc:1', 'foundation/a.cc:2'])

    def test_a_folder_outside_the_order_is_reported(self):
        faults = faults_of({'net/extra/x.h': ''})
        self.assertEqual(len(faults), 1)
        self.assertTrue(faults[0].startswith('net/extra/x.h:1: the folder is in no layer'))


if __name__ == '__main__':
    unittest.main()
