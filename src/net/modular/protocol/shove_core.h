#pragma once
// The Shove engine: reliable, ordered message delivery over datagrams. The
// sender numbers messages, packs queued messages into bundles (compressed
// when that pays), sends at most one datagram per 1/60 s, tracks each data
// datagram by a 15-bit sequence number until the peer acknowledges it, and
// puts the bundles of a datagram it declares lost (by time-out, or when a
// datagram sent two places later is acknowledged) back at the front of the
// queue. A packet larger than a datagram leaves as fragments, one per
// datagram; the loss of any fragment re-sends the packet whole. The receiver
// acknowledges data datagrams in the next datagram it sends and delivers
// messages once each, in id order. Messages ahead of their turn wait within a
// receive window of bytes (each charged with its bookkeeping too, so that
// empty messages count): the next message due is always taken, a copy of a
// waiting one is not stored again, and a datagram with a message that does
// not fit goes unacknowledged, so that the sender sends it again later.
//
// Wire formats, in front of every datagram a ShovePacketHeader (bit-packed,
// most significant bit first: compressed flag, 15-bit sequence, ack count
// byte, then per acknowledgement a reserved bit and a 15-bit sequence);
// payload type 0 carries the packet payload (a ShoveBundle, one zstd frame
// when compressed), payload type 1 one fragment of a packet that is itself a
// header without acknowledgements and a payload. A ShoveBundle is LEB128
// varints: the next message id, then per message its id, its length and its
// bytes, to the end of the payload.
//
// No I/O and no clock of its own: time comes as steady-clock nanoseconds, and
// the core answers through its callbacks, synchronously from inside the calls.
// Not thread-safe; its owner serialises every call.

#include <array>
#include <bitset>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/function.h"
#include "foundation/result.h"
#include "metrics/instances.h"
#include "net/core/error_codes.h"
#include "net/modular/protocol/compression_ratio_estimator.h"
#include "net/modular/protocol/shove_fragmentation.h"
#include "net/modular/protocol/zstd_context.h"

namespace shunt::protocol {

struct ShovePacketHeader {
  static constexpr std::size_t kMaxAcks = 255;
  static constexpr std::size_t kMaxSize = 3 + 2 * kMaxAcks;

  bool compressed = false;
  std::uint16_t sequence = 0;
  std::uint8_t ack_count = 0;
  std::array<std::uint16_t, kMaxAcks> acks;  // the first ack_count are set

  static constexpr std::size_t EncodedSize(std::size_t ack_count) { return 3 + 2 * ack_count; }

  // Writes EncodedSize(acks.size()) bytes at `out`. "failed to serialize:
  // invalid data" for more than 255 acknowledgements or a sequence above 15
  // bits.
  static Result<> Encode(bool compressed, std::uint16_t sequence,
                         std::span<const std::uint16_t> acks, unsigned char* out);
  // The header at the front of `bytes`; *consumed is its size. "failed to
  // deserialize: invalid data" when it is cut off.
  static Result<ShovePacketHeader> Decode(std::span<const unsigned char> bytes,
                                          std::size_t* consumed);
};

// Walks the messages of an encoded ShoveBundle. Next yields false at the end,
// and false with error() set for an entry or varint cut off.
class ShoveBundleReader {
 public:
  struct Entry {
    std::uint64_t id;
    std::span<const unsigned char> bytes;
  };

  explicit ShoveBundleReader(std::span<const unsigned char> bundle);
  bool Next(Entry* entry);
  bool error() const { return error_; }
  std::uint64_t next_message_id() const { return next_message_id_; }

 private:
  std::span<const unsigned char> rest_;
  std::uint64_t next_message_id_ = 0;
  bool error_ = false;
};

class ShoveCore {
 public:
  using Bytes = ShoveBytes;
  using VoidResult = Result<result_detail::PlaceholderT, ErrorCode>;

  // Datagram (header first) with its payload type; free room in front of it
  // for lower layers' headers.
  using SendFn = usl::unique_function<void(Bytes, std::uint8_t)>;
  using MessageFn = usl::unique_function<void(Bytes)>;
  // The steady-clock time (ns) at which the next Tick is wanted.
  using ScheduleFn = usl::unique_function<void(std::int64_t)>;

  static constexpr std::int64_t kSendIntervalNs = 1000000000 / 60;
  static constexpr std::int64_t kInitialRtoNs = 200000000;
  static constexpr std::size_t kHeadroom = 16;  // for the connection layer's headers
  static constexpr std::int32_t kCompressionLevel = 3;
  static constexpr std::uint32_t kCompressorMemoryBudget = 4194304;

  // What a message waiting out of order costs beside its bytes: its node in
  // the ordered map (the entry and four words of links and colour).
  static constexpr std::uint64_t kHeldMessageOverhead =
      sizeof(std::pair<const std::uint64_t, Bytes>) + 4 * sizeof(void*);

  // Datagrams hold at most max_datagram_size bytes (header and payload); a
  // message may hold max_message_size bytes; messages ahead of their turn
  // hold at most receive_window bytes. `metrics` must outlive the core.
  ShoveCore(InternalMetrics& metrics, std::uint64_t max_datagram_size,
            std::uint64_t max_message_size, std::uint64_t receive_window, SendFn on_send,
            MessageFn on_message, ScheduleFn on_schedule);
  ~ShoveCore();
  ShoveCore(const ShoveCore&) = delete;
  ShoveCore& operator=(const ShoveCore&) = delete;

