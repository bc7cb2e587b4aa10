/*
 * Encodes and decodes length-prefixed TCP frames, each a varint body length of up to five bytes
 * followed by the body. These frames carry data and the bit-packed handshake request and response.
 * The readers return the size of a complete frame, zero while the frame is incomplete, or an error
 * for a frame over the size limit or a malformed handshake. FrameAssembler hands out receive room.
 * Once own frames are enabled, SeparateTail runs after each Commit and moves a large frame into a
 * buffer of its own; ReadRoom and NextRoom then direct reads into that buffer until the frame is
 * whole. The functions at the end enable the TCP metric groups and resolve their instances.
 */
#include "net/modular/connection/tcp_framing.h"

#include <algorithm>
#include <cstring>

namespace shunt::connection {
namespace {

constexpr std::string_view kSerializeFailure = "failed to serialize: invalid data";
constexpr std::string_view kDeserializeFailure = "failed to deserialize: invalid data";
// A 32-bit length needs at most five 7-bit groups.
constexpr std::size_t kMaxPrefixSize = 5;
// Seven reserved bits and the TLS bit make one byte, followed by one byte of stream count and
// eight bytes of connection id: 1 + 1 + 8 = 10.
constexpr std::size_t kRequestBodySize = 10;

// Appends prefix and body, the body written by fill into exactly body_size
// bytes; on a writer fault the appended bytes are removed again.
template <class Fill>
FrameStatus AppendFrame(ByteBuffer& buffer, std::uint32_t body_size, Fill&& fill) {
  const std::size_t prefix_size = VarintSize32(body_size);
  // Prefix and body are reserved in one extend_back, and the writer is bounded to the body bytes.
  unsigned char* frame = buffer.extend_back(prefix_size + body_size);
  EncodeVarint32(body_size, frame);
  BitWriter writer(frame + prefix_size, body_size);
  fill(writer);
  // A body shorter than announced is rejected like an overflow, because the prefix already
  // promises body_size bytes.
  if (writer.error() || writer.BytesUsed() != body_size) [[unlikely]] {
    // The whole frame is removed, which leaves the buffer as it was before the call.
    buffer.drop_back(prefix_size + body_size);
    return FrameStatus::FromError(ErrorT<>(kSerializeFailure));
  }
  return {};
}

FrameStatus Malformed() { return FrameStatus::FromError(ErrorT<>(kDeserializeFailure)); }

}  // namespace

namespace framing_detail {

bool ReadFramePrefix(ByteSpan buffer, std::uint32_t* body_size, std::size_t* prefix_size) {
  std::uint64_t length = 0;
  std::size_t used = 0;
  while (used < buffer.size() && used < kMaxPrefixSize) {
    const unsigned char byte = buffer[used];
    // Each byte carries 7 length bits, least significant group first, and a set top bit means
    // another byte follows. Example: 0x96 0x01 gives 0x16 + (1 << 7) = 150 with a 2-byte prefix.
    length |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * used);
    ++used;
    // The fifth byte ends the prefix whatever its top bit is.
    if (byte < 0x80 || used == kMaxPrefixSize) {
      *body_size = static_cast<std::uint32_t>(length);  // bits beyond 32 dropped
      *prefix_size = used;
      return true;
    }
  }
  // Returns false only when the buffer ends before the prefix does, and the outputs are then left
  // untouched.
  return false;
}

Result<std::optional<std::uint32_t>> ReadFrameLength(ByteSpan buffer,
                                                     std::uint64_t max_message_size,
                                                     std::size_t* prefix_size) {
  std::uint32_t body_size = 0;
  std::size_t used = 0;
  if (!ReadFramePrefix(buffer, &body_size, &used)) return std::optional<std::uint32_t>();
  // The limit is checked as soon as the prefix is read, so an oversized frame fails before any of
  // its body arrives.
  if (body_size > max_message_size) [[unlikely]] {
    usl::string message = "TCP message of size ";
    message.append(std::to_string(body_size)).append("B exceeds the maximum message size of ");
    message.append(std::to_string(max_message_size)).append("B");
    return ErrorT<>(std::string_view(message));
  }
  // nullopt means more bytes are needed; prefix_size is written only for a complete frame.
  if (buffer.size() - used < body_size) return std::optional<std::uint32_t>();
  *prefix_size = used;
  return std::optional<std::uint32_t>(body_size);
}

}  // namespace framing_detail

FrameStatus WriteDataFrame(ByteBuffer& buffer, ByteSpan payload) {
  // A single payload goes through the parts path as a one-element span.
  return WriteDataFrameParts(buffer, std::span<const ByteSpan>(&payload, 1));
}

