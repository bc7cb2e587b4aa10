/*
 * Exercises encoding and decoding of negotiation requests and responses: round trips, refusals to
 * encode invalid records, error responses, and decoding of hand-built WireBytes covering missing,
 * empty, duplicate, partial and unknown fields. Each result is a NegotiationResult, tested for
 * success and then read through Value() or through Error() with its code and message. Decoding
 * checks the required parts in a fixed order and turns any error field into REMOTE_SHUTDOWN. A
 * peer's refusal therefore stays distinct from a malformed PAYLOAD.
 */
#include "net/modular/connection/negotiation_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/hex.h"
#include "support/wire_bytes.h"

namespace shunt {
namespace {

using test_support::Hex;

// Views the text's bytes without copying; the text must outlive the span.
PbioByteSpan Span(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}
std::string Text(const NegotiationBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

ProtocolSettings TcpSettingsOnly() {
  ProtocolSettings settings;
  settings.tcp_settings = TcpSettings{{1, 5}, {1, 5}};
  return settings;
}

NegotiationRequest SampleRequest() {
  NegotiationRequest request;
  // The bytes 0x01 and 0xff check that the token is carried as raw bytes, not as text.
  request.session_token = "token-\x01\xff";
  request.requested_settings = TcpSettingsOnly();
  request.requested_settings.flow_control = FlowControlSettings{262144, 262144};
  request.requested_settings.compression_upstream = CompressionSettings{-1, 1 << 20};
  request.support = LocalProtocolSupport();
  return request;
}

NegotiationResponse SampleResponse() {
  NegotiationResponse response;
  response.initial_configuration.worker_id = "worker-7";
  response.initial_configuration.worker_layer = {"physics", "", "caf\xc3\xa9"};
  // An empty layer, an empty flag name and value, and a 300-byte value whose length prefix needs
  // two varint bytes must all survive the trip.
  response.initial_configuration.worker_flags = {{"a", "1"}, {"", ""}, {"long", usl::string(300, 'x')}};
  response.initial_configuration.worker_entity_id = -1;
  response.determined_settings = TcpSettingsOnly();
  response.determined_settings.delta_encoding_downstream =
      DeltaEncodingSettings{DiffFormat::MYERS, {{5, DiffFormat::NOT_DELTA_ENCODED}}};
  response.support = LocalProtocolSupport();
  // 1 << 24 differs from the local default, which shows the peer's size is carried rather than
  // replaced.
  response.support.max_message_size_bytes = 1 << 24;
  return response;
}

TEST(NegotiationMessages, RequestAndResponseSurviveARoundTrip) {
  const NegotiationResult<NegotiationBytes> request = EncodeNegotiationRequest(SampleRequest());
  ASSERT_TRUE(request);
  const NegotiationResult<NegotiationRequest> decoded_request =
      DecodeNegotiationRequest(Span(Text(request.Value())));
  ASSERT_TRUE(decoded_request);
  EXPECT_EQ(decoded_request.Value(), SampleRequest());

  const NegotiationResult<NegotiationBytes> response = EncodeNegotiationResponse(SampleResponse());
  ASSERT_TRUE(response);
  const std::string bytes = Text(response.Value());
  const NegotiationResult<NegotiationResponse> decoded = DecodeNegotiationResponse(Span(bytes));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.Value(), SampleResponse());
  // Entity id -1 is the ten-byte two's-complement varint.
  EXPECT_NE(Hex(bytes).find("20 ff ff ff ff ff ff ff ff ff 01"), std::string::npos);
}

TEST(NegotiationMessages, ADecodedRecordOwnsItsStrings) {
  std::string bytes = Text(EncodeNegotiationResponse(SampleResponse()).Value());
  NegotiationResult<NegotiationResponse> decoded = DecodeNegotiationResponse(Span(bytes));
  ASSERT_TRUE(decoded);
  // Zeroing the input after decoding shows the decoded strings do not point into it.
  bytes.assign(bytes.size(), '\0');
  EXPECT_EQ(decoded.Value(), SampleResponse());
}

TEST(NegotiationMessages, RefusesWhatItCannotEncode) {
  NegotiationRequest no_token = SampleRequest();
  no_token.session_token.clear();
  NegotiationRequest two_protocols = SampleRequest();
  two_protocols.requested_settings.shove_settings = ShoveSettings{};
  NegotiationResponse no_worker = SampleResponse();
  no_worker.initial_configuration.worker_id.clear();
  NegotiationResponse kcp_levels = SampleResponse();
  // Clearing the settings first leaves KCP as the only protocol, so the multiplex check fails
  // rather than the one-protocol check.
  kcp_levels.determined_settings = ProtocolSettings{};
  kcp_levels.determined_settings.kcp_settings = KcpSettings{};
  // The client level stays 0 while the server's is 2; the wire carries a single level, so the
  // encoder refuses the pair.
  kcp_levels.determined_settings.kcp_settings->server.multiplex_level = 2;

  const std::pair<NegotiationResult<NegotiationBytes>, const char*> cases[] = {
      {EncodeNegotiationRequest(no_token), "missing session token"},
      {EncodeNegotiationRequest(two_protocols), "exactly one protocol should be set"},
      {EncodeNegotiationResponse(no_worker), "missing worker ID"},
      {EncodeNegotiationResponse(kcp_levels), "mismatched KCP multiplex levels"},
  };
  for (const auto& [result, message] : cases) {
    ASSERT_FALSE(result) << message;
    EXPECT_EQ(result.Error().code, ErrorCode::INVALID_ARGUMENT) << message;
    EXPECT_EQ(result.Error().message, message);
  }
}

TEST(NegotiationMessages, AnErrorTravelsAsItsTextAndArrivesAsRemoteShutdown) {
  // The text is the code name, followed by ": " and the message when one is given; a code outside
  // the known set is named UNKNOWN.
  const std::pair<TransportError, const char*> cases[] = {
      {{ErrorCode::PAYLOAD, "missing session token"}, "PAYLOAD: missing session token"},
      {{ErrorCode::TIMEOUT, ""}, "TIMEOUT"},
      {{static_cast<ErrorCode>(42), "odd"}, "UNKNOWN: odd"},
  };
  for (const auto& [error, text] : cases) {
    const NegotiationResult<NegotiationBytes> encoded =
        EncodeNegotiationResponse(NegotiationResult<NegotiationResponse>(error));
    ASSERT_TRUE(encoded);
    const std::string bytes = Text(encoded.Value());
    // The encoded response consists of the error field alone.
    EXPECT_EQ(bytes, WireBytes().Message(3, WireBytes().Bytes(1, text)).str());
    const NegotiationResult<NegotiationResponse> decoded = DecodeNegotiationResponse(Span(bytes));
    ASSERT_FALSE(decoded);
    // The code is not parsed back out of the text: every received error becomes REMOTE_SHUTDOWN,
    // carrying the text as sent.
    EXPECT_EQ(decoded.Error().code, ErrorCode::REMOTE_SHUTDOWN);
    EXPECT_EQ(decoded.Error().message, text);
  }
}

// Minimal settings: the TCP field holding multiplex level 1, which is enough to pass the
// one-protocol check.
const WireBytes kTcpSettingsWire = WireBytes().Message(3, WireBytes().Varint(1, 1));

// With neither token nor settings, the token error comes first. A token is judged by its length,
// so one zero byte counts while an empty token does not.
TEST(NegotiationMessages, DecodesRequestsAsPeersSendThem) {
  struct Case {
    const char* name;
    std::string bytes;
    ErrorCode code;
    const char* message;  // null: decodes
  } cases[] = {
      {"empty input", "", ErrorCode::PAYLOAD, "missing session token"},
      {"no token", WireBytes().Message(2, kTcpSettingsWire).str(), ErrorCode::PAYLOAD,
       "missing session token"},
      {"an empty token", WireBytes().Bytes(1, "").Message(2, kTcpSettingsWire).str(),
       ErrorCode::PAYLOAD, "missing session token"},
      {"a token of one zero byte", WireBytes().Bytes(1, std::string(1, '\0')).Message(2, kTcpSettingsWire).str(),
       ErrorCode::PAYLOAD, nullptr},
      {"no settings", WireBytes().Bytes(1, "t").str(), ErrorCode::PAYLOAD,
       "exactly one protocol should be set"},
      {"unknown fields are ignored",
       WireBytes().Bytes(1, "t").Message(2, kTcpSettingsWire).Varint(9, 1).Bytes(100, "x").str(),
       ErrorCode::PAYLOAD, nullptr},
  };
  for (const Case& c : cases) {
    const NegotiationResult<NegotiationRequest> decoded = DecodeNegotiationRequest(Span(c.bytes));
    // Rows with a null message must decode; their code column is not read.
    if (c.message == nullptr) {
      EXPECT_TRUE(decoded) << c.name;
      continue;
    }
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.Error().code, c.code) << c.name;
    EXPECT_EQ(decoded.Error().message, c.message) << c.name;
  }
  // The field encodes as tag, length and five token bytes, seven bytes in all; keeping four cuts
  // the token after two bytes.
  const std::string truncated = WireBytes().Bytes(1, "token").str().substr(0, 4);
  const NegotiationResult<NegotiationRequest> broken = DecodeNegotiationRequest(Span(truncated));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.Error().code, ErrorCode::PAYLOAD);
  // rfind at position 0 checks that the message starts with the prefix; the parser's own detail
  // follows it.
  EXPECT_EQ(broken.Error().message.rfind("couldn't parse negotiation request: ", 0), 0u)
      << broken.Error().message;
}

