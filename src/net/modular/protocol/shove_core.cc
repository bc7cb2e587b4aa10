/*
 * Implements the Shove engine declared in the header. Receive applies the acknowledgements in a
 * datagram first. It then delivers the payload, either directly or through fragment reassembly,
 * keeping out-of-order messages in held_. Tick gives up datagrams that timed out or were reported
 * lost, moving their bundles back to the front of send_queue_, and only then assembles the next
 * datagram. So re-sent messages go out before new ones. sent_bundles_, fragment_sequences_ and
 * fragmented_packets_ keep the bundles of every unacknowledged data datagram, so that OnAck can
 * release them and Requeue can restore them.
 */
#include "net/modular/protocol/shove_core.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "foundation/bit_codec.h"
#include "metrics/catalogue.h"

namespace shunt::protocol {
namespace {

// Passed to Take as max_count when the number of bundles is not capped.
constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};
// A doubled time-out stops growing here, far beyond any real wait.
constexpr std::int64_t kMaxRtoNs = std::int64_t{1} << 60;

// Counts 7-bit groups; OR-ing in 1 makes zero take one byte. Example: 127 has bit_width 7, giving
// (7+6)/7 = 1; 128 has bit_width 8, giving 2.
std::size_t VarintSize(std::uint64_t value) {
  return (static_cast<std::size_t>(std::bit_width(value | 1u)) + 6) / 7;
}

// Writes the low group first, with the high bit marking that more groups follow; returns one past
// the last byte. Example: 300 is written as 0xAC, 0x02. The caller must leave VarintSize(value)
// bytes of room.
unsigned char* PutVarint(unsigned char* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<unsigned char>(value);
  return out;
}

// A view of the metrics storage; it owns nothing.
std::span<MetricInstance> MetricSpan(InternalMetrics& metrics) {
  return std::span<MetricInstance>(metrics.data(), metrics.size());
}

ErrorT<ErrorCode> PayloadError(std::string_view message) {
  return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, message);
}

}  // namespace

Result<> ShovePacketHeader::Encode(bool compressed, std::uint16_t sequence,
                                   std::span<const std::uint16_t> acks, unsigned char* out) {
  // Checked before writing, so invalid input leaves `out` untouched.
  if (acks.size() > kMaxAcks || sequence >= 0x8000) return ErrorT<>("failed to serialize: invalid data");
  // The writer is bounded to exactly the header's size, so any overrun shows up in writer.error().
  BitWriter writer(out, EncodedSize(acks.size()));
  writer.WriteBool(compressed);
  writer.WriteUint15(sequence);
  writer.WriteUint8(static_cast<std::uint8_t>(acks.size()));
  for (const std::uint16_t ack : acks) {
    // The reserved bit in front of each acknowledgement is always written as zero.
    writer.WriteBool(false);
    writer.WriteUint15(ack);
  }
  if (writer.error()) return ErrorT<>("failed to serialize: invalid data");
  return {};
}

Result<ShovePacketHeader> ShovePacketHeader::Decode(std::span<const unsigned char> bytes,
                                                    std::size_t* consumed) {
  // The ack count in byte 2 sets the required length, so size >= 3 is checked first to make
  // reading byte 2 valid. Example: an ack count of 2 needs 3 + 4 = 7 bytes.
  if (bytes.size() < 3 || bytes.size() < EncodedSize(bytes[2])) [[unlikely]] {
    return ErrorT<>("failed to deserialize: invalid data");
  }
  ShovePacketHeader header;
  header.compressed = (bytes[0] & 0x80) != 0;
  // The sequence is the 7 low bits of byte 0 followed by byte 1, matching Encode's bit order.
  header.sequence = static_cast<std::uint16_t>((bytes[0] & 0x7F) << 8 | bytes[1]);
  header.ack_count = bytes[2];
  for (std::size_t i = 0; i < header.ack_count; ++i) {
    // Masking with 0x7F drops each acknowledgement's reserved bit.
    header.acks[i] = static_cast<std::uint16_t>((bytes[3 + 2 * i] & 0x7F) << 8 | bytes[4 + 2 * i]);
  }
  *consumed = EncodedSize(header.ack_count);
  return header;
}

ShoveBundleReader::ShoveBundleReader(std::span<const unsigned char> bundle) {
  BitReader reader(bundle);
  // On a bad leading varint, rest_ stays empty, so Next returns false at once.
  next_message_id_ = reader.ReadVarint64();
  error_ = reader.error();
  if (!error_) rest_ = bundle.subspan(reader.byte_index());
}

