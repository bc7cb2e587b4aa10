/*
 * Builds and runs the modular network runtime. Build adjusts a copy of the settings and resolves
 * the bind address. BuildUdp and BuildTcp then create the sockets, session managers, TCP shards
 * and listener, and AddShard wraps each one in a connection-layer manager with an event queue.
 * StartNetworkTasks starts the loop tasks last. Connect only picks a shard index, with datagram
 * shards before TCP shards in the order AddShard was called, and captures a ConnectJob;
 * SetCallback runs the job, which resolves the host and reaches StartConnection, where the
 * connection is listed as live under the mutex. Shutdown runs once: it stops accepting, keeps the
 * loop tasks turning while connections finish, then stops every thread and releases the live list.
 */
#include "net/modular/runtime/connection_manager_runtime.h"

#include <openssl/rand.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "foundation/clock.h"
#include "net/core/resolve.h"
#include "net/core/socket.h"
#include "net/datagram/openssl_setup.h"
#include "net/datagram/session_manager.h"
#include "net/datagram/session_registry.h"
#include "net/datagram/udp_datagram_layer.h"
#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/socket_drivers.h"
#include "net/modular/connection/tcp_listener.h"
#include "net/modular/connection/tcp_shard.h"
#include "net/modular/connection/tcp_stream.h"

namespace shunt {
namespace {

using Status = Result<result_detail::PlaceholderT, ErrorCode>;

// A socket failure as the runtime reports it.
ErrorT<ErrorCode> FromSocketError(const netcore::NetError& error) {
  // Only INVALID becomes INVALID_ARGUMENT; every other socket error code is reported as TRANSPORT,
  // and the socket's message is kept.
  return ErrorT<ErrorCode>(error.code == netcore::ErrorCode::INVALID ? ErrorCode::INVALID_ARGUMENT
                                                                     : ErrorCode::TRANSPORT,
                           error.message);
}

void LogLine(logging::Logger& logger, logging::Level level, std::string_view prefix,
             std::string_view text) {
  // The line is assembled inside the callable handed to LogNetStatus, not before the call; prefix
  // and text are joined with no separator.
  connection::LogNetStatus(logger, level, [&] {
    usl::string line(prefix);
    line.append(text);
    return line;
  });
}

// With dispatchers, each shard also gets a dispatcher loop task in AddShard, so the budget is
// halved, rounding up: 5 gives 3 shards and 4 gives 2. A budget of 0 gives 0, and max raises it to
// 1, so there is always at least one shard.
std::uint64_t ShardCount(std::uint64_t budget, bool dispatchers) {
  if (dispatchers) budget = (budget + 1) / 2;
  return std::max<std::uint64_t>(budget, 1);
}

connection::ProtocolLogSettings ToLogSettings(const ProtocolLogParameters& parameters) {
  connection::ProtocolLogSettings settings;
  settings.file_prefix = parameters.file_prefix;
  // The count is clamped to the uint32 range, so 5000000000 becomes 4294967295; the byte limit is
  // copied unchanged.
  settings.max_file_count = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(parameters.max_file_count, std::numeric_limits<std::uint32_t>::max()));
  settings.max_file_bytes = parameters.max_file_size;
  return settings;
}

}  // namespace

void PendingConnection::SetCallback(detail::CompletionCallback on_complete) {
  // Does nothing once a connection is held, or for a default-constructed handle with no job. A
  // failed job returns an empty reference, which leaves connection_ empty so a later call runs the
  // job again.
  if (connection_ || !job_) return;
  connection_ = job_(on_complete);
}

Result<ConnectionManager, ErrorCode> ConnectionManager::Create(
    const ConnectionManagerSettings& settings, std::shared_ptr<logging::Logger> logger) {
  return detail::ConnectionManagerImpl::Build(settings, std::move(logger), std::nullopt);
}

