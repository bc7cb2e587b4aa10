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

namespace shunt::connection {

using ByteBuffer = usl::small_devector<unsigned char>;
using ByteSpan = std::span<const unsigned char>;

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

}  // namespace shunt::connection
