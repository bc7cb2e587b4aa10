/*
 * Finds common runs of bytes between an old and a new byte string, using the suffix array of their
 * joined text, and feeds them to the diff encoder. FindSuffixArraySnakes first strips a shared
 * prefix and a shared suffix when each is longer than the minimum run. It then builds the suffix
 * and inverse arrays and an LCP array that stops at the separator, and hands them to
 * SelectMatches. SelectMatches takes the longest match in a pair of ranges, then searches the
 * ranges to its left and to its right, each with arrays filtered down to the suffixes inside them.
 * The chosen matches therefore never cross and come out in increasing order of position.
 */
#include "diff/suffix_array_diff.h"

#include <algorithm>
#include <utility>

#include "diff/suffix_array.h"

namespace diff {

namespace {

// The byte at joined-text position `p`, which is not the separator.
inline unsigned char JoinedByte(const unsigned char* old_bytes, std::uint32_t old_length,
                                const unsigned char* new_bytes, std::uint32_t p) {
  // Position old_length is the separator, so new byte i sits at joined position old_length + 1 +
  // i.
  return p < old_length ? old_bytes[p] : new_bytes[p - old_length - 1];
}

std::uint32_t RangeSize(PositionRange range) { return range.high - range.low; }

bool InRange(std::uint32_t p, PositionRange range) { return p >= range.low && p < range.high; }

// One pending step of the match selection: either a pair of ranges to search
// with its own restricted arrays, or a chosen match to append.
struct SelectionStep {
  // Half-open ranges of joined-text positions; new positions come after the separator.
  PositionRange old_range;
  PositionRange new_range;
  PositionArray suffixes;  // empty for an append step
  // lcp[r] is the shared length of suffixes[r - 1] and suffixes[r] in this step's filtered order.
  PositionArray lcp;
  Snake<std::uint32_t> match;
};

}  // namespace

SuffixArrays BuildSuffixAndInverseArrays(const unsigned char* old_bytes, std::uint32_t old_length,
                                         const unsigned char* new_bytes,
                                         std::uint32_t new_length) {
  // One slot per joined-text position: the old bytes, the separator, then the new bytes.
  const std::uint32_t n = old_length + 1 + new_length;
  SuffixArrays arrays{PositionArray(n, 0), PositionArray(n, 0)};
  // A failed build leaves the zero fill: every entry names position 0, and
  // the search then finds no run.
  SuffixArrayBuild(old_bytes, static_cast<std::int32_t>(old_length), new_bytes,
                   static_cast<std::int32_t>(new_length),
                   reinterpret_cast<std::int32_t*>(arrays.suffixes.data()), usl::Allocate,
                   usl::Deallocate);
  // Ranks by position, so ComputeLcpArray can find each suffix's successor in sorted order.
  for (std::uint32_t r = 0; r < n; ++r) arrays.inverse[arrays.suffixes[r]] = r;
  return arrays;
}

// Visits suffixes in text order, so the length h found for position i, less one, is a lower bound
// for position i + 1, and the comparison resumes there instead of restarting at zero.
PositionArray ComputeLcpArray(const unsigned char* old_bytes, std::uint32_t old_length,
                              const unsigned char* new_bytes, std::uint32_t new_length,
                              const PositionArray& suffixes, const PositionArray& inverse) {
  const std::uint32_t n = old_length + 1 + new_length;
  PositionArray lcp(n, 0);
  std::uint32_t h = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The last-ranked suffix has no successor and the separator never matches, so both are
    // skipped; lcp[0] is never written and stays 0.
    if (inverse[i] == n - 1 || i == old_length) continue;
    const std::uint32_t k = suffixes[inverse[i] + 1];
    // Stops at the separator and at the text's end on either side, so an lcp never runs from old
    // bytes into new ones.
    while (i + h != old_length && k + h != old_length && i + h != n && k + h != n &&
           JoinedByte(old_bytes, old_length, new_bytes, i + h) ==
               JoinedByte(old_bytes, old_length, new_bytes, k + h)) {
      ++h;
    }
    // Stored at the successor's rank: lcp[r] belongs to the suffixes ranked r - 1 and r.
    lcp[inverse[k]] = h;
    if (h > 0) --h;
  }
  return lcp;
}

