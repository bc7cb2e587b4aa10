#pragma once
// The binary replay log of one connection: every protocol message that the
// connection sends or receives, byte for byte, written to a set of rotating
// files that outside tools replay or inspect.
//
// File format: records of an 8-byte big-endian length followed by one
// serialized replay::BinaryProtocolLogEntry, no file header. Files are named
// prefix + index ("%u") + ".log"; indexes run 0 .. max_file_count - 1 and wrap,
// and a file is truncated when it is opened. The first record of a logger is
// its start entry {1: steady ns, 4: wall-clock ns}, which maps the steady
// timestamps of the later entries to wall-clock time. Entry fields:
//   1 steady-clock nanoseconds; 2 sent WorkerMessage; 3 received WorkerMessage;
//   4 wall-clock nanoseconds since 1970 (start entry only); 5 bool, some
//   earlier entry was dropped (every entry but the start entry); 6 empty
//   message, a flush marker.
//   WorkerMessage {3: SerializedWorkerMessage {1 bytes, 2 routing key, 3 flag}}.
//
// Logging never blocks the caller: entries go through a bounded queue to a
// writer thread of the logger's own; when the queue is full the entry is
// dropped, and every later entry says so. A file that cannot be opened stops
// the logging for good, silently.
//
// Threads: LogReceived, LogSent and LogMarker may be called from any thread at
// once. Only the writer thread touches the file after construction. Destroy
// the logger only after its callers have stopped: the destructor writes every
// entry already queued, then joins the writer.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>

#include "foundation/allocator.h"
#include "foundation/blocking_queue.h"
#include "foundation/event.h"
#include "foundation/file_stream.h"
#include "schema/pbio_message.h"

namespace shunt::connection {

using ReplayBytes = PbioByteVector;

// A bounded multi-producer, multi-consumer queue of owned byte vectors: a
// lock-free queue between a free-slot and a queued-item counting semaphore,
// so it never holds more than its capacity. Any thread may use it.
class BoundedByteQueue {
 public:
  explicit BoundedByteQueue(std::int64_t capacity) : queue_(capacity, kInitialElements) {}
  BoundedByteQueue(const BoundedByteQueue&) = delete;
  BoundedByteQueue& operator=(const BoundedByteQueue&) = delete;

  // Queues the bytes when a slot is free right now; never waits. False when
  // the queue is full (the bytes are then dropped).
  bool TryPush(ReplayBytes bytes) { return queue_.TryEnqueue(std::move(bytes)); }
  // Waits for a free slot and queues the bytes. False once shut down with no
  // slot free, or when the queue could not allocate (the bytes are dropped).
  bool Push(ReplayBytes bytes) { return queue_.Enqueue(std::move(bytes)); }
  // Takes the next vector when one is queued right now.
  bool TryPop(ReplayBytes& out) { return queue_.TryDequeue(out); }
  // Waits for the next vector; false only once shut down and empty.
  bool Pop(ReplayBytes& out) { return queue_.Dequeue(out); }
  // Ends every wait, now and later; what is queued can still be popped.
  void Shutdown() { queue_.Shutdown(); }

 private:
  static constexpr std::size_t kInitialElements = 192;
  concurrency::BlockingQueue<ReplayBytes> queue_;
};

struct ProtocolLogSettings {
  usl::string file_prefix;
  std::uint32_t max_file_count = 0;
  // A file is rotated once this many entry bytes were written to it.
  std::uint64_t max_file_bytes = 0;

  bool enabled() const {
    return !file_prefix.empty() && max_file_count != 0 && max_file_bytes != 0;
  }
};

class ProtocolLogger {
 public:
  static constexpr std::int64_t kQueueCapacity = 2048;

  // Opens the first file, queues the start entry and starts the writer; with
  // logging off (or the first file failing) there is no writer.
  explicit ProtocolLogger(const ProtocolLogSettings& settings);
  ~ProtocolLogger();
  ProtocolLogger(const ProtocolLogger&) = delete;
  ProtocolLogger& operator=(const ProtocolLogger&) = delete;

  // Without a timestamp the entry gets the steady clock's now. The flag is
  // written as 1 or 0; connections pass true for worker-to-runtime bytes.
  void LogReceived(std::span<const unsigned char> bytes, bool flag,
                   std::optional<std::uint64_t> timestamp_ns = std::nullopt) {
    if (enabled())
      QueueMessage(kReceived, bytes, 0, flag, timestamp_ns);
  }
  void LogSent(std::span<const unsigned char> bytes, std::uint64_t routing_key, bool flag,
               std::optional<std::uint64_t> timestamp_ns = std::nullopt) {
    if (enabled())
      QueueMessage(kSent, bytes, routing_key, flag, timestamp_ns);
  }
  // A flush of the connection at this point.
  void LogMarker() {
    if (enabled())
      QueueMessage(kMarker, {}, 0, false, std::nullopt);
  }

  bool enabled() const { return enabled_.load(std::memory_order_acquire) != 0; }
  // Some entry was dropped; never cleared.
  bool dropped() const { return dropped_.load(std::memory_order_relaxed) != 0; }

 private:
  enum EntryKind { kSent, kReceived, kMarker };
  void QueueMessage(EntryKind kind, std::span<const unsigned char> bytes,
                    std::uint64_t routing_key, bool flag,
                    std::optional<std::uint64_t> timestamp_ns);
  void QueueStartEntry();
  void WriterLoop();
  void Write(const ReplayBytes& entry);
  void Rotate();

  const usl::string prefix_;
  const std::uint64_t max_file_bytes_;
  const std::uint32_t max_file_count_;
  // Writer thread only, after construction.
  std::uint64_t bytes_written_ = 0;
  usl::basic_ofstream file_;
  std::uint32_t next_file_index_ = 0;

  BoundedByteQueue queue_{kQueueCapacity};
  std::atomic<std::uint8_t> enabled_;
  std::atomic<std::uint8_t> dropped_{0};
  concurrency::Event stopping_;  // cuts the writer's idle sleep short
  std::thread writer_;
};

}  // namespace shunt::connection
