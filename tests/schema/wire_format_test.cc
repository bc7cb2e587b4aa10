// The protobuf encoding as the decoder reads it and the writer writes it,
// byte for byte, with the failure texts and the 2 GiB limit.

#include "schema/wire_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "schema/object.h"
#include "worker_sdk/schema.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kCorrupted = "encountered corrupted data while reading object";
constexpr const char* kInvalidId = "encountered invalid field ID while reading object";
constexpr const char* kInvalidLength = "encountered invalid length while reading object";
constexpr const char* kInvalidWireType = "encountered invalid wire type while reading object";
constexpr const char* kTooLarge =
    "serialized length of object exceeds 2GB maximum; it cannot be serialized";
constexpr const char* kMismatch =
    "buffer length does not match serialized length of object; it cannot be serialized";

// The object's entries as "id:wire type:value" (bytes values as their
// length), separated by blanks.
std::string DescribeEntries(const Schema_Object* object) {
  std::string text;
  for (std::uint64_t i = 0; i < object->count; ++i) {
    const PbioFieldEntry& entry = object->entries[i];
    char item[64];
    const unsigned long long value =
        entry.storage == PbioStorageKind::StorageBytes ? entry.byte_length : entry.value;
    std::snprintf(item, sizeof(item), "%s%u:%u:%llu", text.empty() ? "" : " ", entry.field_id,
                  entry.wire_type, value);
    text += item;
  }
  return text;
}

class WireFormatTest : public ::testing::Test {
 protected:
  Schema_Object* NewObject() { return Schema_AllocateObject(root_); }

  // Serializes through the C functions and checks that the announced length
  // is what was written.
  Bytes Serialize(Schema_Object* object) {
    const std::uint32_t length = Schema_GetWriteBufferLength(object);
    Bytes out(length + 16, 0xEE);
    EXPECT_TRUE(Schema_SerializeToBuffer(object, out.data() + 8, length));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Bytes(8, 0xEE)) << "wrote before the buffer";
    EXPECT_EQ(Bytes(out.end() - 8, out.end()), Bytes(8, 0xEE)) << "wrote after the buffer";
    return Bytes(out.begin() + 8, out.end() - 8);
  }

  PbioArenaPtr arena_ = PbioMakeArena();
  Schema_Object* root_ = Arena::RootObject(arena_.get());
};

struct DecodeCase {
  const char* name;
  Bytes input;
  const char* error;  // null: decodes
  const char* entries;
};

