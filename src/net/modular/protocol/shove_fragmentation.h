#pragma once
// Fragments of Shove packets: a packet too large for one datagram is cut by a
// ShoveFragmenter into pieces, each behind a ShoveFragmentHeader (three LEB128
// varints: the packet's counter, its total length and the piece's offset),
// and a ShoveReassembler on the other side joins the pieces of one packet at
// a time.
//
// The sender re-sends a packet that lost a fragment whole, under a new
// counter, so on a network that duplicates and reorders the reassembler sees
// late fragments of packets it has moved past and copies of pieces it holds:
// those are dropped (the caller must not acknowledge their datagram). What no
// correct sender produces is refused with an error message.
//
// Plain objects without threads or timers; the owner serialises every call.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "foundation/small_devector.h"

namespace shunt::protocol {

using ShoveBytes = usl::small_devector<unsigned char>;

// Room beyond the maximum message size that a packet carrying one maximum-size
// message needs: its 3-byte packet header and a bundle's three varints.
inline constexpr std::uint64_t kShovePacketFramingAllowance = 3 + 3 * 10;

struct ShoveFragmentHeader {
  std::uint64_t message_counter = 0;
  std::uint32_t total_length = 0;
  std::uint32_t offset = 0;

  std::size_t EncodedSize() const;
  // Writes the header at `out` (EncodedSize() bytes).
  void Encode(unsigned char* out) const;
  // Decodes the header from the front of `fragment`; the piece is the rest.
  static Result<ShoveFragmentHeader> Decode(std::span<const unsigned char> fragment,
                                            std::size_t* consumed);
};

// Cuts one packet at a time. Counters start at 1.
class ShoveFragmenter {
 public:
  // "Fragmentation already in progress" while a packet is being cut.
  Result<> Start(ShoveBytes packet);
  // The next fragment (header and piece) of at most size_limit bytes, with
  // `headroom` free bytes in front of it. Errors: "No fragmentation in
  // progress", "Fragmentation size limit too small".
  Result<ShoveBytes> Next(std::uint64_t size_limit, std::size_t headroom = 0);
  bool InProgress() const { return in_progress_; }
  std::uint64_t Counter() const { return message_counter_; }
  // Stops cutting packet `counter` if it is the one in progress.
  void Abandon(std::uint64_t counter);

 private:
  bool in_progress_ = false;
  ShoveBytes packet_;
  std::uint64_t message_counter_ = 0;
  std::size_t position_ = 0;
};

// Joins the fragments of the newest packet. Pieces are kept as they arrive and
// joined once they cover the packet, so memory follows the bytes received,
// whatever total length a fragment declares.
class ShoveReassembler {
 public:
  enum class Verdict {
    kTaken,    // the piece belongs to the packet under assembly
    kDropped,  // a late or repeated fragment: not to be acknowledged
  };

  // Packets of up to max_message_size plus kShovePacketFramingAllowance bytes.
  explicit ShoveReassembler(std::uint64_t max_message_size)
      : max_packet_size_(max_message_size + kShovePacketFramingAllowance) {}

  // Errors: "Failed to deserialize fragment: failed to deserialize: invalid
  // data", "Message too large", "Received invalid fragment size" (another
  // total length for the packet), "Invalid fragment size" (a piece past the
  // end), "Empty segment", "Invalid fragment" (a partial overlap).
  Result<Verdict> Receive(std::span<const unsigned char> fragment);
  // The completed packet, once.
  std::optional<ShoveBytes> TakeMessage();

 private:
  struct Range {
    std::uint32_t start;
    std::uint32_t end;
  };
  struct Piece {
    std::uint32_t offset;
    ShoveBytes bytes;
  };

  std::uint64_t max_packet_size_;
  std::uint64_t current_counter_ = 0;
  // Set while packet current_counter_ is assembled; cleared once taken.
  std::optional<std::uint32_t> total_length_;
  bool completed_ = false;  // current_counter_'s packet was handed out
  usl::small_devector<Range, 4> ranges_;  // sorted, merged when touching
  std::vector<Piece, usl::allocator<Piece>> pieces_;  // in arrival order
  std::uint64_t held_bytes_ = 0;
};

}  // namespace shunt::protocol
