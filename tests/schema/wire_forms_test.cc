// Encoders and decoders of component updates, component data and command
// payloads, the component ids of an entity state and the diff-format mapping.

#include "schema/wire_forms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "schema/handle_test_support.h"

namespace {

using WireFormsTest = CountedTest;

// The component id, used as the wrapping field number in entity_state, entity_event, component
// data and command payloads.
constexpr std::uint32_t kComponent = 1000;

// Decodes bytes into a fresh message for inspection.
struct Inspected {
  OwnedPbioMessage<> message = CreateOwnedPbioMessage();
  PbioByteVector bytes;

  // Parses the member copy of the bytes, which lives as long as the Inspected object. A parse
  // failure is recorded as a non-fatal gtest failure.
  explicit Inspected(PbioByteVector encoded) : bytes(std::move(encoded)) {
    EXPECT_TRUE(PbioParseMessage(message.Root(), bytes));
  }
  Schema_Object* root() const { return message.Root().object; }
};

PbioByteVector BytesOf(std::initializer_list<unsigned char> bytes) { return PbioByteVector(bytes); }

// ---------------------------------------------------------------------------
// Component updates

TEST_F(WireFormsTest, UpdateWithOnlyClearedFieldsEncodesAsFieldOneAlone) {
  // Id 5 is cleared twice, and the encoder must write it once. The test sorts the list because the
  // order of cleared ids is not fixed.
  Schema_ComponentUpdate update = Schema_ComponentUpdate::New();
  update.AddClearedField(2);
  update.AddClearedField(5);
  update.AddClearedField(5);
  Result<PbioByteVector> bytes = EncodeComponentUpdate(kComponent, update);
  ASSERT_TRUE(bytes);
  Inspected encoded(std::move(bytes).Value());
  // Only field 1 (fields_to_clear) is present. No empty entity_state or entity_event is written
  // when the update has no values and no events.
  EXPECT_EQ(FieldIdsOf(encoded.root()), (std::vector<std::uint32_t>{1}));
  std::vector<std::uint32_t> cleared = Uint32ListOf(encoded.root(), 1);
  std::sort(cleared.begin(), cleared.end());
  EXPECT_EQ(cleared, (std::vector<std::uint32_t>{2, 5}));  // each id once
}

TEST_F(WireFormsTest, UpdateWithValuesAndNoClearsHasNoFieldOne) {
  Schema_ComponentUpdate update = Schema_ComponentUpdate::New();
  Schema_AddUint32(update.fields, 3, 7);
  Result<PbioByteVector> bytes = EncodeComponentUpdate(kComponent, update);
  ASSERT_TRUE(bytes);
  Inspected encoded(std::move(bytes).Value());
  // Only entity_state, field 2, is written, with the component's fields nested under kComponent,
  // since the update holds values but no clears or events.
  EXPECT_EQ(FieldIdsOf(encoded.root()), (std::vector<std::uint32_t>{2}));
  Schema_Object* state = Schema_GetObject(encoded.root(), 2);
  EXPECT_EQ(FieldIdsOf(state), (std::vector<std::uint32_t>{kComponent}));
  EXPECT_EQ(Schema_GetUint32(Schema_GetObject(state, kComponent), 3), 7u);
}

TEST_F(WireFormsTest, UpdateRoundTripsWithItsOwnCopyOfTheBytes) {
  Schema_ComponentUpdate update = Schema_ComponentUpdate::New();
  Schema_AddBytes(update.fields, 1, reinterpret_cast<const std::uint8_t*>("name"), 4);
  Schema_AddSint64(update.fields, 2, -9);
  Schema_AddUint32(Schema_AddObject(update.events, 1), 1, 10);
  Schema_AddUint32(Schema_AddObject(update.events, 1), 1, 11);
  update.AddClearedField(6);
  Result<PbioByteVector> bytes = EncodeComponentUpdate(kComponent, update);
  ASSERT_TRUE(bytes);

  Result<Schema_ComponentUpdate> decoded = DecodeComponentUpdate(bytes.Value());
  ASSERT_TRUE(decoded);
  // Zeroing the encoded buffer after decoding checks that the decoded update reads none of it. If
  // it did, the checks of "name", -9 and the events below would see zeros.
  std::fill(bytes.Value().begin(), bytes.Value().end(), 0);  // the update has its own copy
  Schema_ComponentUpdate& result = decoded.Value();
  EXPECT_EQ(result.ClearedFieldCount(), 1u);
  EXPECT_EQ(result.IndexClearedField(0), 6u);
  EXPECT_TRUE(result.IsFieldCleared(6));
  ASSERT_EQ(Schema_GetBytesLength(result.fields, 1), 4u);
  EXPECT_EQ(std::memcmp(Schema_GetBytes(result.fields, 1), "name", 4), 0);
  EXPECT_EQ(Schema_GetSint64(result.fields, 2), -9);
  ASSERT_EQ(Schema_GetObjectCount(result.events, 1), 2u);
  EXPECT_EQ(Schema_GetUint32(Schema_IndexObject(result.events, 1, 0), 1), 10u);
  EXPECT_EQ(Schema_GetUint32(Schema_IndexObject(result.events, 1, 1), 1), 11u);
  // Decoding must leave no error recorded on the update's holder.
  EXPECT_EQ(GetGenericDataError(&result.holder), nullptr);
}

TEST_F(WireFormsTest, UpdateWithAnEmptyEntityStateDecodesWithoutFields) {
  // fields_to_clear 4, entity_state {} (present, no component).
  const PbioByteVector bytes = BytesOf({0x08, 0x04, 0x12, 0x00});
  Result<Schema_ComponentUpdate> decoded = DecodeComponentUpdate(bytes);
  ASSERT_TRUE(decoded);
  // An entity_state that is present but holds no component decodes to an update with no fields
  // rather than failing, and the cleared id is still read.
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(decoded.Value().fields), 0u);
  EXPECT_TRUE(decoded.Value().IsFieldCleared(4));
}