FrameStatus WriteDataFrameParts(ByteBuffer& buffer, std::span<const ByteSpan> parts) {
  std::uint64_t total = 0;
  // The parts are summed in 64 bits, so many large parts cannot wrap around before the limit
  // check.
  for (const ByteSpan part : parts) total += part.size();
  if (total > kMaxFrameLength) [[unlikely]] {
    return FrameStatus::FromError(ErrorT<>(kSerializeFailure));
  }
  const auto size = static_cast<std::uint32_t>(total);
  const std::size_t prefix_size = VarintSize32(size);
  // One extend_back covers the prefix and every part, and the parts are then copied back to back.
  unsigned char* at = buffer.extend_back(prefix_size + size);
  EncodeVarint32(size, at);
  at += prefix_size;
  for (const ByteSpan part : parts) {
    // Empty parts are skipped, so memcpy is never given an empty part's pointer.
    if (part.empty()) continue;
    std::memcpy(at, part.data(), part.size());
    at += part.size();
  }
  return {};
}

FrameStatus WriteHandshakeRequest(ByteBuffer& buffer, TcpHandshakeRequest& request) {
  // The caller's request is modified, so every encoded request carries zero reserved bits.
  request.reserved = 0;
  // The body is always ten bytes, and AppendFrame fails unless the writes fill exactly that.
  return AppendFrame(buffer, kRequestBodySize, [&](BitWriter& writer) {
    writer.WriteBits<7>(request.reserved);
    writer.WriteBool(request.tls);
    writer.WriteUint8(request.stream_count);
    writer.WriteUint64(request.connection_id);
  });
}

FrameStatus WriteHandshakeResponse(ByteBuffer& buffer, const TcpHandshakeResponse& response) {
  // The body is one flag byte, plus one byte and the text on refusal: a 5-character text gives 7
  // bytes.
  const std::uint64_t body_size = response.error ? 2 + response.error->text.size() : 1;
  if (body_size > kMaxFrameLength) [[unlikely]] {
    return FrameStatus::FromError(ErrorT<>(kSerializeFailure));
  }
  return AppendFrame(buffer, static_cast<std::uint32_t>(body_size), [&](BitWriter& writer) {
    // The reserved bits are written as zero, and the bit after them marks a refusal.
    writer.WriteBits<7>(0);
    writer.WriteBool(response.error.has_value());
    if (response.error) {
      writer.WriteUint8(0);
      writer.WriteBytes(response.error->text);
    }
  });
}

FrameSize ReadDataFrame(ByteSpan buffer, std::uint64_t max_message_size,
                        std::optional<ByteSpan>& payload) {
  // payload is cleared first, so it is set only for a complete frame.
  payload.reset();
  std::size_t prefix_size = 0;
  auto length = framing_detail::ReadFrameLength(buffer, max_message_size, &prefix_size);
  if (!length) return std::move(length).Error();
  // Zero consumed bytes mean the frame is incomplete; the caller reads more and calls again.
  if (!length.Value()) return std::size_t{0};
  // The payload is a view into buffer and stays valid only while those bytes stay in place.
  payload.emplace(buffer.subspan(prefix_size, *length.Value()));
  // The whole frame size is returned so the caller can drop the prefix and the body together.
  return prefix_size + *length.Value();
}

FrameSize ReadHandshakeRequest(ByteSpan buffer, std::uint64_t max_message_size,
                               std::optional<TcpHandshakeRequest>& request) {
  request.reset();
  std::size_t prefix_size = 0;
  auto length = framing_detail::ReadFrameLength(buffer, max_message_size, &prefix_size);
  if (!length) return std::move(length).Error();
  if (!length.Value()) return std::size_t{0};
  const std::uint32_t body_size = *length.Value();
  BitReader reader(buffer.data() + prefix_size, body_size);
  TcpHandshakeRequest decoded;
  // Any nonzero reserved bit is recorded as 1 instead of keeping the raw bits.
  decoded.reserved = reader.ReadBits<7>() != 0 ? 1 : 0;
  decoded.tls = reader.ReadBool();
  decoded.stream_count = reader.ReadUint8();
  decoded.connection_id = reader.ReadUint64();
  // A body shorter or longer than these fields is malformed; trailing bytes are not ignored.
  if (reader.error() || reader.BytesConsumed() != body_size) return Malformed().Error();
  // request is assigned only after the checks, so it stays empty after any error.
  request = decoded;
  return prefix_size + body_size;
}

