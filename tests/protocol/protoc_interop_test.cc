// Envelopes against protoc (Debian's protobuf-compiler, with the test-only
// worker_protocol.proto): what our accessors build decodes with
// `protoc --decode` to the expected text, and what `protoc --encode` writes
// reads back through our accessors and renders as expected.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "protocol/messages.h"
#include "schema/pbio_message.h"
#include "support/python_peer.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;

// Views the characters of text as bytes without copying, so the span is only usable while text's
// storage lives.
PbioByteSpan Bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Runs protoc on the test .proto with `mode` ("decode" or "encode") for the
// message type; `input` goes to its standard input.
PythonResult RunProtoc(const std::string& mode, const std::string& type,
                       const std::string& input) {
  // Names the type within the worker_protocol_test package and runs protoc on
  // worker_protocol.proto from the protocol directory of the test sources. The qualified call
  // resolves by overload to the five-argument RunProtoc, not to this three-argument one.
  return ::RunProtoc(mode, "worker_protocol_test." + type, TestSourceDir() + "/protocol",
                     "worker_protocol.proto", input);
}

template <class Envelope>
std::string Encode(Envelope message) {
  // Serialises the envelope and returns its wire bytes as a string for protoc's standard input.
  Result<PbioByteVector> bytes = PbioSerializeMessage(message);
  EXPECT_TRUE(bytes);
  return std::string(bytes.Value().begin(), bytes.Value().end());
}

struct DecodeCase {
  const char* name;
  std::function<void(proto::ToWorker)> build;
  const char* expected;  // protoc's text format
};

TEST(ProtocInterop, ProtocDecodesEnvelopesBuiltByOurAccessors) {
  const DecodeCase cases[] = {
      {"a component update with field diffs",
       [](proto::ToWorker m) {
         auto update = m.mutable_component_update();
         // A negative entity id, a component id above the int32 range and the largest uint64 epoch
         // show that no value is truncated or changes sign on its way to protoc.
         update.set_entity_id(-5);
         update.set_component_id(3000000000u);
         update.set_entity_component_update(Bytes(std::string_view("\x0a\x00", 2)));
         // Map entries are added with key 12 before key 3, and key 3 gets an empty value, so both
         // entry order and empty values are exercised.
         update.add_field_diffs_entry(12, Bytes("\x01\x02"));
         update.add_field_diffs_entry(3, Bytes(""));
         update.set_authority_epoch(18446744073709551615ull);
       },
       "component_update {\n"
       "  entity_id: -5\n"
       "  component_id: 3000000000\n"
       "  entity_component_update: \"\\n\\000\"\n"
       // (protoc prints map entries in key order)
       "  field_diffs {\n    key: 3\n    value: \"\"\n  }\n"
       "  field_diffs {\n    key: 12\n    value: \"\\001\\002\"\n  }\n"
       "  authority_epoch: 18446744073709551615\n"
       "}\n"},
      {"a batch beside a channel number",
       [](proto::ToWorker m) {
         auto batch = m.mutable_op_codes();
         batch.add_code().mutable_ping().set_timestamp(-1);
         batch.add_code().mutable_last_msg_from_old_bridge();
         // channel_id appears beside op_codes in the expected text, so setting it does not
         // displace the batch.
         m.set_channel_id(255);
       },
       "op_codes {\n"
       "  code {\n    ping {\n      timestamp: -1\n    }\n  }\n"
       "  code {\n    last_msg_from_old_bridge {\n    }\n  }\n"
       "}\n"
       "channel_id: 255\n"},
      {"strings and an application message replacing a case",
       [](proto::ToWorker m) {
         auto bridge = m.mutable_change_bridge();
         bridge.set_external_host("ext.example");
         bridge.set_internal_host("10.0.0.1");
         bridge.set_port(7777);
         // Setting another case drops the change_bridge set just before, strings included, from
         // the encoding.
         m.set_application_custom_message(Bytes("hi"));
       },
       "application_custom_message: \"hi\"\n"},
  };
  for (const DecodeCase& c : cases) {
    auto owned = CreateOwnedPbioMessage<proto::ToWorker>();
    c.build(owned.Root());
    const PythonResult result = RunProtoc("decode", "ToWorker", Encode(owned.Root()));
    EXPECT_EQ(result.exit_code, 0) << c.name;
    EXPECT_EQ(result.output, c.expected) << c.name;
  }

  // The FromWorker direction is checked on its own, since DecodeCase builds only ToWorker
  // envelopes.
  auto pong = CreateOwnedPbioMessage<proto::FromWorker>();
  pong.Root().mutable_pong().set_timestamp(1234567890123);
  const PythonResult result = RunProtoc("decode", "FromWorker", Encode(pong.Root()));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "pong {\n  timestamp: 1234567890123\n}\n");
}

