// The object functions through the C interface: ordering, counting and
// reading by wire kind, lists, bytes, nested objects and their merge, copies
// and clears.

#include "schema/object.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "schema/fields.h"
#include "worker_sdk/schema.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test gets one arena, whose root is root_. NewObject gives further objects in the same
// arena, all released when arena_ is destroyed.
class SchemaObjectTest : public ::testing::Test {
 protected:
  Schema_Object* NewObject() { return Schema_AllocateObject(root_); }

  // The count must be read first, because GetUniqueFieldIds writes that many ids into the buffer.
  std::vector<std::uint32_t> FieldIds(Schema_Object* object) {
    std::vector<std::uint32_t> ids(Schema_GetUniqueFieldIdCount(object));
    Schema_GetUniqueFieldIds(object, ids.data());
    return ids;
  }

  // The buffer is sized by GetWriteBufferLength, and serialization must succeed into exactly that
  // length.
  Bytes Serialize(Schema_Object* object) {
    Bytes out(Schema_GetWriteBufferLength(object));
    EXPECT_TRUE(
        Schema_SerializeToBuffer(object, out.data(), static_cast<std::uint32_t>(out.size())));
    return out;
  }

  // Must stay declared before root_: members initialize in declaration order, and root_ reads
  // arena_.get().
  PbioArenaPtr arena_ = PbioMakeArena();
  Schema_Object* root_ = Arena::RootObject(arena_.get());
};

// Unique ids come back ascending regardless of add order. Within id 5 the values keep their add
// order, and the expected encoding follows the same order.
TEST_F(SchemaObjectTest, EntriesAreSortedByIdAndKeepTheirOrderWithinAnId) {
  Schema_AddInt32(root_, 5, 1);
  Schema_AddInt32(root_, 3, 2);
  Schema_AddInt32(root_, 5, 3);
  EXPECT_EQ(FieldIds(root_), (std::vector<std::uint32_t>{3, 5}));
  EXPECT_EQ(Schema_IndexInt32(root_, 5, 0), 1);
  EXPECT_EQ(Schema_IndexInt32(root_, 5, 1), 3);
  EXPECT_EQ(Serialize(root_), (Bytes{0x18, 0x02, 0x2A, 0x02, 0x01, 0x03}));
}

// Each case builds in its own arena, so objects made by AddObject, AllocateObject, Clear and
// MergeFromBuffer are each checked on a fresh root.
TEST_F(SchemaObjectTest, HasFieldsAgreesWithTheCountOfFieldIdsBeforeAnyRead) {
  // Asked first, so that a deferred object is asked before a read makes its
  // entries.
  static const std::uint8_t kEncoded[] = {0x08, 0x01};
  struct HasFieldsCase {
    const char* name;
    std::function<Schema_Object*(Schema_Object* root)> make;
  };
  const HasFieldsCase cases[] = {
      {"an untouched root", [](Schema_Object* root) { return root; }},
      {"a root with a scalar",
       [](Schema_Object* root) {
         Schema_AddInt32(root, 1, 0);
         return root;
       }},
      {"a root with only an object",
       [](Schema_Object* root) {
         Schema_AddObject(root, 3);
         return root;
       }},
      {"an empty added object", [](Schema_Object* root) { return Schema_AddObject(root, 1); }},
      {"an added object with a scalar",
       [](Schema_Object* root) {
         Schema_Object* o = Schema_AddObject(root, 1);
         Schema_AddFloat(o, 2, 0.0f);
         return o;
       }},
      {"an allocated object", [](Schema_Object* root) { return Schema_AllocateObject(root); }},
      {"an allocated object with a list",
       [](Schema_Object* root) {
         Schema_Object* o = Schema_AllocateObject(root);
         // An empty list still makes field 4 a field, as the unique-id test below also expects.
         Schema_AddInt32List(o, 4, nullptr, 0);
         return o;
       }},
      {"a root with a scalar, cleared",
       [](Schema_Object* root) {
         Schema_AddInt32(root, 1, 0);
         Schema_Clear(root);
         return root;
       }},
      {"a decoded root",
       [](Schema_Object* root) {
         Schema_MergeFromBuffer(root, kEncoded, sizeof(kEncoded));
         return root;
       }},
  };
  for (const HasFieldsCase& c : cases) {
    PbioArenaPtr arena = PbioMakeArena();
    Schema_Object* object = c.make(Arena::RootObject(arena.get()));
    const bool has_fields = pbio::HasFields(object);
    EXPECT_EQ(has_fields, Schema_GetUniqueFieldIdCount(object) != 0) << c.name;
  }
}

// Get reads the last value added and Index reads in add order. An index past the count reads 0.
TEST_F(SchemaObjectTest, GetReturnsTheLastValueAndIndexCountsInOrderOfAddition) {
  Schema_AddInt32(root_, 5, 1);
  Schema_AddInt32(root_, 5, 2);
  EXPECT_EQ(Schema_GetInt32(root_, 5), 2);
  EXPECT_EQ(Schema_GetInt32Count(root_, 5), 2u);
  EXPECT_EQ(Schema_IndexInt32(root_, 5, 0), 1);
  EXPECT_EQ(Schema_IndexInt32(root_, 5, 1), 2);
  EXPECT_EQ(Schema_IndexInt32(root_, 5, 2), 0);

  const std::int32_t list[] = {1, 2};
  Schema_AddInt32List(root_, 6, list, 2);
  // A scalar added after a list joins the same field. Get then reads the scalar and the list read
  // returns all three values.
  Schema_AddInt32(root_, 6, 3);
  EXPECT_EQ(Schema_GetInt32(root_, 6), 3);
  std::vector<std::int32_t> all(Schema_GetInt32Count(root_, 6));
  Schema_GetInt32List(root_, 6, all.data());
  EXPECT_EQ(all, (std::vector<std::int32_t>{1, 2, 3}));
}

