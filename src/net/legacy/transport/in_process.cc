/*
 * Pairs transports of one process through per-port rendezvous records. Listen makes or takes the
 * port's current record, marks the listener present and creates the upstream queue. Connect, which
 * needs that listener, marks the connector present, creates the downstream queue and moves the
 * port to a fresh id. Accept waits on the port's condition variable until the downstream queue
 * exists. Send and Receive then push and pop the queue that fits this side's role, and Shutdown
 * closes those queues. The destructor clears this side's presence flag and erases the record, with
 * its queues, once both sides are gone.
 */
#include "net/legacy/transport/in_process.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <utility>

#include "foundation/clock.h"
#include "net/legacy/log_net_status.h"

namespace shunt::transport {

// current_id names the record the next listener and connector share; changed is notified after
// each Listen, Connect and Shutdown; connections owns every record that is not yet erased.
struct InProcessPort {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t current_id = 0;
  std::map<std::uint64_t, std::unique_ptr<InProcessConnection>> connections;
};

namespace {

// Ports are created on first use and never removed, so references returned by Port stay valid for
// the life of the process.
class InProcessPortRegistry {
 public:
  static InProcessPortRegistry& Instance() {
    // Lives until the process ends; transports may outlive static
    // destruction order.
    static InProcessPortRegistry* registry = new InProcessPortRegistry();
    return *registry;
  }

  InProcessPort& Port(std::uint16_t number) {
    std::lock_guard lock(mutex_);
    // For a new number, operator[] inserts a null pointer, which the next line fills.
    std::unique_ptr<InProcessPort>& port = ports_[number];
    if (!port) port = std::make_unique<InProcessPort>();
    return *port;
  }