// An error field wins over a configuration, an empty error still counts as one, and the worker ID
// is checked before the settings.
TEST(NegotiationMessages, DecodesResponsesAsPeersSendThem) {
  const WireBytes configuration = WireBytes().Bytes(1, "w");
  struct Case {
    const char* name;
    std::string bytes;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {"empty input", "", ErrorCode::PAYLOAD, "missing worker ID"},
      {"settings without a configuration", WireBytes().Message(2, kTcpSettingsWire).str(),
       ErrorCode::PAYLOAD, "missing worker ID"},
      {"an error beside a configuration",
       WireBytes().Message(1, configuration).Message(2, kTcpSettingsWire)
           .Message(3, WireBytes().Bytes(1, "no such session")).str(),
       ErrorCode::REMOTE_SHUTDOWN, "no such session"},
      {"an error without a text", WireBytes().Bytes(3, "").str(), ErrorCode::REMOTE_SHUTDOWN, ""},
      {"a configuration without settings", WireBytes().Message(1, configuration).str(),
       ErrorCode::PAYLOAD, "exactly one protocol should be set"},
  };
  for (const Case& c : cases) {
    const NegotiationResult<NegotiationResponse> decoded = DecodeNegotiationResponse(Span(c.bytes));
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.Error().code, c.code) << c.name;
    EXPECT_EQ(decoded.Error().message, c.message) << c.name;
  }
  // A cut-off response must fail as PAYLOAD with the parse prefix.
  const std::string truncated = "\x0a\x05w";
  const NegotiationResult<NegotiationResponse> broken = DecodeNegotiationResponse(Span(truncated));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.Error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(broken.Error().message.rfind("couldn't parse negotiation response: ", 0), 0u)
      << broken.Error().message;
}

