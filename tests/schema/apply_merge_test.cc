// Field chunks, applying updates to data, merging updates and default field
// values.

#include "schema/apply_merge.h"

#include <gtest/gtest.h>

#include <vector>

#include "schema/handle_test_support.h"

namespace {

using ApplyMergeTest = CountedTest;

// RAII owners for the C handles of one test.
struct Data {
  // Creates a component-data handle along with the struct and destroys it with the struct.
  // fields() points into that handle and is valid only while the handle lives.
  Schema_ComponentData* handle = Schema_CreateComponentData();
  ~Data() { Schema_DestroyComponentData(handle); }
  Schema_Object* fields() const { return Schema_GetComponentDataFields(handle); }
};
struct Update {
  // Holds a component update with the same ownership as Data, and exposes its field object, its
  // event object and its cleared-field ids.
  Schema_ComponentUpdate* handle = Schema_CreateComponentUpdate();
  ~Update() { Schema_DestroyComponentUpdate(handle); }
  Schema_Object* fields() const { return Schema_GetComponentUpdateFields(handle); }
  Schema_Object* events() const { return Schema_GetComponentUpdateEvents(handle); }
  std::vector<std::uint32_t> cleared() const {
    // Sizes the vector from the cleared count, then lets the C call fill it.
    std::vector<std::uint32_t> ids(Schema_GetComponentUpdateClearedFieldCount(handle));
    Schema_GetComponentUpdateClearedFieldList(handle, ids.data());
    return ids;
  }
};

// Copies a span into a vector so gtest can compare and print it.
std::vector<std::uint8_t> Bytes(PbioByteSpan span) { return {span.begin(), span.end()}; }

// ---------------------------------------------------------------------------
// Applying

TEST_F(ApplyMergeTest, ApplyReplacesSetFieldsAndRemovesClearedOnes) {
  Data data;
  Schema_AddUint32(data.fields(), 1, 3);
  Schema_AddUint32(data.fields(), 2, 4);
  Schema_AddUint32(data.fields(), 3, 7);
  Update update;
  Schema_AddUint32(update.fields(), 1, 5);
  Schema_AddComponentUpdateClearedField(update.handle, 2);

  // Apply returns 1 on success. Field 1 ends as [5] alone, not [3, 5]. Field 2 is removed by the
  // clear, and field 3, untouched by the update, stays 7.
  EXPECT_EQ(Schema_ApplyComponentUpdateToData(update.handle, data.handle), 1);
  EXPECT_EQ(FieldIdsOf(data.fields()), (std::vector<std::uint32_t>{1, 3}));
  EXPECT_EQ(Uint32ListOf(data.fields(), 1), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(Schema_GetUint32(data.fields(), 3), 7u);
}

TEST_F(ApplyMergeTest, ApplyReplacesAListRatherThanExtendingIt) {
  Data data;
  const std::uint32_t list[] = {1, 2};
  Schema_AddUint32List(data.fields(), 1, list, 2);
  Update update;
  Schema_AddUint32(update.fields(), 1, 9);
  // The update's single value replaces the whole list [1, 2], giving [9].
  EXPECT_EQ(Schema_ApplyComponentUpdateToData(update.handle, data.handle), 1);
  EXPECT_EQ(Uint32ListOf(data.fields(), 1), (std::vector<std::uint32_t>{9}));
}

TEST_F(ApplyMergeTest, ApplyOfAFieldBothSetAndClearedKeepsTheValue) {
  Data data;
  Schema_AddUint32(data.fields(), 4, 1);
  Update update;
  Schema_AddUint32(update.fields(), 4, 2);
  Schema_AddComponentUpdateClearedField(update.handle, 4);
  // With field 4 both set and cleared in one update, the set value is applied and the field stays.
  EXPECT_EQ(Schema_ApplyComponentUpdateToData(update.handle, data.handle), 1);
  EXPECT_EQ(Uint32ListOf(data.fields(), 4), (std::vector<std::uint32_t>{2}));
}

TEST_F(ApplyMergeTest, ApplyIgnoresEvents) {
  Data data;
  Schema_AddUint32(data.fields(), 1, 3);
  const std::vector<std::uint8_t> before = EncodeForTest(data.fields());
  Update update;
  // An event object on the update leaves the data's encoding byte for byte as it was.
  Schema_AddUint32(Schema_AddObject(update.events(), 1), 1, 8);
  EXPECT_EQ(Schema_ApplyComponentUpdateToData(update.handle, data.handle), 1);
  EXPECT_EQ(EncodeForTest(data.fields()), before);
}

TEST_F(ApplyMergeTest, ApplyOfAnUpdateTooLargeToSplitChangesNothing) {
  Data data;
  Schema_AddUint32(data.fields(), 1, 3);
  const std::vector<std::uint8_t> before = EncodeForTest(data.fields());
  Update update;
  Schema_AddUint32(update.fields(), 1, 5);
  // AddHugeBytes gives field 2 a value too large to split. Apply then returns 0 and leaves data
  // unchanged, including the 5 for field 1, so nothing is applied in part.
  AddHugeBytes(update.fields(), 2);
  EXPECT_EQ(Schema_ApplyComponentUpdateToData(update.handle, data.handle), 0);
  EXPECT_EQ(EncodeForTest(data.fields()), before);
}

// ---------------------------------------------------------------------------
// Merging

TEST_F(ApplyMergeTest, MergeReplacesTargetFieldsAndAppendsEvents) {
  Update a;
  Schema_AddUint32(a.fields(), 1, 5);
  Schema_AddUint32(Schema_AddObject(a.events(), 1), 1, 100);  // E1
  Schema_AddComponentUpdateClearedField(a.handle, 3);
  Update b;
  Schema_AddUint32(b.fields(), 1, 3);
  Schema_AddUint32(b.fields(), 2, 4);
  Schema_AddUint32(Schema_AddObject(b.events(), 1), 1, 200);  // E2

  // Merging a into b works as follows. a's set fields replace b's, so field 1 becomes [5], not [3,
  // 5]. b's other fields stay, a's clears join b's, and a's events follow b's, so b's events read
  // E2 then E1.
  EXPECT_EQ(Schema_MergeComponentUpdateIntoUpdate(a.handle, b.handle), 1);
  EXPECT_EQ(FieldIdsOf(b.fields()), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(Uint32ListOf(b.fields(), 1), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(Schema_GetUint32(b.fields(), 2), 4u);
  EXPECT_EQ(b.cleared(), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(Schema_IsComponentUpdateFieldCleared(b.handle, 3), 1);
  ASSERT_EQ(Schema_GetObjectCount(b.events(), 1), 2u);
  EXPECT_EQ(Schema_GetUint32(Schema_IndexObject(b.events(), 1, 0), 1), 200u);
  EXPECT_EQ(Schema_GetUint32(Schema_IndexObject(b.events(), 1, 1), 1), 100u);

  // The merge moves a's fields and events out, leaving them empty, but a keeps its cleared list.
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(a.fields()), 0u);
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(a.events()), 0u);
  EXPECT_EQ(a.cleared(), (std::vector<std::uint32_t>{3}));
}

TEST_F(ApplyMergeTest, MergeLetsTheLaterSetOrClearWin) {
  {
    Update a;
    Schema_AddComponentUpdateClearedField(a.handle, 2);
    Update b;
    Schema_AddUint32(b.fields(), 2, 4);
    // a clears field 2, which b had set: the clear wins and b's value is removed.
    EXPECT_EQ(Schema_MergeComponentUpdateIntoUpdate(a.handle, b.handle), 1);
    EXPECT_EQ(Schema_GetUint32Count(b.fields(), 2), 0u);
    EXPECT_EQ(b.cleared(), (std::vector<std::uint32_t>{2}));
  }
  {
    Update a;
    Schema_AddUint32(a.fields(), 3, 6);
    Update b;
    Schema_AddComponentUpdateClearedField(b.handle, 3);
    // a sets field 3, which b had cleared: the set wins and b's clear is dropped.
    EXPECT_EQ(Schema_MergeComponentUpdateIntoUpdate(a.handle, b.handle), 1);
    EXPECT_EQ(Schema_GetUint32(b.fields(), 3), 6u);
    EXPECT_EQ(Schema_IsComponentUpdateFieldCleared(b.handle, 3), 0);
    EXPECT_TRUE(b.cleared().empty());
  }
}

// A merge that cannot split either update leaves both as they were.
TEST_F(ApplyMergeTest, MergeOfAnUpdateTooLargeToSplitChangesNothing) {
  enum class Fault { kTooLargeInUpdate, kTooLargeInTarget };
  for (const Fault fault : {Fault::kTooLargeInUpdate, Fault::kTooLargeInTarget}) {
    Update a;
    Schema_AddUint32(a.fields(), 1, 5);
    Schema_AddObject(a.events(), 1);
    Update b;
    Schema_AddUint32(b.fields(), 2, 4);
    Schema_AddComponentUpdateClearedField(b.handle, 7);
    // The oversized value sits either in a's fields or in b's events. Either way the merge returns
    // 0 and both updates keep what they held.
    if (fault == Fault::kTooLargeInUpdate) AddHugeBytes(a.fields(), 9);
    if (fault == Fault::kTooLargeInTarget) AddHugeBytes(b.events(), 9);
    Schema_Object* target_fields = b.fields();

    EXPECT_EQ(Schema_MergeComponentUpdateIntoUpdate(a.handle, b.handle), 0);
    EXPECT_EQ(Schema_GetUint32(a.fields(), 1), 5u);
    EXPECT_EQ(Schema_GetObjectCount(a.events(), 1), 1u);
    // b keeps the same field object, not a rebuilt one.
    EXPECT_EQ(b.fields(), target_fields);
    EXPECT_EQ(FieldIdsOf(b.fields()), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(b.cleared(), (std::vector<std::uint32_t>{7}));
  }
}

// ---------------------------------------------------------------------------
// Chunks

TEST_F(ApplyMergeTest, ChunksAreTheEncodingOfEachFieldAscending) {
  auto message = CreateOwnedPbioMessage();
  Schema_Object* object = message.Root().object;
  Schema_AddUint32(object, 3, 1);
  Schema_AddUint32(object, 1, 2);
  Schema_AddUint32(object, 1, 3);
  // Two chunks are already present to show that extraction replaces the list rather than appending
  // to it.
  FieldChunkList chunks(2);  // replaced
  ASSERT_TRUE(ExtractFieldChunks(message.Root(), chunks));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].field_id, 1u);
  ASSERT_EQ(chunks[0].pieces.size(), 1u);
  // Both values of field 1 sit in a single piece. Field 3, though added first, comes after field
  // 1, because chunks run in ascending id order.
  EXPECT_EQ(Bytes(chunks[0].pieces[0]), (std::vector<std::uint8_t>{0x0A, 0x02, 0x02, 0x03}));
  EXPECT_EQ(chunks[1].field_id, 3u);
  EXPECT_EQ(Bytes(chunks[1].pieces[0]), (std::vector<std::uint8_t>{0x18, 0x01}));
  // The chunks own their bytes.
  message.Reset();
  // After the message is reset, TakeBytes still yields field 3's encoding, so the chunk does not
  // rely on the message's memory.
  EXPECT_EQ(chunks[1].TakeBytes(), (PbioByteVector{0x18, 0x01}));
}

TEST_F(ApplyMergeTest, AFieldOfOnlyEmptyListsGivesAClearedChunk) {
  auto message = CreateOwnedPbioMessage();
  // An empty list gives a chunk with no pieces. Rebuilding an update from that chunk marks field 7
  // as cleared with no value.
  Schema_AddUint32List(message.Root().object, 7, nullptr, 0);
  FieldChunkList fields;
  ASSERT_TRUE(ExtractFieldChunks(message.Root(), fields));
  ASSERT_EQ(fields.size(), 1u);
  EXPECT_EQ(fields[0].field_id, 7u);
  EXPECT_TRUE(fields[0].pieces.empty());

  FieldChunkList events;
  Result<Schema_ComponentUpdate> update = BuildComponentUpdateFromChunks(fields, events);
  ASSERT_TRUE(update);
  EXPECT_TRUE(update.Value().IsFieldCleared(7));
  EXPECT_EQ(update.Value().ClearedFieldCount(), 1u);
}

TEST_F(ApplyMergeTest, ExtractingAFieldOfTwoGibibytesFails) {
  auto message = CreateOwnedPbioMessage();
  Schema_AddUint32(message.Root().object, 1, 1);
  AddHugeBytes(message.Root().object, 2);
  Schema_AddUint32(message.Root().object, 3, 1);
  FieldChunkList chunks;
  // Extraction stops at field 2, whose serialized length passes 2GiB, and the result carries this
  // message. Field 1, extracted before it, remains in chunks, and field 3 is absent.
  Result<> extracted = ExtractFieldChunks(message.Root(), chunks);
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.Error().message,
            "failed to extract fields out of component data: serialized length of a field "
            "exceeds the 2GiB maximum");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].field_id, 1u);

  Update update;
  AddHugeBytes(update.events(), 1);
  FieldChunkList field_chunks;
  FieldChunkList event_chunks;
  // Splitting an update fails the same way when the oversized value is in its events.
  EXPECT_FALSE(SplitComponentUpdate(*update.handle, field_chunks, event_chunks));
}

