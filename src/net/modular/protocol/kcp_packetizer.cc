/*
 * Packs the KCP datagrams emitted by the streams into transport datagrams, and cuts received
 * datagrams back into KCP segments. On sending, Add forwards at once in mode 0, or queues the
 * datagram and packs when the queue passes a threshold. PackOne takes a prefix of the queue
 * through Gather, either directly or through the estimator's compression attempts, passes the
 * result to output_, and pops exactly the entries recorded in gather_end_. Gather and PackOne
 * share gather_end_, which must be 0 before a new packing, since a nonzero value makes Gather take
 * fewer entries. Parse and ParseView share ParseInto and differ only in whether the result owns
 * the bytes.
 */
#include "net/modular/protocol/kcp_packetizer.h"

#include <algorithm>
#include <cmath>

#include "metrics/catalogue.h"
#include "net/modular/protocol/kcp_core.h"

namespace shunt::protocol {
namespace {

using VoidResult = Result<result_detail::PlaceholderT, ErrorCode>;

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
    // A truncated header makes the whole parse fail, even when earlier segments were already
    // appended.
    if (left < kKcpHeaderSize) return false;
    const unsigned char* header = bytes.data() + offset;
    const std::uint64_t length = std::uint64_t{header[20]} | std::uint64_t{header[21]} << 8 |
                                 std::uint64_t{header[22]} << 16 | std::uint64_t{header[23]} << 24;
    // Comparing against the bytes after the header avoids adding a large length to offset. A
    // segment with length 10 needs 34 bytes left.
    if (length > left - kKcpHeaderSize) return false;
    // Segments are views into `bytes`, so they are valid only while that storage lives.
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
      compressor_(MakeFrameCompressor(kCompressionLevel, kCompressorMemoryBudget)),
      estimator_(compressor_, MetricSpan(metrics), max_message_size) {
  EnableMetricGroup(MetricSpan(metrics), metric_groups::kcp_packetizer);
  EnablePacketizerMetrics(MetricSpan(metrics));
  // One flag byte is reserved from the budget, and the estimator turns the rest into an input size
  // that should compress to fit. Only mode 2 reads this threshold.
  gather_threshold_ = estimator_.InputLimit(datagram_budget_ - CompressedFlagSize());
}

void KcpPacketizer::Add(Buffer datagram) {
  if (send_mode_ == Mode::kSingle) {
    output_(std::move(datagram));
    return;
  }
  queued_bytes_ += datagram.size();
  queue_.push_back(std::move(datagram));
  // Mode 2 waits until the queue exceeds the estimated input limit, since compression may shrink
  // it. Mode 1 packs as soon as the raw bytes reach the budget.
  const bool full = send_mode_ == Mode::kCompressed ? queued_bytes_ > gather_threshold_
                                                    : queued_bytes_ >= datagram_budget_;
  // A failure here meets the same queue again at the next drain.
  if (full) (void)PackOne();
}

VoidResult KcpPacketizer::Drain() {
  // Each successful PackOne pops at least one entry, so the loop ends. An error stops it and
  // leaves the remaining entries queued.
  while (!queue_.empty()) {
    VoidResult packed = PackOne();
    if (packed.HasError()) [[unlikely]] return packed;
  }
  // The average is published only after the queue has fully drained.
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
  // The first entry is taken regardless of limit, so a single oversized datagram still leaves
  // alone. Later entries are taken only while the total stays within limit. With limit 100 and
  // entries of 60, 30 and 20, the first two are taken (90), because adding 20 would make 110.
  while (taken < stop && (taken == 0 || total + queue_[taken].size() <= limit)) {
    total += queue_[taken].size();
    ++taken;
  }
  // kHeadroom bytes stay free in front of the gathered data.
  Buffer bytes = Buffer::with_capacity(kHeadroom + total, kHeadroom);
  for (std::size_t i = 0; i < taken; ++i) bytes.append(queue_[i].span());
  // PackOne pops exactly this many entries, and a retry starts one entry lower.
  gather_end_ = taken;
  return {std::move(bytes), taken};
}

Result<CompressionRatioEstimator::Outcome> KcpPacketizer::PackCompressed(std::uint64_t budget) {
  // Gather itself takes fewer entries on each retry.
  auto packed = estimator_.Pack(budget, [this](std::uint64_t limit, std::size_t) {
    Gathered gathered = Gather(limit);
    return std::pair(std::move(gathered.bytes), gathered.entries);
  });
  if (packed.HasError()) [[unlikely]] return packed.Error();
  return std::move(packed.Value().outcome);
}

VoidResult KcpPacketizer::PackOne() {
  Buffer datagram;
  if (send_mode_ == Mode::kPacked) {
    datagram = Gather(datagram_budget_).bytes;
  } else {
    // One byte of the budget is kept for the flag written below.
    auto outcome = PackCompressed(datagram_budget_ - 1);
    if (outcome.HasError()) [[unlikely]] {
      // Clearing gather_end_ lets the next packing start again from the whole queue.
      gather_end_ = 0;
      return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, outcome.Error().message);
    }
    datagram = std::move(outcome.Value().bytes);
    *datagram.extend_front(1) = outcome.Value().compressed ? 1 : 0;
    // The threshold is recomputed after each packing because the estimator's ratio may have
    // changed.
    gather_threshold_ = estimator_.InputLimit(datagram_budget_ - 1);
  }
  // The count is read before gather_end_ is reset.
  const std::size_t taken = gather_end_;
  for (std::size_t i = 0; i < taken; ++i) {
    queued_bytes_ -= queue_.front().size();
    queue_.pop_front();
  }
  gather_end_ = 0;
  ++packets_;
  // Incremental mean over the packets sent so far. The first packet replaces the starting 1.0:
  // with 4 entries, 1 + (4 − 1) / 1 gives 4.
  average_messages_per_packet_ +=
      (static_cast<double>(taken) - average_messages_per_packet_) / static_cast<double>(packets_);
  output_(std::move(datagram));
  return {};
}

Result<KcpPacketizer::Parsed, ErrorCode> KcpPacketizer::Parse(Buffer datagram) {
  Parsed parsed;
  parsed.bytes = std::move(datagram);
  // ParseInto gets a view of parsed.bytes, marked as owned.
  auto cut = ParseInto(parsed.bytes.span(), parsed, true);
  if (cut.HasError()) [[unlikely]] return cut.Error();
  return parsed;
}

Result<KcpPacketizer::Parsed, ErrorCode> KcpPacketizer::ParseView(
    std::span<const unsigned char> datagram) {
  Parsed parsed;
  // The caller keeps the bytes. parsed.bytes stays empty unless decompression fills it.
  auto cut = ParseInto(datagram, parsed, false);
  if (cut.HasError()) [[unlikely]] return cut.Error();
  return parsed;
}

// Fills parsed.segments; a decompressed datagram replaces parsed.bytes. When
// `datagram` views parsed.bytes (`owned`), parsed.bytes loses the flag byte
// too, so that it holds exactly what the segments tile.
VoidResult KcpPacketizer::ParseInto(std::span<const unsigned char> datagram, Parsed& parsed,
                                    bool owned) {
  // In mode 0 the datagram is not checked; even an empty one yields a single empty segment.
  if (receive_mode_ == Mode::kSingle) {
    parsed.segments.push_back(datagram);
    return {};
  }
  if (receive_mode_ == Mode::kCompressed) {
    // The sender never makes an empty datagram; one that arrives holds nothing.
    if (datagram.empty()) return {};
    const bool compressed = datagram.front() != 0;
    datagram = datagram.subspan(1);
    if (compressed) {
      // Decompressed output is bounded by max_message_size_.
      Result<Buffer> plain = compressor_.Decompress(datagram, max_message_size_);
      if (plain.HasError()) [[unlikely]] {
        return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, plain.Error().message);
      }
      parsed.bytes = std::move(plain).Value();
      // Segments now view the decompressed buffer that parsed owns, so a ParseView result from a
      // compressed datagram does not depend on the caller's bytes.
      datagram = parsed.bytes.span();
    } else if (owned) {
      // datagram already skips the flag byte, and bytes is trimmed to match, so it begins where
      // the first segment does.
      parsed.bytes.drop_front(1);
    }
  }
  if (!CutSegments(datagram, parsed.segments)) [[unlikely]] return ParseError();
  return {};
}

}  // namespace shunt::protocol
