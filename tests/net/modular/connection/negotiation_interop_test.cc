// The negotiation messages against real protobuf peers: Debian's protoc and
// /usr/bin/python3 with python3-protobuf, both reading the test-only
// negotiation.proto written from the message tables.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "net/modular/connection/negotiation_messages.h"
#include "support/hex.h"
#include "support/python_peer.h"

namespace shunt {
namespace {

// Views the text's bytes without copying; the text must outlive the span.
PbioByteSpan Span(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}
std::string Text(const NegotiationBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The test-only .proto sits in the test source tree beside these tests.
std::string ProtoDir() { return TestSourceDir() + "/net/modular/connection"; }

// Feeds the bytes to protoc in decode mode for the named message of package negotiation_test; the
// result holds protoc's exit code and text output.
PythonResult ProtocDecode(const std::string& type, const std::string& bytes) {
  return RunProtoc("decode", "negotiation_test." + type, ProtoDir(), "negotiation.proto", bytes);
}

// Compiles the .proto for python and imports it as pb; `body` follows.
std::string PythonScript(const std::string& body) {
  // The proto directory is spliced into python string literals, so it must not contain quote
  // characters. The generated module lands in a fresh temporary directory, which is put first on
  // the module path so the import finds it.
  return R"(
import os, subprocess, sys, tempfile
work = tempfile.mkdtemp()
subprocess.check_call(['protoc', '-I)" + ProtoDir() + R"(', '--python_out=' + work,
                       ')" + ProtoDir() + R"(/negotiation.proto'])
sys.path.insert(0, work)
import negotiation_pb2 as pb
)" + body;
}

// The values differ between client and server and reach wide varints: a negative compression
// level, a 1 MiB window and a heartbeat timeout of 2^40, which does not fit in 32 bits.
NegotiationRequest Request() {
  NegotiationRequest request;
  request.session_token = "s3cr3t";
  request.requested_settings.kcp_settings =
      KcpSettings{{true, false, true, 2, 10, 30}, {false, true, false, 2, 20, 40}};
  request.requested_settings.compression_upstream = CompressionSettings{-1, 1 << 20};
  request.requested_settings.compression_downstream = CompressionSettings{3, 4096};
  request.requested_settings.heartbeating_upstream = HeartbeatingSettings{5000, 1ull << 40};
  // The support fields travel inside requested_settings, as the decoded text shows: diff formats 1
  // to 4, KCP version 2, compression version 1 and a maximum size of 4294967295.
  request.support = LocalProtocolSupport();
  return request;
}

NegotiationResponse Response() {
  NegotiationResponse response;
  response.initial_configuration.worker_id = "worker-7";
  response.initial_configuration.worker_layer = {"physics", "ai"};
  response.initial_configuration.worker_flags = {{"mode", "fast"}};
  // -1 exercises the negative int64 encoding.
  response.initial_configuration.worker_entity_id = -1;
  // Both sides use multiplex level 1, which travels once, while the flush delays 5 and 6 travel
  // per side.
  response.determined_settings.tcp_settings = TcpSettings{{1, 5}, {1, 6}};
  response.determined_settings.delta_encoding_upstream =
      DeltaEncodingSettings{DiffFormat::MYERS, {{5, DiffFormat::NOT_DELTA_ENCODED}}};
  response.support = LocalProtocolSupport();
  return response;
}

TEST(NegotiationInterop, ProtocDecodesOurMessages) {
  const PythonResult request =
      ProtocDecode("NegotiationRequest", Text(EncodeNegotiationRequest(Request()).Value()));
  EXPECT_EQ(request.exit_code, 0);
  // protoc prints known fields in field-number order, not in the order they were written, so this
  // text pins the numbering of the .proto as well as the values.
  EXPECT_EQ(request.output,
            "session_token: \"s3cr3t\"\n"
            "requested_settings {\n"
            "  kcp_settings {\n"
            "    multiplex_level: 2\n"
            "    client {\n      update_interval_ms: 10\n      min_rto_ms: 30\n"
            "      fast_retransmission: true\n      early_retransmission: false\n"
            "      non_concessional_flow_control: true\n    }\n"
            "    server {\n      update_interval_ms: 20\n      min_rto_ms: 40\n"
            "      fast_retransmission: false\n      early_retransmission: true\n"
            "      non_concessional_flow_control: false\n    }\n"
            "  }\n"
            "  heartbeating_upstream {\n    interval_ms: 5000\n    timeout_ms: 1099511627776\n  }\n"
            "  supported_diff_format: 1\n  supported_diff_format: 2\n"
            "  supported_diff_format: 3\n  supported_diff_format: 4\n"
            "  compression_downstream {\n    max_window_size_bytes: 4096\n"
            "    compression_level: 3\n  }\n"
            "  compression_upstream {\n    max_window_size_bytes: 1048576\n"
            "    compression_level: -1\n  }\n"
            "  supported_kcp_version: 2\n"
            "  supported_compression_version: 1\n"
            "  max_message_size_bytes: 4294967295\n"
            "}\n");

  const PythonResult response =
      ProtocDecode("NegotiationResponse", Text(EncodeNegotiationResponse(Response()).Value()));
  EXPECT_EQ(response.exit_code, 0);
  EXPECT_EQ(response.output,
            "initial_configuration {\n"
            "  worker_id: \"worker-7\"\n"
            "  worker_layer: \"physics\"\n  worker_layer: \"ai\"\n"
            "  worker_flags {\n    key: \"mode\"\n    value: \"fast\"\n  }\n"
            "  worker_entity_id: -1\n"
            "}\n"
            "determined_settings {\n"
            "  tcp_settings {\n    multiplex_level: 1\n"
            "    client {\n      flush_delay_ms: 5\n    }\n"
            "    server {\n      flush_delay_ms: 6\n    }\n  }\n"
            "  supported_diff_format: 1\n  supported_diff_format: 2\n"
            "  supported_diff_format: 3\n  supported_diff_format: 4\n"
            "  delta_encoding_upstream {\n    default_setting: 2\n"
            "    component_settings {\n      key: 5\n      value: 1\n    }\n  }\n"
            "  supported_kcp_version: 2\n"
            "  supported_compression_version: 1\n"
            "  max_message_size_bytes: 4294967295\n"
            "}\n");

  // An error response carries only the error; no configuration or settings are written.
  const PythonResult error = ProtocDecode(
      "NegotiationResponse",
      Text(EncodeNegotiationResponse(
               NegotiationResult<NegotiationResponse>(TransportError(ErrorCode::TIMEOUT, "")))
               .Value()));
  // With an empty error message, the text is just the code name.
  EXPECT_EQ(error.output, "error {\n  error_message: \"TIMEOUT\"\n}\n");
}

TEST(NegotiationInterop, PythonReadsOurMessagesFieldByField) {
  const std::string request = Text(EncodeNegotiationRequest(Request()).Value());
  const std::string response = Text(EncodeNegotiationResponse(Response()).Value());
  // Python reads both messages from stdin as two hex lines; strings are bytes fields in the
  // .proto, hence the decode calls.
  const PythonResult result = RunPython(PythonScript(R"(
lines = sys.stdin.read().splitlines()
q = pb.NegotiationRequest.FromString(bytes.fromhex(lines[0]))
s = q.requested_settings
print(q.session_token.decode(), s.HasField('kcp_settings'), s.HasField('tcp_settings'))
print(s.kcp_settings.multiplex_level, s.kcp_settings.client.min_rto_ms,
      s.kcp_settings.server.early_retransmission)
print(s.compression_upstream.compression_level, s.compression_downstream.compression_level)
print(list(s.supported_diff_format), s.supported_kcp_version, s.max_message_size_bytes)
print(s.heartbeating_upstream.timeout_ms)
r = pb.NegotiationResponse.FromString(bytes.fromhex(lines[1]))
c = r.initial_configuration
print(c.worker_id.decode(), [l.decode() for l in c.worker_layer], c.worker_entity_id)
print([(e.key.decode(), e.value.decode()) for e in c.worker_flags], r.HasField('error'))
d = r.determined_settings.delta_encoding_upstream
print(d.default_setting, [(e.key, e.value) for e in d.component_settings])
)"),
                                         test_support::Hex(request) + "\n" +
                                             test_support::Hex(response));
  // (Hex puts blanks between bytes; python's fromhex ignores them.)
  ASSERT_EQ(result.exit_code, 0);
  // The False for tcp_settings shows that only the one protocol that was set reaches the wire; the
  // False after the flags shows the response has no error field.
  EXPECT_EQ(result.output,
            "s3cr3t True False\n"
            "2 30 True\n"
            "-1 3\n"
            "[1, 2, 3, 4] 2 4294967295\n"
            "1099511627776\n"
            "worker-7 ['physics', 'ai'] -1\n"
            "[('mode', 'fast')] False\n"
            "2 [(5, 1)]\n");
}

// The script serializes the request's settings separately and appends them by hand as field 2,
// length-prefixed by its varint helper. This lets packed diff formats and unknown fields sit
// inside the settings; unknown fields also follow both top-level messages.
TEST(NegotiationInterop, MessagesBuiltByPythonDecodeThroughOurs) {
  // One message per line, as hex: negative varints, field 11 unpacked and
  // packed, repeated sub-messages and unknown fields.
  const PythonResult built = RunPython(PythonScript(R"(
def varint(n):
    out = b''
    while n >= 0x80:
        out += bytes([n & 0x7F | 0x80])
        n >>= 7
    return out + bytes([n])

q = pb.NegotiationRequest()
q.session_token = b'\x00tok'
s = q.requested_settings
s.shove_settings.multiplex_level = 3
s.compression_upstream.compression_level = -7
s.supported_diff_format.extend([1, 9])
s.supported_kcp_version = -3
d = s.delta_encoding_downstream
d.default_setting = 4
for key, value in [(7, 2), (8, 3), (7, 4)]:
    e = d.component_settings.add()
    e.key = key
    e.value = value
d.component_settings.add().key = 9
packed = pb.PackedDiffFormats()
packed.supported_diff_format.extend([3, -1, 2])
unknown = b'\xa8\x06\x05' + b'\xb2\x06\x02hi'  # field 101 varint 5, field 102 bytes
settings = s.SerializeToString() + packed.SerializeToString() + unknown
q.ClearField('requested_settings')
print((q.SerializeToString() + b'\x12' + varint(len(settings)) + settings + unknown).hex())

r = pb.NegotiationResponse()
c = r.initial_configuration
c.worker_id = b'w'
c.worker_layer.extend([b'x', b'y'])
c.worker_entity_id = -(2**63)
for key, value in [(b'a', b'1'), (b'a', b'2')]:
    e = c.worker_flags.add()
    e.key = key
    e.value = value
c.worker_flags.add().key = b'b'
r.determined_settings.tcp_settings.multiplex_level = 300
r.determined_settings.erasure_codec_downstream.original_packets = 1000
r.determined_settings.max_message_size_bytes = 65536
print((r.SerializeToString() + unknown).hex())
)"));
  ASSERT_EQ(built.exit_code, 0);
  std::istringstream lines(built.output);
  std::string request_hex, response_hex;
  // hex() writes no blanks, so each message is a single whitespace-free token.
  lines >> request_hex >> response_hex;

  const std::string request_bytes = test_support::FromHex(request_hex);
  const NegotiationResult<NegotiationRequest> request = DecodeNegotiationRequest(Span(request_bytes));
  ASSERT_TRUE(request) << request.Error().message;
  const NegotiationRequest& q = request.Value();
  // The leading zero byte is kept, because the token is length-delimited rather than cut at the
  // first NUL.
  EXPECT_EQ(q.session_token, usl::string("\0tok", 4));
  EXPECT_EQ(q.requested_settings.shove_settings, ShoveSettings{3});
  // The window size that python left unset decodes as 0.
  EXPECT_EQ(q.requested_settings.compression_upstream, (CompressionSettings{-7, 0}));
  // The unpacked values 1 and 9 come first, then the packed 3, -1 and 2, in arrival order. The
  // values 9 and -1 fall outside the enum and become UNKNOWN instead of failing the decode.
  EXPECT_EQ(q.support.supported_diff_format,
            (DiffFormatList{DiffFormat::NOT_DELTA_ENCODED, DiffFormat::UNKNOWN,
                            DiffFormat::PREFIX_OVERLAP, DiffFormat::UNKNOWN, DiffFormat::MYERS}));
  EXPECT_EQ(q.support.supported_kcp_version, 2);
  EXPECT_EQ(q.support.max_message_size_bytes, 0xFFFFFFFFu);
  // Key 7 appeared twice and keeps its later value 4; key 9 came without a value and is dropped.
  EXPECT_EQ(q.requested_settings.delta_encoding_downstream,
            (DeltaEncodingSettings{DiffFormat::SUFFIX_ARRAY,
                                   {{7, DiffFormat::SUFFIX_ARRAY}, {8, DiffFormat::PREFIX_OVERLAP}}}));

  const std::string response_bytes = test_support::FromHex(response_hex);
  const NegotiationResult<NegotiationResponse> response =
      DecodeNegotiationResponse(Span(response_bytes));
  ASSERT_TRUE(response) << response.Error().message;
  const NegotiationResponse& r = response.Value();
  EXPECT_EQ(r.initial_configuration.worker_id, "w");
  EXPECT_EQ(r.initial_configuration.worker_layer, (WorkerLayers{"x", "y"}));
  // -(2**63) is the most negative int64, and it must come back exactly.
  EXPECT_EQ(r.initial_configuration.worker_entity_id, INT64_MIN);
  // The later entry of a repeated flag name wins, and flag b, which has no value, is dropped.
  EXPECT_EQ(r.initial_configuration.worker_flags, (WorkerFlags{{"a", "2"}}));
  // The level 300 comes back as 255 for both sides, which share that one level.
  EXPECT_EQ(r.determined_settings.tcp_settings, (TcpSettings{{255, 0}, {255, 0}}));
  // original_packets 1000 likewise comes back as 255.
  EXPECT_EQ(r.determined_settings.erasure_codec_downstream, (ErasureCodecSettings{255, 0, 0}));
  // The peer's maximum message size passes through unchanged.
  EXPECT_EQ(r.support.max_message_size_bytes, 65536u);
}

}  // namespace
}  // namespace shunt