bool ShoveBundleReader::Next(Entry* entry) {
  if (error_ || rest_.empty()) return false;
  BitReader reader(rest_);
  // Each call parses from a fresh reader over the remainder, so byte_index() is relative to rest_.
  const std::uint64_t id = reader.ReadVarint64();
  const std::uint64_t length = reader.ReadVarint64();
  // Comparing against the bytes left, rather than adding the wire length to the index, keeps a
  // huge length from wrapping around.
  if (reader.error() || length > rest_.size() - reader.byte_index()) [[unlikely]] {
    error_ = true;
    return false;
  }
  *entry = Entry{id, rest_.subspan(reader.byte_index(), static_cast<std::size_t>(length))};
  rest_ = rest_.subspan(reader.byte_index() + static_cast<std::size_t>(length));
  return true;
}

// estimator_ is built from compressor_, so compressor_ must stay declared before it in the class.
ShoveCore::ShoveCore(InternalMetrics& metrics, std::uint64_t max_datagram_size,
                     std::uint64_t max_message_size, std::uint64_t receive_window,
                     SendFn on_send, MessageFn on_message, ScheduleFn on_schedule)
    : metrics_(metrics),
      max_datagram_size_(max_datagram_size),
      max_message_size_(max_message_size),
      on_send_(std::move(on_send)),
      on_message_(std::move(on_message)),
      on_schedule_(std::move(on_schedule)),
      receive_window_(receive_window),
      reassembler_(max_message_size),
      compressor_(MakeFrameCompressor(kCompressionLevel, kCompressorMemoryBudget)),
      estimator_(compressor_, MetricSpan(metrics), max_message_size) {
  EnablePacketizerMetrics(MetricSpan(metrics));
}

ShoveCore::~ShoveCore() = default;

// Receiving.

ShoveCore::VoidResult ShoveCore::Receive(std::span<const unsigned char> datagram,
                                         std::uint8_t payload_type, std::int64_t now_ns) {
  std::size_t header_size = 0;
  // Acknowledgements are applied before the payload is checked, so they count even if the payload
  // is later rejected.
  Result<ShovePacketHeader> decoded = ShovePacketHeader::Decode(datagram, &header_size);
  if (decoded.HasError()) [[unlikely]] return PayloadError("failed to deserialize packet header");
  const ShovePacketHeader& header = decoded.Value();
  for (std::size_t i = 0; i < header.ack_count; ++i) OnAck(header.acks[i], now_ns);
  const std::span<const unsigned char> rest = datagram.subspan(header_size);
  // Acknowledgements alone are not acknowledged.
  if (rest.empty()) return {};
  // Every payload type other than 1 is treated as a whole packet payload.
  if (payload_type != 1) {
    bool complete = true;
    VoidResult delivered = Deliver(rest, header.compressed, &complete);
    if (complete) AddPendingAck(header.sequence);
    return delivered;
  }
  Result<ShoveReassembler::Verdict> verdict = reassembler_.Receive(rest);
  if (verdict.HasError()) [[unlikely]] return PayloadError(verdict.Error().message);
  // A late or repeated fragment goes unacknowledged: if its datagram is still
  // owed, the sender's loss detection sends its content again.
  if (verdict.Value() == ShoveReassembler::Verdict::kDropped) return {};
  // TakeMessage yields nothing until the packet is complete, so a fragment that only advances
  // reassembly is acknowledged at once.
  std::optional<Bytes> packet = reassembler_.TakeMessage();
  if (!packet) {
    AddPendingAck(header.sequence);
    return {};
  }
  std::size_t inner_size = 0;
  // Only the inner header's compressed flag is used; its sequence is not read.
  Result<ShovePacketHeader> inner = ShovePacketHeader::Decode(packet->span(), &inner_size);
  if (inner.HasError()) [[unlikely]] return PayloadError("failed to deserialize packet header");
  // The fragment that completes the packet is acknowledged only when all of
  // it was taken; otherwise the sender sends the packet again.
  bool complete = true;
  VoidResult delivered =
      Deliver(packet->span().subspan(inner_size), inner.Value().compressed, &complete);
  // The acknowledgement goes to the outer datagram's sequence, not the inner one.
  if (complete) AddPendingAck(header.sequence);
  return delivered;
}

