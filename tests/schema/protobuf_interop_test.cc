// Our encoding against a real protobuf implementation (Debian's
// python3-protobuf, with a test-only .proto compiled by protoc at test time):
// protobuf decodes what the Schema_* functions write, and the getters read
// what protobuf writes, packed and unpacked, with negative int32 values as
// 10-byte varints and nested messages that occur several times. Both
// directions also run as seeded random round trips.
//
// Both sides render a decoded message in one line-based text form ("path=value"
// per present field, fields by number, floats as their little-endian bytes in
// hex, strings and bytes in hex) and the texts are compared.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "schema/object.h"
#include "support/hex.h"
#include "support/python_peer.h"
#include "worker_sdk/schema.h"

namespace {

// The order of these enumerators matters. ProtoTypeName indexes its name table by the enumerator's
// value, so kDouble through kBytes must stay in step with that table. kNumericKinds lists the
// first fourteen in this order, and that order numbers the AllTypes fields.
enum class Kind {
  kDouble,
  kFloat,
  kInt32,
  kInt64,
  kUint32,
  kUint64,
  kSint32,
  kSint64,
  kFixed32,
  kFixed64,
  kSfixed32,
  kSfixed64,
  kBool,
  kEnum,
  kString,
  kBytes,
  kMessage,
};
// These are the kinds read and written through the typed scalar functions, exactly the ones
// WithScalarApi handles. TestSchema numbers fields by position in this list: kInt32 is third, so
// f_int32 is 3, r_int32 is 23 and u_int32 is 43, the ids the hand-written tests use.
constexpr Kind kNumericKinds[] = {Kind::kDouble,  Kind::kFloat,   Kind::kInt32,    Kind::kInt64,
                                  Kind::kUint32,  Kind::kUint64,  Kind::kSint32,   Kind::kSint64,
                                  Kind::kFixed32, Kind::kFixed64, Kind::kSfixed32, Kind::kSfixed64,
                                  Kind::kBool,    Kind::kEnum};

// Maps a kind to its .proto type name by the enumerator value; kEnum yields the Color enum that
// Proto() declares. The table has sixteen entries and no name for kMessage, so message fields take
// their type name from FieldSpec::message instead, as Proto() does.
const char* ProtoTypeName(Kind kind) {
  static const char* const kNames[] = {
      "double",  "float",   "int32",    "int64",    "uint32", "uint64", "sint32", "sint64",
      "fixed32", "fixed64", "sfixed32", "sfixed64", "bool",   "Color",  "string", "bytes"};
  return kNames[static_cast<int>(kind)];
}

// kOptional becomes a proto2 optional field. kPacked and kUnpacked are both repeated and differ
// only in the packed option Proto() emits, so protobuf writes one as a single length-delimited run
// and the other as one tag per value.
enum class Label { kOptional, kPacked, kUnpacked };

struct MessageSpec;
// One field of a message. number is the wire id and name is the .proto field name that norm()
// prints on the Python side. message is set only for kMessage fields and points at another
// MessageSpec of the same TestSchema.
struct FieldSpec {
  std::uint32_t number;
  std::string name;
  Kind kind;
  Label label;
  const MessageSpec* message = nullptr;
};
// Normalize emits fields in this vector's order and the Python norm() sorts by number, so the two
// texts agree only while the fields stay in ascending number order.
struct MessageSpec {
  std::string name;
  std::vector<FieldSpec> fields;  // ascending numbers
};

// The test schema; the .proto text is generated from it.
struct TestSchema {
  // Leaf mixes a fixed-width scalar, a packed 64-bit varint list and a string; it is the innermost
  // level of nesting.
  MessageSpec leaf{"Leaf",
                   {{1, "x", Kind::kFixed32, Label::kOptional},
                    {2, "y", Kind::kUint64, Label::kPacked},
                    {3, "tag", Kind::kString, Label::kOptional}}};
  // Inner points at leaf both as a singular and as an unpacked repeated message. A copied
  // TestSchema would still point at the original's leaf, so the schema is used in place.
  MessageSpec inner{"Inner",
                    {{1, "a", Kind::kInt32, Label::kOptional},
                     {2, "b", Kind::kSint64, Label::kPacked},
                     {3, "s", Kind::kString, Label::kOptional},
                     {4, "leaf", Kind::kMessage, Label::kOptional, &leaf},
                     {5, "leaves", Kind::kMessage, Label::kUnpacked, &leaf},
                     {6, "c", Kind::kInt32, Label::kUnpacked}}};
  // The constructor fills this message. Its f_inner, r_inner and f_leaf fields refer to inner and
  // leaf by address.
  MessageSpec all{"AllTypes", {}};

