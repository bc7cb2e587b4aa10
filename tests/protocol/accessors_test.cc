// The generated accessors: defaults of absent fields, set/add/clear, nested
// and oneof members, maps, the numbered names and BytesToHexString.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/bytes_to_hex.h"
#include "protocol/messages.h"
#include "protocol/numbered_accessors.h"
#include "schema/pbio_message.h"
#include "support/wire_bytes.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;

// Views the text's characters as unsigned bytes without copying, so the span is only usable while
// the string it views is alive.
PbioByteSpan Bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}
// Copies the bytes back into a string so that map values can be compared with EXPECT_EQ.
std::string Text(PbioByteSpan bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
// Serializes the message and returns its wire bytes as a string. A failed serialization is added
// to the test as a failure.
std::string Encode(PbioMessage message) {
  Result<PbioByteVector> bytes = PbioSerializeMessage(message);
  EXPECT_TRUE(bytes);
  return std::string(bytes.Value().begin(), bytes.Value().end());
}

// A freshly created message holds no fields. Scalars read zero with has_ false, bytes read as a
// null, empty span, and maps read empty.
TEST(GeneratedAccessors, AbsentFieldsReadAsDefaults) {
  auto owned = CreateOwnedPbioMessage<proto::ComponentUpdate>();
  proto::ComponentUpdate update = owned.Root();
  EXPECT_EQ(update.entity_id(), 0);
  EXPECT_FALSE(update.has_entity_id());
  EXPECT_EQ(update.entity_component_update().data(), nullptr);
  EXPECT_EQ(update.entity_component_update().size(), 0u);
  EXPECT_TRUE(update.field_diffs_map().empty());

  // The oneof getter returns a presence flag with a view. When the member is absent the flag is
  // false and the view's object is null, and which_message reports 0.
  auto envelope = CreateOwnedPbioMessage<proto::ToWorker>();
  const auto [present, ping] = envelope.Root().ping();
  EXPECT_FALSE(present);
  EXPECT_EQ(ping.object, nullptr);
  EXPECT_FALSE(envelope.Root().has_ping());
  EXPECT_EQ(envelope.Root().which_message(), 0u);
}

TEST(GeneratedAccessors, SetReplacesAndAddAppends) {
  auto owned = CreateOwnedPbioMessage<proto::ComponentUpdate>();
  proto::ComponentUpdate update = owned.Root();
  update.set_entity_id(1);
  update.set_entity_id(2);
  EXPECT_EQ(update.entity_id(), 2);
  // Setting twice leaves a single field, so the encoding is two bytes: the tag 0x08 (field 1,
  // varint) and the value 2.
  EXPECT_EQ(Encode(update), std::string("\x08\x02", 2));

  // The numbered add appends a second occurrence of field 1 instead of replacing it. The count
  // becomes 2 and the typed getter reads the later value, 3.
  PbioAddInt64Field1(update, 3);
  EXPECT_EQ(PbioGetInt64CountField1(update), 2u);
  EXPECT_EQ(update.entity_id(), 3);  // the later value
  update.clear_entity_id();
  EXPECT_FALSE(update.has_entity_id());

  auto batch = CreateOwnedPbioMessage<proto::OpCodes>();
  // Each add_code appends a sub-message and returns it so it can be filled in place. The second
  // one sets add_entity, which which_message reports as member 2.
  batch.Root().add_code().mutable_ping().set_timestamp(7);
  batch.Root().add_code().mutable_add_entity();
  ASSERT_EQ(batch.Root().code_size(), 2u);
  EXPECT_EQ(batch.Root().code(0).ping().second.timestamp(), 7);
  EXPECT_EQ(batch.Root().code_list()[1].which_message(), 2u);
}

TEST(GeneratedAccessors, NegativeInt32IsAFiveByteVarintThatReadsBack) {
  auto owned = CreateOwnedPbioMessage();
  PbioSetInt32Field1(owned.Root(), -1);
  EXPECT_EQ(PbioGetInt32Field1(owned.Root()), -1);
  // The five varint bytes carry 0xffffffff: four groups of seven one-bits each with the
  // continuation bit (ff ff ff ff), then the remaining four bits as 0x0f. The tag 0x08 before them
  // makes six bytes.
  EXPECT_EQ(Encode(owned.Root()), std::string("\x08\xff\xff\xff\xff\x0f", 6));
}

TEST(GeneratedAccessors, MutableObjectLeavesOneEmptySubMessage) {
  auto owned = CreateOwnedPbioMessage();
  // After two mutable calls the test expects a single field 2 occurrence and no fields inside it.
  PbioSetInt64Field1(PbioMutableObjectField2(owned.Root()), 9);
  const PbioMessage second = PbioMutableObjectField2(owned.Root());
  EXPECT_EQ(PbioGetObjectCountField2(owned.Root()), 1u);
  EXPECT_EQ(PbioGetUniqueFieldIdVector(second).size(), 0u);
  const auto [present, view] = PbioGetOptionalObjectField2(owned.Root());
  EXPECT_TRUE(present);
  EXPECT_FALSE(PbioHasInt64Field1(view));
}

TEST(GeneratedAccessors, SubMessageOccurrencesReadMerged) {
  // Field 8 appears twice, each time carrying one field. Read back, the occurrences merge:
  // entity_id comes from the first occurrence and component_id from the second.
  const std::string wire = WireBytes()
                               .Message(8, WireBytes().Varint(1, 1))
                               .Message(8, WireBytes().Varint(2, 3))
                               .str();
  auto owned = CreateOwnedPbioMessage<proto::ToWorker>();
  ASSERT_TRUE(PbioParseMessage(owned.Root(), Bytes(wire)));
  const auto [present, update] = owned.Root().component_update();
  ASSERT_TRUE(present);
  EXPECT_EQ(update.entity_id(), 1);
  EXPECT_EQ(update.component_id(), 3u);
}

TEST(GeneratedAccessors, SettingAOneofMemberClearsTheOthers) {
  auto owned = CreateOwnedPbioMessage<proto::ToWorker>();
  proto::ToWorker envelope = owned.Root();
  // Setting a oneof member drops the one set before. channel_id lies outside the oneof and
  // survives. Per which_message, component_update is member 8 and application_custom_message is
  // 19.
  envelope.mutable_ping().set_timestamp(1);
  envelope.set_channel_id(4);  // not a member
  envelope.mutable_component_update().set_entity_id(2);
  EXPECT_FALSE(envelope.has_ping());
  EXPECT_EQ(envelope.which_message(), 8u);
  envelope.set_application_custom_message(Bytes("x"));
  EXPECT_FALSE(envelope.has_component_update());
  EXPECT_EQ(envelope.which_message(), 19u);
  EXPECT_EQ(envelope.channel_id(), 4u);
}

TEST(GeneratedAccessors, WhichOneofGivesTheHighestMemberPresent) {
  // A malformed envelope holding cases 3 and 12 (and the non-member 16).
  const std::string wire = WireBytes().Bytes(3, "").Bytes(12, "").Varint(16, 5).str();
  auto owned = CreateOwnedPbioMessage<proto::ToWorker>();
  ASSERT_TRUE(PbioParseMessage(owned.Root(), Bytes(wire)));
  // Of the two members present, which_message reports the higher number, 12.
  EXPECT_EQ(owned.Root().which_message(), 12u);
  // A member present only with the wrong wire kind does not count.
  auto wrong = CreateOwnedPbioMessage<proto::FromWorker>();
  // Field 12 arrives as a varint, which is not the member's expected wire kind, so no member
  // counts.
  ASSERT_TRUE(PbioParseMessage(wrong.Root(), Bytes(WireBytes().Varint(12, 1).str())));
  EXPECT_EQ(wrong.Root().which_message(), 0u);
}

TEST(GeneratedAccessors, MapReadKeepsTheLaterEntryAndSkipsIncompleteOnes) {
  auto owned = CreateOwnedPbioMessage<proto::ComponentUpdate>();
  proto::ComponentUpdate update = owned.Root();
  // Key 5 is added twice, so the map keeps the later value, "y". The key-only and value-only
  // entries are left out of the map but still count as occurrences: 2 + 2 + 1 = 5 occurrences
  // against 2 keys.
  update.add_field_diffs_entry(5, Bytes("x"));
  update.add_field_diffs_entry(5, Bytes("y"));
  PbioSetUint32Field1(PbioAddObjectField4(update), 6);          // an entry without its value
  PbioSetBytesField2(PbioAddObjectField4(update), Bytes("z"));  // one without its key
  update.add_field_diffs_entry(8, Bytes(""));
  const auto map = update.field_diffs_map();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(Text(map.at(5)), "y");
  EXPECT_EQ(map.at(8).size(), 0u);
  EXPECT_EQ(update.field_diffs_size(), 5u);

  auto ints = CreateOwnedPbioMessage();
  // The uint32-to-int32 map in field 6 follows the same rules: key 5 ends at 2, and the key-only
  // entry for 6 is dropped.
  PbioAddUint32Int32MapEntryField6(ints.Root(), 5, 1);
  PbioAddUint32Int32MapEntryField6(ints.Root(), 5, 2);
  PbioSetUint32Field1(PbioAddObjectField6(ints.Root()), 6);
  const auto int_map = PbioGetUint32Int32MapField6(ints.Root());
  ASSERT_EQ(int_map.size(), 1u);
  EXPECT_EQ(int_map.at(5), 2);
}

TEST(GeneratedAccessors, StringsAndListsReadInOrder) {
  auto owned = CreateOwnedPbioMessage<proto::ChangeBridge>();
  owned.Root().set_external_host("host.example");
  EXPECT_EQ(owned.Root().external_host(), "host.example");
  PbioAddStringField3(owned.Root(), "a");
  PbioAddStringField3(owned.Root(), "b");
  const auto list = PbioGetStringListField3(owned.Root());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], "a");
  EXPECT_EQ(list[1], "b");
}

TEST(BytesToHexString, WritesLowerCasePairsJoinedByHyphens) {
  // Each byte becomes two lowercase hex digits, joined by hyphens with none trailing. A single
  // byte has no hyphen, and an empty span gives an empty string.
  EXPECT_EQ(BytesToHexString(Bytes(std::string_view("\x00\x7f\xff", 3))), "00-7f-ff");
  EXPECT_EQ(BytesToHexString(Bytes("\x0a")), "0a");
  EXPECT_EQ(BytesToHexString({}), "");
}

}  // namespace
