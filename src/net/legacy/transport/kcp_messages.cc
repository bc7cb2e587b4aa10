/*
 * Splits messages into counted fragments, joins them again, and holds fragments for the KCP
 * streams under send credits. A sender's thread fragments a message and enqueues it, taking one
 * credit per KCP segment and blocking while credits run short. The update thread's Pump hands the
 * queued items to each stream's block, resets the credits from the segments still waiting there
 * and wakes the blocked senders. On the receive side, each data stream feeds its fragments in
 * order to one KcpReassembly.
 */
#include "net/legacy/transport/kcp_messages.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "metrics/catalogue.h"

namespace shunt::transport {

usl::string KcpStreamName(std::uint32_t id) {
  // Data streams are numbered from 1, so stream 1 is named "KCP stream 0".
  if (id == 0) return usl::string("KCP control stream");
  usl::string name("KCP stream ");
  name.append(std::to_string(id - 1));
  return name;
}

Result<result_detail::PlaceholderT, ErrorCode> FragmentKcpMessage(
    std::span<const std::uint8_t> message, std::uint32_t stream, std::uint64_t mtu,
    KcpItemList& out) {
  out.clear();
  const std::uint64_t limit = KcpFragmentPayloadLimit(mtu);
  // With mtu 1400, c = 32 × 1376 − 1 = 44031, so a 100000-byte message gives ceil(100000 / 44031)
  // = 3 fragments of 44031, 44031 and 11938 bytes, counted 3, 2, 1; an empty message still gives
  // one fragment.
  const std::uint64_t count = message.empty() ? 1 : (message.size() + limit - 1) / limit;
  if (count > kKcpMaxFragments) {
    return ErrorT<ErrorCode>::WithContext(ErrorCode::PAYLOAD, MessageTooLargeError().message,
                                          "failed to fragment KCP message");
  }
  out.reserve(count);
  std::size_t offset = 0;
  for (std::uint64_t remaining = count; remaining > 0; --remaining) {
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(limit, message.size() - offset));
    KcpQueuedItem& item = out.emplace_back();
    item.stream = stream;
    // Reserved and appended, not resized: no zeroing of bytes that the copy
    // overwrites at once.
    item.bytes.reserve(take + 1);
    // Fits in one byte because count was checked against 255 above.
    item.bytes.push_back(static_cast<std::uint8_t>(remaining));
    const std::uint8_t* from = message.data() + offset;
    item.bytes.insert(item.bytes.end(), from, from + take);
    offset += take;
  }
  return {};
}

KcpReassembly::Outcome KcpReassembly::Add(std::span<const std::uint8_t> fragment,
                                          std::uint32_t segments, KcpBytes& message,
                                          std::uint64_t& total_segments) {
  if (fragment.empty()) return Outcome::kInvalid;
  const std::uint8_t count = fragment[0];
  if (count == 0) return Outcome::kInvalid;
  // A fragment must carry the count still missing: after the first of 3 (collected 1), only 2 is
  // accepted. Every check comes before any state changes, which is what keeps kInvalid from
  // altering the state.
  if (expected_ != 0 && count != expected_ - collected_) return Outcome::kInvalid;
  const std::span<const std::uint8_t> payload = fragment.subspan(1);
  if (expected_ == 0 && count == 1) {
    // The whole message in one fragment: no joining.
    message.assign(payload.begin(), payload.end());
    total_segments = segments;
    return Outcome::kComplete;
  }
  if (expected_ == 0) {
    expected_ = count;
    bytes_.clear();
  }
  ++collected_;
  segments_ += segments;
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
  if (collected_ < expected_) return Outcome::kIncomplete;
  message = std::move(bytes_);
  // Reset to a fresh vector so that the next message starts from an empty buffer.
  bytes_ = KcpBytes();
  total_segments = segments_;
  expected_ = 0;
  collected_ = 0;
  segments_ = 0;
  return Outcome::kComplete;
}

KcpSendQueue::KcpSendQueue(std::uint32_t window, std::span<KcpStream> streams,
                           std::span<MetricInstance> metrics)
    : window_(window), streams_(streams), metrics_(metrics), credits_(window) {}

Result<result_detail::PlaceholderT, ErrorCode> KcpSendQueue::Enqueue(KcpItemList& items,
                                                                     std::uint64_t mss) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (items.empty()) return {};
  // The first item decides the stream for the whole list: control items skip the sender turn, the
  // credits and the closed check.
  if (items.front().stream == 0) {
    for (KcpQueuedItem& item : items) queue_.push_back(std::move(item));
    return {};
  }
  // One data sender at a time, so that the fragments of two messages never
  // interleave on a stream.
  cv_.wait(lock, [this] { return !sender_active_ || closed_; });
  if (closed_) return ShutDownLocallyError();
  sender_active_ = true;
  for (KcpQueuedItem& item : items) {
    const std::uint64_t needed = KcpSegmentCount(item.bytes.size(), mss);
    // With 28 credits and a 32-segment fragment, the sender waits until Pump reports at least 32
    // free; starved tells the update thread to pump early.
    if (credits_ < needed && !closed_) {
      starved_.store(true, std::memory_order_release);
      cv_.wait(lock, [&] { return credits_ >= needed || closed_; });
      starved_.store(false, std::memory_order_release);
    }
    if (closed_) {
      // The sender turn is released before failing so that senders waiting for it wake and see the
      // closed flag too.
      sender_active_ = false;
      cv_.notify_all();
      return ShutDownLocallyError();
    }
    credits_ -= needed;
    queue_.push_back(std::move(item));
  }
  sender_active_ = false;
  cv_.notify_all();
  return {};
}

void KcpSendQueue::EnqueueControl(std::string_view message) {
  KcpQueuedItem item;
  item.bytes.assign(message.begin(), message.end());
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(std::move(item));
}

Result<result_detail::PlaceholderT, ErrorCode> KcpSendQueue::Pump() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!queue_.empty()) {
    KcpQueuedItem& item = queue_.front();
    KcpStream& stream = streams_[item.stream];
    const int sent = protocol::KcpSend(stream.block.get(), item.bytes.data(),
                                       static_cast<int>(item.bytes.size()));
    // The failing item stays at the front, and the items behind it stay queued.
    if (sent < 0) {
      usl::string message = KcpStreamName(item.stream);
      message.append(" send returned error code: ").append(std::to_string(sent));
      usl::string context("failed to send on KCP stream ");
      context.append(std::to_string(item.stream));
      return ErrorT<ErrorCode>::WithContext(ErrorCode::TRANSPORT, message, context);
    }
    queue_.pop_front();
  }
  std::uint64_t waiting = 0;
  for (std::size_t i = 1; i < streams_.size(); ++i)
    waiting += static_cast<std::uint64_t>(protocol::KcpWaitSnd(streams_[i].block.get()));
  ResolveMetric(metrics_, metric_handles::kcp_transport::kcp_send_queue_size_packets)
      .Set(waiting);
  // Credits are the window minus the data streams' waiting segments, floored at 0: window 128 with
  // 100 waiting gives 28. Stream 0 is not counted.
  credits_ = waiting > window_ ? 0 : window_ - waiting;
  if (waiting <= window_) {
    // Senders are woken only when waiting is at most the window; unlocking first keeps them from
    // blocking on the mutex held here.
    lock.unlock();
    cv_.notify_all();
  }
  return {};
}

void KcpSendQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool KcpSendQueue::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

std::uint64_t KcpSendQueue::credits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return credits_;
}

std::size_t KcpSendQueue::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

}  // namespace shunt::transport
