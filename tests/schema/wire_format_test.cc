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
#include "support/wire_bytes.h"
#include "worker_sdk/schema.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// These are the exact texts Schema_GetError returns, and the tests compare them character for
// character.
constexpr const char* kCorrupted = "encountered corrupted data while reading object";
constexpr const char* kInvalidId = "encountered invalid field ID while reading object";
constexpr const char* kInvalidLength = "encountered invalid length while reading object";
constexpr const char* kInvalidWireType = "encountered invalid wire type while reading object";
// Serialization is refused in two ways with two texts: for an object of 2 GiB or more, and for a
// buffer length other than the encoded size.
constexpr const char* kTooLarge =
    "serialized length of object exceeds 2GB maximum; it cannot be serialized";
constexpr const char* kMismatch =
    "buffer length does not match serialized length of object; it cannot be serialized";

// The object's entries as "id:wire type:value" (bytes values as their
// length), separated by blanks.
std::string DescribeEntries(const Schema_Object* object) {
  // Lists the entries in array order, which after a decode is by id with wire order kept within
  // one id. Bytes-storage entries show byte_length instead of value, so "3:2:2" means field 3,
  // wire type 2, two bytes.
  std::string text;
  for (std::uint64_t i = 0; i < object->count; ++i) {
    const PbioFieldEntry& entry = object->entries[i];
    char item[64];
    const unsigned long long value =
        entry.storage == PbioStorageKind::StorageBytes ? entry.byte_length : entry.value;
    // An item has at most a blank, two 32-bit numbers, two colons and a 64-bit number, 43
    // characters, so 64 is enough.
    std::snprintf(item, sizeof(item), "%s%u:%u:%llu", text.empty() ? "" : " ", entry.field_id,
                  entry.wire_type, value);
    text += item;
  }
  return text;
}

class WireFormatTest : public ::testing::Test {
 protected:
  // Returns an extra object in root_'s arena that is not a field of root_, so cases do not see
  // each other's fields.
  Schema_Object* NewObject() { return Schema_AllocateObject(root_); }

  // Serializes through the C functions and checks that the announced length
  // is what was written.
  Bytes Serialize(Schema_Object* object) {
    // Writes into the middle of a buffer padded with eight 0xEE bytes on each side and passes
    // exactly the announced length. It checks that the padding is untouched, then returns the
    // written part.
    const std::uint32_t length = Schema_GetWriteBufferLength(object);
    Bytes out(length + 16, 0xEE);
    EXPECT_TRUE(Schema_SerializeToBuffer(object, out.data() + 8, length));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Bytes(8, 0xEE)) << "wrote before the buffer";
    EXPECT_EQ(Bytes(out.end() - 8, out.end()), Bytes(8, 0xEE)) << "wrote after the buffer";
    return Bytes(out.begin() + 8, out.end() - 8);
  }

  // arena_ is declared before root_, so it is initialized first and root_ can take its root
  // object.
  PbioArenaPtr arena_ = PbioMakeArena();
  Schema_Object* root_ = Arena::RootObject(arena_.get());
};

// error is the expected Schema_GetError text. entries is the DescribeEntries text left afterwards,
// which after a fault lists what was decoded before it.
struct DecodeCase {
  const char* name;
  Bytes input;
  const char* error;  // null: decodes
  const char* entries;
};