// The runtime this handle held is shut down before the other's is taken over. The moved-from
// shared_ptr is left null, so its destructor skips Shutdown.
ConnectionManager& ConnectionManager::operator=(ConnectionManager&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->Shutdown();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

// Shutdown runs here even while connections still hold shared references that keep the
// implementation alive.
ConnectionManager::~ConnectionManager() {
  if (impl_) impl_->Shutdown();
}

// No network work happens here; the returned PendingConnection carries the request until
// SetCallback.
PendingConnection ConnectionManager::Connect(std::string_view host, std::uint16_t port,
                                             const connection::ConnectParameters& parameters,
                                             std::shared_ptr<logging::Logger> logger,
                                             detail::MessageCallbacks callbacks,
                                             const ProtocolLogParameters& log_parameters) {
  return impl_->Connect(host, port, parameters, std::move(logger), std::move(callbacks),
                        log_parameters);
}

void ConnectionManager::CollectMetrics(MetricsSnapshot& snapshot) {
  impl_->CollectMetrics(snapshot);
}

namespace detail {

// fixed_ copies the settings after Build's adjustments; without server settings, the trainer and
// the negotiation limits are empty.
ConnectionManagerImpl::ConnectionManagerImpl(const ConnectionManagerSettings& settings,
                                             std::shared_ptr<logging::Logger> logger,
                                             const std::optional<ServerSettings>& server)
    : shutdown_timeout_ms_(settings.shutdown_timeout_ms),
      server_(server),
      fixed_{settings.thread_affinity_mask, settings.udp_thread_count, settings.udp_max_wait_ms,
             settings.tcp_thread_count,     settings.tcp_max_wait_ms,  settings.single_network_thread,
             settings.inline_callbacks,     settings.external_task_runner, settings.busy_poll,
             settings.shard_queue_capacity},
      logger_(std::move(logger)),
      metrics_(usl::MakeShared<InternalMetrics>()),
      trainer_(server ? server->dictionary_training : std::nullopt, logger_),
      limits_(server ? std::optional<NegotiationLimits>(server->negotiation_limits) : std::nullopt),
      registry_(metrics_),
      runner_(!settings.external_task_runner) {
  InitOpenSsl();
  // The UDP round-robin counter starts at a random value, so the first connects do not all land on
  // datagram shard 0; if RAND_bytes fails, it stays at 0.
  std::uint64_t seed = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof(seed)) == 1) {
    udp_connect_counter_.store(seed, std::memory_order_relaxed);
  }
}

// Members go in reverse order of declaration: the live list and the runner
// first, the shards before what they run over, the logger and the server
// settings last.
ConnectionManagerImpl::~ConnectionManagerImpl() = default;

Result<ConnectionManager, ErrorCode> ConnectionManagerImpl::Build(
    const ConnectionManagerSettings& requested, std::shared_ptr<logging::Logger> logger,
    const std::optional<ServerSettings>& server) {
  // A copy is taken so the single-thread cap does not touch the caller's settings: counts of 4 and
  // 2 become 1 and 1, and a 0 stays 0.
  ConnectionManagerSettings settings = requested;
  if (settings.single_network_thread) {
    settings.udp_thread_count = std::min<std::uint32_t>(settings.udp_thread_count, 1);
    settings.tcp_thread_count = std::min<std::uint32_t>(settings.tcp_thread_count, 1);
  }
  // Rejected before any socket is created, so nothing needs to be torn down.
  if (settings.udp_thread_count == 0 && settings.tcp_thread_count == 0) {
    return ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT, "UDP and TCP both disabled");
  }
  auto bind_address = ResolveAddress(settings.bind_host, settings.bind_port, 0);
  if (!bind_address) return bind_address.Error();

  // Shared ownership is required: StartConnection calls shared_from_this, and connections keep the
  // runtime alive through it.
  auto impl = usl::MakeShared<ConnectionManagerImpl>(settings, std::move(logger), server);
  Status built;
  // UDP is built first so BuildTcp can reuse udp_port_ and the datagram shards take the lowest
  // shard indices; TCP is skipped once UDP has failed.
  if (settings.udp_thread_count > 0) built = impl->BuildUdp(bind_address.Value(), settings);
  if (built && settings.tcp_thread_count > 0) {
    built = impl->BuildTcp(bind_address.Value(), settings.bind_host);
  }
  // AddShard may already have started dispatcher tasks, so Shutdown stops them before the partly
  // built runtime is released.
  if (!built) {
    impl->Shutdown();
    return built.Error();
  }
  // Network tasks start only after both halves are built, so no pass ever sees a half-filled shard
  // list.
  impl->StartNetworkTasks();
  return ConnectionManager(std::move(impl));
}

