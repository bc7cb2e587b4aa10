#pragma once
// A running estimate of how well a connection's datagram contents compress,
// for packetizers that fill datagrams with compressed data (the KCP
// packetizer and the Shove protocol): it says how much input to gather so
// that its compressed form just fits a datagram, and compresses a gathered
// buffer only when that makes it smaller. Every measurement moves the
// estimate by an eighth and is published as
// "packetizer_compression_ratio_estimate".
//
// Belongs to its packetizer; no lock (the owner serialises every call). The
// compressor and the metric set must outlive it.

#include <cstdint>
#include <span>

#include "foundation/result.h"
#include "foundation/small_devector.h"
#include "metrics/instances.h"
#include "net/modular/protocol/zstd_context.h"

namespace shunt::protocol {

class CompressionRatioEstimator {
 public:
  using Buffer = usl::small_devector<unsigned char>;

  struct Outcome {
    Buffer bytes;        // the compressed frame, or the input itself
    bool compressed;
    double ratio;        // measured for this input: compressed / input size, or 1
  };

  static constexpr double kInitialRatio = 0.5;

  CompressionRatioEstimator(compression::ZstdContext& compressor,
                            std::span<MetricInstance> metrics, std::uint64_t max_message_size)
      : compressor_(compressor), metrics_(metrics), max_message_size_(max_message_size) {}

  // Input bytes expected to compress into `budget` bytes, at most half the
  // maximum message size.
  std::uint64_t InputLimit(std::uint64_t budget) const;

  // One zstd frame of the buffer when it is smaller than the buffer, else
  // the buffer unchanged; an empty buffer is kept and measures nothing.
  // Fails with zstd's error name.
  Result<Outcome> CompressOrKeep(Buffer buffer);

  double ratio() const { return ratio_; }

 private:
  compression::ZstdContext& compressor_;
  std::span<MetricInstance> metrics_;
  std::uint64_t max_message_size_;
  double ratio_ = kInitialRatio;
};

}  // namespace shunt::protocol
