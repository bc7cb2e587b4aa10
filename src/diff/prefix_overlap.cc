#include "diff/prefix_overlap.h"

#include "diff/bounded_writer.h"
#include "diff/op_stream.h"
#include "foundation/allocator.h"

namespace diff {

namespace {

constexpr unsigned char kZero = 0;

// The length of the longest prefix of `new_bytes` that is also a suffix of
// `old_bytes`: the prefix function over new, a separator matching nothing,
// then old. `table` has old_length + new_length + 2 entries, 1-based.
std::uint32_t LongestOverlap(const unsigned char* old_bytes, std::uint32_t old_length,
                             const unsigned char* new_bytes, std::uint32_t new_length,
                             std::uint32_t* table) {
  const std::uint64_t total = std::uint64_t{old_length} + new_length + 1;
  // Symbol q (1-based) of the virtual string; the separator is -1.
  auto symbol = [&](std::uint64_t q) -> int {
    if (q <= new_length) return new_bytes[q - 1];
    if (q == std::uint64_t{new_length} + 1) return -1;
    return old_bytes[q - new_length - 2];
  };
  table[1] = 0;
  for (std::uint64_t q = 2; q <= total; ++q) {
    const int current = symbol(q);
    std::uint32_t k = table[q - 1];
    // A border of all of new is followed by the separator, which matches
    // nothing.
    while (k > 0 && (current < 0 || k == new_length || new_bytes[k] != current)) k = table[k];
    if (current >= 0 && k < new_length && new_bytes[k] == current) ++k;
    table[q] = k;
  }
  return table[total];
}

}  // namespace

Result<std::uint32_t> EncodePrefixOverlapDiff(const unsigned char* old_bytes,
                                              std::uint32_t old_length,
                                              const unsigned char* new_bytes,
                                              std::uint32_t new_length, unsigned char* output,
                                              std::uint32_t capacity) {
  if (new_length == 0) return 0u;

  const std::size_t entries = std::size_t{old_length} + new_length + 2;
  usl::allocator<std::uint32_t> allocator;
  std::uint32_t* table = allocator.allocate(entries);
  const std::uint32_t overlap = LongestOverlap(old_bytes, old_length, new_bytes, new_length, table);
  allocator.deallocate(table, entries);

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
