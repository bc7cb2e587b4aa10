/*
 * Turns a LegacyClientConfig into transport settings and a factory that builds one transport of
 * the chosen kind per call, then drives a legacy::Connection through connecting and the initial
 * configuration. LegacyConnectionBase owns the shared State: the logger, the metric instances, the
 * copied session token and the connection, which its destructor releases first.
 * LegacyClient::Connect builds the connection with the factory, resolves the host, connects and
 * waits for the configuration under one Deadline. It stores the connection only after every step
 * succeeded. Recv, Send and Shutdown then forward to that stored connection.
 */
#include "net/legacy/client.h"

#include <utility>

#include "foundation/clock.h"
#include "net/core/resolve.h"
#include "net/legacy/framing.h"
#include "net/legacy/log_net_status.h"
#include "net/legacy/transport/in_process.h"
#include "net/legacy/transport/kcp.h"
#include "net/legacy/transport/raknet.h"
#include "net/legacy/transport/tcp.h"

namespace shunt {
namespace {

constexpr std::uint64_t kTcpMaxMessageSize = 8388608;  // 8 MiB
constexpr std::uint64_t kKcpShutdownTimeoutMs = 30000;
constexpr std::uint8_t kKcpDecoderWindow = 16;
constexpr std::uint8_t kKcpSecurityDtls = 1;

// A null pointer gives nullopt, while a non-null pointer with length 0 gives an empty string, so
// an absent text stays distinct from an empty one. The bytes are copied, so the caller's buffer
// need not outlive the settings.
std::optional<usl::string> TextOf(const char* data, std::size_t length) {
  if (data == nullptr) return std::nullopt;
  return usl::string(data, length);
}

// Converts any concrete transport's unique pointer into the common TransportPointer, so every
// factory branch returns the same type.
legacy::TransportPointer AsTransport(auto pointer) {
  return legacy::TransportPointer(std::move(pointer));
}

}  // namespace

transport::KcpTransportSettings MakeKcpTransportSettings(const LegacyClientConfig& config) {
  transport::KcpTransportSettings settings;
  settings.fast_retransmission = config.kcp_fast_retransmission;
  settings.early_retransmission = config.kcp_early_retransmission;
  settings.disable_congestion_control = config.kcp_disable_congestion_control;
  settings.multiplex_level = config.kcp_multiplex_level;
  settings.flush_interval_millis = config.kcp_flush_interval_millis;
  settings.min_rto_millis = config.kcp_min_rto_millis;
  // Both buffer sizes are fixed at 0, because the configuration has no KCP buffer fields.
  settings.send_buffer_size = 0;
  settings.receive_buffer_size = 0;
  settings.send_window_size = config.kcp_send_window_size;
  settings.receive_window_size = config.kcp_receive_window_size;
  settings.heartbeat = transport::KcpHeartbeat{config.kcp_heartbeat_interval_millis,
                                               config.kcp_heartbeat_timeout_millis};
  settings.shutdown_timeout_millis = kKcpShutdownTimeoutMs;
  // Left unset when the configuration has no codec, so the transport then gets none.
  if (config.kcp_erasure_codec) {
    settings.erasure_codec =
        transport::KcpErasureCodec{config.kcp_erasure_codec->original_packets,
                                   config.kcp_erasure_codec->recovery_packets, kKcpDecoderWindow};
  }
  // Only the value 1 selects DTLS. For example, 0 and 2 both give insecure = 1.
  settings.insecure = config.kcp_security_type != kKcpSecurityDtls ? 1 : 0;
  settings.trusted_certificate =
      TextOf(config.trusted_certificate, config.trusted_certificate_length);
  settings.certificate = TextOf(config.server_certificate, config.server_certificate_length);
  settings.private_key = TextOf(config.server_private_key, config.server_private_key_length);
  return settings;
}

legacy::TransportFactory MakeLegacyTransportFactory(const LegacyClientConfig& config,
                                                    std::shared_ptr<logging::Logger> logger,
                                                    std::shared_ptr<InternalMetrics> metrics) {
  // The factory outlives the configuration. Each case therefore captures its own copies of the
  // settings, the masks and the shared pointers, so later calls made for migrations still work.
  const ThreadAffinityMasks masks = config.thread_affinity_masks;
  switch (config.connection_type) {
    case 0: {
      const transport::InProcessSettings settings{config.in_process_multiplex_level,
                                                  config.in_process_queue_capacity};
      return [settings, logger = std::move(logger)] {
        return AsTransport(usl::MakeUnique<transport::InProcess>(settings, logger));
      };
    }
    case 1: {
      const transport::RakNetSettings settings{config.raknet_timeout_millis,
                                               config.raknet_poll_interval_millis};
      // RakNet receives a raw metrics pointer. The shared pointer captured here keeps that object
      // alive at least as long as the factory exists.
      return [settings, masks, logger = std::move(logger), metrics = std::move(metrics)] {
        return AsTransport(usl::MakeUnique<transport::RakNet>(
            settings, masks, logger, metrics.get(), transport::InsertPassThrough,
            transport::ExtractChannelId));
      };
    }
    case 2: {
      const transport::TcpSettings settings{config.tcp_no_delay, config.tcp_multiplex_level,
                                            config.tcp_send_buffer_size,
                                            config.tcp_receive_buffer_size};
      return [settings, masks, logger = std::move(logger)] {
        return AsTransport(usl::MakeUnique<transport::Tcp>(settings, masks, kTcpMaxMessageSize,
                                                           logger, transport::InsertPassThrough));
      };
    }
    case 3: {
      return [settings = MakeKcpTransportSettings(config), masks, logger = std::move(logger),
              metrics = std::move(metrics)] {
        // The logger is dereferenced on each call, so it must be non-null whenever a KCP transport
        // is made.
        return AsTransport(usl::MakeUnique<transport::Kcp>(settings, masks, *logger, metrics));
      };
    }
    // This is an empty factory. Connect refuses connection types above 3 before it builds a
    // connection, so that path never calls an empty factory.
    default:
      return {};
  }
}

// Each client gets fresh metric instances. The read clock starts here, so the first GetMetrics
// covers the time since construction.
LegacyConnectionBase::LegacyConnectionBase(std::shared_ptr<logging::Logger> logger)
    : state_(usl::MakeUnique<State>()) {
  state_->logger = std::move(logger);
  state_->metrics = usl::MakeShared<InternalMetrics>();
  state_->last_metrics_read_ms = SteadyNowMs();
}

LegacyConnectionBase::~LegacyConnectionBase() {
  // The connection first: it shuts its transports down and joins its
  // threads, which still use the metric instances and the logger.
  state_->connection.reset();
  state_->session_token.reset();
  state_->metrics.reset();
  state_->logger.reset();
}

// Example: a read at 1000 ms after one at 400 ms passes an elapsed time of 600 to Collect and
// restarts the interval at 1000.
MetricsSnapshot LegacyConnectionBase::GetMetrics() {
  const std::uint64_t now = SteadyNowMs();
  const std::uint64_t elapsed = now - state_->last_metrics_read_ms;
  state_->last_metrics_read_ms = now;
  MetricsSnapshot snapshot;
  state_->metrics->Collect(snapshot, elapsed);
  return snapshot;
}

LegacyClient::LegacyClient(std::shared_ptr<logging::Logger> logger)
    : LegacyConnectionBase(std::move(logger)) {}

legacy::BytesResult LegacyClient::Connect(const LegacyClientConfig& config, std::string_view host,
                                          std::uint16_t port, std::uint64_t timeout_ms) {
  State& state = *state_;
  // A connection is stored only after a fully successful Connect. This refuses a second connect,
  // but a retry after a failed attempt passes.
  if (state.connection) {
    return TransportError(ErrorCode::INVALID_ARGUMENT, "client already connected");
  }
  // Refused before anything is built or stored: no transport exists for it.
  if (config.connection_type > 3) {
    return TransportError(ErrorCode::INVALID_ARGUMENT,
                          NetText("unknown legacy connection type ",
                                  static_cast<unsigned>(config.connection_type)));
  }
  // One deadline is shared by name resolution, the transport connect and the wait for
  // configuration. Each step gets only the time that is left.
  const Deadline deadline(timeout_ms);

  // Stored before any step can fail, so config() reflects the latest attempt even when that
  // attempt failed.
  config_ = config;
  // The token is copied into the client's state. WaitForWorkerInitialConfiguration reads this copy
  // when it builds worker-ready.
  if (config.session_token != nullptr) {
    state.session_token.emplace(config.session_token,
                                config.session_token + config.session_token_length);
  }

  const legacy::ConnectionSettings settings{config.use_external_ip, config.connect_timeout_millis,
                                            config.thread_affinity_masks, config.replay_log};
  auto connection = usl::MakeUnique<legacy::Connection>(
      settings, state.logger, std::span<MetricInstance>(*state.metrics),
      MakeLegacyTransportFactory(config, state.logger, state.metrics));

  // From here every failure destroys the connection on return.
  if (config.connection_type == 0) {
    // In-process connections have no host to resolve. The host is cleared here, and an empty host
    // is accepted only for type 0.
    host = {};
  } else if (host.empty()) {
    return TransportError(ErrorCode::INVALID_ARGUMENT,
                          "address of host to connect to must not be empty");
  }
  Result<netcore::Address, ErrorCode> address = ResolveAddress(host, port, deadline.RemainingMs());
  if (!address) return std::move(address).Error();
  if (legacy::ConnectionResult connected = connection->Connect(address.Value(), deadline.RemainingMs());
      !connected) {
    return std::move(connected).Error();
  }
  // The token is null when none was configured, in which case worker-ready carries no session.
  const std::uint8_t* token = state.session_token ? state.session_token->data() : nullptr;
  const std::size_t token_length = state.session_token ? state.session_token->size() : 0;
  legacy::BytesResult configuration =
      connection->WaitForWorkerInitialConfiguration(token, token_length, deadline.RemainingMs());
  if (!configuration) return configuration;
  // Stored only at this point, so Recv and Send report not-connected until the configuration has
  // arrived and worker-ready has gone out.
  state.connection = std::move(connection);
  return configuration;
}

legacy::BytesResult LegacyClient::Recv() {
  if (!state_->connection) {
    return TransportError(ErrorCode::INVALID_ARGUMENT, "Recv() called before connected");
  }
  return state_->connection->Recv();
}

legacy::ConnectionResult LegacyClient::Send(const std::uint8_t* data, std::size_t length,
                                            std::uint64_t channel) {
  if (!state_->connection) {
    return TransportError(ErrorCode::INVALID_ARGUMENT, "Send() called before connected");
  }
  return state_->connection->Send(data, length, channel);
}

void LegacyClient::Shutdown() {
  if (state_->connection) state_->connection->Shutdown();
}

}  // namespace shunt
