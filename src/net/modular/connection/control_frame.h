#pragma once
// The control frame: the header in front of every payload the connection
// layer hands to a transport (one TCP shard frame or one datagram).
//
// Byte 0 is 16 x kind + alternative index (bit 3, reserved, is written 0):
// 0x00 handshake chunk, 0x01 heartbeat, 0x02 graceful shutdown, 0x03 its
// acknowledgement, 0x04 + 16 x payload type for protocol data. A handshake
// chunk continues with its last-chunk bit and its index as a bit-aligned
// varint (one byte 128 x is_last + index below 64), a graceful shutdown with
// one reserved byte; then the chunk or the shutdown text runs to the end of
// the payload. A data frame is the header byte alone in front of the
// protocol's bytes. The frame has no length of its own: the transport
// delivers each payload whole.
//
// A frame is a plain value. The spans of a parsed frame point into the
// parsed bytes and live only as long as they do; the spans of a frame to be
// serialized are copied into the buffer. Everything here may run on any
// thread; the two fixed frames are built once per process.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "foundation/result.h"
#include "foundation/small_devector.h"

namespace shunt::connection {

using ByteBuffer = usl::small_devector<unsigned char>;
using ByteSpan = std::span<const unsigned char>;

// One piece of a negotiation message.
struct HandshakeChunk {
  bool is_last = false;
  std::uint64_t index = 0;
  ByteSpan payload;
};
struct Heartbeat {};
struct GracefulShutdown {
  bool reserved = false;  // written as a zero byte; read and kept, never interpreted
  ByteSpan message;       // text
};
struct GracefulShutdownAck {};
// Protocol data: the rest of the payload after the header.
struct Data {};

// The encoded size of a frame: whole bytes, or an error for a frame that
// cannot be encoded.
struct ControlFrameSize {
  std::size_t bytes = 0;
  bool error = false;
};

struct ParsedControlFrame;

struct ControlFrame {
  // In wire order: the variant index is the alternative index on the wire.
  using Payload = std::variant<HandshakeChunk, Heartbeat, GracefulShutdown, GracefulShutdownAck, Data>;
  static constexpr unsigned kDataIndex = 4;

  ControlFrame() = default;
  // Spelled out, so that building a frame writes its members alone (an
  // aggregate's braces would clear the whole payload storage first).
  ControlFrame(std::uint8_t kind_value, bool reserved_value, std::optional<Payload> payload_value)
      : kind(kind_value), reserved(reserved_value), payload(std::move(payload_value)) {}

  // For Data the sender's payload type, else 0; only 0 to 15 can be encoded.
  std::uint8_t kind = 0;
  bool reserved = false;  // written as 0; read and kept, never interpreted
  // Absent only after a failed parse; an absent payload cannot be encoded.
  std::optional<Payload> payload;

  // The bytes Serialize writes, without writing. Resets both reserved
  // members. An error for a kind above 15 or an absent payload.
  static ControlFrameSize EncodedSize(ControlFrame& frame);

  // Writes the frame in front of `buffer`'s contents, growing its head-room
  // when needed; the bytes of a chunk or a shutdown text are copied. Fails
  // with "failed to serialize: invalid data" (no code) and leaves the
  // contents and their position as they were.
  static Result<> Serialize(ControlFrame& frame, ByteBuffer& buffer) {
    if (frame.kind < 16 && frame.payload && frame.payload->index() == kDataIndex) [[likely]] {
      frame.reserved = false;
      WriteDataHeader(frame.kind, buffer);
      return {};
    }
    // The slow path works on a copy, so that the caller's frame need not
    // live in memory on the fast path; what it resets is copied back.
    ControlFrame copy = frame;
    Result<> result = SerializeSlow(copy, buffer);
    frame = copy;
    return result;
  }
  // What Serialize does for a data frame of payload type `kind`, without
  // building the frame: false, and nothing written, for a kind above 15.
  static bool SerializeData(std::uint8_t kind, ByteBuffer& buffer) {
    if (kind >= 16) [[unlikely]] return false;
    WriteDataHeader(kind, buffer);
    return true;
  }

  // The header byte of a data frame of payload type `kind`: false, and
  // nothing written, for a kind above 15.
  static bool DataHeader(std::uint8_t kind, unsigned char& header) {
    if (kind >= 16) [[unlikely]] return false;
    header = static_cast<unsigned char>(kind << 4 | kDataIndex);
    return true;
  }

  // Decodes the frame at the start of `bytes`.
  static ParsedControlFrame Parse(ByteSpan bytes);
  // Whether a payload starting with this byte is a data frame: then the
  // byte is the whole header and its high nibble the payload type.
  static bool IsDataHeader(unsigned char first) { return (first & 0x0F) == kDataIndex; }

 private:
  // For a kind below 16.
  static void WriteDataHeader(std::uint8_t kind, ByteBuffer& buffer) {
    *buffer.extend_front(1) = static_cast<unsigned char>(kind << 4 | kDataIndex);
  }
  static Result<> SerializeSlow(ControlFrame& frame, ByteBuffer& buffer);
  static ParsedControlFrame ParseSlow(ByteSpan bytes);
};

// A parsed frame with the reader's state. On error the frame is meaningless
// (its payload is absent for an unknown alternative).
struct ParsedControlFrame {
  ControlFrame frame;
  // Bytes read, a partly read byte counted whole: where a data frame's
  // protocol bytes start (always 1 for data).
  std::size_t consumed = 0;
  bool error = false;
};

inline ParsedControlFrame ControlFrame::Parse(ByteSpan bytes) {
  if (!bytes.empty() && IsDataHeader(bytes[0])) [[likely]] {
    return ParsedControlFrame{
        ControlFrame{static_cast<std::uint8_t>(bytes[0] >> 4), false, Payload(Data{})}, 1, false};
  }
  return ParseSlow(bytes);
}

// The bytes of a handshake chunk's body after the header byte: the
// last-chunk bit and the index's varint rounded up to a byte, then the
// payload. What a chunk of a given index leaves for its payload.
std::size_t HandshakeChunkEncodedSize(const HandshakeChunk& chunk);

// New buffers holding the two fixed frames (0x01 and 0x03).
ByteBuffer MakeHeartbeatFrame();
ByteBuffer MakeGracefulShutdownAckFrame();

// The two fixed frames, encoded once per process on first use (safe against
// concurrent first use); senders send a copy.
ByteSpan HeartbeatFrameBytes();
ByteSpan GracefulShutdownAckFrameBytes();

}  // namespace shunt::connection