TEST_F(WireFormatTest, DecoderReadsEachWireTypeAndRejectsMalformedInputWithItsText) {
  const Bytes ff9 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  auto ten_byte = [&](std::uint8_t last) {
    Bytes input = {0x08};
    input.insert(input.end(), ff9.begin(), ff9.end());
    input.push_back(last);
    input.push_back(0x00);  // a field 0 after it, so that a continuing
    input.push_back(0x00);  // tenth byte is not simply cut off
    return input;
  };
  const std::vector<DecodeCase> cases = {
      {"empty input", {}, nullptr, ""},
      {"varint 150", {0x08, 0x96, 0x01}, nullptr, "1:0:150"},
      {"field 0", {0x00, 0x00}, nullptr, "0:0:0"},
      {"largest field id", {0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x05}, nullptr, "536870911:0:5"},
      {"fixed64", {0x09, 1, 2, 3, 4, 5, 6, 7, 8}, nullptr, "1:1:578437695752307201"},
      {"fixed32", {0x15, 0x01, 0x00, 0x00, 0x80}, nullptr, "2:5:2147483649"},
      {"length-delimited", {0x1A, 0x02, 0x61, 0x62, 0x1A, 0x00}, nullptr, "3:2:2 3:2:0"},
      {"out of order ids", {0x10, 0x01, 0x08, 0x02, 0x10, 0x03}, nullptr, "1:0:2 2:0:1 2:0:3"},
      {"lower ids among higher ones",
       {0x18, 0x01, 0x20, 0x02, 0x28, 0x03, 0x10, 0x04, 0x20, 0x05},
       nullptr,
       "2:0:4 3:0:1 4:0:2 4:0:5 5:0:3"},
      {"tenth byte 01 is bit 63", ten_byte(0x01), nullptr, "0:0:0 1:0:18446744073709551615"},
      {"tenth byte 03 adds only bit 63", ten_byte(0x03), nullptr, "0:0:0 1:0:18446744073709551615"},
      {"tenth byte 02 adds nothing", ten_byte(0x02), nullptr, "0:0:0 1:0:9223372036854775807"},
      {"tenth byte continues", ten_byte(0x80), kCorrupted, ""},
      {"tag alone", {0x08}, kCorrupted, ""},
      {"varint cut off", {0x08, 0x96}, kCorrupted, ""},
      {"length cut off", {0x0A, 0x80}, kCorrupted, ""},
      {"tag cut off", {0x80}, kCorrupted, ""},
      {"fixed64 short", {0x09, 1, 2, 3, 4, 5, 6, 7}, kCorrupted, ""},
      {"fixed32 short", {0x0D, 1, 2, 3}, kCorrupted, ""},
      {"wire type 3", {0x0B}, kInvalidWireType, ""},
      {"wire type 4", {0x0C}, kInvalidWireType, ""},
      {"wire type 6", {0x0E}, kInvalidWireType, ""},
      {"wire type 7", {0x0F}, kInvalidWireType, ""},
      {"length past the end", {0x0A, 0x05, 0x61}, kInvalidLength, ""},
      {"length near 2^64",
       {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00},
       kInvalidLength,
       ""},
      {"tag of 2^32", {0x80, 0x80, 0x80, 0x80, 0x10}, kInvalidId, ""},
      {"fault after two fields",
       {0x08, 0x01, 0x10, 0x02, 0x1B, 0x00},
       kInvalidWireType,
       "1:0:1 2:0:2"},
      {"fault after out of order ids",
       {0x18, 0x01, 0x08, 0x02, 0x18, 0x03, 0x10, 0x04, 0x0B},
       kInvalidWireType,
       "1:0:2 2:0:4 3:0:1 3:0:3"},
  };
  for (const auto& c : cases) {
    PbioArenaPtr arena = PbioMakeArena();
    Schema_Object* object = Arena::RootObject(arena.get());
    const std::uint8_t ok =
        Schema_MergeFromBuffer(object, c.input.data(), static_cast<std::uint32_t>(c.input.size()));
    EXPECT_EQ(ok, c.error == nullptr ? 1 : 0) << c.name;
    if (c.error == nullptr) {
      EXPECT_EQ(Schema_GetError(object), nullptr) << c.name;
    } else {
      EXPECT_STREQ(Schema_GetError(object), c.error) << c.name;
    }
    EXPECT_EQ(DescribeEntries(object), c.entries) << c.name;
  }
}

TEST_F(WireFormatTest, DecodingAppendsToWhatTheObjectHoldsAndPointsIntoTheInput) {
  Schema_AddInt32(root_, 1, 5);
  Schema_AddInt32(root_, 3, 5);
  const Bytes input = {0x08, 0x07, 0x12, 0x01, 0x41};
  ASSERT_TRUE(
      Schema_MergeFromBuffer(root_, input.data(), static_cast<std::uint32_t>(input.size())));
  EXPECT_EQ(DescribeEntries(root_), "1:0:5 1:0:7 2:2:1 3:0:5");
  EXPECT_EQ(Schema_GetInt32(root_, 1), 7);
  EXPECT_EQ(Schema_GetBytes(root_, 2), input.data() + 4);
}