// The expectations show the packed bytes reading as the two varints 150 and 5, and the empty list
// contributing nothing to the numbering.
TEST_F(SchemaObjectTest, ReadsAcrossEntriesOfMixedStorageInAnyOrder) {
  // Inline values, a caller list, an empty list and packed bytes in one
  // field: values number across all of them.
  const std::uint64_t list[] = {10, 11, 12};
  const std::uint8_t packed[] = {0x96, 0x01, 0x05};
  Schema_AddUint64(root_, 2, 1);
  Schema_AddUint64List(root_, 2, list, 3);
  Schema_AddUint64List(root_, 2, nullptr, 0);
  Schema_AddBytes(root_, 2, packed, sizeof(packed));
  Schema_AddUint64(root_, 2, 99);
  Schema_AddUint64(root_, 1, 7);
  Schema_AddUint64(root_, 3, 8);
  const std::vector<std::uint64_t> expected = {1, 10, 11, 12, 150, 5, 99};
  ASSERT_EQ(Schema_GetUint64Count(root_, 2), expected.size());
  EXPECT_EQ(Schema_GetUint64(root_, 2), 99u);
  for (std::uint32_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(Schema_IndexUint64(root_, 2, i), expected[i]);
  // i-- > 0 visits size−1 down to 0 without wrapping the unsigned index.
  for (std::uint32_t i = static_cast<std::uint32_t>(expected.size()); i-- > 0;) {
    EXPECT_EQ(Schema_IndexUint64(root_, 2, i), expected[i]) << i;
  }
  // Interleave fields and kinds so that the lookup position jumps around.
  for (std::uint32_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(Schema_IndexUint64(root_, 2, i), expected[i]);
    EXPECT_EQ(Schema_GetUint64(root_, 3), 8u);
    EXPECT_EQ(Schema_GetBytesCount(root_, 2), 1u);
    EXPECT_EQ(Schema_GetUint64(root_, 1), 7u);
  }
  std::vector<std::uint64_t> all(expected.size());
  Schema_GetUint64List(root_, 2, all.data());
  EXPECT_EQ(all, expected);
}

// Get on packed varints returns the last varint in the bytes, 150, not the first.
TEST_F(SchemaObjectTest, LastValueOfPackedVarintsIsTheLastVarint) {
  const std::uint8_t packed[] = {0x05, 0x96, 0x01};
  Schema_AddBytes(root_, 1, packed, sizeof(packed));
  EXPECT_EQ(Schema_GetInt32(root_, 1), 150);
  EXPECT_EQ(Schema_IndexInt32(root_, 1, 1), 150);
  EXPECT_EQ(Schema_IndexInt32(root_, 1, 0), 5);
}

// A read past the end must not reserve a slot: the next add still becomes index 1, and the count
// is 2.
TEST_F(SchemaObjectTest, AnIndexReadPastTheEndDoesNotShiftValuesAppendedAfterIt) {
  Schema_AddInt32(root_, 4, 1);
  EXPECT_EQ(Schema_IndexInt32(root_, 4, 5), 0);
  Schema_AddInt32(root_, 4, 9);
  EXPECT_EQ(Schema_IndexInt32(root_, 4, 5), 0);
  EXPECT_EQ(Schema_IndexInt32(root_, 4, 1), 9);
  EXPECT_EQ(Schema_GetInt32Count(root_, 4), 2u);
}

// read returns int64, so 32-bit unsigned results such as 4294967295 compare exactly.
struct CrossReadCase {
  const char* name;
  std::function<void(Schema_Object*)> write;
  std::function<std::int64_t(Schema_Object*)> read;
  std::int64_t expected;
};

// Each case writes through one typed add and reads through another getter of the same wire kind.
// An int32 of −1 reads back as 4294967295 through int64, so it is stored as its 32-bit pattern.
// Zigzag reads map −1 to 1 and 3 to −2. A sint32 added as a list reads only through
// Schema_GetSint32; int32 and sint64 reads of it give 0. Varint reads of 256 as bool give 1, and
// 2^32 as uint32 keeps its low 32 bits, giving 0.
TEST_F(SchemaObjectTest, EveryTypeOfAWireKindReadsEveryValueOfThatKind) {
  static const std::int32_t kSintList[] = {-1};
  static const std::uint8_t kBoolList[] = {0, 7};
  static const std::int64_t kInt64List[] = {-2};
  static const std::int32_t kInt32List[] = {-1};
  const std::vector<CrossReadCase> cases = {
      {"int32 -1 as uint32", [](auto* o) { Schema_AddInt32(o, 1, -1); },
       [](auto* o) { return Schema_GetUint32(o, 1); }, 4294967295},
      {"int32 -1 as int64", [](auto* o) { Schema_AddInt32(o, 1, -1); },
       [](auto* o) { return Schema_GetInt64(o, 1); }, 4294967295},
      {"int32 list -1 as int64", [](auto* o) { Schema_AddInt32List(o, 1, kInt32List, 1); },
       [](auto* o) { return Schema_GetInt64(o, 1); }, 4294967295},
      {"enum as uint32", [](auto* o) { Schema_AddEnum(o, 1, 7); },
       [](auto* o) { return Schema_GetUint32(o, 1); }, 7},
      {"sint32 -1 as int32", [](auto* o) { Schema_AddSint32(o, 1, -1); },
       [](auto* o) { return Schema_GetInt32(o, 1); }, 1},
      {"sint32 -1 as sint32", [](auto* o) { Schema_AddSint32(o, 1, -1); },
       [](auto* o) { return Schema_GetSint32(o, 1); }, -1},
      {"sint64 -3 as sint64", [](auto* o) { Schema_AddSint64(o, 1, -3); },
       [](auto* o) { return Schema_GetSint64(o, 1); }, -3},
      {"sint32 list element as int32", [](auto* o) { Schema_AddSint32List(o, 1, kSintList, 1); },
       [](auto* o) { return Schema_GetInt32(o, 1); }, 0},
      {"sint32 list element as sint64", [](auto* o) { Schema_AddSint32List(o, 1, kSintList, 1); },
       [](auto* o) { return Schema_GetSint64(o, 1); }, 0},
      {"sint32 list element as sint32", [](auto* o) { Schema_AddSint32List(o, 1, kSintList, 1); },
       [](auto* o) { return Schema_GetSint32(o, 1); }, -1},
      {"int32 3 as sint32", [](auto* o) { Schema_AddInt32(o, 1, 3); },
       [](auto* o) { return Schema_GetSint32(o, 1); }, -2},
      {"float 1.0 as fixed32", [](auto* o) { Schema_AddFloat(o, 1, 1.0f); },
       [](auto* o) { return Schema_GetFixed32(o, 1); }, 0x3F800000},
      {"sfixed32 -1 as fixed32", [](auto* o) { Schema_AddSfixed32(o, 1, -1); },
       [](auto* o) { return Schema_GetFixed32(o, 1); }, 0xFFFFFFFF},
      {"fixed32 as sfixed32", [](auto* o) { Schema_AddFixed32(o, 1, 0xFFFFFFFE); },
       [](auto* o) { return Schema_GetSfixed32(o, 1); }, -2},
      {"double 1.0 as fixed64", [](auto* o) { Schema_AddDouble(o, 1, 1.0); },
       [](auto* o) { return static_cast<std::int64_t>(Schema_GetFixed64(o, 1)); },
       0x3FF0000000000000},
      {"sfixed64 as fixed64 bits", [](auto* o) { Schema_AddSfixed64(o, 1, -1); },
       [](auto* o) { return static_cast<std::int64_t>(Schema_GetFixed64(o, 1)); }, -1},
      {"bool list element 7 as bool", [](auto* o) { Schema_AddBoolList(o, 1, kBoolList, 2); },
       [](auto* o) { return Schema_GetBool(o, 1); }, 1},
      {"bool list element 7 as int32", [](auto* o) { Schema_AddBoolList(o, 1, kBoolList, 2); },
       [](auto* o) { return Schema_IndexInt32(o, 1, 1); }, 1},
      {"bool 9 stored as 1", [](auto* o) { Schema_AddBool(o, 1, 9); },
       [](auto* o) { return Schema_GetUint64(o, 1); }, 1},
      {"int64 list as uint64", [](auto* o) { Schema_AddInt64List(o, 1, kInt64List, 1); },
       [](auto* o) { return static_cast<std::int64_t>(Schema_GetUint64(o, 1)); }, -2},
      {"int64 as entity id", [](auto* o) { Schema_AddInt64(o, 1, -5); },
       [](auto* o) { return Schema_GetEntityId(o, 1); }, -5},
      {"varint 256 as bool", [](auto* o) { Schema_AddUint64(o, 1, 256); },
       [](auto* o) { return Schema_GetBool(o, 1); }, 1},
      {"varint 2^32 as uint32", [](auto* o) { Schema_AddUint64(o, 1, 1ull << 32); },
       [](auto* o) { return Schema_GetUint32(o, 1); }, 0},
      {"fixed32 is not a varint", [](auto* o) { Schema_AddFixed32(o, 1, 5); },
       [](auto* o) { return Schema_GetUint32(o, 1); }, 0},
      {"double is not a float", [](auto* o) { Schema_AddDouble(o, 1, 5.0); },
       [](auto* o) { return Schema_GetFloatCount(o, 1); }, 0},
  };
  // Every case gets a fresh object, so earlier cases cannot leave values in field 1.
  for (const auto& c : cases) {
    Schema_Object* object = NewObject();
    c.write(object);
    EXPECT_EQ(c.read(object), c.expected) << c.name;
  }
}

struct CountCase {
  const char* name;
  std::function<void(Schema_Object*)> write;
  // varint, 32-bit fixed, 64-bit fixed, bytes, object
  std::vector<std::uint32_t> counts;
};

// Bytes are counted as every kind they could hold. A bytes value counts as one bytes value and one
// object, and also counts as packed varints or packed fixed values when its length decodes that
// way. A value ending in an unfinished varint, or holding an 11-byte varint, counts no varints at
// all rather than part of them, while a 10-byte varint counts as one.
TEST_F(SchemaObjectTest, CountsGoByWireKind) {
  static const std::uint8_t kFour[] = {0x01, 0x02, 0x03, 0x04};
  static const std::uint8_t kSeven[] = {1, 2, 3, 4, 5, 6, 7};
  static const std::uint8_t kTwoVarints[] = {0x96, 0x01, 0x05};
  static const std::uint8_t kOpenEnd[] = {0x05, 0x80};
  static const std::uint8_t kElevenBytes[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                              0x80, 0x80, 0x80, 0x80, 0x01};
  static const std::uint8_t kTenBytes[] = {0x80, 0x80, 0x80, 0x80, 0x80,
                                           0x80, 0x80, 0x80, 0x80, 0x01};
  static const std::int32_t kThree[] = {1, 2, 3};
  const std::vector<CountCase> cases = {
      {"three int32 values",
       [](auto* o) {
         for (int i = 0; i < 3; ++i) Schema_AddInt32(o, 1, i);
       },
       {3, 0, 0, 0, 0}},
      {"a double", [](auto* o) { Schema_AddDouble(o, 1, 1.5); }, {0, 0, 1, 0, 0}},
      {"sfixed32 list", [](auto* o) { Schema_AddSfixed32List(o, 1, kThree, 3); }, {0, 3, 0, 0, 0}},
      {"int32 list", [](auto* o) { Schema_AddInt32List(o, 1, kThree, 3); }, {3, 0, 0, 0, 0}},
      {"an empty list", [](auto* o) { Schema_AddInt32List(o, 1, kThree, 0); }, {0, 0, 0, 0, 0}},
      {"two 4-byte values",
       [](auto* o) {
         Schema_AddBytes(o, 1, kFour, 4);
         Schema_AddBytes(o, 1, kFour, 4);
       },
       {8, 2, 0, 2, 2}},
      {"7 bytes", [](auto* o) { Schema_AddBytes(o, 1, kSeven, 7); }, {7, 0, 0, 1, 1}},
      {"bytes 96 01 05", [](auto* o) { Schema_AddBytes(o, 1, kTwoVarints, 3); }, {2, 0, 0, 1, 1}},
      {"bytes ending in a continuation",
       [](auto* o) { Schema_AddBytes(o, 1, kOpenEnd, 2); },
       {0, 0, 0, 1, 1}},
      {"an 11-byte varint",
       [](auto* o) { Schema_AddBytes(o, 1, kElevenBytes, 11); },
       {0, 0, 0, 1, 1}},
      {"a 10-byte varint", [](auto* o) { Schema_AddBytes(o, 1, kTenBytes, 10); }, {1, 0, 0, 1, 1}},
      {"an empty value", [](auto* o) { Schema_AddBytes(o, 1, kFour, 0); }, {0, 0, 0, 1, 1}},
      {"a nested object", [](auto* o) { Schema_AddObject(o, 1); }, {0, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    Schema_Object* object = NewObject();
    c.write(object);
    // Twice: the second pass reads counts cached in the entries.
    for (int pass = 0; pass < 2; ++pass) {
      const std::vector<std::uint32_t> counts = {
          Schema_GetInt32Count(object, 1), Schema_GetFloatCount(object, 1),
          Schema_GetDoubleCount(object, 1), Schema_GetBytesCount(object, 1),
          Schema_GetObjectCount(object, 1)};
      EXPECT_EQ(counts, c.counts) << c.name;
    }
    // The other getters of each wire kind must report the same counts as the ones above.
    EXPECT_EQ(Schema_GetSint64Count(object, 1), c.counts[0]) << c.name;
    EXPECT_EQ(Schema_GetSfixed32Count(object, 1), c.counts[1]) << c.name;
    EXPECT_EQ(Schema_GetFixed64Count(object, 1), c.counts[2]) << c.name;
  }
}

// The eight bytes read as two little-endian fixed32 values, 1 and then the bits of 1.0f. Read as
// one fixed64, the first fixed32 is the low half and the second the high half.
TEST_F(SchemaObjectTest, PackedFixedValuesReadLittleEndianByIndex) {
  const std::uint8_t bytes[] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F};
  Schema_AddBytes(root_, 1, bytes, sizeof(bytes));
  EXPECT_EQ(Schema_IndexFixed32(root_, 1, 0), 1u);
  EXPECT_EQ(Schema_GetFloat(root_, 1), 1.0f);
  EXPECT_EQ(Schema_GetFixed64(root_, 1), 0x3F80000000000001u);
  float floats[2];
  Schema_GetFloatList(root_, 1, floats);
  EXPECT_EQ(floats[1], 1.0f);
}

// The expectations show the packed bytes of field 3 reading as 150 and field 6 reading as an
// object whose field 1 is 5. A double read as an object gives an empty object and sets no error.
TEST_F(SchemaObjectTest, ReadsInAscendingIdOrderMatchReadsFromAnyPosition) {
  // Each field's only entry, read next in id order, whatever it holds.
  const std::uint64_t one[] = {41};
  const std::uint8_t packed_one[] = {0x96, 0x01};
  const std::uint8_t nested_bytes[] = {0x08, 0x05};
  Schema_AddUint64(root_, 1, 7);
  Schema_AddUint64List(root_, 2, one, 1);
  Schema_AddBytes(root_, 3, packed_one, sizeof(packed_one));
  Schema_AddFixed32(root_, 4, 9);
  Schema_AddUint64(root_, 5, 3);
  Schema_AddBytes(root_, 6, nested_bytes, sizeof(nested_bytes));
  Schema_AddInt32(Schema_AddObject(root_, 7), 1, 6);
  Schema_AddDouble(root_, 8, 2.5);
  const auto read_all = [&] {
    std::vector<std::uint64_t> values = {
        Schema_GetUint64(root_, 1),
        Schema_GetUint64(root_, 2),
        Schema_GetUint64(root_, 3),
        Schema_GetUint64(root_, 4),  // a fixed32 holds no varint
        Schema_GetFixed32(root_, 5),  // a varint holds no fixed32
        static_cast<std::uint64_t>(Schema_GetInt32(Schema_GetObject(root_, 6), 1)),
        static_cast<std::uint64_t>(Schema_GetInt32(Schema_GetObject(root_, 7), 1)),
        Schema_GetUniqueFieldIdCount(Schema_GetObject(root_, 8)),  // a double is no object
        static_cast<std::uint64_t>(Schema_GetDouble(root_, 8))};
    return values;
  };
  const std::vector<std::uint64_t> expected = {7, 41, 150, 0, 0, 5, 6, 0, 2};
  EXPECT_EQ(read_all(), expected);
  EXPECT_EQ(read_all(), expected);  // from the end: every lookup starts over
  EXPECT_EQ(Schema_GetFixed32(root_, 4), 9u);
  // After the earlier object read, field 6 counts as an object and no longer as bytes, so that
  // read converted the entry in place.
  EXPECT_EQ(Schema_GetObjectCount(root_, 6), 1u);
  EXPECT_EQ(Schema_GetBytesCount(root_, 6), 0u);
  EXPECT_EQ(Schema_GetError(root_), nullptr);
}

// Each pass checks the last value through Get and the first through Index. Ids of 0 are real ids
// here. For example, ids {1, 2, 2} and field 2 hold 101 and 102, so first is 101 and last is 102.
TEST_F(SchemaObjectTest, GetFindsTheLastValueWhereverTheFieldsEntriesLie) {
  // Entry i holds value 100 + i; some fields have an entry where ids
  // numbered densely from 1, or densely up to the last entry's id, would put
  // it, with more entries of that id next to it.
  struct Case {
    std::vector<std::uint32_t> ids;
    std::uint32_t field_id;
    std::int64_t first;  // 0: the field has no value
    std::int64_t last;
  };
  const Case cases[] = {
      {{1, 2, 2}, 2, 101, 102}, {{2, 2}, 2, 100, 101},       {{3, 3, 3}, 3, 100, 102},
      {{1, 1, 2}, 1, 100, 101}, {{1, 1, 2}, 2, 102, 102},    {{0, 1}, 1, 101, 101},
      {{0, 2}, 1, 0, 0},        {{1, 2, 3}, 4, 0, 0},        {{2, 3, 4, 4}, 3, 101, 101},
      {{5, 5}, 5, 100, 101},    {{1, 2, 2, 2}, 2, 101, 103},
      // Ids numbered apart after a gap, as nested objects often are.
      {{1, 2, 30, 31}, 30, 102, 102}, {{1, 2, 30, 31}, 31, 103, 103},
      {{1, 2, 30, 30}, 30, 102, 103}, {{1, 30, 30, 31}, 30, 101, 102},
      {{5, 7}, 6, 0, 0},              {{5, 7}, 8, 0, 0},
      {{1, 6, 7}, 5, 0, 0},           {{4, 6, 7}, 5, 0, 0},
      {{9, 10, 11}, 10, 101, 101},    {{0, 0}, 0, 100, 101},
  };
  for (const Case& c : cases) {
    Schema_Object* object = NewObject();
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      Schema_AddInt64(object, c.ids[i], static_cast<std::int64_t>(100 + i));
    }
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(Schema_GetInt64(object, c.field_id), c.last) << "field " << c.field_id;
      EXPECT_EQ(Schema_IndexInt64(object, c.field_id, 0), c.first) << "field " << c.field_id;
      // The second pass after a read of every field in ascending order.
      for (const std::uint32_t id : c.ids) Schema_GetInt64(object, id);
    }
  }
  // Two AddObject calls for id 2 are merged by the first GetObject into one object holding both
  // fields, and the object count drops to 1, whether or not a field 1 comes before them.
  for (const std::uint32_t first_id : {1u, 2u}) {
    Schema_Object* object = NewObject();
    if (first_id == 1) Schema_AddInt32(object, 1, 5);
    Schema_AddInt32(Schema_AddObject(object, 2), 1, 10);
    Schema_AddInt32(Schema_AddObject(object, 2), 2, 20);
    Schema_Object* merged = Schema_GetObject(object, 2);
    EXPECT_EQ(Schema_GetInt32(merged, 1), 10);
    EXPECT_EQ(Schema_GetInt32(merged, 2), 20);
    EXPECT_EQ(Schema_GetObjectCount(object, 2), 1u);
  }
}