  // Numbers the fields in blocks: the singular numeric kinds get 1 to 14, f_string 15 and f_bytes
  // 16, the packed repeats 21 to 34 and the unpacked repeats 41 to 54. The string, bytes and
  // message fields follow at fixed numbers; the numbers between the blocks stay unused.
  TestSchema() {
    std::uint32_t number = 1;
    for (Kind kind : kNumericKinds) {
      all.fields.push_back(
          {number++, std::string("f_") + ProtoTypeName(kind), kind, Label::kOptional});
    }
    all.fields.push_back({number++, "f_string", Kind::kString, Label::kOptional});
    all.fields.push_back({number++, "f_bytes", Kind::kBytes, Label::kOptional});
    // Each block restarts at a fixed base, so a kind's packed and unpacked ids are its singular id
    // plus 20 and plus 40.
    number = 21;
    for (Kind kind : kNumericKinds) {
      all.fields.push_back(
          {number++, std::string("r_") + ProtoTypeName(kind), kind, Label::kPacked});
    }
    number = 41;
    for (Kind kind : kNumericKinds) {
      all.fields.push_back(
          {number++, std::string("u_") + ProtoTypeName(kind), kind, Label::kUnpacked});
    }
    // Strings and bytes are repeated only unpacked, since protobuf cannot pack length-delimited
    // types.
    all.fields.push_back({61, "r_string", Kind::kString, Label::kUnpacked});
    all.fields.push_back({62, "r_bytes", Kind::kBytes, Label::kUnpacked});
    all.fields.push_back({70, "f_inner", Kind::kMessage, Label::kOptional, &inner});
    all.fields.push_back({71, "r_inner", Kind::kMessage, Label::kUnpacked, &inner});
    all.fields.push_back({72, "f_leaf", Kind::kMessage, Label::kOptional, &leaf});
    // This is 2^29 - 1, the largest field number protobuf allows. Its tag 0xFFFFFFF8 is a
    // five-byte varint.
    all.fields.push_back({536870911, "f_last_id", Kind::kInt32, Label::kOptional});
  }

  // Renders the schema as proto2 source, which the Python prelude writes out and compiles with
  // protoc. Color's values 0 to 2 are the only ones either random generator produces for enum
  // fields.
  std::string Proto() const {
    std::string text =
        "syntax = \"proto2\";\npackage interop;\n"
        "enum Color { RED = 0; GREEN = 1; BLUE = 2; }\n";
    for (const MessageSpec* message : {&leaf, &inner, &all}) {
      text += "message " + message->name + " {\n";
      for (const FieldSpec& field : message->fields) {
        const std::string type =
            field.kind == Kind::kMessage ? field.message->name : ProtoTypeName(field.kind);
        text += field.label == Label::kOptional ? "  optional " : "  repeated ";
        text += type + " " + field.name + " = " + std::to_string(field.number);
        // Explicit packed options make protobuf's own encoder produce both layouts for the numeric
        // repeats.
        if (field.label == Label::kPacked) text += " [packed = true]";
        // Message, string and bytes fields cannot take a packed option, so kUnpacked adds none for
        // them.
        if (field.label == Label::kUnpacked && field.kind != Kind::kMessage &&
            field.kind != Kind::kString && field.kind != Kind::kBytes) {
          text += " [packed = false]";
        }
        text += ";\n";
      }
      text += "}\n";
    }
    return text;
  }
};

// Compiles the schema and defines norm(message) -> the text form, and
// random_message(rng) for the direction protobuf -> us.
const char* const kPythonPrelude = R"PY(
import os, random, struct, subprocess, sys, tempfile
from google.protobuf.descriptor import FieldDescriptor as FD
work = tempfile.mkdtemp()
with open(os.path.join(work, 'interop.proto'), 'w') as f:
    f.write(PROTO)
subprocess.check_call(['protoc', '-I' + work, '--python_out=' + work,
                       os.path.join(work, 'interop.proto')])
sys.path.insert(0, work)
import interop_pb2

def fmt(fd, v):
    if fd.type == FD.TYPE_FLOAT: return struct.pack('<f', v).hex()
    if fd.type == FD.TYPE_DOUBLE: return struct.pack('<d', v).hex()
    if fd.type == FD.TYPE_BOOL: return '1' if v else '0'
    if fd.type == FD.TYPE_STRING: return v.encode('utf-8').hex()
    if fd.type == FD.TYPE_BYTES: return v.hex()
    return str(int(v))

def norm(msg, prefix, out):
    for fd in sorted(msg.DESCRIPTOR.fields, key=lambda f: f.number):
        name = prefix + fd.name
        if fd.label == FD.LABEL_REPEATED:
            values = getattr(msg, fd.name)
            if fd.type == FD.TYPE_MESSAGE:
                for i, m in enumerate(values):
                    out.append('%s[%d]{}' % (name, i))
                    norm(m, '%s[%d].' % (name, i), out)
            elif len(values):
                out.append(name + '=' + ','.join(fmt(fd, v) for v in values))
        elif msg.HasField(fd.name):
            if fd.type == FD.TYPE_MESSAGE:
                out.append(name + '{}')
                norm(getattr(msg, fd.name), name + '.', out)
            else:
                out.append(name + '=' + fmt(fd, getattr(msg, fd.name)))
    return out

def rand_value(fd, rng):
    t = fd.type
    def pick(lo, hi):
        return rng.choice([0, 1, lo, hi, -1 if lo < 0 else 2, rng.randint(lo, hi),
                           rng.randint(max(lo, -300), 300)])
    if t in (FD.TYPE_INT32, FD.TYPE_SINT32, FD.TYPE_SFIXED32): return pick(-2**31, 2**31 - 1)
    if t in (FD.TYPE_INT64, FD.TYPE_SINT64, FD.TYPE_SFIXED64): return pick(-2**63, 2**63 - 1)
    if t in (FD.TYPE_UINT32, FD.TYPE_FIXED32): return pick(0, 2**32 - 1)
    if t in (FD.TYPE_UINT64, FD.TYPE_FIXED64): return pick(0, 2**64 - 1)
    if t == FD.TYPE_BOOL: return rng.random() < 0.5
    if t == FD.TYPE_ENUM: return rng.randint(0, 2)
    if t in (FD.TYPE_FLOAT, FD.TYPE_DOUBLE):
        while True:
            if t == FD.TYPE_FLOAT:
                v = struct.unpack('<f', struct.pack('<I', rng.getrandbits(32)))[0]
            else:
                v = struct.unpack('<d', struct.pack('<Q', rng.getrandbits(64)))[0]
            if v == v: return v
    if t == FD.TYPE_STRING:
        return ''.join(rng.choice('ab\u00e9\u4e2d~ ') for _ in range(rng.randint(0, 6)))
    return bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 6)))