// The bitset covers all 32768 fifteen-bit sequences. It keeps a datagram received twice from being
// queued twice until Assemble sends the acknowledgement.
void ShoveCore::AddPendingAck(std::uint16_t sequence) {
  if (pending_ack_set_.test(sequence)) return;
  pending_ack_set_.set(sequence);
  pending_acks_.push_back(sequence);
}

ShoveCore::VoidResult ShoveCore::Deliver(std::span<const unsigned char> payload,
                                         bool compressed, bool* complete) {
  Bytes decompressed;
  if (compressed) {
    // Decompressed output is capped at the message limit plus the framing allowance.
    Result<Bytes> inflated =
        compressor_.Decompress(payload, max_message_size_ + kShovePacketFramingAllowance);
    if (inflated.HasError()) [[unlikely]] return PayloadError(inflated.Error().message);
    decompressed = std::move(inflated).Value();
    // payload now points into `decompressed`, which lives until the function returns.
    payload = decompressed.span();
  }
  ShoveBundleReader reader(payload);
  ShoveBundleReader::Entry entry;
  while (reader.Next(&entry)) {
    // Old copies are skipped and do not clear *complete.
    if (entry.id < next_expected_id_) continue;  // delivered already
    if (entry.id == next_expected_id_) {
      ++next_expected_id_;
      on_message_(Bytes(entry.bytes.begin(), entry.bytes.end()));
      // Delivering one message can make held messages due.
      if (!held_.empty()) [[unlikely]] DeliverInOrder();
      continue;
    }
    // Example: an empty message is charged just kHeldMessageOverhead, so zero-byte messages still
    // use up the window.
    const std::uint64_t charge = entry.bytes.size() + kHeldMessageOverhead;
    if (held_bytes_ + charge > receive_window_) {
      *complete &= held_.contains(entry.id);
      continue;
    }
    // try_emplace keeps an existing copy, and the charge is added only when the entry is new.
    if (held_.try_emplace(entry.id, entry.bytes.begin(), entry.bytes.end()).second)
      held_bytes_ += charge;
  }
  // Messages read before the bad entry have already been delivered or held.
  if (reader.error()) [[unlikely]] return PayloadError("failed to deserialize: invalid data");
  return {};
}

// held_ is ordered by id, so begin() is always the smallest waiting id.
void ShoveCore::DeliverInOrder() {
  while (!held_.empty()) {
    auto first = held_.begin();
    // A gap remains, so the rest must keep waiting.
    if (first->first > next_expected_id_) return;
    Bytes bytes = std::move(first->second);
    const bool due = first->first == next_expected_id_;
    held_.erase(first);
    // Releases exactly what Deliver charged, so both formulas must stay the same.
    held_bytes_ -= bytes.size() + kHeldMessageOverhead;
    if (!due) continue;  // delivered meanwhile
    ++next_expected_id_;
    on_message_(std::move(bytes));
  }
}

// Acknowledgements, round-trip time and losses.

void ShoveCore::OnAck(std::uint16_t sequence, std::int64_t now_ns) {
  // A data datagram's bundles are no longer needed once it is acknowledged.
  sent_bundles_.erase(sequence);
  if (auto fragment = fragment_sequences_.find(sequence); fragment != fragment_sequences_.end()) {
    const std::uint64_t counter = fragment->second;
    fragment_sequences_.erase(fragment);
    if (auto packet = fragmented_packets_.find(counter); packet != fragmented_packets_.end()) {
      const bool cutting = fragmenter_.InProgress() && fragmenter_.Counter() == counter;
      // outstanding counts fragments sent but not yet acknowledged. The record stays while the
      // fragmenter is still cutting this packet, because more fragments will follow.
      if (--packet->second.outstanding <= 0 && !cutting) fragmented_packets_.erase(packet);
    }
  }
  // Only one sample is in progress at a time.
  if (rtt_sample_ && rtt_sample_->sequence == sequence) {
    // Converts nanoseconds to milliseconds.
    const double rtt = static_cast<double>(now_ns - rtt_sample_->sent_ns) / 1000000.0;
    if (!smoothed_rtt_ms_) {
      smoothed_rtt_ms_ = rtt;
      rtt_variance_ms_ = rtt / 2;
    } else {
      rtt_variance_ms_ = 0.75 * *rtt_variance_ms_ + 0.25 * std::fabs(rtt - *smoothed_rtt_ms_);
      smoothed_rtt_ms_ = 0.875 * *smoothed_rtt_ms_ + 0.125 * rtt;
    }
    // Example: a first sample of 100 ms gives a smoothed RTT of 100 and a variance of 50. rto =
    // 100 + max(16.7, 200) = 300 ms, which lies inside the 20 ms to 60000 ms clamp.
    const double rto = std::min(
        kRtoCeilingMs,
        std::max(kRtoFloorMs,
                 *smoothed_rtt_ms_ + std::max(kClockGranularityMs, 4 * *rtt_variance_ms_)));
    rto_ns_ = static_cast<std::int64_t>(rto * 1000000.0);
    rtt_sample_.reset();
  }
  const auto found = std::find_if(in_flight_.begin(), in_flight_.end(),
                                  [sequence](const InFlight& r) { return r.sequence == sequence; });
  if (found != in_flight_.end()) {
    found->acked = true;
    const auto distance = static_cast<std::size_t>(found - in_flight_.begin());
    // With a threshold of 1, acknowledging the entry at distance d marks the first d-1 entries
    // lost. Example: in flight 10, 11, 12 and an ack for 12 (d = 2) marks only 10.
    if (distance > kFastRetransmitThreshold) {
      for (std::size_t i = 0; i < distance - kFastRetransmitThreshold; ++i) {
        in_flight_[i].lost = true;
      }
    }
  }
  // Acknowledged entries behind an unacknowledged front stay until the front leaves.
  SkipAcked();
  RearmTimer(now_ns);
}