// A missing object read returns a new empty object on every call and never adds the field: the ids
// stay {2} and the object count stays 0. A double read of an int32 field also gives 0.
TEST_F(SchemaObjectTest, MissingValuesReadAsZeroNullOrAFreshEmptyObject) {
  Schema_AddInt32(root_, 2, 1);
  EXPECT_EQ(Schema_GetInt32(root_, 1), 0);
  EXPECT_EQ(Schema_GetDouble(root_, 2), 0.0);
  EXPECT_EQ(Schema_GetBool(root_, 3), 0);
  EXPECT_EQ(Schema_GetBytes(root_, 1), nullptr);
  EXPECT_EQ(Schema_GetBytesLength(root_, 1), 0u);
  EXPECT_EQ(Schema_IndexBytes(root_, 1, 0), nullptr);
  EXPECT_EQ(Schema_IndexBytesLength(root_, 1, 3), 0u);
  Schema_Object* first = Schema_GetObject(root_, 1);
  Schema_Object* second = Schema_GetObject(root_, 1);
  EXPECT_NE(first, second);
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(first), 0u);
  EXPECT_NE(Schema_IndexObject(root_, 1, 0), first);
  EXPECT_EQ(Schema_GetObjectCount(root_, 1), 0u);
  EXPECT_EQ(FieldIds(root_), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(Schema_GetError(root_), nullptr);
}