def fill(msg, rng):
    for fd in msg.DESCRIPTOR.fields:
        if rng.random() < 0.5: continue
        if fd.label == FD.LABEL_REPEATED:
            n = rng.randint(0, 4)
            if fd.type == FD.TYPE_MESSAGE:
                for _ in range(n): fill(getattr(msg, fd.name).add(), rng)
            else:
                getattr(msg, fd.name).extend(rand_value(fd, rng) for _ in range(n))
        elif fd.type == FD.TYPE_MESSAGE:
            getattr(msg, fd.name).SetInParent()
            fill(getattr(msg, fd.name), rng)
        else:
            setattr(msg, fd.name, rand_value(fd, rng))

# One to three messages serialized one after the other: singular fields
# occur several times (the last wins, messages merge), repeated ones append.
def random_message(rng):
    data = b''
    for _ in range(rng.randint(1, 3)):
        m = interop_pb2.AllTypes()
        fill(m, rng)
        data += m.SerializeToString()
    return data
)PY";

// Defines PROTO as a Python raw triple-quoted string ahead of the prelude that writes it to
// interop.proto. It then appends the test's own body, which can use norm, random_message and
// interop_pb2. The proto text contains no triple quote, so the literal ends where intended.
std::string PythonScript(const TestSchema& schema, const std::string& body) {
  return "PROTO = r'''" + schema.Proto() + "'''\n" + kPythonPrelude + body;
}

// The typed functions of one scalar type, for table-driven access.
template <class T>
struct ScalarApi {
  // Each member has the signature of one Schema_Add/Get/Index function of a single type, and
  // SCALAR_API fills the members in this order.
  void (*add)(Schema_Object*, std::uint32_t, T);
  void (*add_list)(Schema_Object*, std::uint32_t, const T*, std::uint32_t);
  // This is the number of values the field holds; Normalize sizes the get_list buffer from it.
  std::uint32_t (*count)(Schema_Object*, std::uint32_t);
  T (*get)(Schema_Object*, std::uint32_t);
  T (*index)(Schema_Object*, std::uint32_t, std::uint32_t);
  // Normalize passes this member a buffer of count() elements.
  void (*get_list)(Schema_Object*, std::uint32_t, T*);
};
// Takes T from the return type of Schema_Get<Name>, so each ScalarApi matches that getter's C
// type. The braced list names the functions in the member order of ScalarApi, and the two orders
// must change together.
#define SCALAR_API(Name)                                                                     \
  ScalarApi<decltype(Schema_Get##Name(nullptr, 0))> {                                        \
    &Schema_Add##Name, &Schema_Add##Name##List, &Schema_Get##Name##Count, &Schema_Get##Name, \
        &Schema_Index##Name, &Schema_Get##Name##List                                         \
  }

