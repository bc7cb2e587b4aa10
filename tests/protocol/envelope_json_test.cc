// JSON renderings of the envelopes and the message types of the table: the
// texts byte for byte, Python's json module agreeing with them, the
// conversion hooks, and the depth limit on nested batches.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/bytes_to_hex.h"
#include "protocol/messages.h"
#include "protocol/numbered_accessors.h"
#include "protocol/unknown_fields_json.h"
#include "schema/pbio_message.h"
#include "support/python_peer.h"
#include "python_json.h"
#include "support/wire_bytes.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;

// The span points into the text without copying, so the text must outlive every use of it; a view
// built from a C string literal stops at its first NUL byte.
PbioByteSpan Bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// An envelope built either through the accessors or from raw wire bytes
// (for what no accessor writes), rendered to text.
struct RenderCase {
  const char* name;
  // When set, `build` fills the empty envelope through the generated accessors and `wire` is
  // ignored; when null, `wire` is parsed instead, for content that no accessor can write.
  std::function<void(proto::ToWorker)> build;  // null: parse `wire`
  std::string wire;
  const char* expected;
};

// A fresh owned envelope per call keeps the cases independent. A failed parse is recorded as a
// test failure, but rendering still runs on whatever the parse left.
std::string Render(const RenderCase& c) {
  auto owned = CreateOwnedPbioMessage<proto::ToWorker>();
  if (c.build) {
    c.build(owned.Root());
  } else {
    EXPECT_TRUE(PbioParseMessage(owned.Root(), Bytes(c.wire))) << c.name;
  }
  usl::string text;
  ToWorkerToJsonString(owned.Root(), text);
  return std::string(text);
}