FrameSize ReadHandshakeResponse(ByteSpan buffer, std::uint64_t max_message_size,
                                std::optional<TcpHandshakeResponse>& response) {
  response.reset();
  std::size_t prefix_size = 0;
  auto length = framing_detail::ReadFrameLength(buffer, max_message_size, &prefix_size);
  if (!length) return std::move(length).Error();
  if (!length.Value()) return std::size_t{0};
  const std::uint32_t body_size = *length.Value();
  BitReader reader(buffer.data() + prefix_size, body_size);
  TcpHandshakeResponse decoded;
  decoded.reserved = reader.ReadBits<7>() != 0 ? 1 : 0;
  // A set refusal bit is followed by one reserved byte and then the text, which takes every
  // remaining byte.
  if (reader.ReadBool()) {
    TcpHandshakeResponse::Refusal refusal;
    refusal.reserved = reader.ReadUint8() != 0;
    refusal.text = reader.ReadRemaining();
    decoded.error = refusal;
  }
  // Without a refusal, the body must be exactly the one flag byte.
  if (reader.error() || reader.BytesConsumed() != body_size) return Malformed().Error();
  response = decoded;
  return prefix_size + body_size;
}

void FrameAssembler::EnableOwnFrames(std::uint64_t max_message_size) {
  // A second call does nothing, so the first call fixes the size limit.
  if (own_frames_) return;
  own_frames_ = true;
  max_message_size_ = max_message_size;
  // The bytes already buffered are scanned again from the start, so a large frame among them can
  // still move to its own buffer.
  scanned_ = 0;
  SeparateTail();
}

std::span<unsigned char> FrameAssembler::ReadRoom(std::size_t read_step) {
  next_room_ = 0;
  if (own_open_) {
    // Reads into the own buffer never pass the frame's end, so bytes of the next frame always land
    // in the shared buffer.
    const std::size_t missing = own_size_ - own_.size();
    own_room_ = 0;
    if (missing == 0) return {};
    // The buffer grows by at most the bytes it already holds, and never by more than the missing
    // bytes. Example: with 64 KiB held and 1 MiB missing, 64 KiB more is reserved.
    if (own_.back_room() == 0) own_.reserve_back(std::min(missing, own_.size()));
    own_room_ = std::min(missing, own_.back_room());
    return {own_.end(), own_room_};
  }
  if (probe_ && buffer_.empty()) {
    // Room for a frame like the last one and the next prefix: a frame at the
    // front of the shared buffer becomes its own buffer.
    const std::size_t like_last = std::min<std::size_t>(last_own_size_, own_frame_first_step_);
    buffer_.reserve_back(std::max(read_step, like_last + 2 * kProbeSize));
    return {buffer_.end(), buffer_.back_room()};
  }
  buffer_.reserve_back(read_step);
  // While probe_ is set, a read gets at most kProbeSize bytes of room; the next Commit into the
  // shared buffer clears probe_.
  return {buffer_.end(), probe_ ? std::min(kProbeSize, buffer_.back_room()) : buffer_.back_room()};
}

std::span<unsigned char> FrameAssembler::NextRoom() {
  next_room_ = 0;
  // This room is offered only when the room from ReadRoom reaches exactly to the frame's end, so
  // one read can finish the frame and start the next one.
  if (!own_open_ || own_room_ == 0 || own_.size() + own_room_ != own_size_) return {};
  // The bytes after the frame follow what the shared buffer holds before it.
  buffer_.reserve_back(kProbeSize);
  next_room_ = kProbeSize;
  return {buffer_.end(), next_room_};
}

void FrameAssembler::Commit(std::size_t count) {
  if (own_open_) {
    // The bytes fill the own room first, and only the overflow, up to next_room_, goes to the
    // shared buffer. Both rooms are used up by this Commit.
    const std::size_t to_own = std::min(count, own_room_);
    own_.extend_back(to_own);
    own_room_ = 0;
    const std::size_t after = std::min(count - to_own, next_room_);
    next_room_ = 0;
    if (after != 0) {
      buffer_.extend_back(after);
      probe_ = false;
    }
    return;
  }
  buffer_.extend_back(count);
  probe_ = false;
  // Each Commit scans again from scanned_, so frames that were already checked are not read again.
  if (own_frames_) SeparateTail();
}

void FrameAssembler::SeparateTail() {
  // While a frame is open, scanning waits.
  if (own_open_) return;
  for (;;) {
    const ByteSpan rest(buffer_.data() + scanned_, buffer_.size() - scanned_);
    std::uint32_t body_size = 0;
    std::size_t prefix_size = 0;
    if (!framing_detail::ReadFramePrefix(rest, &body_size, &prefix_size)) return;
    // Delivery refuses a frame over the limit.
    if (body_size > max_message_size_) return;
    // arrived counts every byte after the prefix, which can include following frames.
    const std::size_t arrived = rest.size() - prefix_size;
    // Only a frame at the front of the shared buffer can take over that buffer without copying,
    // and more than kProbeSize of its bytes must already be there.
    if (scanned_ == 0 && body_size >= own_frame_size_ && arrived > kProbeSize &&
        FitsAsOwn(prefix_size, body_size)) {
      TakeSharedAsOwn(prefix_size, body_size);
      return;
    }
    if (arrived >= body_size) {
      // A complete frame stays in the shared buffer for delivery, and scanning moves past it.
      scanned_ += prefix_size + body_size;
      continue;
    }
    // A small incomplete frame waits in the shared buffer.
    if (body_size < own_frame_size_) return;
    // Otherwise the arrived bytes are copied into a new buffer whose capacity is at least those
    // bytes and otherwise the frame's first step.
    own_ = ByteBuffer::with_capacity(
        std::max(arrived, std::min<std::size_t>(body_size, own_frame_first_step_)), 0);
    own_.append(rest.subspan(prefix_size));
    // The prefix is dropped together with the partial body, and before_own_ records how many bytes
    // of complete frames precede it in the shared buffer.
    buffer_.drop_back(rest.size());
    own_size_ = body_size;
    last_own_size_ = body_size;
    before_own_ = scanned_;
    own_open_ = true;
    probe_ = true;
    return;
  }
}

