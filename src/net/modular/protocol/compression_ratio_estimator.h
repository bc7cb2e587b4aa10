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

#include <cmath>
#include <cstdint>
#include <span>

#include "foundation/result.h"
#include "foundation/small_devector.h"
#include "metrics/instances.h"
#include "net/modular/protocol/zstd_context.h"

namespace shunt::protocol {

// A frame-mode context (one complete zstd frame per call) at `level`, with
// both memory budgets `memory_budget`: what the packetizers compress with.
compression::ZstdContext MakeFrameCompressor(std::int32_t level, std::uint32_t memory_budget);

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

  struct Packed {
    Outcome outcome;
    std::size_t count;  // entries the kept try gathered
  };

  // Fills a payload of `budget` bytes in up to three tries, each gathering
  // fewer entries than the one before: InputLimit(budget) input bytes, then
  // budget / the ratio the first try measured, then `budget`. A try is kept
  // when its result fits or when a single entry alone overran its limit; the
  // third is kept whatever its size. The first two count the bytes saved.
  // `gather(limit, previous_count)` returns {bytes, count}: the entries whose
  // encoding stays within the limit (always at least the first one queued),
  // previous_count being the count of the try before (0 for the first).
  template <class Gather>
  Result<Packed> Pack(std::uint64_t budget, Gather&& gather);

  double ratio() const { return ratio_; }

 private:
  void CountBytesSaved(std::uint64_t n);

  compression::ZstdContext& compressor_;
  std::span<MetricInstance> metrics_;
  std::uint64_t max_message_size_;
  double ratio_ = kInitialRatio;
};

template <class Gather>
Result<CompressionRatioEstimator::Packed> CompressionRatioEstimator::Pack(std::uint64_t budget,
                                                                          Gather&& gather) {
  std::uint64_t limit = InputLimit(budget);
  std::size_t previous = 0;
  for (int attempt = 0;; ++attempt) {
    auto [bytes, count] = gather(limit, previous);
    const std::uint64_t input_size = bytes.size();
    Result<Outcome> outcome = CompressOrKeep(std::move(bytes));
    if (outcome.HasError()) [[unlikely]] return outcome.Error();
    Outcome& result = outcome.Value();
    if (attempt == 2) return Packed{std::move(result), count};
    if (result.bytes.size() <= budget || input_size > limit) {
      CountBytesSaved(input_size - result.bytes.size());
      return Packed{std::move(result), count};
    }
    limit = attempt == 0
                ? static_cast<std::uint64_t>(std::floor(static_cast<double>(budget) / result.ratio))
                : budget;
    previous = count;
  }
}

}  // namespace shunt::protocol