TEST_F(ApplyMergeTest, SplitAddsAClearedChunkOnlyForFieldsWithoutValues) {
  Update update;
  Schema_AddUint32(update.fields(), 3, 1);
  Schema_AddUint32(update.fields(), 1, 1);
  Schema_AddComponentUpdateClearedField(update.handle, 3);
  Schema_AddComponentUpdateClearedField(update.handle, 5);
  FieldChunkList fields;
  FieldChunkList events;
  // Field 3, both set and cleared, gets a chunk with its value. Field 5, only cleared, gets an
  // empty chunk. Field 1 just has its value. Ids come out ascending: 1, 3, 5.
  ASSERT_TRUE(SplitComponentUpdate(*update.handle, fields, events));
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].field_id, 1u);
  EXPECT_EQ(fields[1].field_id, 3u);
  EXPECT_FALSE(fields[1].pieces.empty());
  EXPECT_EQ(fields[2].field_id, 5u);
  EXPECT_TRUE(fields[2].pieces.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(ApplyMergeTest, TakeBytesJoinsPiecesAndMovesTheFirstOwnedBuffer) {
  FieldChunk chunk;
  PbioByteVector owned;
  // Capacity 4 leaves room for the borrowed piece's two bytes, which the test expects TakeBytes to
  // append into this same buffer.
  owned.reserve(4);
  owned.assign({0x08, 0x01});
  const unsigned char* first = owned.data();
  chunk.AddOwnedPiece(std::move(owned));
  static const unsigned char kBorrowed[] = {0x08, 0x02};
  chunk.pieces.emplace_back(kBorrowed, 2);
  // Each piece is paired with an owned_buffers entry, left empty for borrowed bytes.
  chunk.owned_buffers.emplace_back();

  // TakeBytes joins the pieces into the moved first owned buffer, then empties both lists.
  PbioByteVector bytes = chunk.TakeBytes();
  EXPECT_EQ(bytes, (PbioByteVector{0x08, 0x01, 0x08, 0x02}));
  EXPECT_TRUE(chunk.pieces.empty());
  EXPECT_TRUE(chunk.owned_buffers.empty());
  EXPECT_EQ(bytes.data(), first);  // moved, with room for the rest

  FieldChunk empty;
  empty.pieces.emplace_back(kBorrowed, 0);
  empty.owned_buffers.emplace_back();
  // A chunk whose only piece is zero bytes long gives empty bytes and is left as it was.
  EXPECT_TRUE(empty.TakeBytes().empty());
  EXPECT_EQ(empty.pieces.size(), 1u);  // nothing to take: unchanged
}

TEST_F(ApplyMergeTest, FlattenMakesSeveralPiecesOneOwnedPiece) {
  FieldChunk chunk;
  static const unsigned char kFirst[] = {0x08, 0x01};
  chunk.pieces.emplace_back(kFirst, 2);
  chunk.owned_buffers.emplace_back();
  // With one piece, Flatten returns that piece's own bytes without copying.
  EXPECT_EQ(chunk.Flatten().data(), kFirst);  // one piece: itself

  chunk.AddOwnedPiece(PbioByteVector{0x10, 0x02});
  // With two pieces, Flatten copies them into one new owned buffer, which becomes the chunk's only
  // piece, and the returned span points into it.
  const PbioByteSpan flat = chunk.Flatten();
  EXPECT_EQ(Bytes(flat), (std::vector<std::uint8_t>{0x08, 0x01, 0x10, 0x02}));
  ASSERT_EQ(chunk.pieces.size(), 1u);
  ASSERT_TRUE(chunk.owned_buffers[0].has_value());
  EXPECT_EQ(chunk.owned_buffers[0]->data(), flat.data());
  // A chunk with no pieces flattens to an empty span.
  EXPECT_TRUE(FieldChunk{}.Flatten().empty());
}

TEST_F(ApplyMergeTest, ReplacingChunksKeepsTheOthersInOrderAndAppends) {
  auto ids = [](const FieldChunkList& list) {
    std::vector<std::uint32_t> out;
    for (const FieldChunk& chunk : list) out.push_back(chunk.field_id);
    return out;
  };
  FieldChunkList into(4);
  into[0].field_id = 1;
  into[1].field_id = 2;
  into[2].field_id = 3;
  into[3].field_id = 2;
  FieldChunkList from(2);
  from[0].field_id = 2;
  from[1].field_id = 5;
  // Every chunk in into whose id appears in from is removed, both 2s included. The others keep
  // their order (1, 3), and from's chunks are appended (2, 5).
  ReplaceFieldChunksById(std::move(from), into);
  EXPECT_EQ(ids(into), (std::vector<std::uint32_t>{1, 3, 2, 5}));
}

TEST_F(ApplyMergeTest, RebuildOfAnUndecodableChunkFails) {
  FieldChunkList fields(1);
  fields[0].field_id = 1;
  fields[0].AddOwnedPiece(PbioByteVector{0x0B});
  FieldChunkList events;
  // A one-byte piece that does not decode as an object makes the rebuild fail with the reader's
  // error message.
  Result<Schema_ComponentUpdate> update = BuildComponentUpdateFromChunks(fields, events);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.Error().message, "encountered invalid wire type while reading object");
}

