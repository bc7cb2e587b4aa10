// Sorting one bucket of B* suffixes by their B* substrings: a multikey
// introsort of blocks of 1024 entries, merged pairwise with a buffer carved
// out of the suffix array, and an in-place merge when no buffer of useful
// size exists. Symbols are read through the joined text at every comparison.

#include <algorithm>
#include <tuple>

#include "diff/suffix_array.h"
#include "diff/suffix_array_sort.h"

namespace diff {

namespace {

using suffix_sort::ChoosePivot;
using suffix_sort::HeapSortByKey;
using suffix_sort::PartitionThreeWay;

constexpr std::int32_t kBlockSize = 1024;
constexpr std::int32_t kInsertionSortMax = 8;
constexpr int kIntroStackSize = 16;
constexpr int kMergeStackSize = 32;

// Flags of a pending merge that carry group membership across the seams a
// split creates: mark the merged first entry; mark it when it equals the
// entry before the range; mark the entry after the range when it equals its
// predecessor.
constexpr int kMarkFirst = 1;
constexpr int kMarkFirstIfEqual = 2;
constexpr int kMarkAfterIfEqual = 4;

// The B* index of an entry, marked or not.
inline std::int32_t Index(std::int32_t entry) { return entry >= 0 ? entry : ~entry; }

// The B* substrings of one bucket. The substring of index k runs from
// bstar[k] to bstar[k + 1] + 1; the rightmost one (index m - 1) never takes
// part in a comparison through this view.
class Substrings {
 public:
  Substrings(const JoinedText& text, const std::int32_t* bstar)
      : text_(text), new_start_(text.old_length + 1), bstar_(bstar) {}

  // The symbol at `depth` into the substring of index k, less one (the
  // separator is -1, a byte is itself): keys are only compared with each
  // other, and the shift keeps their order.
  std::int32_t Key(std::int32_t k, std::int32_t depth) const { return KeysAt(depth)(k); }

  // Key(k, depth) for one depth: the position is taken relative to new[0],
  // so that a key in the new bytes costs one addition and one load.
  struct DepthKeys {
    const std::int32_t* bstar;
    const unsigned char* new_bytes;
    const unsigned char* old_bytes;
    std::int32_t shift;  // depth - (old length + 1)
    std::int32_t new_start;

    std::int32_t operator()(std::int32_t k) const {
      const std::int32_t q = bstar[k] + shift;
      if (q >= 0) return new_bytes[q];
      return q < -1 ? std::int32_t{old_bytes[q + new_start]} : -1;
    }
  };
  DepthKeys KeysAt(std::int32_t depth) const {
    return {bstar_, text_.new_bytes, text_.old_bytes, depth - new_start_, new_start_};
  }

  // Whether the substring of index k has no symbol left after `depth`.
  bool Exhausted(std::int32_t k, std::int32_t depth) const {
    return bstar_[k] + depth >= bstar_[k + 1] + 1;
  }

  // Compares the substrings of indices a and b from `depth` on.
  int Compare(std::int32_t a, std::int32_t b, std::int32_t depth) const {
    const std::int32_t i = bstar_[a] + depth;
    const std::int32_t j = bstar_[b] + depth;
    const std::int32_t i_end = bstar_[a + 1] + 2;
    const std::int32_t j_end = bstar_[b + 1] + 2;
    if (i >= new_start_ && j >= new_start_) {
      return CompareBytes(text_.new_bytes + (i - new_start_), i_end - i,
                          text_.new_bytes + (j - new_start_), j_end - j);
    }
    return CompareStretches(i, i_end, j, j_end);
  }

  // Compares x_length bytes from x with y_length bytes from y; a stretch
  // that runs out first is the smaller.
  static int CompareBytes(const unsigned char* x, std::int32_t x_length, const unsigned char* y,
                          std::int32_t y_length) {
    const std::int32_t common = std::min(x_length, y_length);
    for (std::int32_t k = 0; k < common; ++k) {
      if (x[k] != y[k]) return x[k] < y[k] ? -1 : 1;
    }
    if (x_length > common) return 1;
    return y_length > common ? -1 : 0;
  }

