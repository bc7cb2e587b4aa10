// The accessors that the delta compression, the worker connection and the
// wire forms call on catalogue messages: field diffs that point into the
// message, interest entries, cleared-field and attribute lists, the oneof
// setters of commands and queries, and the text renderings of schema data.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/messages.h"
#include "protocol/numbered_accessors.h"
#include "schema/fields.h"
#include "schema/handles.h"
#include "schema/pbio_message.h"
#include "schema/scalar_types.h"
#include "schema/wire_forms.h"
#include "support/wire_bytes.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;

// Views the characters of `text` as unsigned bytes without copying, so the span is valid only
// while those characters live; for a literal the length leaves out the terminating null.
PbioByteSpan Bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}
// Serializes `message` and returns its bytes as a std::string so they compare directly with string
// literals; a failed serialization is recorded as a non-fatal test failure.
std::string Encode(PbioMessage message) {
  Result<PbioByteVector> bytes = PbioSerializeMessage(message);
  EXPECT_TRUE(bytes);
  return std::string(bytes.Value().begin(), bytes.Value().end());
}

TEST(FieldDiffs, ReadSpansPointIntoTheParsedBytes) {
  // Five entries of repeated field 4: key 5 twice with different values, key 6 without a value, a
  // value without a key, and key 7 with an empty value.
  const std::string wire = WireBytes()
                               .Message(4, WireBytes().Varint(1, 5).Bytes(2, "x"))
                               .Message(4, WireBytes().Varint(1, 5).Bytes(2, "yy"))
                               .Message(4, WireBytes().Varint(1, 6))
                               .Message(4, WireBytes().Bytes(2, "z"))
                               .Message(4, WireBytes().Varint(1, 7).Bytes(2, ""))
                               .str();
  // `wire` is declared before the message, so it outlives the message whose spans point into it.
  auto owned = CreateOwnedPbioMessage<proto::ComponentUpdate>();
  ASSERT_TRUE(PbioParseMessage(owned.Root(), Bytes(wire)));
  const auto diffs = owned.Root().field_diffs_map();
  // Only keys 5 and 7 survive, because the entry without a value and the entry without a key are
  // both left out of the map.
  ASSERT_EQ(diffs.size(), 2u);
  // Key 5 appeared twice, and the map holds the later value, two bytes long.
  const PbioByteSpan five = diffs.at(5);
  ASSERT_EQ(five.size(), 2u);
  // Not a copy: the span lies inside the bytes the message was parsed from.
  const auto* begin = reinterpret_cast<const unsigned char*>(wire.data());
  EXPECT_GE(five.data(), begin);
  EXPECT_LE(five.data() + five.size(), begin + wire.size());
  EXPECT_EQ(std::string(five.begin(), five.end()), "yy");
  // An empty value still counts as present, so key 7 maps to a zero-length span.
  EXPECT_EQ(diffs.at(7).size(), 0u);
}

TEST(FieldDiffs, EncoderAndDecoderRewriteUpdateAndDiffs) {
  auto owned = CreateOwnedPbioMessage<proto::ComponentUpdate>();
  proto::ComponentUpdate update = owned.Root();
  update.set_entity_id(1);
  // The update bytes and a diff entry are set first so that the clears below have something to
  // remove.
  update.set_entity_component_update(Bytes("\x08\x01"));
  update.add_field_diffs_entry(3, Bytes("\x01"));
  // Epoch 0 is set explicitly, so presence and not the value decides whether it is written.
  update.set_authority_epoch(0);
  // What the decoder does after rebuilding the update: clear the diffs.
  update.clear_field_diffs();
  // Clearing empties both the counted view and the map view of the diffs.
  EXPECT_EQ(update.field_diffs_size(), 0u);
  EXPECT_TRUE(update.field_diffs_map().empty());
  // What the encoder does when the diffs cover everything.
  update.clear_entity_component_update();
  EXPECT_FALSE(update.has_entity_component_update());
  // The worker's epoch 0 is written, not left out.
  EXPECT_TRUE(update.has_authority_epoch());
  // After both clears only the entity id and the epoch are left to be written, since the component
  // id was never set.
  EXPECT_EQ(Encode(update), std::string("\x08\x01\x28\x00", 4));
}

TEST(InterestEntries, EachEntryHoldsItsKeyAndAnInterestWrittenAlsoWhenFalse) {
  auto owned = CreateOwnedPbioMessage<proto::ComponentInterest>();
  proto::ComponentInterest interest = owned.Root();
  interest.set_entity_id(3);
  // Adding an entry takes the key and yields the entry's value message, on which the flag is set;
  // false is still written because it was set.
  interest.add_interest_update_entry(54).set_is_interested(false);
  interest.add_interest_update_entry(55).set_is_interested(true);
  EXPECT_EQ(interest.interest_update_size(), 2u);
  // entity 3, then {1: 54, 2: {1: false}}, {1: 55, 2: {1: true}}.
  EXPECT_EQ(Encode(interest), std::string("\x08\x03"
                                          "\x1a\x06\x08\x36\x12\x02\x08\x00"
                                          "\x1a\x06\x08\x37\x12\x02\x08\x01",
                                          18));
}