Status ConnectionManagerImpl::BuildUdp(const netcore::Address& bind_address,
                                       const ConnectionManagerSettings& settings) {
  auto socket = netcore::UdpSocket::Create(bind_address.Family());
  if (!socket) return FromSocketError(socket.Error());
  // A failed buffer-size change is only logged as a warning; the build goes on with the system's
  // size.
  if (const std::uint32_t size = settings.udp_send_buffer_size; size != 0) {
    if (auto set = socket.Value().SetSendBufferSize(static_cast<std::int32_t>(size)); !set) {
      LogLine(*logger_, logging::Level::kWarn, "error setting UDP send buffer size: ",
              set.Error().message);
    }
  }
  if (const std::uint32_t size = settings.udp_receive_buffer_size; size != 0) {
    if (auto set = socket.Value().SetReceiveBufferSize(static_cast<std::int32_t>(size)); !set) {
      LogLine(*logger_, logging::Level::kWarn, "error setting UDP receive buffer size: ",
              set.Error().message);
    }
  }
  // Unlike the buffer sizes, a failure to set port reuse or to bind fails the whole build.
  if (auto reuse = socket.Value().SetReusePort(true); !reuse) return FromSocketError(reuse.Error());
  if (auto bound = socket.Value().Bind(bind_address); !bound) {
    return FromSocketError(bound.Error());
  }
  // The port is read back from the bound socket, so a bind_port of 0 yields the port the system
  // chose; if the read fails, udp_port_ stays 0.
  if (auto local = socket.Value().LocalAddress()) {
    LogLine(*logger_, logging::Level::kInfo, "UDP socket bound to ", local.Value().ToString());
    udp_port_ = local.Value().Port();
  }
  auto layer = datagram::UdpDatagramLayer::Create(std::move(socket).Value(), /*buffered=*/false);
  if (!layer) return FromSocketError(layer.Error());
  datagram_layer_.emplace(std::move(layer).Value());
  session_registry_ =
      usl::MakeUnique<datagram::SessionRegistry>(*datagram_layer_, *logger_, *metrics_);

  // With two or more UDP threads, one is kept for the socket pass and the rest form the shard
  // budget. For example, 5 threads give a budget of 4, which is 2 shards with dispatchers and 4
  // inline; 1 thread gives a budget of 0, which is 1 shard.
  const bool dispatchers = !fixed_.inline_callbacks;
  const std::uint64_t count =
      ShardCount(fixed_.udp_thread_count < 2 ? 0 : fixed_.udp_thread_count - 1, dispatchers);
  for (std::uint64_t i = 0; i < count; ++i) {
    datagram::SessionManager::Settings session_settings;
    if (server_) {
      session_settings.certificate = server_->certificate_pem;
      session_settings.private_key = server_->private_key_pem;
    }
    // Each session manager is told the shard count and its own index among the datagram shards.
    session_settings.shard_count = count;
    session_settings.shard_index = i;
    session_settings.max_new_sessions_per_second = 100000.0;
    session_settings.max_new_sessions_per_second_per_peer = 10000.0;
    session_managers_.push_back(usl::MakeUnique<datagram::SessionManager>(
        std::move(session_settings), *session_registry_, *datagram_layer_, *logger_, *metrics_));
    // A datagram shard has no TCP shard, so its index in shards_ equals i.
    AddShard(session_managers_.back().get(), nullptr);
  }
  return {};
}