// Calls f with the ScalarApi of the kind's C type; f is a generic lambda instantiated once per
// type. Strings, bytes and messages reach the default branch and f is not called, so callers route
// those kinds elsewhere before calling this.
template <class F>
void WithScalarApi(Kind kind, F&& f) {
  switch (kind) {
    case Kind::kDouble:
      return f(SCALAR_API(Double));
    case Kind::kFloat:
      return f(SCALAR_API(Float));
    case Kind::kInt32:
      return f(SCALAR_API(Int32));
    case Kind::kInt64:
      return f(SCALAR_API(Int64));
    case Kind::kUint32:
      return f(SCALAR_API(Uint32));
    case Kind::kUint64:
      return f(SCALAR_API(Uint64));
    case Kind::kSint32:
      return f(SCALAR_API(Sint32));
    case Kind::kSint64:
      return f(SCALAR_API(Sint64));
    case Kind::kFixed32:
      return f(SCALAR_API(Fixed32));
    case Kind::kFixed64:
      return f(SCALAR_API(Fixed64));
    case Kind::kSfixed32:
      return f(SCALAR_API(Sfixed32));
    case Kind::kSfixed64:
      return f(SCALAR_API(Sfixed64));
    case Kind::kBool:
      return f(SCALAR_API(Bool));
    case Kind::kEnum:
      return f(SCALAR_API(Enum));
    default:
      return;
  }
}

// Floating-point values become the hex of their in-memory bytes, which matches Python's
// struct.pack with '<f' or '<d' on a little-endian host. For example -1.5f has the bits 0xBFC00000
// and prints as 0000c0bf. Other types print in decimal, as Python's str(int(v)) does.
template <class T>
std::string Format(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return test_support::Hex(&value, sizeof(value), "");  // little-endian host
  } else {
    return std::to_string(value);
  }
}

// The text form of an object read through the getters.
void Normalize(Schema_Object* object, const MessageSpec& spec, const std::string& prefix,
               std::string& out) {
  // Fields come in ascending number order, the order the Python norm() sorts into, so the lines of
  // the two texts line up.
  for (const FieldSpec& field : spec.fields) {
    const std::string name = prefix + field.name;
    const std::uint32_t id = field.number;
    if (field.kind == Kind::kMessage) {
      // A singular message prints only when present. Schema_GetObject yields one object even when
      // the field occurred several times, and that object is compared with protobuf's merge of the
      // occurrences.
      if (field.label == Label::kOptional) {
        if (Schema_GetObjectCount(object, id) == 0) continue;
        out += name + "{}\n";
        Normalize(Schema_GetObject(object, id), *field.message, name + ".", out);
      } else {
        // Each repeated message prints a header line even when it is empty, as norm() does, and
        // then its fields under the prefix name[i].
        const std::uint32_t n = Schema_GetObjectCount(object, id);
        for (std::uint32_t i = 0; i < n; ++i) {
          const std::string item = name + "[" + std::to_string(i) + "]";
          out += item + "{}\n";
          Normalize(Schema_IndexObject(object, id, i), *field.message, item + ".", out);
        }
      }
    } else if (field.kind == Kind::kString || field.kind == Kind::kBytes) {
      // Strings and bytes both print as the hex of their raw bytes. Python encodes strings as
      // UTF-8 before hexing, so the two sides agree byte for byte.
      const std::uint32_t n = Schema_GetBytesCount(object, id);
      if (n == 0) continue;
      // A singular string prints only the value Schema_GetBytes returns. When the field occurred
      // more than once, that value must equal protobuf's last-wins value.
      if (field.label == Label::kOptional) {
        out +=
            name + "=" +
            test_support::Hex(Schema_GetBytes(object, id), Schema_GetBytesLength(object, id), "") +
            "\n";
        continue;
      }
      out += name + "=";
      for (std::uint32_t i = 0; i < n; ++i) {
        out += (i ? "," : "") +
               test_support::Hex(Schema_IndexBytes(object, id, i),
                                 Schema_IndexBytesLength(object, id, i), "");
      }
      out += "\n";
    } else {
      // An optional scalar prints the single getter value. A repeated one prints the list from
      // get_list and checks each element against index(), so the two read paths are compared with
      // each other as well.
      WithScalarApi(field.kind, [&](auto api) {
        const std::uint32_t n = api.count(object, id);
        if (n == 0) return;
        if (field.label == Label::kOptional) {
          out += name + "=" + Format(api.get(object, id)) + "\n";
          return;
        }
        // The decltype of the getter call gives the scalar's C type T.
        std::vector<decltype(api.get(object, id))> values(n);
        api.get_list(object, id, values.data());
        out += name + "=";
        for (std::uint32_t i = 0; i < n; ++i) {
          EXPECT_EQ(Format(api.index(object, id, i)), Format(values[i])) << name << "[" << i << "]";
          out += (i ? "," : "") + Format(values[i]);
        }
        out += "\n";
      });
    }
  }
}

