// Schema JSON conversion of a twenty-field component (numbers, strings,
// bytes, a list, a map, a nested type and a list of it).
//
// json_dump: Schema_Json_DumpComponentData of the component's data against
// libprotobuf's util::MessageToJsonString of the equivalent proto3 message
// holding the same values.
// json_load: Schema_Json_LoadComponentData of the dumped text against
// util::JsonStringToMessage of the baseline's own text. The texts differ
// where the formats do (64-bit integers are strings in protobuf's JSON), the
// values they carry do not.

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "json_bench.pb.h"
#include "worker_sdk/schema.h"

namespace {

// Encodes value as a base-128 varint, low seven bits first, with the top bit of each byte set
// while more bytes follow. For example, 300 gives 0xAC then 0x02. The do-while means zero still
// yields the single byte 0x00.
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
// Wire type 0: the tag is the field number shifted left by three with low bits zero, so field 4
// gets tag 0x20, followed by the value as a varint.
std::string VarintField(std::uint32_t number, std::uint64_t value) {
  return Varint(std::uint64_t{number} << 3) + Varint(value);
}
// Wire type 2 (length-delimited): the tag has low bits 2, then the byte count as a varint, then
// the bytes. Field 3 gets tag 0x1A.
std::string BytesField(std::uint32_t number, std::string_view bytes) {
  return Varint((std::uint64_t{number} << 3) | 2) + Varint(bytes.size()) + std::string(bytes);
}

// A field of a bundle: kind 6 singular, 8 list; a built-in type by its bundle
// code (1 int32 .. 16 bytes) or a type by name.
std::string Field(std::string_view name, std::uint32_t id, std::uint32_t kind,
                  const std::string& type) {
  // The type, either a Builtin code or a name under field 3, is wrapped in field 1 before being
  // placed under the kind's field number.
  return BytesField(3, name) + VarintField(4, id) + BytesField(kind, BytesField(1, type));
}
// A built-in type reference is its bundle code as varint field 1.
std::string Builtin(int code) { return VarintField(1, code); }

// The same id is written into the bundle and passed to every dump and load call, so the two must
// agree.
constexpr std::uint32_t kComponentId = 4000;

// The bundle nests one file under field 1. The file holds its name under 1, its package under 2,
// the Inner type under 5 and the component under 6. The component carries its qualified name under
// 3, short name under 4 and id under 5, with each field under 7.
std::string MakeBundle() {
  const char* names[] = {"i32", "i64", "u32", "u64", "s32", "s64", "f32", "f64"};
  std::string component =
      BytesField(3, "jsonbench.Component") + BytesField(4, "Component") +
      VarintField(5, kComponentId);
  // Ids 1 to 8 take bundle codes 1 to 8 in the order of names, so i32 is code 1 and f64 is code 8.
  for (int i = 0; i < 8; ++i) {
    component += BytesField(7, Field(names[i], i + 1, 6, Builtin(i + 1)));
  }
  // scores is spelled out rather than built with Field because a map (kind 9) carries a key type
  // under 1 and a value type under 2 instead of one reference. inner and items name
  // jsonbench.Inner under field 3 instead of a built-in code.
  component += BytesField(7, Field("flag", 9, 6, Builtin(11))) +
               BytesField(7, Field("fl", 10, 6, Builtin(12))) +
               BytesField(7, Field("db", 11, 6, Builtin(13))) +
               BytesField(7, Field("name", 12, 6, Builtin(14))) +
               BytesField(7, Field("title", 13, 6, Builtin(14))) +
               BytesField(7, Field("note", 14, 6, Builtin(14))) +
               BytesField(7, Field("blob", 15, 6, Builtin(16))) +
               BytesField(7, Field("values", 16, 8, Builtin(2))) +
               BytesField(7, BytesField(3, "scores") + VarintField(4, 17) +
                                 BytesField(9, BytesField(1, Builtin(14)) +
                                                   BytesField(2, Builtin(1)))) +
               BytesField(7, Field("inner", 18, 6, BytesField(3, "jsonbench.Inner"))) +
               BytesField(7, Field("items", 19, 8, BytesField(3, "jsonbench.Inner"))) +
               BytesField(7, Field("tag", 20, 6, Builtin(14)));
  // Inner's fields sit under field 6, where the component's sit under 7. Their ids 1 to 3 are the
  // ones FillInner writes.
  const std::string inner = BytesField(3, "jsonbench.Inner") + BytesField(4, "Inner") +
                            BytesField(6, Field("x", 1, 6, Builtin(1))) +
                            BytesField(6, Field("label", 2, 6, Builtin(14))) +
                            BytesField(6, Field("w", 3, 6, Builtin(13)));
  // Inner has to be in the bundle as well, since component fields 18 and 19 refer to it by name.
  return BytesField(1, BytesField(1, "jsonbench.schema") +
                           BytesField(2, BytesField(2, "jsonbench")) + BytesField(5, inner) +
                           BytesField(6, component));
}

const std::string kName = "a component's name";
// Non-ASCII text, so both JSON writers must carry multi-byte UTF-8 through.
const std::string kTitle = "Title \xc3\xa9t\xc3\xa9 \xe2\x80\x94 with unicode";
// Quotes, a backslash and a tab, each of which has to be escaped in JSON output.
const std::string kNote = "a longer note with \"quotes\", a back\\slash and a tab\t to escape";
// The explicit length keeps the leading zero byte from ending the string. The bytes field is then
// written as base64 rather than as text.
const std::string kBlob = std::string("\x00\x01\x02\x03\xfe\xff binary payload", 22);
const std::string kTag = "tag";
constexpr int kValues = 10;
constexpr int kScores = 5;
constexpr int kItems = 3;

// Strings and bytes both go through Schema_AddBytes, and the length is narrowed to uint32.
void AddText(Schema_Object* object, std::uint32_t id, const std::string& text) {
  Schema_AddBytes(object, id, reinterpret_cast<const std::uint8_t*>(text.data()),
                  static_cast<std::uint32_t>(text.size()));
}

const std::string kScoreKeys[kScores] = {"alpha", "beta", "gamma", "delta", "epsilon"};
// Index 0 labels the single inner value and indexes 1 to kItems label the list items, which is why
// the array has kItems + 1 entries.
const std::string kLabels[kItems + 1] = {"inner", "first", "second", "third"};

// For i = 2 this writes x = 12, label "second" and w = 0.75.
void FillInner(Schema_Object* inner, int i) {
  Schema_AddInt32(inner, 1, 10 + i);
  AddText(inner, 2, kLabels[i]);
  Schema_AddDouble(inner, 3, 0.25 * (i + 1));
}

// Each field id matches the one MakeBundle declares, and the values match FillPeer's id for id.
void FillOurs(Schema_Object* f) {
  Schema_AddInt32(f, 1, -123456);
  Schema_AddInt64(f, 2, 1234567890123);
  Schema_AddUint32(f, 3, 4000000000u);
  Schema_AddUint64(f, 4, 9876543210);
  Schema_AddSint32(f, 5, -42);
  Schema_AddSint64(f, 6, -4242424242);
  Schema_AddFixed32(f, 7, 77);
  Schema_AddFixed64(f, 8, 8888888888);
  Schema_AddBool(f, 9, 1);
  Schema_AddFloat(f, 10, 1.5f);
  Schema_AddDouble(f, 11, 3.141592653589793);
  AddText(f, 12, kName);
  AddText(f, 13, kTitle);
  AddText(f, 14, kNote);
  AddText(f, 15, kBlob);
  // Ten int64 entries in list field 16: 0, 1000003, 2000006, up to 9000027.
  for (int i = 0; i < kValues; ++i) Schema_AddInt64(f, 16, 1000003 * i);
  // Each map entry is an object holding its key under 1 and its value under 2, the layout the
  // bundle's kind-9 field declares.
  for (int i = 0; i < kScores; ++i) {
    Schema_Object* entry = Schema_AddObject(f, 17);
    AddText(entry, 1, kScoreKeys[i]);
    Schema_AddInt32(entry, 2, i * 7);
  }
  // The single inner value uses index 0, and items use 1 to kItems, so no label is repeated.
  FillInner(Schema_AddObject(f, 18), 0);
  for (int i = 1; i <= kItems; ++i) FillInner(Schema_AddObject(f, 19), i);
  AddText(f, 20, kTag);
}

void FillInner(jsonbench::Inner& inner, int i) {
  inner.set_x(10 + i);
  inner.set_label(kLabels[i]);
  inner.set_w(0.25 * (i + 1));
}

// Sets the same values as FillOurs, field by field in the same order, so both sides serialize
// equal content.
void FillPeer(jsonbench::Component& m) {
  m.set_i32(-123456);
  m.set_i64(1234567890123);
  m.set_u32(4000000000u);
  m.set_u64(9876543210);
  m.set_s32(-42);
  m.set_s64(-4242424242);
  m.set_f32(77);
  m.set_f64(8888888888);
  m.set_flag(true);
  m.set_fl(1.5f);
  m.set_db(3.141592653589793);
  m.set_name(kName);
  m.set_title(kTitle);
  m.set_note(kNote);
  m.set_blob(kBlob);
  for (int i = 0; i < kValues; ++i) m.add_values(1000003 * i);
  for (int i = 0; i < kScores; ++i) (*m.mutable_scores())[kScoreKeys[i]] = i * 7;
  FillInner(*m.mutable_inner(), 0);
  for (int i = 1; i <= kItems; ++i) FillInner(*m.add_items(), i);
  m.set_tag(kTag);
}

// Setup shared by the dump and load benchmarks. text is one dump of data, used both as the load
// input and as the byte count per iteration. The constructor aborts if the bundle reports an error
// or the dump fails.
struct Ours {
  Schema_Bundle* bundle = nullptr;
  Schema_ComponentData* data = nullptr;
  std::string text;

