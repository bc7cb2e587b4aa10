#pragma once
// The caller's side of one runtime connection.
//
// `shunt::Connection` is the handle the caller keeps; `shunt::detail::
// ConnectionImpl` is the connection-layer manager's callback object behind it.
// The network thread reports the connection's events to the ConnectionImpl,
// which either calls the caller back at once (inline mode) or records each
// event as a bit of its event byte and posts itself once to its shard's
// EventQueue; the shard's dispatcher pops it there (DispatchEvents) and runs
// the due callbacks. Order seen by the caller: the completion callback exactly
// once, then one message per dispatcher pass, then on_disconnected; a connect
// failure and a disconnect are terminal.
//
// Ownership: a ConnectionImpl is shared by the runtime's live list, the
// pending connection and the handle; an event queue holds plain pointers, so
// the runtime keeps a connection listed until `finished()`, which the
// dispatcher sets as the last thing it does with it.
//
// Threads: the four callback operations run on the shard's network thread;
// DispatchEvents on the shard's dispatcher thread; the handle's operations on
// any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "foundation/concurrent_queue_traits.h"
#include "foundation/function.h"
#include "foundation/result.h"
#include "foundation/semaphore.h"
#include "foundation/small_devector.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/error_codes.h"
#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/connection_manager.h"
#include "net/modular/connection/negotiation_messages.h"

namespace shunt {

namespace detail {
class ConnectionImpl;
}  // namespace detail

// Move-only handle of one connection. Destroying a handle that holds a
// connection shuts that connection down locally. An empty (default or
// moved-from) handle does nothing.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnectionImpl> impl) : impl_(std::move(impl)) {}
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A blocking send waits while the peer's receive window is full; a
  // refused non-blocking send ends the connection. A failed send shows as
  // the connection's on_disconnected.
  void Send(std::span<const std::uint8_t> bytes, std::uint64_t routing_key, bool blocking);
  void Flush();
  // Ends the connection with LOCAL_SHUTDOWN "connection shut down locally";
  // on_disconnected follows after the connection layer's next tick.
  void Shutdown();
  // The configuration that came with the connection; null before.
  const InitialConfiguration* GetInitialConfiguration() const;
  // The connection's metrics since the previous collection (the first: since
  // the connection was made). One collecting thread at a time.
  void CollectMetrics(MetricsSnapshot& snapshot);

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  connection::ConnectionImpl* Link() const;

  std::shared_ptr<detail::ConnectionImpl> impl_;
};

namespace detail {

using MessageBytes = usl::small_devector<std::uint8_t>;

struct MessageCallbacks {
  usl::function<void(MessageBytes&&)> on_message;
  usl::function<void(const ErrorT<ErrorCode>&)> on_disconnected;
};

using CompletionCallback = usl::function<void(Result<Connection, ErrorCode>)>;
using EventPoster = usl::unique_function<void(ConnectionImpl*, std::uint64_t shard_index)>;

// Bits of the event byte.
struct ConnectionEvent {
  enum : std::uint8_t {
    kConnected = 1,
    kConnectFailed = 2,
    kMessages = 4,
    kDisconnected = 8,
    kDispatching = 16,
  };
};

class ConnectionImpl final : public connection::ConnectionManager::Callbacks,
                             public std::enable_shared_from_this<ConnectionImpl> {
 public:
  struct Parts {
    std::shared_ptr<logging::Logger> logger;
    std::shared_ptr<InternalMetrics> metrics;  // the connection's own
    std::shared_ptr<void> runtime;             // kept alive while this lives
    MessageCallbacks callbacks;
    bool inline_callbacks = false;
    CompletionCallback on_complete;
    EventPoster poster;  // unused in inline mode
  };

  // Made with usl::MakeShared.
  explicit ConnectionImpl(Parts parts);
  // Shuts the connection-layer connection down locally.
  ~ConnectionImpl() override;

  // The connection-layer connection that Connect returned; set once, right
  // after Connect, before any event can need it.
  void SetConnection(std::shared_ptr<connection::ConnectionImpl> connection);
  connection::ConnectionImpl* connection() const {
    return link_.load(std::memory_order_acquire);
  }

  // connection::ConnectionManager::Callbacks (network thread).
  void OnConnected(const InitialConfiguration& configuration,
                   std::uint64_t manager_number) override;
  void OnConnectFailed(const ErrorT<ErrorCode>& reason) override;
  void OnMessages() override;
  void OnDisconnected(const ErrorT<ErrorCode>& reason) override;

  // One dispatcher visit: runs the callbacks that the events found in the
  // byte call for (dispatcher thread).
  void Dispatch();

  // Set once the last callback (failure or disconnect) has run.
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  const InitialConfiguration* initial_configuration() const {
    return configuration_ ? &*configuration_ : nullptr;
  }
  InternalMetrics& metrics() { return *metrics_; }
  MetricsCollectionClock& collection_clock() { return collection_clock_; }

 private:
  void Raise(std::uint8_t bit);
  void Post() { poster_(this, shard_index_.value_or(0)); }
  void DeliverConnection();
  void DeliverConnectFailure();
  void DeliverDisconnect();
  // Pops one message and hands it to on_message; false when none was waiting.
  bool DeliverOneMessage();

  std::atomic<bool> finished_{false};
  std::optional<ErrorT<ErrorCode>> disconnect_reason_;
  std::shared_ptr<logging::Logger> logger_;
  MetricsCollectionClock collection_clock_;
  std::shared_ptr<InternalMetrics> metrics_;
  std::shared_ptr<void> runtime_;
  MessageCallbacks callbacks_;
  const bool inline_callbacks_;
  CompletionCallback on_complete_;
  std::shared_ptr<connection::ConnectionImpl> connection_;
  std::atomic<connection::ConnectionImpl*> link_{nullptr};  // connection_.get() once set
  std::optional<InitialConfiguration> configuration_;
  std::optional<std::uint64_t> shard_index_;
  EventPoster poster_;
  std::atomic<std::uint8_t> events_{0};
  std::optional<ErrorT<ErrorCode>> connect_failure_;
};

// The connections of one shard with events due: a lock-free queue counted by
// two semaphores, credits (never exhausted in practice) and items (what the
// dispatcher waits on). Shutting both down makes posts drop and waits end.
struct EventQueue {
  static constexpr std::int64_t kCapacity = (std::int64_t{1} << 62) - 1;

  EventQueue() : queue(192), credits(kCapacity, 0), items(kCapacity, kCapacity) {}
  void Shutdown() {
    credits.Shutdown();
    items.Shutdown();
  }

  concurrency::RelaxedQueue<ConnectionImpl*> queue;
  concurrency::Semaphore credits;
  concurrency::Semaphore items;
};

// Queues the connection at the shard's event queue (the raising thread).
void PostConnectionToDispatcher(EventQueue& events, ConnectionImpl* connection);

// One dispatcher pass: waits up to 1 ms for a connection (busy_poll: only
// looks) and dispatches it.
void DispatchEvents(EventQueue& events, bool busy_poll);

}  // namespace detail
}  // namespace shunt
