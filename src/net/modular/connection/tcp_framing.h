#pragma once
// The frames of a TCP shard stream and the shard's metrics.
//
// Every byte a shard writes to a stream belongs to a frame: a length prefix
// (the body length as an LEB128 varint of 1 to 5 bytes) and a body of exactly
// that many bytes. Three frames exist: the client's handshake request, first
// on every stream; the listener's handshake response; and data frames, which
// carry one payload each once the connection is established.
//
// Writers append one whole frame to an outgoing buffer. Readers look at the
// unconsumed bytes of an incoming buffer without changing it and return the
// bytes the frame occupies, or 0 while the frame is incomplete; the caller
// consumes them when it is done with the decoded frame, whose spans point into
// the buffer. Readers allocate nothing, so a declared length costs nothing
// until its bytes arrive. Errors carry only a message; the shard gives them a
// code. Everything here is free of shared state; the metric operations are
// atomic and may run on any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "foundation/bit_codec.h"
#include "foundation/result.h"
#include "foundation/small_devector.h"
#include "metrics/catalogue.h"
#include "net/core/error_codes.h"

namespace shunt::connection {

using ByteBuffer = usl::small_devector<unsigned char>;
using ByteSpan = std::span<const unsigned char>;
using TransportResult = Result<result_detail::PlaceholderT, ErrorCode>;

// A message-only result of the frame codec.
using FrameStatus = Result<>;
using FrameSize = Result<std::size_t>;

// The largest length a prefix can carry.
inline constexpr std::uint64_t kMaxFrameLength = 0xFFFFFFFFu;
// A maximum message size that admits every frame.
inline constexpr std::uint64_t kUnlimitedMessageSize = ~std::uint64_t{0};

struct TcpHandshakeRequest {
  std::uint8_t reserved = 0;  // 7 bits; the reader records only whether any was set
  bool tls = false;
  std::uint8_t stream_count = 0;
  std::uint64_t connection_id = 0;
};

struct TcpHandshakeResponse {
  struct Refusal {
    bool reserved = false;
    ByteSpan text;  // borrowed
  };
  std::uint8_t reserved = 0;
  std::optional<Refusal> error;  // absent: the stream is accepted
};

// The refusal response carrying text.
inline TcpHandshakeResponse RefusalResponse(std::string_view text) {
  TcpHandshakeResponse response;
  response.error = TcpHandshakeResponse::Refusal{
      false, ByteSpan(reinterpret_cast<const unsigned char*>(text.data()), text.size())};
  return response;
}

// "failed to serialize: invalid data" for a payload of 2^32 bytes or more.
FrameStatus WriteDataFrame(ByteBuffer& buffer, ByteSpan payload);
// The same frame for the payload that is the concatenation of parts.
FrameStatus WriteDataFrameParts(ByteBuffer& buffer, std::span<const ByteSpan> parts);
// The 11 bytes of the request; resets its reserved field.
FrameStatus WriteHandshakeRequest(ByteBuffer& buffer, TcpHandshakeRequest& request);
FrameStatus WriteHandshakeResponse(ByteBuffer& buffer, const TcpHandshakeResponse& response);

// The readers. A length above max_message_size fails with "TCP message of
// size <n>B exceeds the maximum message size of <m>B"; a body that does not
// match its fields with "failed to deserialize: invalid data". The
// out-parameter holds a frame only when one was read.
FrameSize ReadDataFrame(ByteSpan buffer, std::uint64_t max_message_size,
                        std::optional<ByteSpan>& payload);
FrameSize ReadHandshakeRequest(ByteSpan buffer, std::uint64_t max_message_size,
                               std::optional<TcpHandshakeRequest>& request);
FrameSize ReadHandshakeResponse(ByteSpan buffer, std::uint64_t max_message_size,
                                std::optional<TcpHandshakeResponse>& response);

namespace framing_detail {
// The body length of the frame at the front of buffer: nullopt while the
// prefix or the body is incomplete, *prefix_size set otherwise.
Result<std::optional<std::uint32_t>> ReadFrameLength(ByteSpan buffer,
                                                     std::uint64_t max_message_size,
                                                     std::size_t* prefix_size);
// The prefix alone: false while it is incomplete; else the body length (bits
// beyond 32 dropped, as the readers do) and the prefix size.
bool ReadFramePrefix(ByteSpan buffer, std::uint32_t* body_size, std::size_t* prefix_size);
}  // namespace framing_detail

// Fast path of ReadDataFrame: a whole frame with a one-byte prefix.
inline FrameSize ReadDataFrameInline(ByteSpan buffer, std::uint64_t max_message_size,
                                     std::optional<ByteSpan>& payload) {
  if (!buffer.empty() && buffer[0] < 0x80 && buffer[0] <= max_message_size &&
      buffer.size() > buffer[0]) [[likely]] {
    payload.emplace(buffer.subspan(1, buffer[0]));
    return std::size_t{1} + buffer[0];
  }
  return ReadDataFrame(buffer, max_message_size, payload);
}

// The incoming bytes of one stream and the data frames cut from them.
//
// Until EnableOwnFrames it is a plain buffer that reads fill (handshakes, TLS
// records). After it, a data frame whose body is at least own_frame_size
// bytes gets a buffer of its own as soon as its prefix is in: the rest of
// its body is read straight into that buffer, and Deliver hands the buffer
// over as it is. Smaller frames, many to a read, are copied out of the
// shared buffer one by one. Reads pause while a whole frame of its own waits
// for delivery. A large frame whose first bytes lie at the front of the
// shared buffer, more than a probe's worth of them, takes the shared buffer
// itself as its own (what follows the frame moves to a new shared buffer),
// and any other gets a new buffer that its first bytes are copied into. The
// first read after a frame of its own therefore offers room for a frame as
// large as that one in the empty shared buffer, so that a peer sending
// large frames one after another costs one read per frame, with no copy,
// even when each frame arrives only after the last was delivered; when
// bytes already wait in the shared buffer it takes a few bytes only. A
// frame's own buffer starts at own_frame_first_step bytes at most and then
// grows with what arrived, so a declared length costs little until its
// bytes come.
//
// Bytes in, frames out, no socket: the stream reads into ReadRoom and
// reports with Commit (a TLS slot decrypts into it the same way). One
// thread.
class FrameAssembler {
 public:
  static constexpr std::size_t kOwnFrameSize = 32768;
  static constexpr std::size_t kOwnFrameFirstStep = 262144;
  // The read after a frame of its own.
  static constexpr std::size_t kProbeSize = 64;

