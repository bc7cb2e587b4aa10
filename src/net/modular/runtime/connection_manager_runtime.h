#pragma once
// The connection manager runtime: the entry point of the modular network
// stack.
//
// `shunt::ConnectionManager` is a handle (a shared reference) to the
// runtime's implementation, `shunt::detail::ConnectionManagerImpl`, which owns
// everything below the connection handle: the UDP socket with its datagram
// layer, the datagram session managers and TCP shards, one connection-layer
// manager and one event queue per shard, the network and dispatcher threads,
// the protocol factory, the dictionary trainer, the metrics and the list of
// live connections. Connections keep the implementation alive until they are
// released; destroying the handle shuts the runtime down.
//
// Threads: Create builds everything and starts every thread before it
// returns. Connect, SetCallback, CollectMetrics and the destructor may run on
// any thread except the runtime's own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/function.h"
#include "foundation/result.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/error_codes.h"
#include "net/datagram/udp_datagram_layer.h"
#include "net/modular/connection/connection_handle.h"
#include "net/modular/connection/connection_manager.h"
#include "net/modular/connection/connection_record.h"
#include "net/modular/connection/loop_runner.h"
#include "net/modular/connection/protocol_logger.h"
#include "net/modular/connection/settings_reconciliation.h"
#include "net/modular/protocol/dictionary_trainer.h"
#include "net/modular/protocol/protocol_factory.h"

namespace shunt {

namespace datagram {
class SessionManager;
class SessionRegistry;
class ShardedSocketDriver;
}  // namespace datagram
namespace connection {
class TcpShard;
class TcpShardListener;
}  // namespace connection

struct ConnectionManagerSettings {
  std::uint64_t thread_affinity_mask = 0;
  // 0: no UDP; 1: one socket-driver thread; n >= 2: sharded UDP.
  std::uint32_t udp_thread_count = 1;
  std::uint32_t udp_max_wait_ms = 1;
  // Thread budget of the TCP shards; 0: no TCP.
  std::uint32_t tcp_thread_count = 0;
  std::uint32_t tcp_max_wait_ms = 1;
  // One thread for the TCP shard, the UDP driver and the listener; caps both
  // counts at 1.
  bool single_network_thread = false;
  // Connection events on the network thread; no dispatcher threads.
  bool inline_callbacks = false;
  // No threads: the task runner keeps the loop tasks.
  bool external_task_runner = false;
  bool busy_poll = false;
  std::uint32_t shard_queue_capacity = 1024;
  usl::string bind_host = "0.0.0.0";
  std::uint16_t bind_port = 0;
  // SO_SNDBUF / SO_RCVBUF of the UDP socket; 0 leaves it unchanged.
  std::uint32_t udp_send_buffer_size = 0;
  std::uint32_t udp_receive_buffer_size = 0;
  std::uint64_t shutdown_timeout_ms = 5000;
};

// The listening side's settings; only a runtime built with them accepts.
struct ServerSettings {
  usl::string private_key_pem;
  usl::string certificate_pem;
  std::uint64_t accept_timeout_ms = 30000;
  NegotiationLimits negotiation_limits;
  std::uint64_t max_message_size = ~std::uint64_t{0};
  std::optional<DictionaryTrainerSettings> dictionary_training;
};

// Where a connection writes its replay log; off while any field is empty or 0.
struct ProtocolLogParameters {
  usl::string file_prefix;
  std::uint64_t max_file_count = 0;
  std::uint64_t max_file_size = 0;
};

class ConnectionManager;

namespace detail {

class ConnectionManagerImpl;

using ConnectionRef = std::shared_ptr<ConnectionImpl>;

// What Connect captured for the deferred connect.
struct ConnectJob {
  // Empty when this runtime has no shard of the requested kind.
  std::optional<std::uint64_t> shard_index;
  usl::string host;
  int port = 0;
  connection::ConnectParameters parameters;
  std::shared_ptr<logging::Logger> logger;
  MessageCallbacks callbacks;
  ProtocolLogParameters log_parameters;
  ConnectionManagerImpl* runtime = nullptr;

  // Resolves, makes the connection and starts it; an empty reference after
  // the callback got the failure.
  ConnectionRef operator()(CompletionCallback on_complete);
};

}  // namespace detail

// The result of Connect: nothing happens on the network until SetCallback.
class PendingConnection {
 public:
  using Job = usl::unique_function<detail::ConnectionRef(detail::CompletionCallback)>;

  PendingConnection() = default;
  explicit PendingConnection(Job job) : job_(std::move(job)) {}

  // Runs the connect on this thread with a copy of the callback unless a
  // connection is held already; a failed resolution reaches the callback
  // before this returns, and a later call tries again.
  void SetCallback(detail::CompletionCallback on_complete);

 private:
  Job job_;
  detail::ConnectionRef connection_;
};

class ConnectionManager {
 public:
  static Result<ConnectionManager, ErrorCode> Create(const ConnectionManagerSettings& settings,
                                                     std::shared_ptr<logging::Logger> logger);

  explicit ConnectionManager(std::shared_ptr<detail::ConnectionManagerImpl> impl)
      : impl_(std::move(impl)) {}
  ConnectionManager(ConnectionManager&&) noexcept = default;
  ConnectionManager& operator=(ConnectionManager&& other) noexcept;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;
  // Shuts the runtime down, then releases the handle.
  ~ConnectionManager();

  PendingConnection Connect(std::string_view host, std::uint16_t port,
                            const connection::ConnectParameters& parameters,
                            std::shared_ptr<logging::Logger> logger,
                            detail::MessageCallbacks callbacks,
                            const ProtocolLogParameters& log_parameters);
  // The runtime's metrics since the previous collection (the first: since
  // creation).
  void CollectMetrics(MetricsSnapshot& snapshot);