bool FrameAssembler::FitsAsOwn(std::size_t prefix_size, std::uint32_t body_size) const {
  // Room for as much of the frame as a buffer of its own would start with,
  // and not so much more that the frame would keep a large buffer alive
  // for as long as the receiver keeps the frame.
  const std::size_t first = std::min<std::size_t>(body_size, own_frame_first_step_);
  // Both bounds use the buffer's whole capacity, so the bytes already held count toward the room.
  return buffer_.size() + buffer_.back_room() >= prefix_size + first &&
         buffer_.capacity() <= 2 * (std::size_t{body_size} + prefix_size + 2 * kProbeSize);
}

void FrameAssembler::TakeSharedAsOwn(std::size_t prefix_size, std::uint32_t body_size) {
  // Called only with scanned_ == 0, so the buffer starts with this frame's prefix.
  const std::size_t arrived = buffer_.size() - prefix_size;
  ByteBuffer after;
  // Bytes past the frame's end are moved into a fresh shared buffer before the old buffer becomes
  // the frame's own.
  if (arrived > body_size) {
    const std::size_t extra = arrived - body_size;
    after.append(buffer_.end() - extra, buffer_.end());
    buffer_.drop_back(extra);
  }
  own_ = std::move(buffer_);
  // Only the prefix is dropped; the body stays where it is, so no body bytes are copied.
  own_.drop_front(prefix_size);
  buffer_ = std::move(after);
  own_size_ = body_size;
  last_own_size_ = body_size;
  before_own_ = 0;
  own_open_ = true;
  probe_ = true;
}

void EnableTcpStreamMetrics(InternalMetrics& metrics) {
  // Enables the stream metric group from which the stream accessors below resolve their instances.
  EnableMetricGroup(metrics, metric_groups::tcp_streams);
}
void EnableTcpShardMetrics(InternalMetrics& metrics) {
  EnableMetricGroup(metrics, metric_groups::tcp_connections);
}

IntegerInstance& TcpOpenStreams(InternalMetrics& metrics) {
  // Each accessor resolves a fixed handle in the given metric set on every call.
  return metrics.Resolve(metric_handles::tcp_streams::tcp_open_streams);
}
CounterAndRate TcpIngressBytes(InternalMetrics& metrics) {
  return metrics.Resolve(metric_handles::tcp_streams::tcp_ingress_bytes);
}
CounterAndRate TcpEgressBytes(InternalMetrics& metrics) {
  return metrics.Resolve(metric_handles::tcp_streams::tcp_egress_bytes);
}
IntegerInstance& TcpActiveConnections(InternalMetrics& metrics) {
  return metrics.Resolve(metric_handles::tcp_connections::tcp_active_connections);
}
CounterAndRate TcpDisconnections(InternalMetrics& metrics) {
  return metrics.Resolve(metric_handles::tcp_connections::tcp_disconnections);
}
CounterAndRate TcpEgressMessages(InternalMetrics& metrics) {
  return metrics.Resolve(metric_handles::tcp_connections::tcp_egress_messages);
}
CounterAndRate TcpIngressMessages(InternalMetrics& metrics) {
  return metrics.Resolve(metric_handles::tcp_connections::tcp_ingress_messages);
}
CounterAndRate TcpEstablishmentInitiations(InternalMetrics& metrics) {
  return metrics.Resolve(metric_handles::tcp_connections::tcp_establishment_initiations);
}
CounterAndRate TcpEstablishmentSuccesses(InternalMetrics& metrics) {
  return metrics.Resolve(metric_handles::tcp_connections::tcp_establishment_successes);
}
CounterAndRate TcpEstablishmentFailures(InternalMetrics& metrics) {
  return metrics.Resolve(metric_handles::tcp_connections::tcp_establishment_failures);
}
CounterAndRate TcpStreamRejections(InternalMetrics& metrics) {
  return metrics.Resolve(metric_handles::tcp_connections::tcp_stream_rejections);
}

}  // namespace shunt::connection
