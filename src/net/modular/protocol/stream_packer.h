#pragma once
// The stream packer between a connection protocol and the byte streams it
// multiplexes.
//
// Sending: messages are gathered per stream (key modulo the stream count);
// a buffer that holds two or more messages gives every one an LEB128 length
// prefix. A flush optionally compresses the whole buffer with the stream's
// zstd context and hands (payload, stream, type) to the output callback. The
// packer keeps per-stream accounting (bytes waiting, time of the oldest
// waiting message) from which its protocol decides when to flush.
// Receiving: a payload with its type is decompressed when the type says so and
// split into messages.
//
// Payload types (bit 0 compressed, bit 1 several messages):
//   0 one message; 1 zstd data of one message;
//   2 two or more records of LEB128 length + bytes; 3 zstd data of a type-2 body.
// An uncompressed payload reaches the callback with at least 128 bytes of
// head-room, a compressed one with 32, for lower layers' headers. A stream
// gathers its messages behind that head-room (and room for the first
// message's length), so that a flush hands the stream's buffer on without a
// copy.
//
// The packer has no lock: its owner serialises every call (the protocols hold
// the connection's protocol lock). The metric updates are atomic.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/function.h"
#include "foundation/result.h"
#include "foundation/small_devector.h"
#include "metrics/instances.h"
#include "net/core/error_codes.h"
#include "net/modular/connection/protocol_settings.h"
#include "net/modular/protocol/zstd_context.h"

namespace shunt::protocol {

class StreamPacker {
 public:
  using Buffer = usl::small_devector<unsigned char, 0>;

  enum class PayloadType : std::uint8_t {
    kSingle = 0,
    kSingleCompressed = 1,
    kMultiple = 2,
    kMultipleCompressed = 3,
  };
  static constexpr std::uint8_t kCompressedBit = 1;
  static constexpr std::uint8_t kMultipleBit = 2;

  enum class DirectionMode : std::uint32_t {
    kUntyped = 0,
    kTyped = 1,
    kTypedCompressed = 2,
  };

  // The negotiated compression of one direction.
  using Compression = CompressionSettings;

  struct StreamPending {
    std::optional<std::int64_t> first_message_time_ns;
    std::uint64_t pending_bytes = 0;
  };

  // A received payload split into messages: views into `payload`, valid while
  // this object lives.
  struct UnpackedMessages {
    Buffer payload;
    usl::small_devector<std::span<const unsigned char>, 4> messages;

    // Hands every message to take(Buffer), in order. A payload of exactly
    // one message is handed on without a copy.
    template <class Take>
    void TakeEach(Take&& take) && {
      if (messages.size() == 1 && messages[0].size() == payload.size()) {
        take(std::move(payload));
        return;
      }
      for (std::span<const unsigned char> message : messages) {
        Buffer copy = Buffer::with_capacity(message.size(), 0);
        copy.append(message.begin(), message.end());
        take(std::move(copy));
      }
    }
  };

  // Receives (payload, stream, type); the stream is the reduced index in typed
  // modes and the caller's key in untyped mode.
  using Output = usl::unique_function<void(Buffer, std::uint64_t, PayloadType)>;

  // Receives the parts of one uncompressed single-message payload, borrowed
  // for the call, with its stream and type (kSingle).
  using PartsOutput = usl::unique_function<void(std::span<const std::span<const unsigned char>>,
                                                std::uint64_t, PayloadType)>;

  static constexpr std::size_t kUncompressedHeadroom = 128;

  // stream_count must be at least 1. `receive` and `send` are the compression
  // settings of the two directions (none: that direction is uncompressed).
  StreamPacker(bool untyped, bool continuous_compression, std::optional<Compression> receive,
               std::optional<Compression> send, InternalMetrics& metrics, Output output,
               std::uint64_t stream_count, std::uint64_t max_message_size);
  StreamPacker(const StreamPacker&) = delete;
  StreamPacker& operator=(const StreamPacker&) = delete;
  ~StreamPacker();

