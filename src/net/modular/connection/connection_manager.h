#pragma once
// The connection layer of one shard: shunt::connection::ConnectionManager,
// and the interface through which it reports connection events to the
// runtime.
//
// A manager is driven by exactly one transport source, a datagram session
// manager or a TCP shard, whose callbacks and tick it receives on that
// source's network thread. It owns each connection's transport until
// negotiation, runs the negotiation handshake on both sides, keeps every
// connection's state, timers and heartbeats, runs the graceful-shutdown
// exchange, and routes what arrives: negotiation chunks to the handshake,
// control messages to itself, data to the connection's ConnectionImpl.
//
// Threads: Connect, SetAccepting and WaitForShutdowns may run on any thread;
// everything else (the callbacks, Tick, DispatchData and the inspection
// accessors) on the network thread. The source, the factory, the limits and
// the registry outlive the manager.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/event.h"
#include "foundation/result.h"
#include "foundation/small_devector.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/address.h"
#include "net/core/error_codes.h"
#include "net/datagram/session_manager.h"
#include "net/modular/connection/protocol_settings.h"
#include "net/modular/connection/tcp_shard.h"

namespace shunt {
struct InitialConfiguration;
struct NegotiationLimits;
struct NegotiationResponse;
}  // namespace shunt

namespace shunt::connection {

class ConnectionImpl;
class ConnectionProtocolFactory;
class ConnectionRecord;
class ServerConnectionRegistry;
class Transport;
struct PendingNegotiation;
struct ProtocolLogSettings;

enum class ConnectionState : std::uint32_t;

// Records of one table by state: {active, terminating, negotiating} feed the
// three connection gauges.
struct ConnectionCounts {
  std::uint64_t active = 0;
  std::uint64_t terminating = 0;
  std::uint64_t negotiating = 0;
  std::uint64_t closing_locally = 0;  // not a gauge

