#pragma once
// The server's answer to a negotiation request: the client's settings
// adjusted to the server's limits, with the delta encoding the server wants
// for the session restricted to the diff formats the client can decode.

#include <cstdint>

#include "net/modular/connection/negotiation_messages.h"
#include "net/modular/connection/protocol_settings.h"

namespace shunt {

// The server's caps, floors and defaults. A plain record without defaults:
// whoever creates the server supplies every field. Read-only once the
// connection manager holds it, so any thread may read it.
struct NegotiationLimits {
  std::uint8_t max_tcp_multiplex_level;
  std::uint32_t max_kcp_multiplex_level;
  std::uint32_t min_kcp_server_update_interval_ms;
  bool allow_non_concessional_flow_control;
  std::uint32_t max_server_receive_window_size_bytes;
  std::uint32_t max_client_receive_window_size_bytes;
  std::uint32_t min_receive_window_size_bytes;  // floor of both windows, over the caps
  std::uint32_t downstream_shutdown_timeout_ms;         // cap and default
  std::uint32_t downstream_shutdown_retry_interval_ms;  // floor and default
  std::uint64_t heartbeat_timeout_ms;   // cap and default of the upstream timeout
  std::uint64_t heartbeat_interval_ms;  // floor of both intervals, upstream default
  float max_recovery_ratio;             // recovery packets per original packet
  std::uint32_t max_erasure_packets;    // budget of an erasure-code group and window
  std::int32_t default_compression_level;  // for a requested level of 0
  std::int32_t max_compression_level;
  std::uint32_t max_downstream_compression_window_bytes;
  std::uint32_t max_upstream_compression_window_bytes;
  std::uint32_t max_message_size_bytes;  // announced to the client
};

// The response to `request`: its settings capped, raised, filled in or
// removed by `limits` (the protocol kept; features that do not fit it
// removed), the delta encoding of both directions made from `desired`
// with every format the client cannot decode falling back to
// NOT_DELTA_ENCODED, and the client's capabilities with the server's
// maximum message size. The initial configuration is left empty for the
// caller to fill. Never fails. A pure function.
NegotiationResult<NegotiationResponse> ReconcileProtocolSettings(
    const NegotiationLimits& limits, const NegotiationRequest& request,
    const DeltaEncodingSettings& desired);

}  // namespace shunt
