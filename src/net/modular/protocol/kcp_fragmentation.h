#pragma once
// Chunking of the KCP protocol's packed stream payloads. A KCP stream takes
// at most 127 segments per message, so a larger payload M travels as the
// byte string [k] ++ M (k = chunk count − 1, at most 255) cut into chunks of
// chunk_size bytes, each one KCP message on the same stream; only the last
// chunk may be shorter. The stream is reliable and ordered, so the count
// byte is all the framing the receiver needs.
//
// MessageFragmenter cuts on the sending side, one MessageDefragmenter per
// stream glues on the receiving side, and KcpFragmentation (owned by the KCP
// protocol) holds the chunk size and the defragmenters. A payload that fits
// one chunk is never copied on either side. No locks: the owning
// connection serialises every call.

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "foundation/small_devector.h"
#include "net/core/error_codes.h"

namespace shunt::protocol {

using KcpBuffer = usl::small_devector<unsigned char>;
using KcpChunkList = std::vector<KcpBuffer, usl::allocator<KcpBuffer>>;

// Most chunks one payload may take: the count byte holds chunks − 1.
inline constexpr std::uint64_t kKcpMaxChunks = 256;
// Free bytes in front of every copied chunk, for lower layers' headers.
inline constexpr std::size_t kKcpChunkHeadroom = 256;

class MessageFragmenter {
 public:
  // The chunks of `payload` (whose own storage becomes the last chunk);
  // PAYLOAD "outgoing message too large" when it needs more than 256 chunks.
  // chunk_size is at least 1.
  static Result<KcpChunkList, ErrorCode> Fragment(KcpBuffer payload, std::uint64_t chunk_size);
};

class MessageDefragmenter {
 public:
  // A payload may hold max_message_size bytes plus framing_allowance bytes
  // that travel with the largest message (its flow-control header, type byte
  // and what compression may add); the refusal names max_message_size.
  explicit MessageDefragmenter(std::uint64_t max_message_size, std::uint64_t framing_allowance = 0)
      : max_message_size_(max_message_size), framing_allowance_(framing_allowance) {}

  // Takes the next KCP message of the stream; yields the payload once its
  // last chunk arrived. Fails (message only) when the payload would exceed
  // the limit; the defragmenter is then unusable.
  Result<std::optional<KcpBuffer>> Add(KcpBuffer chunk);

 private:
  std::uint64_t max_message_size_;
  std::uint64_t framing_allowance_;
  std::optional<std::uint8_t> remaining_;
  KcpBuffer buffer_;
};

class KcpFragmentation {
 public:
  struct Fragments {
    std::uint64_t stream;
    KcpChunkList chunks;
  };

  // Each stream's defragmenter gets max_message_size and framing_allowance.
  KcpFragmentation(std::uint64_t chunk_size, std::uint64_t max_message_size,
                   std::uint64_t framing_allowance, std::uint64_t stream_count);

  Result<Fragments, ErrorCode> Fragment(KcpBuffer payload, std::uint64_t stream) const;
  // The stream index must be below the stream count.
  Result<std::optional<KcpBuffer>> Add(KcpBuffer message, std::uint64_t stream) {
    return defragmenters_[stream].Add(std::move(message));
  }

  std::uint64_t chunk_size() const { return chunk_size_; }

 private:
  std::uint64_t chunk_size_;
  std::vector<MessageDefragmenter, usl::allocator<MessageDefragmenter>> defragmenters_;
};

}  // namespace shunt::protocol