// Built once in a function-local static, so the rendering test and the Python round-trip test see
// exactly the same cases and texts.
const std::vector<RenderCase>& ToWorkerCases() {
  static const std::vector<RenderCase> cases = {
      {"a component update",
       [](proto::ToWorker m) {
         auto update = m.mutable_component_update();
         update.set_entity_id(5);
         update.set_component_id(54);
         static const unsigned char kUpdate[] = {0x0a, 0x00};
         // The two payload bytes render as hex pairs joined by a dash, giving "0a-00" in the
         // expected text.
         update.set_entity_component_update({kUpdate, 2});
       },
       {},
       R"({"component_update":{"component_id":54,"entity_component_update":"0a-00",)"
       R"("entity_id":5}})"},
      {"no field", [](proto::ToWorker) {}, {}, "null"},
      {"only the unnamed number 10", nullptr, WireBytes().Varint(10, 3).str(), R"({"10":3})"},
      {"a case without fields", [](proto::ToWorker m) { m.mutable_last_msg_from_old_bridge(); },
       {}, R"({"last_msg_from_old_bridge":null})"},
      {"a named int64 arriving as fixed64 is left out", nullptr,
       WireBytes().Message(1, WireBytes().Fixed64(1, 7)).str(), R"({"ping":null})"},
      {"a scalar repeated on the wire renders its last value", nullptr,
       WireBytes().Message(1, WireBytes().Varint(1, 1).Varint(1, 2)).str(),
       R"({"ping":{"timestamp":2}})"},
      {"a sub-message repeated on the wire renders the merge", nullptr,
       WireBytes()
           .Message(8, WireBytes().Varint(1, 1))
           .Message(8, WireBytes().Varint(2, 3).Varint(1, 4))
           .str(),
       R"({"component_update":{"component_id":3,"entity_id":4}})"},
      {"empty bytes", [](proto::ToWorker m) { m.set_application_custom_message({}); }, {},
       R"({"application_custom_message":""})"},
      {"bytes as hexadecimal",
       [](proto::ToWorker m) {
         m.set_application_custom_message(Bytes("\x0a\xff"));
         // 4294967295 is the largest uint32, and it is written as a bare JSON number, not a
         // string.
         m.set_channel_id(4294967295u);
       },
       {}, R"({"application_custom_message":"0a-ff","channel_id":4294967295})"},
      {"negative and large integers",
       [](proto::ToWorker m) {
         auto update = m.mutable_component_update();
         update.set_entity_id(-5);
         // 3000000000 is above the int32 range, so this checks that component_id is rendered
         // unsigned.
         update.set_component_id(3000000000u);
         // 18446744073709551615 is the largest uint64. The expected text keeps all twenty digits
         // as a JSON number.
         update.set_authority_epoch(18446744073709551615ull);
       },
       {},
       R"({"component_update":{"authority_epoch":18446744073709551615,)"
       R"("component_id":3000000000,"entity_id":-5}})"},
      {"map keys in byte order, later entries win, byte values as arrays",
       [](proto::ToWorker m) {
         auto update = m.mutable_component_update();
         update.add_field_diffs_entry(2, Bytes("\x01"));
         update.add_field_diffs_entry(10, Bytes("\x01\x02\xff"));
         // A repeated key replaces the earlier entry, so key 2 shows [7]. Keys sort as text bytes,
         // so "10" comes before "2".
         update.add_field_diffs_entry(2, Bytes("\x07"));
       },
       {}, R"({"component_update":{"field_diffs":{"10":[1,2,255],"2":[7]}}})"},
      {"a map entry without its value", nullptr,
       WireBytes().Message(8, WireBytes().Message(4, WireBytes().Varint(1, 4))).str(),
       R"({"component_update":{"field_diffs":{"_malformed_entries":[{"index":0,"key":"4"}]}}})"},
      {"every incomplete map entry is reported", nullptr,
       WireBytes()
           .Message(8, WireBytes()
                           .Message(4, WireBytes().Bytes(2, "\x05"))
                           .Message(4, WireBytes().Varint(1, 6).Bytes(2, ""))
                           .Message(4, WireBytes().Varint(1, 7)))
           .str(),
       R"({"component_update":{"field_diffs":{"6":[],"_malformed_entries":)"
       R"([{"index":0,"value":[5]},{"index":2,"key":"7"}]}}})"},
      {"invalid UTF-8 in a string is replaced",
       [](proto::ToWorker m) {
         auto bridge = m.mutable_change_bridge();
         bridge.set_external_host("\xff");
         bridge.set_internal_host("caf\xc3\xa9\x7f");
         bridge.set_port(7777);
       },
       {},
       "{\"change_bridge\":{\"external_host\":\"\\ufffd\",\"internal_host\":\"caf\\u00e9\\u007f\","
       "\"port\":7777}}"},
      {"a batch of runtime messages",
       [](proto::ToWorker m) {
         auto batch = m.mutable_op_codes();
         batch.add_code().mutable_ping().set_timestamp(1);
         // An element with no field set renders as null, the same as an envelope with no field.
         batch.add_code();
         batch.add_code().set_channel_id(3);
       },
       {}, R"({"op_codes":{"code":[{"ping":{"timestamp":1}},null,{"channel_id":3}]}})"},
      {"numbers a case does not name are dumped schema-less",
       [](proto::ToWorker m) {
         // add_entity's schema does not name field 2, so the value is dumped under the key "2".
         PbioSetInt64Field2(m.mutable_add_entity(), 1);
       },
       {}, R"({"add_entity":{"2":1}})"},
      {"unnamed numbers inside a described message are dumped", nullptr,
       WireBytes().Message(11, WireBytes().Varint(3, 80).Bytes(4, "x").Fixed32(9, 2)).str(),
       R"({"change_bridge":{"4":"x","9":2,"port":80}})"},
      {"every case present is rendered", nullptr,
       WireBytes().Message(2, WireBytes()).Message(3, WireBytes()).str(),
       R"({"add_entity":null,"remove_entity":null})"},
  };
  return cases;
}

TEST(ToWorkerJson, RendersEachCaseAsExpected) {
  for (const RenderCase& c : ToWorkerCases()) EXPECT_EQ(Render(c), c.expected) << c.name;
}

TEST(FromWorkerJson, RendersEveryCasePresentAndDumpsUnnamedNumbers) {
  // Numbers 1, 2 and 12 are named cases and 7 and 16 are not. The expected text sorts keys as
  // bytes ("16" before "7"), renders 12's bytes without dashes, and hides the session token's
  // bytes behind a count.
  const std::string wire = WireBytes()
                               .Message(1, WireBytes().Varint(1, 9))
                               .Message(2, WireBytes().Message(1, WireBytes().Bytes(1, "\x01\x02")))
                               .Varint(7, 1)
                               .Bytes(12, "\x0a")
                               .Varint(16, 2)
                               .str();
  // Each FromWorker case present on the wire is rendered, not only one of them.
  auto owned = CreateOwnedPbioMessage<proto::FromWorker>();
  ASSERT_TRUE(PbioParseMessage(owned.Root(), Bytes(wire)));
  usl::string text;
  EXPECT_EQ(FromWorkerToJsonString(owned.Root(), text),
            R"({"16":2,"7":1,"application_custom_message":"0a","pong":{"timestamp":9},)"
            R"("worker_ready":{"session":{"token":"<redacted 2 bytes>"}}})");
}

