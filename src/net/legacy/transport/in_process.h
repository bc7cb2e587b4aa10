#pragma once
// The in-process transport: two transports of one process meet through a
// process-wide registry keyed by port number and then exchange messages
// through two bounded queues of byte vectors, one per direction. One stream,
// no framing: a message is the byte vector that Send was given.
//
// Rendezvous: a port's current connection id names the record in which its
// next listener and connector meet. A successful Connect moves the port on to
// a new id, so the port can be listened on again while the pair is still
// connected. A record lives until the second of its two transports is
// destroyed, and owns both queues and the messages still in them.
//
// Threads: as the Transport interface says. Locks are taken in one order:
// the registry's mutex (alone, only to find a port), then a port's lock, then
// the transport's mutex. Send and Receive take none of them, so they never
// wait for each other or for the port, and Shutdown can always close a queue
// that another thread waits on.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "foundation/blocking_queue.h"
#include "logging/logger.h"
#include "net/legacy/transport/transport.h"

namespace shunt::transport {

struct InProcessSettings {
  std::uint8_t multiplex_level = 1;  // both peers must have the same
  std::uint64_t queue_capacity = 1;  // of the queue this transport receives from; 0 acts as 1
};

// One direction: a bounded first-in first-out queue of byte vectors that
// refuses pushes once closed, while its receiver still takes what it holds.
// Pushes run one at a time under the send lock and enqueue through the one
// producer reserved for them, so the order is the order of the pushes
// whichever threads made them (a connection's sends and its migration
// thread's end markers share one stream). Push from any thread; Pop from one
// thread at a time; Close from any thread.
class InProcessQueue {
 public:
  explicit InProcessQueue(std::uint64_t capacity);

  // Waits while the queue is full. False once the queue is closed, or when
  // memory runs out; the bytes are then dropped.
  bool Push(ByteVector bytes);
  // Waits while the queue is empty. False once it is closed and empty.
  bool Pop(ByteVector& out);
  // Wakes every waiting push and pop, for good.
  void Close();

 private:
  using Queue = concurrency::BlockingQueue<ByteVector>;

  Queue queue_;
  std::mutex send_lock_;
  Queue::Producer producer_;  // guarded by send_lock_
};

struct InProcessPort;

// The rendezvous of one listener and one connector. Every field is guarded
// by its port's lock; the queues, once made, stay until the record goes.
struct InProcessConnection {
  InProcessPort* port = nullptr;
  std::uint64_t id = 0;
  std::uint8_t connector_present = 0;
  std::uint8_t listener_present = 0;
  std::uint64_t listener_multiplex_level = 0;
  std::unique_ptr<InProcessQueue> downstream;  // listener to connector
  std::unique_ptr<InProcessQueue> upstream;    // connector to listener
};

class InProcess : public Transport {
 public:
  InProcess(const InProcessSettings& settings, std::shared_ptr<logging::Logger> logger);
  ~InProcess() override;
  InProcess(const InProcess&) = delete;
  InProcess& operator=(const InProcess&) = delete;

  std::uint32_t StreamCount() const override { return 1; }
  // Only the address's port is used.
  TransportResult Listen(const netcore::Address& address) override;
  // A time-out too large for a deadline on the system clock waits without
  // end.
  TransportResult Accept(std::uint64_t timeout_ms) override;
  // Never waits: the peer must be listening already.
  TransportResult Connect(const netcore::Address& address, std::uint64_t timeout_ms) override;
  void Shutdown(ShutdownType type) override;
  // The channel is ignored.
  TransportResult Send(const std::uint8_t* data, std::size_t length,
                       std::size_t channel) override;
  // Every message arrives on stream 0.
  ReceiveResult Receive() override;

 private:
  TransportError Fail(TransportError error);
  bool Listening() const { return listening_.load(std::memory_order_acquire) != nullptr; }
  InProcessQueue* SendQueue(InProcessConnection& record) const;
  InProcessQueue* ReceiveQueue(InProcessConnection& record) const;

  const InProcessSettings settings_;
  const std::shared_ptr<logging::Logger> logger_;
  std::mutex mutex_;
  std::atomic<InProcessConnection*> listening_{nullptr};
  std::atomic<InProcessConnection*> connection_{nullptr};
  std::atomic<bool> send_shut_down_{false};
  std::atomic<bool> receive_shut_down_{false};
};

}  // namespace shunt::transport