  // Queues one message, the concatenation of prefix and body, at time now_ns
  // (steady clock). In untyped mode it goes to the callback at once. Fails
  // only when a flush that makes room fails (see FlushStream).
  Result<result_detail::PlaceholderT, ErrorCode> Pack(std::uint64_t key,
                                                      std::span<const unsigned char> prefix,
                                                      std::span<const unsigned char> body,
                                                      std::int64_t now_ns);

  // Pack, then FlushStream of the key's stream, for owners that send every
  // message at once. A message for an empty stream without compression skips
  // the stream buffer: its payload is built straight from prefix and body,
  // or, once SetPartsOutput gave a parts output, prefix and body go to that
  // output as they are.
  Result<result_detail::PlaceholderT, ErrorCode> PackAndFlush(std::uint64_t key,
                                                              std::span<const unsigned char> prefix,
                                                              std::span<const unsigned char> body,
                                                              std::int64_t now_ns);

  // Where PackAndFlush hands a payload it does not build (see there).
  void SetPartsOutput(PartsOutput output) { parts_output_ = std::move(output); }

  // Sends what the stream (below the stream count) holds. Fails with
  // INVALID_ARGUMENT and zstd's error name when compression fails; the
  // stream's messages are then dropped.
  Result<result_detail::PlaceholderT, ErrorCode> FlushStream(std::uint64_t stream);
  // Every stream in index order; stops at the first failure.
  Result<result_detail::PlaceholderT, ErrorCode> FlushAll();

  // None while the total waiting is below the threshold; otherwise the stream
  // with the most bytes waiting (ties: the older first message, then the lower
  // index).
  std::optional<std::uint64_t> StreamToFlush(std::uint64_t threshold) const;

  const std::optional<std::int64_t>& EarliestPendingTime() const { return earliest_pending_time_; }
  std::span<const StreamPending> PendingStreams() const { return pending_.span(); }
  std::uint64_t TotalPendingBytes() const { return total_pending_bytes_; }
  std::uint64_t stream_count() const { return pending_.size(); }
  double compression_ratio_estimate() const { return ratio_estimate_; }
  DirectionMode receive_mode() const { return receive_mode_; }
  DirectionMode send_mode() const { return send_mode_; }

  // Splits one received payload. In typed modes `stream` must be below the
  // stream count for a compressed payload. Fails with PAYLOAD: the
  // decompressor's message ("invalid zstd data", the size limit, zstd's error
  // name) or "failed to deserialize: invalid data" for bad length records.
  // Decompressed payloads may hold the maximum message size plus a 4-byte
  // flow-control header.
  Result<UnpackedMessages, ErrorCode> Unpack(Buffer payload, std::uint64_t stream,
                                             PayloadType type);
  // For payloads whose type travels as their first byte (typed modes).
  Result<UnpackedMessages, ErrorCode> UnpackWithTypeByte(Buffer payload, std::uint64_t stream);

 private:
  struct StreamState {
    compression::ZstdContext context;
    Buffer buffer;               // packed, unflushed messages
    std::uint64_t count = 0;     // messages in the buffer
    std::uint64_t last_flushed = 0;  // bytes of the last payload handed on whole
  };

  Result<result_detail::PlaceholderT, ErrorCode> FlushOne(std::uint64_t stream);
  void RecomputeTotals();
  // The stream of a key; callers mostly pass a stream index already, which
  // needs no division.
  std::uint64_t StreamIndex(std::uint64_t key) const {
    return key < streams_.size() ? key : key % streams_.size();
  }

  DirectionMode receive_mode_;
  DirectionMode send_mode_;
  compression::ZstdMode zstd_mode_;
  InternalMetrics& metrics_;
  Output output_;
  PartsOutput parts_output_;
  std::uint64_t max_message_size_;
  Buffer scratch_;
  std::vector<StreamState, usl::allocator<StreamState>> streams_;
  usl::small_devector<StreamPending, 0> pending_;
  std::optional<std::int64_t> earliest_pending_time_;
  std::uint64_t total_pending_bytes_ = 0;
  double ratio_estimate_ = 1.0;
};

}  // namespace shunt::protocol
