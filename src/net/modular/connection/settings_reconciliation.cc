/*
 * Builds the server's negotiation response by copying the client's requested settings and then
 * clamping each present section to NegotiationLimits: multiplex levels, KCP interval and
 * flow-control flags, receive windows, shutdown and heartbeat timing, erasure coding and
 * compression. A missing downstream shutdown section or upstream heartbeat section is filled with
 * the limits' defaults. Erasure codecs are removed under TCP, flow control under shove, and a
 * codec left with zero original or recovery packets is removed too. The delta encoding of both
 * directions comes from the server's desired settings, with each format checked against the
 * formats the client can decode.
 */
#include "net/modular/connection/settings_reconciliation.h"

#include <algorithm>
#include <cmath>

namespace shunt {
namespace {

// A single-precision result truncated toward zero into 0..255; negative and
// NaN results (a negative or NaN ratio in the limits) give 0.
std::uint8_t TruncateToUint8(float value) {
  // Written as !(value > 0) so that NaN, which fails every comparison, lands here along with zero
  // and negative values.
  if (!(value > 0.0f)) return 0;
  // Checked before the cast because converting a float at or above 256 to uint8 is undefined
  // behavior.
  if (value >= 255.0f) return 255;
  return static_cast<std::uint8_t>(value);
}

// min(255, r, o x ratio): the recovery packets the ratio allows.
std::uint8_t CapRecovery(const ErasureCodecSettings& erasure, float ratio) {
  // Example: 10 original packets, ratio 0.5 and 8 requested recovery packets give min(8, 5) = 5;
  // the truncation also caps the product at 255.
  return std::min(erasure.recovery_packets,
                  TruncateToUint8(static_cast<float>(erasure.original_packets) * ratio));
}

// Scales both packet counts so that they sum to about `budget`.
void ScaleErasure(ErasureCodecSettings& erasure, std::uint32_t budget) {
  // Callers call this only when the sum exceeds the budget, so the divisor is never zero.
  const float sum =
      static_cast<float>(erasure.original_packets) + static_cast<float>(erasure.recovery_packets);
  const float scale = static_cast<float>(budget);
  // Each count is truncated on its own, so the result can fall just short of the budget: 200 and
  // 100 scaled to 256 give 170 and 85, which sum to 255.
  erasure.original_packets =
      TruncateToUint8(static_cast<float>(erasure.original_packets) * scale / sum);
  erasure.recovery_packets =
      TruncateToUint8(static_cast<float>(erasure.recovery_packets) * scale / sum);
}

std::uint32_t PacketSum(const ErasureCodecSettings& erasure) {
  return std::uint32_t{erasure.original_packets} + erasure.recovery_packets;
}

void DropIfEmpty(std::optional<ErasureCodecSettings>& erasure) {
  // Called only with an engaged optional; a group with no original or no recovery packets is
  // removed rather than negotiated.
  if (erasure->original_packets == 0 || erasure->recovery_packets == 0) erasure.reset();
}

void ReconcileErasureUpstream(std::optional<ErasureCodecSettings>& erasure,
                              const NegotiationLimits& limits) {
  if (!erasure) return;
  const std::uint32_t budget = limits.max_erasure_packets;
  erasure->recovery_packets = CapRecovery(*erasure, limits.max_recovery_ratio);
  // The group is first brought within 256 packets, whatever the budget is.
  if (PacketSum(*erasure) > 256) ScaleErasure(*erasure, 256);
  const std::uint32_t sum = PacketSum(*erasure);
  // windows is the number of groups of this size that fit in the budget. A zero sum happens only
  // with zero original packets, and DropIfEmpty removes that group anyway. Example: budget 1000
  // and sum 300 give 3, so a requested window of 8 becomes 3.
  const std::uint32_t windows = sum == 0 ? erasure->window_size : budget / sum;
  erasure->window_size = static_cast<std::uint8_t>(
      std::max<std::uint32_t>(1, std::min<std::uint32_t>(erasure->window_size, windows)));
  // sum is the count from before this step, so the group itself shrinks only when even one group
  // exceeds the budget. Example: budget 200 and sum 256 give windows 0, so the window is 1 and
  // both counts are scaled to about 200.
  if (erasure->window_size == 1 && sum > budget) ScaleErasure(*erasure, budget);
  DropIfEmpty(erasure);
}

void ReconcileErasureDownstream(std::optional<ErasureCodecSettings>& erasure,
                                const NegotiationLimits& limits) {
  if (!erasure) return;
  // Downstream there is no window budget: the window only gets a floor of 1, and the group is
  // limited to min(256, budget) packets.
  erasure->window_size = std::max<std::uint8_t>(1, erasure->window_size);
  erasure->recovery_packets = CapRecovery(*erasure, limits.max_recovery_ratio);
  const std::uint32_t budget = std::min<std::uint32_t>(256, limits.max_erasure_packets);
  if (PacketSum(*erasure) > budget) ScaleErasure(*erasure, budget);
  DropIfEmpty(erasure);
}

void ReconcileCompression(std::optional<CompressionSettings>& compression,
                          const NegotiationLimits& limits, std::uint32_t max_window) {
  if (!compression) return;
  // A requested level of 0 is replaced by the server default, and the cap below applies to that
  // default as well.
  const std::int32_t level = compression->compression_level == 0
                                 ? limits.default_compression_level
                                 : compression->compression_level;
  compression->compression_level = std::min(level, limits.max_compression_level);
  compression->max_window_size_bytes = std::min(compression->max_window_size_bytes, max_window);
}

// The upstream heartbeat interval may not exceed an eighth of the timeout.
std::uint64_t EighthOf(std::uint64_t timeout) {
  // The cast truncates. Example: a 30000 ms timeout gives 3750 ms, and a 7 ms timeout gives 0.
  return static_cast<std::uint64_t>(static_cast<double>(timeout) * 0.125);
}

// What the server may send: each format the client can decode, else whole
// fields.
DiffFormat Fallback(DiffFormat wanted, const DiffFormatList& decodable) {
  // Only the three delta formats are looked up in the client's list; NOT_DELTA_ENCODED and any
  // other value map to NOT_DELTA_ENCODED.
  switch (wanted) {
    case DiffFormat::MYERS:
    case DiffFormat::PREFIX_OVERLAP:
    case DiffFormat::SUFFIX_ARRAY:
      if (std::find(decodable.begin(), decodable.end(), wanted) != decodable.end()) return wanted;
      return DiffFormat::NOT_DELTA_ENCODED;
    default:
      return DiffFormat::NOT_DELTA_ENCODED;
  }
}

}  // namespace

NegotiationResult<NegotiationResponse> ReconcileProtocolSettings(
    const NegotiationLimits& limits, const NegotiationRequest& request,
    const DeltaEncodingSettings& desired) {
  NegotiationResponse response;
  ProtocolSettings& s = response.determined_settings;
  // The response starts as a copy of the request, and each block below only narrows, fills in or
  // removes sections of it.
  s = request.requested_settings;

  if (s.tcp_settings) {
    // Both directions get one level: the lowest of the server cap and the two requested levels,
    // raised to 1. Example: cap 4, client 8 and server 0 give 1.
    const std::uint8_t level = std::max<std::uint8_t>(
        1, std::min({limits.max_tcp_multiplex_level, s.tcp_settings->client.multiplex_level,
                     s.tcp_settings->server.multiplex_level}));
    s.tcp_settings->client.multiplex_level = s.tcp_settings->server.multiplex_level = level;
  }
  if (s.kcp_settings) {
    KcpDirectionSettings& client = s.kcp_settings->client;
    KcpDirectionSettings& server = s.kcp_settings->server;
    const std::uint32_t level = std::max<std::uint32_t>(
        1, std::min({limits.max_kcp_multiplex_level, client.multiplex_level, server.multiplex_level}));
    client.multiplex_level = server.multiplex_level = level;
    // The server interval becomes the largest of 1, the request and the server floor; the client's
    // interval stays as requested.
    server.update_interval_ms = std::max(
        {std::uint32_t{1}, server.update_interval_ms, limits.min_kcp_server_update_interval_ms});
    // &= clears the flag in both directions when the server disallows it, and otherwise leaves it
    // as requested.
    client.non_concessional_flow_control &= limits.allow_non_concessional_flow_control;
    server.non_concessional_flow_control &= limits.allow_non_concessional_flow_control;
  }
  if (s.flow_control) {
    FlowControlSettings& flow = *s.flow_control;
    // The max is applied last, so a cap set below the floor yields the floor.
    flow.client_receive_window_size_bytes =
        std::max(limits.min_receive_window_size_bytes,
                 std::min(limits.max_client_receive_window_size_bytes,
                          flow.client_receive_window_size_bytes));
    flow.server_receive_window_size_bytes =
        std::max(limits.min_receive_window_size_bytes,
                 std::min(limits.max_server_receive_window_size_bytes,
                          flow.server_receive_window_size_bytes));
  }
  if (s.general_downstream) {
    s.general_downstream->shutdown_timeout_ms =
        std::min(limits.downstream_shutdown_timeout_ms, s.general_downstream->shutdown_timeout_ms);
    s.general_downstream->shutdown_retry_interval_ms =
        std::max(limits.downstream_shutdown_retry_interval_ms,
                 s.general_downstream->shutdown_retry_interval_ms);
  } else {
    // An absent section takes the server's values unchanged.
    s.general_downstream = GeneralSettings{limits.downstream_shutdown_timeout_ms,
                                           limits.downstream_shutdown_retry_interval_ms};
  }
  {
    // The value_or result is emplaced back into the optional, which either keeps the requested
    // section or builds one from the limits' defaults, and either way returns a reference to the
    // engaged value.
    HeartbeatingSettings& up = s.heartbeating_upstream.emplace(s.heartbeating_upstream.value_or(
        HeartbeatingSettings{limits.heartbeat_interval_ms, limits.heartbeat_timeout_ms}));
    // The timeout is capped first, so the eighth is taken of the final timeout; the interval floor
    // still overrides that eighth. Example: a requested timeout of 40000 with limit 30000 and
    // interval 10000 gives an interval of 3750, unless the floor is higher.
    up.timeout_ms = std::min(limits.heartbeat_timeout_ms, up.timeout_ms);
    up.interval_ms =
        std::max(limits.heartbeat_interval_ms, std::min(up.interval_ms, EighthOf(up.timeout_ms)));
  }
  // Downstream heartbeating is adjusted only if requested, and its timeout is not capped.
  if (s.heartbeating_downstream) {
    HeartbeatingSettings& down = *s.heartbeating_downstream;
    down.interval_ms = std::max(limits.heartbeat_interval_ms,
                                std::min(down.interval_ms, EighthOf(down.timeout_ms)));
  }
  ReconcileErasureUpstream(s.erasure_codec_upstream, limits);
  ReconcileErasureDownstream(s.erasure_codec_downstream, limits);
  ReconcileCompression(s.compression_upstream, limits, limits.max_upstream_compression_window_bytes);
  ReconcileCompression(s.compression_downstream, limits,
                       limits.max_downstream_compression_window_bytes);
  if (s.tcp_settings) {
    // These removals run after the reconciliation above, so a TCP session loses both erasure
    // codecs whatever they were reconciled to.
    s.erasure_codec_upstream.reset();
    s.erasure_codec_downstream.reset();
  }
  if (s.shove_settings) s.flow_control.reset();

  // The client's requested delta encoding is replaced. Components missing from desired get no
  // entry.
  const DiffFormatList& decodable = request.support.supported_diff_format;
  DeltaEncodingSettings delta;
  delta.default_setting = Fallback(desired.default_setting, decodable);
  for (const auto& [component, format] : desired.component_settings) {
    delta.component_settings.emplace(component, Fallback(format, decodable));
  }
  // Both directions get the same map; the copy comes before the move.
  s.delta_encoding_upstream = delta;
  s.delta_encoding_downstream = std::move(delta);

  // The capabilities repeat the client's, except for the message size, which is the server's
  // limit.
  response.support.supported_diff_format = decodable;
  response.support.supported_kcp_version = request.support.supported_kcp_version;
  response.support.supported_compression_version = request.support.supported_compression_version;
  response.support.max_message_size_bytes = limits.max_message_size_bytes;
  return response;
}

}  // namespace shunt
