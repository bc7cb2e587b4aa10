/*
 * Runs a set of KCP control blocks as numbered streams over one packetizer. Create checks the
 * multiplex level, sizes the shared receive window, then builds each stream through CreateStream,
 * which binds the static callbacks back to this object. EstimateRto and TrackTransmission feed RTT
 * and retransmission state that all streams share, and Output hands each datagram a block emits to
 * the packetizer. Input splits a datagram, routes each segment by its conversation id and drains
 * whole messages to on_data_. Send queues chunks, the Update methods flush, and Tick turns the
 * retransmission count into send windows and publishes metrics periodically.
 */
#include "net/modular/protocol/kcp_stream_multiplexer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "foundation/clock.h"
#include "metrics/catalogue.h"
#include "net/modular/protocol/decimal_text.h"

namespace shunt::protocol {
namespace {

using VoidResult = KcpStreamMultiplexer::VoidResult;

// Bytes reserved in front of the contents of every outgoing datagram buffer built here, passed as
// each KcpBuffer's headroom.
constexpr std::size_t kOutputHeadroom = 32;
// Datagrams up to this size are copied out of the stream's storage: a few
// bytes copied cost less than storage for a whole datagram.
constexpr std::size_t kLargestCopiedDatagram = 256;

// Truncating the steady clock to 32 bits makes this millisecond value wrap after about 49.7 days.
std::uint32_t NowMs() { return static_cast<std::uint32_t>(SteadyNowMs()); }

// Callers pass `what` with a leading space, giving for example "KCP stream 2 send error".
ErrorT<ErrorCode> StreamError(const KcpStream& stream, const char* what) {
  usl::string message = stream.Name();
  message.append(what);
  return ErrorT<ErrorCode>(ErrorCode::TRANSPORT, std::move(message));
}

void AppendBool(usl::string& line, bool value) { line.append(value ? "true" : "false"); }

void LogSettings(const KcpDirectionSettings& settings,
                 const std::shared_ptr<logging::Logger>& logger) {
  const logging::Categories category(logging::Category::kProtocolSettings);
  // Nothing is built unless a logger exists and accepts debug output for the settings category.
  // Note the congestion flag is logged under the key kcp_disable_congestion_control.
  if (!logger || !logger->ShouldLog(category, logging::Level::kDebug)) return;
  usl::string line("{\"kcp_disable_congestion_control\":");
  AppendBool(line, settings.non_concessional_flow_control);
  line.append(",\"kcp_early_retransmission\":");
  AppendBool(line, settings.early_retransmission);
  line.append(",\"kcp_fast_retransmission\":");
  AppendBool(line, settings.fast_retransmission);
  line.append(",\"kcp_flush_interval_millis\":");
  AppendDecimal(line, settings.update_interval_ms);
  line.append(",\"kcp_min_rto_millis\":");
  AppendDecimal(line, settings.min_rto_ms);
  line.append(",\"kcp_multiplex_level\":");
  AppendDecimal(line, settings.multiplex_level);
  line.append("}");
  logger->Write(category, logging::Level::kDebug, line);
}

}  // namespace

usl::string KcpStream::Name() const {
  usl::string name("KCP stream ");
  AppendDecimal(name, index);
  if (index == 0) name.append(" (control)");
  return name;
}

Result<usl::UniquePtr<KcpStreamMultiplexer>, ErrorCode> KcpStreamMultiplexer::Create(
    std::uint8_t supported_kcp_version, const KcpDirectionSettings& settings,
    InternalMetrics& metrics, std::uint64_t datagram_budget, std::uint64_t local_window_bytes,
    KcpPacketizer& packetizer, OnData on_data, const std::shared_ptr<logging::Logger>& logger) {
  // Level 0 would create no stream at all from version 2, since count below would be 0.
  if (settings.multiplex_level == 0 || settings.multiplex_level == 0xFFFFFFFF) {
    return ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT, "invalid KCP multiplex level");
  }
  LogSettings(settings, logger);
  auto multiplexer = usl::MakeUnique<KcpStreamMultiplexer>(Key{}, settings, metrics,
                                                           datagram_budget, packetizer,
                                                           std::move(on_data));
  // Example: level 4 gives 5 streams under version 1 (index 0 being the control stream) and 4
  // streams from version 2.
  const std::uint64_t count =
      std::uint64_t{settings.multiplex_level} + (supported_kcp_version <= 1 ? 1 : 0);
  // What the flow-control window lets the peer send ahead, plus one largest
  // message, which that window admits whole; the header's window field is
  // 16 bits wide.
  const std::uint64_t mss = datagram_budget > kKcpHeaderSize ? datagram_budget - kKcpHeaderSize : 1;
  // The mss of 1 for a budget at or below the header size keeps this division defined. Example:
  // budget 1400 and window 262144 give mss 1376, then 191 segments rounded up, plus 127, for 318,
  // well under 0xFFFF.
  const std::uint64_t segments = (local_window_bytes + mss - 1) / mss + kMaxMessageSegments;
  // Set before any stream exists, because CreateStream reads it for every block's receive window.
  multiplexer->receive_window_segments_ =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(segments, kMaxReceiveWindow));
  multiplexer->streams_.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    VoidResult created = multiplexer->CreateStream(static_cast<std::uint32_t>(i), settings);
    if (created.HasError()) [[unlikely]] {
      usl::string context("failed to create KCP stream ");
      AppendDecimal(context, i);
      return created.ErrorWithContext(created.Error().code, context);
    }
  }
  return multiplexer;
}

