// The connection layer's codecs against their baselines, on the same work.
//
// control_frame_header: the header of a data frame written in front of a
// 64-byte payload and read back, as the connection's send path
// (ControlFrame::SerializeData) and its receive path (a payload whose first
// byte is a data header, else ControlFrame::Parse out of line) do, against
// writing and reading that one byte by hand into the same buffers. Each side
// takes the payload type from a value the compiler cannot see (anew per
// payload, so that neither side checks it once for the whole loop), writes
// the headers of a batch of payloads, and reads them back from memory
// (ClobberMemory between writing and reading), as a receiver parsing bytes it
// did not write does. A pass of one header alone takes about a nanosecond and
// its time followed where the linker placed the loop, so both sides take a
// batch of kFrameBatch payloads per iteration: the time is per batch.
// Both senders refuse a payload type above 15; both receivers check for an
// empty payload and send any other frame to an out-of-line parser.
// negotiation_{request,response}_{encode,decode}: our codecs between record
// and bytes, against libprotobuf code generated from the test-only
// negotiation.proto doing the same conversions (record -> message -> bytes,
// bytes -> message -> record).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "negotiation.pb.h"
#include "net/modular/connection/control_frame.h"
#include "net/modular/connection/negotiation_messages.h"

namespace {

using namespace shunt;
using shunt::connection::ByteBuffer;
using shunt::connection::ControlFrame;
namespace pb = negotiation_test;

// ---------------------------------------------------------------------------
// Control frame header

constexpr std::size_t kFrameBatch = 16;

// kFrameBatch buffers of 64 payload bytes with room for a header in front.
std::array<ByteBuffer, kFrameBatch> FrameBatch() {
  std::array<ByteBuffer, kFrameBatch> buffers;
  for (ByteBuffer& buffer : buffers) {
    buffer = ByteBuffer::with_capacity(80, 8);
    buffer.resize(64);
  }
  return buffers;
}

// Our receiver's way with a payload that is not a data frame (or is empty).
[[gnu::noinline]] std::pair<std::uint8_t, std::size_t> OursParseOther(
    std::span<const unsigned char> bytes) {
  const connection::ParsedControlFrame parsed = ControlFrame::Parse(bytes);
  return {parsed.frame.kind, parsed.consumed};
}

void ControlFrameHeaderOurs(benchmark::State& state) {
  std::array<ByteBuffer, kFrameBatch> buffers = FrameBatch();
  std::uint8_t kind = 2;
  benchmark::DoNotOptimize(kind);
  for (auto _ : state) {
    for (ByteBuffer& buffer : buffers) {
      benchmark::DoNotOptimize(kind);
      if (!ControlFrame::SerializeData(kind, buffer)) [[unlikely]] {
        state.SkipWithError("payload type above 15");
        return;
      }
    }
    benchmark::ClobberMemory();
    for (ByteBuffer& buffer : buffers) {
      std::uint8_t parsed;
      std::size_t consumed;
      if (!buffer.empty() && ControlFrame::IsDataHeader(buffer[0])) [[likely]] {
        parsed = static_cast<std::uint8_t>(buffer[0] >> 4);
        consumed = 1;
      } else {
        std::tie(parsed, consumed) = OursParseOther(buffer.span());
      }
      benchmark::DoNotOptimize(parsed);
      buffer.drop_front(consumed);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBatch));
}
BENCHMARK(ControlFrameHeaderOurs)->Name("control_frame_header/ours");

// The hand-written receiver's way with a payload that is not a data frame
// (or is empty): out of line, as a receiver keeps its rare cases; the
// benchmark never takes it. The kind and the bytes of the header.
[[gnu::noinline]] std::pair<std::uint8_t, std::size_t> PeerParseOther(
    std::span<const unsigned char> bytes) {
  if (bytes.empty()) return {0, 0};
  const unsigned index = bytes[0] & 0x07;
  std::size_t consumed = 1;
  if (index == 0 && bytes.size() > 1) {
    // A chunk: the last-chunk bit, a continuation bit (0x40) and six bits of
    // its index, then the index's further LEB128 bytes.
    consumed = 2;
    if ((bytes[1] & 0x40) != 0) {
      while (consumed < bytes.size() && (bytes[consumed] & 0x80) != 0) ++consumed;
      consumed = std::min(consumed + 1, bytes.size());
    }
  } else if (index == 2) {  // a shutdown: its reserved byte
    consumed = std::min<std::size_t>(2, bytes.size());
  }
  return {static_cast<std::uint8_t>(bytes[0] >> 4), consumed};
}

void ControlFrameHeaderPeer(benchmark::State& state) {
  std::array<ByteBuffer, kFrameBatch> buffers = FrameBatch();
  std::uint8_t kind = 2;
  benchmark::DoNotOptimize(kind);
  for (auto _ : state) {
    for (ByteBuffer& buffer : buffers) {
      benchmark::DoNotOptimize(kind);
      // A payload type above 15 has no header: it would lose its high bits.
      if (kind > 15) [[unlikely]] {
        state.SkipWithError("payload type above 15");
        return;
      }
      *buffer.extend_front(1) = static_cast<unsigned char>(kind << 4 | 4);
    }
    benchmark::ClobberMemory();
    for (ByteBuffer& buffer : buffers) {
      // A receiver of bytes it did not write: an empty payload has no header
      // byte, and only a data frame's header is that one byte.
      std::uint8_t parsed;
      std::size_t consumed;
      if (!buffer.empty() && (buffer[0] & 0x0F) == 4) [[likely]] {
        parsed = static_cast<std::uint8_t>(buffer[0] >> 4);
        consumed = 1;
      } else {
        std::tie(parsed, consumed) = PeerParseOther(buffer.span());
      }
      benchmark::DoNotOptimize(parsed);
      buffer.drop_front(consumed);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrameBatch));
}
BENCHMARK(ControlFrameHeaderPeer)->Name("control_frame_header/peer");

// ---------------------------------------------------------------------------
// Records

ProtocolSettings SampleSettings() {
  ProtocolSettings s;
  s.kcp_settings = KcpSettings{{true, false, true, 4, 10, 30}, {false, true, false, 4, 20, 40}};
  s.flow_control = FlowControlSettings{262144, 262144};
  s.general_downstream = GeneralSettings{30000, 1000};
  s.heartbeating_upstream = HeartbeatingSettings{2000, 16000};
  s.compression_upstream = CompressionSettings{3, 1 << 20};
  s.compression_downstream = CompressionSettings{-1, 1 << 20};
  return s;
}

NegotiationRequest SampleRequest() {
  NegotiationRequest request;
  request.session_token = usl::string(48, 't');
  request.requested_settings = SampleSettings();
  request.support = LocalProtocolSupport();
  return request;
}

NegotiationResponse SampleResponse() {
  NegotiationResponse response;
  response.initial_configuration.worker_id = "PhysicsWorker-1234abcd";
  response.initial_configuration.worker_layer = {"physics", "navigation"};
  response.initial_configuration.worker_flags = {{"mode", "fast"}, {"region", "eu-west"}};
  response.initial_configuration.worker_entity_id = 123456789;
  response.determined_settings = SampleSettings();
  response.determined_settings.delta_encoding_upstream =
      DeltaEncodingSettings{DiffFormat::MYERS, {{5, DiffFormat::NOT_DELTA_ENCODED}}};
  response.determined_settings.delta_encoding_downstream =
      response.determined_settings.delta_encoding_upstream;
  response.support = LocalProtocolSupport();
  return response;
}

// ---------------------------------------------------------------------------
// Record <-> libprotobuf message (what the sample records use)

void ToPb(const KcpDirectionSettings& in, pb::KcpDirectionSettings* out) {
  out->set_update_interval_ms(in.update_interval_ms);
  out->set_min_rto_ms(in.min_rto_ms);
  out->set_fast_retransmission(in.fast_retransmission);
  out->set_early_retransmission(in.early_retransmission);
  out->set_non_concessional_flow_control(in.non_concessional_flow_control);
}

KcpDirectionSettings FromPb(const pb::KcpDirectionSettings& in, std::uint32_t level) {
  return {in.fast_retransmission(), in.early_retransmission(),
          in.non_concessional_flow_control(), level, in.update_interval_ms(), in.min_rto_ms()};
}

void ToPb(const CompressionSettings& in, pb::CompressionSettings* out) {
  out->set_max_window_size_bytes(in.max_window_size_bytes);
  out->set_compression_level(in.compression_level);
}

void ToPb(const DeltaEncodingSettings& in, pb::DeltaEncodingSettings* out) {
  out->set_default_setting(static_cast<std::int32_t>(in.default_setting));
  for (const auto& [component, format] : in.component_settings) {
    pb::ComponentSettingEntry* entry = out->add_component_settings();
    entry->set_key(component);
    entry->set_value(static_cast<std::int32_t>(format));
  }
}

DeltaEncodingSettings FromPb(const pb::DeltaEncodingSettings& in) {
  DeltaEncodingSettings out;
  out.default_setting = diff::ToDiffFormat(in.default_setting());
  for (const pb::ComponentSettingEntry& entry : in.component_settings()) {
    if (entry.has_key() && entry.has_value()) {
      out.component_settings.insert_or_assign(entry.key(), diff::ToDiffFormat(entry.value()));
    }
  }
  return out;
}

void ToPb(const ProtocolSettings& in, const ProtocolSupport& support, pb::ProtocolSettings* out) {
  for (DiffFormat format : support.supported_diff_format) {
    out->add_supported_diff_format(static_cast<std::int32_t>(format));
  }
  out->set_supported_kcp_version(support.supported_kcp_version);
  out->set_supported_compression_version(static_cast<std::int32_t>(support.supported_compression_version));
  out->set_max_message_size_bytes(support.max_message_size_bytes);
  if (in.kcp_settings) {
    pb::KcpSettings* kcp = out->mutable_kcp_settings();
    kcp->set_multiplex_level(in.kcp_settings->client.multiplex_level);
    ToPb(in.kcp_settings->client, kcp->mutable_client());
    ToPb(in.kcp_settings->server, kcp->mutable_server());
  }
  if (in.flow_control) {
    out->mutable_flow_control()->set_client_receive_window_size_bytes(
        in.flow_control->client_receive_window_size_bytes);
    out->mutable_flow_control()->set_server_receive_window_size_bytes(
        in.flow_control->server_receive_window_size_bytes);
  }
  if (in.general_downstream) {
    out->mutable_general_downstream()->set_shutdown_timeout_ms(
        in.general_downstream->shutdown_timeout_ms);
    out->mutable_general_downstream()->set_shutdown_retry_interval_ms(
        in.general_downstream->shutdown_retry_interval_ms);
  }
  if (in.heartbeating_upstream) {
    out->mutable_heartbeating_upstream()->set_interval_ms(in.heartbeating_upstream->interval_ms);
    out->mutable_heartbeating_upstream()->set_timeout_ms(in.heartbeating_upstream->timeout_ms);
  }
  if (in.compression_upstream) ToPb(*in.compression_upstream, out->mutable_compression_upstream());
  if (in.compression_downstream) {
    ToPb(*in.compression_downstream, out->mutable_compression_downstream());
  }
  if (in.delta_encoding_upstream) {
    ToPb(*in.delta_encoding_upstream, out->mutable_delta_encoding_upstream());
  }
  if (in.delta_encoding_downstream) {
    ToPb(*in.delta_encoding_downstream, out->mutable_delta_encoding_downstream());
  }
}

void FromPb(const pb::ProtocolSettings& in, ProtocolSettings& out, ProtocolSupport& support) {
  for (std::int32_t format : in.supported_diff_format()) {
    support.supported_diff_format.push_back(diff::ToDiffFormat(format));
  }
  support.supported_kcp_version = static_cast<std::uint8_t>(in.supported_kcp_version());
  support.supported_compression_version =
      static_cast<std::uint32_t>(in.supported_compression_version());
  if (in.has_max_message_size_bytes()) support.max_message_size_bytes = in.max_message_size_bytes();
  if (in.has_kcp_settings()) {
    const std::uint32_t level = in.kcp_settings().multiplex_level();
    out.kcp_settings = KcpSettings{FromPb(in.kcp_settings().client(), level),
                                   FromPb(in.kcp_settings().server(), level)};
  }
  if (in.has_flow_control()) {
    out.flow_control = FlowControlSettings{in.flow_control().client_receive_window_size_bytes(),
                                           in.flow_control().server_receive_window_size_bytes()};
  }
  if (in.has_general_downstream()) {
    out.general_downstream = GeneralSettings{in.general_downstream().shutdown_timeout_ms(),
                                             in.general_downstream().shutdown_retry_interval_ms()};
  }
  if (in.has_heartbeating_upstream()) {
    out.heartbeating_upstream = HeartbeatingSettings{in.heartbeating_upstream().interval_ms(),
                                                     in.heartbeating_upstream().timeout_ms()};
  }
  if (in.has_compression_upstream()) {
    out.compression_upstream =
        CompressionSettings{in.compression_upstream().compression_level(),
                            in.compression_upstream().max_window_size_bytes()};
  }
  if (in.has_compression_downstream()) {
    out.compression_downstream =
        CompressionSettings{in.compression_downstream().compression_level(),
                            in.compression_downstream().max_window_size_bytes()};
  }
  if (in.has_delta_encoding_upstream()) out.delta_encoding_upstream = FromPb(in.delta_encoding_upstream());
  if (in.has_delta_encoding_downstream()) {
    out.delta_encoding_downstream = FromPb(in.delta_encoding_downstream());
  }
}

std::string PeerEncode(const NegotiationRequest& request) {
  pb::NegotiationRequest message;
  message.set_session_token(request.session_token.data(), request.session_token.size());
  ToPb(request.requested_settings, request.support, message.mutable_requested_settings());
  return message.SerializeAsString();
}

NegotiationRequest PeerDecodeRequest(const std::string& bytes) {
  pb::NegotiationRequest message;
  message.ParseFromString(bytes);
  NegotiationRequest request;
  request.session_token.assign(message.session_token());
  FromPb(message.requested_settings(), request.requested_settings, request.support);
  return request;
}

std::string PeerEncode(const NegotiationResponse& response) {
  pb::NegotiationResponse message;
  const InitialConfiguration& config = response.initial_configuration;
  pb::InitialConfiguration* out = message.mutable_initial_configuration();
  out->set_worker_id(config.worker_id.data(), config.worker_id.size());
  for (const usl::string& layer : config.worker_layer) out->add_worker_layer(layer.data(), layer.size());
  for (const auto& [name, value] : config.worker_flags) {
    pb::WorkerFlagEntry* entry = out->add_worker_flags();
    entry->set_key(name.data(), name.size());
    entry->set_value(value.data(), value.size());
  }
  out->set_worker_entity_id(config.worker_entity_id);
  ToPb(response.determined_settings, response.support, message.mutable_determined_settings());
  return message.SerializeAsString();
}

NegotiationResponse PeerDecodeResponse(const std::string& bytes) {
  pb::NegotiationResponse message;
  message.ParseFromString(bytes);
  NegotiationResponse response;
  const pb::InitialConfiguration& in = message.initial_configuration();
  InitialConfiguration& config = response.initial_configuration;
  config.worker_id.assign(in.worker_id());
  for (const std::string& layer : in.worker_layer()) config.worker_layer.emplace_back(layer);
  for (const pb::WorkerFlagEntry& entry : in.worker_flags()) {
    if (entry.has_key() && entry.has_value()) {
      config.worker_flags.insert_or_assign(usl::string(entry.key()), usl::string(entry.value()));
    }
  }
  config.worker_entity_id = in.worker_entity_id();
  FromPb(message.determined_settings(), response.determined_settings, response.support);
  return response;
}

// ---------------------------------------------------------------------------
// Codec pairs

template <class Record, class Encode>
void EncodeBench(benchmark::State& state, const Record& record, Encode encode) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = encode(record);
    bytes = encoded.size();
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

template <class Decode>
void DecodeBench(benchmark::State& state, const std::string& bytes, Decode decode) {
  for (auto _ : state) {
    auto record = decode(bytes);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

PbioByteSpan Span(const std::string& bytes) {
  return {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
}

void RequestEncodeOurs(benchmark::State& state) {
  EncodeBench(state, SampleRequest(),
              [](const NegotiationRequest& r) { return EncodeNegotiationRequest(r).Value(); });
}
void RequestEncodePeer(benchmark::State& state) {
  EncodeBench(state, SampleRequest(), [](const NegotiationRequest& r) { return PeerEncode(r); });
}
void RequestDecodeOurs(benchmark::State& state) {
  DecodeBench(state, PeerEncode(SampleRequest()),
              [](const std::string& b) { return DecodeNegotiationRequest(Span(b)).Value(); });
}
void RequestDecodePeer(benchmark::State& state) {
  DecodeBench(state, PeerEncode(SampleRequest()), PeerDecodeRequest);
}
void ResponseEncodeOurs(benchmark::State& state) {
  EncodeBench(state, SampleResponse(), [](const NegotiationResponse& r) {
    return EncodeNegotiationResponse(r).Value();
  });
}
void ResponseEncodePeer(benchmark::State& state) {
  EncodeBench(state, SampleResponse(), [](const NegotiationResponse& r) { return PeerEncode(r); });
}
void ResponseDecodeOurs(benchmark::State& state) {
  DecodeBench(state, PeerEncode(SampleResponse()),
              [](const std::string& b) { return DecodeNegotiationResponse(Span(b)).Value(); });
}
void ResponseDecodePeer(benchmark::State& state) {
  DecodeBench(state, PeerEncode(SampleResponse()), PeerDecodeResponse);
}

BENCHMARK(RequestEncodeOurs)->Name("negotiation_request_encode/ours");
BENCHMARK(RequestEncodePeer)->Name("negotiation_request_encode/peer");
BENCHMARK(RequestDecodeOurs)->Name("negotiation_request_decode/ours");
BENCHMARK(RequestDecodePeer)->Name("negotiation_request_decode/peer");
BENCHMARK(ResponseEncodeOurs)->Name("negotiation_response_encode/ours");
BENCHMARK(ResponseEncodePeer)->Name("negotiation_response_encode/peer");
BENCHMARK(ResponseDecodeOurs)->Name("negotiation_response_decode/ours");
BENCHMARK(ResponseDecodePeer)->Name("negotiation_response_decode/peer");

}  // namespace