 private:
  std::mutex mutex_;
  std::map<std::uint16_t, std::unique_ptr<InProcessPort>> ports_;
};

// The record of the port's current id, made empty when there is none. The
// caller holds the port lock.
InProcessConnection& CurrentRecord(InProcessPort& port) {
  // operator[] makes the slot on first use; a record erased by the destructor while its id is
  // still current is made again, empty.
  std::unique_ptr<InProcessConnection>& record = port.connections[port.current_id];
  if (!record) {
    record = std::make_unique<InProcessConnection>();
    record->port = &port;
    record->id = port.current_id;
  }
  return *record;
}

// The lock-free queue's room before it grows.
constexpr std::size_t kInitialQueueElements = 192;

// Keeps the bound positive for the signed queue: a capacity of 0 becomes 1, and 2^64-1 becomes
// 2^63-1 rather than wrapping negative.
std::int64_t QueueBound(std::uint64_t capacity) {
  return static_cast<std::int64_t>(
      std::clamp<std::uint64_t>(capacity, 1, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

InProcessQueue::InProcessQueue(std::uint64_t capacity)
    : queue_(QueueBound(capacity), kInitialQueueElements), producer_(queue_) {}

bool InProcessQueue::Push(ByteVector bytes) {
  std::lock_guard lock(send_lock_);
  // A closed queue still hands out the slots that are free.
  if (queue_.is_shut_down()) return false;
  return queue_.Enqueue(producer_, std::move(bytes));
}

bool InProcessQueue::Pop(ByteVector& out) { return queue_.Dequeue(out); }

void InProcessQueue::Close() { queue_.Shutdown(); }

InProcess::InProcess(const InProcessSettings& settings, std::shared_ptr<logging::Logger> logger)
    : settings_(settings), logger_(std::move(logger)) {}

InProcess::~InProcess() {
  // Shutting down both directions first closes the queues, so a thread of the other transport
  // blocked in Push or Pop wakes before this side's flag is cleared.
  Shutdown(kShutdownBoth);
  const bool listening = Listening();
  // An accepted listener has both pointers set to the same record; listening_ decides which
  // presence flag belongs to this side.
  InProcessConnection* record = listening ? listening_.load() : connection_.load();
  if (record == nullptr) return;
  InProcessPort& port = *record->port;
  std::lock_guard lock(port.mutex);
  if (listening) {
    record->listener_present = 0;
  } else {
    record->connector_present = 0;
  }
  if (record->listener_present == 0 && record->connector_present == 0) {
    // Erasing the record frees both queues and every message still in them.
    port.connections.erase(record->id);
  }
}

TransportError InProcess::Fail(TransportError error) {
  return LogNetStatusError(*logger_, std::move(error));
}

InProcessQueue* InProcess::SendQueue(InProcessConnection& record) const {
  // The listener sends downstream and receives upstream, and the connector does the opposite; this
  // still holds after Accept, because listening_ stays set.
  return Listening() ? record.downstream.get() : record.upstream.get();
}

InProcessQueue* InProcess::ReceiveQueue(InProcessConnection& record) const {
  return Listening() ? record.upstream.get() : record.downstream.get();
}

TransportResult InProcess::Listen(const netcore::Address& address) {
  const std::uint16_t number = address.Port();
  LogNetStatusInfo(*logger_, NetText("InProcess::Listen on port ", number));
  if (connection_.load() != nullptr) return Fail(AlreadyInUseError());
  if (listening_.load() != nullptr) return Fail(AlreadyListeningError());
  InProcessPort& port = InProcessPortRegistry::Instance().Port(number);
  {
    std::unique_lock port_lock(port.mutex);
    InProcessConnection& record = CurrentRecord(port);
    // Only one listener per record; after a Connect, the port's new id lets another Listen
    // succeed.
    if (record.listener_present != 0) {
      return Fail(TransportError(ErrorCode::TRANSPORT, "in-process port already in use"));
    }
    {
      std::lock_guard lock(mutex_);
      // These repeat the unlocked checks under mutex_ to catch a concurrent Listen or Connect on
      // this same transport; these returns skip Fail, so nothing is logged.
      if (connection_.load() != nullptr) return AlreadyInUseError();
      if (listening_.load() != nullptr) return AlreadyListeningError();
      record.listener_multiplex_level = settings_.multiplex_level;
      record.listener_present = 1;
      // The listener makes the upstream queue, so it is sized by the listener's own
      // queue_capacity, the queue it receives from.
      record.upstream = std::make_unique<InProcessQueue>(settings_.queue_capacity);
      listening_.store(&record, std::memory_order_release);
    }
    port_lock.unlock();
    port.changed.notify_all();
  }
  LogNetStatusInfo(*logger_, "InProcess::Listen successful");
  return {};
}

TransportResult InProcess::Accept(std::uint64_t timeout_ms) {
  LogNetStatusInfo(*logger_, NetText("InProcess::Accept with timeout ", timeout_ms, " ms"));
  if (connection_.load() != nullptr) return Fail(AlreadyInUseError());
  InProcessConnection* record = listening_.load(std::memory_order_acquire);
  if (record == nullptr) return Fail(NotListeningError());
  InProcessPort& port = *record->port;
  std::unique_lock port_lock(port.mutex);
  // A connector that attached counts even when it has left again before this
  // thread saw it: its messages wait in the upstream queue. (The downstream
  // queue exists from the moment a connector attached.)
  const auto attached = [&] { return record->downstream != nullptr; };
  const auto ready = [&] {
    // A local shutdown of both directions also ends the wait, so Shutdown from another thread can
    // break a blocked Accept.
    return attached() || (send_shut_down_.load() && receive_shut_down_.load());
  };
  // The deadline is on the system clock and unclamped; one that the clock
  // cannot represent means no deadline.
  using Clock = std::chrono::system_clock;
  const Clock::time_point now = SystemNow();
  const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::time_point::max() - now);
  // For example, a timeout_ms of 2^64-1 is beyond the milliseconds left before the clock's
  // maximum, so the call waits without a deadline.
  if (timeout_ms >= static_cast<std::uint64_t>(most.count())) {
    port.changed.wait(port_lock, ready);
  } else {
    port.changed.wait_until(
        port_lock, now + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms)), ready);
  }
  // Shutdown is tested before attachment, so a shutdown that races with an arriving connector
  // reports the local shutdown.
  if (send_shut_down_.load() && receive_shut_down_.load()) return Fail(ShutDownLocallyError());
  if (!attached()) {
    return Fail(TransportError(ErrorCode::TIMEOUT, "in-process accept timed out"));
  }
  {
    std::lock_guard lock(mutex_);
    if (connection_.load() != nullptr) return AlreadyInUseError();
    connection_.store(record, std::memory_order_release);
  }
  LogNetStatusInfo(*logger_, "InProcess::Accept successful");
  return {};
}

TransportResult InProcess::Connect(const netcore::Address& address, std::uint64_t timeout_ms) {
  LogNetStatusInfo(*logger_, NetText("InProcess::Connect to ", address.ToString(), " with timeout ",
                                     timeout_ms, " ms"));
  if (connection_.load() != nullptr) return Fail(AlreadyInUseError());
  if (listening_.load() != nullptr) return Fail(AlreadyListeningError());
  InProcessPort& port = InProcessPortRegistry::Instance().Port(address.Port());
  {
    std::unique_lock port_lock(port.mutex);
    InProcessConnection& record = CurrentRecord(port);
    if (record.connector_present != 0) {
      return Fail(TransportError(ErrorCode::TRANSPORT, "in-process port already in use"));
    }
    // A record with no listener present means nobody listens on this port now, which is reported
    // as a rejection.
    if (record.listener_present == 0) {
      return Fail(TransportError(ErrorCode::REMOTE_SHUTDOWN, "in-process connection rejected"));
    }
    if (record.listener_multiplex_level != settings_.multiplex_level) {
      return Fail(TransportError(ErrorCode::TRANSPORT,
                                 "in-process multiplex level does not match peer"));
    }
    {
      std::lock_guard lock(mutex_);
      if (connection_.load() != nullptr) return AlreadyInUseError();
      if (listening_.load() != nullptr) return AlreadyListeningError();
      record.connector_present = 1;
      record.downstream = std::make_unique<InProcessQueue>(settings_.queue_capacity);
      connection_.store(&record, std::memory_order_release);
    }
    // For example, if the pair meets in record 0, current_id becomes 1 and the next Listen on this
    // port creates record 1; the pair keeps record 0 through its pointers.
    ++port.current_id;
    port_lock.unlock();
    port.changed.notify_all();
  }
  LogNetStatusInfo(*logger_, "InProcess::Connect successful");
  return {};
}

void InProcess::Shutdown(ShutdownType type) {
  LogNetStatusInfo(*logger_, NetText("InProcess::Shutdown with type ", ShutdownTypeName(type)));
  const bool listening = Listening();
  InProcessConnection* record = listening ? listening_.load() : connection_.load();
  if (record == nullptr) return;
  InProcessPort& port = *record->port;
  {
    std::unique_lock port_lock(port.mutex);
    // The flags are set under the port lock so that Accept's predicate, checked under the same
    // lock, cannot miss them.
    if (ShutsDownSend(type)) send_shut_down_.store(true);
    if (ShutsDownReceive(type)) receive_shut_down_.store(true);
    // Before a connector attaches, no queue is closed; only the flags change.
    if (record->downstream) {
      // The direction maps onto a queue by role: a listener shutting down sending closes
      // downstream, while a connector doing the same closes upstream.
      const bool close_downstream = listening ? ShutsDownSend(type) : ShutsDownReceive(type);
      const bool close_upstream = listening ? ShutsDownReceive(type) : ShutsDownSend(type);
      if (close_downstream) {
        LogNetStatusInfo(*logger_, "shutting down downstream");
        record->downstream->Close();
      }
      if (close_upstream) {
        LogNetStatusInfo(*logger_, "shutting down upstream");
        record->upstream->Close();
      }
    }
    LogNetStatusInfo(*logger_, "InProcess::Shutdown successful");
    port_lock.unlock();
    port.changed.notify_all();
  }
}

TransportResult InProcess::Send(const std::uint8_t* data, std::size_t length,
                                std::size_t /*channel*/) {
  // Only connection_ is read, so a listener that has not accepted yet gets NotConnected.
  InProcessConnection* record = connection_.load(std::memory_order_acquire);
  if (record == nullptr) return Fail(NotConnectedError());
  ByteVector bytes(data, data + length);
  if (SendQueue(*record)->Push(std::move(bytes))) return {};
  // Push fails only on a closed queue or on memory exhaustion, so anything not shut down locally
  // is reported as the remote peer closing.
  return Fail(send_shut_down_.load() ? ShutDownLocallyError() : RemotePeerClosedError());
}

ReceiveResult InProcess::Receive() {
  InProcessConnection* record = connection_.load(std::memory_order_acquire);
  if (record == nullptr) return Fail(NotConnectedError());
  Message message;
  // Pop returns false only once the queue is closed and empty, so messages queued before the close
  // are still delivered.
  if (ReceiveQueue(*record)->Pop(message.data)) return message;
  return Fail(receive_shut_down_.load() ? ShutDownLocallyError() : RemotePeerClosedError());
}

}  // namespace shunt::transport
