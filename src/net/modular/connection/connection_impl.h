#pragma once
// shunt::connection::ConnectionImpl: the protocol holder of one modular
// connection, and the only way to its connection protocol.
//
// It owns the connection's transport and, once negotiation chose one, its
// protocol, and puts every use of the protocol under one mutex: sends from
// the worker's threads (blocking senders wait on the condition for
// room in the peer's receive window), received data and timed updates from
// the network thread, pops from the dispatcher thread. It reports the
// connection's events to the runtime's ConnectionManager::Callbacks, keeps
// the first reason for which the connection is being shut down, counts the
// protocol and connection metrics, logs each message as JSON and records it
// in the binary replay log.
//
// Made with usl::MakeShared and shared by the connection manager's record and
// the public connection handle. Destroying it destroys the protocol, then the
// transport, then joins the replay log's writer.

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "foundation/allocator.h"
#include "foundation/condition.h"
#include "foundation/cpu_relax.h"
#include "foundation/result.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/error_codes.h"
#include "net/modular/connection/connection_manager.h"
#include "net/modular/connection/connection_protocol.h"
#include "net/modular/connection/protocol_logger.h"
#include "net/modular/connection/transport.h"

namespace shunt::connection {

using ShutdownReason = Result<result_detail::PlaceholderT, ErrorCode>;

// Holds a connection's mutex, with the connection's hint of whether the
// mutex is held. A thread that finds it held polls the hint a little before
// sleeping on the mutex: the network thread, the dispatcher and senders hold
// it for well under a microsecond at a time, far less than a sleep and a
// wake-up cost. One that finds it free takes it on the mutex's own fast path
// (a try-lock first would cost a free mutex several times as much). The
// hint is only a guess: where it is wrong the mutex still decides.
class ConnectionLock {
 public:
  ConnectionLock(std::mutex& mutex, std::atomic<bool>& held) : mutex_(mutex), held_(held) {
    constexpr int kPolls = 64;
    for (int i = 0; i < kPolls && held_.load(std::memory_order_relaxed); ++i) {
      concurrency::CpuRelax();
    }
    mutex_.lock();
    held_.store(true, std::memory_order_relaxed);
  }
  ~ConnectionLock() {
    if (owns_) unlock();
  }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

  void unlock() {
    held_.store(false, std::memory_order_relaxed);
    owns_ = false;
    mutex_.unlock();
  }
  // Sleeps once on `condition` (until a notification, or spuriously),
  // releasing the mutex meanwhile.
  void Wait(concurrency::Condition& condition) {
    held_.store(false, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
    condition.Wait(lock);
    lock.release();
    held_.store(true, std::memory_order_relaxed);
  }

 private:
  std::mutex& mutex_;
  std::atomic<bool>& held_;
  bool owns_ = true;
};

class ConnectionImpl {
 public:
  using Buffer = ConnectionProtocol::Buffer;

  // Starts the replay log's writer thread (which ends at once when the
  // settings turn logging off). `context` is the owner's, kept for it.
  ConnectionImpl(std::shared_ptr<logging::Logger> logger,
                 std::shared_ptr<InternalMetrics> protocol_metrics,
                 std::shared_ptr<InternalMetrics> manager_metrics,
                 const ProtocolLogSettings& log_settings, bool is_server,
                 ConnectionManager::Callbacks* callbacks, void* context);
  ~ConnectionImpl();
  ConnectionImpl(const ConnectionImpl&) = delete;
  ConnectionImpl& operator=(const ConnectionImpl&) = delete;

  // The owner stores the transport here and sends its control frames
  // through it (network thread).
  usl::UniquePtr<connection::Transport>& Transport() { return transport_; }
  // Closes the connection (waking blocked senders), keeps the messages the
  // protocol received and nobody popped yet, then drops the protocol and the
  // transport, which gives the session or connection back to its source. The connection layer calls it when it forgets the connection
  // (network thread), so that no transport outlives its source or the
  // record that owned it.
  void ReleaseTransport();
  void SetManagerNumber(std::uint64_t number) { manager_number_ = number; }
  void* context() const { return context_; }
  bool is_server() const { return is_server_; }

  // Creates the negotiated protocol (client or server by side) and installs
  // it in place of any earlier one; returns the factory's error unchanged.
  Result<result_detail::PlaceholderT, ErrorCode> InstantiateProtocol(
      ConnectionProtocolFactory& factory, const ProtocolSettings& settings,
      const ProtocolSupport& support);

  // The connection's last events come through these (network thread); each
  // does nothing once the connection has closed.
  void NotifyConnected(const InitialConfiguration& configuration);
  void NotifyConnectFailed(const ErrorT<ErrorCode>& reason);
  void NotifyDisconnected(const ErrorT<ErrorCode>& reason);