TEST_F(WireFormatTest, DecoderReadsEachWireTypeAndRejectsMalformedInputWithItsText) {
  // Nine 0xFF bytes carry the low 63 bits as all ones and keep the varint going into a tenth byte.
  const Bytes ff9 = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Builds field 1 as a ten-byte varint with the given last byte, of which only the lowest bit
  // fits, as bit 63. So 01 gives 2^64 - 1, 03 gives the same because bit 64 is dropped, 02 gives
  // 2^63 - 1, and 80 continues past ten bytes and is corrupt.
  auto ten_byte = [&](std::uint8_t last) {
    Bytes input = {0x08};
    input.insert(input.end(), ff9.begin(), ff9.end());
    input.push_back(last);
    input.push_back(0x00);  // a field 0 after it, so that a continuing
    input.push_back(0x00);  // tenth byte is not simply cut off
    return input;
  };
  // Some worked values: 96 01 is 0x16 + (1 << 7) = 150, and F8 FF FF FF 0F is the tag 0xFFFFFFF8,
  // id 536870911. The fixed64 bytes 1 to 8 read little-endian as 0x0807060504030201. 80 80 80 80
  // 10 is 2^32, above the 29-bit id range. Entries come out sorted by id, so the field 0 that
  // ten_byte appends lists first, and a fault keeps the sorted prefix.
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
  // Each case gets its own arena, because the error text belongs to the arena and would otherwise
  // carry over to the next case.
  for (const auto& c : cases) {
    PbioArenaPtr arena = PbioMakeArena();
    Schema_Object* object = Arena::RootObject(arena.get());
    const std::uint8_t ok =
        Schema_MergeFromBuffer(object, c.input.data(), static_cast<std::uint32_t>(c.input.size()));
    // The decoder returns 1 on success and 0 on failure.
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
  // These are entries the object already holds for ids 1 and 3, one below and one above the
  // decoded ids.
  Schema_AddInt32(root_, 1, 5);
  Schema_AddInt32(root_, 3, 5);
  const Bytes input = {0x08, 0x07, 0x12, 0x01, 0x41};
  ASSERT_TRUE(
      Schema_MergeFromBuffer(root_, input.data(), static_cast<std::uint32_t>(input.size())));
  // The existing 1 = 5 comes before the decoded 1 = 7, and the decoded field 2 sits between ids 1
  // and 3; "2:2:1" is a bytes value of one byte.
  EXPECT_EQ(DescribeEntries(root_), "1:0:5 1:0:7 2:2:1 3:0:5");
  // The getter returns the later value of field 1.
  EXPECT_EQ(Schema_GetInt32(root_, 1), 7);
  // Bytes values are not copied: the entry points into the input, so the input must outlive reads
  // of the object.
  EXPECT_EQ(Schema_GetBytes(root_, 2), input.data() + 4);
}

// A large message whose fields arrive out of id order (a peer may send one)
// decodes in one pass plus one sort, into exactly the order in which adding
// the fields one by one would put them: by id, the object's own entries
// first, then each field's values in wire order. Inserting each field in
// place took time quadratic in the number of fields.
TEST_F(WireFormatTest, LargeOutOfOrderMessageDecodesIntoIdOrderKeepingWireOrderWithinAField) {
  // Two hundred thousand single-value fields; with seven ids in rotation, each id gets about
  // 28,571 values.
  constexpr std::uint32_t kFields = 200000;
  // No id follows itself, so that each value is an entry of its own (a run
  // of one field's varints would be one entry).
  const std::uint32_t ids[] = {7, 2, 9, 1, 2, 7, 3};
  // Existing entries for ids 2 and 7, which must stay ahead of the decoded values of those ids.
  Schema_AddUint32(root_, 2, 900000);
  Schema_AddUint32(root_, 7, 900001);
  EXPECT_EQ(Schema_GetUint32(root_, 7), 900001u) << "moves the lookup cache to the end";
  // The expected order starts with the existing entries, so the stable sort below leaves them
  // first within their ids.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> expected = {{2, 900000}, {7, 900001}};
  Bytes input;
  for (std::uint32_t i = 0; i < kFields; ++i) {
    const std::uint32_t id = ids[i % std::size(ids)];
    // Every id is below 16, so id << 3 is a one-byte tag with wire type 0.
    input.push_back(static_cast<std::uint8_t>(id << 3));
    // Writes i as a shortest-form varint, low seven bits first.
    for (std::uint32_t v = i; ; v >>= 7) {
      input.push_back(static_cast<std::uint8_t>(v < 0x80 ? v : (v & 0x7F) | 0x80));
      if (v < 0x80) break;
    }
    expected.emplace_back(id, i);
  }
  // Sorts by id only and stably, so within an id the existing value comes first and the decoded
  // ones stay in wire order.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  ASSERT_TRUE(
      Schema_MergeFromBuffer(root_, input.data(), static_cast<std::uint32_t>(input.size())));
  // Each value is an entry of its own: 200000 decoded ones plus the 2 that existed.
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
  // Id 7 holds 900001, then i = 0 and i = 5, the first two positions of 7 in the rotation.
  EXPECT_EQ(Schema_IndexUint32(root_, 7, 0), 900001u);
  EXPECT_EQ(Schema_IndexUint32(root_, 7, 1), 0u);
  EXPECT_EQ(Schema_IndexUint32(root_, 7, 2), 5u);
  // Id 2's first decoded value, after its existing 900000, is i = 1.
  EXPECT_EQ(Schema_IndexUint32(root_, 2, 1), 1u);
  // The last i below 200000 with i % 7 == 3, which maps to id 1, is 199993, that is kFields - 7.
  EXPECT_EQ(Schema_GetUint32(root_, 1), kFields - 7);
  // Id 9 first appears at i = 2.
  EXPECT_EQ(Schema_IndexUint32(root_, 9, 0), 2u);
}

