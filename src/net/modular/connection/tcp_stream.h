#pragma once
// The streams under a TCP shard connection and the listener, and the set
// that one thread polls.
//
// `TcpStream` is one non-blocking TCP socket with its incoming and outgoing
// bytes, its readiness flags and its first error. It is a heap object that is
// never moved; its owner is a `TcpStreamSet` while registered and otherwise
// whoever removed it. The polling thread is the only reader of the socket and
// of the incoming buffer; senders on any thread append to the outgoing buffer
// under the write mutex and may write it to the socket themselves. `Fail`,
// `Error`, the flags and `QueueMessage` may be used from any thread.
//
// `TcpStreamSet` and everything it does belong to the one polling thread.
// While that thread holds a `TcpStreamSet::WriteBatch`, the frames it queues
// itself for the set's streams are only appended, and each such stream is
// written once when the batch ends; senders on other threads always write
// at once.
//
// `TcpStreamSlot` is a connection's record of one of its streams, with the
// stream's TLS session when it has one. Lock order: a slot's tls_mutex before
// its stream's write mutex; a stream's read and write mutexes are never held
// together.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/clock.h"
#include "foundation/result.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/error_codes.h"
#include "net/core/selector.h"
#include "net/core/socket.h"
#include "net/datagram/openssl_setup.h"
#include "net/modular/connection/tcp_framing.h"

namespace shunt::connection {

class TcpStreamSet;

class TcpStream {
 public:
  // Readiness bits, as the selector reports them.
  static constexpr std::uint8_t kReadable = netcore::SelectFlag::Readable;
  static constexpr std::uint8_t kWritable = netcore::SelectFlag::Writable;
  static constexpr std::uint8_t kHungUp = netcore::SelectFlag::HungUp;
  static constexpr std::uint8_t kError = netcore::SelectFlag::Error;

  // Takes the socket and makes it non-blocking; counts an open stream on
  // the metrics, whose stream group it enables.
  TcpStream(netcore::TcpSocket socket, InternalMetrics& metrics);
  // Waits for a sender still writing a frame it took (DeferredFrameWrite),
  // then shuts the socket down in both directions and closes it.
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // Records the error unless one was recorded before: the first error wins.
  void Fail(TransportError error);
  bool Failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  // The recorded error, or a shared success.
  const TransportResult& Error() const;

  // The flags of the last poll, with kError added once the stream failed.
  std::uint8_t Readiness() const noexcept {
    return static_cast<std::uint8_t>(readiness_.load(std::memory_order_relaxed) |
                                     (Failed() ? kError : 0));
  }
  // Each returns the previous value.
  bool SetReading(bool reading) noexcept { return reading_.exchange(reading) != 0; }
  bool SetWriting(bool writing) noexcept { return writing_.exchange(writing) != 0; }
  bool SetAccepting(bool accepting) noexcept { return accepting_.exchange(accepting) != 0; }

  // Sets the writing flag and returns the outgoing buffer. The caller holds
  // the write mutex, or is the polling thread while no sender can reach the
  // stream (handshake frames).
  ByteBuffer& OutgoingBuffer() noexcept {
    writing_.store(1);
    return outgoing_;
  }
  // Whether bytes wait in the outgoing buffer; the caller holds the write
  // mutex.
  bool HasQueuedBytes() const noexcept { return !outgoing_.empty(); }
  // Bytes read and not yet consumed; the polling thread's.
  ByteBuffer& Incoming() noexcept { return incoming_.Buffer(); }
  // The same bytes cut into data frames, for a stream that carries data
  // frames alone (an established connection without TLS); the polling
  // thread's.
  FrameAssembler& Frames() noexcept { return incoming_; }
  std::mutex& WriteMutex() noexcept { return write_mutex_; }

  // Drains the socket into the incoming buffer (when reading is set), up to
  // a whole frame of its own, which must be delivered before reading on.
  void ReadAvailable();
  // Whether the last ReadAvailable stopped at such a frame after filling
  // all the room it offered, so that more bytes are likely waiting in the
  // socket; the polling thread's.
  bool StoppedAtFrame() const noexcept { return stopped_at_frame_; }
  // Sends what is queued, in one call.
  void WritePending();

  netcore::TcpSocket& Socket() noexcept { return socket_; }
  InternalMetrics& Metrics() noexcept { return metrics_; }
  TcpStreamSet* Set() const noexcept { return set_.load(std::memory_order_relaxed); }

 private:
  friend class TcpStreamSet;

  std::uint8_t WantedFlags() const;

