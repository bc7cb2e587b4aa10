#include "net/modular/protocol/kcp_packetizer.h"

#include <algorithm>
#include <cmath>

#include "metrics/catalogue.h"
#include "net/modular/protocol/kcp_core.h"

namespace shunt::protocol {
namespace {

using VoidResult = Result<result_detail::PlaceholderT, ErrorCode>;

compression::ZstdContext MakeCompressor() {
  compression::ZstdContextParameters parameters;
  parameters.compression_level = KcpPacketizer::kCompressionLevel;
  parameters.compression_memory_budget = KcpPacketizer::kCompressorMemoryBudget;
  parameters.decompression_memory_budget = KcpPacketizer::kCompressorMemoryBudget;
  return compression::ZstdContext::Create(compression::ZstdMode::kFrame, parameters);
}

std::span<MetricInstance> MetricSpan(InternalMetrics& metrics) {
  return std::span<MetricInstance>(metrics.data(), metrics.size());
}

ErrorT<ErrorCode> ParseError() {
  return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, "failed to parse packed KCP packets");
}

// Appends the segments of `bytes` (24-byte header with the little-endian
// length at 20-23, then the payload) to `segments`.
template <class List>
bool CutSegments(std::span<const unsigned char> bytes, List& segments) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    const std::size_t left = bytes.size() - offset;
    if (left < kKcpHeaderSize) return false;
    const unsigned char* header = bytes.data() + offset;
    const std::uint64_t length = std::uint64_t{header[20]} | std::uint64_t{header[21]} << 8 |
                                 std::uint64_t{header[22]} << 16 | std::uint64_t{header[23]} << 24;
    if (length > left - kKcpHeaderSize) return false;
    segments.push_back(bytes.subspan(offset, kKcpHeaderSize + length));
    offset += kKcpHeaderSize + length;
  }
  return true;
}

}  // namespace

KcpPacketizer::KcpPacketizer(Mode receive_mode, Mode send_mode, InternalMetrics& metrics,
                             std::uint64_t datagram_budget, std::uint64_t max_message_size,
                             Output output)
    : receive_mode_(receive_mode),
      send_mode_(send_mode),
      metrics_(metrics),
      datagram_budget_(datagram_budget),
      max_message_size_(max_message_size),
      output_(std::move(output)),
      compressor_(MakeCompressor()),
      estimator_(compressor_, MetricSpan(metrics), max_message_size) {
  EnableMetricGroup(MetricSpan(metrics), metric_groups::kcp_packetizer);
  EnablePacketizerMetrics(MetricSpan(metrics));
  gather_threshold_ = estimator_.InputLimit(datagram_budget_ - CompressedFlagSize());
}

void KcpPacketizer::Add(Buffer datagram) {
  if (send_mode_ == Mode::kSingle) {
    output_(std::move(datagram));
    return;
  }
  queued_bytes_ += datagram.size();
  queue_.push_back(std::move(datagram));
  const bool full = send_mode_ == Mode::kCompressed ? queued_bytes_ > gather_threshold_
                                                    : queued_bytes_ >= datagram_budget_;
  // A failure here meets the same queue again at the next drain.
  if (full) (void)PackOne();
}

VoidResult KcpPacketizer::Drain() {
  while (!queue_.empty()) {
    VoidResult packed = PackOne();
    if (packed.HasError()) [[unlikely]] return packed;
  }
  metrics_.Resolve(metric_handles::kcp_packetizer::kcp_packetizer_average_messages_per_packet)
      .Set(average_messages_per_packet_);
  return {};
}

