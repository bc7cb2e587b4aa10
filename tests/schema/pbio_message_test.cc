// Whole-message operations: parse, serialize, deep copy, byte copies into an
// arena, field-id lists, error strings and the owned-message holder.

#include "schema/pbio_message.h"

#include <gtest/gtest.h>

#include <cstring>

#include "schema/handle_test_support.h"

namespace {

using PbioMessageTest = CountedTest;

// Parsing zero bytes still counts as success, and the root object ends up with no field ids at
// all.
TEST_F(PbioMessageTest, ParsingAnEmptySpanGivesAnEmptyMessage) {
  auto message = CreateOwnedPbioMessage();
  EXPECT_TRUE(PbioParseMessage(message.Root(), {}));
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(message.Root().object), 0u);
}

TEST_F(PbioMessageTest, ParseFailureCarriesTheArenaText) {
  auto message = CreateOwnedPbioMessage();
  // A single byte that the parser rejects; the test checks that the failure's message and the
  // error text left on the message's arena are the same string.
  const unsigned char bad[] = {0x0B};
  Result<> parsed = PbioParseMessage(message.Root(), bad);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.Error().message, "encountered invalid wire type while reading object");
  // PbioGetErrorString reads that text back from the message after the failed parse.
  EXPECT_EQ(PbioGetErrorString(message.Root()),
            std::optional<usl::string>("encountered invalid wire type while reading object"));
}

TEST_F(PbioMessageTest, ErrorStringIsEmptyWithoutFailure) {
  auto message = CreateOwnedPbioMessage();
  // With no failed operation there is no error text, so the optional is empty rather than holding
  // an empty string.
  EXPECT_FALSE(PbioGetErrorString(message.Root()).has_value());
}

TEST_F(PbioMessageTest, SerializedBytesHaveTheExactSizeAndParseBack) {
  auto message = CreateOwnedPbioMessage();
  Schema_Object* object = message.Root().object;
  // Field 3 is an empty nested object and field 2 holds a nested uint64 of 300, so the round trip
  // covers nesting and an object with no fields.
  Schema_AddInt32(object, 1, -1);
  Schema_AddObject(object, 3);
  Schema_AddUint64(Schema_AddObject(object, 2), 1, 300);

  Result<PbioByteVector> bytes = PbioSerializeMessage(message.Root());
  ASSERT_TRUE(bytes);
  // The returned vector matches the computed write length exactly, and its capacity shows it was
  // sized once with no slack.
  EXPECT_EQ(bytes.Value().size(), Schema_GetWriteBufferLength(object));
  EXPECT_EQ(bytes.Value().capacity(), bytes.Value().size());

  // The into-form resizes whatever the vector held.
  PbioByteVector into(100, 0xAA);
  // The target starts with 100 bytes of 0xAA; equality with the fresh result shows the old
  // contents and length are fully replaced.
  ASSERT_TRUE(PbioSerializeMessageInto(message.Root(), into));
  EXPECT_EQ(into, bytes.Value());

  auto parsed = CreateOwnedPbioMessage();
  ASSERT_TRUE(PbioParseMessage(parsed.Root(), bytes.Value()));
  EXPECT_EQ(Schema_GetInt32(parsed.Root().object, 1), -1);
  EXPECT_EQ(Schema_GetUint64(Schema_GetObject(parsed.Root().object, 2), 1), 300u);
  // An empty nested object still parses back as one occurrence of field 3.
  EXPECT_EQ(Schema_GetObjectCount(parsed.Root().object, 3), 1u);
}

TEST_F(PbioMessageTest, SerializingTwoGibibytesFailsAndEmptiesTheVector) {
  auto message = CreateOwnedPbioMessage();
  // The helper adds enough bytes under field 1 to push the serialized length past the 2GiB limit
  // named in the error text.
  AddHugeBytes(message.Root().object, 1);
  const char kText[] = "Pbio serialization failed: serialized length exceeds the 2GiB maximum";

  Result<PbioByteVector> bytes = PbioSerializeMessage(message.Root());
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.Error().message, kText);

  PbioByteVector into(10, 1);
  Result<> written = PbioSerializeMessageInto(message.Root(), into);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.Error().message, kText);
  // On failure the into-form clears the vector instead of leaving its previous 10 bytes.
  EXPECT_TRUE(into.empty());
}

