#pragma once
// Runs of equal bytes at the start or the end of two strings, eight bytes a
// time: the first byte that differs is found in the xor of two words.

#include <bit>
#include <cstdint>
#include <cstring>

namespace diff {

// The number of leading bytes, of at most `count`, that are equal in `a`
// and `b`; eight at a time while they last, and the rest of a count of
// eight or more as the last eight again.
template <class Count>
[[gnu::always_inline]] inline Count MatchForward(const unsigned char* a, const unsigned char* b,
                                                Count count) {
  Count k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    auto differ = [&](Count at) {
      std::uint64_t a_word, b_word;
      std::memcpy(&a_word, a + at, 8);
      std::memcpy(&b_word, b + at, 8);
      return a_word ^ b_word;
    };
    for (; k + 8 <= count; k += 8) {
      if (const std::uint64_t bits = differ(k)) {
        return k + static_cast<Count>(std::countr_zero(bits) / 8);
      }
    }
    if (k != count && count >= 8) {
      // Bytes count - 8 to k - 1 are known to be equal.
      const std::uint64_t bits = differ(count - 8);
      return bits == 0 ? count : count - 8 + static_cast<Count>(std::countr_zero(bits) / 8);
    }
  }
  while (k < count && a[k] == b[k]) ++k;
  return k;
}

// The number of equal bytes, of at most `count`, that end just before
// `a_end` and `b_end`.
template <class Count>
[[gnu::always_inline]] inline Count MatchBackward(const unsigned char* a_end,
                                                 const unsigned char* b_end, Count count) {
  Count k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    auto differ = [&](Count back) {
      std::uint64_t a_word, b_word;
      std::memcpy(&a_word, a_end - back - 8, 8);
      std::memcpy(&b_word, b_end - back - 8, 8);
      return a_word ^ b_word;
    };
    for (; k + 8 <= count; k += 8) {
      if (const std::uint64_t bits = differ(k)) {
        return k + static_cast<Count>(std::countl_zero(bits) / 8);
      }
    }
    if (k != count && count >= 8) {
      const std::uint64_t bits = differ(count - 8);
      return bits == 0 ? count : count - 8 + static_cast<Count>(std::countl_zero(bits) / 8);
    }
  }
  while (k < count && a_end[-k - 1] == b_end[-k - 1]) ++k;
  return k;
}

}  // namespace diff
