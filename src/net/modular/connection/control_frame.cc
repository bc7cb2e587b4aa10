/*
 * Encodes and decodes the control frames the header's inline fast paths leave to this file:
 * handshake chunks, heartbeats, graceful shutdowns and their acknowledgements. Serializing sizes
 * the frame with EncodedSize, claims that many bytes in front of the buffer and writes kind, a
 * zero reserved bit, the alternative index and then the body. Parsing reads the same header,
 * builds the alternative the index names and reads its body, with spans pointing into the input.
 */
#include "net/modular/connection/control_frame.h"

#include <array>
#include <bit>
#include <type_traits>

#include "foundation/bit_codec.h"

namespace shunt::connection {
namespace {

constexpr const char* kSerializeError = "failed to serialize: invalid data";

// Bytes of the index's varint after the last-chunk bit: one byte holds a
// continuation bit and the low 6 bits, then LEB128 groups carry the rest.
std::size_t ChunkIndexBytes(std::uint64_t index) {
  // Example: index 63 gives rest 0 and one byte; index 64 gives rest 1, bit width 1, one more byte
  // (2); index 8192 gives rest 128, bit width 8, (8 + 6) / 7 = 2 more bytes (3).
  const std::uint64_t rest = index >> 6;
  return 1 + (rest == 0 ? 0 : (static_cast<std::size_t>(std::bit_width(rest)) + 6) / 7);
}

// The body after the header, through the writer.
void WriteBody(BitWriter& writer, ControlFrame::Payload& payload) {
  std::visit(
      [&writer](auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, HandshakeChunk>) {
          writer.WriteBool(body.is_last);
          writer.WriteVarint64(body.index);
          writer.WriteTrailingBytes(body.payload);
        } else if constexpr (std::is_same_v<Body, GracefulShutdown>) {
          writer.WriteUint8(0);
          writer.WriteTrailingBytes(body.message);
        }
      },
      payload);
}

void ReadBody(BitReader& reader, ControlFrame::Payload& payload) {
  std::visit(
      [&reader](auto& body) {
        using Body = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, HandshakeChunk>) {
          body.is_last = reader.ReadBool();
          body.index = reader.ReadVarint64();
          body.payload = reader.ReadRemaining();
        } else if constexpr (std::is_same_v<Body, GracefulShutdown>) {
          body.reserved = reader.ReadUint8() != 0;
          body.message = reader.ReadRemaining();
        }
      },
      payload);
}

// Follows the variant's wire order; index 0 falls to the default, a handshake chunk. ParseSlow
// passes only indices up to kDataIndex.
ControlFrame::Payload PayloadOfIndex(unsigned index) {
  switch (index) {
    case 1: return Heartbeat{};
    case 2: return GracefulShutdown{};
    case 3: return GracefulShutdownAck{};
    case 4: return Data{};
    default: return HandshakeChunk{};
  }
}

template <class Alternative>
ByteBuffer MakeFixedFrame() {
  ControlFrame frame{0, false, ControlFrame::Payload(Alternative{})};
  ByteBuffer buffer = ByteBuffer::with_capacity(1, 1);
  (void)ControlFrame::Serialize(frame, buffer);  // a fixed frame always encodes
  return buffer;
}

template <class Alternative>
ByteSpan FixedFrameBytes() {
  // A function-local static, initialised once per alternative and thread-safely; the span points
  // at it for the rest of the process.
  static const std::array<unsigned char, 1> bytes = [] {
    const ByteBuffer buffer = MakeFixedFrame<Alternative>();
    return std::array<unsigned char, 1>{buffer[0]};
  }();
  return bytes;
}

}  // namespace

std::size_t HandshakeChunkEncodedSize(const HandshakeChunk& chunk) {
  return ChunkIndexBytes(chunk.index) + chunk.payload.size();
}

ControlFrameSize ControlFrame::EncodedSize(ControlFrame& frame) {
  frame.reserved = false;
  if (!frame.payload || frame.kind > 15) return {0, true};
  std::size_t body = 0;
  if (auto* chunk = std::get_if<HandshakeChunk>(&*frame.payload)) {
    body = HandshakeChunkEncodedSize(*chunk);
  } else if (auto* shutdown = std::get_if<GracefulShutdown>(&*frame.payload)) {
    shutdown->reserved = false;
    // One reserved byte before the text; heartbeats, acknowledgements and data have no body beyond
    // the header byte.
    body = 1 + shutdown->message.size();
  }
  return {1 + body, false};
}

Result<> ControlFrame::SerializeSlow(ControlFrame& frame, ByteBuffer& buffer) {
  const ControlFrameSize size = EncodedSize(frame);
  if (size.error) return Result<>::FromError(ErrorT<>(kSerializeError));
  unsigned char* const head = buffer.extend_front(size.bytes);
  BitWriter writer(head, size.bytes);
  writer.WriteUint4(frame.kind);
  writer.WriteBool(false);
  writer.WriteUint3(static_cast<std::uint32_t>(frame.payload->index()));
  WriteBody(writer, *frame.payload);
  // On a writer error or a byte count that differs from the computed size, the claimed head bytes
  // are dropped again, so the buffer keeps its former contents and position.
  if (writer.error() || writer.BytesUsed() != size.bytes) [[unlikely]] {
    buffer.drop_front(size.bytes);
    return Result<>::FromError(ErrorT<>(kSerializeError));
  }
  return {};
}

ParsedControlFrame ControlFrame::ParseSlow(ByteSpan bytes) {
  ParsedControlFrame parsed;
  BitReader reader(bytes);
  parsed.frame.kind = static_cast<std::uint8_t>(reader.ReadUint4());
  parsed.frame.reserved = reader.ReadBool();
  const unsigned index = reader.ReadUint3();
  // Indices 5 to 7 are unknown: the reader is marked failed and the payload stays absent.
  if (index <= kDataIndex) {
    parsed.frame.payload = PayloadOfIndex(index);
    if (!reader.error()) ReadBody(reader, *parsed.frame.payload);
  } else {
    reader.SetError();
  }
  // Taken after the body, so for a chunk or a shutdown it covers the whole input, since their
  // bodies read to the end.
  parsed.consumed = reader.BytesConsumed();
  parsed.error = reader.error();
  return parsed;
}

ByteBuffer MakeHeartbeatFrame() { return MakeFixedFrame<Heartbeat>(); }
ByteBuffer MakeGracefulShutdownAckFrame() { return MakeFixedFrame<GracefulShutdownAck>(); }

ByteSpan HeartbeatFrameBytes() { return FixedFrameBytes<Heartbeat>(); }
ByteSpan GracefulShutdownAckFrameBytes() { return FixedFrameBytes<GracefulShutdownAck>(); }

}  // namespace shunt::connection
