#include "diff/prefix_overlap.h"

#include <vector>

#include "diff/bounded_writer.h"
#include "diff/op_stream.h"
#include "foundation/allocator.h"

namespace diff {

namespace {

constexpr unsigned char kZero = 0;

// The length of the longest prefix of `new_bytes` that is also a suffix of
// `old_bytes`: the prefix function of new, then old run through it.
std::uint32_t LongestOverlap(const unsigned char* old_bytes, std::uint32_t old_length,
                             const unsigned char* new_bytes, std::uint32_t new_length) {
  // border[q]: the longest proper border of new[0, q).
  std::vector<std::uint32_t, usl::allocator<std::uint32_t>> border(std::size_t{new_length} + 1);
  std::uint32_t k = 0;
  for (std::uint32_t q = 1; q < new_length; ++q) {
    while (k > 0 && new_bytes[q] != new_bytes[k]) k = border[k];
    if (new_bytes[q] == new_bytes[k]) ++k;
    border[q + 1] = k;
  }
  k = 0;
  for (std::uint32_t q = 0; q < old_length; ++q) {
    // A match of all of new cannot grow: fall back to its longest border.
    while (k > 0 && (k == new_length || new_bytes[k] != old_bytes[q])) k = border[k];
    if (k < new_length && new_bytes[k] == old_bytes[q]) ++k;
  }
  return k;
}

}  // namespace

Result<std::uint32_t> EncodePrefixOverlapDiff(const unsigned char* old_bytes,
                                              std::uint32_t old_length,
                                              const unsigned char* new_bytes,
                                              std::uint32_t new_length, unsigned char* output,
                                              std::uint32_t capacity) {
  if (new_length == 0) return 0u;

  const std::uint32_t overlap = LongestOverlap(old_bytes, old_length, new_bytes, new_length);

  detail::BoundedWriter writer(output, capacity);
  if (overlap < old_length) {
    if (!writer.Bytes(&kZero, 1) || !writer.Varint(old_length - overlap) ||
        !writer.Bytes(&kZero, 1))
      return NotEnoughSpaceError();
  }
  if (!writer.Varint(overlap) || !writer.Bytes(&kZero, 1) ||
      !writer.Varint(new_length - overlap) ||
      !writer.Bytes(new_bytes + overlap, new_length - overlap))
    return NotEnoughSpaceError();
  return writer.written();
}

}  // namespace diff