// Bytes are stored by reference: Get and Index return the caller's own pointers, so those buffers
// must outlive every read of the object.
TEST_F(SchemaObjectTest, BytesAreReferencedAndReadLastOrByIndex) {
  const std::string a = "abc";
  const std::string b = "de";
  Schema_AddBytes(root_, 1, reinterpret_cast<const std::uint8_t*>(a.data()), 3);
  Schema_AddBytes(root_, 1, reinterpret_cast<const std::uint8_t*>(b.data()), 2);
  EXPECT_EQ(Schema_GetBytesCount(root_, 1), 2u);
  EXPECT_EQ(Schema_GetBytes(root_, 1), reinterpret_cast<const std::uint8_t*>(b.data()));
  EXPECT_EQ(Schema_GetBytesLength(root_, 1), 2u);
  EXPECT_EQ(Schema_IndexBytes(root_, 1, 0), reinterpret_cast<const std::uint8_t*>(a.data()));
  EXPECT_EQ(Schema_IndexBytesLength(root_, 1, 0), 3u);
}

// Indexing the second bytes entry as an object decodes only that entry. The bytes count falls to
// 1, the object count stays 2, re-indexing returns the same object, and the first entry still
// points at the caller's buffer.
TEST_F(SchemaObjectTest, ReadingBytesAsAnObjectDecodesThemInPlace) {
  const std::uint8_t encoded[] = {0x08, 0x07};
  Schema_AddBytes(root_, 1, encoded, sizeof(encoded));
  Schema_AddBytes(root_, 1, encoded, sizeof(encoded));
  EXPECT_EQ(Schema_GetBytesCount(root_, 1), 2u);
  Schema_Object* nested = Schema_IndexObject(root_, 1, 1);
  EXPECT_EQ(Schema_GetInt32(nested, 1), 7);
  EXPECT_EQ(Schema_GetBytesCount(root_, 1), 1u);
  EXPECT_EQ(Schema_GetObjectCount(root_, 1), 2u);
  EXPECT_EQ(Schema_IndexObject(root_, 1, 1), nested);
  EXPECT_EQ(Schema_IndexBytes(root_, 1, 0), encoded);
  // The converted value is written back by serializing the object.
  Schema_AddInt32(nested, 2, 1);
  // The first entry is written as its original bytes, and the second is re-encoded with the field
  // added after decoding.
  EXPECT_EQ(Serialize(root_), (Bytes{0x0A, 0x02, 0x08, 0x07, 0x0A, 0x04, 0x08, 0x07, 0x10, 0x01}));
  EXPECT_EQ(Schema_GetError(root_), nullptr);
}