// Without a configured minimum RTO, 30 ms applies under fast retransmission and 100 ms otherwise.
// The starting RTO is that minimum raised to at least 200 and capped at 60000, so 30 gives 200.
// The metrics deadline starts at now, so the first Tick publishes.
KcpStreamMultiplexer::KcpStreamMultiplexer(Key, const KcpDirectionSettings& settings,
                                           InternalMetrics& metrics, std::uint64_t datagram_budget,
                                           KcpPacketizer& packetizer, OnData on_data)
    : metrics_(metrics),
      datagram_budget_(datagram_budget),
      packetizer_(packetizer),
      on_data_(std::move(on_data)),
      min_rto_ms_(settings.min_rto_ms != 0         ? settings.min_rto_ms
                  : settings.fast_retransmission ? 30.0
                                                 : 100.0),
      granularity_ms_(settings.update_interval_ms),
      rto_ms_(std::min(std::max(kInitialRtoMs, min_rto_ms_), kMaxRtoMs)),
      congestion_control_(!settings.non_concessional_flow_control),
      next_metrics_time_ns_(static_cast<std::int64_t>(SteadyNowNs())) {
  EnableMetricGroup(std::span<MetricInstance>(metrics.data(), metrics.size()), metric_groups::kcp);
  KcpInitAllocatorOnce();
}

KcpStreamMultiplexer::~KcpStreamMultiplexer() {
  // Each stream's block is released here; KcpStream itself does not release it.
  for (auto& stream : streams_) KcpRelease(stream->block);
}

VoidResult KcpStreamMultiplexer::CreateStream(std::uint32_t index,
                                              const KcpDirectionSettings& settings) {
  auto stream = usl::MakeUnique<KcpStream>();
  stream->index = index;
  stream->multiplexer = this;
  // Every block gets the same resend buckets, RTO estimator and transmission tracker, all bound to
  // this multiplexer. RTT and retransmission state are therefore pooled across streams.
  KcpCreateParams params{index, nullptr, kResendBucketCount, resend_buckets_, &EstimateRto,
                         this,  &TrackTransmission, this};
  KcpControlBlock* block = KcpCreate(params);
  if (block == nullptr) [[unlikely]] {
    return ErrorT<ErrorCode>(ErrorCode::TRANSPORT, "KCP initialization failed: creation");
  }
  // Releases the block on every early error return below; it is cleared once the stream takes
  // ownership.
  struct Releaser {
    KcpControlBlock* block;
    ~Releaser() { KcpRelease(block); }
  } releaser{block};
  // Seeds the block's RTO from the current estimate, rounded to the nearest millisecond.
  block->rx_rto = static_cast<std::int32_t>(rto_ms_ + 0.5);
  KcpSetOutput(block, &Output);
  // The budget is clamped to the largest int because the core takes an int MTU.
  if (KcpSetMtu(block, static_cast<int>(std::min<std::uint64_t>(datagram_budget_, 0x7FFFFFFF))) < 0) {
    return ErrorT<ErrorCode>(ErrorCode::TRANSPORT, "KCP initialization failed: setting MTU");
  }
  if (KcpNoDelay(block, settings.fast_retransmission ? 1 : 0, -1,
                 settings.early_retransmission ? 2 : 0, 1) < 0) {
    return ErrorT<ErrorCode>(ErrorCode::TRANSPORT, "KCP initialization failed: setting flags");
  }
  // The interval is set directly here; KcpNoDelay above is passed -1 for it.
  block->interval = std::min<std::uint32_t>(settings.update_interval_ms, 0x7FFFFFFF);
  if (KcpWndSize(block, kFullWindow, static_cast<int>(receive_window_segments_)) < 0) {
    return ErrorT<ErrorCode>(ErrorCode::TRANSPORT, "KCP initialization failed: setting window sizes");
  }
  KcpUpdate(block, NowMs());
  // The user pointer is how Output finds this stream. The storage is made only now because its
  // size comes from the MTU set above.
  block->user = stream.get();
  releaser.block = nullptr;
  stream->block = block;
  RenewDatagramStorage(*stream);
  streams_.push_back(std::move(stream));
  return {};
}

