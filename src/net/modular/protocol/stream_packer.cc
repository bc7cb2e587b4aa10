/*
 * Gathers outgoing messages per stream into one buffer that has front room kept ahead of it. Pack
 * adds to a buffer. FlushOne optionally compresses the buffer and hands it to the output, and the
 * pending-byte and oldest-time totals are rebuilt after each flush. On receipt, Unpack
 * decompresses with the stream's own context when the type's compressed bit is set. It then splits
 * length-prefixed records into views of one owned payload.
 */
#include "net/modular/protocol/stream_packer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "foundation/bit_codec.h"
#include "metrics/catalogue.h"
#include "net/modular/protocol/decimal_text.h"
#include "net/modular/protocol/flow_control.h"

namespace shunt::protocol {
namespace {

using VoidResult = Result<result_detail::PlaceholderT, ErrorCode>;

// This is the longest LEB128 encoding of a 64-bit value.
constexpr std::size_t kMaxVarintSize = 10;
// Room in front of a stream's messages: the head-room of an uncompressed
// payload and the length the first message gets once a second one follows.
constexpr std::size_t kStreamFrontRoom = StreamPacker::kUncompressedHeadroom + kMaxVarintSize;

StreamPacker::DirectionMode ModeFor(bool untyped,
                                    const std::optional<StreamPacker::Compression>& compression) {
  if (untyped) return StreamPacker::DirectionMode::kUntyped;
  return compression ? StreamPacker::DirectionMode::kTypedCompressed
                     : StreamPacker::DirectionMode::kTyped;
}

// Writes value as LEB128 at `at` (room for kMaxVarintSize bytes); returns the
// length.
std::size_t WriteLength(std::uint64_t value, unsigned char* at) {
  BitWriter writer(at, kMaxVarintSize);
  writer.WriteVarint64(value);
  return writer.byte_index();
}

// The length's size is known only after encoding it, so it is written to a stack buffer and then
// copied into the front room.
void PrependLength(StreamPacker::Buffer& buffer, std::uint64_t value) {
  unsigned char bytes[kMaxVarintSize];
  const std::size_t size = WriteLength(value, bytes);
  std::memcpy(buffer.extend_front(size), bytes, size);
}

// A typed payload copied gets the front room of a stream's buffer, so that it
// leaves as a payload handed on from that buffer would.
StreamPacker::Buffer CopyWithHeadroom(std::span<const unsigned char> first,
                                      std::span<const unsigned char> second = {},
                                      std::size_t front_room = StreamPacker::kUncompressedHeadroom) {
  auto copy = StreamPacker::Buffer::with_capacity(front_room + first.size() + second.size(),
                                                  front_room);
  copy.append(first.begin(), first.end());
  copy.append(second.begin(), second.end());
  return copy;
}

ErrorT<ErrorCode> DeserializeError() {
  return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, "failed to deserialize: invalid data");
}

}  // namespace

StreamPacker::StreamPacker(bool untyped, bool continuous_compression,
                           std::optional<Compression> receive, std::optional<Compression> send,
                           InternalMetrics& metrics, Output output, std::uint64_t stream_count,
                           std::uint64_t max_message_size)
    : receive_mode_(ModeFor(untyped, receive)),
      send_mode_(ModeFor(untyped, send)),
      zstd_mode_(continuous_compression ? compression::ZstdMode::kStream
                                        : compression::ZstdMode::kFrame),
      metrics_(metrics),
      output_(std::move(output)),
      max_message_size_(max_message_size),
      scratch_(compression::MakeOutputWindow()) {
  // Each stream's zstd memory budget is an even share of the window: 8 MiB over 4 streams gives 2
  // MiB each. All contexts share scratch_ as their external window.
  EnableMetricGroup(std::span<MetricInstance>(metrics.data(), metrics.size()),
                    metric_groups::stream_packer);
  pending_.resize(stream_count);
  streams_.reserve(stream_count);
  compression::ZstdContextParameters parameters;
  parameters.compression_level = send ? send->compression_level : 0;
  parameters.use_external_window = true;
  parameters.external_window = scratch_.span();
  parameters.compression_memory_budget =
      send ? static_cast<std::uint32_t>(send->max_window_size_bytes / stream_count) : 0;
  parameters.decompression_memory_budget =
      receive ? static_cast<std::uint32_t>(receive->max_window_size_bytes / stream_count) : 0;
  for (std::uint64_t i = 0; i < stream_count; ++i) {
    streams_.push_back({compression::ZstdContext::Create(zstd_mode_, parameters), Buffer{}, 0});
  }
}

