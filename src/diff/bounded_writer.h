#pragma once
// Writes op-stream pieces into a caller's buffer of fixed capacity; every
// write checks the room left first and writes nothing when it does not fit.

#include <cstdint>
#include <cstring>

#include "foundation/bit_codec.h"

namespace diff::detail {

// An op-stream writer into a fixed capacity; every write checks the room
// left first.
class BoundedWriter {
 public:
  BoundedWriter(unsigned char* output, std::uint32_t capacity)
      : output_(output), capacity_(capacity), left_(capacity) {}

  bool Varint(std::uint32_t value) {
    const std::size_t size = VarintSize32(value);
    if (size > left_) return false;
    EncodeVarint32(value, output_ + (capacity_ - left_));
    left_ -= static_cast<std::uint32_t>(size);
    return true;
  }
  bool Bytes(const unsigned char* bytes, std::uint32_t count) {
    if (count > left_) return false;
    if (count != 0) std::memcpy(output_ + (capacity_ - left_), bytes, count);
    left_ -= count;
    return true;
  }
  std::uint32_t left() const { return left_; }
  std::uint32_t written() const { return capacity_ - left_; }

 private:
  unsigned char* output_;
  std::uint32_t capacity_;
  std::uint32_t left_;
};

}  // namespace diff::detail
