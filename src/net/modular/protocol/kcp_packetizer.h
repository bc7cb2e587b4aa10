#pragma once
// The KCP packetizer: between the KCP streams of one KCP protocol instance
// and its datagram transport.
//
// Send modes: 0 passes each datagram a KCP control block emits straight on;
// 1 queues them and concatenates whole ones, in emission order and of any
// streams, into transport datagrams of at most datagram_budget bytes; 2 does
// the same and compresses each concatenation into one zstd frame when that
// makes it smaller, with a leading flag byte (1 compressed, 0 not). Mode 2
// gathers about budget / ratio bytes of input, the ratio being a running
// estimate, so that one compression usually fits; it makes at most three.
//
// Receive modes undo the same: 0 hands the whole datagram on as one unit, 1
// cuts it into KCP segments (24-byte header, little-endian length at bytes
// 20-23, then the payload), 2 reads the flag, decompresses when set and cuts.
//
// Owned by its protocol; no lock (the connection serialises every call).

#include <cstdint>
#include <deque>
#include <span>

#include "foundation/allocator.h"
#include "foundation/function.h"
#include "foundation/result.h"
#include "foundation/small_devector.h"
#include "metrics/instances.h"
#include "net/core/error_codes.h"
#include "net/modular/protocol/compression_ratio_estimator.h"
#include "net/modular/protocol/zstd_context.h"

namespace shunt::protocol {

class KcpPacketizer {
 public:
  using Buffer = usl::small_devector<unsigned char>;
  using Output = usl::unique_function<void(Buffer)>;

  enum class Mode : std::uint8_t { kSingle = 0, kPacked = 1, kCompressed = 2 };

  // A received datagram and its segments: views into `bytes`, which the
  // result owns, or for ParseView into the datagram parsed when it was not
  // compressed.
  struct Parsed {
    Buffer bytes;
    usl::small_devector<std::span<const unsigned char>, 8> segments;
  };

  // Free bytes in front of every packed datagram.
  static constexpr std::size_t kHeadroom = 32;
  static constexpr std::uint32_t kCompressionLevel = 3;
  static constexpr std::uint32_t kCompressorMemoryBudget = 4194304;

  // Enables the KCP packetizer and packetizer metric groups in `metrics`,
  // which must outlive the packetizer.
  KcpPacketizer(Mode receive_mode, Mode send_mode, InternalMetrics& metrics,
                std::uint64_t datagram_budget, std::uint64_t max_message_size, Output output);
  KcpPacketizer(const KcpPacketizer&) = delete;
  KcpPacketizer& operator=(const KcpPacketizer&) = delete;

  // One datagram emitted by a KCP control block.
  void Add(Buffer datagram);
  // Packs and sends everything queued; returns the first packing error
  // (PAYLOAD, zstd's error name).
  Result<result_detail::PlaceholderT, ErrorCode> Drain();
  // Cuts a received datagram. PAYLOAD errors: "failed to parse packed KCP
  // packets", and the decompressor's message.
  Result<Parsed, ErrorCode> Parse(Buffer datagram);
  // Parse without taking the datagram, which must outlive the result.
  Result<Parsed, ErrorCode> ParseView(std::span<const unsigned char> datagram);

  // What the flag byte takes from each transport datagram.
  std::uint64_t CompressedFlagSize() const { return send_mode_ == Mode::kCompressed ? 1 : 0; }
  double average_messages_per_packet() const { return average_messages_per_packet_; }
  double compression_ratio_estimate() const { return estimator_.ratio(); }
  std::uint64_t queued_bytes() const { return queued_bytes_; }

 private:
  struct Gathered {
    Buffer bytes;
    std::size_t entries;
  };

  Result<result_detail::PlaceholderT, ErrorCode> PackOne();
  Result<CompressionRatioEstimator::Outcome> PackCompressed(std::uint64_t budget);
  Result<result_detail::PlaceholderT, ErrorCode> ParseInto(std::span<const unsigned char> datagram,
                                                           Parsed& parsed, bool owned);
  Gathered Gather(std::uint64_t limit);

  Mode receive_mode_;
  Mode send_mode_;
  InternalMetrics& metrics_;
  std::uint64_t datagram_budget_;
  std::uint64_t max_message_size_;
  Output output_;
  compression::ZstdContext compressor_;
  CompressionRatioEstimator estimator_;
  std::deque<Buffer, usl::allocator<Buffer>> queue_;
  std::uint64_t queued_bytes_ = 0;
  // Entries taken by the last attempt of the packing in progress (0: none).
  std::size_t gather_end_ = 0;
  std::uint64_t gather_threshold_;
  double average_messages_per_packet_ = 1.0;
  std::uint64_t packets_ = 0;
};

}  // namespace shunt::protocol