StreamPacker::~StreamPacker() = default;

VoidResult StreamPacker::Pack(std::uint64_t key, std::span<const unsigned char> prefix,
                              std::span<const unsigned char> body, std::int64_t now_ns) {
  const std::uint64_t length = prefix.size() + body.size();
  // In untyped mode nothing is buffered, and the caller's key goes out as the stream.
  if (send_mode_ == DirectionMode::kUntyped) {
    output_(CopyWithHeadroom(prefix, body), key, PayloadType::kSingle);
    return {};
  }
  const std::uint64_t index = StreamIndex(key);
  StreamState& stream = streams_[index];
  StreamPending& pending = pending_[index];
  // A stream that already holds bytes is flushed before its total would pass half the maximum
  // message size. With a 1 MiB maximum, 400 KiB waiting plus a 200 KiB message gives 600 KiB,
  // which is over 512 KiB. An empty stream takes a message of any size.
  if (pending.pending_bytes != 0 && pending.pending_bytes + length > max_message_size_ / 2) {
    VoidResult flushed = FlushStream(index);
    if (flushed.HasError()) return flushed;
  }
  if (stream.buffer.capacity() == 0) {
    // Sized like the stream's last payload (which usually predicts the next)
    // up to 64 KiB, a larger run of messages growing it; from 1 KiB on a
    // power of two, the sizes whose blocks the allocator keeps for reuse.
    constexpr std::uint64_t kLargestGuess = 65536;
    // For example, a 100-byte message after a 3000-byte payload gives 138 + max(110, 3000) = 3138,
    // which rounds up to 4096. A 20-byte message with no history gives 168, which is left as is.
    std::uint64_t capacity =
        kStreamFrontRoom +
        std::max(length + kMaxVarintSize, std::min(stream.last_flushed, kLargestGuess));
    if (capacity > 1024 && capacity <= 2 * kLargestGuess) capacity = std::bit_ceil(capacity);
    stream.buffer = Buffer::with_capacity(capacity, kStreamFrontRoom);
  }
  // The first message went in without a length. When a second one arrives, the buffer holds just
  // that message, so its size is that length, and it is written into the front room.
  if (stream.count == 1) PrependLength(stream.buffer, stream.buffer.size());
  // One reservation for the length, the prefix and the body.
  unsigned char* at = stream.buffer.extend_back(kMaxVarintSize + length);
  const std::size_t length_size = stream.count >= 1 ? WriteLength(length, at) : 0;
  at += length_size;
  // The prefix is mostly the one-byte flow-control header.
  if (prefix.size() == 1) {
    *at = prefix.front();
  } else if (!prefix.empty()) {
    std::memcpy(at, prefix.data(), prefix.size());
  }
  if (!body.empty()) std::memcpy(at + prefix.size(), body.data(), body.size());
  // The reservation assumed a 10-byte length. A 300-byte message needs 2, so 8 bytes are given
  // back.
  stream.buffer.drop_back(kMaxVarintSize - length_size);
  ++stream.count;
  // This adds the stream's growth, including any length just prepended in front.
  total_pending_bytes_ += stream.buffer.size() - pending.pending_bytes;
  pending.pending_bytes = stream.buffer.size();
  if (!pending.first_message_time_ns) pending.first_message_time_ns = now_ns;
  if (!earliest_pending_time_) earliest_pending_time_ = now_ns;
  return {};
}

