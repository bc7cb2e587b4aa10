#pragma once
// Flow control of the TCP and KCP protocols: each side's ReceiveWindow holds
// the received messages that the connection has not taken yet, reports its
// consumption to the peer, catches a peer that overruns it, and refuses to
// send while the peer's window has no credit.
//
// Consumption travels as a counter of whole sixteenths of the receiving
// window, modulo 2^30, in the flow-control header (flow_control.h). It rides
// on the next outgoing data message once it moved by one sixteenth, and goes
// out on its own (through Pop's callback) once it moved by four. Sizes and
// positions count message bytes only, never headers. Positions wrap at
// window × 2^26, so the counter wraps cleanly at 2^30.
//
// The window never touches a transport: its owner passes callbacks that pack
// the header and message on the owner's stream. It takes no lock; its owner
// calls it only under the connection's protocol lock. The gauges it publishes
// are read by the metrics collector.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "foundation/small_devector.h"
#include "metrics/catalogue.h"
#include "metrics/instances.h"
#include "net/core/error_codes.h"
#include "net/modular/connection/protocol_settings.h"
#include "net/modular/protocol/flow_control.h"

namespace shunt::protocol {

// A size raised to the next multiple of 16 in 32-bit arithmetic: 0, and
// anything above 4294967280, become 0.
constexpr std::uint32_t RoundUpToSixteen(std::uint32_t size) { return (size + 15u) & ~15u; }

// False when a window of this size could not be built ("invalid receive
// window size" is the owner's refusal).
constexpr bool IsValidWindowSize(std::uint32_t size) { return RoundUpToSixteen(size) != 0; }

// This side's receive window and its peer's, from the negotiated flow
// control (262144 bytes each without it).
struct ReceiveWindowSizes {
  static constexpr std::uint32_t kDefault = 262144;
  std::uint32_t local;
  std::uint32_t remote;
};
// INVALID_ARGUMENT "invalid receive window size" when either window rounds
// to 0, which would leave no divisor for its consumption.
Result<ReceiveWindowSizes, ErrorCode> SelectReceiveWindowSizes(const ProtocolSettings& settings,
                                                               bool is_server);

template <class Divider>
class BasicReceiveWindow {
 public:
  using Message = usl::small_devector<unsigned char, 0>;

  // Both sizes must pass IsValidWindowSize. Enables the window metric group
  // in `metrics` and publishes both gauges.
  BasicReceiveWindow(std::uint32_t local_window_size, std::uint32_t remote_window_size,
                     InternalMetrics& metrics)
      : local_window_(RoundUpToSixteen(local_window_size)),
        remote_window_(RoundUpToSixteen(remote_window_size)),
        divider_(local_window_),
        receive_modulus_(std::uint64_t{local_window_} << 26),
        send_modulus_(std::uint64_t{remote_window_} << 26),
        available_gauge_(&metrics.Resolve(metric_handles::receive_window::receive_window_available_bytes)),
        remote_available_gauge_(
            &metrics.Resolve(metric_handles::receive_window::remote_receive_window_available_bytes)) {
    EnableMetricGroup(std::span<MetricInstance>(metrics.data(), metrics.size()),
                      metric_groups::receive_window);
    PublishGauges();
  }

  std::uint32_t local_window() const { return local_window_; }
  std::uint32_t remote_window() const { return remote_window_; }
  std::size_t ReceivedCount() const { return queue_.size(); }
  std::uint64_t queued_bytes() const { return queued_bytes_; }

  // Bytes the peer still accepts: 0 once this side has sent past its limit.
  std::uint64_t Credit() const {
    const std::uint64_t limit = AddModulo(acked_position_, remote_window_, send_modulus_);
    const std::uint64_t available = Distance(limit, sent_position_, send_modulus_);
    return available <= remote_window_ ? available : 0;
  }