// Renders the root as an AllTypes message with no prefix, the same shape norm(m, '', []) produces.
std::string NormalizeRoot(Schema_Object* object, const TestSchema& schema) {
  std::string out;
  Normalize(object, schema.all, "", out);
  return out;
}

// Builds random objects through the add functions; keeps the arrays and bytes
// it hands out alive for as long as the builder lives.
class RandomBuilder {
 public:
  // The seed makes the sequence of messages repeatable, so a failing message number reproduces on
  // a rerun.
  explicit RandomBuilder(std::uint64_t seed) : rng_(seed) {}

  // Skips each field with probability one half, as fill() does on the Python side, so many
  // messages leave fields absent.
  void Fill(Schema_Object* object, const MessageSpec& spec) {
    for (const FieldSpec& field : spec.fields) {
      if (Chance(2)) continue;
      if (field.kind == Kind::kMessage) {
        // A singular message may also occur twice; the occurrences merge.
        const int occurrences = field.label == Label::kOptional ? 1 + Chance(3) : Below(4);
        for (int i = 0; i < occurrences; ++i)
          Fill(Schema_AddObject(object, field.number), *field.message);
      } else if (field.kind == Kind::kString || field.kind == Kind::kBytes) {
        // A singular string or bytes field gets exactly one value; a repeated one gets zero to
        // three.
        const int values = field.label == Label::kOptional ? 1 : Below(4);
        for (int i = 0; i < values; ++i) {
          // Schema_AddBytes receives a pointer into this vector. Keep holds the vector for the
          // builder's lifetime, past serialization and the later reads.
          auto bytes = Keep(RandomBytes(field.kind == Kind::kString));
          Schema_AddBytes(object, field.number, bytes->data(),
                          static_cast<std::uint32_t>(bytes->size()));
        }
      } else {
        WithScalarApi(field.kind, [&](auto api) { AddScalars(object, field, api); });
      }
    }
  }

 private:
  // Returns true about once in one_in calls: the 64-bit draw modulo one_in is zero.
  bool Chance(int one_in) { return rng_() % one_in == 0; }
  // Returns a value in [0, n). The modulo bias is negligible for the small n used here.
  int Below(int n) { return static_cast<int>(rng_() % n); }

  // Stores the vector behind a shared_ptr<void>, which still destroys it as a vector<T>. This lets
  // one container keep arrays of any element type alive.
  template <class T>
  std::shared_ptr<std::vector<T>> Keep(std::vector<T> values) {
    auto kept = std::make_shared<std::vector<T>>(std::move(values));
    kept_.push_back(kept);
    return kept;
  }

  // Returns zero to six bytes. String fields get lowercase ASCII letters, so their values are
  // valid UTF-8 for protobuf's string type; bytes fields get any byte.
  std::vector<std::uint8_t> RandomBytes(bool text) {
    std::vector<std::uint8_t> bytes(Below(7));
    for (auto& byte : bytes)
      byte = text ? static_cast<std::uint8_t>('a' + Below(26)) : static_cast<std::uint8_t>(rng_());
    return bytes;
  }

  template <class T>
  T RandomValue(Kind kind) {
    // Reinterprets random bits as the floating-point type, which covers infinities, subnormals and
    // negative zero. A NaN is drawn again, as the Python generator also does by looping until v ==
    // v.
    if constexpr (std::is_floating_point_v<T>) {
      for (;;) {
        using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
        // For float, the 64-bit draw is cut to its low 32 bits.
        const Bits bits = static_cast<Bits>(rng_());
        T value;
        std::memcpy(&value, &bits, sizeof(value));
        if (!std::isnan(value)) return value;
      }
    } else {
      // Enum values stay within Color's values 0 to 2.
      if (kind == Kind::kEnum) return static_cast<T>(Below(3));
      // The value 7 exercises a true that is not 1; both sides must render it as 1.
      if (kind == Kind::kBool) return static_cast<T>(std::array<int, 3>{0, 1, 7}[Below(3)]);
      // Picks edge values as often as random ones. Case 3 is -1 for int32 and 4294967295 for
      // uint32. Case 4 gives small values, -150 to 149 when signed or 0 to 299 when unsigned. Case
      // 5 truncates a full draw.
      switch (Below(6)) {
        case 0:
          return 0;
        case 1:
          return std::numeric_limits<T>::min();
        case 2:
          return std::numeric_limits<T>::max();
        case 3:
          return static_cast<T>(-1);
        case 4:
          return static_cast<T>(Below(300) - (std::is_signed_v<T> ? 150 : 0));
        default:
          return static_cast<T>(rng_());
      }
    }
  }