  // Compares the joined text's stretches [i, i_end) and [j, j_end); a
  // stretch that runs out first is the smaller.
  int CompareStretches(std::int32_t i, std::int32_t i_end, std::int32_t j,
                       std::int32_t j_end) const {
    const unsigned char* x_bytes = Bytes(i, i_end);
    const unsigned char* y_bytes = Bytes(j, j_end);
    if (x_bytes != nullptr && y_bytes != nullptr) {
      // Neither holds the separator: bytes keep the order of their symbols.
      return CompareBytes(x_bytes, i_end - i, y_bytes, j_end - j);
    }
    for (; i < i_end && j < j_end; ++i, ++j) {
      const std::int32_t x = text_.Symbol(i);
      const std::int32_t y = text_.Symbol(j);
      if (x != y) return x < y ? -1 : 1;
    }
    if (i < i_end) return 1;
    return j < j_end ? -1 : 0;
  }

  // The bytes of [i, end) when the stretch lies within one of the two byte
  // strings; null when it holds the separator or is empty.
  const unsigned char* Bytes(std::int32_t i, std::int32_t end) const {
    if (i > text_.old_length) return text_.new_bytes + (i - text_.old_length - 1);
    if (end <= text_.old_length && i < end) return text_.old_bytes + i;
    return nullptr;
  }

  std::int32_t Position(std::int32_t k) const { return bstar_[k]; }
  std::int32_t TextLength() const { return text_.length; }

