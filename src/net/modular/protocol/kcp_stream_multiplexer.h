#pragma once
// The KCP streams of one KCP protocol instance: one KCP control block per
// stream, the stream index being its conversation id. The multiplexer sets
// every block up from this side's negotiated KCP settings, routes received
// segments to their stream, hands complete messages on, queues outgoing
// chunks, drives the flushes with the steady clock (milliseconds), and keeps
// what the streams share: one round-trip estimator that makes the
// retransmission timeout, one retransmission counter that shrinks the send
// windows at each Tick, the transmission-count counters and the periodic
// KCP metrics.
//
// Congestion: KCP's own congestion window is off (nc = 1); the retransmission-
// driven window scaling of Tick takes its place, unless the settings'
// non_concessional_flow_control turns congestion control off, in which case
// every stream keeps the full send window.
//
// Receiving: each stream's KCP receive window is the local flow-control
// window in segments plus one largest message's segments (the flow-control
// window admits a message whole), at most the 16-bit window field. The peer
// sends no further ahead than that, every segment inside it is kept and
// acknowledged, and one outside it is dropped unacknowledged; so a stream
// holds at most one window out of order and a sender never resends what the
// receiver could keep.
//
// Every datagram a stream emits goes to the packetizer, and every received
// datagram is cut by it. A block builds its datagrams in the stream's own
// storage, which a datagram of data leaves in as it is (short ones, such as
// acknowledgements, are copied out and the storage is used again). Made by Create and owned by its protocol; no lock
// (the connection serialises every call).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/function.h"
#include "foundation/result.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/error_codes.h"
#include "net/modular/connection/protocol_settings.h"
#include "net/modular/protocol/kcp_core.h"
#include "net/modular/protocol/kcp_fragmentation.h"
#include "net/modular/protocol/kcp_packetizer.h"

namespace shunt::protocol {

class KcpStreamMultiplexer;

// One stream: its control block (released with it), its index, and the
// storage in which the block builds its next datagram.
struct KcpStream {
  std::uint32_t index = 0;
  KcpStreamMultiplexer* multiplexer = nullptr;
  KcpControlBlock* block = nullptr;
  KcpBuffer next_datagram;

  // "KCP stream <index>", with " (control)" for stream 0.
  usl::string Name() const;
};

class KcpStreamMultiplexer {
  struct Key {};

 public:
  using VoidResult = Result<result_detail::PlaceholderT, ErrorCode>;
  // Receives each complete KCP message with its stream index.
  using OnData = usl::unique_function<void(KcpBuffer, std::uint64_t)>;

  static constexpr std::uint32_t kResendBucketCount = 4;
  static constexpr double kMaxRtoMs = 60000.0;
  static constexpr double kInitialRtoMs = 200.0;
  static constexpr std::uint32_t kFullWindow = 0x3FFFFFFF;
  static constexpr std::uint32_t kMaxReceiveWindow = 0xFFFF;
  static constexpr std::int64_t kMetricsPeriodNs = 5'000'000'000;
  // The most segments of one KCP message.
  static constexpr std::uint64_t kMaxMessageSegments = kKcpMaxFragments - 1;

  // Builds the streams: multiplex_level + 1 of them up to version 1 (stream
  // 0 then being the control stream), multiplex_level from version 2.
  // datagram_budget is the KCP MTU; local_window_bytes makes the streams'
  // receive windows (above). Errors: INVALID_ARGUMENT "invalid KCP multiplex level" (0 or
  // 0xFFFFFFFF); TRANSPORT "failed to create KCP stream <i>: KCP
  // initialization failed: ..." from the core. `metrics`, the packetizer
  // and the logger outlive the multiplexer.
  static Result<usl::UniquePtr<KcpStreamMultiplexer>, ErrorCode> Create(
      std::uint8_t supported_kcp_version, const KcpDirectionSettings& settings,
      InternalMetrics& metrics, std::uint64_t datagram_budget, std::uint64_t local_window_bytes,
      KcpPacketizer& packetizer, OnData on_data, const std::shared_ptr<logging::Logger>& logger);

  KcpStreamMultiplexer(Key, const KcpDirectionSettings& settings, InternalMetrics& metrics,
                       std::uint64_t datagram_budget, KcpPacketizer& packetizer, OnData on_data);
  ~KcpStreamMultiplexer();
  KcpStreamMultiplexer(const KcpStreamMultiplexer&) = delete;
  KcpStreamMultiplexer& operator=(const KcpStreamMultiplexer&) = delete;

  // Routes every segment of a received datagram to its stream; the first
  // error ends the datagram (segments before it stay processed). Errors:
  // the packetizer's, PAYLOAD "invalid KCP packet: couldn't parse stream
  // ID", PAYLOAD "invalid KCP packet received: bad stream ID <conv>",
  // TRANSPORT "<stream name> input error" / " receive error" / " receive
  // size mismatch". The bytes are read during the call only.
  VoidResult Input(std::span<const unsigned char> datagram);
  // Queues each chunk as one KCP message on the stream (below the stream
  // count); TRANSPORT "<stream name> send error" stops at the failing one.
  VoidResult Send(std::uint64_t stream, const KcpChunkList& chunks);
  // Runs KCP (acknowledgements, sends, retransmissions) on every stream, or
  // on one; at `now_ms` (the steady clock in milliseconds) when given.
  void UpdateAll();
  void UpdateAll(std::uint32_t now_ms);
  void UpdateStream(std::uint64_t stream);
  // Window scaling from the retransmission count, and the metrics at most
  // once per 5 s (the first tick always).
  void Tick();

  std::uint64_t StreamCount() const { return streams_.size(); }
  // The largest message one stream takes: 127 segments of (budget − 24).
  std::uint64_t MaxMessageBytes() const { return kMaxMessageSegments * (datagram_budget_ - kKcpHeaderSize); }
  const KcpStream& stream(std::uint64_t index) const { return *streams_[index]; }
  double rto_ms() const { return rto_ms_; }
  std::uint32_t retransmissions() const { return retransmissions_; }

 private:
  static std::int32_t EstimateRto(void* context, std::int32_t round_trip_ms);
  static void TrackTransmission(void* context, bool acknowledged);
  static int Output(const std::uint8_t* bytes, int length, KcpControlBlock* block, void* user);
  // Fresh storage for the stream's next datagram, given to its block.
  void RenewDatagramStorage(KcpStream& stream);

  VoidResult CreateStream(std::uint32_t index, const KcpDirectionSettings& settings);
  VoidResult Drain(KcpStream& stream);
  void PublishMetrics(std::uint32_t window);

  InternalMetrics& metrics_;
  std::uint64_t datagram_budget_;
  KcpPacketizer& packetizer_;
  OnData on_data_;
  std::uint32_t resend_buckets_[kResendBucketCount] = {};
  double min_rto_ms_;
  double granularity_ms_;
  double rto_ms_;
  std::optional<double> srtt_ms_;
  std::optional<double> rttvar_ms_;
  bool congestion_control_;
  std::int64_t next_metrics_time_ns_;
  std::uint32_t retransmissions_ = 0;
  // Every stream's KCP receive window, in segments.
  std::uint32_t receive_window_segments_ = 0;
  std::vector<usl::UniquePtr<KcpStream>, usl::allocator<usl::UniquePtr<KcpStream>>> streams_;
};

}  // namespace shunt::protocol
