/*
 * Renders negotiation records and raw parsed wire messages as JSON text and compares each against
 * an exact string. It then checks that python's json module would write every JSON line
 * identically, with sorted keys and only ASCII characters. Record renderers validate first; for a
 * record the encoder would refuse, they return an error text such as "INVALID_ARGUMENT: missing
 * session token" in place of JSON. Message renderers take a parsed PbioMessage, show unknown
 * fields under their numbers, collect incomplete map entries under a reserved key, and show a
 * session token only by its length.
 */
#include "net/modular/connection/negotiation_json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/python_json.h"
#include "support/wire_bytes.h"

namespace shunt {
namespace {

ProtocolSettings TcpWithFlowControl() {
  ProtocolSettings settings;
  settings.tcp_settings = TcpSettings{{1, 5}, {1, 5}};
  settings.flow_control = FlowControlSettings{262144, 262144};
  return settings;
}

// Renders the message parsed from `bytes` with `render`.
std::string RenderWire(const std::string& bytes, usl::string (*render)(PbioMessage)) {
  // The owned message keeps the parsed tree alive while render reads its root.
  OwnedPbioMessage<> message = CreateOwnedPbioMessage();
  // A parse failure is reported, but rendering still runs on whatever was parsed.
  EXPECT_TRUE(PbioParseMessage(
      message.Root(), {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
  return std::string(render(message.Root()));
}

std::string Str(const usl::string& text) { return std::string(text); }

TEST(NegotiationJson, RendersRecordsAsTheyWouldTravel) {
  NegotiationRequest request;
  request.session_token = "s3cr3t-token";
  request.requested_settings.tcp_settings = TcpSettings{{1, 5}, {1, 5}};
  request.support = LocalProtocolSupport();

  NegotiationResponse response;
  response.initial_configuration.worker_id = "caf\xc3\xa9-\xff";
  response.initial_configuration.worker_layer = {"physics", ""};
  response.initial_configuration.worker_flags = {{"mode", "fast"}};
  response.initial_configuration.worker_entity_id = -1;
  response.determined_settings.kcp_settings = KcpSettings{};
  response.determined_settings.compression_upstream = CompressionSettings{-5, 0};
  // ~0ull must print as 18446744073709551615, unsigned, not as -1.
  response.determined_settings.heartbeating_upstream = HeartbeatingSettings{1, ~0ull};
  response.determined_settings.delta_encoding_downstream =
      DeltaEncodingSettings{DiffFormat::MYERS, {{5, DiffFormat::NOT_DELTA_ENCODED}}};
  // The rest of support keeps its defaults, which render as zero versions with no
  // supported_diff_format key at all.
  response.support.max_message_size_bytes = 0;

  ProtocolSettings two_protocols = TcpWithFlowControl();
  two_protocols.shove_settings = ShoveSettings{};
  NegotiationRequest no_token = request;
  no_token.session_token.clear();
  NegotiationResponse no_worker = response;
  no_worker.initial_configuration.worker_id.clear();

  // Each pair holds the rendered text and the exact text expected.
  const std::pair<usl::string, std::string_view> cases[] = {
      {ProtocolSettingsToJson(TcpWithFlowControl()),
       R"({"flow_control":{"client_receive_window_size_bytes":262144,"server_receive_window_size_bytes":262144},)"
       R"("tcp_settings":{"client":{"flush_delay_ms":5},"multiplex_level":1,"server":{"flush_delay_ms":5}}})"},
      // The token is a credential: its length only.
      {NegotiationRequestToJson(request),
       R"({"requested_settings":{"max_message_size_bytes":4294967295,"supported_compression_version":1,)"
       R"("supported_diff_format":[1,2,3,4],"supported_kcp_version":2,)"
       R"("tcp_settings":{"client":{"flush_delay_ms":5},"multiplex_level":1,"server":{"flush_delay_ms":5}}},)"
       R"("session_token":"<redacted 12 bytes>"})"},
      {NegotiationResponseToJson(response),
       R"({"determined_settings":{"compression_upstream":{"compression_level":-5,"max_window_size_bytes":0},)"
       R"("delta_encoding_downstream":{"component_settings":{"5":1},"default_setting":2},)"
       R"("heartbeating_upstream":{"interval_ms":1,"timeout_ms":18446744073709551615},)"
       R"("kcp_settings":{"client":{"early_retransmission":false,"fast_retransmission":false,)"
       R"("min_rto_ms":0,"non_concessional_flow_control":false,"update_interval_ms":0},)"
       R"("multiplex_level":0,"server":{"early_retransmission":false,"fast_retransmission":false,)"
       R"("min_rto_ms":0,"non_concessional_flow_control":false,"update_interval_ms":0}},)"
       R"("max_message_size_bytes":0,"supported_compression_version":0,"supported_kcp_version":0},)"
       R"("initial_configuration":{"worker_entity_id":-1,"worker_flags":{"mode":"fast"},)"
       R"("worker_id":"caf\u00e9-\ufffd","worker_layer":["physics",""]}})"},
      {NegotiationResponseToJson(NegotiationResult<NegotiationResponse>(
           TransportError(ErrorCode::TIMEOUT, ""))),
       R"({"error":{"error_message":"TIMEOUT"}})"},
      {NegotiationResponseToJson(NegotiationResult<NegotiationResponse>(
           TransportError(ErrorCode::PAYLOAD, "missing session token"))),
       R"({"error":{"error_message":"PAYLOAD: missing session token"}})"},
      {ProtocolSettingsToJson(two_protocols), "INVALID_ARGUMENT: exactly one protocol should be set"},
      {NegotiationRequestToJson(no_token), "INVALID_ARGUMENT: missing session token"},
      {NegotiationResponseToJson(no_worker), "INVALID_ARGUMENT: missing worker ID"},
  };
  std::string json_lines;
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Str(text), want);
    // Only JSON lines go to python; error texts start with a code name and are skipped.
    if (want.front() == '{') json_lines += Str(text) + "\n";
  }
  // The token text itself appears nowhere in the output.
  EXPECT_EQ(Str(NegotiationRequestToJson(request)).find("s3cr3t"), std::string::npos);
  // python's json module writes the same text: sorted keys, ASCII only.
  EXPECT_EQ(LinesPythonWritesDifferently(json_lines), "");
}

TEST(NegotiationJson, RendersReceivedMessagesWithWhatTheyCarry) {
  // The settings carry an unknown field 4, KCP settings with multiplex level 2 and a zero-length
  // client field that renders as null, and three delta encoding entries of which only the first
  // has both key and value.
  const std::string settings =
      WireBytes()
          .Varint(4, 5)
          .Message(2, WireBytes().Varint(1, 2).Bytes(2, ""))
          .Message(12, WireBytes()
                           .Message(2, WireBytes().Varint(1, 7).Varint(2, 3))
                           .Message(2, WireBytes().Varint(1, 9))
                           .Message(2, WireBytes().Varint(2, 4)))
          .str();
  // The response holds a configuration, an error with an unknown field 2 and a top-level unknown
  // field 99; the raw renderer shows all of them side by side, whereas decoding reports only the
  // error.
  const std::string response =
      WireBytes()
          .Message(1, WireBytes()
                          .Bytes(1, "w")
                          .Message(3, WireBytes().Bytes(1, "_malformed_entries").Bytes(2, "x"))
                          .Message(3, WireBytes().Bytes(1, "a"))
                          .Message(3, WireBytes().Bytes(1, "caf\xc3\xa9").Bytes(2, "\xff"))
                          .Message(3, WireBytes().Bytes(1, "\xfe").Bytes(2, "1"))
                          .Message(3, WireBytes().Bytes(1, "\xfd").Bytes(2, "2")))
          .Message(3, WireBytes().Bytes(1, "bye").Varint(2, 1))
          .Bytes(99, "note")
          .str();
  // The token field appears twice; the redaction reports 3 bytes, the length of the later copy.
  const std::string request =
      WireBytes().Bytes(1, std::string(1, '\0')).Bytes(1, "abc").Varint(3, 1).str();
  // Malformed entries are listed with their 0-based position among all entries and whichever of
  // key and value they had; numeric map keys are rendered as JSON strings.
  const std::pair<std::string, std::string_view> cases[] = {
      {RenderWire(settings, ProtocolSettingsMessageToJson),
       R"({"4":5,"delta_encoding_upstream":{"component_settings":{"7":3,"_malformed_entries":)"
       R"([{"index":1,"key":"9"},{"index":2,"value":4}]}},"kcp_settings":{"client":null,"multiplex_level":2}})"},
      // A real flag named "_malformed_entries" keeps its name; the report
      // moves aside. Raw names that read alike after replacement merge.
      {RenderWire(response, NegotiationResponseMessageToJson),
       R"({"99":"note","error":{"2":1,"error_message":"bye"},"initial_configuration":{"worker_flags":)"
       R"({"_malformed_entries":"x","_malformed_entries_":[{"index":1,"key":"a"}],"caf\u00e9":"\ufffd",)"
       R"("\ufffd":"2"},"worker_id":"w"}})"},
      {RenderWire(request, NegotiationRequestMessageToJson),
       R"({"3":1,"session_token":"<redacted 3 bytes>"})"},
      {RenderWire("", ProtocolSettingsMessageToJson), "null"},
  };
  std::string json_lines;
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(text, want);
    // All four outputs are valid JSON, "null" included, so every line goes to python.
    json_lines += text + "\n";
  }
  EXPECT_EQ(LinesPythonWritesDifferently(json_lines), "");
}

}  // namespace
}  // namespace shunt