// A large message whose fields arrive out of id order (a peer may send one)
// decodes in one pass plus one sort, into exactly the order in which adding
// the fields one by one would put them: by id, the object's own entries
// first, then each field's values in wire order. Inserting each field in
// place took time quadratic in the number of fields.
TEST_F(WireFormatTest, LargeOutOfOrderMessageDecodesIntoIdOrderKeepingWireOrderWithinAField) {
  constexpr std::uint32_t kFields = 200000;
  const std::uint32_t ids[] = {7, 2, 9, 1, 2, 7};
  Schema_AddUint32(root_, 2, 900000);
  Schema_AddUint32(root_, 7, 900001);
  EXPECT_EQ(Schema_GetUint32(root_, 7), 900001u) << "moves the lookup cache to the end";
  std::vector<std::pair<std::uint32_t, std::uint64_t>> expected = {{2, 900000}, {7, 900001}};
  Bytes input;
  for (std::uint32_t i = 0; i < kFields; ++i) {
    const std::uint32_t id = ids[i % std::size(ids)];
    input.push_back(static_cast<std::uint8_t>(id << 3));
    for (std::uint32_t v = i; ; v >>= 7) {
      input.push_back(static_cast<std::uint8_t>(v < 0x80 ? v : (v & 0x7F) | 0x80));
      if (v < 0x80) break;
    }
    expected.emplace_back(id, i);
  }
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  ASSERT_TRUE(
      Schema_MergeFromBuffer(root_, input.data(), static_cast<std::uint32_t>(input.size())));
  ASSERT_EQ(root_->count, expected.size());
  std::uint64_t mismatches = 0;
  for (std::uint64_t i = 0; i < root_->count; ++i) {
    const PbioFieldEntry& entry = root_->entries[i];
    if (entry.field_id != expected[i].first || entry.value != expected[i].second) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
  // Reads after the decode find the values where they now are.
  const auto sevens = std::count_if(expected.begin(), expected.end(),
                                    [](const auto& field) { return field.first == 7; });
  EXPECT_EQ(Schema_GetUint32Count(root_, 7), static_cast<std::uint32_t>(sevens));
  EXPECT_EQ(Schema_IndexUint32(root_, 7, 0), 900001u);
  EXPECT_EQ(Schema_IndexUint32(root_, 7, 1), 0u);
  EXPECT_EQ(Schema_IndexUint32(root_, 7, 2), 5u);
  EXPECT_EQ(Schema_IndexUint32(root_, 2, 1), 1u);
  EXPECT_EQ(Schema_GetUint32(root_, 1), kFields - 5);
  EXPECT_EQ(Schema_IndexUint32(root_, 9, 0), 2u);
}

// Entries decoded before a fault stay, also when the array had to move to
// larger ones on the way (the object's own entries included).
TEST_F(WireFormatTest, AFaultAfterTheArrayGrewKeepsEveryEntryDecodedBeforeIt) {
  constexpr std::uint32_t kFields = 5000;
  Schema_AddUint32(root_, 1, 77);
  Bytes input;
  for (std::uint32_t i = 0; i < kFields; ++i) {
    input.push_back(0x10);  // field 2, varint
    input.push_back(static_cast<std::uint8_t>(i & 0x7F));
  }
  input.push_back(0x10);
  input.push_back(0x80);  // a varint that runs past the end
  EXPECT_FALSE(
      Schema_MergeFromBuffer(root_, input.data(), static_cast<std::uint32_t>(input.size())));
  EXPECT_STREQ(Schema_GetError(root_), kCorrupted);
  ASSERT_EQ(root_->count, kFields + 1);
  EXPECT_EQ(Schema_GetUint32(root_, 1), 77u);
  std::vector<std::uint32_t> values(Schema_GetUint32Count(root_, 2));
  ASSERT_EQ(values.size(), kFields);
  Schema_GetUint32List(root_, 2, values.data());
  std::uint32_t mismatches = 0;
  for (std::uint32_t i = 0; i < kFields; ++i) mismatches += values[i] != (i & 0x7F) ? 1 : 0;
  EXPECT_EQ(mismatches, 0u);
}

TEST_F(WireFormatTest, ErrorTextStaysSetAfterALaterSuccess) {
  const Bytes bad = {0x0B};
  const Bytes good = {0x08, 0x01};
  EXPECT_FALSE(Schema_MergeFromBuffer(root_, bad.data(), 1));
  Schema_Object* other = NewObject();
  EXPECT_TRUE(Schema_MergeFromBuffer(other, good.data(), 2));
  EXPECT_STREQ(Schema_GetError(other), kInvalidWireType) << "the text belongs to the arena";
  EXPECT_EQ(Schema_GetInt32(other, 1), 1);
  const Bytes corrupt = {0x08};
  EXPECT_FALSE(Schema_MergeFromBuffer(other, corrupt.data(), 1));
  EXPECT_STREQ(Schema_GetError(root_), kCorrupted) << "a later failure replaces the text";
}

struct EncodeCase {
  const char* name;
  std::function<void(Schema_Object*)> build;
  Bytes expected;
};

TEST_F(WireFormatTest, WriterPacksRepeatedScalarsAndPrefixesNestedObjectsWithTheirLength) {
  static const std::uint32_t kUint32s[] = {1, 2, 3};
  static const std::uint32_t kOne[] = {7};
  static const double kDoubles[] = {1.0, 2.0};
  static const std::int64_t kSint64s[] = {-1, 1};
  static const std::uint8_t kBools[] = {0, 5};
  static const float kFloats[] = {1.0f};
  static const std::uint8_t kText[] = {'a', 'b'};
  static const std::uint8_t kLong[200] = {};
  Bytes long_nested = {0x1A, 0xCB, 0x01, 0x12, 0xC8, 0x01};  // 203 = 3 + 200
  long_nested.insert(long_nested.end(), 200, 0x00);
  const std::vector<EncodeCase> cases = {
      {"int32 -1 takes 5 bytes",
       [](auto* o) { Schema_AddInt32(o, 1, -1); },
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"enum and uint32 are zero-extended",
       [](auto* o) { Schema_AddEnum(o, 1, 0x80000000u); },
       {0x08, 0x80, 0x80, 0x80, 0x80, 0x08}},
      {"int64 -1 takes 10 bytes",
       [](auto* o) { Schema_AddInt64(o, 1, -1); },
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"sint32 -1", [](auto* o) { Schema_AddSint32(o, 1, -1); }, {0x08, 0x01}},
      {"sint32 1", [](auto* o) { Schema_AddSint32(o, 1, 1); }, {0x08, 0x02}},
      {"sint64 min",
       [](auto* o) { Schema_AddSint64(o, 1, INT64_MIN); },
       {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"bool", [](auto* o) { Schema_AddBool(o, 1, 3); }, {0x08, 0x01}},
      {"one int32", [](auto* o) { Schema_AddInt32(o, 4, 1); }, {0x20, 0x01}},
      {"two int32 adds are packed",
       [](auto* o) {
         Schema_AddInt32(o, 4, 1);
         Schema_AddInt32(o, 4, 2);
       },
       {0x22, 0x02, 0x01, 0x02}},
      {"uint32 list",
       [](auto* o) { Schema_AddUint32List(o, 4, kUint32s, 3); },
       {0x22, 0x03, 0x01, 0x02, 0x03}},
      {"one-element list is a tagged scalar",
       [](auto* o) { Schema_AddUint32List(o, 4, kOne, 1); },
       {0x20, 0x07}},
      {"one-element float list",
       [](auto* o) { Schema_AddFloatList(o, 1, kFloats, 1); },
       {0x0D, 0x00, 0x00, 0x80, 0x3F}},
      {"empty list alone writes nothing", [](auto* o) { Schema_AddUint32List(o, 4, kOne, 0); }, {}},
      {"two empty lists write an empty run",
       [](auto* o) {
         Schema_AddUint32List(o, 4, kOne, 0);
         Schema_AddUint32List(o, 4, kOne, 0);
       },
       {0x22, 0x00}},
      {"empty list and a scalar form a run",
       [](auto* o) {
         Schema_AddUint32List(o, 4, kOne, 0);
         Schema_AddUint32(o, 4, 5);
       },
       {0x22, 0x01, 0x05}},
      {"a change of wire type splits the run",
       [](auto* o) {
         Schema_AddInt32(o, 4, 1);
         Schema_AddFixed32(o, 4, 2);
         Schema_AddInt32(o, 4, 3);
         Schema_AddInt32(o, 4, 4);
       },
       {0x20, 0x01, 0x25, 0x02, 0x00, 0x00, 0x00, 0x22, 0x02, 0x03, 0x04}},
      {"fixed32", [](auto* o) { Schema_AddFixed32(o, 2, 1); }, {0x15, 0x01, 0x00, 0x00, 0x00}},
      {"two fixed32 are packed",
       [](auto* o) {
         Schema_AddFixed32(o, 2, 1);
         Schema_AddSfixed32(o, 2, 1);
       },
       {0x12, 0x08, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"double list",
       [](auto* o) { Schema_AddDoubleList(o, 1, kDoubles, 2); },
       {0x0A, 0x10, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0x00, 0x40}},
      {"fixed64",
       [](auto* o) { Schema_AddFixed64(o, 3, 0x0102030405060708u); },
       {0x19, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"sint64 list",
       [](auto* o) { Schema_AddSint64List(o, 1, kSint64s, 2); },
       {0x0A, 0x02, 0x01, 0x02}},
      {"bool list", [](auto* o) { Schema_AddBoolList(o, 1, kBools, 2); }, {0x0A, 0x02, 0x00, 0x01}},
      {"bytes", [](auto* o) { Schema_AddBytes(o, 2, kText, 2); }, {0x12, 0x02, 0x61, 0x62}},
      {"two bytes values are not packed",
       [](auto* o) {
         Schema_AddBytes(o, 2, kText, 2);
         Schema_AddBytes(o, 2, kText, 0);
       },
       {0x12, 0x02, 0x61, 0x62, 0x12, 0x00}},
      {"nested object",
       [](auto* o) { Schema_AddInt32(Schema_AddObject(o, 3), 1, 5); },
       {0x1A, 0x02, 0x08, 0x05}},
      {"empty nested object", [](auto* o) { Schema_AddObject(o, 3); }, {0x1A, 0x00}},
      {"nested lengths of two bytes",
       [](auto* o) { Schema_AddBytes(Schema_AddObject(o, 3), 2, kLong, 200); }, long_nested},
      {"nested three deep",
       [](auto* o) { Schema_AddObject(Schema_AddObject(Schema_AddObject(o, 1), 2), 3); },
       {0x0A, 0x04, 0x12, 0x02, 0x1A, 0x00}},
      {"fields in ascending order",
       [](auto* o) {
         Schema_AddInt32(o, 9, 1);
         Schema_AddObject(o, 2);
         Schema_AddInt32(o, 1, 1);
       },
       {0x08, 0x01, 0x12, 0x00, 0x48, 0x01}},
  };
  for (const auto& c : cases) {
    Schema_Object* object = NewObject();
    c.build(object);
    EXPECT_EQ(Serialize(object), c.expected) << c.name;
  }
}

TEST_F(WireFormatTest, DecodedEncodingIsWrittenBackUnchanged) {
  // Packed runs, strings and nested objects stay bytes until read, so their
  // encoding passes through unchanged.
  const Bytes input = {0x08, 0x96, 0x01, 0x12, 0x03, 0x01, 0x02, 0x03, 0x1A, 0x02, 0x08, 0x01, 0x25,
                       0x00, 0x00, 0x80, 0x3F, 0x29, 1,    2,    3,    4,    5,    6,    7,    8};
  ASSERT_TRUE(
      Schema_MergeFromBuffer(root_, input.data(), static_cast<std::uint32_t>(input.size())));
  EXPECT_EQ(Serialize(root_), input);
  Schema_GetObject(root_, 3);  // converted to an object, written by serializing it
  EXPECT_EQ(Serialize(root_), input);
}

TEST_F(WireFormatTest, SerializeRefusesAnyLengthButTheEncodedSizeAndWritesNothing) {
  Schema_AddInt32(root_, 1, 150);
  Schema_AddBytes(Schema_AddObject(root_, 2), 1, reinterpret_cast<const std::uint8_t*>("xyz"), 3);
  const std::uint32_t length = Schema_GetWriteBufferLength(root_);
  ASSERT_EQ(length, 10u);
  for (std::uint32_t wrong : {0u, 1u, length - 1, length + 1, 1000u, 0x7FFFFFFFu}) {
    PbioArenaPtr arena = PbioMakeArena();
    Schema_Object* object = Arena::RootObject(arena.get());
    Schema_ShallowCopy(root_, object);
    Bytes buffer(2 * length + 16, 0xEE);
    // Point into the middle so that a write before the buffer would show.
    EXPECT_FALSE(Schema_SerializeToBuffer(object, buffer.data() + length + 8, wrong)) << wrong;
    EXPECT_STREQ(Schema_GetError(object), kMismatch) << wrong;
    EXPECT_EQ(buffer, Bytes(buffer.size(), 0xEE)) << wrong;
  }
  EXPECT_EQ(Schema_GetError(root_), nullptr);
}

TEST_F(WireFormatTest, SerializeChecksTheLengthAgainstWhatTheObjectHoldsAfterEveryChange) {
  // Each change comes between sizing the buffer and serializing: the earlier
  // length is refused without a write, the new one gives the new encoding.
  PbioArenaPtr other_arena = PbioMakeArena();
  Schema_Object* other = Arena::RootObject(other_arena.get());
  // Field 3 holds field 1 = 1 in a two-byte varint, written back in one byte
  // once the value is read as an object.
  static const Bytes kLongVarint = {0x1A, 0x03, 0x08, 0x81, 0x00};
  struct ChangeCase {
    const char* name;
    std::function<void(Schema_Object*)> change;
  };
  const ChangeCase cases[] = {
      {"add", [](Schema_Object* o) { Schema_AddInt32(o, 9, 1); }},
      {"add to a nested object", [](Schema_Object* o) { Schema_AddInt32(Schema_GetObject(o, 2), 5, 7); }},
      {"clear a field", [](Schema_Object* o) { Schema_ClearField(o, 1); }},
      {"clear", [](Schema_Object* o) { Schema_Clear(o); }},
      {"merge bytes", [](Schema_Object* o) { Schema_MergeFromBuffer(o, kLongVarint.data(), 5); }},
      {"read bytes as an object", [](Schema_Object* o) { Schema_GetObject(o, 3); }},
      {"shallow copy", [other](Schema_Object* o) { Schema_ShallowCopy(other, o); }},
      {"change an object of another arena that it refers to",
       [other](Schema_Object* o) {
         Schema_ShallowCopy(other, o);
         Schema_GetWriteBufferLength(o);
         Schema_AddInt32(Schema_GetObject(other, 4), 2, 300);
       }},
  };
  Schema_AddInt32(Schema_AddObject(other, 4), 1, 1);
  for (const ChangeCase& c : cases) {
    PbioArenaPtr arena = PbioMakeArena();
    Schema_Object* object = Arena::RootObject(arena.get());
    Schema_AddInt32(object, 1, 150);
    Schema_AddInt32(Schema_AddObject(object, 2), 1, 1);
    ASSERT_TRUE(Schema_MergeFromBuffer(object, kLongVarint.data(),
                                       static_cast<std::uint32_t>(kLongVarint.size())));
    const std::uint32_t before = Schema_GetWriteBufferLength(object);
    c.change(object);
    PbioArenaPtr fresh_arena = PbioMakeArena();
    Schema_Object* fresh = Arena::RootObject(fresh_arena.get());
    Schema_ShallowCopy(object, fresh);
    const std::uint32_t after = PbioComputeSize(fresh);
    ASSERT_NE(after, before) << c.name;
    Bytes buffer(2 * (before + after) + 16, 0xEE);
    EXPECT_FALSE(Schema_SerializeToBuffer(object, buffer.data() + before + after + 8, before))
        << c.name;
    EXPECT_STREQ(Schema_GetError(object), kMismatch) << c.name;
    EXPECT_EQ(buffer, Bytes(buffer.size(), 0xEE)) << c.name;
    const Bytes expected = Serialize(fresh);
    Bytes out(after);
    EXPECT_TRUE(Schema_SerializeToBuffer(object, out.data(), after)) << c.name;
    EXPECT_EQ(out, expected) << c.name;
  }
}

TEST_F(WireFormatTest, SerializeRefusesALengthOf2GiBOrMore) {
  Schema_AddInt32(root_, 1, 1);
  std::uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  for (std::uint32_t length : {0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(Schema_SerializeToBuffer(root_, buffer, length));
    EXPECT_STREQ(Schema_GetError(root_), kTooLarge);
  }
  EXPECT_EQ(buffer[0], 0xEE);
}

// A bytes value added by reference with a huge length that points at a small
// buffer reaches the 2 GiB paths without allocating them; it is never read.
TEST_F(WireFormatTest, ObjectsOf2GiBOrMoreReportTheLimitAndAreNotWritten) {
  static const std::uint8_t kSmall[16] = {};
  struct Case {
    const char* name;
    std::function<void(Schema_Object*)> build;
    std::uint32_t length;
  };
  const std::vector<Case> cases = {
      {"just below the limit", [](auto* o) { Schema_AddBytes(o, 1, kSmall, 0x7FFFFFFFu - 6); },
       0x7FFFFFFFu},
      {"just at the limit", [](auto* o) { Schema_AddBytes(o, 1, kSmall, 0x7FFFFFFFu - 5); },
       0x80000000u},
      {"one huge bytes value", [](auto* o) { Schema_AddBytes(o, 1, kSmall, 0xFFFFFFFFu); },
       0x80000000u},
      {"two values of 1 GiB",
       [](auto* o) {
         Schema_AddBytes(o, 1, kSmall, 0x40000000u);
         Schema_AddBytes(o, 1, kSmall, 0x40000000u);
       },
       0x80000000u},
      {"nested 4 GiB",
       [](auto* o) {
         Schema_Object* nested = Schema_AddObject(Schema_AddObject(o, 1), 2);
         for (int i = 0; i < 4; ++i) Schema_AddBytes(nested, 3, kSmall, 0x40000000u);
       },
       0x80000000u},
  };
  for (const auto& c : cases) {
    PbioArenaPtr arena = PbioMakeArena();
    Schema_Object* object = Arena::RootObject(arena.get());
    c.build(object);
    EXPECT_EQ(Schema_GetWriteBufferLength(object), c.length) << c.name;
    if (c.length != 0x80000000u) continue;
    std::uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_FALSE(Schema_SerializeToBuffer(object, buffer, 0x80000000u)) << c.name;
    EXPECT_STREQ(Schema_GetError(object), kTooLarge) << c.name;
    EXPECT_FALSE(Schema_SerializeToBuffer(object, buffer, 8)) << c.name;
    EXPECT_STREQ(Schema_GetError(object), kTooLarge) << c.name;
    EXPECT_EQ(buffer[0], 0xEE);
    std::vector<std::uint8_t> out = {1, 2, 3};
    Result<> result = PbioSerializeObjectInto(object, out);
    ASSERT_TRUE(result.HasError()) << c.name;
    EXPECT_EQ(result.Error().message,
              "Pbio serialization failed: serialized length exceeds the 2GiB maximum");
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(WireFormatTest, ResultFormsCarryTheArenaText) {
  EXPECT_TRUE(PbioParseObject(root_, {}).HasValue());
  const Bytes bad = {0x08, 0x01, 0x0B};
  Result<> failed = PbioParseObject(root_, bad);
  ASSERT_TRUE(failed.HasError());
  EXPECT_EQ(failed.Error().message, kInvalidWireType);
  EXPECT_EQ(Schema_GetInt32(root_, 1), 1);

  std::vector<std::uint8_t> out;
  ASSERT_TRUE(PbioSerializeObjectInto(root_, out).HasValue());
  EXPECT_EQ(out, (Bytes{0x08, 0x01}));
}

}  // namespace
