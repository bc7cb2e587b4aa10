#pragma once
// The legacy client: the worker connection's entry point to the legacy stack.
//
// One client per connection attempt. Connect turns a LegacyClientConfig into
// a factory for the chosen transport (in-process, RakNet, TCP or KCP), builds
// a legacy::Connection with it, resolves the bridge address, connects and
// waits for the runtime's initial configuration, all within one time-out.
// The client also owns the connection's metric instances.
//
// Threads: Connect runs first, on one thread. Afterwards one thread calls
// Recv, one Send, and others Shutdown and GetMetrics (GetMetrics on one
// thread at a time). The connection slot does not change after Connect, so
// the client adds no lock; the connection orders everything below it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "foundation/allocator.h"
#include "foundation/function.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/legacy/connection.h"
#include "net/legacy/transport/kcp_session.h"
#include "net/legacy/transport/transport.h"
#include "net/modular/connection/protocol_logger.h"

namespace shunt {

struct LegacyKcpErasureCodec {
  std::uint8_t original_packets = 0;
  std::uint8_t recovery_packets = 0;
  std::uint8_t window = 0;  // not passed on: the transport's decoder window is always 16
};

// The connect configuration. The session token and the three PEM texts are
// views: the caller keeps their bytes alive until Connect returns.
struct LegacyClientConfig {
  std::uint8_t connection_type = 0;  // 0 in-process, 1 RakNet, 2 TCP, 3 KCP
  std::uint64_t connect_timeout_millis = 5000;  // the time budget of each bridge migration
  const std::uint8_t* session_token = nullptr;
  std::size_t session_token_length = 0;
  const char* trusted_certificate = nullptr;
  std::size_t trusted_certificate_length = 0;
  const char* server_certificate = nullptr;
  std::size_t server_certificate_length = 0;
  const char* server_private_key = nullptr;
  std::size_t server_private_key_length = 0;
  std::uint8_t in_process_multiplex_level = 1;
  std::uint64_t in_process_queue_capacity = 1024;
  std::uint32_t raknet_timeout_millis = 60000;
  std::uint32_t raknet_poll_interval_millis = 1;
  std::uint8_t tcp_no_delay = 0;
  std::uint8_t tcp_multiplex_level = 1;
  std::uint32_t tcp_send_buffer_size = 0;
  std::uint32_t tcp_receive_buffer_size = 0;
  std::uint8_t kcp_fast_retransmission = 1;
  std::uint8_t kcp_early_retransmission = 1;
  std::uint8_t kcp_disable_congestion_control = 1;
  std::uint32_t kcp_multiplex_level = 32;
  std::uint32_t kcp_flush_interval_millis = 10;
  std::uint32_t kcp_min_rto_millis = 10;
  std::uint32_t kcp_send_window_size = 500;
  std::uint32_t kcp_receive_window_size = 1000;
  std::optional<LegacyKcpErasureCodec> kcp_erasure_codec;
  std::uint64_t kcp_heartbeat_interval_millis = 3000;
  std::uint64_t kcp_heartbeat_timeout_millis = 60000;
  std::uint8_t kcp_security_type = 1;  // 1 DTLS, any other value insecure
  ThreadAffinityMasks thread_affinity_masks;
  bool use_external_ip = false;
  connection::ProtocolLogSettings replay_log{"", 1, 18446744073709551615u};
};

// The KCP transport's settings from the configuration: 30000 ms shutdown
// time-out, the heartbeat always set, certificate texts copied.
transport::KcpTransportSettings MakeKcpTransportSettings(const LegacyClientConfig& config);

// A factory that makes a new transport of the configuration's type at each
// call, through the library's allocator. Empty for a type above 3.
legacy::TransportFactory MakeLegacyTransportFactory(const LegacyClientConfig& config,
                                                    std::shared_ptr<logging::Logger> logger,
                                                    std::shared_ptr<InternalMetrics> metrics);

class LegacyConnectionBase {
 public:
  explicit LegacyConnectionBase(std::shared_ptr<logging::Logger> logger);
  virtual ~LegacyConnectionBase();
  LegacyConnectionBase(const LegacyConnectionBase&) = delete;
  LegacyConnectionBase& operator=(const LegacyConnectionBase&) = delete;

  // Reads every enabled metric instance over the time since the previous
  // read (or construction). Not on two threads at once.
  MetricsSnapshot GetMetrics();

 protected:
  struct State {
    std::shared_ptr<logging::Logger> logger;
    // Shared with the KCP and RakNet transports, which hold it as long as
    // they live.
    std::shared_ptr<InternalMetrics> metrics;
    std::uint64_t last_metrics_read_ms = 0;
    std::optional<legacy::ByteVector> session_token;
    usl::UniquePtr<legacy::Connection> connection;
  };
  usl::UniquePtr<State> state_;
};

class LegacyClient : public LegacyConnectionBase {
 public:
  explicit LegacyClient(std::shared_ptr<logging::Logger> logger);

  // On success the serialized ToWorker that carried the initial
  // configuration. Every failure after the connection was built destroys it
  // and leaves the client unconnected.
  legacy::BytesResult Connect(const LegacyClientConfig& config, std::string_view host,
                              std::uint16_t port, std::uint64_t timeout_ms);
  legacy::BytesResult Recv();
  legacy::ConnectionResult Send(const std::uint8_t* data, std::size_t length,
                                std::uint64_t channel);
  void Shutdown();

  const LegacyClientConfig& config() const { return config_; }

 private:
  LegacyClientConfig config_;
};

}  // namespace shunt
