#!/usr/bin/python3
"""Writes seeds for the schema-bundle fuzz targets: a few hand-written
bundles, and variants of them in which python3-protobuf changes, drops or
repeats fields. Run from the repository root:
    /usr/bin/python3 fuzz/schema_lang/make_seeds.py fuzz/corpus/bundle_loader_fuzz
"""
import importlib
import os
import random
import subprocess
import sys
import tempfile

from google.protobuf import text_format

out_dir = sys.argv[1]
root = os.path.dirname(os.path.abspath(__file__))
proto_dir = os.path.join(root, "..", "..", "tests", "schema_lang")
work = tempfile.mkdtemp()
subprocess.check_call(["protoc", "-I" + proto_dir, "--python_out=" + work,
                       os.path.join(proto_dir, "bundle.proto")])
sys.path.insert(0, work)
bundle_pb2 = importlib.import_module("bundle_pb2")

BASE = [
    """
files {
  canonical_path: "a/b.schema"
  package { position { line: 1 column: 1 } name: "a.b" }
  imports { position { line: 2 column: 1 } path: "a/c.schema" }
  enums { position { line: 3 column: 1 } qualified_name: "a.b.Color" name: "Color"
          values { position { line: 4 column: 3 } name: "RED" value: 0 }
          values { name: "GREEN" value: 1
                   annotations { value { type: "a.c.Note" fields { name: "text"
                       value { string_value: "g" } } } } } }
  types { position { line: 6 column: 1 } qualified_name: "a.b.Outer.Inner" name: "Inner"
          outer_type: "a.b.Outer"
          fields { name: "v" field_id: 1 singular { type { primitive: 13 } } } }
  types { position { line: 5 column: 1 } qualified_name: "a.b.Outer" name: "Outer"
          fields { name: "inner" field_id: 1 singular { type { type_name: "a.b.Outer.Inner" } } }
          fields { name: "names" field_id: 2 list { inner_type { primitive: 14 } } }
          fields { name: "m" field_id: 3 map { key_type { primitive: 14 }
                                               value_type { enum_name: "a.b.Color" } } }
          fields { name: "o" field_id: 4 option { inner_type { primitive: 12 } } }
          fields { name: "p_0" field_id: 5 singular { type { primitive: 13 } }
                   array { name: "p" size: 2 } }
          fields { name: "p_1" field_id: 6 singular { type { primitive: 13 } }
                   array { name: "p" size: 2 } } }
  components { position { line: 9 column: 1 } qualified_name: "a.b.Thing" name: "Thing"
               component_id: 1000
               annotations { position { line: 8 column: 1 } value { type: "a.c.Note" fields {
                   name: "n" value { list_value { values { int32_value: -1 }
                   values { option_value { value { double_value: 2.5 } } } } } } } }
               fields { name: "x" field_id: 1 transient: true singular { type { primitive: 1 } } }
               events { name: "hit" type: "a.b.Outer" index: 1 }
               commands { name: "go" request_type: "a.b.Outer" response_type: "a.b.Outer"
                          index: 1 } }
  components { qualified_name: "a.b.Data" name: "Data" component_id: 1001
               data_type: "a.b.Outer" }
}
files {
  canonical_path: "a/c.schema"
  package { name: "a.c" }
  types { qualified_name: "a.c.Note" name: "Note"
          fields { name: "text" field_id: 1 singular { type { primitive: 14 } } }
          fields { name: "n" field_id: 2 list { inner_type { primitive: 1 } } } }
}
""",
    """
files { canonical_path: "m.schema" package { name: "m" }
  types { qualified_name: "m.A" name: "A" annotations { value { type: "m.A" fields { name: "x"
      value { map_value { entries { key { uint64_value: 1 } value { type_value { type: "m.B"
      fields { name: "y" value { enum_value { enum_type: "m.E" value_name: "V" } } } } } }
      entries { key { bytes_value: "\\377" } value { bool_value: false } } } } } } }
    fields { name: "x" field_id: 1 singular { type { primitive: 5 enum_name: "m.E" } } } }
  types { qualified_name: "m.S" name: "S" outer_type: "m.S" }
  enums { qualified_name: "m.E" name: "E" values { name: "V" value: 4294967295 } }
  components { name: "C" component_id: 4294967295 fields { name: "f" } }
}
files { }
""",
]


def mutate(message, rng, depth=0):
    """Changes a few fields of the message and of messages inside it."""
    for field, value in list(message.ListFields()):
        roll = rng.random()
        if field.label == field.LABEL_REPEATED:
            if field.message_type is not None:
                for item in value:
                    if depth < 8 and rng.random() < 0.5:
                        mutate(item, rng, depth + 1)
                if value and roll < 0.15:
                    value.add().CopyFrom(value[rng.randrange(len(value))])
                elif value and roll < 0.25:
                    del value[rng.randrange(len(value))]
            continue
        if field.message_type is not None:
            if roll < 0.1:
                message.ClearField(field.name)
            elif depth < 8:
                mutate(value, rng, depth + 1)
        elif roll < 0.15:
            message.ClearField(field.name)
        elif roll < 0.35:
            if field.type == field.TYPE_STRING:
                setattr(message, field.name, rng.choice(
                    ["", ".", "a.b", "A", "x_1", "option", "list", "map", "\u00e9", value + value]))
            elif field.type == field.TYPE_BYTES:
                setattr(message, field.name, bytes(rng.randrange(256) for _ in range(3)))
            elif field.type == field.TYPE_BOOL:
                setattr(message, field.name, not value)
            elif field.type in (field.TYPE_FLOAT, field.TYPE_DOUBLE):
                setattr(message, field.name, rng.choice([0.0, -0.0, 1e-40, 1e39, float("nan")]))
            elif field.type in (field.TYPE_INT32,):
                setattr(message, field.name, rng.choice([0, -1, 99, -2147483648, 2147483647]))
            elif field.type in (field.TYPE_INT64,):
                setattr(message, field.name, rng.choice([0, -1, -2**63, 2**63 - 1]))
            elif field.type in (field.TYPE_UINT64,):
                setattr(message, field.name, rng.choice([0, 1, 2**64 - 1]))
            else:
                setattr(message, field.name, rng.choice([0, 1, 10000, 10001, 536870911, 2**32 - 1]))


os.makedirs(out_dir, exist_ok=True)
rng = random.Random(46)
count = 0
for index, text in enumerate(BASE):
    base = text_format.Parse(text, bundle_pb2.BundleRoot())
    with open(os.path.join(out_dir, "base_%d" % index), "wb") as f:
        f.write(base.SerializeToString())
    for variant in range(40):
        message = bundle_pb2.BundleRoot()
        message.CopyFrom(base)
        mutate(message, rng)
        with open(os.path.join(out_dir, "mutated_%d_%02d" % (index, variant)), "wb") as f:
            f.write(message.SerializeToString())
        count += 1
print("wrote %d seeds" % (count + len(BASE)))