// Entries decoded before a fault stay, also when the array had to move to
// larger ones on the way (the object's own entries included).
TEST_F(WireFormatTest, AFaultAfterTheArrayGrewKeepsEveryEntryDecodedBeforeIt) {
  // 5000 alternating fields are far more entries than an object starts with, so the entries array
  // moves before the fault.
  constexpr std::uint32_t kFields = 5000;
  // An existing entry that must survive the moves and the fault.
  Schema_AddUint32(root_, 1, 77);
  Bytes input;
  for (std::uint32_t i = 0; i < kFields; ++i) {
    // Fields 2 and 3 by turns (varints), so that every value is an entry.
    input.push_back(static_cast<std::uint8_t>(0x10 | (i & 1) << 3));
    input.push_back(static_cast<std::uint8_t>(i & 0x7F));
  }
  // Field 2 again, followed by a continuation byte with nothing after it.
  input.push_back(0x10);
  input.push_back(0x80);  // a varint that runs past the end
  EXPECT_FALSE(
      Schema_MergeFromBuffer(root_, input.data(), static_cast<std::uint32_t>(input.size())));
  EXPECT_STREQ(Schema_GetError(root_), kCorrupted);
  // The object holds the 5000 decoded entries plus the existing one; the cut-off varint adds none.
  ASSERT_EQ(root_->count, kFields + 1);
  EXPECT_EQ(Schema_GetUint32(root_, 1), 77u);
  std::uint32_t mismatches = 0;
  for (const std::uint32_t field : {2u, 3u}) {
    std::vector<std::uint32_t> values(Schema_GetUint32Count(root_, field));
    ASSERT_EQ(values.size(), kFields / 2);
    Schema_GetUint32List(root_, field, values.data());
    for (std::uint32_t i = 0; i < kFields / 2; ++i) {
      // Field 2's i-th value came from wire position 2i and field 3's from 2i + 1, each cut to
      // seven bits.
      mismatches += values[i] != ((2 * i + field - 2) & 0x7F) ? 1 : 0;
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// A varint in its shortest form, or the raw bytes of one in a longer form.
void PutVarint(Bytes& out, std::uint64_t value) {
  // Writes seven bits per byte, low bits first, with 0x80 set on every byte but the last.
  for (; value >= 0x80; value >>= 7) out.push_back(static_cast<std::uint8_t>(value | 0x80));
  out.push_back(static_cast<std::uint8_t>(value));
}

// The (id, value) pairs of wire-type-0 fields up to the first fault, read
// one field at a time as a plain protobuf decoder does (length-delimited
// fields are passed over).
std::vector<std::pair<std::uint32_t, std::uint64_t>> ReferenceVarintFields(const Bytes& input) {
  // Reads a tag and then a value with ReadPlainVarint, and stops at the end of the input or at the
  // first read that fails.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> fields;
  const std::uint8_t* at = input.data();
  const std::uint8_t* const end = at + input.size();
  std::uint64_t tag;
  std::uint64_t value;
  while (at != end && ReadPlainVarint(at, end, tag) && ReadPlainVarint(at, end, value)) {
    // For wire type 2 the value is a length. The bytes are skipped if they fit in the rest of the
    // input; otherwise reading ends.
    if ((tag & 7) == 2) {
      if (value > static_cast<std::uint64_t>(end - at)) break;
      at += value;
    } else {
      // The inputs this is used for hold only varint fields besides the filler, so every other tag
      // is taken as a varint field.
      fields.emplace_back(static_cast<std::uint32_t>(tag >> 3), value);
    }
  }
  return fields;
}

// A message from 1 KiB on is searched for runs: field 9 holding 1 KiB of
// bytes, which the messages of these tests begin with.
const Bytes& Filler() {
  // Tag 0x4A is field 9 with wire type 2, and 80 08 is the length 1024, followed by 1024 bytes of
  // 0x55. The bytes are built once and shared.
  static const Bytes filler = [] {
    Bytes bytes = {0x4A, 0x80, 0x08};
    bytes.resize(bytes.size() + 1024, 0x55);
    return bytes;
  }();
  return filler;
}

// A repeated field sent unpacked, one tag per value, decodes into one entry
// per run of its values; every read, count and the encoding written back
// are those of an object holding each value as an entry of its own.
TEST_F(WireFormatTest, RepeatedFieldSentUnpackedReadsAndWritesBackAsValuesOneByOne) {
  // Gives each value its own tag, the unpacked layout that runs are made of.
  const auto tagged = [](std::uint32_t id, std::initializer_list<std::uint64_t> values) {
    Bytes out;
    for (const std::uint64_t value : values) {
      PutVarint(out, std::uint64_t{id} << 3);
      PutVarint(out, value);
    }
    return out;
  };
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  Bytes counting;
  // Field 1 with the values 0 to 299: a one-byte tag, one-byte values up to 127 and two-byte
  // values after that.
  for (std::uint64_t i = 0; i < 300; ++i) counting = join({counting, tagged(1, {i})});
  // Bit 63, which gives a ten-byte varint.
  constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
  struct RunCase {
    const char* name;
    Bytes input;
    bool decodes;
    std::uint64_t entries;
  };
  // entries counts the runs the decoder should form. A value in a longer form ends a run, such as
  // 18 81 00 (field 3 holding 1 in two bytes), and so do a tag in a longer form and another field
  // between the values. A failing input keeps the runs decoded before the fault.
  const RunCase cases[] = {
      {"one-byte tag, one- and two-byte values", counting, true, 1},
      {"two-byte tag, ten-byte values", tagged(100, {1, kTop + 5, ~std::uint64_t{0}, 0, 300}),
       true, 1},
      {"a value in a longer form parts the run",
       join({tagged(3, {5, 6}), {0x18, 0x81, 0x00}, tagged(3, {7, 8})}), true, 3},
      {"a tenth byte above 1 parts the run",
       join({tagged(3, {1}), {0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
             tagged(3, {2, 3})}),
       true, 3},
      {"a tag in a longer form is no run", {0x88, 0x00, 0x01, 0x88, 0x00, 0x02, 0x88, 0x00, 0x03},
       true, 3},
      {"other fields between runs", join({tagged(1, {1, 2}), tagged(2, {3}), tagged(1, {4, 5})}),
       true, 3},
      {"runs out of id order", join({tagged(5, {1, 2, 3}), tagged(1, {4, 5})}), true, 2},
      {"ids 16 and 2047 take two-byte tags, 2048 three",
       join({tagged(16, {1, 2}), tagged(2047, {3, 4}), tagged(2048, {5, 6})}), true, 4},
      {"the last value runs past the end", join({tagged(2, {1, 2, 3}), {0x10, 0x80}}), false, 1},
      {"a tenth byte continues",
       join({tagged(2, {1, 2}),
             {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}}),
       false, 1},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler puts every input above 1 KiB, where the decoder looks for runs.
    const Bytes input = join({Filler(), c.input});
    PbioArenaPtr arena = PbioMakeArena();
    Schema_Object* decoded = Arena::RootObject(arena.get());
    EXPECT_EQ(
        Schema_MergeFromBuffer(decoded, input.data(), static_cast<std::uint32_t>(input.size())),
        c.decodes ? 1 : 0);
    // One more entry is the filler's bytes value.
    EXPECT_EQ(decoded->count, c.entries + 1);
    PbioArenaPtr expected_arena = PbioMakeArena();
    Schema_Object* expected = Arena::RootObject(expected_arena.get());
    // The reference object holds the same values added one by one, each as an entry of its own.
    for (const auto& [id, value] : ReferenceVarintFields(input)) {
      Schema_AddUint64(expected, id, value);
    }
    // The filler's 1024 content bytes start after its three-byte tag and length.
    Schema_AddBytes(expected, 9, Filler().data() + 3, 1024);
    // These are all the ids the cases use; an id a case does not use must read as empty on both
    // sides.
    for (const std::uint32_t id : {1u, 2u, 3u, 5u, 16u, 100u, 2047u, 2048u}) {
      const std::uint32_t n = Schema_GetUint64Count(expected, id);
      ASSERT_EQ(Schema_GetUint64Count(decoded, id), n) << id;
      std::vector<std::uint64_t> want(n);
      std::vector<std::uint64_t> got(n);
      Schema_GetUint64List(expected, id, want.data());
      Schema_GetUint64List(decoded, id, got.data());
      EXPECT_EQ(got, want) << id;
      // The same entries read through the zigzag getter must agree as well.
      std::vector<std::int64_t> want_signed(n);
      std::vector<std::int64_t> got_signed(n);
      Schema_GetSint64List(expected, id, want_signed.data());
      Schema_GetSint64List(decoded, id, got_signed.data());
      EXPECT_EQ(got_signed, want_signed) << id;
      // Indexing from the back, then forwards, moves the lookup cache both
      // ways within a run.
      for (std::uint32_t i = n; i-- > 0;) {
        EXPECT_EQ(Schema_IndexUint64(decoded, id, i), want[i]) << id << " " << i;
      }
      for (std::uint32_t i = 0; i < n; ++i) {
        // Reading a 64-bit varint as int32 yields its low 32 bits, as static_cast does.
        EXPECT_EQ(Schema_IndexInt32(decoded, id, i), static_cast<std::int32_t>(want[i]));
      }
      // An index past the end reads as 0.
      EXPECT_EQ(Schema_IndexUint64(decoded, id, n), 0u);
      // The singular getter returns the last value, or 0 when there is none.
      EXPECT_EQ(Schema_GetUint64(decoded, id), n != 0 ? want.back() : 0);
      // A run of varints shows under no other wire type.
      EXPECT_EQ(Schema_GetFixed32Count(decoded, id), 0u);
      EXPECT_EQ(Schema_GetFixed64Count(decoded, id), 0u);
      EXPECT_EQ(Schema_GetBytesCount(decoded, id), 0u);
      EXPECT_EQ(Schema_GetObjectCount(decoded, id), 0u);
    }
    // Varints of one id are written packed, so the runs and the one-by-one entries must produce
    // the same bytes.
    EXPECT_EQ(Serialize(decoded), Serialize(expected));
    // Copies hold the same values; a cleared field leaves the others.
    PbioArenaPtr copy_arena = PbioMakeArena();
    Schema_Object* copy = Arena::RootObject(copy_arena.get());
    // Copies the decoded object shallowly, then clears field 1 in the copy and in the reference.
    // Both must still serialize alike, so clearing a run leaves the other fields intact.
    Schema_ShallowCopy(decoded, copy);
    Schema_ClearField(copy, 1);
    Schema_ClearField(expected, 1);
    EXPECT_EQ(Serialize(copy), Serialize(expected));
  }
}

// Values decoded into an object that holds some of the field already come
// after them, and the values of one run after another stay in wire order.
TEST_F(WireFormatTest, RunsMergedIntoAnObjectFollowItsValuesOfTheField) {
  // Existing values for ids 4 and 8.
  Schema_AddUint32(root_, 4, 99);
  Schema_AddUint32(root_, 8, 98);
  Bytes input = Filler();
  // Two runs of field 4 (1, 2 and 4, 5) with field 8 = 3 between them; tag 0x20 is field 4 and
  // 0x40 is field 8.
  input.insert(input.end(), {0x20, 0x01, 0x20, 0x02, 0x40, 0x03, 0x20, 0x04, 0x20, 0x05});
  ASSERT_TRUE(
      Schema_MergeFromBuffer(root_, input.data(), static_cast<std::uint32_t>(input.size())));
  // Six entries: the filler, the two existing entries, the two runs of field 4 and the value of
  // field 8.
  EXPECT_EQ(root_->count, 6u);
  std::vector<std::uint32_t> fours(Schema_GetUint32Count(root_, 4));
  Schema_GetUint32List(root_, 4, fours.data());
  // The existing 99 comes first, then both runs in wire order.
  EXPECT_EQ(fours, (std::vector<std::uint32_t>{99, 1, 2, 4, 5}));
  EXPECT_EQ(Schema_IndexUint32(root_, 8, 1), 3u);
  // Written back packed: 0x22 is field 4 with wire type 2 and five one-byte values, 0x42 is field
  // 8 with two, and the filler comes last as field 9.
  Bytes expected = {0x22, 0x05, 99, 1, 2, 4, 5, 0x42, 0x02, 98, 3};
  expected.insert(expected.end(), Filler().begin(), Filler().end());
  EXPECT_EQ(Serialize(root_), expected);
}

// Objects built by appends keep their encoded size as they grow. The size
// and the encoding equal what a pass over the entries gives, and any other
// change ends the keeping for the arena.
TEST_F(WireFormatTest, SizeKeptWhileBuildingEqualsAPassOverTheEntries) {
  static const std::uint8_t kBytes[] = {1, 2, 3, 4, 5};
  static const std::int32_t kList[] = {-1, 300, 5};
  // A root in another arena, whose nested field 1 one case copies in and then changes.
  PbioArenaPtr other_arena = PbioMakeArena();
  Schema_Object* other = Arena::RootObject(other_arena.get());
  Schema_AddInt32(Schema_AddObject(other, 1), 1, 42);
  // One field per scalar type, in ascending ids.
  const auto scalars = [](Schema_Object* o) {
    Schema_AddInt32(o, 1, -5);
    Schema_AddInt64(o, 2, -6);
    Schema_AddUint32(o, 3, 300);
    Schema_AddUint64(o, 4, ~std::uint64_t{0});
    Schema_AddSint32(o, 5, -70000);
    Schema_AddSint64(o, 6, std::int64_t{-1} << 40);
    Schema_AddBool(o, 7, 2);
    Schema_AddFixed32(o, 8, 9);
    Schema_AddFixed64(o, 9, 10);
    Schema_AddSfixed32(o, 10, -11);
    Schema_AddSfixed64(o, 11, -12);
    Schema_AddFloat(o, 12, 1.5f);
    Schema_AddDouble(o, 13, -2.5);
    Schema_AddEnum(o, 15, 3);
    Schema_AddUint32(o, 16, 127);        // two-byte tag
    Schema_AddUint64(o, 2047, 1 << 20);  // two-byte tag
    Schema_AddUint32(o, 2048, 0);        // three-byte tag
    // The largest field id, written with a five-byte tag.
    Schema_AddEntityId(o, 0x1FFFFFFF, 1);
  };
  // Builds bytes and objects, repeated ids and a deep chain, with adds to objects whose children
  // were already added.
  const auto nested = [](Schema_Object* o) {
    Schema_Object* a = Schema_AddObject(o, 1);
    Schema_AddInt32(a, 1, 1);
    Schema_Object* b = Schema_AddObject(a, 2);
    Schema_AddObject(o, 1);  // empty, same id
    Schema_AddBytes(o, 2, kBytes, sizeof(kBytes));
    Schema_AddBytes(o, 2, kBytes, 0);
    Schema_Object* deep = Schema_AddObject(Schema_AddObject(b, 7), 300);
    // 200 three-byte values, each taking one tag byte, one length byte and three content bytes,
    // 1000 bytes in all. The length prefix of the enclosing object therefore needs two bytes.
    for (int i = 0; i < 200; ++i) Schema_AddBytes(deep, 1, kBytes, 3);  // a long length prefix
    Schema_AddUint32(b, 8, 5);  // after its child, into a parent with children
    Schema_AddInt32(a, 3, 9);
    Schema_AddInt32(o, 20, 1);
    Schema_GetObject(o, 20);  // reads change nothing
    Schema_IndexObject(o, 1, 1);
  };
  // kept is the expected arena->sizes_tracked after the build. It is true for the cases built only
  // by single appends with ascending ids, where objects and bytes may share an id. It is false
  // once a case repeats a scalar id, adds a list, clears, copies or merges.
  struct BuildCase {
    const char* name;
    std::function<void(Schema_Object*)> build;
    bool kept;
  };
  const BuildCase cases[] = {
      {"every scalar type in id order", scalars, true},
      {"bytes and objects, several of one id, nested", nested, true},
      {"scalars that fill an array which can no longer grow in place, then one that can",
       [](Schema_Object* o) {
         Schema_Object* a = Schema_AddObject(o, 1);
         // Eight scalars fill the first entries of a.
         for (std::uint32_t id = 1; id <= 8; ++id) Schema_AddInt32(a, id, 100 * id);
         Schema_AddObject(o, 2);  // carved right after the full array of `a`
         for (std::uint32_t id = 9; id <= 80; ++id) {
           // Adds more scalars than the filled array holds, after a neighbour was carved right
           // behind it, so a's entries have to move.
           Schema_AddUint64(a, id, std::uint64_t{1} << id % 64);
         }
       },
       true},
      {"scalars after bytes, and more scalars than a first stream holds",
       [](Schema_Object* o) {
         Schema_AddInt32(o, 1, 1);
         Schema_Object* a = Schema_AddObject(o, 2);
         Schema_AddInt32(a, 1, 7);
         Schema_AddBytes(a, 2, kBytes, sizeof(kBytes));
         for (std::uint32_t id = 3; id <= 40; ++id) Schema_AddInt64(a, id, -std::int64_t{id});
         Schema_AddInt32(Schema_AddObject(a, 41), 1, 2);
         Schema_AddBytes(o, 3, kBytes, 2);
         Schema_AddObject(o, 4);
         // 296 fixed64 scalars on the root, after its bytes and objects.
         for (std::uint32_t id = 5; id <= 300; ++id) Schema_AddFixed64(o, id, id);
       },
       true},
      {"objects of one field after a sibling with more, fewer, too many or no fields",
       [](Schema_Object* o) {
         // Each sibling object of field 1 has a different field count from the one before it, 0
         // and 90 included, and ends with a nested object at the next id.
         for (const std::uint32_t fields : {30u, 3u, 90u, 0u, 12u, 12u, 40u}) {
           Schema_Object* a = Schema_AddObject(o, 1);
           for (std::uint32_t id = 1; id <= fields; ++id) Schema_AddUint32(a, id, id << 10);
           Schema_AddDouble(Schema_AddObject(a, fields + 1), 1, 0.25);
         }
       },
       true},
      {"a root whose scalars outgrow their first entries in the arena's first block",
       [](Schema_Object* o) {
         for (std::uint32_t id = 1; id <= 20; ++id) Schema_AddSint64(o, id, -std::int64_t{id});
         Schema_AddFloat(Schema_AddObject(o, 21), 1, 1.5f);
         for (std::uint32_t id = 22; id <= 60; ++id) Schema_AddFixed32(o, id, id);
       },
       true},
      {"objects between scalars at every depth, the first before any scalar",
       [](Schema_Object* o) {
         Schema_Object* a = Schema_AddObject(o, 1);
         Schema_AddDouble(o, 2, 0.5);
         Schema_Object* b = Schema_AddObject(a, 1);
         Schema_AddSint64(a, 2, -300);
         Schema_AddObject(a, 2);
         Schema_AddUint32(b, 16, 1u << 31);
         Schema_AddObject(Schema_AddObject(b, 17), 2048);
         Schema_AddFloat(b, 18, 2.5f);
         Schema_AddObject(o, 2);
         Schema_AddBool(o, 3, 1);
       },
       true},
      {"two scalars of one id, written as a packed run",
       [](Schema_Object* o) {
         Schema_AddInt32(o, 1, 1);
         Schema_AddInt32(o, 1, 2);
       },
       false},
      {"one id with two scalar wire types",
       [](Schema_Object* o) {
         Schema_AddInt32(o, 1, 1);
         Schema_AddFixed32(o, 1, 2);
       },
       false},
      {"an id below the last",
       [](Schema_Object* o) {
         Schema_AddInt32(o, 2, 1);
         Schema_AddInt32(o, 1, 2);
       },
       false},
      {"many scalars after an id below the last",
       [](Schema_Object* o) {
         Schema_AddInt32(o, 2, 1);
         Schema_AddInt32(o, 1, 2);
         // After the order breaks at id 1, about 2000 more scalars and a nested object must still
         // size and write correctly by passes over the entries.
         for (std::uint32_t id = 3; id <= 2000; ++id) Schema_AddUint64(o, id, ~std::uint64_t{0});
         Schema_Object* a = Schema_AddObject(o, 2001);
         for (std::uint32_t id = 1; id <= 20; ++id) Schema_AddSint32(a, id, -1);
       },
       false},
      {"an object below the last id",
       [](Schema_Object* o) {
         Schema_AddInt32(o, 2, 1);
         Schema_AddInt32(Schema_AddObject(o, 1), 1, 1);
       },
       false},
      {"a list", [](Schema_Object* o) { Schema_AddInt32List(o, 1, kList, 3); }, false},
      {"a nested object cleared after it was sized",
       [nested](Schema_Object* o) {
         nested(o);
         // Sizes the object first, so the clear comes after a size was computed.
         Schema_GetWriteBufferLength(o);
         Schema_Clear(Schema_IndexObject(o, 1, 0));
       },
       false},
      {"a field cleared",
       [scalars](Schema_Object* o) {
         scalars(o);
         Schema_ClearField(o, 3);
         // A second value for the largest id, added after field 3 was cleared.
         Schema_AddInt32(o, 0x1FFFFFFF, 1);
       },
       false},
      {"a detached object copied in",
       [](Schema_Object* o) {
         Schema_Object* detached = Schema_AllocateObject(o);
         Schema_AddInt32(detached, 1, 1);
         Schema_ShallowCopy(detached, Schema_AddObject(o, 2));
       },
       false},
      {"an object of another arena copied in",
       [other](Schema_Object* o) {
         Schema_ShallowCopy(other, o);
         // other changes after it was copied in, so o's encoding depends on an object that another
         // arena owns.
         Schema_AddInt32(Schema_GetObject(other, 1), 2, 300);
       },
       false},
      {"bytes merged", [](Schema_Object* o) { Schema_MergeFromBuffer(o, kBytes, 0); }, false},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    PbioArenaPtr arena = PbioMakeArena();
    Schema_Object* object = Arena::RootObject(arena.get());
    c.build(object);
    // Checks whether the arena still keeps sizes after the build.
    EXPECT_EQ(arena->sizes_tracked, c.kept);
    // The announced length must match the bytes written.
    const std::uint32_t length = Schema_GetWriteBufferLength(object);
    const Bytes written = Serialize(object);
    EXPECT_EQ(written.size(), length);
    arena->sizes_tracked = false;  // sized and written by passes over the entries from here on
    // With keeping off, a full pass over the entries must give the same length and the same bytes
    // as the kept size did.
    EXPECT_EQ(PbioComputeSize(object), length);
    EXPECT_EQ(Serialize(object), written);
  }
}

TEST(PbioVarintSize, IsTheEncodedLengthOnBothSidesOfEverySevenBitBoundary) {
  // The reference counts one byte per started group of seven bits.
  const auto encoded_length = [](std::uint64_t value) {
    std::uint32_t length = 1;
    for (; value >= 0x80; value >>= 7) ++length;
    return length;
  };
  std::vector<std::uint64_t> values = {0, 1, ~std::uint64_t{0}};
  // Checks each boundary 2^7, 2^14 and so on up to 2^63. For example 127 takes one byte, while 128
  // and 129 take two.
  for (int bits = 7; bits < 64; bits += 7) {
    const std::uint64_t boundary = std::uint64_t{1} << bits;
    values.insert(values.end(), {boundary - 1, boundary, boundary + 1});
  }
  values.push_back(std::uint64_t{1} << 63);
  for (const std::uint64_t value : values) {
    SCOPED_TRACE(value);
    EXPECT_EQ(PbioVarintSize64(value), encoded_length(value));
    unsigned char buffer[10];
    // The writer fills backwards from the end of a ten-byte buffer and returns where the varint
    // starts, so the distance is its length.
    EXPECT_EQ(buffer + 10 - PbioWriteVarint64Backwards(buffer + 10, value),
              encoded_length(value));
  }
}

TEST_F(WireFormatTest, ErrorTextStaysSetAfterALaterSuccess) {
  const Bytes bad = {0x0B};
  const Bytes good = {0x08, 0x01};
  // Wire type 3 fails and sets the arena's text.
  EXPECT_FALSE(Schema_MergeFromBuffer(root_, bad.data(), 1));
  Schema_Object* other = NewObject();
  // other is in the same arena, and its successful decode leaves the text as it was.
  EXPECT_TRUE(Schema_MergeFromBuffer(other, good.data(), 2));
  EXPECT_STREQ(Schema_GetError(other), kInvalidWireType) << "the text belongs to the arena";
  EXPECT_EQ(Schema_GetInt32(other, 1), 1);
  const Bytes corrupt = {0x08};
  // A failure through other replaces the text, which root_ also reports.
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
  // 200 zero bytes; a bytes value of this size needs a two-byte length.
  static const std::uint8_t kLong[200] = {};
  Bytes long_nested = {0x1A, 0xCB, 0x01, 0x12, 0xC8, 0x01};  // 203 = 3 + 200
  long_nested.insert(long_nested.end(), 200, 0x00);
  // These cases pin the encoding. int32 and enum are written as 32-bit patterns, so -1 takes five
  // bytes where protobuf writes ten, and sint uses zigzag. A bool writes 1 for any nonzero value.
  // Two or more values of one id and wire type go out as one packed run, a single value as a
  // tagged scalar, and a lone empty list not at all.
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
  // Each case builds on a fresh object of root_'s arena.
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
  // The input holds field 1 = 150, field 2 as three bytes that could be a packed run, and field 3
  // as a nested message holding 1 = 1. Field 4 is the fixed32 1.0f and field 5 a fixed64.
  ASSERT_TRUE(
      Schema_MergeFromBuffer(root_, input.data(), static_cast<std::uint32_t>(input.size())));
  EXPECT_EQ(Serialize(root_), input);
  Schema_GetObject(root_, 3);  // converted to an object, written by serializing it
  // Serializing the converted object gives the same bytes, since its one varint is already in
  // shortest form.
  EXPECT_EQ(Serialize(root_), input);
}

TEST_F(WireFormatTest, SerializeRefusesAnyLengthButTheEncodedSizeAndWritesNothing) {
  Schema_AddInt32(root_, 1, 150);
  Schema_AddBytes(Schema_AddObject(root_, 2), 1, reinterpret_cast<const std::uint8_t*>("xyz"), 3);
  const std::uint32_t length = Schema_GetWriteBufferLength(root_);
  // Ten bytes: three for 1 = 150 (08 96 01), plus 12 05 and the nested 0A 03 "xyz", seven more.
  ASSERT_EQ(length, 10u);
  // The wrong lengths lie around 10 and far from it, up to the largest value below 2 GiB.
  for (std::uint32_t wrong : {0u, 1u, length - 1, length + 1, 1000u, 0x7FFFFFFFu}) {
    PbioArenaPtr arena = PbioMakeArena();
    Schema_Object* object = Arena::RootObject(arena.get());
    // Each refusal happens on a copy in its own arena, so it sets that arena's text and root_'s
    // text stays unset.
    Schema_ShallowCopy(root_, object);
    Bytes buffer(2 * length + 16, 0xEE);
    // Point into the middle so that a write before the buffer would show.
    EXPECT_FALSE(Schema_SerializeToBuffer(object, buffer.data() + length + 8, wrong)) << wrong;
    EXPECT_STREQ(Schema_GetError(object), kMismatch) << wrong;
    // Nothing was written anywhere in the buffer.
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
  // Each change alters the encoded size. For example, reading field 3 as an object rewrites 08 81
  // 00 as 08 01, which shrinks the nested length from 3 to 2.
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
  // Built once, before the cases that copy it.
  Schema_AddInt32(Schema_AddObject(other, 4), 1, 1);
  for (const ChangeCase& c : cases) {
    PbioArenaPtr arena = PbioMakeArena();
    Schema_Object* object = Arena::RootObject(arena.get());
    Schema_AddInt32(object, 1, 150);
    Schema_AddInt32(Schema_AddObject(object, 2), 1, 1);
    ASSERT_TRUE(Schema_MergeFromBuffer(object, kLongVarint.data(),
                                       static_cast<std::uint32_t>(kLongVarint.size())));
    // The length sized before the change.
    const std::uint32_t before = Schema_GetWriteBufferLength(object);
    c.change(object);
    PbioArenaPtr fresh_arena = PbioMakeArena();
    Schema_Object* fresh = Arena::RootObject(fresh_arena.get());
    // A copy into a fresh arena gives an independent size to compare with.
    Schema_ShallowCopy(object, fresh);
    const std::uint32_t after = PbioComputeSize(fresh);
    ASSERT_NE(after, before) << c.name;
    Bytes buffer(2 * (before + after) + 16, 0xEE);
    // The stale length is refused. The buffer sits in the middle of padding, so a write on either
    // side would show.
    EXPECT_FALSE(Schema_SerializeToBuffer(object, buffer.data() + before + after + 8, before))
        << c.name;
    EXPECT_STREQ(Schema_GetError(object), kMismatch) << c.name;
    EXPECT_EQ(buffer, Bytes(buffer.size(), 0xEE)) << c.name;
    const Bytes expected = Serialize(fresh);
    Bytes out(after);
    // The new length is accepted and gives the fresh copy's encoding.
    EXPECT_TRUE(Schema_SerializeToBuffer(object, out.data(), after)) << c.name;
    EXPECT_EQ(out, expected) << c.name;
  }
}

TEST_F(WireFormatTest, SizeKeptForAnObjectBuiltByAppendsFollowsEveryLaterAppend) {
  // An object built only by appends in id order keeps its scalars in a
  // stream and its size as it grows. Each append below comes after the
  // buffer was sized: the kept length is refused without a write, and the
  // new length gives the new encoding. Sizing again and appending again
  // must be noticed as well, as must appends at any depth.
  struct AppendCase {
    const char* name;
    std::function<void(Schema_Object*)> before_sizing;  // after the common build
    std::function<void(Schema_Object*)> change;
  };
  const auto nothing = [](Schema_Object*) {};
  // These accessors reach the nested objects by reading, and only after the change.
  const auto nested = [](Schema_Object* o) { return Schema_GetObject(o, 20); };
  const auto deep = [](Schema_Object* o) {
    return Schema_GetObject(Schema_GetObject(o, 20), 3);
  };
  // The common build: root {1, 2, 20 {1, 3 {1}}, 21 {}, 22 {}}, kept as
  // pointers so that the appends reach the objects without reading them.
  // Its last object starts a block with room for more, so that objects added
  // later are carved from it as most are.
  Schema_Object* a = nullptr;
  Schema_Object* b = nullptr;
  const auto build = [&](Schema_Object* o) {
    Schema_AddInt32(o, 1, 150);
    Schema_AddDouble(o, 2, 0.5);
    a = Schema_AddObject(o, 20);
    Schema_AddUint64(a, 1, 1);
    b = Schema_AddObject(a, 3);
    Schema_AddFixed32(b, 1, 7);
    Schema_AddObject(o, 21);
    Schema_AddObject(o, 22);
  };
  const AppendCase cases[] = {
      {"a scalar to the root", nothing, [](Schema_Object* o) { Schema_AddInt32(o, 30, 1); }},
      {"a scalar to a nested object", nothing, [&](Schema_Object*) { Schema_AddSint32(a, 4, -1); }},
      {"a scalar two levels down", nothing, [&](Schema_Object*) { Schema_AddBool(b, 2, 1); }},
      {"an object to the root", nothing, [](Schema_Object* o) { Schema_AddObject(o, 30); }},
      {"an object to a nested object", nothing, [&](Schema_Object*) { Schema_AddObject(b, 9); }},
      {"bytes to a nested object", nothing,
       [&](Schema_Object*) { Schema_AddBytes(a, 5, reinterpret_cast<const std::uint8_t*>("xy"), 2); }},
      {"a scalar after an earlier sizing and an append",
       [&](Schema_Object* o) {
         Schema_GetWriteBufferLength(o);
         Schema_AddInt32(b, 2, 1);
       },
       [&](Schema_Object*) { Schema_AddInt32(b, 3, 1); }},
      {"an object after an earlier sizing and an append",
       [&](Schema_Object* o) {
         Schema_GetWriteBufferLength(o);
         Schema_AddInt32(o, 30, 1);
       },
       [](Schema_Object* o) { Schema_AddObject(o, 31); }},
      {"a scalar to the root after a nested object was sized",
       [&](Schema_Object*) { Schema_GetWriteBufferLength(b); },
       [](Schema_Object* o) { Schema_AddInt32(o, 30, 1); }},
  };
  for (const AppendCase& c : cases) {
    SCOPED_TRACE(c.name);
    PbioArenaPtr arena = PbioMakeArena();
    Schema_Object* object = Arena::RootObject(arena.get());
    build(object);
    c.before_sizing(object);
    // The setup keeps sizes, so each case tests the kept size rather than a full pass.
    ASSERT_TRUE(arena->sizes_tracked);
    // The current block has room for at least two more objects with streams, so a later object is
    // carved from it.
    ASSERT_GE(arena->allocator.remaining, 2 * kPbioObjectWithStreamBytes);
    const std::uint32_t before = Schema_GetWriteBufferLength(object);
    c.change(object);
    PbioArenaPtr fresh_arena = PbioMakeArena();
    Schema_Object* fresh = Arena::RootObject(fresh_arena.get());
    Schema_ShallowCopy(object, fresh);
    const auto after = static_cast<std::uint32_t>(PbioComputeSize(fresh));
    // Each change must alter the size, or the refusal below would prove nothing.
    ASSERT_NE(after, before);
    Bytes buffer(2 * (before + after) + 16, 0xEE);
    EXPECT_FALSE(Schema_SerializeToBuffer(object, buffer.data() + before + after + 8, before));
    EXPECT_STREQ(Schema_GetError(object), kMismatch);
    EXPECT_EQ(buffer, Bytes(buffer.size(), 0xEE));
    const Bytes expected = Serialize(fresh);
    Bytes out(after);
    EXPECT_TRUE(Schema_SerializeToBuffer(object, out.data(), after));
    EXPECT_EQ(out, expected);
    // The objects read back what was added after the sizing.
    EXPECT_EQ(Schema_GetInt32(object, 1), 150);
    EXPECT_EQ(Schema_GetFixed32(deep(object), 1), 7u);
    EXPECT_EQ(Schema_GetUint64(nested(object), 1), 1u);
  }
  // A nested object sized on its own keeps its size while its parent grows.
  PbioArenaPtr arena = PbioMakeArena();
  Schema_Object* object = Arena::RootObject(arena.get());
  build(object);
  // b holds the fixed32 1 = 7, a tag 0D and four bytes, so its length is 5.
  const std::uint32_t length = Schema_GetWriteBufferLength(b);
  // Appends to the root and to b's parent after b was sized must not change b's own size.
  Schema_AddInt32(object, 30, 1);
  Schema_AddObject(a, 4);
  Bytes out(length);
  EXPECT_TRUE(Schema_SerializeToBuffer(b, out.data(), length));
  EXPECT_EQ(out, (Bytes{0x0D, 0x07, 0x00, 0x00, 0x00}));
}

TEST_F(WireFormatTest, SerializeRefusesALengthOf2GiBOrMore) {
  // The object's real size is two bytes.
  Schema_AddInt32(root_, 1, 1);
  std::uint8_t buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // Both lengths are at least 2^31 and are refused for the limit, not as a mismatch.
  for (std::uint32_t length : {0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(Schema_SerializeToBuffer(root_, buffer, length));
    EXPECT_STREQ(Schema_GetError(root_), kTooLarge);
  }
  // Neither refusal wrote to the buffer.
  EXPECT_EQ(buffer[0], 0xEE);
}

// A bytes value added by reference with a huge length that points at a small
// buffer reaches the 2 GiB paths without allocating them; it is never read.
TEST_F(WireFormatTest, ObjectsOf2GiBOrMoreReportTheLimitAndAreNotWritten) {
  // Sixteen zero bytes that every huge length points at; the limit is reached before any of them
  // is read.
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
    // The reported length saturates at 0x80000000. 0x7FFFFFF9 content bytes plus a one-byte tag
    // and a five-byte length make 0x7FFFFFFF; one more byte reaches the limit, and anything larger
    // reads as the limit too.
    EXPECT_EQ(Schema_GetWriteBufferLength(object), c.length) << c.name;
    // Only objects at the limit go on to the write paths.
    if (c.length != 0x80000000u) continue;
    std::uint8_t buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_FALSE(Schema_SerializeToBuffer(object, buffer, 0x80000000u)) << c.name;
    EXPECT_STREQ(Schema_GetError(object), kTooLarge) << c.name;
    // A small buffer gets the limit text, not the mismatch text, so the limit is checked first.
    EXPECT_FALSE(Schema_SerializeToBuffer(object, buffer, 8)) << c.name;
    EXPECT_STREQ(Schema_GetError(object), kTooLarge) << c.name;
    EXPECT_EQ(buffer[0], 0xEE);
    // The vector starts non-empty, so that clearing it on failure shows.
    std::vector<std::uint8_t> out = {1, 2, 3};
    Result<> result = PbioSerializeObjectInto(object, out);
    ASSERT_TRUE(result.HasError()) << c.name;
    EXPECT_EQ(result.Error().message,
              "Pbio serialization failed: serialized length exceeds the 2GiB maximum");
    EXPECT_TRUE(out.empty());
  }
}

TEST_F(WireFormatTest, ResultFormsCarryTheArenaText) {
  // An empty input parses to a value.
  EXPECT_TRUE(PbioParseObject(root_, {}).HasValue());
  const Bytes bad = {0x08, 0x01, 0x0B};
  Result<> failed = PbioParseObject(root_, bad);
  ASSERT_TRUE(failed.HasError());
  // The error carries the arena's text.
  EXPECT_EQ(failed.Error().message, kInvalidWireType);
  // The field decoded before the fault stays.
  EXPECT_EQ(Schema_GetInt32(root_, 1), 1);

  std::vector<std::uint8_t> out;
  // Serializing into a vector gives the encoding.
  ASSERT_TRUE(PbioSerializeObjectInto(root_, out).HasValue());
  EXPECT_EQ(out, (Bytes{0x08, 0x01}));
}

}  // namespace
