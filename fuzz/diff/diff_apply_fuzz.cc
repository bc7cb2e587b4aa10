// Diffs come from the peer: validate arbitrary bytes against an arbitrary
// old value, and apply only what validated, into a buffer of exactly the
// validated length (ASan catches any byte written or read outside). The
// one pass the diff cache takes, into exactly old length + diff length
// bytes, must give the same result or the same error text.
//
// Input: one byte of old length (0-255), the old bytes, then the diff.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "diff/formats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t old_length = data[0];
  if (old_length > size - 1) old_length = size - 1;
  // Copies so that reads past either end are caught.
  std::vector<unsigned char> old_value(data + 1, data + 1 + old_length);
  std::vector<unsigned char> ops(data + 1 + old_length, data + size);
  const auto old_size = static_cast<std::uint32_t>(old_length);
  const auto ops_size = static_cast<std::uint32_t>(ops.size());
  std::vector<unsigned char> room(old_length + ops.size());
  Result<std::uint32_t> one_pass = diff::ValidateAndApplyDiff(
      DiffFormat::SUFFIX_ARRAY, old_value.data(), old_size, ops.data(), ops_size, room.data());
  Result<std::uint32_t> length =
      diff::ValidateDiff(DiffFormat::MYERS, old_value.data(), old_size, ops.data(), ops_size);
  if (!length) {
    if (one_pass || std::string_view(one_pass.Error().message) !=
                        std::string_view(length.Error().message)) {
      __builtin_trap();
    }
    return 0;
  }
  // The result is the sum of copies (at most the old length) and literals
  // (at most the diff length).
  if (length.Value() > old_length + ops.size()) __builtin_trap();
  std::vector<unsigned char> output(length.Value());
  Result<> applied = diff::ApplyDiff(DiffFormat::PREFIX_OVERLAP, old_value.data(), old_size,
                                     ops.data(), ops_size, output.data());
  if (!applied) __builtin_trap();
  if (!one_pass || one_pass.Value() != length.Value() ||
      (!output.empty() && std::memcmp(room.data(), output.data(), output.size()) != 0)) {
    __builtin_trap();
  }
  return 0;
}