Status ConnectionManagerImpl::BuildTcp(const netcore::Address& bind_address,
                                       std::string_view bind_host) {
  // Only a runtime with server settings listens for TCP.
  std::optional<netcore::Address> listen_address;
  if (server_) {
    listen_address = bind_address;
    // With a UDP socket, the bind host is resolved again with the port UDP actually got, so both
    // transports share one port even when bind_port was 0.
    if (datagram_layer_) {
      // The listener shares the UDP socket's port.
      auto again = ResolveAddress(bind_host, udp_port_, 0);
      if (!again) return again.Error();
      listen_address = again.Value();
    }
  }
  const std::uint64_t max_message_size =
      server_ ? server_->max_message_size : ~std::uint64_t{0};
  // TCP uses its whole thread count as the budget: 3 threads give 2 shards with dispatchers and 3
  // inline.
  const std::uint64_t count = ShardCount(fixed_.tcp_thread_count, !fixed_.inline_callbacks);
  for (std::uint64_t i = 0; i < count; ++i) {
    tcp_shards_.push_back(
        usl::MakeUnique<connection::TcpShard>(*logger_, *metrics_, max_message_size));
    AddShard(nullptr, tcp_shards_.back().get());
  }
  if (listen_address) {
    connection::TcpListenerSettings listener_settings;
    listener_settings.certificate = server_->certificate_pem;
    listener_settings.private_key = server_->private_key_pem;
    listener_settings.handshake_timeout_ms = server_->accept_timeout_ms;
    // The listener gets every TCP shard to hand accepted connections to.
    List<connection::TcpShard*> shards;
    for (auto& shard : tcp_shards_) shards.push_back(shard.get());
    auto listener = connection::TcpShardListener::Create(listener_settings, *listen_address,
                                                         shards, *logger_, *metrics_,
                                                         max_message_size);
    if (!listener) return listener.Error();
    listener_ = std::move(listener).Value();
  }
  return {};
}

void ConnectionManagerImpl::AddShard(datagram::SessionManager* sessions,
                                     connection::TcpShard* tcp) {
  auto shard = usl::MakeUnique<Shard>();
  // Without server settings, the connection-layer manager gets a null limits pointer.
  shard->manager = usl::MakeUnique<connection::ConnectionManager>(
      factory_, limits_ ? &*limits_ : nullptr, registry_, sessions, tcp, logger_, metrics_);
  if (server_) shard->manager->SetAccepting(true, server_->accept_timeout_ms);
  // The dispatcher task holds a pointer to the shard's event queue. That pointer stays valid when
  // the unique pointer moves into shards_, because the Shard itself never moves.
  if (!fixed_.inline_callbacks) {
    runner_.Run(fixed_.thread_affinity_mask,
                concurrency::MakeLoopTask([events = &shard->events, busy = fixed_.busy_poll] {
                  DispatchEvents(*events, busy);
                }));
  }
  // A shard's index in shards_ is the order of its AddShard call, which is what Connect and the
  // poster index by.
  shards_.push_back(std::move(shard));
}