// A wrapper with two components, 100 and 101, is refused whether it sits in entity_state (field 2)
// or entity_event (field 3). The error text names which of the two it was.
TEST_F(WireFormsTest, UpdateHoldingTwoComponentsIsRefused) {
  struct Case {
    std::uint32_t field;
    const char* message;
  };
  for (const Case& c : {Case{2, "component update entity_state holds more than one component"},
                        Case{3, "component update entity_event holds more than one component"}}) {
    auto message = CreateOwnedPbioMessage();
    // A valid fields_to_clear entry, so the refusal comes from the wrapper alone.
    Schema_AddUint32(message.Root().object, 1, 4);
    Schema_Object* state = Schema_AddObject(message.Root().object, c.field);
    Schema_AddUint32(Schema_AddObject(state, 100), 1, 1);
    Schema_AddUint32(Schema_AddObject(state, 101), 1, 2);
    Result<PbioByteVector> bytes = PbioSerializeMessage(message.Root());
    ASSERT_TRUE(bytes);
    Result<Schema_ComponentUpdate> decoded = DecodeComponentUpdate(bytes.Value());
    ASSERT_FALSE(decoded) << c.field;
    EXPECT_EQ(decoded.Error().message, c.message);
  }
}

TEST_F(WireFormsTest, UpdateWhoseNestedValuesFailToDecodeIsRefused) {
  // entity_state {1000: <0x0B>}: the component's fields are not an object.
  const PbioByteVector inner_bad = BytesOf({0x12, 0x04, 0xC2, 0x3E, 0x01, 0x0B});
  Result<Schema_ComponentUpdate> decoded = DecodeComponentUpdate(inner_bad);
  ASSERT_FALSE(decoded);
  // Inner and outer failures give the same text, so the error from the nested object's decode is
  // passed up unchanged.
  EXPECT_EQ(decoded.Error().message, "encountered invalid wire type while reading object");
  // entity_event {<0x0B>}: the event object itself does not decode.
  const PbioByteVector outer_bad = BytesOf({0x1A, 0x01, 0x0B});
  decoded = DecodeComponentUpdate(outer_bad);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.Error().message, "encountered invalid wire type while reading object");
}

TEST_F(WireFormsTest, UpdateBytesThatDoNotDecodeAreRefused) {
  const PbioByteVector bytes = BytesOf({0x0B});
  Result<Schema_ComponentUpdate> decoded = DecodeComponentUpdate(bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.Error().message, "encountered invalid wire type while reading object");
}

// With the bytes added by AddHugeBytes, the serialized length must pass the 2GiB limit. Each of
// the four encoders returns the serialization error text unchanged.
TEST_F(WireFormsTest, EncodersRefuseTwoGibibytes) {
  const char kText[] = "Pbio serialization failed: serialized length exceeds the 2GiB maximum";
  Schema_ComponentUpdate update = Schema_ComponentUpdate::New();
  AddHugeBytes(update.events, 1);
  Result<PbioByteVector> bytes = EncodeComponentUpdate(kComponent, update);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.Error().message, kText);

  PbioArenaHolderPtr data = CreateGenericData();
  AddHugeBytes(HolderObject(data.get()), 1);
  bytes = EncodeComponentData(kComponent, *data);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.Error().message, kText);
  bytes = EncodeCommandRequest(kComponent, 1, *data);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.Error().message, kText);
  bytes = EncodeCommandResponse(kComponent, 1, *data);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.Error().message, kText);
}

// ---------------------------------------------------------------------------
// Component data

