// Schema bundle loading and the recursion check.
//
// bundle_load: Schema_Bundle_Load of a generated bundle (1000 types of 10
// fields, 100 components, 50 enumerations) against libprotobuf building the
// equivalent FileDescriptorProto into a fresh DescriptorPool (both resolve
// every type name and check the definitions).
// check_recursion: CheckRecursion of the first of 40 types, each holding the
// next through two singular fields and the last holding the first (2^40
// chains), against the same at 20 types as the baseline: the search stays
// bounded, so the two differ by the shortest chain's length only.

#include <benchmark/benchmark.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "schema_lang/schema_bundle.h"
#include "schema_lang/validation.h"
#include "worker_sdk/schema.h"

namespace {

// The prefix followed by the number in decimal. Built by appending: a
// literal added to a temporary string trips a false -Wrestrict in GCC 12.
std::string Named(const char* prefix, int number) {
  std::string name = prefix;
  name += std::to_string(number);
  return name;
}

// Same base-128 varint encoding as in the JSON benchmark: low seven bits first, top bit set while
// more bytes follow.
std::string Varint(std::uint64_t value) {
  std::string out;
  do {
    unsigned char byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (value != 0);
  return out;
}
// Varint field, wire type 0: the tag is number << 3, then the value.
std::string VarintField(std::uint32_t number, std::uint64_t value) {
  return Varint(std::uint64_t{number} << 3) + Varint(value);
}
// Length-delimited field, wire type 2: the tag is (number << 3) | 2, then the length, then the
// bytes.
std::string BytesField(std::uint32_t number, const std::string& bytes) {
  return Varint((std::uint64_t{number} << 3) | 2) + Varint(bytes.size()) + bytes;
}

// 1000 types of ten fields each, 100 components and 50 enumerations of four values.
constexpr int kTypes = 1000;
constexpr int kComponents = 100;
constexpr int kEnums = 50;

// Field f of type t: its kind, the same on both sides.
enum class Kind { Int32, String, Double, Enum, ListInt64, OptionString, Map, Type, Bool, Uint64 };
// f must be in 0..9, as it indexes kinds directly. Field 7 of type t refers to type t - 1, so type
// 0 turns it into an Int32 instead of referring to a type that does not exist. For example,
// KindOf(5, 7) is Type (to T4) and KindOf(0, 7) is Int32.
Kind KindOf(int t, int f) {
  const Kind kinds[] = {Kind::Int32, Kind::String, Kind::Double,  Kind::Enum, Kind::ListInt64,
                        Kind::OptionString, Kind::Map, Kind::Type, Kind::Bool, Kind::Uint64};
  Kind kind = kinds[f];
  if (kind == Kind::Type && t == 0) kind = Kind::Int32;
  return kind;
}

// --- Ours: the bundle ------------------------------------------------------

std::string Reference(const std::string& member) { return BytesField(1, member); }

// Field f gets name f<f> and id f + 1. The kind picks the outer field number: 6 singular, 7
// option, 8 list, 9 map. Built-in codes used are 1 int32, 2 int64, 4 uint64, 11 bool, 13 double
// and 14 string. An enumeration is named under reference field 2 and a type under field 3. For
// example, type 57, field 3 refers to bench.E7.
std::string BundleField(int t, int f) {
  std::string field = BytesField(3, Named("f", f)) + VarintField(4, f + 1);
  auto primitive = [](int code) { return VarintField(1, code); };
  switch (KindOf(t, f)) {
    case Kind::Int32:
      return field + BytesField(6, Reference(primitive(1)));
    case Kind::String:
      return field + BytesField(6, Reference(primitive(14)));
    case Kind::Double:
      return field + BytesField(6, Reference(primitive(13)));
    case Kind::Enum:
      return field + BytesField(6, Reference(BytesField(2, Named("bench.E", t % kEnums))));
    case Kind::ListInt64:
      return field + BytesField(8, Reference(primitive(2)));
    case Kind::OptionString:
      return field + BytesField(7, Reference(primitive(14)));
    case Kind::Map:
      // A map holds the key type under 1 and the value type under 2, each a bare built-in code not
      // wrapped in Reference.
      return field + BytesField(9, BytesField(1, primitive(14)) + BytesField(2, primitive(1)));
    case Kind::Type:
      return field + BytesField(6, Reference(BytesField(3, Named("bench.T", t - 1))));
    case Kind::Bool:
      return field + BytesField(6, Reference(primitive(11)));
    case Kind::Uint64:
      return field + BytesField(6, Reference(primitive(4)));
  }
  // Reached only by a Kind value outside the listed ones.
  return field;
}

// The file's name is under 1 and its package under 2. Enumerations go under 4, types under 5 and
// components under 6. Each enumeration E<e> has values E<e>V0..E<e>V3 numbered 0 to 3. Each
// component has id 1000 + c.
std::string MakeBundle() {
  std::string file = BytesField(1, "bench.schema") + BytesField(2, BytesField(2, "bench"));
  for (int e = 0; e < kEnums; ++e) {
    const std::string name = Named("E", e);
    std::string enumeration = BytesField(3, "bench." + name) + BytesField(4, name);
    for (int v = 0; v < 4; ++v) {
      enumeration += BytesField(6, BytesField(3, name + "V" + std::to_string(v)) + VarintField(4, v));
    }
    file += BytesField(4, enumeration);
  }
  for (int t = 0; t < kTypes; ++t) {
    const std::string name = Named("T", t);
    std::string type = BytesField(3, "bench." + name) + BytesField(4, name);
    for (int f = 0; f < 10; ++f) type += BytesField(6, BundleField(t, f));
    file += BytesField(5, type);
  }
  for (int c = 0; c < kComponents; ++c) {
    const std::string name = Named("C", c);
    std::string component = BytesField(3, "bench." + name) + BytesField(4, name) +
                            VarintField(5, 1000 + c);
    // Even components name a data type by its qualified name under 6, so C4 uses bench.T4. Odd
    // ones define five fields inline under 7, whose kinds (Int32 to ListInt64) never reach the
    // Type case.
    if (c % 2 == 0) {
      component += BytesField(6, Named("bench.T", c));
    } else {
      for (int f = 0; f < 5; ++f) component += BytesField(7, BundleField(c, f));
    }
    file += BytesField(6, component);
  }
  return BytesField(1, file);
}

// --- Peer: the same definitions as a FileDescriptorProto ------------------------

using google::protobuf::DescriptorProto;
using google::protobuf::FieldDescriptorProto;

// Mirrors BundleField kind for kind. OptionString becomes a plain proto2 optional string, the same
// as String. Type names start with a dot, so the pool resolves them as fully qualified.
void AddProtoField(DescriptorProto& message, int t, int f) {
  FieldDescriptorProto* field = message.add_field();
  field->set_name(Named("f", f));
  field->set_number(f + 1);
  field->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
  switch (KindOf(t, f)) {
    case Kind::Int32:
      field->set_type(FieldDescriptorProto::TYPE_INT32);
      break;
    case Kind::String:
    case Kind::OptionString:
      field->set_type(FieldDescriptorProto::TYPE_STRING);
      break;
    case Kind::Double:
      field->set_type(FieldDescriptorProto::TYPE_DOUBLE);
      break;
    case Kind::Enum:
      field->set_type(FieldDescriptorProto::TYPE_ENUM);
      field->set_type_name(Named(".bench.E", t % kEnums));
      break;
    case Kind::ListInt64:
      field->set_type(FieldDescriptorProto::TYPE_INT64);
      field->set_label(FieldDescriptorProto::LABEL_REPEATED);
      break;
    // The map is expressed the way descriptors encode maps: a nested F6Entry type flagged
    // map_entry, with key 1 (string) and value 2 (int32), plus a repeated message field pointing
    // at it. For T12 that is .bench.T12.F6Entry. This needs message.name() already set.
    case Kind::Map: {
      const std::string entry_name = Named("F", f) + "Entry";
      DescriptorProto* entry = message.add_nested_type();
      entry->set_name(entry_name);
      entry->mutable_options()->set_map_entry(true);
      FieldDescriptorProto* key = entry->add_field();
      key->set_name("key");
      key->set_number(1);
      key->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
      key->set_type(FieldDescriptorProto::TYPE_STRING);
      FieldDescriptorProto* value = entry->add_field();
      value->set_name("value");
      value->set_number(2);
      value->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
      value->set_type(FieldDescriptorProto::TYPE_INT32);
      field->set_type(FieldDescriptorProto::TYPE_MESSAGE);
      field->set_label(FieldDescriptorProto::LABEL_REPEATED);
      field->set_type_name(".bench." + message.name() + "." + entry_name);
      break;
    }
    case Kind::Type:
      field->set_type(FieldDescriptorProto::TYPE_MESSAGE);
      field->set_type_name(Named(".bench.T", t - 1));
      break;
    case Kind::Bool:
      field->set_type(FieldDescriptorProto::TYPE_BOOL);
      break;
    case Kind::Uint64:
      field->set_type(FieldDescriptorProto::TYPE_UINT64);
      break;
  }
}

// Builds the same enumerations, types and components as MakeBundle, as proto2 messages in package
// bench. Each message is named before AddProtoField runs, since map fields use that name.
google::protobuf::FileDescriptorProto MakeFileProto() {
  google::protobuf::FileDescriptorProto file;
  file.set_name("bench.proto");
  file.set_package("bench");
  file.set_syntax("proto2");
  for (int e = 0; e < kEnums; ++e) {
    auto* enumeration = file.add_enum_type();
    enumeration->set_name(Named("E", e));
    for (int v = 0; v < 4; ++v) {
      auto* value = enumeration->add_value();
      value->set_name(enumeration->name() + "V" + std::to_string(v));
      value->set_number(v);
    }
  }
  for (int t = 0; t < kTypes; ++t) {
    DescriptorProto* message = file.add_message_type();
    message->set_name(Named("T", t));
    for (int f = 0; f < 10; ++f) AddProtoField(*message, t, f);
  }
  for (int c = 0; c < kComponents; ++c) {
    DescriptorProto* message = file.add_message_type();
    message->set_name(Named("C", c));
    // An even component becomes a message with one optional field, data = 1, of type T<c>. This is
    // the counterpart of naming a data type in the bundle.
    if (c % 2 == 0) {
      FieldDescriptorProto* data = message->add_field();
      data->set_name("data");
      data->set_number(1);
      data->set_label(FieldDescriptorProto::LABEL_OPTIONAL);
      data->set_type(FieldDescriptorProto::TYPE_MESSAGE);
      data->set_type_name(Named(".bench.T", c));
    } else {
      for (int f = 0; f < 5; ++f) AddProtoField(*message, c, f);
    }
  }
  return file;
}

// One load before the loop reports a bundle error through SkipWithError, so a broken bundle is not
// timed silently. Each timed iteration then loads from the same bytes into a new bundle and
// destroys it.
void BM_BundleLoadOurs(benchmark::State& state) {
  const std::string bytes = MakeBundle();
  {
    Schema_Bundle* bundle = Schema_Bundle_Load(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               static_cast<std::uint32_t>(bytes.size()));
    if (Schema_Bundle_GetError(bundle) != nullptr) {
      state.SkipWithError(Schema_Bundle_GetError(bundle));
    }
    Schema_Bundle_Destroy(bundle);
  }
  for (auto _ : state) {
    Schema_Bundle* bundle = Schema_Bundle_Load(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               static_cast<std::uint32_t>(bytes.size()));
    benchmark::DoNotOptimize(bundle);
    Schema_Bundle_Destroy(bundle);
  }
}

// The descriptor is built once outside the timing and checked. Each iteration then uses a new,
// empty pool, so every name is resolved and checked again, as each Schema_Bundle_Load does.
void BM_BundleLoadPeer(benchmark::State& state) {
  const google::protobuf::FileDescriptorProto file = MakeFileProto();
  {
    google::protobuf::DescriptorPool pool;
    if (pool.BuildFile(file) == nullptr) state.SkipWithError("the descriptor did not build");
  }
  for (auto _ : state) {
    google::protobuf::DescriptorPool pool;
    benchmark::DoNotOptimize(pool.BuildFile(file));
  }
}

// k types, each holding the next through two singular fields, the last the
// first.
std::vector<schema::TypeDefinition> TwoFieldCycle(int k) {
  // The vector is sized once and never resized, so the &types[...] pointers stored below keep
  // pointing at its elements. Returning it moves or elides the storage, which keeps them in place.
  std::vector<schema::TypeDefinition> types(k);
  for (int t = 0; t < k; ++t) {
    types[t].name = Named("T", t);
    types[t].qualified_name = "a." + types[t].name;
    // Each type gets a distinct position from its index, and its fields reuse it.
    types[t].position = schema::SourcePosition{"a.schema", static_cast<std::uint64_t>(t + 1), 1};
  }
  for (int t = 0; t < k; ++t) {
    for (int f = 0; f < 2; ++f) {
      schema::FieldDefinition field;
      field.name = Named("f", f);
      field.id = f + 1;
      field.position = types[t].position;
      // Both fields of each type point at the next one, and the modulo closes the ring. With k = 3
      // that is T0 to T1 to T2 to T0.
      field.value_type.type_definition = &types[(t + 1) % k];
      field.owner_type = &types[t];
      types[t].fields.push_back(field);
    }
  }
  return types;
}

// The ring is built once. Each iteration checks from T0 into a new Diagnostics and expects exactly
// one entry.
void CheckRecursionOf(benchmark::State& state, int k) {
  const std::vector<schema::TypeDefinition> types = TwoFieldCycle(k);
  for (auto _ : state) {
    schema::Diagnostics diagnostics;
    schema::CheckRecursion(types[0], diagnostics);
    if (diagnostics.size() != 1) state.SkipWithError("expected one chain");
    benchmark::DoNotOptimize(diagnostics.data());
  }
}
// 40 types against 20 in the baseline, as the opening comment explains.
void BM_CheckRecursionOurs(benchmark::State& state) { CheckRecursionOf(state, 40); }
void BM_CheckRecursionPeer(benchmark::State& state) { CheckRecursionOf(state, 20); }

BENCHMARK(BM_BundleLoadOurs)->Name("bundle_load/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BundleLoadPeer)->Name("bundle_load/peer")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckRecursionOurs)->Name("check_recursion/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckRecursionPeer)->Name("check_recursion/peer")->Unit(benchmark::kMicrosecond);

}  // namespace