// ---------------------------------------------------------------------------
// Default values

TEST_F(ApplyMergeTest, DefaultFieldValuesByType) {
  using B = std::vector<std::uint8_t>;
  // Expected encodings at field 4, named by kind: a varint, a fixed64 and a fixed32 of zero, and
  // an empty value.
  const B kVarint = {0x20, 0x00};
  const B kFixed64 = {0x21, 0, 0, 0, 0, 0, 0, 0, 0};
  const B kFixed32 = {0x25, 0, 0, 0, 0};
  const B kEmpty = {0x22, 0x00};
  struct Case {
    FieldValueType type;
    B bytes;
  };
  // The first two members of FieldValueType take precedence over primitive. With both true the
  // default is a varint whatever primitive says; with only the second true it is empty. Otherwise
  // primitive picks the kind, and 17 writes nothing.
  const Case cases[] = {
      {{true, true, 0}, kVarint},  // the enum reference is tested first
      {{false, true, 0}, kEmpty},
      {{false, false, 0}, kFixed64},  {{false, false, 1}, kFixed32},
      {{false, false, 2}, kVarint},   {{false, false, 3}, kVarint},
      {{false, false, 4}, kVarint},   {{false, false, 5}, kVarint},
      {{false, false, 6}, kVarint},   {{false, false, 7}, kVarint},
      {{false, false, 8}, kFixed32},  {{false, false, 9}, kFixed64},
      {{false, false, 10}, kFixed32}, {{false, false, 11}, kFixed64},
      {{false, false, 12}, kVarint},  {{false, false, 13}, kEmpty},
      {{false, false, 14}, kEmpty},   {{false, false, 15}, kVarint},
      {{false, false, 16}, kEmpty},   {{false, false, 17}, B{}},
  };
  auto scratch = CreateOwnedPbioMessage();
  Schema_AddUint32(scratch.Root().object, 9, 9);  // cleared before use
  // The same scratch object serves every case.
  for (const Case& c : cases) {
    FieldChunk chunk = WriteDefaultFieldValue(4, c.type, scratch.Root().object);
    EXPECT_EQ(chunk.field_id, 4u);
    // A chunk has one piece exactly when bytes are expected, and none otherwise.
    EXPECT_EQ(chunk.pieces.size(), c.bytes.empty() ? 0u : 1u) << c.type.primitive;
    const PbioByteVector bytes = chunk.TakeBytes();
    EXPECT_EQ(B(bytes.begin(), bytes.end()), c.bytes) << c.type.primitive;
  }
}

}  // namespace
