#include "net/modular/connection/connection_handle.h"

#include <utility>

#include "foundation/clock.h"

namespace shunt {

namespace {

ErrorT<ErrorCode> LocalShutdown() {
  return ErrorT<ErrorCode>(ErrorCode::LOCAL_SHUTDOWN, "connection shut down locally");
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Connection old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

connection::ConnectionImpl* Connection::Link() const {
  return impl_ ? impl_->connection() : nullptr;
}

Connection::~Connection() {
  if (impl_) Shutdown();
}

void Connection::Send(std::span<const std::uint8_t> bytes, std::uint64_t routing_key,
                      bool blocking) {
  if (connection::ConnectionImpl* link = Link()) link->Send(bytes, routing_key, blocking);
}

void Connection::Flush() {
  if (connection::ConnectionImpl* link = Link()) link->Flush();
}

void Connection::Shutdown() {
  if (connection::ConnectionImpl* link = Link()) link->RequestShutdown(LocalShutdown());
}

const InitialConfiguration* Connection::GetInitialConfiguration() const {
  return impl_ ? impl_->initial_configuration() : nullptr;
}

void Connection::CollectMetrics(MetricsSnapshot& snapshot) {
  if (!impl_) return;
  impl_->metrics().Collect(snapshot, impl_->collection_clock().TakeElapsedMs());
}

namespace detail {

ConnectionImpl::ConnectionImpl(Parts parts)
    : logger_(std::move(parts.logger)),
      metrics_(std::move(parts.metrics)),
      runtime_(std::move(parts.runtime)),
      callbacks_(std::move(parts.callbacks)),
      inline_callbacks_(parts.inline_callbacks),
      on_complete_(std::move(parts.on_complete)),
      poster_(std::move(parts.poster)) {}

ConnectionImpl::~ConnectionImpl() {
  if (connection_) connection_->RequestShutdown(LocalShutdown());
}

void ConnectionImpl::SetConnection(std::shared_ptr<connection::ConnectionImpl> connection) {
  connection_ = std::move(connection);
  link_.store(connection_.get(), std::memory_order_release);
}

void ConnectionImpl::OnConnected(const InitialConfiguration& configuration,
                                 std::uint64_t manager_number) {
  configuration_ = configuration;
  shard_index_ = manager_number;
  if (inline_callbacks_) {
    DeliverConnection();
    return;
  }
  Raise(ConnectionEvent::kConnected);
}

void ConnectionImpl::OnConnectFailed(const ErrorT<ErrorCode>& reason) {
  connect_failure_ = reason;
  if (inline_callbacks_) {
    DeliverConnectFailure();
    return;
  }
  Raise(ConnectionEvent::kConnectFailed);
}

void ConnectionImpl::OnMessages() {
  if (inline_callbacks_) {
    while (DeliverOneMessage()) {
    }
    return;
  }
  Raise(ConnectionEvent::kMessages);
}

void ConnectionImpl::OnDisconnected(const ErrorT<ErrorCode>& reason) {
  disconnect_reason_ = reason;
  if (inline_callbacks_) {
    while (DeliverOneMessage()) {
    }
    DeliverDisconnect();
    return;
  }
  Raise(ConnectionEvent::kDisconnected);
}

void ConnectionImpl::Raise(std::uint8_t bit) {
  // A messages bit still set is owed a pass that has not yet taken it: that
  // pass pops under the connection layer's lock, after the pushes that led
  // here, and each pass that delivers a message sets the bit again. So a
  // busy connection raises it without a read-modify-write.
  if (bit == ConnectionEvent::kMessages &&
      (events_.load(std::memory_order_relaxed) & ConnectionEvent::kMessages) != 0)
    return;
  // The byte is non-zero while the connection is queued or being
  // dispatched; only the event that finds it at 0 posts.
  if (events_.fetch_or(bit, std::memory_order_acq_rel) == 0) Post();
}

void ConnectionImpl::Dispatch() {
  const std::uint8_t found =
      events_.exchange(ConnectionEvent::kDispatching, std::memory_order_acq_rel);
  if (found & ConnectionEvent::kConnected) DeliverConnection();
  if (found & ConnectionEvent::kConnectFailed) {
    DeliverConnectFailure();
    return;  // terminal: the byte stays at kDispatching
  }
  std::uint8_t rearm = 0;
  if (found & ConnectionEvent::kDisconnected) {
    // Messages received before the disconnect go first, one per pass.
    if (!DeliverOneMessage()) {
      DeliverDisconnect();
      return;
    }
    rearm = ConnectionEvent::kDisconnected;
  } else if ((found & ConnectionEvent::kMessages) && DeliverOneMessage()) {
    rearm = ConnectionEvent::kMessages;
  }
  // Re-arming the event after a delivered message and clearing the
  // dispatching bit are one step: a raise sees either both or neither.
  std::uint8_t current = events_.load(std::memory_order_relaxed);
  std::uint8_t left = 0;
  do {
    left = static_cast<std::uint8_t>((current | rearm) & ~ConnectionEvent::kDispatching);
  } while (!events_.compare_exchange_weak(current, left, std::memory_order_acq_rel,
                                          std::memory_order_relaxed));
  if (left != 0) Post();
}

void ConnectionImpl::DeliverConnection() {
  std::shared_ptr<ConnectionImpl> self = weak_from_this().lock();
  if (!self) result_detail::BrokenInvariant();
  on_complete_(Result<Connection, ErrorCode>(Connection(std::move(self))));
}

void ConnectionImpl::DeliverConnectFailure() {
  on_complete_(Result<Connection, ErrorCode>(*connect_failure_));
  finished_.store(true, std::memory_order_release);
}

void ConnectionImpl::DeliverDisconnect() {
  if (callbacks_.on_disconnected) callbacks_.on_disconnected(*disconnect_reason_);
  finished_.store(true, std::memory_order_release);
}

bool ConnectionImpl::DeliverOneMessage() {
  connection::ConnectionImpl* link = connection();
  if (link == nullptr) return false;
  std::optional<connection::ConnectionImpl::Buffer> message = link->PopReceived();
  if (!message) return false;
  if (callbacks_.on_message) callbacks_.on_message(std::move(*message));
  return true;
}

void PostConnectionToDispatcher(EventQueue& events, ConnectionImpl* connection) {
  // A shut-down queue takes nothing more (its dispatcher is going away).
  if (events.credits.is_shut_down()) [[unlikely]]
    return;
  concurrency::SemaphorePermits credits(events.credits, events.credits.Acquire(1));
  if (credits.count() == 0) return;
  if (events.queue.enqueue(connection)) {
    credits.Consume(1);
    events.items.Release(1);
  }
}

void DispatchEvents(EventQueue& events, bool busy_poll) {
  // The clock is read only when no connection is waiting already.
  std::int64_t permits = events.items.TryAcquire(1);
  if (permits == 0 && !busy_poll) permits = events.items.AcquireUntil(1, SteadyNowNs() + 1000000);
  if (permits == 0) return;
  concurrency::SemaphorePermits item(events.items, permits);
  ConnectionImpl* connection = nullptr;
  if (!events.queue.try_dequeue(connection)) return;  // the permit goes back
  item.Consume(1);
  events.credits.Release(1);
  connection->Dispatch();
}

}  // namespace detail
}  // namespace shunt