// Object indexing skips the varint of field 1 and treats the bytes entry as an object. Indices
// past the end give a fresh empty object, never the object of field 2.
TEST_F(SchemaObjectTest, IndexingObjectsInOrderSkipsTheFieldsOtherValuesAndStopsAtItsEnd) {
  const std::uint8_t encoded[] = {0x08, 0x02};
  Schema_Object* first = Schema_AddObject(root_, 1);
  Schema_AddInt32(first, 1, 1);
  Schema_AddInt32(root_, 1, 9);  // a varint of the same field holds no object
  Schema_AddBytes(root_, 1, encoded, sizeof(encoded));
  Schema_Object* third = Schema_AddObject(root_, 1);
  Schema_AddInt32(third, 1, 3);
  Schema_Object* other = Schema_AddObject(root_, 2);
  ASSERT_EQ(Schema_GetObjectCount(root_, 1), 3u);
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(Schema_IndexObject(root_, 1, 0), first);
    EXPECT_EQ(Schema_GetInt32(Schema_IndexObject(root_, 1, 1), 1), 2);
    EXPECT_EQ(Schema_IndexObject(root_, 1, 2), third);
    for (const std::uint32_t past : {3u, 4u}) {
      Schema_Object* missing = Schema_IndexObject(root_, 1, past);
      EXPECT_NE(missing, other);
      EXPECT_EQ(Schema_GetUniqueFieldIdCount(missing), 0u);
    }
  }
  EXPECT_EQ(Schema_IndexObject(root_, 2, 0), other);
  EXPECT_EQ(Schema_GetError(root_), nullptr);
}

// Field id fields − i holds i, so id k must read fields − k. For example, with 3 fields, ids 3, 2,
// 1 hold 0, 1, 2 and id 1 reads 2.
TEST_F(SchemaObjectTest, NestedObjectsOfAnySizeDecodeToTheirEncodedFieldsAndStayWritable) {
  // Ids descend so that every field after the first is decoded out of order.
  for (const std::uint32_t fields : {0u, 1u, 31u, 32u, 33u, 200u}) {
    Schema_Object* source = NewObject();
    for (std::uint32_t i = 0; i < fields; ++i) Schema_AddUint64(source, fields - i, i);
    const Bytes encoded = Serialize(source);
    Schema_Object* parent = NewObject();
    Schema_AddBytes(parent, 1, encoded.data(), static_cast<std::uint32_t>(encoded.size()));
    // A sibling field after the bytes, which the nested decode must leave readable.
    Schema_AddInt32(parent, 2, 5);
    Schema_Object* nested = Schema_GetObject(parent, 1);
    ASSERT_EQ(Schema_GetUniqueFieldIdCount(nested), fields);
    for (std::uint32_t id = 1; id <= fields; ++id) {
      ASSERT_EQ(Schema_GetUint64(nested, id), fields - id) << fields << " " << id;
    }
    // Appends after the decode grow the decoded array.
    for (std::uint32_t id = fields + 1; id <= fields + 5; ++id) Schema_AddUint64(nested, id, id);
    Schema_AddUint64(nested, 1, 77);
    EXPECT_EQ(Schema_GetUint64(nested, fields + 5), fields + 5);
    EXPECT_EQ(Schema_GetUint64(nested, 1), 77u);
    EXPECT_EQ(Schema_GetInt32(parent, 2), 5);
    Schema_Object* reread = NewObject();
    const Bytes written = Serialize(parent);
    ASSERT_TRUE(Schema_MergeFromBuffer(reread, written.data(),
                                       static_cast<std::uint32_t>(written.size())));
    // Re-serializing the parent must carry the appended fields, giving fields + 5 ids in the
    // re-parsed nested object.
    EXPECT_EQ(Schema_GetUniqueFieldIdCount(Schema_GetObject(reread, 1)), fields + 5);
  }
  EXPECT_EQ(Schema_GetError(root_), nullptr);
}

// The decode keeps what it read before the failure, field 1 = 7, and still turns the entry into an
// object. The error text is shared: the nested object reports the same text as root_.
TEST_F(SchemaObjectTest, MalformedBytesReadAsThePartlyDecodedObjectAndSetTheError) {
  const std::uint8_t encoded[] = {0x08, 0x07, 0x0B};
  Schema_AddBytes(root_, 1, encoded, sizeof(encoded));
  Schema_Object* nested = Schema_GetObject(root_, 1);
  EXPECT_EQ(Schema_GetInt32(nested, 1), 7);
  EXPECT_STREQ(Schema_GetError(root_), "encountered invalid wire type while reading object");
  EXPECT_STREQ(Schema_GetError(nested), Schema_GetError(root_));
  EXPECT_EQ(Schema_GetObjectCount(root_, 1), 1u);
  EXPECT_EQ(Schema_GetBytesCount(root_, 1), 0u);
}

