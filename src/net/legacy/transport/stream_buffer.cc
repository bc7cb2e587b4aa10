#include "net/legacy/transport/stream_buffer.h"

#include <algorithm>
#include <cstring>

namespace shunt::transport {

std::size_t EncodeLengthPrefix(std::uint32_t length,
                               std::uint8_t (&out)[kMaxLengthPrefixBytes]) noexcept {
  std::size_t size = 0;
  while (length >= 0x80) {
    out[size++] = static_cast<std::uint8_t>(length | 0x80);
    length >>= 7;
  }
  out[size++] = static_cast<std::uint8_t>(length);
  return size;
}

LengthPrefix DecodeLengthPrefix(std::span<const std::uint8_t> bytes) noexcept {
  LengthPrefix prefix;
  std::uint32_t value = 0;
  const std::size_t available = std::min(bytes.size(), kMaxLengthPrefixBytes);
  for (std::size_t i = 0; i < available; ++i) {
    const std::uint8_t byte = bytes[i];
    if (i == kMaxLengthPrefixBytes - 1 && byte > 0x0F) {
      // A fifth byte above 0x0F carries value bits beyond the 32nd (or does
      // not end the prefix): no sender writes one.
      prefix.status = LengthPrefix::Status::kTooLarge;
      return prefix;
    }
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      prefix.status = LengthPrefix::Status::kComplete;
      prefix.size = static_cast<std::uint8_t>(i + 1);
      prefix.length = value;
      return prefix;
    }
  }
  return prefix;  // incomplete
}

StreamBuffer::Next StreamBuffer::TakeMessage(std::uint64_t max_message_size, ByteVector* out) {
  Next next;
  const std::span<const std::uint8_t> buffered(bytes_.data() + head_, bytes_.size() - head_);
  if (buffered.empty()) return next;
  const LengthPrefix prefix = DecodeLengthPrefix(buffered);
  if (prefix.status == LengthPrefix::Status::kIncomplete) return next;
  if (prefix.status == LengthPrefix::Status::kTooLarge) {
    next.outcome = Outcome::kTooLargePrefix;
    return next;
  }
  next.declared_length = prefix.length;
  if (prefix.length > max_message_size) {
    next.outcome = Outcome::kTooLargeMessage;
    return next;
  }
  const std::size_t whole = std::size_t{prefix.size} + prefix.length;
  if (buffered.size() < whole) {
    expected_ = whole;
    return next;
  }
  out->assign(buffered.begin() + prefix.size, buffered.begin() + static_cast<std::ptrdiff_t>(whole));
  head_ += whole;
  expected_ = 0;
  if (head_ == bytes_.size()) {
    bytes_.clear();
    head_ = 0;
  }
  next.outcome = Outcome::kMessage;
  return next;
}

std::span<std::uint8_t> StreamBuffer::PrepareRead(std::size_t most) {
  if (head_ != 0) {
    // What was handed out goes; the unfinished rest moves to the front.
    const std::size_t rest = bytes_.size() - head_;
    std::memmove(bytes_.data(), bytes_.data() + head_, rest);
    bytes_.resize(rest);
    head_ = 0;
  }
  read_start_ = bytes_.size();
  // Room for the whole unfinished message at once, so that a long message
  // is not copied again at every growth step.
  if (expected_ > bytes_.capacity()) bytes_.reserve(std::max(expected_, read_start_ + most));
  bytes_.resize(read_start_ + most);
  return std::span<std::uint8_t>(bytes_.data() + read_start_, most);
}

void StreamBuffer::CommitRead(std::size_t received) noexcept {
  bytes_.resize(read_start_ + received);
}

}  // namespace shunt::transport