TEST_F(PbioMessageTest, DeepCopyOutlivesTheSourceArena) {
  auto destination = CreateOwnedPbioMessage();
  Schema_AddUint32(destination.Root().object, 9, 1);  // replaced by the copy
  {
    auto source = CreateOwnedPbioMessage();
    Schema_Object* object = source.Root().object;
    std::uint32_t list[] = {1, 2, 300};
    unsigned char text[] = {'a', 'b', 'c'};
    Schema_AddUint32List(object, 1, list, 3);
    Schema_AddBytes(object, 2, text, 3);
    Schema_AddFloat(Schema_AddObject(object, 3), 1, 2.5f);
    // Zeroing the local arrays right after the copy, and the source arena ending with this block,
    // shows the destination holds its own copies.
    ASSERT_TRUE(PbioDeepCopyObject(object, destination.Root().object));
    std::memset(list, 0, sizeof(list));
    std::memset(text, 0, sizeof(text));
  }
  Schema_Object* copy = destination.Root().object;
  // Field 9, set before the copy, is gone, so the destination is overwritten rather than merged.
  EXPECT_EQ(Schema_GetUint32Count(copy, 9), 0u);
  ASSERT_EQ(Uint32ListOf(copy, 1), (std::vector<std::uint32_t>{1, 2, 300}));
  ASSERT_EQ(Schema_GetBytesLength(copy, 2), 3u);
  EXPECT_EQ(std::memcmp(Schema_GetBytes(copy, 2), "abc", 3), 0);
  EXPECT_EQ(Schema_GetFloat(Schema_GetObject(copy, 3), 1), 2.5f);
}

TEST_F(PbioMessageTest, DeepCopyOfTwoGibibytesLeavesTheDestinationUnchanged) {
  auto source = CreateOwnedPbioMessage();
  auto destination = CreateOwnedPbioMessage();
  AddHugeBytes(source.Root().object, 1);
  Schema_AddUint32(destination.Root().object, 9, 7);
  Result<> copied = PbioDeepCopyObject(source.Root().object, destination.Root().object);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.Error().message,
            "Pbio object copy failed: serialized length of the source object exceeds the 2GiB "
            "maximum");
  // The failed copy leaves the destination's existing field untouched.
  EXPECT_EQ(Schema_GetUint32(destination.Root().object, 9), 7u);
}

TEST_F(PbioMessageTest, UniqueFieldIdsAreDistinctAndAscending) {
  auto message = CreateOwnedPbioMessage();
  Schema_Object* object = message.Root().object;
  Schema_AddUint32(object, 10, 1);
  Schema_AddUint32(object, 2, 1);
  Schema_AddUint32(object, 2, 2);
  Schema_AddObject(object, 7);
  // Fields were added as 10, 2, 2 and 7; the list drops the duplicate 2 and comes back sorted, and
  // an object field counts like a scalar one.
  EXPECT_EQ(PbioGetUniqueFieldIdVector(message.Root()), (PbioFieldIdVector{2, 7, 10}));
  // Clearing removes every field, so the id list becomes empty.
  PbioClearMessage(message.Root());
  EXPECT_TRUE(PbioGetUniqueFieldIdVector(message.Root()).empty());
}

TEST_F(PbioMessageTest, BytesCopiedToTheArenaAreIndependentOfTheSource) {
  auto message = CreateOwnedPbioMessage();
  unsigned char source[] = {1, 2, 3, 4, 5};
  const PbioCheckedByteSpan copy = PbioCopyBytesToArenaChecked(message.Root(), source);
  // Zeroing the source after the call shows the span points into arena memory, not at the caller's
  // array.
  std::memset(source, 0, sizeof(source));
  ASSERT_EQ(copy.size(), 5u);
  EXPECT_EQ(copy.data()[4], 5);

  // An empty input still yields a non-null data pointer with size zero.
  const PbioByteSpan empty = PbioCopyBytesToArena(message.Root(), {});
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_NE(empty.data(), nullptr);
}

TEST(PbioCheckedByteSpanDeathTest, NullWithALengthEndsTheProcess) {
  // A checked span built from a null pointer with a nonzero length ends the process.
  EXPECT_DEATH(PbioCheckedByteSpan(nullptr, 3), "");
}

// Derives from PbioMessage and adds nothing, so the holder template is tested with a type other
// than PbioMessage.
struct TypedView : PbioMessage {};

TEST_F(PbioMessageTest, OwnedMessageIsMovedAndDestroyedOnce) {
  auto first = CreateOwnedPbioMessage<TypedView>();
  Schema_AddUint32(first.Root().object, 1, 5);
  const TypedView root = first.Root();
  EXPECT_EQ(root.object, Arena::RootObject(first.arena()));

  OwnedPbioMessage<TypedView> second = std::move(first);
  // After the move the source holder tests false and its root object is null, while the target
  // keeps the same object pointer and data.
  EXPECT_FALSE(first);
  EXPECT_EQ(first.Root().object, nullptr);
  EXPECT_EQ(second.Root().object, root.object);
  EXPECT_EQ(Schema_GetUint32(second.Root().object, 1), 5u);

  // Assigning over a holder releases its arena.
  auto third = CreateOwnedPbioMessage<TypedView>();
  // Snapshot of the fixture's live allocation count; move-assigning into third must free third's
  // own arena, so the count drops.
  const std::size_t live = counting_.live_blocks();
  third = std::move(second);
  EXPECT_LT(counting_.live_blocks(), live);
  EXPECT_EQ(Schema_GetUint32(third.Root().object, 1), 5u);
}

}  // namespace