TEST_F(SchemaObjectTest, SeveralOccurrencesOfAnObjectMergeOnceIntoOne) {
  // {1: 10, 2: [1], 4: {1: 1}} and {1: 20, 2: [2], 4: {2: 2}}, one decoded
  // from bytes and one built.
  const std::uint8_t first[] = {0x08, 0x0A, 0x10, 0x01, 0x22, 0x02, 0x08, 0x01};
  Schema_AddBytes(root_, 3, first, sizeof(first));
  Schema_Object* second = Schema_AddObject(root_, 3);
  Schema_AddInt32(second, 2, 2);
  Schema_AddInt32(Schema_AddObject(second, 4), 2, 2);
  Schema_AddInt32(second, 1, 20);

  // Reading merges the decoded and built occurrences in order. Field 1's last value becomes 20
  // with 10 still at index 0, field 2's lists join as {1, 2}, and field 4's two occurrences remain
  // until they are read.
  Schema_Object* merged = Schema_GetObject(root_, 3);
  EXPECT_EQ(Schema_GetInt32(merged, 1), 20);
  std::vector<std::int32_t> list(Schema_GetInt32Count(merged, 2));
  Schema_GetInt32List(merged, 2, list.data());
  EXPECT_EQ(list, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(Schema_IndexInt32(merged, 1, 0), 10);
  EXPECT_EQ(Schema_GetObjectCount(merged, 4), 2u);
  // Reading field 4 of the merged object merges its own two occurrences, giving inner both fields.
  Schema_Object* inner = Schema_GetObject(merged, 4);
  EXPECT_EQ(Schema_GetInt32(inner, 1), 1);
  EXPECT_EQ(Schema_GetInt32(inner, 2), 2);

  // After the merge, root_ holds one object for field 3, and later reads return that same pointer.
  EXPECT_EQ(Schema_GetObjectCount(root_, 3), 1u);
  EXPECT_EQ(Schema_GetObject(root_, 3), merged);
  EXPECT_EQ(Serialize(merged), (Bytes{0x0A, 0x02, 0x0A, 0x14, 0x12, 0x02, 0x01, 0x02, 0x22, 0x04,
                                      0x08, 0x01, 0x10, 0x02}));
}

// Ids 3 and 7 appear once each despite repeated adds, and the empty list still makes 5 a field id.
TEST_F(SchemaObjectTest, UniqueFieldIdsListEachIdOnceAscending) {
  Schema_AddInt32(root_, 7, 1);
  Schema_AddInt32(root_, 3, 1);
  Schema_AddInt32(root_, 3, 2);
  Schema_AddInt32List(root_, 5, nullptr, 0);
  EXPECT_EQ(FieldIds(root_), (std::vector<std::uint32_t>{3, 5, 7}));
}

// Shallow copies append the source's values after the destination's values of the same id and keep
// all ids in ascending order.
TEST_F(SchemaObjectTest, ShallowCopiesGoAfterTheDestinationsEntriesOfTheSameId) {
  Schema_Object* source = NewObject();
  Schema_AddInt32(source, 2, 20);
  Schema_AddInt32(source, 4, 40);
  Schema_AddInt32(source, 4, 41);
  Schema_Object* nested = Schema_AddObject(source, 6);
  Schema_AddInt32(nested, 1, 60);

  Schema_Object* field_copy = NewObject();
  Schema_AddInt32(field_copy, 4, 1);
  Schema_AddInt32(field_copy, 5, 1);
  Schema_ShallowCopyField(source, field_copy, 4);
  std::vector<std::int32_t> values(Schema_GetInt32Count(field_copy, 4));
  Schema_GetInt32List(field_copy, 4, values.data());
  EXPECT_EQ(values, (std::vector<std::int32_t>{1, 40, 41}));
  EXPECT_EQ(FieldIds(field_copy), (std::vector<std::uint32_t>{4, 5}));

  Schema_Object* copy = NewObject();
  Schema_AddInt32(copy, 1, 1);
  Schema_AddInt32(copy, 4, 2);
  Schema_AddInt32(copy, 5, 3);
  Schema_ShallowCopy(source, copy);
  EXPECT_EQ(FieldIds(copy), (std::vector<std::uint32_t>{1, 2, 4, 5, 6}));
  values.resize(Schema_GetInt32Count(copy, 4));
  Schema_GetInt32List(copy, 4, values.data());
  EXPECT_EQ(values, (std::vector<std::int32_t>{2, 40, 41}));
  // The nested object is shared, not duplicated, so a write through either parent shows in both,
  // and both parents must live in the same arena.
  EXPECT_EQ(Schema_GetObject(copy, 6), nested) << "nested objects are shared";
  EXPECT_EQ(Serialize(copy), (Bytes{0x08, 0x01, 0x10, 0x14, 0x22, 0x03, 0x02, 0x28, 0x29, 0x28,
                                    0x03, 0x32, 0x02, 0x08, 0x3C}));
}

// ClearField removes every entry of one id and leaves the others readable. Clearing an absent id
// changes nothing. Clear empties the object down to a write length of 0.
TEST_F(SchemaObjectTest, ClearAndClearFieldRemoveEntries) {
  Schema_AddInt32(root_, 1, 1);
  Schema_AddInt32(root_, 2, 2);
  Schema_AddInt32(root_, 2, 3);
  Schema_AddInt32(root_, 3, 4);
  EXPECT_EQ(Schema_GetInt32(root_, 2), 3);
  Schema_ClearField(root_, 2);
  EXPECT_EQ(FieldIds(root_), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(Schema_GetInt32Count(root_, 2), 0u);
  EXPECT_EQ(Schema_GetInt32(root_, 3), 4);
  Schema_AddInt32(root_, 2, 5);
  EXPECT_EQ(Schema_GetInt32(root_, 2), 5);
  Schema_ClearField(root_, 9);
  EXPECT_EQ(FieldIds(root_), (std::vector<std::uint32_t>{1, 2, 3}));
  Schema_Clear(root_);
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(root_), 0u);
  EXPECT_EQ(Schema_GetInt32(root_, 3), 0);
  EXPECT_EQ(Schema_GetWriteBufferLength(root_), 0u);
}

// A uint32 list of 300, 300 encodes as 4 bytes of values plus one tag byte and one length byte,
// giving the 6 expected. The small list must be sized from its own 2 bytes, giving 4, whether it
// replaces the large list or lands before it as field 0 (6 + 4).
TEST_F(SchemaObjectTest, AVarintListIsSizedFromItsOwnElementsWhereverItLands) {
  static const std::uint32_t kLarge[] = {300, 300};  // 4 bytes
  static const std::uint32_t kSmall[] = {1, 1};      // 2 bytes
  struct Case {
    const char* name;
    std::function<void(Schema_Object*)> prepare;
    std::uint32_t field;
    std::uint32_t expected_length;
  };
  const std::vector<Case> cases = {
      {"after Clear", [](auto* o) { Schema_Clear(o); }, 1, 4},
      {"after ClearField", [](auto* o) { Schema_ClearField(o, 1); }, 1, 4},
      {"before higher ids", [](auto*) {}, 0, 6 + 4},
  };
  for (const auto& c : cases) {
    Schema_Object* object = NewObject();
    Schema_AddUint32List(object, 1, kLarge, 2);
    EXPECT_EQ(Schema_GetWriteBufferLength(object), 6u);
    c.prepare(object);
    Schema_AddUint32List(object, c.field, kSmall, 2);
    EXPECT_EQ(Schema_GetWriteBufferLength(object), c.expected_length) << c.name;
    EXPECT_EQ(Serialize(object).size(), c.expected_length) << c.name;
  }
}

// Objects made by AddObject (and an arena's root) keep what scalar and
// object adds in ascending id order give them in their encoding alone until
// they are read or changed otherwise; an object made by AllocateObject holds
// entries from its first add. Both must read and encode alike after any mix
// of adds, reads and changes.
TEST_F(SchemaObjectTest, ObjectsKeepingAddsInTheirEncodingReadAndEncodeAsOnesWithEntries) {
  const std::uint8_t text[] = {'a', 'b', 'c'};
  const std::uint8_t field_2_is_7[] = {0x10, 0x07};
  const std::int64_t list[] = {4, 5, 6};
  // Returns the child so a case can nest one object inside another.
  const auto nested = [](Schema_Object* object, std::uint32_t field_id, std::int64_t value) {
    Schema_Object* child = Schema_AddObject(object, field_id);
    Schema_AddInt64(child, 1, value);
    Schema_AddDouble(child, 2, 0.5);
    return child;
  };
  struct Case {
    const char* name;
    std::function<void(Schema_Object*)> build;
  };
  // Every case runs once on a root that keeps adds in its encoding (a) and once on an allocated
  // object that holds entries (b).
  const Case cases[] = {
      {"scalars and objects interleaved",
       [&](Schema_Object* o) {
         Schema_AddInt64(o, 1, 9000000000);
         Schema_AddFloat(o, 2, 1.5f);
         Schema_AddSint32(o, 3, -7);
         nested(o, 4, 40);
         Schema_AddBool(o, 5, 1);
         nested(o, 6, 60);
         nested(o, 6, 61);
         Schema_AddFixed64(o, 20, 5);
       }},
      {"objects first, then scalars",
       [&](Schema_Object* o) {
         nested(o, 1, 10);
         nested(o, 1, 11);
         Schema_AddUint32(o, 2, 300);
       }},
      {"objects only, nested twice",
       [&](Schema_Object* o) { nested(nested(o, 3, 30), 7, 70); }},
      {"a stream that outgrows its first room",
       [&](Schema_Object* o) {
         for (std::uint32_t id = 1; id <= 60; ++id) Schema_AddDouble(o, id, id * 1.25);
         nested(o, 61, 1);
         for (std::uint32_t id = 62; id <= 70; ++id) Schema_AddInt64(o, id, -1);
       }},
      {"field 0 first",
       [&](Schema_Object* o) {
         Schema_AddInt32(o, 0, 3);
         Schema_AddInt32(o, 1, 4);
       }},
      {"an id added twice, then the next",
       [&](Schema_Object* o) {
         Schema_AddInt32(o, 5, 1);
         Schema_AddInt32(o, 5, 2);
         Schema_AddInt32(o, 6, 3);
       }},
      {"ids descending",
       [&](Schema_Object* o) {
         Schema_AddInt32(o, 5, 1);
         Schema_AddInt32(o, 3, 2);
         nested(o, 4, 3);
         nested(o, 2, 4);
       }},
      {"a scalar after an object of the same id",
       [&](Schema_Object* o) {
         nested(o, 4, 1);
         Schema_AddInt32(o, 4, 2);
       }},
      {"read in the middle, then more adds",
       [&](Schema_Object* o) {
         Schema_AddInt32(o, 1, 1);
         Schema_Object* child = nested(o, 2, 2);
         EXPECT_EQ(Schema_GetInt32(o, 1), 1);
         EXPECT_EQ(Schema_GetInt64(child, 1), 2);
         Schema_AddInt32(child, 3, 3);
         Schema_AddInt32(o, 3, 3);
         nested(o, 4, 4);
       }},
      {"cleared in the middle",
       [&](Schema_Object* o) {
         Schema_AddInt32(o, 1, 1);
         nested(o, 2, 2);
         Schema_Clear(o);
         Schema_AddInt32(o, 3, 3);
         nested(o, 4, 4);
       }},
      {"a field cleared",
       [&](Schema_Object* o) {
         Schema_AddInt32(o, 1, 1);
         nested(o, 2, 2);
         Schema_AddInt32(o, 3, 3);
         Schema_ClearField(o, 2);
       }},
      {"bytes and lists among them",
       [&](Schema_Object* o) {
         Schema_AddInt32(o, 1, 1);
         Schema_AddBytes(o, 2, text, sizeof(text));
         Schema_AddInt32(o, 3, 3);
         Schema_AddInt64List(o, 4, list, 3);
         Schema_AddInt32(o, 5, 5);
       }},
      {"a buffer merged in",
       [&](Schema_Object* o) {
         Schema_AddInt32(o, 1, 1);
         Schema_AddInt32(o, 3, 3);
         EXPECT_TRUE(Schema_MergeFromBuffer(o, field_2_is_7, sizeof(field_2_is_7)));
         Schema_AddInt32(o, 4, 4);
       }},
      {"copied from an object that keeps its adds",
       [&](Schema_Object* o) {
         Schema_Object* source = Schema_AddObject(Schema_AllocateObject(o), 1);
         Schema_AddInt32(source, 2, 2);
         nested(source, 3, 3);
         Schema_AddInt32(o, 1, 1);
         Schema_ShallowCopy(source, o);
         Schema_AddInt32(o, 9, 9);
       }},
      {"several occurrences merged by a read",
       [&](Schema_Object* o) {
         nested(o, 1, 1);
         nested(o, 1, 2);
         EXPECT_EQ(Schema_GetInt64(Schema_GetObject(o, 1), 1), 2);
         Schema_AddInt32(o, 2, 2);
       }},
  };
  // For each id, records the int64 count, last int64, last fixed64 and object count, so each wire
  // kind's view is compared between the two objects.
  const auto read_all = [](Schema_Object* object) {
    std::vector<std::int64_t> values;
    std::vector<std::uint32_t> ids(Schema_GetUniqueFieldIdCount(object));
    Schema_GetUniqueFieldIds(object, ids.data());
    for (const std::uint32_t id : ids) {
      values.push_back(id);
      values.push_back(Schema_GetInt64Count(object, id));
      values.push_back(Schema_GetInt64(object, id));
      values.push_back(static_cast<std::int64_t>(Schema_GetFixed64(object, id)));
      values.push_back(Schema_GetObjectCount(object, id));
    }
    return values;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PbioArenaPtr kept = PbioMakeArena();
    PbioArenaPtr with_entries = PbioMakeArena();
    Schema_Object* a = Arena::RootObject(kept.get());
    Schema_Object* b = Schema_AllocateObject(Arena::RootObject(with_entries.get()));
    c.build(a);
    c.build(b);
    // Encoded first (before any read makes the entries), then read.
    const Bytes encoded = Serialize(a);
    EXPECT_EQ(encoded, Serialize(b));
    EXPECT_EQ(read_all(a), read_all(b));
    EXPECT_EQ(Serialize(a), encoded);
    // Parsed back, the encoding reads as the object did.
    PbioArenaPtr parsed = PbioMakeArena();
    Schema_Object* copy = Arena::RootObject(parsed.get());
    ASSERT_TRUE(Schema_MergeFromBuffer(copy, encoded.data(), static_cast<std::uint32_t>(encoded.size())));
    EXPECT_EQ(FieldIds(copy), FieldIds(a));
    // Nested objects, each read as a whole.
    for (const std::uint32_t id : FieldIds(a)) {
      const std::uint32_t n = Schema_GetObjectCount(a, id);
      // Fields with no objects, or still holding bytes, are skipped. Only objects that can be
      // indexed directly are compared.
      if (n == 0 || Schema_GetBytesCount(a, id) != 0) continue;
      for (std::uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(read_all(Schema_IndexObject(a, id, i)), read_all(Schema_IndexObject(b, id, i)))
            << "field " << id << " occurrence " << i;
      }
    }
    EXPECT_EQ(Schema_GetError(a), nullptr);
  }
}

// Even a zero-length buffer is a non-null pointer. The larger lengths exceed the first block, and
// memset writes every byte of each buffer.
TEST_F(SchemaObjectTest, AllocatedBuffersAreAlignedAndLiveInTheArena) {
  std::uint8_t* empty = Schema_AllocateBuffer(root_, 0);
  EXPECT_NE(empty, nullptr);
  for (std::uint32_t length : {1u, 7u, 5000u, 100000u}) {
    std::uint8_t* buffer = Schema_AllocateBuffer(root_, length);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % 8, 0u);
    std::memset(buffer, 0xAB, length);
  }
  // An allocated object belongs to root_'s arena and starts with no fields.
  Schema_Object* other = Schema_AllocateObject(root_);
  EXPECT_EQ(other->arena, arena_.get());
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(other), 0u);
}

