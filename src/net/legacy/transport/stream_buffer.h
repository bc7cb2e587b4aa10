#pragma once
// The framing of the legacy TCP streams, without sockets: every message is a
// LEB128 length prefix (1 to 5 bytes, 7-bit groups, least significant first,
// 0x80 on every byte but the last) followed by that many payload bytes.
//
// `StreamBuffer` holds the bytes of one stream that were received and not yet
// handed out, and cuts whole messages from its front. Its owner reads at most
// one chunk into it at a time and only when no whole message is buffered, so
// it never holds more than one unfinished message plus one chunk. One thread
// at a time.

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

  // The next whole message into *out when one is buffered. A refused prefix
  // or length keeps its bytes, so that asking again refuses it again.
  Next TakeMessage(std::uint64_t max_message_size, ByteVector* out);

  // Room for up to `most` bytes at the end; CommitRead keeps the first
  // `received` of them. Every PrepareRead is followed by one CommitRead.
  std::span<std::uint8_t> PrepareRead(std::size_t most);
  void CommitRead(std::size_t received) noexcept;

  // How much to read next: the chunk, or the rest of the unfinished message
  // when that is longer (which never buffers more than that message).
  std::size_t NextReadSize(std::size_t chunk) const noexcept {
    const std::size_t buffered = Buffered();
    const std::size_t rest = expected_ > buffered ? expected_ - buffered : 0;
    return rest > chunk ? rest : chunk;
  }

  bool Empty() const noexcept { return head_ == bytes_.size(); }
  std::size_t Buffered() const noexcept { return bytes_.size() - head_; }

 private:
  ByteVector bytes_;
  std::size_t head_ = 0;  // bytes before it were handed out
  std::size_t read_start_ = 0;
  std::size_t expected_ = 0;  // prefix and payload of the unfinished message
};

}  // namespace shunt::transport