  // Appends either the single value of an optional field or a mix of single adds and lists for a
  // repeated one.
  template <class T>
  void AddScalars(Schema_Object* object, const FieldSpec& field, const ScalarApi<T>& api) {
    if (field.label == Label::kOptional) {
      api.add(object, field.number, RandomValue<T>(field.kind));  // exactly once
      return;
    }
    // A mix of single adds and lists (empty ones included).
    for (int chunk = Below(4); chunk > 0; --chunk) {
      if (Chance(2)) {
        api.add(object, field.number, RandomValue<T>(field.kind));
      } else {
        std::vector<T> values(Below(5));
        for (T& value : values) value = RandomValue<T>(field.kind);
        auto kept = Keep(std::move(values));
        // The list lives in kept_, so its array outlives the add.
        api.add_list(object, field.number, kept->data(), static_cast<std::uint32_t>(kept->size()));
      }
    }
  }

  // Draws for every random choice come from this one generator, in call order, so changing the
  // order of draws changes every later message.
  std::mt19937_64 rng_;
  // Holds every array and byte vector handed to an add function until the builder is destroyed.
  std::deque<std::shared_ptr<void>> kept_;
};

// Splits the Python output at lines that are exactly "---", giving one record per message with
// each line newline-terminated. Output after the last separator is dropped, so the scripts print
// "---" after every message. A message with no fields makes norm print one empty line, so its
// record is a single newline.
std::vector<std::string> SplitRecords(const std::string& output) {
  std::vector<std::string> records;
  std::string current;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line == "---") {
      records.push_back(current);
      current.clear();
    } else {
      current += line + "\n";
    }
  }
  return records;
}