VoidResult StreamPacker::PackAndFlush(std::uint64_t key, std::span<const unsigned char> prefix,
                                      std::span<const unsigned char> body, std::int64_t now_ns) {
  // Untyped Pack already sends the message at once.
  if (send_mode_ == DirectionMode::kUntyped) return Pack(key, prefix, body, now_ns);
  const std::uint64_t index = StreamIndex(key);
  // Nothing waits, so the totals stay as they are.
  if (send_mode_ == DirectionMode::kTyped && streams_[index].count == 0) {
    if (parts_output_) {
      const std::span<const unsigned char> parts[] = {prefix, body};
      parts_output_(parts, index, PayloadType::kSingle);
    } else {
      output_(CopyWithHeadroom(prefix, body, kStreamFrontRoom), index, PayloadType::kSingle);
    }
    return {};
  }
  VoidResult packed = Pack(key, prefix, body, now_ns);
  if (packed.HasError()) return packed;
  return FlushStream(index);
}

VoidResult StreamPacker::FlushOne(std::uint64_t index) {
  StreamState& stream = streams_[index];
  // A stream that holds only empty messages still sends them.
  if (stream.count == 0) return {};
  // Pending accounting is cleared before the send. The totals are rebuilt by the caller,
  // FlushStream or FlushAll.
  pending_[index] = StreamPending{};
  std::uint8_t type = stream.count < 2 ? 0 : kMultipleBit;
  std::optional<Buffer> payload;
  if (send_mode_ == DirectionMode::kTypedCompressed) {
    Result<Buffer> compressed = stream.context.Compress(stream.buffer.span());
    if (compressed.HasError()) [[unlikely]] {
      // On failure the stream's messages are discarded, so the next flush starts empty.
      stream.buffer.clear();
      stream.count = 0;
      return ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT, compressed.Error().message);
    }
    const std::size_t size = stream.buffer.size();
    const std::size_t compressed_size = compressed.Value().size();
    double ratio = 1.0;
    // The compressed form is kept when it is smaller. In stream mode it is always kept, even when
    // larger.
    if (compressed_size < size || zstd_mode_ == compression::ZstdMode::kStream) {
      // Negative (wrapping) when compression made the payload larger.
      metrics_.Resolve(metric_handles::stream_packer::stream_packer_compression_bytes_saved)
          .Add(static_cast<std::uint64_t>(size) - compressed_size);
      ratio = size != 0 ? static_cast<double>(compressed_size) / static_cast<double>(size) : 1.0;
      payload = std::move(compressed).Value();
      type |= kCompressedBit;
    }
    // This is a moving average weighting each flush by one eighth: 1.0 followed by a ratio of 0.5
    // gives 0.9375. A frame that did not shrink counts as 1.0.
    ratio_estimate_ = ratio_estimate_ * 7 * 0.125 + ratio * 0.125;
    metrics_.Resolve(metric_handles::stream_packer::stream_packer_compression_ratio_estimate)
        .Set(ratio_estimate_);
  }
  if (!payload) {
    // The buffer is handed on whole only if its front room still meets the uncompressed head-room.
    // Otherwise it is copied into a buffer with full front room.
    if (stream.buffer.front_room() >= kUncompressedHeadroom) {
      stream.last_flushed = stream.buffer.size();
      payload = std::move(stream.buffer);
    } else {
      payload = CopyWithHeadroom(stream.buffer.span(), {}, kStreamFrontRoom);
    }
  }
  stream.count = 0;
  stream.buffer.clear();
  output_(std::move(*payload), index, static_cast<PayloadType>(type));
  return {};
}

// Scans every stream, because a flush can remove the stream that held the oldest message.
void StreamPacker::RecomputeTotals() {
  earliest_pending_time_.reset();
  total_pending_bytes_ = 0;
  for (const StreamPending& pending : pending_) {
    total_pending_bytes_ += pending.pending_bytes;
    if (pending.first_message_time_ns &&
        (!earliest_pending_time_ || *pending.first_message_time_ns < *earliest_pending_time_)) {
      earliest_pending_time_ = pending.first_message_time_ns;
    }
  }
}