  // Hands `send` the header and the message when the peer has credit (any
  // credit admits one whole message) and returns true; returns false and
  // changes nothing otherwise. send(std::span<const unsigned char> header,
  // std::span<const unsigned char> message) packs both as one unit.
  template <class Send>
  bool TrySend(std::span<const unsigned char> message, Send&& send) {
    if (Credit() == 0) return false;
    const std::uint32_t counter = CurrentCounter();
    if (counter != last_sent_counter_) {
      last_sent_counter_ = counter;
      FlowControlHeader header;
      (void)EncodeFlowControlMessage({true, counter, true}, header);
      send(std::span<const unsigned char>(header.span()), message);
    } else {
      send(std::span<const unsigned char>(&kPlainDataHeader, 1), message);
    }
    sent_position_ = AddModulo(sent_position_, message.size(), send_modulus_);
    max_sent_size_ = std::max<std::uint64_t>(max_sent_size_, message.size());
    PublishRemoteAvailable();
    return true;
  }

  // Takes one received unit (header and message). Errors, code PAYLOAD: "failed
  // to decode flow control message" (nothing changed), and the overrun text
  // (the message stays queued).
  // Taken by reference (moved from when queued), so that no moved-from
  // message is left to destroy on the way to the queue.
  Result<result_detail::PlaceholderT, ErrorCode> Receive(Message&& unit);

  // Removes and returns the oldest message. When consumption moved by four
  // sixteenths since the last report, calls send_update(std::span<const
  // unsigned char> header) with a standalone update first.
  template <class SendUpdate>
  std::optional<Message> Pop(SendUpdate&& send_update) {
    // Built in the object returned on every path, so that no moved-from
    // message is left to release.
    std::optional<Message> message;
    if (queue_.empty()) return message;
    message.emplace(std::move(queue_.front()));
    queue_.pop_front();
    queued_bytes_ -= message->size();
    consumed_position_ = AddModulo(consumed_position_, message->size(), receive_modulus_);
    const std::uint32_t counter = CurrentCounter();
    if (((counter - last_sent_counter_) & kMaxConsumedCounter) >= 4) {
      last_sent_counter_ = counter;
      FlowControlHeader header;
      (void)EncodeFlowControlMessage({true, counter, false}, header);
      send_update(std::span<const unsigned char>(header.span()));
    }
    PublishAvailable();
    return message;
  }

 private:
  // Queues a received message (its header gone) and checks for an overrun.
  Result<result_detail::PlaceholderT, ErrorCode> Queue(Message&& message);

  // (a + b) modulo m, for a below m (m at most 2^58): a subtraction in
  // place of the division, which every message would otherwise pay for.
  static std::uint64_t AddModulo(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
    if (b >= m) [[unlikely]] b %= m;
    const std::uint64_t sum = a + b;
    return sum >= m ? sum - m : sum;
  }

  // (a − b) modulo m, for a and b below m.
  static std::uint64_t Distance(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
    return a >= b ? a - b : a + (m - b);
  }

  // Whole sixteenths of the local window consumed, modulo 2^30 by construction.
  std::uint32_t CurrentCounter() const {
    return static_cast<std::uint32_t>(divider_.Divide(consumed_position_ * 16));
  }

  // Each gauge is published whenever what it shows may have changed: this
  // side's room on a queue or a pop, the peer's on a send or a report.
  void PublishGauges() {
    PublishAvailable();
    PublishRemoteAvailable();
  }
  void PublishAvailable() {
    available_gauge_->Set(queued_bytes_ < local_window_ ? local_window_ - queued_bytes_ : 0);
  }
  void PublishRemoteAvailable() { remote_available_gauge_->Set(Credit()); }

  std::uint32_t local_window_;
  std::uint32_t remote_window_;
  Divider divider_;
  std::uint64_t receive_modulus_;
  std::uint64_t send_modulus_;
  IntegerInstance* available_gauge_;
  IntegerInstance* remote_available_gauge_;
  std::uint64_t sent_position_ = 0;
  std::uint64_t consumed_position_ = 0;
  std::uint32_t last_sent_counter_ = 0;
  std::uint64_t acked_position_ = 0;
  std::uint64_t max_sent_size_ = 0;
  std::uint64_t max_received_size_ = 0;
  std::deque<Message, usl::allocator<Message>> queue_;
  std::uint64_t queued_bytes_ = 0;
};

using ReceiveWindow = BasicReceiveWindow<FastDivider>;

extern template class BasicReceiveWindow<FastDivider>;
extern template class BasicReceiveWindow<ExactDivider>;

}  // namespace shunt::protocol