void ShoveCore::SkipAcked() {
  while (!in_flight_.empty() && in_flight_.front().acked) in_flight_.pop_front();
}

void ShoveCore::RearmTimer(std::int64_t now_ns) {
  if (in_flight_.empty()) {
    retransmit_deadline_ns_.reset();
    return;
  }
  // The deadline only moves later, to the larger of the current one and now + rto, and it is
  // cleared when nothing is in flight.
  const std::int64_t deadline = now_ns + rto_ns_;
  retransmit_deadline_ns_ =
      retransmit_deadline_ns_ ? std::max(*retransmit_deadline_ns_, deadline) : deadline;
}

void ShoveCore::PopInFlightFront() {
  const std::uint16_t sequence = in_flight_.front().sequence;
  in_flight_.pop_front();
  // A datagram given up on no longer yields an RTT sample.
  if (rtt_sample_ && rtt_sample_->sequence == sequence) rtt_sample_.reset();
}

void ShoveCore::PutBackFront(Vector<Bundle>& bundles) {
  // Pushing in reverse keeps the original order at the front. Example: [a, b] is pushed as b then
  // a, leaving a, b, … in the queue.
  for (auto it = bundles.rbegin(); it != bundles.rend(); ++it) {
    send_queue_.push_front(std::move(*it));
  }
}

void ShoveCore::Requeue(std::uint16_t sequence) {
  if (auto sent = sent_bundles_.find(sequence); sent != sent_bundles_.end()) {
    PutBackFront(sent->second);
    sent_bundles_.erase(sent);
  }
  // A fragment puts back its whole packet and stops the fragmenter. Sibling fragments' sequences
  // stay mapped to the erased counter, and their later acks find no packet.
  if (auto fragment = fragment_sequences_.find(sequence); fragment != fragment_sequences_.end()) {
    const std::uint64_t counter = fragment->second;
    if (auto packet = fragmented_packets_.find(counter); packet != fragmented_packets_.end()) {
      PutBackFront(packet->second.bundles);
      fragmented_packets_.erase(packet);
      fragmenter_.Abandon(counter);
    }
    fragment_sequences_.erase(fragment);
  }
}

// Sending.

std::size_t ShoveCore::Bundle::EncodedEntrySize() const {
  // Must match the three fields Take writes for each bundle.
  return VarintSize(id) + VarintSize(bytes.size()) + bytes.size();
}

void ShoveCore::Enqueue(std::span<const unsigned char> message) {
  // Ids run consecutively from 0, and a re-sent bundle keeps its id, which lets the receiver drop
  // copies.
  send_queue_.push_back(Bundle{next_message_id_, Bytes(message.begin(), message.end())});
  ++next_message_id_;
}