TEST(ClearedFields, ListedInOrderAndAgreeingWithTheUpdateWireForm) {
  auto owned = CreateOwnedPbioMessage<proto::EntityComponentUpdate>();
  EXPECT_TRUE(owned.Root().fields_to_clear_list().empty());
  owned.Root().add_fields_to_clear(5);
  owned.Root().add_fields_to_clear(2);
  // The list keeps insertion order, 5 before 2, without sorting.
  const auto listed = owned.Root().fields_to_clear_list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], 5u);
  EXPECT_EQ(listed[1], 2u);

  // Our message is what the update decoder reads ...
  const std::string ours = Encode(owned.Root());
  Result<Schema_ComponentUpdate> decoded = DecodeComponentUpdate(Bytes(ours));
  ASSERT_TRUE(decoded);
  // Each number added above reads back as cleared, so both sides agree on the field that carries
  // the cleared numbers.
  EXPECT_TRUE(decoded.Value().IsFieldCleared(5));
  EXPECT_TRUE(decoded.Value().IsFieldCleared(2));

  // ... and what the update encoder writes reads back as our message.
  Schema_ComponentUpdate update = Schema_ComponentUpdate::New();
  update.AddClearedField(9);
  // Puts uint32 value 4 at field 1 of the update's events object, so the encoded update carries
  // events as well as the cleared field.
  pbio::Add<pbio::Uint32Type>(update.events, 1, 4);
  // 54 is the component id under which the events are keyed in the rendering below.
  Result<PbioByteVector> encoded = EncodeComponentUpdate(54, update);
  ASSERT_TRUE(encoded);
  auto parsed = CreateOwnedPbioMessage<proto::EntityComponentUpdate>();
  ASSERT_TRUE(PbioParseMessage(parsed.Root(), encoded.Value()));
  ASSERT_EQ(parsed.Root().fields_to_clear_size(), 1u);
  EXPECT_EQ(parsed.Root().fields_to_clear(0), 9u);
  // No state was added to the update, so the encoder writes no state message.
  EXPECT_FALSE(parsed.Root().has_entity_state());
  usl::string text;
  // The rendering keys the events by component id and then by field number, and lists the cleared
  // numbers as an array.
  EXPECT_EQ(EntityComponentUpdateToJsonString(parsed.Root(), text),
            R"({"entity_event":{"54":{"1":4}},"fields_to_clear":[9]})");
}

TEST(Attributes, ListedAsTextViewsInOrder) {
  auto owned = CreateOwnedPbioMessage<proto::AttributeSet>();
  EXPECT_TRUE(owned.Root().attribute_list().empty());
  owned.Root().add_attribute("physics");
  // An empty attribute is kept as its own entry, and the order is that of insertion.
  owned.Root().add_attribute("");
  owned.Root().add_attribute("client");
  const auto attributes = owned.Root().attribute_list();
  ASSERT_EQ(attributes.size(), 3u);
  EXPECT_EQ(attributes[0], "physics");
  EXPECT_EQ(attributes[1], "");
  EXPECT_EQ(attributes[2], "client");
}

TEST(CommandSetters, SettingOneMemberOfARequestOrResponseDropsTheOther) {
  auto owned = CreateOwnedPbioMessage<proto::CommandRequest>();
  proto::CommandRequest request = owned.Root();
  // Creating a delete request inside the system member selects that member of the oneof.
  request.mutable_system_command_request().mutable_delete_entity_request();
  // Touching the entity member then drops the system member, and the selector reports 1 for the
  // entity member.
  request.mutable_entity_command_request().set_payload(Bytes("p"));
  EXPECT_FALSE(request.has_system_command_request());
  EXPECT_EQ(request.which_request(), 1u);

  // A system command serialized on its own, parsed into the member.
  auto system = CreateOwnedPbioMessage<proto::SystemCommandRequest>();
  system.Root().mutable_reserve_entity_id_request().set_num_ids_to_reserve(4);
  const std::string bytes = Encode(system.Root());
  // Parsing into the system member's mutable view switches the oneof back and drops the entity
  // member.
  ASSERT_TRUE(PbioParseMessage(request.mutable_system_command_request(), Bytes(bytes)));
  EXPECT_FALSE(request.has_entity_command_request());
  // The getters yield a pair whose `second` is the message view, so nested reads chain through
  // `.second`.
  EXPECT_EQ(request.system_command_request()
                .second.reserve_entity_id_request()
                .second.num_ids_to_reserve(),
            4);

  auto response = CreateOwnedPbioMessage<proto::CommandResponse>();
  // Responses follow the same rule: the member touched last is the one kept.
  response.Root().mutable_system_command_response();
  response.Root().mutable_entity_command_response();
  EXPECT_EQ(response.Root().which_response(), 1u);
  EXPECT_FALSE(response.Root().has_system_command_response());
}