  detail::ConnectionManagerImpl& impl() { return *impl_; }

 private:
  std::shared_ptr<detail::ConnectionManagerImpl> impl_;
};

namespace detail {

// One connection-layer manager and the event queue its dispatcher drains.
struct Shard {
  usl::UniquePtr<connection::ConnectionManager> manager;
  EventQueue events;
};

class ConnectionManagerImpl : public std::enable_shared_from_this<ConnectionManagerImpl> {
 public:
  // The build step; with server settings the runtime also accepts.
  static Result<ConnectionManager, ErrorCode> Build(
      const ConnectionManagerSettings& settings, std::shared_ptr<logging::Logger> logger,
      const std::optional<ServerSettings>& server);

  // Made by Build through usl::MakeShared.
  ConnectionManagerImpl(const ConnectionManagerSettings& settings,
                        std::shared_ptr<logging::Logger> logger,
                        const std::optional<ServerSettings>& server);
  ~ConnectionManagerImpl();
  ConnectionManagerImpl(const ConnectionManagerImpl&) = delete;
  ConnectionManagerImpl& operator=(const ConnectionManagerImpl&) = delete;

  PendingConnection Connect(std::string_view host, std::uint16_t port,
                            const connection::ConnectParameters& parameters,
                            std::shared_ptr<logging::Logger> logger, MessageCallbacks callbacks,
                            const ProtocolLogParameters& log_parameters);
  void CollectMetrics(MetricsSnapshot& snapshot);
  // Lets connections finish their graceful shutdowns up to the time-out,
  // then stops every thread. Running it again finds nothing to stop.
  void Shutdown();

  // Files a server connection for a client with the token (the listening
  // side; any thread).
  std::shared_ptr<connection::ConnectionImpl> RegisterServerConnection(
      const connection::ServerConnectionParameters& parameters,
      connection::ConnectionManager::Callbacks* callbacks,
      std::shared_ptr<logging::Logger> logger, const ProtocolLogParameters& log_parameters);

  // With `external_task_runner` the runner keeps the loop tasks: an
  // embedding program runs them (concurrency::MakeKeptTaskPass) until it
  // destroys the runtime, and stops before that.
  concurrency::LoopRunner& task_runner() { return runner_; }

  // Inspection.
  std::size_t datagram_shard_count() const { return session_managers_.size(); }
  std::size_t tcp_shard_count() const { return tcp_shards_.size(); }
  bool has_udp_socket() const { return datagram_layer_.has_value(); }
  bool has_listener() const { return listener_ != nullptr; }
  // The port the UDP socket was bound to; 0 without one.
  std::uint16_t udp_port() const { return udp_port_; }
  std::size_t thread_count() const { return runner_.thread_count(); }
  connection::ConnectionManager& shard_manager(std::size_t index) {
    return *shards_[index]->manager;
  }

 private:
  friend struct ConnectJob;
  struct Fixed {
    std::uint64_t thread_affinity_mask;
    std::uint32_t udp_thread_count;
    std::uint32_t udp_max_wait_ms;
    std::uint32_t tcp_thread_count;
    std::uint32_t tcp_max_wait_ms;
    bool single_network_thread;
    bool inline_callbacks;
    bool external_task_runner;
    bool busy_poll;
    std::uint32_t shard_queue_capacity;
  };
  template <class T>
  using List = std::vector<T, usl::allocator<T>>;

  Result<result_detail::PlaceholderT, ErrorCode> BuildUdp(const netcore::Address& bind_address,
                                                          const ConnectionManagerSettings& settings);
  Result<result_detail::PlaceholderT, ErrorCode> BuildTcp(const netcore::Address& bind_address,
                                                          std::string_view bind_host);
  void AddShard(datagram::SessionManager* sessions, connection::TcpShard* tcp);
  void StartNetworkTasks();
  void PruneConnections();
  // The job's end: a connection over the shard, listed as live.
  ConnectionRef StartConnection(ConnectJob& job, const netcore::Address& address,
                                CompletionCallback on_complete);

  const std::uint64_t shutdown_timeout_ms_;
  const std::optional<ServerSettings> server_;
  const Fixed fixed_;
  std::shared_ptr<logging::Logger> logger_;
  MetricsCollectionClock collection_clock_;
  std::shared_ptr<InternalMetrics> metrics_;
  DictionaryTrainer trainer_;
  const std::optional<NegotiationLimits> limits_;
  protocol::ProtocolFactoryImpl factory_;
  std::atomic<std::uint64_t> udp_connect_counter_{0};
  std::atomic<std::uint64_t> tcp_connect_counter_{0};
  std::uint16_t udp_port_ = 0;
  std::optional<datagram::UdpDatagramLayer> datagram_layer_;
  usl::UniquePtr<connection::TcpShardListener> listener_;
  usl::UniquePtr<datagram::SessionRegistry> session_registry_;
  connection::ServerConnectionRegistry registry_;
  List<usl::UniquePtr<datagram::SessionManager>> session_managers_;
  List<usl::UniquePtr<connection::TcpShard>> tcp_shards_;
  List<usl::UniquePtr<Shard>> shards_;
  usl::UniquePtr<datagram::ShardedSocketDriver> sharded_driver_;
  concurrency::LoopRunner runner_;
  std::atomic<bool> shut_down_{false};
  std::mutex mutex_;
  List<ConnectionRef> live_;  // guarded by mutex_
};

}  // namespace detail
}  // namespace shunt