  netcore::TcpSocket socket_;
  InternalMetrics& metrics_;
  std::atomic<bool> failed_{false};
  TransportResult error_;
  // Read by senders on any thread to find a batch of their own.
  std::atomic<TcpStreamSet*> set_{nullptr};
  // In its set's open batch; the polling thread's.
  bool batched_ = false;
  // See StoppedAtFrame; the polling thread's.
  bool stopped_at_frame_ = false;
  std::atomic<std::uint8_t> reading_{0};
  std::atomic<std::uint8_t> writing_{0};
  std::atomic<std::uint8_t> accepting_{0};
  std::atomic<std::uint8_t> readiness_{0};
  FrameAssembler incoming_;
  ByteBuffer outgoing_;
  std::mutex error_mutex_;
  std::mutex read_mutex_;
  std::mutex write_mutex_;
};

using TcpStreamPtr = usl::UniquePtr<TcpStream>;
using TcpStreamList = std::vector<TcpStreamPtr, usl::allocator<TcpStreamPtr>>;
using TcpStreamRefs = std::vector<TcpStream*, usl::allocator<TcpStream*>>;

class TcpStreamSet {
 public:
  // The polling thread's batch of writes (see above); batches nest.
  class WriteBatch {
   public:
    explicit WriteBatch(TcpStreamSet& set);
    // Writes each stream that received frames during the batch, once.
    ~WriteBatch();
    // Writes what the batch holds so far and goes on batching (an inner
    // batch of the same set leaves that to the outer one).
    void Flush();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

   private:
    TcpStreamSet& set_;
    TcpStreamSet* outer_;
  };

  TcpStreamSet() = default;
  TcpStreamSet(const TcpStreamSet&) = delete;
  TcpStreamSet& operator=(const TcpStreamSet&) = delete;
  ~TcpStreamSet();

  // True when the calling thread holds a batch of the set that owns the
  // stream: the caller then only queues, and the batch writes. Any thread.
  static bool Batched(TcpStream& stream);

  // The most streams one set polls: a selector set's handles, less the one
  // that the wake-up signals take.
  static constexpr std::size_t kCapacity = netcore::kSelectorSetCapacity - 1;

  // Callers check room() first: a set beyond kCapacity fails every poll.
  TcpStream* Add(TcpStreamPtr stream);
  // Ownership back, or null when the stream is not registered here.
  TcpStreamPtr Remove(TcpStream* stream);

  // One wait of at most timeout_ms, then the reads, writes and failures it
  // reported. TIMEOUT "unknown" when nothing was ready.
  TransportResult Poll(std::uint64_t timeout_ms);

  std::size_t size() const noexcept { return streams_.size(); }
  std::size_t room() const noexcept { return kCapacity - std::min(kCapacity, streams_.size()); }

 private:
  // Writes every batched stream and forgets them.
  void WriteBatched();
  void ClearReadiness();

  TcpStreamList streams_;
  TcpStreamRefs batched_;
  std::vector<netcore::SelectorEntry, usl::allocator<netcore::SelectorEntry>> entries_;
  std::optional<netcore::SocketSelector> selector_;
};

// One stream of a connection, with its TLS state under TLS: the session,
// its mutex and the decrypted bytes not yet delivered, cut into data frames.
struct TcpStreamSlot {
  TcpStream* stream = nullptr;
  UniqueSsl tls;
  usl::UniquePtr<std::mutex> tls_mutex;
  std::optional<FrameAssembler> plaintext;
};
using TcpStreamSlots = std::vector<TcpStreamSlot, usl::allocator<TcpStreamSlot>>;

// Queues one data frame of the payload. When the outgoing buffer is empty the
// frame is written to the socket at once, straight from the payload, and
// only what the socket did not take is buffered; otherwise it is appended for
// the polling thread. Frames of concurrent senders never interleave. Any
// thread; failures are recorded on the stream.
void QueueMessage(TcpStream& stream, ByteSpan payload);
// The same for the payload that is the concatenation of parts, which go to
// the socket together without being joined first.
void QueueMessageParts(TcpStream& stream, std::span<const ByteSpan> parts);

// Lets a sender leave the lock under which it queues a frame before the
// frame is written. While one is alive on a thread, the first frame that
// thread would write to a socket at once (see QueueMessage) is only taken:
// the stream's write mutex stays held, the parts that lie within `message`
// are kept by reference and the others (headers) are copied, and Finish (or
// the destructor) writes the frame. Holding the write mutex keeps the order
// of frames; the stream's destructor waits for it. A frame whose other parts
// do not fit the copy is written at once, and a second frame first finishes
// the one taken. `message` outlives the object; the owner never waits with
// a frame taken (it calls Finish first). One thread; nests.
class DeferredFrameWrite {
 public:
  explicit DeferredFrameWrite(ByteSpan message);
  ~DeferredFrameWrite();
  DeferredFrameWrite(const DeferredFrameWrite&) = delete;
  DeferredFrameWrite& operator=(const DeferredFrameWrite&) = delete;

  // Writes the taken frame, if any, and releases its stream.
  void Finish() {
    if (stream_ != nullptr) WriteTaken();
  }