TEST(QuerySetters, ConstraintMembersReplaceEachOtherButLeaveNumberThree) {
  auto owned = CreateOwnedPbioMessage<proto::Constraint>();
  proto::Constraint constraint = owned.Root();
  // Number 3 is set through the numbered accessor, outside the oneof and before any oneof member.
  PbioSetUint32Field3(constraint, 1);
  constraint.mutable_component_constraint().set_component(54);
  // Building an and-constraint with one sphere conjunct replaces the component constraint, after
  // which the selector reports 6.
  constraint.mutable_and_constraint().add_conjunct().mutable_sphere_constraint().set_radius(2);
  EXPECT_FALSE(constraint.has_component_constraint());
  EXPECT_EQ(constraint.which_constraint(), 6u);
  EXPECT_EQ(PbioGetUint32Field3(constraint), 1u);

  auto system = CreateOwnedPbioMessage<proto::SystemCommandRequest>();
  system.Root().mutable_reserve_entity_id_request();
  // The query request, built through a chain of nested mutable views, replaces the reserve
  // request; its selector is 4.
  system.Root().mutable_entity_query_request().add_query().mutable_result_type().mutable_count();
  EXPECT_FALSE(system.Root().has_reserve_entity_id_request());
  EXPECT_EQ(system.Root().which_request(), 4u);

  auto result_type = CreateOwnedPbioMessage<proto::ResultType>();
  result_type.Root().mutable_count();
  // Snapshot replaces count in the result-type oneof, and the component id added to it is kept.
  result_type.Root().mutable_snapshot().add_component_id(54);
  EXPECT_FALSE(result_type.Root().has_count());
  EXPECT_EQ(result_type.Root().snapshot().second.component_id_list().size(), 1u);
}

TEST(QueryResults, ReadByIndex) {
  auto owned = CreateOwnedPbioMessage<proto::EntityQueryResponse>();
  // The first result gets only a count, and is_complete is never set on it.
  owned.Root().add_result().set_count(3);
  auto second = owned.Root().add_result();
  second.set_is_complete(true);
  second.add_snapshot().mutable_id().set_id(11);
  ASSERT_EQ(owned.Root().result_size(), 2u);
  EXPECT_EQ(owned.Root().result(0).count(), 3u);
  // An unset boolean reports absent rather than false.
  EXPECT_FALSE(owned.Root().result(0).has_is_complete());
  // Indexes nest: result 1, then its snapshot 0, then the id message through `.second`.
  EXPECT_EQ(owned.Root().result(1).snapshot(0).id().second.id(), 11);
}

TEST(SchemaDataTexts, GenericObjectRendersEveryFieldByNumber) {
  usl::string text;
  // Called without a type, the owned message is generic, and the renderer names each of its fields
  // by number.
  auto owned = CreateOwnedPbioMessage();
  // A message with no fields renders as JSON null, not as an empty object.
  EXPECT_EQ(GenericObjectToJsonString(owned.Root(), text), "null");
  PbioSetUint32Field3(owned.Root(), 7);
  EXPECT_EQ(GenericObjectToJsonString(owned.Root(), text), R"({"3":7})");

  // Component data as the network log shows it: the data object's fields.
  PbioArenaHolderPtr data = CreateGenericData();
  pbio::Add<pbio::Uint32Type>(HolderObject(data.get()), 1, 3);
  // The data object is wrapped under component id 54 and then parsed back as a generic message.
  Result<PbioByteVector> wrapper = EncodeComponentData(54, *data);
  ASSERT_TRUE(wrapper);
  auto parsed = CreateOwnedPbioMessage();
  ASSERT_TRUE(PbioParseMessage(parsed.Root(), wrapper.Value()));
  // The outer key is the component id, and the inner object holds the data's field 1 with value 3.
  EXPECT_EQ(GenericObjectToJsonString(parsed.Root(), text), R"({"54":{"1":3}})");
}

TEST(SecretFields, NoRenderingShowsTheTokenBytes) {
  // A token whose hexadecimal and text forms are both recognisable.
  const std::string token = "secret-token-0123";
  auto owned = CreateOwnedPbioMessage<proto::FromWorker>();
  owned.Root().mutable_worker_ready().mutable_session().set_token(Bytes(token));
  // The token travels in full.
  auto ready = owned.Root().worker_ready().second.session().second.token();
  // The accessor returns the token bytes unchanged, so only the renderings hide them.
  EXPECT_EQ(std::string(ready.begin(), ready.end()), token);
  usl::string text;
  FromWorkerToJsonString(owned.Root(), text);
  // The JSON form reports only the token's length, 17 bytes.
  EXPECT_EQ(text, R"({"worker_ready":{"session":{"token":"<redacted 17 bytes>"}}})");
  // Neither the plain text nor the dash-separated hexadecimal spelling of the token's start
  // appears anywhere in the rendering.
  EXPECT_EQ(text.find("secret"), usl::string::npos);
  EXPECT_EQ(text.find("73-65"), usl::string::npos);  // "se" in hexadecimal
}

}  // namespace