  Ours() {
    const std::string bytes = MakeBundle();
    bundle = Schema_Bundle_Load(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                static_cast<std::uint32_t>(bytes.size()));
    if (Schema_Bundle_GetError(bundle) != nullptr) std::abort();
    data = Schema_CreateComponentData();
    FillOurs(Schema_GetComponentDataFields(data));
    Schema_Json* json = Schema_Json_DumpComponentData(bundle, kComponentId, data);
    if (json == nullptr) std::abort();
    // The string is copied into text before the json handle is destroyed on the next line.
    text = Schema_Json_GetJsonString(json);
    Schema_Json_Destroy(json);
  }
  // The component data is destroyed before the bundle it was dumped against.
  ~Ours() {
    Schema_DestroyComponentData(data);
    Schema_Bundle_Destroy(bundle);
  }
};

// A function-local static, so the bundle load and first dump happen on the first call rather than
// inside a timed loop, and dump and load share one instance.
Ours& TheOurs() {
  static Ours ours;
  return ours;
}

void BM_JsonDumpOurs(benchmark::State& state) {
  Ours& ours = TheOurs();
  for (auto _ : state) {
    // Each iteration measures a full dump, allocating and freeing the result, of the same data
    // against the same bundle.
    Schema_Json* json = Schema_Json_DumpComponentData(ours.bundle, kComponentId, ours.data);
    benchmark::DoNotOptimize(json);
    Schema_Json_Destroy(json);
  }
  // Every dump yields the same text, so its size times the iteration count gives the bytes
  // produced.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ours.text.size()));
}
BENCHMARK(BM_JsonDumpOurs)->Name("json_dump/ours");

void BM_JsonDumpPeer(benchmark::State& state) {
  jsonbench::Component message;
  FillPeer(message);
  std::string text;
  for (auto _ : state) {
    // The string is cleared and reused so only serialization is timed. After the loop it holds the
    // last output, whose size gives the byte rate.
    text.clear();
    if (!google::protobuf::util::MessageToJsonString(message, &text).ok()) std::abort();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_JsonDumpPeer)->Name("json_dump/peer");

// Each iteration parses the text dumped in Ours' constructor into fresh component data and aborts
// if parsing fails.
void BM_JsonLoadOurs(benchmark::State& state) {
  Ours& ours = TheOurs();
  for (auto _ : state) {
    Schema_ComponentData* data =
        Schema_Json_LoadComponentData(ours.bundle, kComponentId, ours.text.c_str());
    if (data == nullptr) std::abort();
    Schema_DestroyComponentData(data);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ours.text.size()));
}
BENCHMARK(BM_JsonLoadOurs)->Name("json_load/ours");

// The baseline parses protobuf's own JSON for the same values, produced once before the loop. A
// new message is built per iteration, so its construction is timed along with the parse.
void BM_JsonLoadPeer(benchmark::State& state) {
  jsonbench::Component source;
  FillPeer(source);
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(source, &text).ok()) std::abort();
  for (auto _ : state) {
    jsonbench::Component message;
    if (!google::protobuf::util::JsonStringToMessage(text, &message).ok()) std::abort();
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_JsonLoadPeer)->Name("json_load/peer");

}  // namespace