void KcpStreamMultiplexer::RenewDatagramStorage(KcpStream& stream) {
  // A power of two, a size whose blocks the allocator keeps for reuse.
  const std::size_t capacity = std::bit_ceil(kOutputHeadroom + std::size_t{stream.block->mtu});
  stream.next_datagram = KcpBuffer::with_capacity(capacity, kOutputHeadroom);
  // The block writes its next datagram straight into this buffer's bytes.
  KcpSetOutputStorage(stream.block, stream.next_datagram.data());
}

std::int32_t KcpStreamMultiplexer::EstimateRto(void* context, std::int32_t round_trip_ms) {
  auto& self = *static_cast<KcpStreamMultiplexer*>(context);
  const double r = round_trip_ms;
  // First sample: srtt is the sample and rttvar half of it.
  if (!self.srtt_ms_) {
    self.srtt_ms_ = r;
    self.rttvar_ms_ = r / 2;
  } else {
    // rttvar must be updated first, because it measures the sample's distance from the previous
    // srtt.
    self.rttvar_ms_ = 0.75 * *self.rttvar_ms_ + 0.25 * std::fabs(r - *self.srtt_ms_);
    self.srtt_ms_ = 0.875 * *self.srtt_ms_ + 0.125 * r;
  }
  // Example with 10 ms granularity: a sample of 100 gives srtt 100 and rttvar 50, so RTO is 300. A
  // following sample of 140 gives rttvar 47.5 and srtt 105, so RTO is 105 + 190 = 295. The result
  // is always kept between min_rto_ms_ and 60000.
  self.rto_ms_ = std::min(
      std::max(self.min_rto_ms_, *self.srtt_ms_ + std::max(self.granularity_ms_, 4 * *self.rttvar_ms_)),
      kMaxRtoMs);
  return static_cast<std::int32_t>(self.rto_ms_ + 0.5);
}

void KcpStreamMultiplexer::TrackTransmission(void* context, bool acknowledged) {
  auto& self = *static_cast<KcpStreamMultiplexer*>(context);
  // One net count for all streams. Each unacknowledged report adds one and each acknowledgement
  // removes one, never going below zero; Tick uses it as the window shift.
  if (!acknowledged) {
    ++self.retransmissions_;
  } else if (self.retransmissions_ != 0) {
    --self.retransmissions_;
  }
}

int KcpStreamMultiplexer::Output(const std::uint8_t* bytes, int length, KcpControlBlock*,
                                 void* user) {
  auto& stream = *static_cast<KcpStream*>(user);
  KcpStreamMultiplexer& self = *stream.multiplexer;
  const auto size = static_cast<std::size_t>(length);
  if (size > kLargestCopiedDatagram && bytes == stream.next_datagram.data()) {
    // The block wrote the datagram in place: it leaves in that storage.
    KcpBuffer datagram = std::move(stream.next_datagram);
    // Marks the size bytes the block wrote as the buffer's contents.
    datagram.extend_back(size);
    // New storage must reach the block before it builds another datagram, since the old storage
    // now belongs to the packetizer.
    self.RenewDatagramStorage(stream);
    self.packetizer_.Add(std::move(datagram));
    return 0;
  }
  // Short or externally placed datagrams are copied. The stream's storage stays with the block for
  // its next datagram.
  KcpBuffer datagram = KcpBuffer::with_capacity(kOutputHeadroom + size, kOutputHeadroom);
  datagram.append(bytes, bytes + size);
  self.packetizer_.Add(std::move(datagram));
  return 0;
}

VoidResult KcpStreamMultiplexer::Input(std::span<const unsigned char> datagram) {
  auto parsed = packetizer_.ParseView(datagram);
  if (parsed.HasError()) [[unlikely]] return parsed.Error();
  // Each segment is drained before the next is parsed, so a message completed early reaches
  // on_data_ before a later segment can fail.
  for (std::span<const unsigned char> segment : parsed.Value().segments) {
    // KcpReadConv reads the first four bytes.
    if (segment.size() < 4) [[unlikely]] {
      return ErrorT<ErrorCode>::WithContext(ErrorCode::PAYLOAD, "couldn't parse stream ID",
                                            "invalid KCP packet");
    }
    const std::uint32_t conv = KcpReadConv(segment.data());
    // Conversation ids are stream indices, so any id at or above the stream count is refused.
    if (conv >= streams_.size()) [[unlikely]] {
      usl::string message("invalid KCP packet received: bad stream ID ");
      AppendDecimal(message, conv);
      return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, std::move(message));
    }
    KcpStream& stream = *streams_[conv];
    // The block's clock is set to the arrival time before it processes the segment.
    stream.block->current = NowMs();
    if (KcpInput(stream.block, segment.data(), static_cast<long>(segment.size())) < 0) [[unlikely]] {
      return StreamError(stream, " input error");
    }
    VoidResult drained = Drain(stream);
    if (drained.HasError()) [[unlikely]] return drained;
  }
  return {};
}