TEST(NegotiationMessages, WorkerFlagsKeepTheLastCompleteEntryOfAName) {
  // Name a appears twice, b has no value, one entry has a value but no name, and one has both an
  // empty name and an empty value.
  const std::string bytes =
      WireBytes()
          .Message(1, WireBytes()
                          .Bytes(1, "w")
                          .Message(3, WireBytes().Bytes(1, "a").Bytes(2, "1"))
                          .Message(3, WireBytes().Bytes(1, "a").Bytes(2, "2"))
                          .Message(3, WireBytes().Bytes(1, "b"))
                          .Message(3, WireBytes().Bytes(2, "orphan"))
                          .Message(3, WireBytes().Bytes(1, "").Bytes(2, "")))
          .Message(2, kTcpSettingsWire)
          .str();
  const NegotiationResult<NegotiationResponse> decoded = DecodeNegotiationResponse(Span(bytes));
  ASSERT_TRUE(decoded);
  // The later a wins, entries lacking a name or a value are dropped, and an empty name with an
  // empty value counts as complete.
  EXPECT_EQ(decoded.Value().initial_configuration.worker_flags, (WorkerFlags{{"a", "2"}, {"", ""}}));
  // An entity id that is left out decodes as 0.
  EXPECT_EQ(decoded.Value().initial_configuration.worker_entity_id, 0);
}

}  // namespace
}  // namespace shunt
