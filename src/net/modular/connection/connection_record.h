#pragma once
// The connection layer's state of one connection (`ConnectionRecord`), of one
// transport whose negotiation payload is being put together
// (`PendingNegotiation`), and the registry of server connections that wait
// for their client (`ServerConnectionRegistry`).
//
// Records and pending negotiations belong to the tables of one
// shunt::connection::ConnectionManager and are used only on its network
// thread; a record waiting in the registry belongs to the registry and is
// used under the registry's mutex. What a record shares with the runtime goes
// through its shunt::connection::ConnectionImpl, which has its own lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/clock.h"
#include "foundation/hash.h"
#include "foundation/result.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/error_codes.h"
#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/handshake_fragments.h"
#include "net/modular/connection/negotiation_messages.h"
#include "net/modular/connection/protocol_settings.h"

namespace shunt::connection {

enum class ConnectionState : std::uint32_t {
  AwaitingPeer = 0,
  Negotiating = 1,
  Established = 2,
  ClosingLocally = 3,
  ClosingRemotely = 4,
  Abandoned = 5,
  Closed = 6,
};

// The largest negotiation payload a side buffers before it refuses it.
inline constexpr std::uint64_t kMaxNegotiationPayloadBytes = 1048576;
// How long a server record that failed before its client appeared keeps
// answering repeated requests.
inline constexpr std::uint64_t kAbandonedServerLingerMs = 30000;

// A steady-clock timer that is either armed with a deadline or off.
class ConnectionTimer {
 public:
  // Arms the timer with the duration (clamped to 7 days) from now.
  void Start(std::uint64_t duration_ms) {
    deadline_ = Deadline(duration_ms);
    armed_ = true;
  }
  // The stored duration again from now.
  void Restart() { deadline_.Restart(); }
  void Disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  bool Expired() const { return armed_ && deadline_.HasExpired(); }
  // Against a time the caller read once for many timers.
  bool ExpiredAt(std::uint64_t now_ms) const { return armed_ && now_ms >= deadline_.deadline_ms; }
  std::uint64_t duration_ms() const { return deadline_.timeout_ms; }

 private:
  Deadline deadline_;
  bool armed_ = false;
};

// One transport's negotiation payload being assembled, and, for a transport
// that belongs to no record yet, the transport and its accept timeout.
struct PendingNegotiation {
  ConnectionTimer deadline;
  bool failure_logged = false;
  // The payload passed the size limit and was answered; further chunks are
  // ignored until the deadline removes the negotiation.
  bool oversized = false;
  usl::UniquePtr<Transport> transport;
  FragmentReassembler reassembler;
  std::optional<HandshakeBytes> payload;

  // "unknown worker (<transport>) <message>[: <CODE>: <error message>]".
  std::string FormatLogLine(std::string_view message, const TransportError* error = nullptr) const;
};

using PendingNegotiationPtr = usl::UniquePtr<PendingNegotiation>;

// Logs "<CODE>: <message>" at error level under the categories and gives
// the error back, for callers that pass a connection-layer error on.
TransportError LogAndPassError(logging::Logger& logger, logging::Categories categories,
                               TransportError error);

// Moves the three connection gauges of `metrics` by current - previous, then
// remembers the current counts.
void UpdateGauges(InternalMetrics& metrics, ConnectionCounts& previous,
                  const ConnectionCounts& current);

class ConnectionRecord {
 public:
  struct EarlyData {
    std::uint64_t stream_index;
    ConnectionProtocol::Buffer bytes;
  };
  using EarlyDataQueue = std::vector<EarlyData, usl::allocator<EarlyData>>;

  ConnectionRecord(bool server, InternalMetrics& manager_metrics)
      : is_server(server), metrics(&manager_metrics) {}
  ConnectionRecord(const ConnectionRecord&) = delete;
  ConnectionRecord& operator=(const ConnectionRecord&) = delete;
  // Releases the transport at once (the connection is over for the network
  // layer even while the runtime still holds its ConnectionImpl).
  ~ConnectionRecord();

  // The failure step: before Established, disarms both timers, stores the
  // error, moves on (Negotiating: to ClosingLocally when escalating, else
  // Closed; AwaitingPeer: Abandoned), logs, counts and reports
  // OnConnectFailed once. Established or later: nothing.
  void Fail(const TransportError& error, bool escalate);
  // Negotiating or Established only: ClosingLocally with the local shutdown
  // timeout; the next pass of the tick sends the graceful shutdown.
  void InitiateShutdown(const TransportError& reason);
  // Creates the protocol and moves to Established with the heartbeat timers.
  // Established or later: success, nothing changes. A client refuses
  // settings whose multiplex level exceeds the one it asked for (0 counts
  // as 1): each level costs it a stream's state.
  std::optional<TransportError> Instantiate(ConnectionProtocolFactory& factory,
                                            const ProtocolSettings& determined,
                                            const ProtocolSupport& support);

