// Builds the suffix array of a fuzzer-made pair and checks it against the
// joined text (old bytes, a separator below every byte, new bytes; a suffix
// that is a proper prefix of another sorts first) in linear time: the array
// is a permutation, and of two neighbours the first has the smaller first
// symbol, or the same one and the smaller rest (compared by rank).
//
// Input: two bytes of old length (little-endian), the old bytes, the rest is
// the new value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "diff/suffix_array.h"

namespace {

void* Allocate(std::size_t size) { return std::malloc(size); }
void Deallocate(void* block, std::size_t) { std::free(block); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 8192) return 0;
  std::size_t old_length = data[0] | (std::size_t{data[1]} << 8);
  if (old_length > size - 2) old_length = size - 2;
  const unsigned char* old_bytes = data + 2;
  const unsigned char* new_bytes = data + 2 + old_length;
  const std::size_t new_length = size - 2 - old_length;

  std::vector<int> symbols;
  for (std::size_t i = 0; i < old_length; ++i) symbols.push_back(old_bytes[i] + 1);
  symbols.push_back(0);
  for (std::size_t i = 0; i < new_length; ++i) symbols.push_back(new_bytes[i] + 1);
  const std::size_t n = symbols.size();

  std::vector<std::int32_t> sa(n, -1);
  if (diff::SuffixArrayBuild(old_bytes, static_cast<std::int32_t>(old_length), new_bytes,
                             static_cast<std::int32_t>(new_length), sa.data(), Allocate,
                             Deallocate) != 0) {
    __builtin_trap();
  }
  std::vector<std::int32_t> rank(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t suffix = sa[i];
    if (suffix < 0 || static_cast<std::size_t>(suffix) >= n || rank[suffix] != -1) __builtin_trap();
    rank[suffix] = static_cast<std::int32_t>(i);
  }
  // The rank of what follows a suffix's first symbol; the empty rest is -1.
  const auto rest = [&](std::int32_t suffix) {
    return static_cast<std::size_t>(suffix) + 1 < n ? rank[suffix + 1] : -1;
  };
  for (std::size_t i = 1; i < n; ++i) {
    const std::int32_t a = sa[i - 1], b = sa[i];
    if (symbols[a] > symbols[b] || (symbols[a] == symbols[b] && rest(a) >= rest(b))) __builtin_trap();
  }
  return 0;
}
