#!/usr/bin/python3
"""Writes the seeds of the snapshot fuzz targets, and prints the schema
bundle of the JSON target as C++ bytes (protoc encodes it against the test
bundle.proto).

Usage: make_seeds.py <repository root>
"""
import gzip
import json
import os
import subprocess
import sys

root = sys.argv[1]


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def delimited(field, body):
    return varint(field << 3 | 2) + varint(len(body)) + body


def record(body):
    return varint(len(body)) + body


def entity(entity_id, components):
    state = b"".join(delimited(c, fields) for c, fields in components)
    return record(delimited(2, b"\x08" + varint(entity_id) + delimited(3, state)))


HEADER = b"\x00"
END = b"\x02\x08\x01"
plain = [
    HEADER + END,
    HEADER + entity(5, [(50, b""), (54, b""), (55, b"")]) + END,
    HEADER + entity(1, [(54, b"\x09" + b"\0" * 8), (100, delimited(1, b"abc") + b"\x10\x07")])
    + entity(2, [(60, b""), (60, b"\x08\x01")]) + END,
    HEADER + record(b"") + END,
    HEADER + record(delimited(2, b"\x1a\x03\x92\x03\x00")) + END,
    # Cut after the last entity; an entry that breaks off between two good ones.
    HEADER + entity(3, [(50, b"")]) + entity(4, [(54, b"\x08\x01")]),
    HEADER + entity(3, [(50, b"")]) + record(delimited(2, b"\xff")) + entity(4, [(54, b"")]) + END,
]

JSON_LINES = [
    '{"__entity_id":"5","solvenmark.EntityAcl":{},"solvenmark.Persistence":{},'
    '"solvenmark.Position":{"x":1.5}}\n',
    '{"__entity_id":"7","a.Mixed":{"s":"hi","l":[1,2],"m":[{"key":"k","value":3}],'
    '"o":[true],"b":"AAEC","n":{"value":1,"next":[{"value":2,"next":[]}]},"e":"RED"}}\n'
    '[1,2] {"x":1}\n',
    '  {"__entity_id" : "9"}\t{"__entity_id":"10","a.Mixed":{"u":"18446744073709551615"}}',
]

corpus = os.path.join(root, "fuzz", "corpus")
for name, seeds in (
    ("snapshot_binary_fuzz", [gzip.compress(p, mtime=0) for p in plain]),
    ("snapshot_gzipped_fuzz", plain),
    ("snapshot_json_fuzz", [line.encode() for line in JSON_LINES]),
):
    os.makedirs(os.path.join(corpus, name), exist_ok=True)
    for i, seed in enumerate(seeds):
        with open(os.path.join(corpus, name, "seed%d" % i), "wb") as out:
            out.write(seed)


def position():
    return "position { line: 1 column: 1 }"


def component(qualified, cid, body=""):
    name = qualified.rsplit(".", 1)[1]
    return ('components { %s qualified_name: "%s" name: "%s" component_id: %d %s }'
            % (position(), qualified, name, cid, body))


def field(name, fid, kind):
    return 'fields { %s name: "%s" field_id: %d %s }' % (position(), name, fid, kind)


def singular(t):
    return "singular { type { %s } }" % t


text = (
    'files { canonical_path: "solvenmark.schema" package { %s name: "solvenmark" } %s %s %s }'
    % (position(), component("solvenmark.EntityAcl", 50),
       component("solvenmark.Position", 54, field("x", 1, singular("primitive: 13"))),
       component("solvenmark.Persistence", 55))
    + 'files { canonical_path: "a.schema" package { %s name: "a" } '
      'enums { %s qualified_name: "a.E" name: "E" values { name: "RED" value: 0 } } '
      'types { %s qualified_name: "a.Node" name: "Node" %s %s } %s }'
    % (position(), position(), position(),
       field("value", 1, singular("primitive: 1")),
       field("next", 2, 'option { inner_type { type_name: "a.Node" } }'),
       component("a.Mixed", 100,
                 field("s", 1, singular("primitive: 14"))
                 + field("l", 2, "list { inner_type { primitive: 2 } }")
                 + field("m", 3, "map { key_type { primitive: 14 } value_type { primitive: 1 } }")
                 + field("o", 4, "option { inner_type { primitive: 11 } }")
                 + field("b", 5, singular("primitive: 16"))
                 + field("n", 6, singular('type_name: "a.Node"'))
                 + field("e", 7, singular('enum_name: "a.E"'))
                 + field("u", 8, singular("primitive: 4"))
                 + field("ent", 9, singular("primitive: 17")))))
encoded = subprocess.run(
    ["protoc", "--encode=BundleRoot", "-I", os.path.join(root, "tests", "schema_lang"),
     "bundle.proto"], input=text.encode(), capture_output=True, check=True).stdout
hexed = ", ".join("0x%02x" % b for b in encoded)
print("// %d bytes" % len(encoded))
print(hexed)