 private:
  const JoinedText text_;  // a copy: stores to the suffix array cannot alias it
  const std::int32_t new_start_;  // the joined-text position of new[0]
  const std::int32_t* bstar_;
};

// Moves the entries of [first, last) whose substrings end at `depth` to the
// front as one group (every one but the first marked) and returns the end of
// that group. All entries share their symbols up to `depth`, so those that
// end there are equal and below the rest.
std::int32_t* PartitionExhausted(const Substrings s, std::int32_t* first, std::int32_t* last,
                                 std::int32_t depth) {
  std::int32_t* a = first;
  std::int32_t* b = last;
  for (;;) {
    while (a < b && s.Exhausted(*a, depth)) {
      *a = ~*a;
      ++a;
    }
    while (a < b && !s.Exhausted(b[-1], depth)) --b;
    if (a == b) break;
    --b;
    std::swap(*a, *b);
    *a = ~*a;
    ++a;
  }
  if (a > first) *first = ~*first;
  return a;
}

// Sorts and groups a range of unmarked entries of at most 8 entries.
void SubstringInsertionSort(const Substrings s, std::int32_t* first, std::int32_t* last,
                            std::int32_t depth) {
  for (std::int32_t* i = last - 1; i != first;) {
    --i;
    const std::int32_t taken = *i;
    std::int32_t* j = i + 1;
    int r = 0;
    while ((r = s.Compare(taken, *j, depth)) > 0) {
      // Move the group headed by *j one place left.
      do {
        j[-1] = *j;
      } while (++j < last && *j < 0);
      if (j == last) break;
    }
    if (r == 0) *j = ~*j;
    j[-1] = taken;
  }
}

// The multikey introsort of one range of at most 1024 unmarked entries, all
// equal up to `depth`.
void SubstringIntroSort(const Substrings s, std::int32_t* first, std::int32_t* last,
                        std::int32_t depth) {
  struct Pending {
    std::int32_t* first;
    std::int32_t* last;
    std::int32_t depth;
    std::int32_t limit;
  };
  Pending stack[kIntroStackSize];
  int top = 0;
  auto push = [&](std::int32_t* f, std::int32_t* l, std::int32_t d, std::int32_t lim) {
    stack[top++] = {f, l, d, lim};
  };
  std::int32_t limit = ilg(static_cast<std::int32_t>(last - first));
  for (;;) {
    if (last - first <= kInsertionSortMax) {
      if (last - first > 1) SubstringInsertionSort(s, first, last, depth);
      if (top == 0) return;
      const Pending& p = stack[--top];
      std::tie(first, last, depth, limit) = std::tie(p.first, p.last, p.depth, p.limit);
      continue;
    }
    const Substrings::DepthKeys key = s.KeysAt(depth);
    if (limit-- == 0) HeapSortByKey(first, static_cast<std::int32_t>(last - first), key);
    if (limit < 0) {
      // The range is sorted by key: split off its first run of equal keys
      // (single entries in front of it are final) and go deeper in it.
      std::int32_t* a = first + 1;
      std::int32_t v = key(*first);
      for (; a < last; ++a) {
        const std::int32_t x = key(*a);
        if (x != v) {
          if (a - first > 1) break;
          v = x;
          first = a;
        }
      }
      if (s.Key(*first, depth - 1) < v) first = PartitionExhausted(s, first, a, depth);
      const auto run = static_cast<std::int32_t>(a - first);
      if (run <= last - a) {
        if (run > 1) {
          push(a, last, depth, -1);
          last = a;
          depth += 1;
          limit = ilg(run);
        } else {
          first = a;
          limit = -1;
        }
      } else if (last - a > 1) {
        push(first, a, depth + 1, ilg(run));
        first = a;
        limit = -1;
      } else {
        last = a;
        depth += 1;
        limit = ilg(run);
      }
      continue;
    }

    std::swap(*first, *ChoosePivot(first, last, key));
    const std::int32_t v = key(*first);
    auto [a, c] = PartitionThreeWay(first, first + 1, last, v, key);
    if (a == first && c == last) {
      // Every key equals v: only the depth advances.
      limit += 1;
      if (s.Key(*first, depth - 1) < v) {
        first = PartitionExhausted(s, first, last, depth);
        limit = ilg(static_cast<std::int32_t>(last - first));
      }
      depth += 1;
      continue;
    }
    std::int32_t* const b = v <= s.Key(*a, depth - 1) ? a : PartitionExhausted(s, a, c, depth);
    // Three parts: below v, equal to v (one depth further), above v. Go on
    // with the smallest; push the other two, the larger first.
    Pending parts[3] = {{first, a, depth, limit},
                        {b, c, depth + 1, ilg(static_cast<std::int32_t>(c - b))},
                        {c, last, depth, limit}};
    suffix_sort::OrderLargestFirst(parts, 3);
    for (int i = 0; i < 2; ++i) {
      if (parts[i].last - parts[i].first > 1) stack[top++] = parts[i];
    }
    std::tie(first, last, depth, limit) =
        std::tie(parts[2].first, parts[2].last, parts[2].depth, parts[2].limit);
  }
}

// Merges [first, middle) and [middle, last), the left part fitting the
// buffer: the left part is swapped into the buffer and merged from the front.
// The buffer's own entries end up, in some order, back in the buffer.
void SubstringMergeForward(const Substrings s, std::int32_t* first, std::int32_t* middle,
                           std::int32_t* last, std::int32_t* buffer, std::int32_t depth) {
  std::swap_ranges(first, middle, buffer);
  std::int32_t* const buffer_end = buffer + (middle - first);
  std::int32_t* out = first;  // [out, c) holds buffer entries
  std::int32_t* b = buffer;
  std::int32_t* c = middle;
  for (;;) {
    const int r = s.Compare(*b, *c, depth);
    if (r == 0) *c = ~*c;  // the right group joins the left one
    if (r <= 0) {
      do {
        std::swap(*out++, *b++);
      } while (b < buffer_end && *b < 0);
      if (b == buffer_end) return;
    }
    if (r >= 0) {
      do {
        std::swap(*out++, *c++);
      } while (c < last && *c < 0);
      if (c == last) {
        std::swap_ranges(b, buffer_end, out);
        return;
      }
    }
  }
}

// Merges [first, middle) and [middle, last), the right part fitting the
// buffer: the right part is swapped into the buffer and merged from the
// back. Groups are met tail first; a marked tail compares like its head.
void SubstringMergeBackward(const Substrings s, std::int32_t* first, std::int32_t* middle,
                            std::int32_t* last, std::int32_t* buffer, std::int32_t depth) {
  std::swap_ranges(middle, last, buffer);
  // Cursors count the entries left: the next entry of a side is at count - 1.
  std::int64_t right = last - middle;
  std::int64_t left = middle - first;
  std::int32_t* out = last;  // [first + left, out) holds buffer entries
  for (;;) {
    const int r = s.Compare(Index(buffer[right - 1]), Index(first[left - 1]), depth);
    if (r >= 0) {
      // The right group, tail first; its head is marked when it equals the
      // left group.
      while (buffer[--right] < 0) std::swap(*--out, buffer[right]);
      if (r == 0) buffer[right] = ~buffer[right];
      std::swap(*--out, buffer[right]);
      if (right == 0) return;
    }
    if (r <= 0) {
      std::int32_t entry = 0;
      do {
        entry = first[--left];
        std::swap(*--out, first[left]);
      } while (entry < 0);
      if (left == 0) {
        std::swap_ranges(buffer, buffer + right, first);
        return;
      }
    }
  }
}

// Merges [first, middle) and [middle, last) without a buffer: the right
// part's last group finds its place in the left part by binary search, the
// left entries from there on rotate behind the right part, and that group
// and they are final.
void SubstringInPlaceMerge(const Substrings s, std::int32_t* first, std::int32_t* middle,
                           std::int32_t* last, std::int32_t depth) {
  while (first < middle && middle < last) {
    const std::int32_t tail = last[-1];
    std::int32_t* a = first;
    int r = -1;
    for (auto count = static_cast<std::int32_t>(middle - first); count > 0;) {
      const std::int32_t step = count / 2;
      std::int32_t* const probe = a + step;
      const int q = s.Compare(Index(*probe), Index(tail), depth);
      if (q < 0) {
        a = probe + 1;
        count -= step + 1;
      } else {
        r = q;
        count = step;
      }
    }
    if (a < middle) {
      if (r == 0) *a = ~*a;
      std::rotate(a, middle, last);
      last -= middle - a;
      middle = a;
      if (first == middle) break;
    }
    // Drop the right part's last group.
    --last;
    if (tail < 0) {
      do {
        --last;
      } while (*last < 0);
    }
  }
}

// Merges the sorted and grouped [first, middle) and [middle, last) with the
// given buffer, splitting the problem by block swaps while neither side
// fits it.
void SubstringSwapMerge(const Substrings s, std::int32_t* first, std::int32_t* middle,
                        std::int32_t* last, std::int32_t* buffer, std::int32_t buffer_size,
                        std::int32_t depth) {
  struct Pending {
    std::int32_t* first;
    std::int32_t* middle;
    std::int32_t* last;
    int checks;
  };
  Pending stack[kMergeStackSize];
  int top = 0;
  int checks = 0;
  auto equal_to_previous = [&](const std::int32_t* p) {
    return s.Compare(Index(p[-1]), Index(*p), depth) == 0;
  };
  for (;;) {
    bool merged = true;
    if (last - middle <= buffer_size) {
      if (first < middle && middle < last) {
        SubstringMergeBackward(s, first, middle, last, buffer, depth);
      }
    } else if (middle - first <= buffer_size) {
      if (first < middle) SubstringMergeForward(s, first, middle, last, buffer, depth);
    } else {
      // The largest m such that the m-th entry from the end of the left part
      // is above the m-th entry from the start of the right part.
      std::int32_t low = 0;
      std::int32_t high = static_cast<std::int32_t>(std::min(middle - first, last - middle));
      while (low < high) {
        const std::int32_t probe = low + (high - low + 1) / 2;
        if (s.Compare(Index(middle[probe - 1]), Index(middle[-probe]), depth) < 0) {
          low = probe;
        } else {
          high = probe - 1;
        }
      }
      const std::int32_t m = low;
      if (m > 0) {
        merged = false;
        std::int32_t* const lm = middle - m;
        std::int32_t* const rm = middle + m;
        std::swap_ranges(lm, middle, middle);
        std::int32_t* l = middle;
        std::int32_t* r = middle;
        int next = 0;
        if (rm < last) {
          if (*rm < 0) {
            // The right remainder's first group began among the entries now
            // on the left.
            *rm = ~*rm;
            if (first < lm) {
              do {
                --l;
              } while (*l < 0);
              next |= kMarkAfterIfEqual;
            }
            next |= kMarkFirst;
          } else if (first < lm) {
            while (*r < 0) ++r;
            next |= kMarkFirstIfEqual;
          }
        }
        if (l - first <= last - r) {
          stack[top++] = {r, rm, last, (next & 3) | (checks & kMarkAfterIfEqual)};
          middle = lm;
          last = l;
          checks = (checks & 3) | (next & kMarkAfterIfEqual);
        } else {
          // The right merge goes first, so the seam at `middle` is checked
          // by the left merge once it is done.
          if ((next & kMarkFirstIfEqual) != 0 && r == middle) {
            next ^= kMarkFirstIfEqual | kMarkAfterIfEqual;
          }
          stack[top++] = {first, lm, l, (checks & 3) | (next & kMarkAfterIfEqual)};
          first = r;
          middle = rm;
          checks = (next & 3) | (checks & kMarkAfterIfEqual);
        }
      } else if (equal_to_previous(middle)) {
        *middle = ~*middle;
      }
    }
    if (!merged) continue;
    if ((checks & kMarkFirst) != 0 ||
        ((checks & kMarkFirstIfEqual) != 0 && equal_to_previous(first))) {
      *first = ~*first;
    }
    if ((checks & kMarkAfterIfEqual) != 0 && equal_to_previous(last)) *last = ~*last;
    if (top == 0) return;
    const Pending& p = stack[--top];
    std::tie(first, middle, last, checks) = std::tie(p.first, p.middle, p.last, p.checks);
  }
}

}  // namespace

void SortBStarSubstrings(const JoinedText& text, const std::int32_t* bstar_positions,
                         std::int32_t* sa, std::int32_t first_index, std::int32_t last_index,
                         std::int32_t* buffer, std::int32_t buffer_size, std::int32_t depth,
                         bool last_suffix) {
  const Substrings s(text, bstar_positions);
  std::int32_t* const first = sa + first_index + (last_suffix ? 1 : 0);
  std::int32_t* const last = sa + last_index;
  const auto size = static_cast<std::int32_t>(last - first);

  // Without a useful buffer, the last isqrt(size) entries serve as one and
  // are merged in place at the end.
  std::int32_t* middle = last;
  std::int32_t limit = 0;
  if (buffer_size < kBlockSize && buffer_size < size) {
    limit = isqrt(size);
    if (buffer_size < limit) {
      limit = std::min(limit, kBlockSize);
      middle = last - limit;
      buffer = middle;
      buffer_size = limit;
    } else {
      limit = 0;
    }
  }

  // Sorted blocks merge like the digits of a binary counter.
  std::int32_t* a = first;
  std::int32_t blocks = 0;
  for (; middle - a > kBlockSize; a += kBlockSize, ++blocks) {
    SubstringIntroSort(s, a, a + kBlockSize, depth);
    std::int32_t* merge_buffer = a + kBlockSize;
    auto merge_buffer_size = static_cast<std::int32_t>(last - merge_buffer);
    if (merge_buffer_size <= buffer_size) {
      merge_buffer = buffer;
      merge_buffer_size = buffer_size;
    }
    std::int32_t* b = a;
    std::int32_t k = kBlockSize;
    for (std::int32_t j = blocks; (j & 1) != 0; b -= k, k <<= 1, j >>= 1) {
      SubstringSwapMerge(s, b - k, b, b + k, merge_buffer, merge_buffer_size, depth);
    }
  }
  SubstringIntroSort(s, a, middle, depth);
  for (std::int32_t k = kBlockSize; blocks != 0; k <<= 1, blocks >>= 1) {
    if ((blocks & 1) != 0) {
      SubstringSwapMerge(s, a - k, a, middle, buffer, buffer_size, depth);
      a -= k;
    }
  }
  if (limit != 0) {
    SubstringIntroSort(s, middle, last, depth);
    SubstringInPlaceMerge(s, first, middle, last, depth);
  }

  if (last_suffix) {
    // The rightmost B* suffix runs to the end of the text: it sorts after
    // every entry it extends and is never equal to one.
    const std::int32_t held = first[-1];
    const std::int32_t held_start = s.Position(held) + depth;
    std::int32_t* p = first;
    for (; p < last; ++p) {
      if (*p >= 0 && s.CompareStretches(held_start, s.TextLength(), s.Position(*p) + depth,
                                        s.Position(*p + 1) + 2) <= 0) {
        break;
      }
      p[-1] = *p;
    }
    p[-1] = held;
  }
}

}  // namespace diff