  // Tests make the sizes small; both are at least 1.
  explicit FrameAssembler(std::size_t own_frame_size = kOwnFrameSize,
                          std::size_t own_frame_first_step = kOwnFrameFirstStep)
      : own_frame_size_(own_frame_size), own_frame_first_step_(own_frame_first_step) {}

  // The shared buffer: what was read and not yet delivered, but for the
  // frame that has a buffer of its own.
  ByteBuffer& Buffer() noexcept { return buffer_; }
  // Once; frames longer than max_message_size never get a buffer of their
  // own: Deliver refuses them.
  void EnableOwnFrames(std::uint64_t max_message_size);

  // Where the next read goes (at least read_step bytes of room when it goes
  // to the shared buffer); empty while a whole frame waits for delivery.
  std::span<unsigned char> ReadRoom(std::size_t read_step);
  // Room for the same read after ReadRoom's, called after it: when ReadRoom
  // ends a frame of its own, kProbeSize bytes at the end of the shared
  // buffer, so that the read that completes the frame brings the next
  // frame's prefix too and that frame needs no short read of its own; empty
  // otherwise.
  std::span<unsigned char> NextRoom();
  // count bytes arrived at the front of the last ReadRoom, then of the
  // NextRoom that followed it.
  void Commit(std::size_t count);
  // A whole frame of its own waits for Deliver: ReadRoom is empty until then.
  bool FrameWaiting() const noexcept { return own_open_ && own_.size() == own_size_; }

  // Hands each whole data frame, in order, to sink(ByteBuffer& payload),
  // which may take the buffer; stops at an incomplete frame. A frame larger
  // than max_message_size or a malformed prefix fails with PAYLOAD and the
  // reader's message, delivering nothing further. Counts each frame in the
  // TCP ingress messages.
  template <class Sink>
  TransportResult Deliver(std::uint64_t max_message_size, InternalMetrics& metrics, Sink&& sink);