KcpPacketizer::Gathered KcpPacketizer::Gather(std::uint64_t limit) {
  // A retry takes strictly fewer entries than the attempt before it.
  const std::size_t stop = gather_end_ != 0 ? std::max<std::size_t>(gather_end_ - 1, 1)
                                            : queue_.size();
  std::size_t taken = 0;
  std::uint64_t total = 0;
  while (taken < stop && (taken == 0 || total + queue_[taken].size() <= limit)) {
    total += queue_[taken].size();
    ++taken;
  }
  Buffer bytes = Buffer::with_capacity(kHeadroom + total, kHeadroom);
  for (std::size_t i = 0; i < taken; ++i) bytes.append(queue_[i].span());
  gather_end_ = taken;
  return {std::move(bytes), taken};
}

Result<CompressionRatioEstimator::Outcome> KcpPacketizer::PackCompressed(std::uint64_t budget) {
  const std::span<MetricInstance> metrics = MetricSpan(metrics_);
  const std::uint64_t first_limit = estimator_.InputLimit(budget);
  Gathered first = Gather(first_limit);
  const std::uint64_t first_size = first.bytes.size();
  auto outcome = estimator_.CompressOrKeep(std::move(first.bytes));
  if (outcome.HasError()) [[unlikely]] return outcome;
  if (outcome.Value().bytes.size() <= budget || first_size > first_limit) {
    AddPacketizerCompressionBytesSaved(metrics, first_size - outcome.Value().bytes.size());
    return outcome;
  }
  const double first_ratio = outcome.Value().ratio;
  const auto second_limit =
      static_cast<std::uint64_t>(std::floor(static_cast<double>(budget) / first_ratio));
  Gathered second = Gather(second_limit);
  const std::uint64_t second_size = second.bytes.size();
  outcome = estimator_.CompressOrKeep(std::move(second.bytes));
  if (outcome.HasError()) [[unlikely]] return outcome;
  if (outcome.Value().bytes.size() <= budget || second_size > second_limit) {
    AddPacketizerCompressionBytesSaved(metrics, second_size - outcome.Value().bytes.size());
    return outcome;
  }
  return estimator_.CompressOrKeep(Gather(budget).bytes);
}

VoidResult KcpPacketizer::PackOne() {
  Buffer datagram;
  if (send_mode_ == Mode::kPacked) {
    datagram = Gather(datagram_budget_).bytes;
  } else {
    auto outcome = PackCompressed(datagram_budget_ - 1);
    if (outcome.HasError()) [[unlikely]] {
      gather_end_ = 0;
      return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, outcome.Error().message);
    }
    datagram = std::move(outcome.Value().bytes);
    *datagram.extend_front(1) = outcome.Value().compressed ? 1 : 0;
    gather_threshold_ = estimator_.InputLimit(datagram_budget_ - 1);
  }
  const std::size_t taken = gather_end_;
  for (std::size_t i = 0; i < taken; ++i) {
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
  }
  gather_end_ = 0;
  ++packets_;
  average_messages_per_packet_ +=
      (static_cast<double>(taken) - average_messages_per_packet_) / static_cast<double>(packets_);
  output_(std::move(datagram));
  return {};
}

Result<KcpPacketizer::Parsed, ErrorCode> KcpPacketizer::Parse(Buffer datagram) {
  Parsed parsed;
  if (receive_mode_ == Mode::kSingle) {
    parsed.bytes = std::move(datagram);
    parsed.segments.push_back(parsed.bytes.span());
    return parsed;
  }
  if (receive_mode_ == Mode::kCompressed) {
    // The sender never makes an empty datagram; one that arrives holds nothing.
    if (datagram.empty()) return parsed;
    const bool compressed = datagram.front() != 0;
    datagram.drop_front(1);
    if (compressed) {
      Result<Buffer> plain = compressor_.Decompress(datagram.span(), max_message_size_);
      if (plain.HasError()) [[unlikely]] {
        return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, plain.Error().message);
      }
      datagram = std::move(plain).Value();
    }
  }
  parsed.bytes = std::move(datagram);
  if (!CutSegments(parsed.bytes.span(), parsed.segments)) [[unlikely]] return ParseError();
  return parsed;
}

}  // namespace shunt::protocol