 private:
  friend void QueueMessageParts(TcpStream& stream, std::span<const ByteSpan> parts);
  static constexpr std::size_t kCopiedBytes = 32;

  // Takes the frame of `size` bytes of parts behind the locked write mutex;
  // false (nothing taken) when a part neither lies within the message nor
  // fits the copy.
  bool Take(TcpStream& stream, std::span<const ByteSpan> parts, std::uint64_t size,
            std::unique_lock<std::mutex>& lock);
  void WriteTaken();

  ByteSpan message_;
  DeferredFrameWrite* outer_;
  TcpStream* stream_ = nullptr;
  std::unique_lock<std::mutex> lock_;
  std::size_t frame_size_ = 0;  // prefix included
  usl::small_devector<ByteSpan, 6> gathered_;
  unsigned char copied_[kCopiedBytes];
};

// Hands each whole data frame at the front of buffer to sink(payload), in
// order, consuming it; stops at an incomplete frame. A frame larger than
// max_message_size or a malformed prefix fails with PAYLOAD and the reader's
// message, delivering nothing further. The payload span is valid only during
// the call.
template <class Sink>
TransportResult DeliverFrames(ByteBuffer& buffer, std::uint64_t max_message_size,
                              InternalMetrics& metrics, Sink&& sink) {
  for (;;) {
    std::optional<ByteSpan> payload;
    FrameSize size = ReadDataFrameInline(buffer.span(), max_message_size, payload);
    if (!size) [[unlikely]] return TransportError(ErrorCode::PAYLOAD, size.Error().message);
    if (size.Value() == 0) return {};
    TcpIngressMessages(metrics).Add(1);
    sink(*payload);
    buffer.drop_front(size.Value());
  }
}

// Writes the line that build() makes under (NetStatus), building it only when
// the logger takes the level.
template <class Build>
void LogNetStatus(logging::Logger& logger, logging::Level level, Build&& build) {
  if (!logger.ShouldLog(logging::Category::kNetStatus, level)) return;
  const usl::string line = build();
  logger.Write(logging::Category::kNetStatus, level, line);
}

// 16 lower-case hexadecimal digits.
usl::string FormatConnectionId(std::uint64_t connection_id);
// "singleplex insecure", "4-multiplexed TLS", ...
usl::string DescribeConnectionKind(std::uint8_t security_layer, std::uint8_t multiplex_level);
// The local or peer addresses of the streams: "<none>", one address,
// "host:{p1,p2}" when they share a host, else "{a1,a2}".
usl::string DescribeStreamAddresses(std::span<TcpStream* const> streams, bool local);
// "<CODE>: <message>".
usl::string DescribeError(const TransportError& error);
// message, then ": " and DescribeError(*error) when there is one.
usl::string WithError(std::string_view message, const TransportError* error);
// "<peer address>: <text>", or the text alone when the peer is unknown.
usl::string WithPeer(TcpStream& stream, std::string_view text);

// Lets a line through at most once per interval, for conditions that hold on
// every pass. The first call is always due. Belongs to one thread.
class LogInterval {
 public:
  explicit LogInterval(std::uint64_t interval_ms) : interval_ms_(interval_ms) {}
  bool Due() {
    const std::uint64_t now = SteadyNowMs();
    if (next_ms_ != 0 && now < next_ms_) return false;
    next_ms_ = now + interval_ms_;
    return true;
  }

 private:
  std::uint64_t interval_ms_;
  std::uint64_t next_ms_ = 0;
};

// How often a shard or a listener repeats a Warn line of a lasting condition.
inline constexpr std::uint64_t kRepeatedWarnIntervalMs = 10000;

// The loop of a shard's or a listener's tick: polls the set (waiting up to
// 1 ms per poll when wait is set) and runs process() after each poll, for
// about budget_ms. A poll that saw nothing ends it unless wait is set, so
// that deadlines still expire. A failed poll (logged at most once per
// interval) reports no readiness, still runs process(), so that time-outs
// and closes shrink the set, and ends the tick.
template <class Process>
void RunPollLoop(TcpStreamSet& set, logging::Logger& logger, LogInterval& poll_failures,
                 std::uint64_t budget_ms, bool wait, Process&& process) {
  const std::uint64_t deadline = SteadyNowMs() + std::min(budget_ms, Deadline::kMaxTimeoutMs);
  for (;;) {
    TransportResult polled = set.Poll(wait ? 1 : 0);
    if (!polled) {
      if (polled.Error().code != ErrorCode::TIMEOUT) [[unlikely]] {
        if (poll_failures.Due()) {
          LogNetStatus(logger, logging::Level::kWarn,
                       [&] { return WithError("TCP socket poll failed", &polled.Error()); });
        }
        process();
        return;
      }
      if (!wait) return;
    }
    process();
    if (SteadyNowMs() >= deadline) return;
  }
}

}  // namespace shunt::connection
