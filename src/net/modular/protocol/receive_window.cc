#include "net/modular/protocol/receive_window.h"

namespace shunt::protocol {

Result<ReceiveWindowSizes, ErrorCode> SelectReceiveWindowSizes(const ProtocolSettings& settings,
                                                               bool is_server) {
  std::uint32_t client_window = ReceiveWindowSizes::kDefault;
  std::uint32_t server_window = ReceiveWindowSizes::kDefault;
  if (settings.flow_control) {
    client_window = settings.flow_control->client_receive_window_size_bytes;
    server_window = settings.flow_control->server_receive_window_size_bytes;
  }
  if (!IsValidWindowSize(client_window) || !IsValidWindowSize(server_window)) {
    return ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT, "invalid receive window size");
  }
  return is_server ? ReceiveWindowSizes{server_window, client_window}
                   : ReceiveWindowSizes{client_window, server_window};
}

template <class Divider>
Result<result_detail::PlaceholderT, ErrorCode> BasicReceiveWindow<Divider>::Receive(Message&& unit) {
  // Most units are data behind the one-byte header without a counter
  // (flags 0 and 1, the rest of the byte unread): no need to decode it.
  if (!unit.empty() && (unit.front() & 0xC0) == 0x40) [[likely]] {
    unit.drop_front(kShortFlowControlHeaderSize);
    return Queue(std::move(unit));
  }
  std::span<const unsigned char> rest = unit.span();
  const Result<FlowControlMessage> decoded = DecodeFlowControlMessage(rest);
  if (decoded.HasError() || (!decoded.Value().has_counter && !decoded.Value().has_payload))
      [[unlikely]] {
    return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, "failed to decode flow control message");
  }
  const FlowControlMessage& header = decoded.Value();
  if (header.has_counter) {
    // The peer's remote window is this side's local one, so its counter
    // converts back with this side's remote window.
    const std::uint64_t reported = std::uint64_t{header.consumed_counter} * remote_window_ / 16;
    const std::uint64_t advance = Distance(reported, acked_position_, send_modulus_);
    // A larger step would move the acknowledgement backwards: stale or bogus.
    if (advance <= remote_window_ + max_sent_size_) acked_position_ = reported;
    PublishRemoteAvailable();
  }
  if (!header.has_payload) return {};
  unit.drop_front(unit.size() - rest.size());
  return Queue(std::move(unit));
}

template <class Divider>
Result<result_detail::PlaceholderT, ErrorCode> BasicReceiveWindow<Divider>::Queue(Message&& message) {
  const std::uint64_t size = message.size();
  max_received_size_ = std::max(max_received_size_, size);
  queued_bytes_ += size;
  queue_.push_back(std::move(message));
  if (queued_bytes_ > local_window_ + max_received_size_) [[unlikely]] {
    return ErrorT<ErrorCode>(
        ErrorCode::PAYLOAD,
        "the peer sent more data than it is permitted to - this is either due to a buggy "
        "implementation, a misconfigured peer or a malicious peer");
  }
  PublishAvailable();
  return {};
}

template class BasicReceiveWindow<FastDivider>;
template class BasicReceiveWindow<ExactDivider>;

}  // namespace shunt::protocol
