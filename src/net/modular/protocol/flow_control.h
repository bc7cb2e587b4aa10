#pragma once
// The flow-control header in front of every data message of the TCP and KCP
// protocols, and the fast divider that turns consumed bytes into sixteenths
// of a window.
//
// Header bits, most significant first: has_counter (1), consumed_counter (30,
// only with has_counter), has_payload (1); the rest of the last byte is 0. So
// it is 1 byte without a counter (0x40 for plain data) and 4 bytes with one.
// A header with neither flag is invalid. Pure functions; any thread.

#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/result.h"
#include "foundation/small_devector.h"

#include <libdivide.h>

namespace shunt::protocol {

struct FlowControlMessage {
  bool has_counter = false;
  std::uint32_t consumed_counter = 0;  // 30 bits
  bool has_payload = false;

  friend bool operator==(const FlowControlMessage&, const FlowControlMessage&) = default;
};

inline constexpr std::uint32_t kMaxConsumedCounter = (1u << 30) - 1;
inline constexpr std::size_t kShortFlowControlHeaderSize = 1;
inline constexpr std::size_t kLongFlowControlHeaderSize = 4;
// The header of a data message that carries no update.
inline constexpr unsigned char kPlainDataHeader = 0x40;

// Headers are built in a small buffer that never leaves its inline storage.
using FlowControlHeader = usl::small_devector<unsigned char, 64>;

// Appends the header. A counter above kMaxConsumedCounter fails with "failed
// to serialize: invalid data" and leaves the buffer as it was.
Result<> EncodeFlowControlMessage(const FlowControlMessage& message, FlowControlHeader& out);

// Reads the header from the front of the bytes and drops it from there. Fails
// with "failed to deserialize: invalid data" for empty input and for a counter
// flag with fewer than 4 bytes; the bytes are then unchanged. Validity of the
// flags is the caller's test.
Result<FlowControlMessage> DecodeFlowControlMessage(std::span<const unsigned char>& bytes);

// Unsigned 64-bit division by a divisor fixed at construction, through
// libdivide's branch-free divider. The divisor must be at least 2.
class FastDivider {
 public:
  explicit FastDivider(std::uint64_t divisor)
      : divider_(libdivide::libdivide_u64_branchfree_gen(divisor)) {}
  std::uint64_t Divide(std::uint64_t numerator) const {
    return libdivide::libdivide_u64_branchfree_do(numerator, &divider_);
  }

 private:
  libdivide::libdivide_u64_branchfree_t divider_;
};

// The same interface over the hardware division.
class ExactDivider {
 public:
  explicit ExactDivider(std::uint64_t divisor) : divisor_(divisor) {}
  std::uint64_t Divide(std::uint64_t numerator) const { return numerator / divisor_; }

 private:
  std::uint64_t divisor_;
};

}  // namespace shunt::protocol