ShoveCore::VoidResult ShoveCore::Tick(std::int64_t now_ns) {
  for (;;) {
    SkipAcked();
    if (in_flight_.empty()) break;
    // The re-armed deadline lies at least rto in the future, so each Tick gives up at most one
    // timed-out datagram. Other datagrams leave here only if marked lost.
    if (retransmit_deadline_ns_ && now_ns >= *retransmit_deadline_ns_) {
      const std::uint16_t sequence = in_flight_.front().sequence;
      PopInFlightFront();
      // Doubling stops at the cap, so it never overflows.
      rto_ns_ = std::min(rto_ns_ * 2, kMaxRtoNs);
      RearmTimer(now_ns);
      Requeue(sequence);
    } else if (in_flight_.front().lost) {
      const std::uint16_t sequence = in_flight_.front().sequence;
      PopInFlightFront();
      Requeue(sequence);
    } else {
      break;
    }
  }
  if (now_ns >= next_send_time_ns_) {
    const std::uint16_t sequence = next_sequence_;
    Result<Datagram, ErrorCode> assembled = Assemble(sequence);
    if (assembled.HasError()) [[unlikely]] return assembled.Error();
    Datagram& datagram = assembled.Value();
    // An empty datagram is not sent, yet the send interval still advances.
    if (!datagram.bytes.empty()) on_send_(std::move(datagram.bytes), datagram.payload_type);
    next_send_time_ns_ = now_ns + kSendIntervalNs;
    // Only data and fragment datagrams use up a sequence. An ack-only datagram carries the current
    // number without advancing it and is never acknowledged.
    if (datagram.data) {
      if (!rtt_sample_) rtt_sample_ = RttSample{sequence, now_ns};
      in_flight_.push_back(InFlight{sequence, false, false});
      if (!retransmit_deadline_ns_) retransmit_deadline_ns_ = now_ns + rto_ns_;
      // Wraps within 15 bits: 32767 is followed by 0.
      next_sequence_ = static_cast<std::uint16_t>((sequence + 1) & 0x7FFF);
    }
  }
  // Wakes at the earlier of the next send time and the retransmit deadline.
  std::int64_t wake = next_send_time_ns_;
  if (retransmit_deadline_ns_) wake = std::min(wake, *retransmit_deadline_ns_);
  on_schedule_(wake);
  return {};
}

ShoveCore::Taken ShoveCore::Take(std::uint64_t limit, std::size_t max_count) const {
  Taken taken;
  std::uint64_t next_id = 0;
  std::size_t entries_size = 0;
  const std::size_t available = std::min(max_count, send_queue_.size());
  while (taken.count < available) {
    const Bundle& bundle = send_queue_[taken.count];
    const std::uint64_t merged_next = std::max(next_id, bundle.id + 1);
    const std::size_t entry_size = bundle.EncodedEntrySize();
    const std::size_t merged = VarintSize(merged_next) + entries_size + entry_size;
    // The first bundle is always taken, even if it exceeds the limit; Assemble then fragments it.
    // Example: with a limit of 100, a single 500-byte bundle still gives a count of 1.
    if (taken.count != 0 && merged > limit) break;
    next_id = merged_next;
    entries_size += entry_size;
    ++taken.count;
  }
  if (taken.count == 0) return taken;
  // Leaves room in front for the largest header plus the lower layers' headroom.
  const std::size_t front_room = ShovePacketHeader::kMaxSize + kHeadroom;
  const std::size_t size = VarintSize(next_id) + entries_size;
  taken.bytes = Bytes::with_capacity(front_room + size, front_room);
  unsigned char* out = PutVarint(taken.bytes.extend_back(size), next_id);
  for (std::size_t i = 0; i < taken.count; ++i) {
    const Bundle& bundle = send_queue_[i];
    out = PutVarint(out, bundle.id);
    out = PutVarint(out, bundle.bytes.size());
    if (!bundle.bytes.empty()) std::memcpy(out, bundle.bytes.data(), bundle.bytes.size());
    out += bundle.bytes.size();
  }
  return taken;
}

Result<ShoveCore::Filled, ErrorCode> ShoveCore::Fill(std::uint64_t budget) {
  if (send_queue_.empty()) return Filled{};
  // Each retry takes fewer bundles than the one before (any number after a
  // try of one).
  auto packed = estimator_.Pack(budget, [this](std::uint64_t limit, std::size_t previous) {
    // A previous count of 0 or 1 leaves the count uncapped.
    Taken taken = Take(limit, previous >= 2 ? previous - 1 : kUnlimited);
    return std::pair(std::move(taken.bytes), taken.count);
  });
  if (packed.HasError()) [[unlikely]] return PayloadError(packed.Error().message);
  CompressionRatioEstimator::Packed& result = packed.Value();
  // The counted bundles stay queued until Assemble removes them.
  return Filled{std::move(result.outcome.bytes), result.outcome.compressed, result.count};
}

