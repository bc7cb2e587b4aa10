#pragma once
// Forward error correction for a datagram stream: a Cauchy Reed-Solomon
// erasure code over GF(256) (the cm256 library) across groups of k originals
// and m recovery packets.
//
// Wire format, integers big-endian: every packet starts with a 5-byte header
// {u32 group id, u8 index}. An original (index 0..k-1) follows it with a u16
// payload length and the payload; a recovery packet (index k..k+m-1) with B
// bytes of recovery data, B being the longest (2 + length) of its group's
// originals. Recovery data j is cm256's recovery block k + j over the
// originals' (length, payload) blocks zero-padded to B.
//
// The encoder sends each original at once and the group's m recovery packets
// right after its k-th original. The decoder delivers each original as it
// arrives and, once k packets of a group are in and originals are missing,
// rebuilds and delivers those; it keeps at most window_size groups. Neither
// is thread-safe: each belongs to one protocol instance. Errors carry a
// message and no code.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "foundation/function.h"
#include "foundation/result.h"
#include "foundation/small_devector.h"
#include "metrics/instances.h"

namespace shunt::protocol {

using FecBuffer = usl::small_devector<unsigned char>;
// Receives each packet to send; it may take the bytes.
using FecOutput = usl::function<void(FecBuffer&)>;
// Receives each payload the decoder delivers: a view valid during the call
// (the decoder keeps the bytes until their group is done).
using FecPayloadOutput = usl::function<void(std::span<const unsigned char>)>;

struct FecEncoderParameters {
  std::uint8_t original_packets;
  std::uint8_t recovery_packets;
};

struct FecDecoderParameters {
  std::uint8_t original_packets;
  std::uint8_t recovery_packets;
  std::uint8_t window_size;
};

// k ≥ 1, m ≥ 1 and k + m ≤ 256.
Result<> ValidateFecParameters(std::uint8_t original_packets, std::uint8_t recovery_packets);

// Initialises cm256's field tables once per process (thread-safe); 0 on
// success, on every call.
int InitCm256Once();

constexpr std::size_t FecHeaderSize() { return 5; }

class FecEncoder {
 public:
  static Result<FecEncoder> Create(FecEncoderParameters parameters);

  // Header plus the u16 length: what an original grows by.
  static constexpr std::size_t Overhead() { return FecHeaderSize() + 2; }

  // Frames the payload in place (in its head-room) and hands it to output,
  // followed by the group's recovery packets when it completes the group.
  // Fails for a payload of 65536 bytes or more, leaving it and the group
  // untouched.
  Result<> Encode(FecBuffer& packet, const FecOutput& output);

 private:
  FecEncoder(std::uint8_t original_packets, std::uint8_t recovery_packets)
      : original_packets_(original_packets), recovery_packets_(recovery_packets) {}
  void AddToRecovery(const unsigned char* block, std::size_t size);
  void EmitRecovery(const FecOutput& output);

  std::uint8_t original_packets_;
  std::uint8_t recovery_packets_;
  std::uint32_t group_id_ = 0;
  std::size_t group_size_ = 0;
  // The group's m recovery blocks, summed up as its originals pass (the code
  // is linear, so no original is kept): each is as long as the longest
  // (length, payload) block so far, with head-room for the recovery header
  // and the layers below. A block the output took is made anew.
  std::vector<FecBuffer, usl::allocator<FecBuffer>> recovery_;
};

class FecDecoder {
  using BufferList = std::vector<FecBuffer, usl::allocator<FecBuffer>>;

 public:
  // Enables the erasure-coding metric group in `metrics`, which must outlive
  // the decoder.
  static Result<FecDecoder> Create(FecDecoderParameters parameters,
                                   std::span<MetricInstance> metrics);

  // Consumes one packet, handing every payload it delivers to output. The
  // decoder may take the packet's bytes, leaving `packet` empty (possibly
  // with the storage of an earlier packet).
  Result<> Decode(FecBuffer& packet, const FecPayloadOutput& output);

  // Groups currently held (at most window_size after each packet).
  std::size_t group_count() const { return groups_.size(); }

 private:
  // One group id's record. Packets are counted once per index; a group is
  // resolved once k distinct packets arrived and never delivers again.
  struct Group {
    std::uint32_t id = 0;
    std::uint16_t received = 0;
    std::uint64_t recovery_block_size = 0;
    bool has_recovery = false;
    std::uint64_t seen[4] = {};  // one bit per index
    // k entries once the first original arrived, m once the first recovery
    // packet did; the entries of indices not seen hold stale bytes.
    BufferList originals;
    BufferList recovery;

    bool Seen(std::uint8_t index) const { return (seen[index >> 6] >> (index & 63)) & 1; }
    void MarkSeen(std::uint8_t index) { seen[index >> 6] |= std::uint64_t{1} << (index & 63); }
  };

  FecDecoder(FecDecoderParameters parameters, std::span<MetricInstance> metrics);
  Group& FindOrAddGroup(std::uint32_t id);
  Result<> TakeOriginal(Group& group, std::uint8_t index, FecBuffer& packet,
                        const FecPayloadOutput& output);
  Result<> TakeRecovery(Group& group, std::uint8_t index, FecBuffer& packet);
  Result<> Reconstruct(Group& group, const FecPayloadOutput& output);
  // Drops the group's stored packets; their lists (with the buffers' storage)
  // serve the next group.
  void Release(Group& group);
  // Moves the packet into `slot` and gives the caller the slot's earlier
  // storage in exchange, so that storage circulates instead of being freed
  // and allocated again.
  static void Keep(FecBuffer& slot, FecBuffer& packet);
  static void TakeList(BufferList& list, BufferList& spare, std::size_t size);

  std::uint8_t original_packets_;
  std::uint8_t recovery_packets_;
  std::uint8_t window_size_;
  CounterAndRate completed_;
  CounterAndRate recovered_;
  CounterAndRate unrecoverable_;
  std::deque<Group, usl::allocator<Group>> groups_;  // oldest first
  // Storage of released groups, reused: one list of each kind.
  BufferList spare_originals_;
  BufferList spare_recovery_;
  // The equations of a rebuild, kept for the next one.
  std::vector<std::uint8_t, usl::allocator<std::uint8_t>> matrix_;
};

}  // namespace shunt::protocol