// Scans ranks from 1 (rank 0 holds the separator) and pairs each suffix with the latest suffix
// seen from the other side. A pair's length is the minimum lcp since that suffix, capped by how
// far each suffix may run before its range ends.
std::optional<Snake<std::uint32_t>> FindLongestMatch(std::uint32_t old_length,
                                                     const std::uint32_t* suffixes,
                                                     const std::uint32_t* lcp, std::uint32_t size,
                                                     PositionRange old_range,
                                                     PositionRange new_range) {
  Snake<std::uint32_t> best{0, 0, 0};
  std::uint32_t old_run = 0, old_candidate = 0;
  std::uint32_t new_run = 0, new_candidate = 0;
  for (std::uint32_t i = 1; i < size; ++i) {
    // The shared prefix of two ranks is the minimum lcp between them, so a run can only shrink as
    // the scan moves on.
    old_run = std::min(old_run, lcp[i]);
    new_run = std::min(new_run, lcp[i]);
    const std::uint32_t p = suffixes[i];
    // Bytes left from p inside its range; e.g. old range [0, 10) and p = 7 give 3.
    const std::uint32_t room = p < old_range.high ? old_range.high - p : new_range.high - p;
    std::uint32_t length;
    Snake<std::uint32_t> pair;
    if (p < old_length) {
      length = std::min(room, new_run);
      pair = {p, new_candidate, length};
      // The current suffix becomes the candidate once its room is at least the decayed run of the
      // older one, since later suffixes can share no more with that one.
      if (room >= old_run) {
        old_run = room;
        old_candidate = p;
      }
    } else {
      length = std::min(room, old_run);
      pair = {old_candidate, p, length};
      if (room >= new_run) {
        new_run = room;
        new_candidate = p;
      }
    }
    // The strict comparison keeps the first of several equally long pairs.
    if (length > best.length) best = pair;
  }
  if (best.length == 0) return std::nullopt;
  return best;
}

// Copies only the suffixes inside the two ranges, in the parent's sorted order, with the separator
// at slot 0. The lcp across skipped suffixes is the minimum of the lcps between them.
void FilterSuffixRanges(std::uint32_t old_length, const std::uint32_t* suffixes,
                        const std::uint32_t* lcp, PositionRange old_range,
                        PositionRange new_range, PositionArray& restricted_suffixes,
                        PositionArray& restricted_lcp) {
  const std::uint32_t m = static_cast<std::uint32_t>(restricted_suffixes.size());
  restricted_suffixes[0] = old_length;
  restricted_lcp[0] = 0;
  if (m == 1) return;
  restricted_lcp[1] = 0;
  std::uint32_t i = 1;
  // The loop has no bound of its own and ends once m - 1 positions in range are found, so the
  // caller's size must equal the positions the parent arrays hold in those ranges, plus one.
  for (std::uint32_t j = 1;; ++j) {
    const std::uint32_t p = suffixes[j];
    if (InRange(p, old_range) || InRange(p, new_range)) {
      restricted_suffixes[i++] = p;
      if (i == m) return;
      // Starts with the kept suffix's lcp to its successor, lowered below while the following
      // suffixes are skipped.
      restricted_lcp[i] = lcp[j + 1];
    } else {
      restricted_lcp[i] = std::min(restricted_lcp[i], lcp[j + 1]);
    }
  }
}

// Only matches longer than minimum_run are kept. A stack of steps replaces recursion, so the depth
// of splitting does not grow the call stack.
void SelectMatches(std::uint32_t old_length, const std::uint32_t* suffixes,
                   const std::uint32_t* lcp, std::uint32_t size, PositionRange old_range,
                   PositionRange new_range, std::uint32_t minimum_run, SnakeList& matches) {
  std::vector<SelectionStep, usl::allocator<SelectionStep>> steps;
  // Searches one pair of ranges over the given arrays and schedules, on top
  // of the stack, its left part, its match and its right part in that order.
  auto search = [&](PositionRange old_part, PositionRange new_part, const std::uint32_t* sa,
                    const std::uint32_t* lcp_part, std::uint32_t part_size) {
    const std::optional<Snake<std::uint32_t>> match =
        FindLongestMatch(old_length, sa, lcp_part, part_size, old_part, new_part);
    if (!match || match->length <= minimum_run) return;
    auto restricted = [&](PositionRange old_side, PositionRange new_side) {
      SelectionStep step{old_side, new_side, {}, {}, {}};
      const std::uint32_t count = RangeSize(old_side) + RangeSize(new_side) + 1;
      step.suffixes.resize(count);
      step.lcp.resize(count);
      FilterSuffixRanges(old_length, sa, lcp_part, old_side, new_side, step.suffixes, step.lcp);
      return step;
    };
    const std::uint32_t x = match->old_pos, y = match->new_pos, len = match->length;
    const bool has_left = old_part.low < x && new_part.low < y;
    const bool has_right = x + len < old_part.high && y + len < new_part.high;
    // Both parts are filtered before the parent's arrays go away.
    std::optional<SelectionStep> left, right;
    if (has_left) left = restricted({old_part.low, x}, {new_part.low, y});
    if (has_right) right = restricted({x + len, old_part.high}, {y + len, new_part.high});
    // Pushed as right, match, then left, so the left part is popped first and matches are appended
    // in increasing order of position.
    if (right) steps.push_back(std::move(*right));
    steps.push_back(SelectionStep{{}, {}, {}, {}, *match});
    if (left) steps.push_back(std::move(*left));
  };
  search(old_range, new_range, suffixes, lcp, size);
  while (!steps.empty()) {
    // Moved off the stack before search pushes new steps, so its arrays stay valid while they are
    // filtered.
    SelectionStep step = std::move(steps.back());
    steps.pop_back();
    // Only append steps lack suffixes; a search step holds at least the separator slot.
    if (step.suffixes.empty()) {
      matches.push_back(step.match);
      continue;
    }
    search(step.old_range, step.new_range, step.suffixes.data(), step.lcp.data(),
           static_cast<std::uint32_t>(step.suffixes.size()));
  }
}

