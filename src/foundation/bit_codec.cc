#include "foundation/bit_codec.h"

// The varint read for everything but a single aligned byte: an unaligned
// first group, several groups, or running out of data (which restores the
// position and yields 0).
std::uint64_t BitReader::ReadVarintSlow(unsigned width, unsigned max_bytes) noexcept {
  if (error_) return 0;
  if (bit_ == 0 && size_ - byte_ >= max_bytes) {
    // Aligned with every permitted byte present: no bounds checks needed.
    const unsigned char* p = data_ + byte_;
    std::uint64_t value = 0;
    unsigned i = 0;
    for (; i < max_bytes; ++i) {
      const unsigned shift = 7 * i;
      if (shift < width) value |= static_cast<std::uint64_t>(p[i] & 0x7F) << shift;
      if ((p[i] & 0x80) == 0) break;
    }
    byte_ += i < max_bytes ? i + 1 : max_bytes;
    return width >= 64 ? value : value & ((std::uint64_t{1} << width) - 1);
  }
  const std::size_t start_byte = byte_;
  const unsigned start_bit = bit_;
  std::uint64_t value = 0;
  unsigned shift = 0;
  if (bit_ != 0) {
    // The rest of the current byte: a continuation bit, then 7 − b value bits.
    const unsigned low_bits = 8 - bit_ - 1;
    const std::uint32_t first = ReadLowBits();
    if (error_) return 0;
    value = first & ((1u << low_bits) - 1);
    if ((first >> low_bits) == 0) return value;
    shift = low_bits;
  }
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (byte_ >= size_) {
      byte_ = start_byte;
      bit_ = start_bit;
      error_ = true;
      return 0;
    }
    const unsigned char byte = data_[byte_++];
    if (shift < width) value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  return width >= 64 ? value : value & ((std::uint64_t{1} << width) - 1);
}