  void Count(ConnectionState state);
};

// What the runtime asks of one client connection.
struct ConnectParameters {
  std::uint8_t security_layer = 0;  // 0 insecure, 1 TLS or DTLS
  std::optional<usl::string> trusted_certificate;  // PEM
  usl::string session_token;
  ProtocolSettings requested_settings;  // TCP settings choose a TCP shard
  std::uint64_t retry_interval_ms = 500;
  std::uint64_t timeout_ms = 30000;  // until negotiation completes
};

class ConnectionManager : public datagram::SessionManager::Callbacks,
                          public TcpShard::Callbacks {
 public:
  // The runtime's side of one connection, raised by the connection's
  // shunt::connection::ConnectionImpl. OnConnected, OnConnectFailed and
  // OnDisconnected come at most once each, and nothing comes after
  // OnConnectFailed or OnDisconnected. OnMessages runs on the network thread
  // without the connection's mutex held.
  class Callbacks {
   public:
    virtual ~Callbacks() = default;
    virtual void OnConnected(const InitialConfiguration& configuration,
                             std::uint64_t manager_number) = 0;
    virtual void OnConnectFailed(const ErrorT<ErrorCode>& reason) = 0;
    virtual void OnMessages() = 0;
    virtual void OnDisconnected(const ErrorT<ErrorCode>& reason) = 0;
  };

  using Payload = usl::small_devector<unsigned char>;

  // Exactly one of `sessions` and `shard` is given; the manager installs
  // itself as its callbacks. `limits` is null when this side never accepts.
  ConnectionManager(ConnectionProtocolFactory& factory, const NegotiationLimits* limits,
                    ServerConnectionRegistry& registry, datagram::SessionManager* sessions,
                    TcpShard* shard, std::shared_ptr<logging::Logger> logger,
                    std::shared_ptr<InternalMetrics> metrics);
  // Destroys every record and pending negotiation; raises no callback.
  ~ConnectionManager() override;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Queues a client connection; the next tick opens its transport. Any
  // thread. The caller may hold and shut down the connection at once.
  std::shared_ptr<ConnectionImpl> Connect(const netcore::Address& address,
                                          const ConnectParameters& request, Callbacks* callbacks,
                                          std::shared_ptr<logging::Logger> logger,
                                          std::shared_ptr<InternalMetrics> connection_metrics,
                                          const ProtocolLogSettings& log_settings);
  // Accepts incoming transports for `timeout_ms` each until they negotiate;
  // false (or a timeout of 0) refuses them.
  void SetAccepting(bool accept, std::uint64_t timeout_ms);
  // Waits until a tick that started after the call found no connection
  // closing on this side's initiative; false when the timeout passed.
  bool WaitForShutdowns(std::uint64_t timeout_ms);

  // Deadlines, heartbeats, resends, removals and gauges (network thread).
  void Tick();

  // Routes one received control frame to the record or the pending
  // negotiation (exactly one of them is given).
  void DispatchData(ConnectionRecord* record, PendingNegotiation* pending, Payload& payload,
                    std::uint64_t stream_index);

  std::uint64_t manager_number() const { return manager_number_; }
  // Inspection on the network thread (tests, the fuzz target).
  ConnectionRecord* FindRecord(std::uint64_t transport_id);
  PendingNegotiation* FindPending(std::uint64_t transport_id);
  std::size_t RecordCount() const { return records_.size(); }
  std::size_t PendingCount() const { return pending_.size(); }
  // Files a record or a pending negotiation under an identifier, as the
  // transport callbacks would (the fuzz target drives dispatch this way).
  ConnectionRecord& AdoptRecordForTesting(std::uint64_t transport_id,
                                          usl::UniquePtr<ConnectionRecord> record);
  PendingNegotiation& AdoptPendingForTesting(std::uint64_t transport_id,
                                             usl::UniquePtr<PendingNegotiation> pending);
  // What this side's client negotiations announce in place of
  // LocalProtocolSupport, so that a test can stand in for an older peer
  // (such as one speaking an earlier KCP version). Before the first Connect.
  void AnnounceSupportForTesting(ProtocolSupport support) {
    announced_support_ = std::move(support);
  }

  // datagram::SessionManager::Callbacks
  void OnSessionEstablished(datagram::Session* session) override;
  void OnSessionClosed(datagram::Session* session, const ErrorT<ErrorCode>& error) override;
  void OnSessionData(datagram::Session* session, datagram::DatagramBuffer& payload) override;
  void OnSessionRemoved(datagram::Session*) override {}
  // TcpShard::Callbacks
  void OnConnectionEstablished(TcpShardConnection* connection) override;
  void OnConnectionClosed(TcpShardConnection* connection, const ErrorT<ErrorCode>& error) override;
  void OnConnectionData(TcpShardConnection* connection, ByteBuffer& payload,
                        std::uint64_t stream_index) override;
  void OnConnectionLost(TcpShardConnection* connection, const ErrorT<ErrorCode>& error) override;
  // Both sources.
  void OnTick() override { Tick(); }

 private:
  struct ConnectRequest;
  using RecordPtr = usl::UniquePtr<ConnectionRecord>;
  using PendingPtr = usl::UniquePtr<PendingNegotiation>;
  using RecordTable =
      std::unordered_map<std::uint64_t, RecordPtr, std::hash<std::uint64_t>, std::equal_to<>,
                         usl::allocator<std::pair<const std::uint64_t, RecordPtr>>>;
  using PendingTable =
      std::unordered_map<std::uint64_t, PendingPtr, std::hash<std::uint64_t>, std::equal_to<>,
                         usl::allocator<std::pair<const std::uint64_t, PendingPtr>>>;
  using ConnectQueue = std::vector<ConnectRequest, usl::allocator<ConnectRequest>>;

  // Establishment.
  void StartPendingConnects();
  // Starts the client negotiation of the record filed under the identifier;
  // false when there is none.
  bool StartNegotiationOf(std::uint64_t id);
  void AcceptTransport(usl::UniquePtr<Transport> transport);
  // The transport of the record filed under the identifier ended.
  void TransportClosed(std::uint64_t id, const TransportError& error);
  void Received(std::uint64_t id, Payload& payload, std::uint64_t stream_index);

  // Negotiation.
  void StartNegotiation(ConnectionRecord& record);
  void SendNegotiationRequest(ConnectionRecord& record);
  void HandleNegotiationResponse(ConnectionRecord& record);
  void HandleNegotiationRequest(PendingNegotiation& pending, ConnectionRecord* record);
  void SendNegotiationResponse(PendingNegotiation& pending, ConnectionRecord* record,
                               Result<NegotiationResponse, ErrorCode> response);

  // DispatchData for everything but an established connection's data.
  [[gnu::noinline]] void DispatchControl(ConnectionRecord* record, PendingNegotiation* pending,
                                         Payload& payload, std::uint64_t stream_index);

  // Shutdown exchange.
  void ReceiveGracefulShutdown(ConnectionRecord& record, ByteSpan text);
  void ReceiveGracefulShutdownAck(ConnectionRecord& record);

  // One record of the connection table during the tick; counts it.
  void TickRecord(ConnectionRecord& record, ConnectionCounts& counts, std::uint64_t now_ms);
  void ScanRegistry(ConnectionCounts& counts, std::uint64_t now_ms);

  ConnectionProtocolFactory& factory_;
  const NegotiationLimits* limits_;
  ServerConnectionRegistry& registry_;
  datagram::SessionManager* sessions_;
  TcpShard* shard_;
  std::shared_ptr<logging::Logger> logger_;
  std::shared_ptr<InternalMetrics> metrics_;
  const std::uint64_t manager_number_;
  ConnectionCounts previous_counts_;
  std::atomic<std::uint64_t> accept_timeout_ms_{0};
  ManualResetEvent shutdown_event_;
  RecordTable records_;
  PendingTable pending_;
  std::mutex connect_mutex_;
  ConnectQueue connect_queue_;  // guarded by connect_mutex_
  std::optional<ProtocolSupport> announced_support_;
};

}  // namespace shunt::connection