TEST_F(WireFormsTest, ComponentDataRoundTripsInBothForms) {
  PbioArenaHolderPtr data = CreateGenericData();
  Schema_AddDouble(HolderObject(data.get()), 1, 1.25);
  Schema_AddUint32(Schema_AddObject(HolderObject(data.get()), 2), 1, 3);
  Result<PbioByteVector> wrapped = EncodeComponentData(kComponent, *data);
  ASSERT_TRUE(wrapped);
  Inspected encoded(wrapped.Value());
  // Wrapped form: a top-level message whose only field is kComponent.
  EXPECT_EQ(FieldIdsOf(encoded.root()), (std::vector<std::uint32_t>{kComponent}));

  // false means the bytes are a wrapper holding the component. true, used below, means the bytes
  // are the component's fields themselves.
  Result<PbioArenaHolderPtr> decoded = DecodeComponentData(kComponent, wrapped.Value(), false);
  ASSERT_TRUE(decoded);
  // Zeroing after decoding shows the decoded data holds its own copy.
  std::fill(wrapped.Value().begin(), wrapped.Value().end(), 0);  // copied, not referenced
  Schema_Object* fields = HolderObject(decoded.Value().get());
  EXPECT_EQ(Schema_GetDouble(fields, 1), 1.25);
  EXPECT_EQ(Schema_GetUint32(Schema_GetObject(fields, 2), 1), 3u);

  // Serializes the fields object directly, with no kComponent wrapper, for the are_fields true
  // form.
  const std::vector<std::uint8_t> own_fields = EncodeForTest(HolderObject(data.get()));
  decoded = DecodeComponentData(kComponent, own_fields, true);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Schema_GetDouble(HolderObject(decoded.Value().get()), 1), 1.25);
}

TEST_F(WireFormsTest, ComponentDataWithoutTheComponentIsEmpty) {
  const PbioByteVector other_component = BytesOf({0x0A, 0x02, 0x08, 0x01});  // field 1: {1: 1}
  // A wrapper that lacks field 1000 decodes to empty data, not to an error.
  Result<PbioArenaHolderPtr> decoded = DecodeComponentData(kComponent, other_component, false);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(Schema_GetUniqueFieldIdCount(HolderObject(decoded.Value().get())), 0u);
}

TEST_F(WireFormsTest, ComponentDataThatFailsToDecodeIsRefused) {
  struct Case {
    PbioByteVector bytes;
    bool are_fields;
    const char* message;
  };
  // The first two cases fail on the wrapper or on the fields inside it. In the third, a valid
  // field before the bad byte does not save the decode, so the whole call is refused.
  const Case cases[] = {
      // Not a wrapper at all.
      {BytesOf({0x0B}), false, "encountered invalid wire type while reading object"},
      // A wrapper whose component fields do not decode.
      {BytesOf({0xC2, 0x3E, 0x02, 0x08, 0x80}), false,
       "encountered corrupted data while reading object"},
      // The component's own fields that do not decode, after one that does.
      {BytesOf({0x08, 0x01, 0x0B}), true, "encountered invalid wire type while reading object"},
  };
  for (const Case& c : cases) {
    Result<PbioArenaHolderPtr> decoded = DecodeComponentData(kComponent, c.bytes, c.are_fields);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.Error().message, c.message);
  }
}

// ---------------------------------------------------------------------------
// Command payloads

TEST_F(WireFormsTest, CommandIndexSelectsTheCommandField) {
  PbioArenaHolderPtr payload = CreateGenericData();
  Schema_AddUint32(HolderObject(payload.get()), 1, 42);
  struct Case {
    bool request;
    std::uint32_t field;
  };
  // For command index 3, the request goes in field 5 and the response in field 6, with exactly one
  // field set inside the kComponent object.
  for (const Case c : {Case{true, 5}, Case{false, 6}}) {
    Result<PbioByteVector> bytes = c.request ? EncodeCommandRequest(kComponent, 3, *payload)
                                             : EncodeCommandResponse(kComponent, 3, *payload);
    ASSERT_TRUE(bytes);
    Inspected encoded(bytes.Value());
    Schema_Object* commands = Schema_GetObject(encoded.root(), kComponent);
    EXPECT_EQ(FieldIdsOf(commands), (std::vector<std::uint32_t>{c.field}));
    EXPECT_EQ(Schema_GetUint32(Schema_GetObject(commands, c.field), 1), 42u);

    Result<DecodedCommand> decoded = c.request ? DecodeCommandRequest(kComponent, bytes.Value())
                                               : DecodeCommandResponse(kComponent, bytes.Value());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.Value().command_index, 3u);
    // Zeroing after decoding shows the decoded payload does not read from the encoded buffer.
    std::fill(bytes.Value().begin(), bytes.Value().end(), 0);
    EXPECT_EQ(Schema_GetUint32(HolderObject(decoded.Value().payload.get()), 1), 42u);
  }
}