TEST(ToWorkerJson, PythonsJsonModuleReadsAndWritesTheSameTexts) {
  std::string input;
  // The texts are joined one per line, so Python can name each line it writes back differently; an
  // empty answer means every line agreed.
  for (const RenderCase& c : ToWorkerCases()) input += Render(c) + "\n";
  EXPECT_EQ(LinesPythonWritesDifferently(input), "");
}

TEST(MessageJson, ConversionHooksRenderMessagesInPlace) {
  auto owned = CreateOwnedPbioMessage<proto::OpCodes>();
  owned.Root().add_code().mutable_ping().set_timestamp(3);
  PbioJson array = PbioJson::array();
  // Pushing a message view into a JSON array converts it through the conversion hook, so the array
  // holds renderings rather than references.
  array.push_back(owned.Root().code(0));
  array.push_back(owned.Root());
  // Only the second half of what ping() returns converts to JSON, and it renders as the ping
  // message alone.
  PbioJson single = owned.Root().code(0).ping().second;
  usl::string text;
  EXPECT_EQ(PbioWriteJsonText(array, text),
            R"([{"ping":{"timestamp":3}},{"code":[{"ping":{"timestamp":3}}]}])");
  EXPECT_EQ(PbioWriteJsonText(single, text), R"({"timestamp":3})");
}

TEST(MessageJson, GenericObjectDumpsEveryField) {
  auto owned = CreateOwnedPbioMessage<proto::LastMsgToOldBridge>();
  // The field is set by number, and GenericObjectToJson dumps every field under its number,
  // whatever the schema names.
  PbioSetUint32Field3(owned.Root(), 7);
  PbioJson value;
  GenericObjectToJson(owned.Root(), value);
  usl::string text;
  EXPECT_EQ(PbioWriteJsonText(value, text), R"({"3":7})");
}

TEST(ToWorkerJson, BatchesNestedBeyondTheLimitAreShownAsHexadecimalBytes) {
  // Batches in batches, deep enough to overflow the stack if every level
  // were rendered; the innermost message is a ping.
  constexpr int kBatches = 50000;
  const std::string ping = WireBytes().Message(1, WireBytes().Varint(1, 1)).str();
  // The innermost ping is wrapped 2 * kBatches times, alternating field 1 (code) and field 9
  // (op_codes), so each batch adds two levels of nesting.
  const std::string wire = NestWire(ping, {1, 9}, 2 * kBatches);  // code, then op_codes
  auto received = CreateOwnedPbioMessage<proto::ToWorker>();
  // Parsing must accept the full depth; only rendering is limited.
  ASSERT_TRUE(PbioParseMessage(received.Root(), Bytes(wire)));

  PbioJson value;
  ToWorkerToJson(received.Root(), value);
  // Each batch takes two levels: the envelope (even depth) and the batch.
  static_assert(kPbioJsonMaxDepth % 2 == 0);
  const PbioJson* json = &value;
  for (int depth = 0; depth < kPbioJsonMaxDepth; depth += 2) {
    ASSERT_TRUE(json->is_object()) << depth;
    // Each step goes from an envelope to its batch, and then to that batch's first element, the
    // next envelope.
    json = &json->at("op_codes").at("code").at(0);
  }
  // The envelope at the limit shows its batch unparsed: the encoding of an
  // OpCodes, which begins with the tag of its first element.
  const PbioJson& rest = json->at("op_codes");
  ASSERT_TRUE(rest.is_string());
  // 0x0a is the tag of field 1 with the length-delimited wire type ((1 << 3) | 2 = 10), the first
  // code element, followed by the dash separator.
  EXPECT_EQ(rest.get_ref<const usl::string&>().substr(0, 3), "0a-");
}

}  // namespace
