#pragma once
// The framing of the legacy TCP streams, without sockets: every message is a
// LEB128 length prefix (1 to 5 bytes, 7-bit groups, least significant first,
// 0x80 on every byte but the last) followed by that many payload bytes.
//
// `StreamBuffer` holds the bytes of one stream that were received and not yet
// handed out, and cuts whole messages from its front. Once the prefix of a
// message that has not fully arrived is known, the next read takes the rest
// of that message and one chunk after it: into the buffer, from which the
// whole message is copied out, or, for a long message, straight into the
// message's own vector, which is handed out without a copy. The buffer keeps
// its storage (at most a long message's bound and a chunk) and clears each
// byte of it once. Its owner reads into it only when no whole message is
// buffered, so it holds at most one unfinished message and one read. One
// thread at a time.

#include <cstddef>
#include <cstdint>
#include <span>

#include "net/legacy/transport/transport.h"

namespace shunt::transport {

inline constexpr std::size_t kMaxLengthPrefixBytes = 5;
inline constexpr std::uint64_t kMaxFramedMessageBytes = 0xFFFFFFFFu;

// Writes the prefix of length into out and returns its size (1 to 5).
std::size_t EncodeLengthPrefix(std::uint32_t length,
                               std::uint8_t (&out)[kMaxLengthPrefixBytes]) noexcept;

struct LengthPrefix {
  enum class Status : std::uint8_t {
    kIncomplete,  // the bytes end inside the prefix
    kTooLarge,    // five bytes that do not end it, or a value beyond 32 bits
    kComplete,
  };
  Status status = Status::kIncomplete;
  std::uint8_t size = 0;  // bytes of the prefix, when complete
  std::uint32_t length = 0;
};

LengthPrefix DecodeLengthPrefix(std::span<const std::uint8_t> bytes) noexcept;

class StreamBuffer {
 public:
  enum class Outcome : std::uint8_t {
    kNeedMore,         // no whole message is buffered
    kMessage,          // one was moved out
    kTooLargePrefix,   // the prefix cannot be a length of at most 2^32 - 1
    kTooLargeMessage,  // the length exceeds the maximum; see declared_length
  };
  struct Next {
    Outcome outcome = Outcome::kNeedMore;
    std::uint64_t declared_length = 0;
  };

  // Where one read puts what arrives, filled in order.
  struct Room {
    std::span<std::uint8_t> parts[2];
    std::size_t count = 0;
    std::span<const std::span<std::uint8_t>> Parts() const { return {parts, count}; }
  };

  // Messages (prefix and payload) longer than this that have not fully
  // arrived are received straight into their own vector: its room costs a
  // clear, where a buffered message would cost a copy of every byte.
  static constexpr std::size_t kLongMessageBytes = 16384;
  // A long message still arriving gets room for at most this much, or for as
  // much as it holds already when that is more, per read: the memory it takes
  // grows with the bytes that arrived, not with the length its prefix claims.
  static constexpr std::size_t kLongMessageReadAheadBytes = 65536;
  // A message of at most this length gets room for all of its rest at once,
  // as the buffer would give it.
  static constexpr std::size_t kWholeRestBytes = 262144;

  // The next whole message into *out when one is buffered. A refused prefix
  // or length keeps its bytes, so that asking again refuses it again.
  Next TakeMessage(std::uint64_t max_message_size, ByteVector* out);

  // Room for one read: the rest of the message still arriving (a long one's
  // within its read-ahead), then, unless a long message takes all of it,
  // `chunk` bytes for what follows. CommitRead keeps the first `received`
  // bytes of the room. Every PrepareRead is followed by one CommitRead.
  Room PrepareRead(std::size_t chunk);
  void CommitRead(std::size_t received) noexcept;

  bool Empty() const noexcept { return head_ == tail_ && !receiving_; }
  // Bytes received and not handed out, prefixes of long messages still
  // arriving not counted.
  std::size_t Buffered() const noexcept { return (tail_ - head_) + message_filled_; }

 private:
  // Starts receiving a long message, taking every buffered byte of it.
  void StartLongMessage(std::size_t prefix_size, std::uint32_t length);
  // The room the next read of a long message gets in its vector.
  std::size_t LongMessageRoom() const noexcept;

  // bytes_[head_, tail_) were received and not handed out; the rest of
  // bytes_ is room for reads.
  ByteVector bytes_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  // Prefix and payload of the unfinished message at head_, once known.
  std::size_t expected_ = 0;
  std::size_t chunk_room_ = 0;  // of the prepared read, in bytes_

  // A long message still arriving: its payload's first message_filled_ bytes
  // are in message_, the rest of message_ is room (message_room_ bytes of it
  // given to the prepared read). While it arrives nothing else is buffered.
  bool receiving_ = false;
  ByteVector message_;
  std::size_t message_length_ = 0;
  std::size_t message_filled_ = 0;
  std::size_t message_room_ = 0;
};

}  // namespace shunt::transport
