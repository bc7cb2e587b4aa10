// Diffs come from the peer: validate arbitrary bytes against an arbitrary
// old value, and apply only what validated, into a buffer of exactly the
// validated length (ASan catches any byte written or read outside).
//
// Input: one byte of old length (0-255), the old bytes, then the diff.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "diff/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t old_length = data[0];
  if (old_length > size - 1) old_length = size - 1;
  // Copies so that reads past either end are caught.
  std::vector<unsigned char> old_value(data + 1, data + 1 + old_length);
  std::vector<unsigned char> ops(data + 1 + old_length, data + size);
  Result<std::uint32_t> length =
      diff::ValidateDiff(DiffFormat::MYERS, old_value.data(), static_cast<std::uint32_t>(old_length),
                         ops.data(), static_cast<std::uint32_t>(ops.size()));
  if (!length) return 0;
  // The result is the sum of copies (at most the old length) and literals
  // (at most the diff length).
  if (length.Value() > old_length + ops.size()) __builtin_trap();
  std::vector<unsigned char> output(length.Value());
  Result<> applied = diff::ApplyDiff(DiffFormat::PREFIX_OVERLAP, old_value.data(),
                                     static_cast<std::uint32_t>(old_length), ops.data(),
                                     static_cast<std::uint32_t>(ops.size()), output.data());
  if (!applied) __builtin_trap();
  return 0;
}