 private:
  // Gives the incomplete frame at the end of the shared buffer a buffer of
  // its own when it is large enough, or the large frame at its front.
  void SeparateTail();
  // Whether the shared buffer suits the frame at its front as its own.
  bool FitsAsOwn(std::size_t prefix_size, std::uint32_t body_size) const;
  // The shared buffer, less the prefix and whatever follows the body,
  // becomes the own buffer of the frame at its front.
  void TakeSharedAsOwn(std::size_t prefix_size, std::uint32_t body_size);
  // Copies the whole frames in the first `limit` bytes of the shared buffer
  // out to sink, dropping them.
  template <class Sink>
  TransportResult DeliverCopies(std::size_t limit, std::uint64_t max_message_size,
                                InternalMetrics& metrics, Sink& sink);

  ByteBuffer buffer_;
  ByteBuffer own_;
  std::size_t own_frame_size_;
  std::size_t own_frame_first_step_;
  std::uint64_t max_message_size_ = 0;
  std::size_t scanned_ = 0;      // leading bytes of buffer_ walked as whole frames
  std::size_t before_own_ = 0;   // leading bytes of buffer_ that precede own_
  std::uint32_t own_size_ = 0;   // own_'s body length
  std::uint32_t last_own_size_ = 0;  // the body length of the latest frame of its own
  std::size_t own_room_ = 0;     // the last ReadRoom in own_
  std::size_t next_room_ = 0;    // the last NextRoom
  bool own_frames_ = false;
  bool own_open_ = false;        // own_ holds a frame, whole or not
  bool probe_ = false;           // the next read into buffer_ is short
};

// The TCP shard metrics: one operation per metric. The stream group holds
// the first three, the shard group the others.
void EnableTcpStreamMetrics(InternalMetrics& metrics);
void EnableTcpShardMetrics(InternalMetrics& metrics);
IntegerInstance& TcpOpenStreams(InternalMetrics& metrics);
CounterAndRate TcpIngressBytes(InternalMetrics& metrics);
CounterAndRate TcpEgressBytes(InternalMetrics& metrics);
IntegerInstance& TcpActiveConnections(InternalMetrics& metrics);
CounterAndRate TcpDisconnections(InternalMetrics& metrics);
CounterAndRate TcpEgressMessages(InternalMetrics& metrics);
CounterAndRate TcpIngressMessages(InternalMetrics& metrics);
CounterAndRate TcpEstablishmentInitiations(InternalMetrics& metrics);
CounterAndRate TcpEstablishmentSuccesses(InternalMetrics& metrics);
CounterAndRate TcpEstablishmentFailures(InternalMetrics& metrics);
CounterAndRate TcpStreamRejections(InternalMetrics& metrics);

template <class Sink>
TransportResult FrameAssembler::DeliverCopies(std::size_t limit, std::uint64_t max_message_size,
                                              InternalMetrics& metrics, Sink& sink) {
  std::size_t at = 0;
  TransportResult result;
  for (;;) {
    std::optional<ByteSpan> payload;
    const FrameSize size =
        ReadDataFrameInline(ByteSpan(buffer_.data() + at, limit - at), max_message_size, payload);
    if (!size) [[unlikely]] {
      result = TransportError(ErrorCode::PAYLOAD, size.Error().message);
      break;
    }
    if (size.Value() == 0) break;
    at += size.Value();
    TcpIngressMessages(metrics).Add(1);
    ByteBuffer frame(payload->begin(), payload->end());
    sink(frame);
  }
  buffer_.drop_front(at);
  scanned_ = scanned_ > at ? scanned_ - at : 0;
  if (own_open_) before_own_ -= at;
  return result;
}

template <class Sink>
TransportResult FrameAssembler::Deliver(std::uint64_t max_message_size, InternalMetrics& metrics,
                                        Sink&& sink) {
  TransportResult copied =
      DeliverCopies(own_open_ ? before_own_ : buffer_.size(), max_message_size, metrics, sink);
  if (!copied) [[unlikely]] return copied;
  if (own_open_) {
    if (before_own_ != 0 || own_.size() < own_size_) return {};
    own_open_ = false;
    TcpIngressMessages(metrics).Add(1);
    ByteBuffer frame(std::move(own_));
    own_ = ByteBuffer();
    sink(frame);
    copied = DeliverCopies(buffer_.size(), max_message_size, metrics, sink);
    if (!copied) [[unlikely]] return copied;
  }
  if (own_frames_) SeparateTail();
  return {};
}

}  // namespace shunt::connection
