#pragma once
// Diff format 4: the runs that the op stream copies are found with a suffix
// array and an LCP array over the joined text of the two values (old bytes,
// a separator, new bytes), taking the longest common run of a pair of ranges
// first and then the best runs to its left and to its right. The op stream is
// the one of format 2. Pure functions; every array comes from the library's
// allocator and lives for one call.

#include <cstdint>
#include <optional>
#include <vector>

#include "diff/op_stream.h"
#include "foundation/allocator.h"
#include "foundation/result.h"

namespace diff {

using PositionArray = std::vector<std::uint32_t, usl::allocator<std::uint32_t>>;

// A half-open interval of joined-text positions.
struct PositionRange {
  std::uint32_t low;
  std::uint32_t high;
};

Result<std::uint32_t> EncodeSuffixArrayDiff(const unsigned char* old_bytes,
                                            std::uint32_t old_length,
                                            const unsigned char* new_bytes,
                                            std::uint32_t new_length, unsigned char* output,
                                            std::uint32_t capacity);

// The runs longer than `minimum_run`, in input positions; always a list.
// `budget` is not used.
std::optional<SnakeList> FindSuffixArraySnakes(const unsigned char* old_bytes,
                                               std::uint32_t old_length,
                                               const unsigned char* new_bytes,
                                               std::uint32_t new_length,
                                               std::uint32_t minimum_run, std::uint32_t budget);

struct SuffixArrays {
  PositionArray suffixes;  // SA
  PositionArray inverse;   // ISA
};

SuffixArrays BuildSuffixAndInverseArrays(const unsigned char* old_bytes, std::uint32_t old_length,
                                         const unsigned char* new_bytes,
                                         std::uint32_t new_length);

// LCP[r]: the common prefix of the suffixes at SA[r - 1] and SA[r], never
// counting the separator or past the end.
PositionArray ComputeLcpArray(const unsigned char* old_bytes, std::uint32_t old_length,
                              const unsigned char* new_bytes, std::uint32_t new_length,
                              const PositionArray& suffixes, const PositionArray& inverse);

// The longest run starting in both ranges and staying inside both, over a
// suffix array (first entry the separator) and its LCP array of `size`
// entries.
std::optional<Snake<std::uint32_t>> FindLongestMatch(std::uint32_t old_length,
                                            const std::uint32_t* suffixes,
                                            const std::uint32_t* lcp, std::uint32_t size,
                                            PositionRange old_range, PositionRange new_range);

// Fills the pre-sized `restricted_*` arrays (positions of both ranges plus
// one) with the restriction of the given arrays to the two ranges.
void FilterSuffixRanges(std::uint32_t old_length, const std::uint32_t* suffixes,
                        const std::uint32_t* lcp, PositionRange old_range,
                        PositionRange new_range, PositionArray& restricted_suffixes,
                        PositionArray& restricted_lcp);

// Appends, in increasing order and in joined-text positions, every match
// chosen inside the two ranges:
// the longest one, then recursively those left and right of it. Works on an
// explicit stack, so nesting depth costs heap, not thread stack.
void SelectMatches(std::uint32_t old_length, const std::uint32_t* suffixes,
                   const std::uint32_t* lcp, std::uint32_t size, PositionRange old_range,
                   PositionRange new_range, std::uint32_t minimum_run,
                   SnakeList& matches);

}  // namespace diff