  // "worker <id>", "unknown worker (<transport>)" or "unknown worker", a
  // space, the message, and ": <CODE>: <error message>" with an error.
  std::string FormatLogLine(std::string_view message, const TransportError* error = nullptr) const;
  // Logs the line when the logger takes the categories and level.
  void Log(logging::Categories categories, logging::Level level, std::string_view message,
           const TransportError* error = nullptr) const;
  bool ShouldLog(logging::Categories categories, logging::Level level) const {
    return connection->Logger()->ShouldLog(categories, level);
  }
  Transport& transport() const { return *connection->Transport(); }

  // From the general settings of this side's sending direction: the local
  // shutdown timeout (30000 ms without settings) and the graceful-shutdown
  // resend interval (1000 ms); from the peer's: its shutdown timeout, which
  // this side lingers out after the peer started closing.
  std::uint64_t LocalShutdownTimeoutMs() const;
  std::uint64_t ShutdownRetryIntervalMs() const;
  std::uint64_t PeerShutdownTimeoutMs() const;

  // own: the general settings of this side's sending direction, else the
  // peer's.
  const std::optional<GeneralSettings>& GeneralSettingsOf(bool own) const;

  // Destroyed after the connection (members go in reverse order).
  PendingNegotiationPtr negotiation;
  // What every tick and every received frame read, together.
  std::shared_ptr<ConnectionImpl> connection;
  ConnectionState state = ConnectionState::AwaitingPeer;
  // A frame other than a negotiation chunk arrived since the last tick: an
  // established record's heartbeat timeout starts again at that tick.
  bool frame_received = false;
  const bool is_server;
  std::uint32_t heartbeat_counter = 0;
  ConnectionTimer deadline;
  ConnectionTimer periodic;

  usl::string session_token;
  std::optional<ProtocolSettings> settings;
  std::optional<InitialConfiguration> initial_configuration;
  std::optional<DeltaEncodingSettings> desired_delta_encoding;
  InternalMetrics* metrics;
  std::optional<TransportError> failure;
  EarlyDataQueue early_data;
  std::uint64_t retry_interval_ms = 500;
};

using ConnectionRecordPtr = usl::UniquePtr<ConnectionRecord>;

// A server connection to register: who the worker is, what delta encoding
// the server wants, and how long its client has to appear.
struct ServerConnectionParameters {
  usl::string session_token;
  InitialConfiguration initial_configuration;
  DeltaEncodingSettings desired_delta_encoding;
  std::uint64_t client_timeout_ms = 30000;
};

// The server connections of one runtime that wait for their clients, shared
// by all its connection managers. Registration may come from any thread.
class ServerConnectionRegistry {
 public:
  using TokenMap =
      std::unordered_map<usl::string, ConnectionRecordPtr, usl::StringHash, std::equal_to<>,
                         usl::allocator<std::pair<const usl::string, ConnectionRecordPtr>>>;

  // Enables the connection manager's metric group on the metrics.
  ServerConnectionRegistry(std::shared_ptr<InternalMetrics> metrics, void* context = nullptr);
  ServerConnectionRegistry(const ServerConnectionRegistry&) = delete;
  ServerConnectionRegistry& operator=(const ServerConnectionRegistry&) = delete;

  // Creates a server record in AwaitingPeer with its client deadline started
  // and its server-side ConnectionImpl, and files it under its token (a
  // record already filed there is replaced). Returns the connection.
  std::shared_ptr<ConnectionImpl> Register(const ServerConnectionParameters& parameters,
                                           ConnectionManager::Callbacks* callbacks,
                                           std::shared_ptr<logging::Logger> logger,
                                           std::shared_ptr<InternalMetrics> connection_metrics,
                                           const ProtocolLogSettings& log_settings);

  InternalMetrics& metrics() { return *metrics_; }
  const std::shared_ptr<InternalMetrics>& shared_metrics() const { return metrics_; }
  void* context() const { return context_; }
  std::uint64_t TakeManagerNumber() { return manager_counter_.fetch_add(1); }

  // Guards by_token.
  std::mutex mutex;
  TokenMap by_token;
  ConnectionCounts previous_counts;  // under mutex

 private:
  std::shared_ptr<InternalMetrics> metrics_;
  void* context_;
  std::atomic<std::uint64_t> manager_counter_{0};
};

}  // namespace shunt::connection