// The last parameter is unused. Empty input on either side gives no matches.
std::optional<SnakeList> FindSuffixArraySnakes(const unsigned char* old_bytes,
                                               std::uint32_t old_length,
                                               const unsigned char* new_bytes,
                                               std::uint32_t new_length,
                                               std::uint32_t minimum_run, std::uint32_t) {
  SnakeList snakes;
  if (old_length == 0 || new_length == 0) return snakes;

  std::uint32_t prefix = 0;
  const std::uint32_t shorter = std::min(old_length, new_length);
  while (prefix < shorter && old_bytes[prefix] == new_bytes[prefix]) ++prefix;
  // A shared prefix counts only when longer than minimum_run, like any match; e.g. old abcxde and
  // new abcyde with minimum_run 1 give prefix 3 and the snake {0, 0, 3}.
  if (prefix > minimum_run) {
    snakes.push_back({0, 0, prefix});
    old_bytes += prefix;
    new_bytes += prefix;
    old_length -= prefix;
    new_length -= prefix;
    if (old_length == 0 || new_length == 0) return snakes;
  } else {
    prefix = 0;
  }

  std::uint32_t suffix = 0;
  const std::uint32_t remaining = std::min(old_length, new_length);
  while (suffix < remaining &&
         old_bytes[old_length - 1 - suffix] == new_bytes[new_length - 1 - suffix]) {
    ++suffix;
  }
  Snake<std::uint32_t> suffix_snake{};
  if (suffix > minimum_run) {
    // Offsets refer to the untrimmed strings: in the example, the remaining xde and yde share de,
    // so suffix is 2 and the snake is {3 + 3 - 2, 3 + 3 - 2, 2} = {4, 4, 2}.
    suffix_snake = {prefix + old_length - suffix, prefix + new_length - suffix, suffix};
    old_length -= suffix;
    new_length -= suffix;
    if (old_length == 0 || new_length == 0) {
      snakes.push_back(suffix_snake);
      return snakes;
    }
  } else {
    suffix = 0;
  }

  {
    const std::uint32_t n = old_length + 1 + new_length;
    const SuffixArrays arrays =
        BuildSuffixAndInverseArrays(old_bytes, old_length, new_bytes, new_length);
    const PositionArray lcp = ComputeLcpArray(old_bytes, old_length, new_bytes, new_length,
                                              arrays.suffixes, arrays.inverse);
    const std::size_t first_found = snakes.size();
    // The new range starts after the separator, at old_length + 1.
    SelectMatches(old_length, arrays.suffixes.data(), lcp.data(), n, {0, old_length},
                  {old_length + 1, n}, minimum_run, snakes);
    for (std::size_t i = first_found; i < snakes.size(); ++i) {
      snakes[i].old_pos += prefix;
      // Maps joined positions back to offsets in the untrimmed new string.
      snakes[i].new_pos = snakes[i].new_pos - (old_length + 1) + prefix;
    }
  }
  // Appended last so the list stays in order of position.
  if (suffix != 0) snakes.push_back(suffix_snake);
  return snakes;
}

Result<std::uint32_t> EncodeSuffixArrayDiff(const unsigned char* old_bytes,
                                            std::uint32_t old_length,
                                            const unsigned char* new_bytes,
                                            std::uint32_t new_length, unsigned char* output,
                                            std::uint32_t capacity) {
  // Supplies only the snake search; the encoding itself is done by EncodeDiffOps.
  const SnakeFinder finder(&FindSuffixArraySnakes);
  return EncodeDiffOps(finder, old_bytes, old_length, new_bytes, new_length, output, capacity);
}

}  // namespace diff