  // Received protocol data (control header removed) from a stream; raises
  // OnMessages when messages became available (network thread). Inline, as
  // the receive path of every data frame.
  void OnData(Buffer& buffer, std::uint64_t stream_index, PayloadType kind);
  // The next complete received message, if any. Messages received before
  // the connection ended stay poppable after it (so the caller gets them
  // before the disconnect); none is popped once shutdown was requested.
  std::optional<Buffer> PopReceived();
  // Gives one message to the protocol. Blocking: waits while the peer's
  // receive window is full, until the protocol takes it or the connection
  // closes. Non-blocking: a refusal shuts the connection down (TRANSPORT).
  void Send(std::span<const unsigned char> payload, std::uint64_t routing_key, bool blocking);
  // A marker in the replay log, then the protocol's Flush.
  void Flush();
  // Runs the protocol's Tick once its update deadline has passed (network
  // thread).
  void Update() {
    if (update_deadline_ns_.load(std::memory_order_relaxed) != kNoUpdate) UpdateIfDue();
  }
  // Stores the reason unless one is already stored.
  void RequestShutdown(const ErrorT<ErrorCode>& reason);
  // The stored reason when shutdown was requested, else success.
  ShutdownReason GetShutdownRequest() {
    if (!shutdown_requested_.load(std::memory_order_acquire)) [[likely]]
      return {};
    return StoredShutdownReason();
  }
  bool shutdown_requested() const { return shutdown_requested_.load(std::memory_order_acquire); }
  // Whether the protocol sent a frame since the last call. An idle
  // connection's tick costs a read, not a write.
  bool TakeSentFlag() {
    return sent_.load(std::memory_order_relaxed) && sent_.exchange(false, std::memory_order_acq_rel);
  }
  const std::shared_ptr<logging::Logger>& Logger() const { return logger_; }

 private:
  friend class ConnectionProtocol;

  // Counters resolved once against the two metric sets.
  struct Counters {
    CounterAndRate protocol_egress_payloads, protocol_egress_bytes, protocol_egress_messages;
    CounterAndRate protocol_ingress_payloads, protocol_ingress_bytes, protocol_ingress_messages;
    CounterAndRate connection_egress_messages, connection_ingress_messages;
    CounterAndRate connection_disconnects;
  };
  static Counters ResolveCounters(InternalMetrics& protocol, InternalMetrics& manager);

  void UpdateIfDue();
  ShutdownReason StoredShutdownReason();

  // Under the mutex: true when sends and deliveries are over.
  bool StoppedLocked() const {
    return closed_ || shutdown_requested_.load(std::memory_order_relaxed);
  }
  // Stores the reason and logs it; false when one was already stored.
  bool StoreShutdownReasonLocked(const ErrorT<ErrorCode>& reason, logging::Level level,
                                 const char* prefix);
  void CloseAndWake();
  // The JSON log line of one message, when the logger takes it; `outgoing`
  // says which way it went.
  void LogMessage(std::span<const unsigned char> bytes, bool outgoing) {
    const logging::Categories categories =
        (outgoing ? logging::Category::kSend : logging::Category::kReceive) |
        logging::Category::kNet;
    if (logger_->ShouldLog(categories, logging::Level::kInfo)) [[unlikely]]
      WriteMessageLine(bytes, outgoing, categories);
  }
  void WriteMessageLine(std::span<const unsigned char> bytes, bool outgoing,
                        logging::Categories categories);

  // What the tick reads of every connection, together at the front: when
  // the protocol's next update is due (kNoUpdate when none is armed),
  // whether it sent, whether shutdown was requested. The deadline is written
  // under mutex_ and read without it, so that an unarmed tick costs the
  // network thread no lock that senders hold.
  static constexpr std::int64_t kNoUpdate = std::numeric_limits<std::int64_t>::max();
  std::atomic<std::int64_t> update_deadline_ns_{kNoUpdate};
  std::atomic<bool> sent_{false};
  std::atomic<bool> shutdown_requested_{false};

  std::shared_ptr<logging::Logger> logger_;
  ProtocolLogger replay_log_;
  std::shared_ptr<InternalMetrics> protocol_metrics_;
  std::shared_ptr<InternalMetrics> manager_metrics_;
  Counters counters_;
  const bool is_server_;
  ConnectionManager::Callbacks* const callbacks_;
  void* const context_;

  std::mutex mutex_;
  // Whether mutex_ is held, as far as ConnectionLock knows.
  std::atomic<bool> mutex_held_{false};
  // Its waiters take the mutex back uncontended, so a woken sender's unlock
  // costs no wake-up call.
  concurrency::Condition cv_;
  // Guarded by mutex_.
  bool closed_ = false;
  // Whether a blocking sender went to sleep on cv_ for room since received
  // data or an update last woke the sleepers. Those wake only then: a notify
  // costs a system call even when every sleeper was woken already and has
  // not run yet, as when one pass delivers several window updates. A woken
  // sender that still finds no room sets it again before it sleeps once
  // more. The connection's end always wakes.
  bool sender_asleep_ = false;
  ShutdownReason shutdown_reason_;
  // The transport goes after the protocol, which may send on it until then.
  usl::UniquePtr<connection::Transport> transport_;
  ConnectionProtocolPtr protocol_;
  // What the protocol held undelivered when it was dropped.
  std::deque<Buffer, usl::allocator<Buffer>> left_over_;

  std::optional<std::uint64_t> manager_number_;
  ConnectionImpl* const self_ = this;
};

[[gnu::always_inline]] inline void ConnectionImpl::OnData(Buffer& buffer,
                                                          std::uint64_t stream_index,
                                                          PayloadType kind) {
  const std::size_t bytes = buffer.size();
  std::uint64_t before;
  std::uint64_t after;
  bool senders_waiting;
  {
    const ConnectionLock lock(mutex_, mutex_held_);
    if (StoppedLocked() || !protocol_) [[unlikely]]
      return;
    ConnectionProtocol& protocol = *protocol_;
    before = protocol.ReceivedCount();
    protocol.OnReceive(buffer, stream_index, kind);
    after = protocol.ReceivedCount();
    senders_waiting = sender_asleep_;
    sender_asleep_ = false;
  }
  counters_.protocol_ingress_payloads.Add(1);
  counters_.protocol_ingress_bytes.Add(bytes);
  // Received window updates may have made room for blocked senders.
  if (senders_waiting) cv_.NotifyAll();
  if (before < after) callbacks_->OnMessages();
}

}  // namespace shunt::connection
