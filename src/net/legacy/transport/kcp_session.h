#pragma once
// The datagram side of the legacy KCP transport: its settings, the
// round-trip-time estimator that every stream of a connection shares, and the
// path on which a connection's KCP packets travel.
//
// KcpDatagramPath is what a connection needs of the network: the usable
// payload size, a send, a receive step that hands arriving payloads over, and
// the optional FEC coder. KcpSession implements it over one UDP socket, a
// datagram session manager and the one established session; tests and the
// fuzz target implement it over memory.
//
// Threads: a path is set up on the connecting (or accept) thread and then
// used only by its connection's update thread; Send may be called from there
// only. WakeUp may come from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "foundation/allocator.h"
#include "foundation/function.h"
#include "foundation/result.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/address.h"
#include "net/core/error_codes.h"
#include "net/core/socket.h"
#include "net/datagram/session_manager.h"
#include "net/datagram/session_registry.h"
#include "net/datagram/udp_datagram_layer.h"
#include "net/modular/connection/socket_drivers.h"
#include "net/modular/protocol/fec_codec.h"

namespace shunt::transport {

struct KcpHeartbeat {
  std::uint64_t heartbeat_interval_millis = 0;
  std::uint64_t heartbeat_timeout_millis = 0;
};

struct KcpErasureCodec {
  std::uint8_t original_packets = 0;
  std::uint8_t recovery_packets = 0;
  std::uint8_t decoder_window = 0;
};

struct KcpTransportSettings {
  std::uint8_t fast_retransmission = 0;
  std::uint8_t early_retransmission = 0;
  std::uint8_t disable_congestion_control = 0;
  std::uint32_t multiplex_level = 1;
  std::uint32_t flush_interval_millis = 10;
  std::uint32_t min_rto_millis = 0;
  std::uint32_t send_buffer_size = 0;
  std::uint32_t receive_buffer_size = 0;
  std::uint32_t send_window_size = 128;
  std::uint32_t receive_window_size = 128;
  std::optional<KcpHeartbeat> heartbeat;
  std::uint64_t shutdown_timeout_millis = 30000;
  std::optional<KcpErasureCodec> erasure_codec;
  std::uint8_t insecure = 1;
  std::optional<usl::string> trusted_certificate;
  std::optional<usl::string> certificate;
  std::optional<usl::string> private_key;
};

// Windows below 32 are raised to 32; values above 2147483647 capped.
std::uint32_t KcpEffectiveWindow(std::uint32_t window);

// The retransmission timeout from round-trip samples, shared by all streams
// of a connection: a smoothed time s and variation v, and the timeout
// min(max(s + max(interval, 4 v), minimum), 60000).
class KcpStreamRtoEstimator {
 public:
  KcpStreamRtoEstimator(std::uint32_t minimum_ms, std::uint32_t interval_ms)
      : minimum_(minimum_ms), interval_(interval_ms) {}

  std::int32_t Estimate(std::int32_t round_trip_ms);
  // The KCP core's call function; the context is the estimator.
  static std::int32_t Call(void* context, std::int32_t round_trip_ms) {
    return static_cast<KcpStreamRtoEstimator*>(context)->Estimate(round_trip_ms);
  }

  std::int32_t smoothed() const { return smoothed_; }
  std::int32_t variation() const { return variation_; }

 private:
  std::int64_t minimum_;
  std::int64_t interval_;
  std::int32_t smoothed_ = 0;
  std::int32_t variation_ = 0;
};

// The minimum retransmission timeout of a connection: min_rto_millis when
// non-zero (capped at 2147483647), else 30 with fast retransmission, else 100.
std::uint32_t KcpMinimumRto(const KcpTransportSettings& settings);

class KcpDatagramPath {
 public:
  // Handed each payload that arrives; false stops the receive step.
  using PayloadHandler = usl::function<bool(datagram::DatagramBuffer&)>;

  virtual ~KcpDatagramPath() = default;

  // Usable payload bytes per datagram (before FEC).
  virtual std::uint64_t MaxPayloadSize() = 0;
  // Sends one payload; the result is not examined.
  virtual void Send(datagram::DatagramBuffer payload) = 0;
  // Runs the path for at most wait_ms, handing each arriving payload to
  // `handler` until it returns false; ends early after WakeUp.
  virtual void Receive(std::uint64_t wait_ms, const PayloadHandler& handler) = 0;
  // Makes a Receive in progress (or the next one) return soon. Any thread.
  virtual void WakeUp() {}

  std::optional<protocol::FecEncoder> fec_encoder;
  std::optional<protocol::FecDecoder> fec_decoder;
};

// Creates the FEC coder of the settings on the path (nothing without
// erasure_codec). Errors keep their message, with code INVALID_ARGUMENT.
Result<result_detail::PlaceholderT, ErrorCode> SetUpKcpFec(KcpDatagramPath& path,
                                                          const KcpTransportSettings& settings,
                                                          std::span<MetricInstance> metrics);

namespace detail {

// One UDP socket, its session manager and the one session of a transport.
class KcpSession : public KcpDatagramPath {
 public:
  // Session set-up over a bound socket: buffer sizes, the datagram layer, the
  // registry and manager, the FEC coder. Errors of the layer are logged.
  static Result<usl::UniquePtr<KcpSession>, ErrorCode> Create(
      netcore::UdpSocket socket, const KcpTransportSettings& settings, logging::Logger& logger,
      const std::shared_ptr<InternalMetrics>& client_metrics);

  KcpSession(datagram::UdpDatagramLayer layer, const KcpTransportSettings& settings,
             logging::Logger& logger, const std::shared_ptr<InternalMetrics>& client_metrics);
  ~KcpSession() override;

  datagram::SessionManager& manager() { return *manager_; }
  datagram::Session* session() const { return session_; }
  void set_session(datagram::Session* session) { session_ = session; }

  // Ticks the manager, then receives for at most wait_ms.
  void Drive(std::uint64_t wait_ms, const std::atomic<bool>* stop = nullptr);

  std::uint64_t MaxPayloadSize() override;
  void Send(datagram::DatagramBuffer payload) override;
  void Receive(std::uint64_t wait_ms, const PayloadHandler& handler) override;
  void WakeUp() override;

 private:
  datagram::UdpDatagramLayer layer_;
  std::shared_ptr<InternalMetrics> metrics_;  // the session's own
  usl::UniquePtr<datagram::SessionRegistry> registry_;
  usl::UniquePtr<datagram::SessionManager> manager_;
  std::optional<datagram::SocketDriver> driver_;
  datagram::Session* session_ = nullptr;
  std::atomic<bool> woken_{false};
};

}  // namespace detail
}  // namespace shunt::transport
