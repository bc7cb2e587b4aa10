// Encodes fuzzer-made pairs with formats 2, 3 and 4 at their size bound; every
// diff must fit, validate to the new length and rebuild the new value.
//
// Input: two bytes of old length (little-endian), the old bytes, the rest is
// the new value.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "diff/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::size_t old_length = data[0] | (std::size_t{data[1]} << 8);
  if (old_length > size - 2) old_length = size - 2;
  std::vector<unsigned char> old_value(data + 2, data + 2 + old_length);
  std::vector<unsigned char> new_value(data + 2 + old_length, data + size);
  const auto old_size = static_cast<std::uint32_t>(old_value.size());
  const auto new_size = static_cast<std::uint32_t>(new_value.size());
  for (DiffFormat format :
       {DiffFormat::MYERS, DiffFormat::PREFIX_OVERLAP, DiffFormat::SUFFIX_ARRAY}) {
    const std::uint32_t capacity = diff::MaxDiffSize(format, old_size, new_size, 5.0).Value();
    std::vector<unsigned char> ops(capacity);
    Result<std::uint32_t> written = diff::EncodeDiff(format, old_value.data(), old_size,
                                                     new_value.data(), new_size, ops.data(), capacity);
    if (!written) continue;
    if (written.Value() > capacity) __builtin_trap();
    Result<std::uint32_t> length =
        diff::ValidateDiff(format, old_value.data(), old_size, ops.data(), written.Value());
    if (!length || length.Value() != new_size) __builtin_trap();
    std::vector<unsigned char> rebuilt(new_size);
    (void)diff::ApplyDiff(format, old_value.data(), old_size, ops.data(), written.Value(),
                          rebuilt.data());
    if (rebuilt != new_value) __builtin_trap();
  }
  return 0;
}
