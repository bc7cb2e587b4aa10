#!/usr/bin/python3
"""Writes seeds for json_load_fuzz and json_dump_fuzz (bundle: json_fuzz_bundle.h).
Run from the repository root:
    /usr/bin/python3 fuzz/schema_lang/make_json_seeds.py fuzz/corpus
A load seed is a selector byte and JSON text; a dump seed is a selector byte,
the length of the events part, and protobuf-encoded fields.
"""
import base64
import json
import os
import struct
import sys

out = sys.argv[1]
NAMES = ["int32", "int64", "uint32", "uint64", "sint32", "sint64", "fixed32", "fixed64",
         "sfixed32", "sfixed64", "bool", "float", "double", "string", "entityid", "bytes",
         "entity"]
SAMPLE = {"int32": -5, "int64": 9007199254740993, "uint32": 4294967295,
          "uint64": 18446744073709551615, "sint32": -1, "sint64": -9223372036854775808,
          "fixed32": 7, "fixed64": 8, "sfixed32": -9, "sfixed64": -10, "bool": True,
          "float": 0.5, "double": "NaN", "string": "h\u00e9\u0000", "entityid": "42",
          "bytes": base64.b64encode(b"\x00\xff").decode(),
          "entity": {"__entity_id": "3", "f.Holder": {"e": {}, "id": ["1", "2"]}}}


def all_document():
    doc = {}
    for name in NAMES:
        doc["s_" + name] = SAMPLE[name]
        doc["o_" + name] = [SAMPLE[name]]
        doc["l_" + name] = [SAMPLE[name], SAMPLE[name]]
    doc.update({"se": "ONE", "oe": [], "le": ["TWO", "ZERO"], "st": {"x": 1, "y": "z"},
                "ot": [{"x": 2, "y": ""}], "lt": [{"value": 1.5, "next": [{"value": -0.0,
                                                                            "next": []}]}],
                "m1": [{"key": "k", "value": 1}], "m2": [{"key": -1, "value": {"x": 0, "y": ""}}],
                "m3": [{"key": "9", "value": "TWO"}], "m4": [{"key": False, "value": "AQ=="}]})
    return doc


def write(target, name, data):
    os.makedirs(os.path.join(out, target), exist_ok=True)
    with open(os.path.join(out, target, name), "wb") as f:
        f.write(data)


def load_seed(name, selector, value):
    text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    write("json_load_fuzz", name, bytes([selector]) + text.encode("utf-8"))


doc = all_document()
load_seed("all_data", 0, doc)
load_seed("all_update", 1, dict(doc, moved=[{"x": 1, "y": "a"}], l_int32=[]))
load_seed("request", 2, {"x": 3, "y": "q"})
load_seed("response", 3, {"value": 2.5, "next": [{"value": 1e300, "next": []}]})
load_seed("object_point", 4, {"x": 2.9, "y": "\U0001f600"})
load_seed("chain_data", 8, {"value": 1, "next": [{"value": 2, "next": []}]})
load_seed("holder_data", 16, {"e": {"f.Holder": {"e": {"f.Holder": {"e": {}, "id": []}},
                                                 "id": ["5"]}}, "id": ["1"]})
load_seed("object_node", 12, {"value": "Infinity", "next": []})
load_seed("errors", 1, '{"s_int32": "3", "s_bytes": "AQI", "o_int32": [1, 2], "m1": [{"key": 1}]}')


def varint(value):
    out = b""
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out += bytes([byte | 0x80])
        else:
            return out + bytes([byte])


def tag(number, wire):
    return varint(number << 3 | wire)


def length_delimited(number, data):
    return tag(number, 2) + varint(len(data)) + data


fields = b""
for code in range(1, 18):
    for base in (0, 100, 200):
        number = base + code
        if code in (11, 1, 2, 3, 4, 5, 6, 15):
            fields += tag(number, 0) + varint(code * 3)
        elif code in (7, 9, 12):
            fields += tag(number, 5) + struct.pack("<I", 0x3F000000)
        elif code in (8, 10, 13):
            fields += tag(number, 1) + struct.pack("<d", -2.5)
        elif code in (14, 16):
            fields += length_delimited(number, b"ab\xff")
        else:
            fields += length_delimited(number, length_delimited(1002, length_delimited(
                1, b"") + tag(2, 0) + varint(7)))
fields += tag(301, 0) + varint(1) + tag(303, 0) + varint(2)
fields += length_delimited(304, tag(1, 0) + varint(5) + length_delimited(2, b"y"))
fields += length_delimited(307, length_delimited(1, b"k") + tag(2, 0) + varint(4))
fields += length_delimited(309, tag(1, 0) + varint(8) + tag(2, 0) + varint(2))
write("json_dump_fuzz", "all_data", bytes([0, 0]) + fields)
events = length_delimited(1, tag(1, 0) + varint(6))
write("json_dump_fuzz", "all_update", bytes([1, len(events)]) + events + fields)
write("json_dump_fuzz", "request", bytes([2, 0]) + tag(1, 0) + varint(3))
node = length_delimited(2, tag(1, 1) + struct.pack("<d", 1.0))
write("json_dump_fuzz", "response", bytes([3, 0]) + tag(1, 1) + struct.pack("<d", 0.5) + node)
write("json_dump_fuzz", "chain", bytes([8, 0]) + tag(1, 1) + struct.pack("<d", 0.5) + node)
write("json_dump_fuzz", "holder", bytes([16, 0]) + length_delimited(1, length_delimited(
    1002, length_delimited(1, b"") + tag(2, 0) + varint(3))))
write("json_dump_fuzz", "object", bytes([4, 0]) + tag(1, 0) + varint(1) + length_delimited(2, b"\xc3"))
