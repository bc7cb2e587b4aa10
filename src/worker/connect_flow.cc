/*
 * Turns the bridge connection details that a login produced into a network connect, and then
 * starts the connection. ConnectWithDetails picks the host and port according to use_external_ip.
 * For the legacy connection types it builds a LegacyClientConfig; for modular KCP and TCP it
 * builds ConnectParameters from the worker's network parameters. Either route ends in a
 * ConnectOutcome, which is a ConnectFailure with a status code and message or, on success, the
 * value the network layer returned. FinishConnect consumes that outcome: a failure becomes the
 * connection's final status, and a success starts the pipeline and then the network threads with
 * the same thread affinity.
 */
#include "worker/connect_flow.h"

#include <limits>
#include <utility>

namespace connect_flow {

namespace {

// 4194304 is 4 * 1024 * 1024 bytes.
constexpr std::uint32_t kCompressionWindowBytes = 4194304;

// Each non-zero flag becomes true. The multiplex level comes from the enclosing block, so the
// upstream and downstream directions share it.
shunt::KcpDirectionSettings KcpDirection(const Worker_KcpTransportParameters& p,
                                         std::uint32_t multiplex_level) {
  shunt::KcpDirectionSettings s;
  s.fast_retransmission = p.fast_retransmission != 0;
  s.early_retransmission = p.early_retransmission != 0;
  s.non_concessional_flow_control = p.non_concessional_flow_control != 0;
  s.multiplex_level = multiplex_level;
  s.update_interval_ms = p.update_interval_millis;
  s.min_rto_ms = p.min_rto_millis;
  return s;
}

// This helper and the three after it return nullopt for a null pointer, which leaves that option
// unset in the settings.
std::optional<shunt::HeartbeatingSettings> Heartbeat(const Worker_HeartbeatParameters* p) {
  if (p == nullptr) return std::nullopt;
  return shunt::HeartbeatingSettings{p->interval_millis, p->timeout_millis};
}

std::optional<shunt::ErasureCodecSettings> ErasureCodec(const Worker_ErasureCodecParameters* p) {
  if (p == nullptr) return std::nullopt;
  return shunt::ErasureCodecSettings{p->original_packets, p->recovery_packets, p->window_size};
}

// Only the pointer's presence matters here: the fields of *p are not read, and the window is
// always kCompressionWindowBytes.
std::optional<shunt::CompressionSettings> Compression(const Worker_CompressionParameters* p) {
  if (p == nullptr) return std::nullopt;
  return shunt::CompressionSettings{0, kCompressionWindowBytes};
}

std::optional<shunt::FlowControlSettings> FlowControl(const Worker_FlowControlParameters* p) {
  if (p == nullptr) return std::nullopt;
  return shunt::FlowControlSettings{p->downstream_window_size_bytes, p->upstream_window_size_bytes};
}

// The options both modular blocks share.
template <class Block>
void AddOptions(const Block& block, shunt::ProtocolSettings& settings) {
  settings.heartbeating_downstream = Heartbeat(block.downstream_heartbeat);
  settings.heartbeating_upstream = Heartbeat(block.upstream_heartbeat);
  settings.compression_downstream = Compression(block.downstream_compression);
  settings.compression_upstream = Compression(block.upstream_compression);
  settings.flow_control = FlowControl(block.flow_control);
}

// A bytes field as a view the legacy configuration holds: never null when
// the field is present, so that an empty value still counts as given.
struct BytesView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
// A present but empty field, whose data() may be null, becomes {&kEmpty, 0} instead of {nullptr,
// 0}.
BytesView ViewOf(PbioByteSpan bytes) {
  static constexpr std::uint8_t kEmpty = 0;
  return {bytes.data() != nullptr ? bytes.data() : &kEmpty, bytes.size()};
}

// What a connect of the network layer ends with, as the connect's outcome.
ConnectOutcome OutcomeOf(NetworkLayer::ConnectResult connected) {
  // The message gets the prefix "Connection failed: ", and the code goes through
  // MapConnectErrorToStatus, so REMOTE_SHUTDOWN is reported as REJECTED.
  if (!connected) {
    const auto& error = connected.Error();
    usl::string detail = "Connection failed: ";
    detail.append(error.message.data(), error.message.size());
    return ConnectFailure{MapConnectErrorToStatus(error.code), std::move(detail)};
  }
  return std::move(connected).Value();
}

bool IsModular(std::uint8_t connection_type) {
  return connection_type == WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP ||
         connection_type == WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
}

}  // namespace

Deadline ConnectDeadline(const Worker_ConnectionParameters& parameters) {
  return Deadline(parameters.network.connection_timeout_millis);
}

// A remote shutdown during connect counts as a rejection; every other code uses the general
// mapping.
std::uint8_t MapConnectErrorToStatus(shunt::ErrorCode code) {
  if (code == shunt::ErrorCode::REMOTE_SHUTDOWN) return WORKER_CONNECTION_STATUS_CODE_REJECTED;
  return ConnectionStatusCodeOf(code);
}

Result<shunt::connection::ConnectParameters, std::uint8_t> BuildModularConnectionParameters(
    const Worker_ConnectionParameters& parameters, proto::BridgeConnectionDetails details,
    const Deadline& deadline) {
  shunt::connection::ConnectParameters out;
  shunt::ProtocolSettings& settings = out.requested_settings;
  const Worker_NetworkParameters& network = parameters.network;
  // Every type other than MODULAR_KCP is treated as modular TCP here; ConnectWithDetails calls
  // this only after IsModular has passed.
  if (network.connection_type == WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP) {
    const Worker_ModularKcpParameters& kcp = network.modular_kcp;
    // Any non-zero security type collapses to layer 1.
    out.security_layer = kcp.security_type != 0 ? 1 : 0;
    settings.kcp_settings = shunt::KcpSettings{KcpDirection(kcp.upstream_kcp, kcp.multiplex_level),
                                               KcpDirection(kcp.downstream_kcp, kcp.multiplex_level)};
    settings.erasure_codec_downstream = ErasureCodec(kcp.downstream_erasure_codec);
    settings.erasure_codec_upstream = ErasureCodec(kcp.upstream_erasure_codec);
    AddOptions(kcp, settings);
  } else {
    const Worker_ModularTcpParameters& tcp = network.modular_tcp;
    out.security_layer = tcp.security_type != 0 ? 1 : 0;
    // Each direction is {multiplex level, flush delay}, upstream first, the same order as the KCP
    // settings above.
    settings.tcp_settings =
        shunt::TcpSettings{{tcp.multiplex_level, tcp.upstream_flush_delay_millis},
                           {tcp.multiplex_level, tcp.downstream_flush_delay_millis}};
    AddOptions(tcp, settings);
  }
  if (details.has_deployment_certificate()) {
    const auto certificate = details.deployment_certificate();
    out.trusted_certificate.emplace(reinterpret_cast<const char*>(certificate.data()),
                                    certificate.size());
  }
  // A missing session is an INTERNAL_ERROR with kNoSessionToken; the partly filled parameters are
  // discarded.
  if (!details.has_session()) {
    return Result<shunt::connection::ConnectParameters, std::uint8_t>::FromError(
        WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR, kNoSessionToken);
  }
  const auto token = details.session().second.token();
  // The token is copied into the parameters, so they do not point into the details.
  out.session_token.assign(reinterpret_cast<const char*>(token.data()), token.size());
  out.retry_interval_ms = kModularRetryIntervalMs;
  // This is the time left when the parameters are built, so time already spent in login reduces
  // it. For example, a 10000 ms timeout with 3000 ms spent leaves about 7000 ms.
  out.timeout_ms = deadline.RemainingMs();
  return out;
}

shunt::LegacyClientConfig BuildLegacyClientConfig(const Worker_ConnectionParameters& parameters,
                                                  proto::BridgeConnectionDetails details) {
  shunt::LegacyClientConfig config;
  const Worker_NetworkParameters& network = parameters.network;
  // Legacy type codes: TCP gives 2, RakNet 1 and KCP 3. Any other value keeps the config's default
  // connection type.
  switch (network.connection_type) {
    case WORKER_NETWORK_CONNECTION_TYPE_TCP:
      config.connection_type = 2;
      config.tcp_multiplex_level = network.tcp.multiplex_level;
      config.tcp_no_delay = network.tcp.no_delay;
      config.tcp_send_buffer_size = network.tcp.send_buffer_size;
      config.tcp_receive_buffer_size = network.tcp.receive_buffer_size;
      break;
    case WORKER_NETWORK_CONNECTION_TYPE_RAKNET:
      config.connection_type = 1;
      config.raknet_timeout_millis = network.raknet.link_timeout_millis;
      break;
    case WORKER_NETWORK_CONNECTION_TYPE_KCP: {
      const Worker_KcpParameters& kcp = network.kcp;
      config.connection_type = 3;
      config.kcp_fast_retransmission = kcp.fast_retransmission;
      config.kcp_early_retransmission = kcp.early_retransmission;
      config.kcp_disable_congestion_control = kcp.non_concessional_flow_control;
      config.kcp_multiplex_level = kcp.multiplex_level;
      config.kcp_flush_interval_millis = kcp.update_interval_millis;
      config.kcp_min_rto_millis = kcp.min_rto_millis;
      config.kcp_send_window_size = kcp.send_window_size;
      config.kcp_receive_window_size = kcp.receive_window_size;
      // The erasure codec is set only when enabled, whereas the heartbeat below is always copied
      // for KCP.
      if (kcp.enable_erasure_codec != 0) {
        config.kcp_erasure_codec =
            shunt::LegacyKcpErasureCodec{kcp.erasure_codec.original_packets,
                                         kcp.erasure_codec.recovery_packets,
                                         kcp.erasure_codec.window_size};
      }
      config.kcp_heartbeat_interval_millis = kcp.heartbeat.interval_millis;
      config.kcp_heartbeat_timeout_millis = kcp.heartbeat.timeout_millis;
      config.kcp_security_type = kcp.security_type != 0 ? 1 : 0;
      break;
    }
    default:
      break;  // the in-process link
  }
  config.connect_timeout_millis = network.connection_timeout_millis;
  // The config receives a pointer and length into the details' bytes (or into kEmpty), so the
  // message behind details must outlive the config's use.
  if (details.has_session()) {
    const BytesView token = ViewOf(details.session().second.token());
    config.session_token = token.data;
    config.session_token_length = token.size;
  }
  if (details.has_deployment_certificate()) {
    const BytesView certificate = ViewOf(details.deployment_certificate());
    config.trusted_certificate = reinterpret_cast<const char*>(certificate.data);
    config.trusted_certificate_length = certificate.size;
  }
  config.thread_affinity_masks = {parameters.thread_affinity.receive_threads_affinity_mask,
                                  parameters.thread_affinity.send_threads_affinity_mask,
                                  parameters.thread_affinity.legacy_threads_affinity_mask};
  config.use_external_ip = network.use_external_ip != 0;
  return config;
}

ConnectOutcome ConnectWithDetails(Worker_Connection& connection,
                                  proto::BridgeConnectionDetails details,
                                  const Deadline& deadline) {
  const Worker_ConnectionParameters& parameters = connection.parameters();
  const bool external = parameters.network.use_external_ip != 0;
  const std::string_view host = external ? details.external_host() : details.internal_host();
  // The external port is used only when it is present. For example, use_external_ip set without an
  // external port gives the external host with the internal port.
  const std::int32_t port =
      external && details.has_external_port() ? details.external_port() : details.internal_port();

  if (!IsModular(parameters.network.connection_type)) {
    return OutcomeOf(connection.network().ConnectLegacy(
        host, static_cast<std::uint16_t>(port), BuildLegacyClientConfig(parameters, details),
        deadline, connection.logger()));
  }
  auto modular = BuildModularConnectionParameters(parameters, details, deadline);
  // A missing session ends the connect here, before any network call.
  if (!modular) return std::move(modular).Error();

  shunt::ProtocolLogParameters replay;  // the empty prefix keeps the replay log off
  replay.max_file_count = 1;
  replay.max_file_size = std::numeric_limits<std::uint64_t>::max();
  return OutcomeOf(connection.network().ConnectModular(
      host, static_cast<std::uint16_t>(port), modular.Value(), connection.logger(), replay));
}

void FinishConnect(Worker_Connection& connection, ConnectOutcome outcome) {
  // On failure only the final status is set, and no pipeline or threads start.
  if (auto* failure = std::get_if<ConnectFailure>(&outcome)) {
    connection.SetFinalStatus(failure->code, failure->message);
    return;
  }
  // Both starts get the same affinity; the pipeline starts before the network threads.
  const Worker_ThreadAffinityParameters affinity = connection.parameters().thread_affinity;
  connection.pipeline().Start(std::move(std::get<WorkerConfiguration>(outcome)), affinity);
  connection.network().StartThreads(affinity);
}

}  // namespace connect_flow
