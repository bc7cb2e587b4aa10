/*
 * Turns the running ratio into an input budget and folds each non-empty buffer's measured ratio
 * into it, publishing the result as a metric.
 */
#include "net/modular/protocol/compression_ratio_estimator.h"

#include <algorithm>
#include <cmath>

#include "metrics/catalogue.h"

namespace shunt::protocol {

std::uint64_t CompressionRatioEstimator::InputLimit(std::uint64_t budget) const {
  const std::uint64_t cap = max_message_size_ / 2;
  // Compared in double before the cast, so a tiny ratio clamps to the cap: a budget of 1200 at 0.5
  // gives 2400.
  const double limit = std::floor(static_cast<double>(budget) / ratio_);
  return limit >= static_cast<double>(cap) ? cap : static_cast<std::uint64_t>(limit);
}

Result<CompressionRatioEstimator::Outcome> CompressionRatioEstimator::CompressOrKeep(Buffer buffer) {
  if (buffer.empty()) return Outcome{std::move(buffer), false, 1.0};
  Result<Buffer> compressed = compressor_.Compress(buffer.span());
  if (compressed.HasError()) [[unlikely]] return compressed.Error();
  const std::size_t size = compressed.Value().size();
  const bool smaller = size != 0 && size < buffer.size();
  const double measured =
      smaller ? static_cast<double>(size) / static_cast<double>(buffer.size()) : 1.0;
  // One-eighth exponential average: 0.5 and a measured 0.3 give 0.475.
  ratio_ = ratio_ * 7.0 / 8.0 + measured / 8.0;
  SetPacketizerCompressionRatioEstimate(metrics_, ratio_);
  if (smaller) return Outcome{std::move(compressed).Value(), true, measured};
  return Outcome{std::move(buffer), false, measured};
}

}  // namespace shunt::protocol