// The expected indices agree with (field + 1) / 2 for requests and field / 2 for responses, in
// integer division. As requests, field 6 gives 3, as field 5 does in the earlier case. As
// responses, field 5 gives 2 and field 6 gives 3.
TEST_F(WireFormsTest, CommandIndexIgnoresTheParityOfTheField) {
  auto message = CreateOwnedPbioMessage();
  Schema_AddObject(Schema_AddObject(message.Root().object, kComponent), 6);
  Result<PbioByteVector> six = PbioSerializeMessage(message.Root());
  ASSERT_TRUE(six);
  Result<DecodedCommand> request = DecodeCommandRequest(kComponent, six.Value());
  ASSERT_TRUE(request);
  EXPECT_EQ(request.Value().command_index, 3u);

  // Clears the message so the second payload holds only field 5.
  PbioClearMessage(message.Root());
  Schema_AddObject(Schema_AddObject(message.Root().object, kComponent), 5);
  Result<PbioByteVector> five = PbioSerializeMessage(message.Root());
  ASSERT_TRUE(five);
  Result<DecodedCommand> response = DecodeCommandResponse(kComponent, five.Value());
  ASSERT_TRUE(response);
  EXPECT_EQ(response.Value().command_index, 2u);
}

// Three refused shapes: two commands (fields 1 and 3), an empty component object, and a command
// under component 7 instead of kComponent. Every shape gives the same text naming component 1000.
TEST_F(WireFormsTest, PayloadWithoutExactlyOneCommandIsRefused) {
  auto two = CreateOwnedPbioMessage();
  Schema_Object* commands = Schema_AddObject(two.Root().object, kComponent);
  Schema_AddObject(commands, 1);
  Schema_AddObject(commands, 3);
  auto none = CreateOwnedPbioMessage();
  Schema_AddObject(none.Root().object, kComponent);
  auto other = CreateOwnedPbioMessage();
  Schema_AddObject(Schema_AddObject(other.Root().object, 7), 1);

  for (const auto* message : {&two, &none, &other}) {
    Result<PbioByteVector> bytes = PbioSerializeMessage(message->Root());
    ASSERT_TRUE(bytes);
    Result<DecodedCommand> request = DecodeCommandRequest(kComponent, bytes.Value());
    ASSERT_FALSE(request);
    EXPECT_EQ(request.Error().message,
              "command request does not contain a command for component 1000");
    Result<DecodedCommand> response = DecodeCommandResponse(kComponent, bytes.Value());
    ASSERT_FALSE(response);
    EXPECT_EQ(response.Error().message,
              "command response does not contain a command for component 1000");
  }
}

TEST_F(WireFormsTest, PayloadWhoseCommandFailsToDecodeIsRefused) {
  // {1000: {1: <0x08 0x80>}}: the command's own fields are cut short.
  const PbioByteVector bytes = BytesOf({0xC2, 0x3E, 0x04, 0x0A, 0x02, 0x08, 0x80});
  Result<DecodedCommand> decoded = DecodeCommandRequest(kComponent, bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.Error().message, "encountered corrupted data while reading object");
  const PbioByteVector garbage = BytesOf({0x0B});
  decoded = DecodeCommandResponse(kComponent, garbage);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.Error().message, "encountered invalid wire type while reading object");
}

// ---------------------------------------------------------------------------
// Entity state and diff formats

TEST_F(WireFormsTest, EntityStateComponentIdsStartAtFifty) {
  auto state = CreateOwnedPbioMessage();
  // Ids 1 and 49 are dropped, the duplicate 50 is reported once, and the result is ascending
  // although 1000 was added first.
  for (std::uint32_t id : {1000u, 1u, 50u, 49u, 50u}) Schema_AddObject(state.Root().object, id);
  EXPECT_EQ(GetEntityStateComponentIds(state.Root()), (PbioFieldIdVector{50, 1000}));
}

TEST(DiffFormatTest, OnlyKnownNumbersMapToFormats) {
  // Only 1 to 4 map to formats; 0, 5 and negative numbers give UNKNOWN.
  EXPECT_EQ(diff::ToDiffFormat(0), DiffFormat::UNKNOWN);
  EXPECT_EQ(diff::ToDiffFormat(5), DiffFormat::UNKNOWN);
  EXPECT_EQ(diff::ToDiffFormat(-1), DiffFormat::UNKNOWN);
  EXPECT_EQ(diff::ToDiffFormat(1), DiffFormat::NOT_DELTA_ENCODED);
  EXPECT_EQ(diff::ToDiffFormat(2), DiffFormat::MYERS);
  EXPECT_EQ(diff::ToDiffFormat(3), DiffFormat::PREFIX_OVERLAP);
  EXPECT_EQ(diff::ToDiffFormat(4), DiffFormat::SUFFIX_ARRAY);
}

}  // namespace