void ConnectionManagerImpl::StartNetworkTasks() {
  const std::uint64_t mask = fixed_.thread_affinity_mask;
  const connection::NetworkBudgets budgets{fixed_.udp_max_wait_ms, fixed_.tcp_max_wait_ms,
                                           !fixed_.busy_poll};
  // One combined loop task drives the only session manager, the only TCP shard and the listener.
  // This path is taken only when both transports exist; otherwise the separate tasks below are
  // started instead.
  if (fixed_.single_network_thread && datagram_layer_ && !tcp_shards_.empty()) {
    runner_.Run(mask, concurrency::MakeLoopTask(
                          [task = usl::MakeShared<connection::CombinedNetworkTask>(
                               datagram::SocketDriver(*datagram_layer_, *session_managers_[0],
                                                      metrics_),
                               connection::TcpShardRunner(*tcp_shards_[0], metrics_),
                               listener_.get(), budgets)] { task->Pass(); }));
    return;
  }
  if (datagram_layer_) {
    // Sharded UDP uses one socket-pass task plus one pass task per session manager;
    // sharded_driver_ owns the driver, and each task holds only a raw pointer to it.
    if (fixed_.udp_thread_count >= 2 && !fixed_.single_network_thread) {
      List<datagram::SessionManager*> managers;
      for (auto& manager : session_managers_) managers.push_back(manager.get());
      sharded_driver_ = usl::MakeUnique<datagram::ShardedSocketDriver>(
          *datagram_layer_, *session_registry_, managers, metrics_, fixed_.shard_queue_capacity);
      auto* driver = sharded_driver_.get();
      runner_.Run(mask, concurrency::MakeLoopTask([driver, budgets] {
                    driver->SocketPass(budgets.udp_max_wait_ms, budgets.wait);
                  }));
      for (std::size_t i = 0; i < managers.size(); ++i) {
        runner_.Run(mask, concurrency::MakeLoopTask([driver, i, budgets] {
                      driver->ShardPass(i, budgets.udp_max_wait_ms, budgets.wait);
                    }));
      }
    } else {
      // With a single UDP thread, one driver over the first session manager does the whole socket
      // pass.
      runner_.Run(mask, concurrency::MakeLoopTask(
                            [driver = usl::MakeShared<datagram::SocketDriver>(
                                 *datagram_layer_, *session_managers_[0], metrics_),
                             budgets] { driver->Pass(budgets.udp_max_wait_ms, budgets.wait); }));
    }
  }
  // Each TCP shard gets its own loop task.
  for (auto& shard : tcp_shards_) {
    runner_.Run(mask, concurrency::MakeLoopTask(
                          [runner = usl::MakeShared<connection::TcpShardRunner>(*shard, metrics_),
                           budgets] { runner->Pass(budgets.tcp_max_wait_ms, budgets.wait); }));
  }
  if (listener_) {
    runner_.Run(mask, concurrency::MakeLoopTask([listener = listener_.get(), budgets] {
                  listener->Tick(budgets.tcp_max_wait_ms, budgets.wait);
                }));
  }
}

PendingConnection ConnectionManagerImpl::Connect(std::string_view host, std::uint16_t port,
                                                 const connection::ConnectParameters& parameters,
                                                 std::shared_ptr<logging::Logger> logger,
                                                 MessageCallbacks callbacks,
                                                 const ProtocolLogParameters& log_parameters) {
  // Finished connections are pruned on every Connect so the live list does not grow without bound.
  PruneConnections();
  ConnectJob job;
  const std::uint64_t datagram_shards = session_managers_.size();
  // A request with TCP settings goes to TCP, whose indices follow the datagram shards. For
  // example, with 2 datagram and 3 TCP shards, counter 7 gives 2 + 7 % 3 = 3. With no shard of the
  // requested kind, shard_index stays empty.
  if (parameters.requested_settings.tcp_settings) {
    if (!tcp_shards_.empty()) {
      const std::uint64_t t = tcp_connect_counter_.fetch_add(1, std::memory_order_relaxed);
      job.shard_index = datagram_shards + t % tcp_shards_.size();
    }
  } else if (datagram_shards != 0) {
    const std::uint64_t u = udp_connect_counter_.fetch_add(1, std::memory_order_relaxed);
    job.shard_index = u % datagram_shards;
  }
  job.host = usl::string(host);
  job.port = port;
  job.parameters = parameters;
  job.logger = std::move(logger);
  job.callbacks = std::move(callbacks);
  job.log_parameters = log_parameters;
  // The job keeps a raw pointer to the runtime; StartConnection takes the shared reference once
  // the job runs.
  job.runtime = this;
  return PendingConnection(PendingConnection::Job(std::move(job)));
}

// Runs on the thread that called SetCallback; every failure is reported through the callback and
// answered with an empty reference.
ConnectionRef ConnectJob::operator()(CompletionCallback on_complete) {
  if (!shard_index) {
    on_complete(ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT, "unsupported transport"));
    return nullptr;
  }
  // The connect time-out also bounds name resolution.
  auto address = ResolveAddress(host, static_cast<std::uint16_t>(port), parameters.timeout_ms);
  if (!address) {
    on_complete(address.Error());
    return nullptr;
  }
  return runtime->StartConnection(*this, address.Value(), std::move(on_complete));
}

