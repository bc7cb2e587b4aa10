#pragma once
// Suffix sorting of the joined text of an old and a new byte string: the old
// bytes, one separator that sorts below every byte, then the new bytes. The
// joined text is never built; every symbol is read from the two inputs
// (separator 0, byte b as b + 1, so 257 symbols). Suffixes are classified
// into types A, B and B*, the B* suffixes are sorted by their substrings and
// then by prefix doubling over their ranks, and the order of every other
// suffix is induced from them in two linear scans. Pure functions; the only
// memory besides the caller's array is two fixed bucket tables taken from the
// caller's allocate function.

#include <cstddef>
#include <cstdint>

namespace diff {

// A read-only view of the joined text of `old_length` old and `new_length`
// new bytes.
struct JoinedText {
  const unsigned char* old_bytes;
  std::int32_t old_length;  // K; the separator's position
  const unsigned char* new_bytes;
  std::int32_t length;  // n = K + 1 + N

  // The symbol at `p`, 0 <= p < n.
  std::int32_t Symbol(std::int32_t p) const {
    if (p > old_length) return std::int32_t{new_bytes[p - old_length - 1]} + 1;
    if (p < old_length) return std::int32_t{old_bytes[p]} + 1;
    return 0;
  }
};

using SuffixArrayAllocate = void* (*)(std::size_t size);
using SuffixArrayDeallocate = void (*)(void* block, std::size_t size);

inline constexpr std::int32_t kSuffixAlphabetSize = 257;
inline constexpr std::size_t kBucketTableASize = kSuffixAlphabetSize * sizeof(std::int32_t);
inline constexpr std::size_t kBucketTableBSize =
    kSuffixAlphabetSize * kSuffixAlphabetSize * sizeof(std::int32_t);

// Writes the n = old_length + 1 + new_length suffix start positions in
// increasing suffix order into `sa` (a suffix that is a proper prefix of
// another sorts first, so sa[0] is old_length). Returns 0, -1 when `sa` is
// null or n overflows a signed 32-bit value, or -2 when `allocate` fails
// (then `sa` is untouched). The tables are released, B first, with their
// sizes.
std::int32_t SuffixArrayBuild(const unsigned char* old_bytes, std::int32_t old_length,
                              const unsigned char* new_bytes, std::int32_t new_length,
                              std::int32_t* sa, SuffixArrayAllocate allocate,
                              SuffixArrayDeallocate deallocate);

// Sorts sa[first, last), B* indices into `bstar_positions`, by their B*
// substrings from `depth` on; in each run of equal substrings every entry but
// the first is complemented. With `last_suffix` set, sa[first] is the index of
// the rightmost B* suffix, which sorts after the rest and is never equal.
// `buffer` (`buffer_size` entries of `sa` outside the range) is scratch space
// whose entries are kept, in some order; no memory is allocated.
void SortBStarSubstrings(const JoinedText& text, const std::int32_t* bstar_positions,
                         std::int32_t* sa, std::int32_t first, std::int32_t last,
                         std::int32_t* buffer, std::int32_t buffer_size, std::int32_t depth,
                         bool last_suffix);

// Turns the group ranks in `isa` (m entries: the index of the last entry of
// the group) into the exact ranks of the B* suffixes. `sa` lists the B*
// indices in group order with each run of unique entries replaced at its
// start by its negated length. Never reads the text.
void RefineBStarRanks(std::int32_t* isa, std::int32_t* sa, std::int32_t m, std::int32_t depth);

// RefineBStarRanks with room for at most `stack_limit` (2 to 64) pending
// ranges, so that tests reach the paths taken when the stack is full.
void RefineBStarRanksWithStackLimit(std::int32_t* isa, std::int32_t* sa, std::int32_t m,
                                    std::int32_t depth, int stack_limit);

}  // namespace diff