TEST(ProtocInterop, EnvelopesEncodedByProtocReadBackThroughOurAccessors) {
  // protoc's text input is one batch of three codes. It covers a negative entity id, a map value
  // with a 0xff byte, a host given as UTF-8 octal escapes, an empty custom message and the largest
  // uint32 channel id.
  const PythonResult encoded = RunProtoc("encode", "ToWorker", R"(
op_codes {
  code { component_update { entity_id: -5 component_id: 3000000000
                            entity_component_update: "\n\000"
                            field_diffs { key: 7 value: "\001\377" }
                            authority_epoch: 9 } }
  code { change_bridge { external_host: "caf\303\251" port: 7777 } }
  code { application_custom_message: "" channel_id: 4294967295 }
}
)");
  ASSERT_EQ(encoded.exit_code, 0);
  auto owned = CreateOwnedPbioMessage<proto::ToWorker>();
  ASSERT_TRUE(PbioParseMessage(owned.Root(), Bytes(encoded.output)));

  const proto::ToWorker envelope = owned.Root();
  // which_message reports the chosen case by number. Here op_codes is set, and the third code
  // below, with application_custom_message set, reports 19.
  EXPECT_EQ(envelope.which_message(), 9u);
  // Each submessage accessor returns a presence flag together with the view, and the view is used
  // only after the flag is asserted.
  const auto [has_batch, batch] = envelope.op_codes();
  ASSERT_TRUE(has_batch);
  ASSERT_EQ(batch.code_size(), 3u);

  const auto [has_update, update] = batch.code(0).component_update();
  ASSERT_TRUE(has_update);
  EXPECT_EQ(update.entity_id(), -5);
  EXPECT_EQ(update.component_id(), 3000000000u);
  EXPECT_EQ(update.authority_epoch(), 9u);
  const PbioByteSpan state = update.entity_component_update();
  // The explicit length keeps the NUL byte in the expected value.
  EXPECT_EQ(std::string(state.begin(), state.end()), std::string("\n\0", 2));
  const auto diffs = update.field_diffs_map();
  ASSERT_EQ(diffs.size(), 1u);
  EXPECT_EQ(std::string(diffs.at(7).begin(), diffs.at(7).end()), "\x01\xff");

  const auto [has_bridge, bridge] = batch.code(1).change_bridge();
  ASSERT_TRUE(has_bridge);
  EXPECT_EQ(bridge.external_host(), "caf\xc3\xa9");
  // internal_host was absent from protoc's input, so it reports as unset.
  EXPECT_FALSE(bridge.has_internal_host());
  EXPECT_EQ(bridge.port(), 7777u);

  const proto::ToWorker third = batch.code(2);
  EXPECT_EQ(third.which_message(), 19u);
  EXPECT_EQ(third.application_custom_message().size(), 0u);
  // channel_id survives beside the custom message within the same code, just as it does beside
  // op_codes in the envelope.
  EXPECT_EQ(third.channel_id(), 4294967295u);

  usl::string text;
  // In JSON the field_diffs values render as number arrays, such as [1,255], while other bytes
  // fields such as entity_component_update render as dash-separated hex.
  EXPECT_EQ(ToWorkerToJsonString(envelope, text),
            R"({"op_codes":{"code":[{"component_update":{"authority_epoch":9,)"
            R"("component_id":3000000000,"entity_component_update":"0a-00","entity_id":-5,)"
            R"("field_diffs":{"7":[1,255]}}},{"change_bridge":{"external_host":"caf\u00e9",)"
            R"("port":7777}},{"application_custom_message":"","channel_id":4294967295}]}})");
}

}  // namespace
