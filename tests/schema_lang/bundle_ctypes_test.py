#!/usr/bin/python3
"""Drives Schema_Bundle_Load, Schema_Bundle_GetError and Schema_Bundle_Destroy
of the shared library from Python's ctypes, with bundles built by Debian's
python3-protobuf from the test-only bundle.proto.

    bundle_ctypes_test.py <libworker_sdk.so> <directory of bundle.proto>
"""
import ctypes
import importlib
import os
import subprocess
import sys
import tempfile

from google.protobuf import text_format

library_path, proto_dir = sys.argv[1], sys.argv[2]
work = tempfile.mkdtemp()
subprocess.check_call(["protoc", "-I" + proto_dir, "--python_out=" + work,
                       os.path.join(proto_dir, "bundle.proto")])
sys.path.insert(0, work)
bundle_pb2 = importlib.import_module("bundle_pb2")

lib = ctypes.CDLL(library_path)
lib.Schema_Bundle_Load.restype = ctypes.c_void_p
lib.Schema_Bundle_Load.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
lib.Schema_Bundle_GetError.restype = ctypes.c_char_p
lib.Schema_Bundle_GetError.argtypes = [ctypes.c_void_p]
lib.Schema_Bundle_Destroy.restype = None
lib.Schema_Bundle_Destroy.argtypes = [ctypes.c_void_p]


def load(data):
    handle = lib.Schema_Bundle_Load(data, len(data))
    assert handle, "Schema_Bundle_Load returned NULL"
    error = lib.Schema_Bundle_GetError(handle)
    lib.Schema_Bundle_Destroy(handle)
    return None if error is None else error.decode("utf-8", "surrogateescape")


def bundle(text):
    return text_format.Parse(text, bundle_pb2.BundleRoot()).SerializeToString()


POS = 'position { line: %d column: %d }'
CASES = [
    ("empty buffer", b"",
     "could not load schema bundle as the byte buffer provided was empty"),
    ("loaded bundle", bundle('files { canonical_path: "a.schema" package { name: "a" } '
                             'types { qualified_name: "a.T" name: "T" fields { name: "x" '
                             'field_id: 1 singular { type { primitive: 1 } } } } '
                             'components { qualified_name: "a.C" name: "C" '
                             'component_id: 100 data_type: "a.T" } }'),
     None),
    ("files without path", bundle('files { } files { } files { canonical_path: "a.schema" '
                                  'package { name: "a" } }'),
     ":0:0: error: schema bundle contains a file with no canonical path.\n"
     ":0:0: error: schema bundle contains a file with no canonical path."),
    ("recursive pair", bundle(
        'files { canonical_path: "a.schema" package { name: "a" } '
        'types { ' + POS % (2, 1) + ' qualified_name: "a.A" name: "A" fields { ' + POS % (3, 3) +
        ' name: "b" field_id: 1 singular { type { type_name: "a.B" } } } } '
        'types { ' + POS % (5, 1) + ' qualified_name: "a.B" name: "B" fields { ' + POS % (6, 3) +
        ' name: "a" field_id: 1 singular { type { type_name: "a.A" } } } } }'),
     "a.schema:2:1: error: 'type A' contains itself recursively via 'a.B b = 1' (a.schema:3:3) "
     "-> 'a.A a = 1' (a.schema:6:3). Introduce an 'option', 'list', or 'map' field to break the "
     "chain.\n"
     "a.schema:5:1: error: 'type B' contains itself recursively via 'a.A a = 1' (a.schema:6:3) "
     "-> 'a.B b = 1' (a.schema:3:3). Introduce an 'option', 'list', or 'map' field to break the "
     "chain."),
    ("missing import", bundle('files { canonical_path: "a.schema" package { name: "a" } '
                              'imports { ' + POS % (2, 1) + ' path: "b.schema" } }'),
     "b.schema:0:0: error: file not contained within schema bundle.\n"
     "a.schema:2:1: error: ...while processing imported file 'b.schema'."),
]

passed = failed = 0
for name, data, expected in CASES:
    got = load(data)
    if got == expected:
        passed += 1
    else:
        failed += 1
        print("FAIL %s:\n  got      %r\n  expected %r" % (name, got, expected))
# A buffer that does not parse carries the parser's text.
if load(b"\x0a\x05\x01") not in (None, ""):
    passed += 1
else:
    failed += 1
    print("FAIL unparsable buffer loaded")
lib.Schema_Bundle_Destroy(None)
print("%d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
