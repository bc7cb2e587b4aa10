/*
 * Splits one packet into header-prefixed fragments and joins them again on the other side.
 * ShoveFragmenter holds a single packet and a read position. Each Next call encodes a header of
 * (counter, total length, current offset) and appends as much of the rest as fits the size limit.
 * ShoveReassembler tracks only the newest counter it has seen. It keeps the received bytes as
 * separate pieces and keeps a sorted list of the byte ranges they cover, so that copies and
 * overlaps can be told apart. TakeMessage joins the pieces once the held bytes equal the declared
 * length.
 */
#include "net/modular/protocol/shove_fragmentation.h"

#include <algorithm>
#include <cstring>

#include "foundation/bit_codec.h"

namespace shunt::protocol {
namespace {

// Counts LEB128 bytes as ceil(bits/7), with the OR making zero take one bit: 0 gives 1 byte, 300
// (9 bits) gives 2, and a full 64-bit value gives 10.
std::size_t VarintSize64(std::uint64_t value) {
  return (static_cast<std::size_t>(std::bit_width(value | 1u)) + 6) / 7;
}

}  // namespace

// For example, counter 1, length 1000 and offset 0 need 1 + 2 + 1 = 4 bytes.
std::size_t ShoveFragmentHeader::EncodedSize() const {
  return VarintSize64(message_counter) + VarintSize32(total_length) + VarintSize32(offset);
}

// The writer is sized to exactly EncodedSize(), and the field order must match the order Decode
// reads them in.
void ShoveFragmentHeader::Encode(unsigned char* out) const {
  BitWriter writer(out, EncodedSize());
  writer.WriteVarint64(message_counter);
  writer.WriteVarint32(total_length);
  writer.WriteVarint32(offset);
}

// Any truncated or malformed varint makes the reader report an error, and then `consumed` is left
// unset.
Result<ShoveFragmentHeader> ShoveFragmentHeader::Decode(std::span<const unsigned char> fragment,
                                                        std::size_t* consumed) {
  BitReader reader(fragment);
  ShoveFragmentHeader header;
  header.message_counter = reader.ReadVarint64();
  header.total_length = reader.ReadVarint32();
  header.offset = reader.ReadVarint32();
  if (reader.error()) [[unlikely]] {
    return ErrorT<>("Failed to deserialize fragment: failed to deserialize: invalid data");
  }
  *consumed = reader.byte_index();
  return header;
}

// The counter is bumped before the packet is taken, so the first packet gets 1 and each Start gets
// a new one. A packet in progress must first be finished by Next or dropped by Abandon.
Result<> ShoveFragmenter::Start(ShoveBytes packet) {
  if (in_progress_) return ErrorT<>("Fragmentation already in progress");
  ++message_counter_;
  packet_ = std::move(packet);
  position_ = 0;
  in_progress_ = true;
  return {};
}

// The offset is re-encoded on each call, so the header grows with it. With a limit of 1200 and a
// 3000-byte packet, the first header is 4 bytes and carries 1196 bytes. The next header is 5 bytes
// (offset 1196) and carries 1195. The last fragment carries the remaining 609.
Result<ShoveBytes> ShoveFragmenter::Next(std::uint64_t size_limit, std::size_t headroom) {
  if (!in_progress_) return ErrorT<>("No fragmentation in progress");
  const ShoveFragmentHeader header{message_counter_, static_cast<std::uint32_t>(packet_.size()),
                                   static_cast<std::uint32_t>(position_)};
  const std::size_t header_size = header.EncodedSize();
  // A limit no larger than the header leaves no room for payload bytes, so it is refused.
  if (header_size >= size_limit) return ErrorT<>("Fragmentation size limit too small");
  const std::size_t piece =
      static_cast<std::size_t>(std::min<std::uint64_t>(size_limit - header_size,
                                                        packet_.size() - position_));
  // The headroom stays free in front of the header for lower layers to fill.
  ShoveBytes fragment = ShoveBytes::with_capacity(headroom + header_size + piece, headroom);
  header.Encode(fragment.extend_back(header_size));
  fragment.append(packet_.span().subspan(position_, piece));
  position_ += piece;
  // Once the last piece is out, the fragmenter resets itself, so the next Start is accepted.
  if (position_ == packet_.size()) Abandon(message_counter_);
  return fragment;
}

// A counter other than the current one is ignored, so abandoning an older packet never cuts off a
// newer one. The counter itself is kept, so the next Start still advances.
void ShoveFragmenter::Abandon(std::uint64_t counter) {
  if (counter != message_counter_) return;
  packet_ = ShoveBytes();
  position_ = 0;
  in_progress_ = false;
}

Result<ShoveReassembler::Verdict> ShoveReassembler::Receive(
    std::span<const unsigned char> fragment) {
  std::size_t consumed = 0;
  Result<ShoveFragmentHeader> decoded = ShoveFragmentHeader::Decode(fragment, &consumed);
  if (decoded.HasError()) [[unlikely]] return decoded.Error();
  const ShoveFragmentHeader& header = decoded.Value();
  const std::span<const unsigned char> piece = fragment.subspan(consumed);

  // A fragment of a packet given up for a newer one.
  if (header.message_counter < current_counter_) return Verdict::kDropped;
  // This check comes before any state changes, so an oversized fragment does not disturb the
  // packet being assembled.
  if (header.total_length > max_packet_size_) return ErrorT<>("Message too large");
  // A newer counter discards whatever part of the older packet was held.
  if (header.message_counter > current_counter_) {
    current_counter_ = header.message_counter;
    total_length_ = header.total_length;
    completed_ = false;
    ranges_.clear();
    pieces_.clear();
    held_bytes_ = 0;
  } else if (completed_) {
    // A copy of a fragment of the packet already handed out.
    return Verdict::kDropped;
  }
  // A counter equal to the current one before any packet has started finds no length here and is
  // refused.
  if (!total_length_ || *total_length_ != header.total_length) {
    return ErrorT<>("Received invalid fragment size");
  }
  // The sum is taken in 64 bits, so an offset near the 32-bit limit plus a piece cannot wrap.
  const std::uint64_t end = std::uint64_t{header.offset} + piece.size();
  if (end > header.total_length) return ErrorT<>("Invalid fragment size");
  if (piece.empty()) return ErrorT<>("Empty segment");

  const auto start = header.offset;
  const auto stop = static_cast<std::uint32_t>(end);
  // The first range that ends after the piece starts.
  const std::size_t count = ranges_.size();
  std::size_t next = 0;
  while (next < count && ranges_[next].end <= start) ++next;
  // Ranges are disjoint and sorted, so only this one can overlap [start, stop).
  if (next < count && ranges_[next].start < stop) {
    // A piece already held is a copy; anything else that overlaps is broken.
    if (ranges_[next].start <= start && stop <= ranges_[next].end) return Verdict::kDropped;
    return ErrorT<>("Invalid fragment");
  }
  // For example, with ranges [0,100) and [200,300), a piece [100,200) joins both, and they become
  // one range [0,300).
  const bool joins_before = next > 0 && ranges_[next - 1].end == start;
  const bool joins_after = next < count && ranges_[next].start == stop;
  if (joins_before && joins_after) {
    ranges_[next - 1].end = ranges_[next].end;
    for (std::size_t i = next + 1; i < count; ++i) ranges_[i - 1] = ranges_[i];
    ranges_.pop_back();
  } else if (joins_before) {
    ranges_[next - 1].end = stop;
  } else if (joins_after) {
    ranges_[next].start = start;
  } else {
    // Appends a slot, then shifts the tail right by one to keep the ranges sorted.
    ranges_.push_back(Range{});
    for (std::size_t i = count; i > next; --i) ranges_[i] = ranges_[i - 1];
    ranges_[next] = Range{start, stop};
  }
  pieces_.push_back(Piece{start, ShoveBytes(piece.begin(), piece.end())});
  // Overlaps are refused, so held_bytes_ counts each byte once and equals the total only when the
  // packet is fully covered.
  held_bytes_ += piece.size();
  return Verdict::kTaken;
}

// This returns nothing until the pieces cover the packet, and nothing again after it has been
// handed out.
std::optional<ShoveBytes> ShoveReassembler::TakeMessage() {
  if (!total_length_ || held_bytes_ != *total_length_ || completed_) return std::nullopt;
  ShoveBytes packet;
  // A single piece that covers the whole packet starts at offset 0, so it is moved out without a
  // copy.
  if (pieces_.size() == 1) {
    packet = std::move(pieces_.front().bytes);
  } else {
    packet.resize(*total_length_);
    for (const Piece& held : pieces_) {
      std::memcpy(packet.data() + held.offset, held.bytes.data(), held.bytes.size());
    }
  }
  pieces_.clear();
  ranges_.clear();
  held_bytes_ = 0;
  total_length_.reset();
  // completed_ makes later copies of this counter's fragments be dropped, until a newer counter
  // arrives.
  completed_ = true;
  return packet;
}

}  // namespace shunt::protocol
