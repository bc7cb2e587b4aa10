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
  if (receiving_) {
    if (message_filled_ < message_length_) return next;
    *out = std::move(message_);
    message_ = ByteVector();
    receiving_ = false;
    message_length_ = 0;
    message_filled_ = 0;
    next.outcome = Outcome::kMessage;
    return next;
  }
  const std::span<const std::uint8_t> buffered(bytes_.data() + head_, tail_ - head_);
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
    if (whole > kLongMessageBytes) {
      StartLongMessage(prefix.size, prefix.length);
    } else {
      expected_ = whole;
    }
    return next;
  }
  out->assign(buffered.begin() + prefix.size, buffered.begin() + static_cast<std::ptrdiff_t>(whole));
  head_ += whole;
  if (head_ == tail_) head_ = tail_ = 0;
  expected_ = 0;
  next.outcome = Outcome::kMessage;
  return next;
}

void StreamBuffer::StartLongMessage(std::size_t prefix_size, std::uint32_t length) {
  const std::uint8_t* payload = bytes_.data() + head_ + prefix_size;
  message_filled_ = tail_ - head_ - prefix_size;
  message_length_ = length;
  // Its storage grows with the room that reads are given, never ahead of
  // what arrived by more than that; the first read's room is taken at once.
  message_ = ByteVector();
  message_.reserve(message_filled_ + LongMessageRoom());
  message_.assign(payload, payload + message_filled_);
  receiving_ = true;
  head_ = tail_ = 0;
  expected_ = 0;
}

std::size_t StreamBuffer::LongMessageRoom() const noexcept {
  const std::size_t rest = message_length_ - message_filled_;
  if (message_length_ <= kWholeRestBytes) return rest;
  return std::min(rest, std::max(kLongMessageReadAheadBytes, message_filled_));
}

StreamBuffer::Room StreamBuffer::PrepareRead(std::size_t chunk) {
  Room room;
  message_room_ = 0;
  if (receiving_) {
    const std::size_t rest = message_length_ - message_filled_;
    message_room_ = LongMessageRoom();
    // The vector keeps the size of the most room it gave, so that each of its
    // bytes is cleared once; it is full when the whole message arrived.
    if (message_.size() < message_filled_ + message_room_) {
      message_.resize(message_filled_ + message_room_);
    }
    room.parts[room.count++] =
        std::span<std::uint8_t>(message_.data() + message_filled_, message_room_);
    if (message_room_ != rest) {
      chunk_room_ = 0;
      return room;
    }
  }
  if (head_ != 0) {
    // What was handed out goes; the unfinished rest moves to the front.
    std::memmove(bytes_.data(), bytes_.data() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  // The rest of the unfinished message, when its length is known, and a chunk.
  chunk_room_ = (expected_ > tail_ ? expected_ - tail_ : 0) + chunk;
  if (bytes_.size() < tail_ + chunk_room_) bytes_.resize(tail_ + chunk_room_);
  room.parts[room.count++] = std::span<std::uint8_t>(bytes_.data() + tail_, chunk_room_);
  return room;
}

void StreamBuffer::CommitRead(std::size_t received) noexcept {
  const std::size_t into_message = std::min(received, message_room_);
  message_filled_ += into_message;
  tail_ += std::min(received - into_message, chunk_room_);
  message_room_ = 0;
  chunk_room_ = 0;
}

}  // namespace shunt::transport
