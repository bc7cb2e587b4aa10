// Builds the suffix array of a fuzzer-made pair and compares it with a naive
// sort of the suffixes of the joined text (old bytes, a separator below every
// byte, new bytes; a suffix that is a proper prefix of another sorts first).
//
// Input: two bytes of old length (little-endian), the old bytes, the rest is
// the new value.

#include <algorithm>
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
  std::vector<std::int32_t> expected(symbols.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::int32_t>(i);
  std::sort(expected.begin(), expected.end(), [&](std::int32_t a, std::int32_t b) {
    return std::lexicographical_compare(symbols.begin() + a, symbols.end(), symbols.begin() + b,
                                        symbols.end());
  });

  std::vector<std::int32_t> sa(symbols.size(), -1);
  if (diff::SuffixArrayBuild(old_bytes, static_cast<std::int32_t>(old_length), new_bytes,
                             static_cast<std::int32_t>(new_length), sa.data(), Allocate,
                             Deallocate) != 0 ||
      sa != expected) {
    __builtin_trap();
  }
  return 0;
}
