/*
 * Cuts outgoing stream payloads into count-prefixed chunks and glues received chunks back into
 * payloads, with one defragmenter per stream. Fragment writes the count byte into the payload's
 * own storage and copies every chunk except the last into a fresh buffer with headroom. The
 * trimmed payload then goes out as the final chunk. Add reads the count from the first message of
 * a payload, counts down on each later one, and returns the accumulated buffer when the count
 * reaches zero. KcpFragmentation binds the chunk size and routes each Add to the defragmenter of
 * its stream.
 */
#include "net/modular/protocol/kcp_fragmentation.h"

#include "net/modular/protocol/decimal_text.h"

namespace shunt::protocol {

Result<KcpChunkList, ErrorCode> MessageFragmenter::Fragment(KcpBuffer payload,
                                                            std::uint64_t chunk_size) {
  const std::uint64_t framed = payload.size() + 1;
  // Ceiling division over the framed size. A 1000-byte payload frames to 1001 bytes, which at
  // chunk_size 400 gives 3 chunks of 400, 400 and 201 bytes.
  const std::uint64_t chunks = (framed + chunk_size - 1) / chunk_size;
  if (chunks > kKcpMaxChunks) [[unlikely]] {
    return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, "outgoing message too large");
  }
  *payload.extend_front(1) = static_cast<unsigned char>(chunks - 1);
  KcpChunkList list;
  list.reserve(chunks);
  std::uint64_t offset = 0;
  // The comparison is strictly greater, so a remainder of exactly chunk_size stays in payload and
  // is never copied. A payload that fits one chunk skips the loop entirely.
  while (payload.size() - offset > chunk_size) {
    KcpBuffer chunk = KcpBuffer::with_capacity(kKcpChunkHeadroom + chunk_size, kKcpChunkHeadroom);
    chunk.append(payload.begin() + offset, payload.begin() + offset + chunk_size);
    list.push_back(std::move(chunk));
    offset += chunk_size;
  }
  // At most chunk_size bytes remain after the copied prefix is dropped, and they travel as the
  // last chunk.
  payload.drop_front(offset);
  list.push_back(std::move(payload));
  return list;
}

Result<std::optional<KcpBuffer>> MessageDefragmenter::Add(KcpBuffer chunk) {
  // An empty message carries no count byte and leaves the countdown and buffer untouched.
  if (chunk.empty()) return std::optional<KcpBuffer>();
  // A payload of 3 chunks (count byte 2) completes at its third message. The first message sets
  // remaining_ to 2, and the next two bring it to 0.
  if (!remaining_) {
    remaining_ = chunk.front();
    chunk.drop_front(1);
  } else {
    --*remaining_;
  }
  // The limit is checked on accumulated plus incoming bytes before anything is appended.
  const std::uint64_t size = buffer_.size() + chunk.size();
  if (size > max_message_size_ + framing_allowance_) [[unlikely]] {
    usl::string message("defragmented message of size ");
    AppendDecimal(message, size);
    message.append("B exceeds maximum message size of ");
    AppendDecimal(message, max_message_size_);
    message.append("B");
    return ErrorT<>(std::string_view(message));
  }
  // The first or only chunk is moved in rather than copied.
  if (buffer_.empty()) {
    buffer_ = std::move(chunk);
  } else {
    buffer_.append(chunk.span());
  }
  if (*remaining_ != 0) return std::optional<KcpBuffer>();
  // Resetting makes the next message be read as the start of a new payload.
  remaining_.reset();
  return std::optional<KcpBuffer>(std::move(buffer_));
}

KcpFragmentation::KcpFragmentation(std::uint64_t chunk_size, std::uint64_t max_message_size,
                                   std::uint64_t framing_allowance, std::uint64_t stream_count)
    : chunk_size_(chunk_size),
      defragmenters_(stream_count, MessageDefragmenter(max_message_size, framing_allowance)) {}

Result<KcpFragmentation::Fragments, ErrorCode> KcpFragmentation::Fragment(
    KcpBuffer payload, std::uint64_t stream) const {
  auto chunks = MessageFragmenter::Fragment(std::move(payload), chunk_size_);
  if (chunks.HasError()) [[unlikely]] return chunks.Error();
  return Fragments{stream, std::move(chunks).Value()};
}

}  // namespace shunt::protocol