VoidResult StreamPacker::FlushStream(std::uint64_t stream) {
  VoidResult result = FlushOne(stream);
  RecomputeTotals();
  return result;
}

VoidResult StreamPacker::FlushAll() {
  VoidResult result;
  // Stops at the first failed flush, but the totals are rebuilt in any case.
  for (std::uint64_t i = 0; i < streams_.size() && !result.HasError(); ++i) result = FlushOne(i);
  RecomputeTotals();
  return result;
}

std::optional<std::uint64_t> StreamPacker::StreamToFlush(std::uint64_t threshold) const {
  if (total_pending_bytes_ < threshold) return std::nullopt;
  // Stream 0 is the starting candidate, so when nothing beats it, 0 is returned. For example, with
  // pending sizes {500 at t=5, 500 at t=3}, stream 1 wins the tie.
  std::uint64_t best = 0;
  for (std::uint64_t i = 1; i < pending_.size(); ++i) {
    const StreamPending& candidate = pending_[i];
    const StreamPending& current = pending_[best];
    if (candidate.pending_bytes > current.pending_bytes ||
        (candidate.pending_bytes == current.pending_bytes && candidate.first_message_time_ns &&
         (!current.first_message_time_ns ||
          *candidate.first_message_time_ns < *current.first_message_time_ns))) {
      best = i;
    }
  }
  return best;
}

Result<StreamPacker::UnpackedMessages, ErrorCode> StreamPacker::Unpack(Buffer payload,
                                                                        std::uint64_t stream,
                                                                        PayloadType type) {
  UnpackedMessages result;
  const auto bits = static_cast<std::uint8_t>(type);
  // A compressed bit is acted on only in compressed receive mode. Otherwise the payload is split
  // as it is.
  if (receive_mode_ == DirectionMode::kTypedCompressed && (bits & kCompressedBit) != 0) {
    if (stream >= streams_.size()) [[unlikely]] {
      usl::string message("bad stream ID ");
      AppendDecimal(message, stream);
      return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, std::move(message));
    }
    // A single message may be the largest permitted plus its flow-control
    // header.
    Result<Buffer> decompressed = streams_[stream].context.Decompress(
        payload.span(), max_message_size_ + kLongFlowControlHeaderSize);
    if (decompressed.HasError()) {
      return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, decompressed.Error().message);
    }
    payload = std::move(decompressed).Value();
  }
  result.payload = std::move(payload);
  const std::span<const unsigned char> bytes = result.payload.span();
  // An untyped payload, or one without the multiple bit, is a single message covering all its
  // bytes.
  if (receive_mode_ == DirectionMode::kUntyped || (bits & kMultipleBit) == 0) {
    result.messages.push_back(bytes);
    return result;
  }
  std::size_t position = 0;
  while (position < bytes.size()) {
    BitReader reader(bytes.subspan(position));
    const std::uint64_t length = reader.ReadVarint64();
    position += reader.byte_index();
    // The check is written as length > remaining so the addition cannot overflow. For example,
    // bytes [3,a,b,c,2,d,e] split into "abc" and "de". An empty multiple payload yields no
    // messages.
    if (reader.error() || length > bytes.size() - position) [[unlikely]] return DeserializeError();
    result.messages.push_back(bytes.subspan(position, length));
    position += length;
  }
  return result;
}

Result<StreamPacker::UnpackedMessages, ErrorCode> StreamPacker::UnpackWithTypeByte(
    Buffer payload, std::uint64_t stream) {
  PayloadType type = PayloadType::kSingle;
  // An empty payload carries no type byte and is taken as a single empty message.
  if (receive_mode_ != DirectionMode::kUntyped && !payload.empty()) {
    type = static_cast<PayloadType>(payload.front());
    payload.drop_front(1);
  }
  return Unpack(std::move(payload), stream, type);
}

}  // namespace shunt::protocol