  // Queues a message; it leaves at a later Tick.
  void Enqueue(std::span<const unsigned char> message);
  // Handles losses already known, sends at most one datagram when the send
  // interval has passed, and asks for the next tick.
  VoidResult Tick(std::int64_t now_ns);
  // One received datagram. Errors (code PAYLOAD) mean the peer is broken.
  VoidResult Receive(std::span<const unsigned char> datagram, std::uint8_t payload_type,
                     std::int64_t now_ns);
  // The acknowledgement of data datagram `sequence`, as received.
  void OnAck(std::uint16_t sequence, std::int64_t now_ns);

  // Observers for tests and the owner.
  std::int64_t rto_ns() const { return rto_ns_; }
  std::optional<double> smoothed_rtt_ms() const { return smoothed_rtt_ms_; }
  std::size_t in_flight_count() const { return in_flight_.size(); }
  std::size_t queued_bundles() const { return send_queue_.size(); }
  std::size_t pending_ack_count() const { return pending_acks_.size(); }
  std::size_t held_count() const { return held_.size(); }
  std::uint64_t held_bytes() const { return held_bytes_; }

 private:
  template <class T>
  using Vector = std::vector<T, usl::allocator<T>>;
  // One queued message. Bundles are never merged in memory: a datagram's
  // payload encodes the bundles it takes as one, with the largest next id.
  struct Bundle {
    std::uint64_t id;
    Bytes bytes;
    std::size_t EncodedEntrySize() const;
  };
  struct InFlight {
    std::uint16_t sequence;
    bool acked;
    bool lost;
  };
  struct RttSample {
    std::uint16_t sequence;
    std::int64_t sent_ns;
  };
  struct FragmentedPacket {
    Vector<Bundle> bundles;
    int outstanding = 0;
  };
  struct Taken {
    Bytes bytes;
    std::size_t count = 0;
  };
  struct Filled {
    Bytes payload;
    bool compressed = false;
    std::size_t count = 0;
  };
  struct Datagram {
    Bytes bytes;  // empty: nothing to send
    std::uint8_t payload_type = 0;
    bool data = false;
  };
  template <class K, class V>
  using Map = std::unordered_map<K, V, std::hash<K>, std::equal_to<K>,
                                 usl::allocator<std::pair<const K, V>>>;

  // Delivers or holds the payload's messages; *complete is false when one
  // did not fit the receive window.
  VoidResult Deliver(std::span<const unsigned char> payload, bool compressed, bool* complete);
  void AddPendingAck(std::uint16_t sequence);
  void DeliverInOrder();

  void RearmTimer(std::int64_t now_ns);
  void Requeue(std::uint16_t sequence);
  void PopInFlightFront();
  void SkipAcked();

  Result<Datagram, ErrorCode> Assemble(std::uint16_t sequence);
  Result<Datagram, ErrorCode> FragmentDatagram(std::uint16_t sequence,
                                               std::span<const std::uint16_t> acks,
                                               std::uint64_t budget);
  Taken Take(std::uint64_t limit, std::size_t max_count) const;
  Result<Filled, ErrorCode> Fill(std::uint64_t budget);
  Vector<Bundle> TakeBundles(std::size_t count);
  void PutBackFront(Vector<Bundle>& bundles);

  InternalMetrics& metrics_;
  std::uint64_t max_datagram_size_;
  std::uint64_t max_message_size_;
  SendFn on_send_;
  MessageFn on_message_;
  ScheduleFn on_schedule_;

  // Receiving.
  Vector<std::uint16_t> pending_acks_;
  std::bitset<32768> pending_ack_set_;
  // Messages ahead of their turn, by id, and what they are charged.
  std::map<std::uint64_t, Bytes, std::less<>, usl::allocator<std::pair<const std::uint64_t, Bytes>>>
      held_;
  std::uint64_t held_bytes_ = 0;
  std::uint64_t receive_window_;
  std::uint64_t next_expected_id_ = 0;
  ShoveReassembler reassembler_;

  // Sending.
  static constexpr double kRtoFloorMs = 20.0;
  static constexpr double kRtoCeilingMs = 60000.0;
  static constexpr double kClockGranularityMs = 1000.0 / 60.0;
  static constexpr std::size_t kFastRetransmitThreshold = 1;
  std::optional<double> smoothed_rtt_ms_;
  std::optional<double> rtt_variance_ms_;
  std::int64_t rto_ns_ = kInitialRtoNs;
  std::deque<InFlight, usl::allocator<InFlight>> in_flight_;
  std::optional<RttSample> rtt_sample_;
  std::int64_t next_send_time_ns_ = 0;
  std::optional<std::int64_t> retransmit_deadline_ns_;
  Map<std::uint16_t, Vector<Bundle>> sent_bundles_;
  compression::ZstdContext compressor_;
  CompressionRatioEstimator estimator_;
  std::uint64_t next_message_id_ = 0;
  std::deque<Bundle, usl::allocator<Bundle>> send_queue_;
  std::uint16_t next_sequence_ = 0;
  ShoveFragmenter fragmenter_;
  Map<std::uint16_t, std::uint64_t> fragment_sequences_;
  Map<std::uint64_t, FragmentedPacket> fragmented_packets_;
};

}  // namespace shunt::protocol