// The encoding of varint fields (id, value), in the order given.
Bytes VarintFields(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& fields) {
  Bytes out;
  const auto put = [&out](std::uint64_t value) {
    for (; value >= 0x80; value >>= 7) out.push_back(static_cast<std::uint8_t>(value | 0x80));
    out.push_back(static_cast<std::uint8_t>(value));
  };
  for (const auto& [id, value] : fields) {
    put(std::uint64_t{id} << 3);
    put(value);
  }
  return out;
}

// The last value of a field as the list read gives it (0 when it has none),
// which a get must agree with.
std::int64_t LastListedInt64(Schema_Object* object, std::uint32_t field_id) {
  std::vector<std::int64_t> values(Schema_GetInt64Count(object, field_id));
  Schema_GetInt64List(object, field_id, values.data());
  return values.empty() ? 0 : values.back();
}

TEST_F(SchemaObjectTest, GetsOfADecodedObjectFollowEveryLaterChange) {
  // Decoded objects whose first ids are 1, 2, ... read those fields without
  // a search; each change here must leave the gets reading the field's last
  // value all the same, for objects decoded as a root and as nested bytes.
  using Fields = std::vector<std::pair<std::uint32_t, std::uint64_t>>;
  // The encodings cover dense ids from 1, a gap after 3, a repeated id, ids out of order, ids
  // starting at 0 and at 2, and an empty encoding.
  const Fields encodings[] = {
      {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}},
      {{1, 10}, {2, 20}, {3, 30}},
      {{1, 10}, {2, 20}, {3, 30}, {10, 100}, {11, 110}},
      {{1, 10}, {2, 20}, {2, 21}, {3, 30}},
      {{3, 30}, {1, 10}, {2, 20}},
      {{0, 5}, {1, 10}, {2, 20}},
      {{2, 20}, {3, 30}},
      {},
  };
  const std::int64_t list[] = {7, 8};
  const std::uint8_t packed[] = {0x05};
  // Each change gets the decoded object and `other`, an allocated object holding int64 fields 1 to
  // 3. The first change does nothing, as a baseline.
  const std::function<void(Schema_Object*, Schema_Object*)> changes[] = {
      [](Schema_Object*, Schema_Object*) {},
      [](Schema_Object* o, Schema_Object*) { Schema_AddInt64(o, 2, 99); },
      [](Schema_Object* o, Schema_Object*) { Schema_AddInt64(o, 5, 99); },
      [](Schema_Object* o, Schema_Object*) { Schema_AddInt64(o, 11, 99); },
      [](Schema_Object* o, Schema_Object*) { Schema_AddInt64(o, 12, 99); },
      [&](Schema_Object* o, Schema_Object*) { Schema_AddInt64List(o, 1, list, 2); },
      [&](Schema_Object* o, Schema_Object*) { Schema_AddBytes(o, 3, packed, sizeof(packed)); },
      [](Schema_Object* o, Schema_Object*) { Schema_AddInt64(Schema_AddObject(o, 2), 1, 1); },
      [](Schema_Object* o, Schema_Object*) { Schema_ClearField(o, 2); },
      [](Schema_Object* o, Schema_Object*) {
        Schema_Clear(o);
        Schema_AddInt64(o, 3, 99);
      },
      [](Schema_Object* o, Schema_Object* other) { Schema_ShallowCopy(other, o); },
      [](Schema_Object* o, Schema_Object* other) { Schema_ShallowCopyField(other, o, 2); },
      [](Schema_Object* o, Schema_Object*) {
        const Bytes again = VarintFields({{1, 11}, {2, 22}});
        Schema_MergeFromBuffer(o, again.data(), static_cast<std::uint32_t>(again.size()));
      },
  };
  for (const Fields& fields : encodings) {
    const Bytes encoded = VarintFields(fields);
    for (std::size_t change = 0; change < std::size(changes); ++change) {
      for (const bool nested : {false, true}) {
        PbioArenaPtr arena = PbioMakeArena();
        Schema_Object* root = Arena::RootObject(arena.get());
        Schema_Object* object;
        if (nested) {
          Schema_AddBytes(root, 1, encoded.data(), static_cast<std::uint32_t>(encoded.size()));
          object = Schema_GetObject(root, 1);
        } else {
          object = root;
          ASSERT_TRUE(Schema_MergeFromBuffer(object, encoded.data(),
                                             static_cast<std::uint32_t>(encoded.size())));
        }
        Schema_Object* other = Schema_AllocateObject(root);
        Schema_AddInt64(other, 1, 61);
        Schema_AddInt64(other, 2, 62);
        Schema_AddInt64(other, 3, 63);
        // Reading ids 0 to 12 first makes sure any state left by earlier reads exists before the
        // change runs.
        for (std::uint32_t id = 0; id <= 12; ++id) Schema_GetInt64(object, id);
        changes[change](object, other);
        for (std::uint32_t id = 0; id <= 12; ++id) {
          EXPECT_EQ(Schema_GetInt64(object, id), LastListedInt64(object, id))
              << "encoding of " << fields.size() << " fields, change " << change << ", nested "
              << nested << ", field " << id;
        }
      }
    }
  }
}