// count must not exceed the queue size.
ShoveCore::Vector<ShoveCore::Bundle> ShoveCore::TakeBundles(std::size_t count) {
  Vector<Bundle> bundles;
  bundles.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    bundles.push_back(std::move(send_queue_.front()));
    send_queue_.pop_front();
  }
  return bundles;
}

Result<ShoveCore::Datagram, ErrorCode> ShoveCore::Assemble(std::uint16_t sequence) {
  std::array<std::uint16_t, ShovePacketHeader::kMaxAcks> acks;
  std::size_t ack_count = 0;
  // Sends the newest acknowledgements first, at most 255. Clearing a sequence's bit lets it be
  // acknowledged again if its datagram arrives again.
  while (ack_count < acks.size() && !pending_acks_.empty()) {
    acks[ack_count++] = pending_acks_.back();
    pending_ack_set_.reset(pending_acks_.back());
    pending_acks_.pop_back();
  }
  const std::span<const std::uint16_t> ack_span(acks.data(), ack_count);
  const std::size_t header_size = ShovePacketHeader::EncodedSize(ack_count);
  const std::uint64_t budget =
      max_datagram_size_ > header_size ? max_datagram_size_ - header_size : 0;
  // While a packet is being cut, no new bundles are packed.
  if (fragmenter_.InProgress()) return FragmentDatagram(sequence, ack_span, budget);

  Result<Filled, ErrorCode> filled = Fill(budget);
  if (filled.HasError()) [[unlikely]] return filled.Error();
  Filled& payload = filled.Value();
  if (payload.payload.size() > budget) {
    // One bundle alone is too large: the packet leaves in fragments.
    Bytes packet = std::move(payload.payload);
    // The inner header has no acknowledgements and carries the real compressed flag.
    unsigned char* inner = packet.extend_front(ShovePacketHeader::EncodedSize(0));
    if (ShovePacketHeader::Encode(payload.compressed, sequence, {}, inner).HasError()) {
      return PayloadError("failed to serialize header");
    }
    // The bundles leave the queue and stay with the record until the packet is acknowledged or
    // given up.
    FragmentedPacket record{TakeBundles(payload.count), 0};
    (void)fragmenter_.Start(std::move(packet));  // idle: checked above
    fragmented_packets_[fragmenter_.Counter()] = std::move(record);
    return FragmentDatagram(sequence, ack_span, budget);
  }
  Datagram datagram;
  // No data and no acknowledgements means nothing to send.
  if (payload.count == 0 && ack_count == 0) return datagram;
  if (payload.count != 0) {
    sent_bundles_[sequence] = TakeBundles(payload.count);
    datagram.data = true;
  }
  datagram.bytes = std::move(payload.payload);
  // An ack-only datagram may have no buffer, so one is made with room for the header and headroom.
  if (datagram.bytes.capacity() == 0) {
    datagram.bytes = Bytes::with_capacity(header_size + kHeadroom, header_size + kHeadroom);
  }
  unsigned char* header = datagram.bytes.extend_front(header_size);
  if (ShovePacketHeader::Encode(payload.compressed, sequence, ack_span, header).HasError()) {
    return PayloadError("failed to serialize header");
  }
  return datagram;
}

Result<ShoveCore::Datagram, ErrorCode> ShoveCore::FragmentDatagram(
    std::uint16_t sequence, std::span<const std::uint16_t> acks, std::uint64_t budget) {
  const std::uint64_t counter = fragmenter_.Counter();
  const std::size_t header_size = ShovePacketHeader::EncodedSize(acks.size());
  // Each fragment gets front room for its header and the headroom.
  Result<Bytes> fragment = fragmenter_.Next(budget, header_size + kHeadroom);
  if (fragment.HasError()) [[unlikely]] return PayloadError(fragment.Error().message);
  Datagram datagram{std::move(fragment).Value(), 1, true};
  unsigned char* header = datagram.bytes.extend_front(header_size);
  // Fragments are sent uncompressed at this level; the inner header records compression.
  if (ShovePacketHeader::Encode(false, sequence, acks, header).HasError()) {
    return PayloadError("failed to serialize header");
  }
  // These links let OnAck count down the packet's fragments and let Requeue find its bundles.
  fragment_sequences_[sequence] = counter;
  ++fragmented_packets_[counter].outstanding;
  return datagram;
}

}  // namespace shunt::protocol
