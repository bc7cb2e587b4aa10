#!/usr/bin/python3
"""Checks that no file under the source folder includes a layer above its own.

Usage: check_layering.py <src folder> <layer> [<layer> ...]   (lowest first)

A layer is a folder under <src folder> (for example net/datagram); a file
belongs to the deepest layer folder that holds it. Layers of the order that
have no folder yet are allowed. An include names a file of a layer when the
path, taken from <src folder> or from the including file's folder, exists;
other includes (public headers, system and third-party headers) are not
checked. Prints one line per fault, "<file>:<line>: ...", and exits 1 when
there is any.
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')
SOURCE_SUFFIXES = ('.h', '.hh', '.hpp', '.c', '.cc', '.cpp', '.inc')


def layer_of(relative_path, order):
    """Index of the deepest layer folder holding relative_path, or None."""
    best = None
    for index, layer in enumerate(order):
        if relative_path.startswith(layer + '/'):
            if best is None or len(layer) > len(order[best]):
                best = index
    return best


def check(src, order):
    faults = []
    for folder, _, names in sorted(os.walk(src)):
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, src).replace(os.sep, '/')
            own = layer_of(relative, order)
            if own is None:
                if '/' in relative:
                    faults.append(f'{relative}:1: the folder is in no layer of the order '
                                  f'({" ".join(order)})')
                continue  # files at the top (the shared library's own) may include anything
            with open(path, encoding='utf-8', errors='replace') as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    candidates = [os.path.normpath(os.path.join(folder, target)),
                                  os.path.normpath(os.path.join(src, target))]
                    for candidate in candidates:
                        if not os.path.isfile(candidate):
                            continue
                        included = os.path.relpath(candidate, src).replace(os.sep, '/')
                        theirs = layer_of(included, order)
                        if theirs is not None and theirs > own:
                            faults.append(f'{relative}:{number}: layer {order[own]} includes '
                                          f'"{target}" of layer {order[theirs]}, which is above it')
                        break
    return faults


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    faults = check(argv[1], argv[2:])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