VoidResult KcpStreamMultiplexer::Drain(KcpStream& stream) {
  // A negative peek ends the loop because no complete message is waiting. A size of 0 still passes
  // and is delivered as an empty message.
  for (int size = KcpPeekSize(stream.block); size >= 0; size = KcpPeekSize(stream.block)) {
    // Left uninitialised: KcpRecv writes every byte.
    KcpBuffer message = KcpBuffer::with_capacity(static_cast<std::size_t>(size), 0);
    const int received = KcpRecv(stream.block, message.extend_back(static_cast<std::size_t>(size)), size);
    if (received < 0) [[unlikely]] return StreamError(stream, " receive error");
    if (received != size) [[unlikely]] return StreamError(stream, " receive size mismatch");
    on_data_(std::move(message), stream.index);
  }
  return {};
}

VoidResult KcpStreamMultiplexer::Send(std::uint64_t stream, const KcpChunkList& chunks) {
  // The index is not checked, so callers must pass one below StreamCount().
  KcpStream& target = *streams_[stream];
  for (const KcpBuffer& chunk : chunks) {
    // Each chunk becomes its own KCP message, with its size narrowed to int.
    if (KcpSend(target.block, chunk.data(), static_cast<int>(chunk.size())) < 0) [[unlikely]] {
      return StreamError(target, " send error");
    }
  }
  return {};
}

void KcpStreamMultiplexer::UpdateAll() { UpdateAll(NowMs()); }

void KcpStreamMultiplexer::UpdateAll(std::uint32_t now_ms) {
  for (auto& stream : streams_) {
    // One timestamp serves every stream in the call, and each block is flushed directly.
    stream->block->current = now_ms;
    KcpFlush(stream->block);
  }
}

void KcpStreamMultiplexer::UpdateStream(std::uint64_t stream) {
  KcpControlBlock* block = streams_[stream]->block;
  block->current = NowMs();
  KcpFlush(block);
}

void KcpStreamMultiplexer::Tick() {
  // Capping at 31 keeps the shift below the 32-bit width; from 30 on, the shift already yields 0.
  retransmissions_ = std::min<std::uint32_t>(retransmissions_, 31);
  // Example: 3 net retransmissions turn 0x3FFFFFFF into 0x07FFFFFF. At 30 or more the window is 0,
  // and it is raised to 1 segment below. The receive window is reapplied unchanged.
  const std::uint32_t window = congestion_control_ ? kFullWindow >> retransmissions_ : kFullWindow;
  for (auto& stream : streams_) {
    KcpWndSize(stream->block, static_cast<int>(std::max<std::uint32_t>(window, 1)),
               static_cast<int>(receive_window_segments_));
  }
  const auto now = static_cast<std::int64_t>(SteadyNowNs());
  // The next deadline counts from this tick, not from the previous deadline.
  if (now < next_metrics_time_ns_) return;
  next_metrics_time_ns_ = now + kMetricsPeriodNs;
  PublishMetrics(window);
}

void KcpStreamMultiplexer::PublishMetrics(std::uint32_t window) {
  auto& histogram = metrics_.Resolve(metric_handles::kcp::kcp_resends_by_packet);
  // Each nonzero bucket is observed at its index with its count. Every bucket is then zeroed, so
  // each period reports only its own resends.
  for (std::uint32_t i = 0; i < kResendBucketCount; ++i) {
    if (resend_buckets_[i] != 0) histogram.Observe(i, resend_buckets_[i]);
    resend_buckets_[i] = 0;
  }
  // The RTT gauges stay unset until the first sample; milliseconds are converted to seconds.
  if (srtt_ms_) {
    metrics_.Resolve(metric_handles::kcp::kcp_smoothed_round_trip_time_seconds).Set(*srtt_ms_ / 1000);
  }
  if (rttvar_ms_) {
    metrics_.Resolve(metric_handles::kcp::kcp_round_trip_time_variation_seconds)
        .Set(*rttvar_ms_ / 1000);
  }
  // This is the window before the floor of 1 applied in Tick, so it can read 0.
  metrics_.Resolve(metric_handles::kcp::kcp_congestion_control_window_size).Set(window);
}

}  // namespace shunt::protocol
