#pragma once
// The string hash of every string-keyed hash map of the library: each byte's
// one-byte FNV-1a hash folded in with the classic hash-combine step.

#include <cstdint>
#include <string_view>

constexpr std::uint64_t HashString(std::string_view text) noexcept {
  std::uint64_t h = 0;
  for (const char ch : text) {
    const std::uint64_t c = static_cast<unsigned char>(ch);
    h ^= ((0xcbf29ce484222325ull ^ c) * 0x100000001b3ull) + (h << 6) + (h >> 2) + 0x9e3779b9ull;
  }
  return h;
}

// Bucket of a power-of-two-sized map: mask is the bucket count - 1.
constexpr std::uint64_t StringKeyBucket(std::string_view text, std::uint64_t mask) noexcept {
  return HashString(text) & mask;
}

namespace usl {
// Hasher for unordered containers keyed by any string type.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return HashString(text); }
};
}  // namespace usl