ConnectionRef ConnectionManagerImpl::StartConnection(ConnectJob& job,
                                                     const netcore::Address& address,
                                                     CompletionCallback on_complete) {
  // The connection holds this shared reference, keeping the runtime alive for as long as it lives.
  std::shared_ptr<ConnectionManagerImpl> self = shared_from_this();
  // Each connection gets its own metrics, separate from the runtime-wide metrics_.
  auto connection_metrics = usl::MakeShared<InternalMetrics>();
  ConnectionImpl::Parts parts;
  parts.logger = job.logger;
  parts.metrics = connection_metrics;
  parts.runtime = self;
  parts.callbacks = job.callbacks;
  parts.inline_callbacks = fixed_.inline_callbacks;
  parts.on_complete = std::move(on_complete);
  // The poster indexes shards_ by shard index to put the connection's events on that shard's
  // dispatcher queue.
  parts.poster = [runtime = this](ConnectionImpl* connection, std::uint64_t shard_index) {
    PostConnectionToDispatcher(runtime->shards_[shard_index]->events, connection);
  };
  auto connection = usl::MakeShared<ConnectionImpl>(std::move(parts));
  // The chosen shard's manager makes the underlying connection, which is then attached to the new
  // handle.
  connection->SetConnection(shards_[*job.shard_index]->manager->Connect(
      address, job.parameters, connection.get(), job.logger, connection_metrics,
      ToLogSettings(job.log_parameters)));
  // The lock covers only the live list; the connect itself ran without it.
  std::lock_guard<std::mutex> lock(mutex_);
  live_.push_back(connection);
  return connection;
}

std::shared_ptr<connection::ConnectionImpl> ConnectionManagerImpl::RegisterServerConnection(
    const connection::ServerConnectionParameters& parameters,
    connection::ConnectionManager::Callbacks* callbacks, std::shared_ptr<logging::Logger> logger,
    const ProtocolLogParameters& log_parameters) {
  // Every server connection is given fresh metrics of its own.
  return registry_.Register(parameters, callbacks, std::move(logger),
                            usl::MakeShared<InternalMetrics>(), ToLogSettings(log_parameters));
}

void ConnectionManagerImpl::CollectMetrics(MetricsSnapshot& snapshot) {
  // TakeElapsedMs gives the time since the previous collection, which is the span the snapshot
  // covers.
  metrics_->Collect(snapshot, collection_clock_.TakeElapsedMs());
}

void ConnectionManagerImpl::PruneConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(live_, [](const ConnectionRef& connection) { return connection->finished(); });
}

void ConnectionManagerImpl::Shutdown() {
  // A second run finds no network thread to tick the waits along.
  if (shut_down_.exchange(true, std::memory_order_acq_rel)) return;
  // One deadline covers the waits of every shard, so the total wait stays within
  // shutdown_timeout_ms_.
  const Deadline deadline(shutdown_timeout_ms_);
  // Accepting stops first so no new server connection begins while the others are draining.
  for (auto& shard : shards_) shard->manager->SetAccepting(false, 0);
  // Kept tasks, used with an external task runner, are run on a temporary runner so network passes
  // go on while connections finish their shutdowns.
  concurrency::LoopRunner temporary;
  for (std::size_t i = 0; i < runner_.kept_task_count(); ++i) {
    temporary.Run(fixed_.thread_affinity_mask, concurrency::MakeKeptTaskPass(runner_, i));
  }
  // Each shard waits only for the time the shared deadline has left.
  for (auto& shard : shards_) shard->manager->WaitForShutdowns(deadline.RemainingMs());
  // Event queues are shut down only after the waits, so events from the final shutdowns can still
  // be dispatched.
  for (auto& shard : shards_) shard->events.Shutdown();
  temporary.Stop();
  runner_.Reset();
  // Whatever is still listed after this prune has not finished; it is logged as an error and
  // dropped from the list.
  PruneConnections();
  List<ConnectionRef> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(live_);
  }
  if (!left.empty()) {
    connection::LogNetStatus(*logger_, logging::Level::kError, [] {
      return usl::string("shutting down connection manager before all connections are shutdown");
    });
  }
}

}  // namespace detail
}  // namespace shunt