class ProtobufInteropTest : public ::testing::Test {
 protected:
  // Skips every test when the Python protobuf module or the protoc binary is missing, since each
  // test needs both.
  void SetUp() override {
    if (!PythonHasModule("google.protobuf") ||
        std::system("protoc --version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3-protobuf or protoc is missing";
    }
  }

  // Decodes each hex-encoded message with protobuf and returns its text form.
  std::vector<std::string> DecodeWithProtobuf(
      const std::vector<std::vector<std::uint8_t>>& messages) {
    // Passes one hex line per message on stdin. The script prints each message's text and a "---"
    // separator, in input order.
    std::string input;
    for (const auto& message : messages) input += test_support::Hex(message, "") + "\n";
    const PythonResult result = RunPython(PythonScript(schema_, R"PY(
for line in sys.stdin:
    m = interop_pb2.AllTypes.FromString(bytes.fromhex(line.strip()))
    print('\n'.join(norm(m, '', [])))
    print('---')
)PY"),
                                          input);
    // This check is not fatal; if the script died early, the caller's check on the record count
    // stops the test.
    EXPECT_EQ(result.exit_code, 0);
    return SplitRecords(result.output);
  }

  std::vector<std::uint8_t> Serialize(Schema_Object* object) {
    // Sizes the buffer from Schema_GetWriteBufferLength because Schema_SerializeToBuffer refuses
    // any other length.
    std::vector<std::uint8_t> bytes(Schema_GetWriteBufferLength(object));
    EXPECT_TRUE(
        Schema_SerializeToBuffer(object, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
    return bytes;
  }

  TestSchema schema_;
};

// An empty record prints one empty line; an object with no fields renders as
// nothing.
std::string Record(const std::string& text) { return text.empty() ? "\n" : text; }

TEST_F(ProtobufInteropTest, ProtobufDecodesEveryTypeWeWrite) {
  PbioArenaPtr arena = PbioMakeArena();
  Schema_Object* root = Arena::RootObject(arena.get());
  Schema_AddInt32(root, 3, -5);  // 5-byte varint, read by protobuf as int32
  Schema_AddEnum(root, 14, 2);
  // The zigzag form of INT64_MIN is all ones, a ten-byte varint.
  Schema_AddSint64(root, 8, INT64_MIN);
  Schema_AddFloat(root, 2, -1.5f);
  // Any nonzero bool must decode as true; the expected text has f_bool=1.
  Schema_AddBool(root, 13, 9);
  const std::int32_t packed[] = {1, -2, 300};
  // Field 23 is r_int32, which the schema declares packed.
  Schema_AddInt32List(root, 23, packed, 3);
  Schema_AddInt32(root, 43, -7);  // unpacked in the schema; protobuf accepts a packed run
  Schema_AddInt32(root, 43, 8);
  Schema_AddBytes(root, 16, reinterpret_cast<const std::uint8_t*>("hi"), 2);
  // Field 70 is f_inner.
  Schema_Object* inner = Schema_AddObject(root, 70);
  Schema_AddInt32(inner, 1, 1);
  Schema_Object* again = Schema_AddObject(root, 70);  // occurs twice: merged
  Schema_AddInt32(again, 1, 2);
  // Field 4 of Inner is leaf. Its x = 77 is only in the second occurrence, yet it appears in the
  // merged result.
  Schema_AddFixed32(Schema_AddObject(again, 4), 1, 77);
  Schema_AddObject(root, 71);  // an empty repeated message
  Schema_AddInt32(root, 536870911, 42);

  const auto decoded = DecodeWithProtobuf({Serialize(root)});
  ASSERT_EQ(decoded.size(), 1u);
  // The fields appear by number: 2 is f_float (-1.5f as the bytes 0000c0bf), 3 is f_int32, 8
  // f_sint64, 13 f_bool, 14 f_Color and 16 f_bytes ("hi" is 6869), then 23, 43, 70, 71 and the
  // last id. f_inner.a is 2 because the later occurrence wins, while the leaf survives the merge.
  EXPECT_EQ(decoded[0],
            "f_float=0000c0bf\n"
            "f_int32=-5\n"
            "f_sint64=-9223372036854775808\n"
            "f_bool=1\n"
            "f_Color=2\n"
            "f_bytes=6869\n"
            "r_int32=1,-2,300\n"
            "u_int32=-7,8\n"
            "f_inner{}\n"
            "f_inner.a=2\n"
            "f_inner.leaf{}\n"
            "f_inner.leaf.x=77\n"
            "r_inner[0]{}\n"
            "f_last_id=42\n");
  // Our own getters render the object exactly as protobuf did.
  EXPECT_EQ(decoded[0], NormalizeRoot(root, schema_));
}

TEST_F(ProtobufInteropTest, RandomObjectsWeWriteDecodeTheSameWithProtobufAndWithUs) {
  constexpr int kMessages = 300;
  std::vector<PbioArenaPtr> arenas;
  std::vector<std::vector<std::uint8_t>> encoded;
  std::vector<std::string> expected;
  // The fixed seed makes message i the same on every run.
  RandomBuilder builder(20240611);
  for (int i = 0; i < kMessages; ++i) {
    arenas.push_back(PbioMakeArena());
    Schema_Object* object = Arena::RootObject(arenas.back().get());
    builder.Fill(object, schema_.all);
    encoded.push_back(Serialize(object));
    // Read after writing: reads merge occurrences, which changes the object.
    expected.push_back(Record(NormalizeRoot(object, schema_)));
  }
  // One Python process decodes all the messages, so protoc and the interpreter start only once.
  const auto decoded = DecodeWithProtobuf(encoded);
  ASSERT_EQ(decoded.size(), encoded.size());
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(decoded[i], expected[i])
        << "message " << i << ": " << test_support::Hex(encoded[i], "");
    PbioArenaPtr arena = PbioMakeArena();
    Schema_Object* back = Arena::RootObject(arena.get());
    // Decodes our own encoding into a fresh arena. Reading it must give the same text as reading
    // the object built by adds.
    ASSERT_TRUE(Schema_MergeFromBuffer(back, encoded[i].data(),
                                       static_cast<std::uint32_t>(encoded[i].size())));
    EXPECT_EQ(Record(NormalizeRoot(back, schema_)), expected[i]) << "message " << i;
  }
}

TEST_F(ProtobufInteropTest, WeReadProtobufsPackedUnpackedNegativeAndRepeatedNestedFields) {
  // Serializes two messages back to back and decodes their concatenation with protobuf as the
  // reference. f_int32 is set only in a, f_inner.a in both, and the repeated fields grow across
  // both. The script prints the hex first and the text after it.
  const PythonResult result = RunPython(PythonScript(schema_, R"PY(
a = interop_pb2.AllTypes()
a.f_int32 = -5
a.r_int32.extend([1, -2])
a.u_int32.extend([3, -4])
a.f_inner.a = 1
a.f_inner.b.extend([-1])
a.f_inner.leaves.add().x = 5
b = interop_pb2.AllTypes()
b.f_inner.a = 2
b.f_inner.b.extend([2])
b.f_inner.leaf.x = 7
b.r_inner.add().s = 'x'
b.r_inner.add()
b.u_int32.append(6)
data = a.SerializeToString() + b.SerializeToString()
print(data.hex())
print('\n'.join(norm(interop_pb2.AllTypes.FromString(data), '', [])))
)PY"));
  ASSERT_EQ(result.exit_code, 0);
  // The first line is the hex and the rest is protobuf's text.
  const std::size_t newline = result.output.find('\n');
  const std::vector<std::uint8_t> bytes = test_support::FromHex<std::vector<std::uint8_t>>(result.output.substr(0, newline));
  const std::string protobuf_text = result.output.substr(newline + 1);

  // Tag 0x18 is field 3 with wire type 0. Protobuf sign-extends -5 to 64 bits, so nine bytes carry
  // continuation bits and the tenth is 01.
  const std::vector<std::uint8_t> ten_byte_minus_five = {0x18, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF,
                                                         0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  // a is serialized first and its field 3 comes first, so the encoding starts with these eleven
  // bytes.
  ASSERT_TRUE(std::equal(ten_byte_minus_five.begin(), ten_byte_minus_five.end(), bytes.begin()))
      << "protobuf writes a negative int32 as a 10-byte varint";

  PbioArenaPtr arena = PbioMakeArena();
  Schema_Object* root = Arena::RootObject(arena.get());
  ASSERT_TRUE(Schema_MergeFromBuffer(root, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
  EXPECT_EQ(Schema_GetInt32(root, 3), -5);
  // The ten-byte value reads as -5 through both the 32-bit and the 64-bit getter.
  EXPECT_EQ(Schema_GetInt64(root, 3), -5);
  std::vector<std::int32_t> unpacked(Schema_GetInt32Count(root, 43));
  Schema_GetInt32List(root, 43, unpacked.data());
  // The values are 3 and -4 from a, then 6 from b, in wire order.
  EXPECT_EQ(unpacked, (std::vector<std::int32_t>{3, -4, 6}));
  EXPECT_EQ(Schema_GetInt32Count(root, 23), 2u);
  EXPECT_EQ(Schema_IndexInt32(root, 23, 1), -2);
  Schema_Object* inner = Schema_GetObject(root, 70);
  // b's value 2 wins over a's value 1.
  EXPECT_EQ(Schema_GetInt32(inner, 1), 2);
  // Inner.b gathers -1 from a and 2 from b.
  EXPECT_EQ(Schema_GetSint64Count(inner, 2), 2u);
  EXPECT_EQ(Schema_IndexSint64(inner, 2, 0), -1);
  // The leaf exists only in b.
  EXPECT_EQ(Schema_GetFixed32(Schema_GetObject(inner, 4), 1), 7u);
  // One r_inner has s set and the other is empty.
  EXPECT_EQ(Schema_GetObjectCount(root, 71), 2u);
  EXPECT_EQ(NormalizeRoot(root, schema_), protobuf_text);
}

TEST_F(ProtobufInteropTest, RandomMessagesProtobufWritesReadTheSameThroughTheGetters) {
  // Writes three hundred random messages from a fixed Python seed, each printed as its hex, its
  // text and "---".
  const PythonResult result = RunPython(PythonScript(schema_, R"PY(
rng = random.Random(7031)
for _ in range(300):
    data = random_message(rng)
    print(data.hex())
    print('\n'.join(norm(interop_pb2.AllTypes.FromString(data), '', [])))
    print('---')
)PY"));
  ASSERT_EQ(result.exit_code, 0);
  const auto records = SplitRecords(result.output);
  ASSERT_EQ(records.size(), 300u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Each record's first line is the hex and the rest is the text.
    const std::size_t newline = records[i].find('\n');
    const std::vector<std::uint8_t> bytes = test_support::FromHex<std::vector<std::uint8_t>>(records[i].substr(0, newline));
    const std::string protobuf_text = records[i].substr(newline + 1);
    PbioArenaPtr arena = PbioMakeArena();
    Schema_Object* root = Arena::RootObject(arena.get());
    ASSERT_TRUE(
        Schema_MergeFromBuffer(root, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
    // Record turns an empty rendering into the single blank line that norm prints for a message
    // with no fields.
    EXPECT_EQ(Record(NormalizeRoot(root, schema_)), protobuf_text)
        << "message " << i << ": " << records[i].substr(0, newline);
    // A successful decode leaves the arena's error text unset.
    EXPECT_EQ(Schema_GetError(root), nullptr);
  }
}

}  // namespace
