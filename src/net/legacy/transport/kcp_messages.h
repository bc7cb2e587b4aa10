#pragma once
// The message layer of the legacy KCP transport, above the KCP streams:
// - the fragment format: a message of L bytes travels on one data stream as
//   n ≤ 255 KCP messages, each a one-byte remaining count (n, n − 1, ..., 1)
//   and up to c = 32 × (mtu − 24) − 1 bytes of the message (an empty message
//   is the one byte 0x01; the one byte 0x00 is a stream's end marker);
// - KcpReassembly, which joins a data stream's fragments again and refuses
//   any that do not continue the count;
// - KcpSendQueue, the fragments waiting for the update thread, with the send
//   credits that hold the data streams to the send window;
// - the control messages of stream 0.
//
// Threads: fragmenting and the reassembly are plain functions and objects of
// one thread. The send queue is shared: callers' threads enqueue (one data
// sender at a time, so two messages' fragments never interleave), the update
// thread pumps; its mutex guards the queue and the credits.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "metrics/instances.h"
#include "net/core/error_codes.h"
#include "net/legacy/transport/kcp_stream.h"

namespace shunt::transport {

using KcpBytes = std::vector<std::uint8_t, usl::allocator<std::uint8_t>>;

// One fragment fills at most this many KCP segments.
inline constexpr std::uint64_t kKcpSegmentsPerFragment = 32;
inline constexpr std::uint64_t kKcpMaxFragments = 255;
inline constexpr std::uint8_t kKcpEndMarker = 0x00;

// Control messages of stream 0.
inline constexpr std::string_view kKcpPing = "PI";
inline constexpr std::string_view kKcpPong = "PO";
inline constexpr std::string_view kKcpCloseFlag = "CF";

// c: the message bytes one fragment carries at the stream's MTU (> 24).
constexpr std::uint64_t KcpFragmentPayloadLimit(std::uint64_t mtu) {
  return kKcpSegmentsPerFragment * (mtu - protocol::kKcpHeaderSize) - 1;
}

// KCP segments that a KCP message of `length` bytes takes (at least 1).
constexpr std::uint64_t KcpSegmentCount(std::uint64_t length, std::uint64_t mss) {
  return length == 0 ? 1 : (length + mss - 1) / mss;
}

struct KcpQueuedItem {
  KcpBytes bytes;
  std::uint32_t stream = 0;
};
using KcpItemList = std::vector<KcpQueuedItem, usl::allocator<KcpQueuedItem>>;

// Appends the fragments of a message for `stream` to `out` (cleared first).
// More than 255 fragments: PAYLOAD "failed to fragment KCP message: message
// too large", with `out` left empty.
Result<result_detail::PlaceholderT, ErrorCode> FragmentKcpMessage(
    std::span<const std::uint8_t> message, std::uint32_t stream, std::uint64_t mtu,
    KcpItemList& out);

// The fragments of the message being collected on one data stream.
class KcpReassembly {
 public:
  enum class Outcome { kIncomplete, kComplete, kInvalid };

  // Adds one fragment that took `segments` KCP segments. kComplete moves the
  // whole message into `message` (with the segments of all its fragments in
  // `total_segments`) and starts over. kInvalid (an empty fragment, a count
  // of 0, or a count that does not continue the message) leaves the state as
  // it was.
  Outcome Add(std::span<const std::uint8_t> fragment, std::uint32_t segments, KcpBytes& message,
              std::uint64_t& total_segments);

  std::uint8_t expected() const { return expected_; }
  std::uint8_t collected() const { return collected_; }
  std::uint32_t segments() const { return segments_; }

 private:
  std::uint8_t expected_ = 0;   // count of the first fragment; 0 when idle
  std::uint8_t collected_ = 0;
  std::uint32_t segments_ = 0;
  KcpBytes bytes_;              // the payloads so far, joined
};

// The fragments waiting for the update thread, and the send credits.
class KcpSendQueue {
 public:
  // `streams` is the connection's stream vector, which outlives the queue;
  // `metrics` the instance set of "kcp_send_queue_size_packets".
  KcpSendQueue(std::uint32_t window, std::span<KcpStream> streams,
               std::span<MetricInstance> metrics);

  // Appends the items, all for one stream whose segments carry `mss` bytes.
  // Items for a data stream take ceil(length / mss) credits each, waiting
  // while there are fewer; one data sender at a time. Items for stream 0
  // need no credits and are appended even when closed. Fails with
  // "transport was shut down locally" (unlogged) when the queue is closed
  // before a data item is appended; items appended before stay queued.
  Result<result_detail::PlaceholderT, ErrorCode> Enqueue(KcpItemList& items, std::uint64_t mss);
  // One control message on stream 0.
  void EnqueueControl(std::string_view message);

  // Hands every queued item to its stream's block; when the queue is empty,
  // recomputes the credits from the data streams' waiting segments. Update
  // thread only.
  Result<result_detail::PlaceholderT, ErrorCode> Pump();

  // Closes the queue for data items and wakes every waiting sender.
  void Close();

  bool closed();
  std::uint64_t credits();
  std::size_t size();
  // A data sender waits for credits: the update thread pumps as soon as
  // acknowledgements free segments, so that its fragments are in the
  // streams before their next flush. Any thread.
  bool starved() const { return starved_.load(std::memory_order_acquire); }

 private:
  const std::uint32_t window_;
  std::span<KcpStream> streams_;
  std::span<MetricInstance> metrics_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<KcpQueuedItem, usl::allocator<KcpQueuedItem>> queue_;
  std::uint64_t credits_;
  bool closed_ = false;
  bool sender_active_ = false;
  std::atomic<bool> starved_{false};
};

}  // namespace shunt::transport