// Object i holds ids 1 to 1 + i % 40, each with value i * 1000 + id. The object at index 300 holds
// 5000 fields.
TEST_F(SchemaObjectTest, NestedObjectsDecodeAcrossBlockBoundariesAndBeyondABlock) {
  // Many nested objects one after another, so that some find the arena's
  // block too full for them, and one larger than a block gives them.
  std::vector<Bytes> encodings;
  for (std::uint32_t i = 0; i < 300; ++i) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> fields;
    for (std::uint32_t id = 1; id <= 1 + i % 40; ++id) fields.emplace_back(id, i * 1000 + id);
    encodings.push_back(VarintFields(fields));
  }
  std::vector<std::pair<std::uint32_t, std::uint64_t>> large;
  for (std::uint32_t id = 1; id <= 5000; ++id) large.emplace_back(id, id);
  encodings.push_back(VarintFields(large));
  for (const Bytes& encoded : encodings) {
    Schema_AddBytes(root_, 1, encoded.data(), static_cast<std::uint32_t>(encoded.size()));
  }
  for (std::uint32_t i = 0; i < 300; ++i) {
    Schema_Object* nested = Schema_IndexObject(root_, 1, i);
    ASSERT_EQ(Schema_GetUniqueFieldIdCount(nested), 1 + i % 40) << i;
    for (std::uint32_t id = 1; id <= 1 + i % 40; ++id) {
      ASSERT_EQ(Schema_GetUint64(nested, id), i * 1000 + id) << i << " " << id;
    }
    // Appends after the decode find the entries where the decode left them.
    Schema_AddUint64(nested, 100, i);
    Schema_AddUint64(nested, 1, i);
    ASSERT_EQ(Schema_GetUint64(nested, 100), i);
    ASSERT_EQ(Schema_GetUint64(nested, 1), i);
  }
  Schema_Object* nested = Schema_IndexObject(root_, 1, 300);
  ASSERT_EQ(Schema_GetUniqueFieldIdCount(nested), 5000u);
  for (std::uint32_t id = 1; id <= 5000; ++id) ASSERT_EQ(Schema_GetUint64(nested, id), id);
  EXPECT_EQ(Schema_GetError(root_), nullptr);
}

// 7919 shares no factor with 500, so (i * 7919) % 500 + 1 visits each id from 1 to 500 exactly
// once. Each id gets id * 2 and then id * 3, and the reads go in descending order.
TEST_F(SchemaObjectTest, ManyFieldsAddedOutOfOrderStaySortedAndReadable) {
  // Ids added in a scrambled order: every add inserts, every read looks up.
  constexpr std::uint32_t kFields = 500;
  for (std::uint32_t i = 0; i < kFields; ++i) {
    const std::uint32_t id = (i * 7919u) % kFields + 1;
    Schema_AddUint32(root_, id, id * 2);
    Schema_AddUint32(root_, id, id * 3);
  }
  for (std::uint32_t id = kFields; id >= 1; --id) {
    ASSERT_EQ(Schema_GetUint32(root_, id), id * 3) << id;
    ASSERT_EQ(Schema_IndexUint32(root_, id, 0), id * 2) << id;
  }
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(root_), kFields);
}

}  // namespace
