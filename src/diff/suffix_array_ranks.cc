// Refining the ranks of the sorted B* substrings into the exact ranks of the
// B* suffixes: prefix doubling over the rank array, each unsorted group
// sorted by an introsort of ranks, with tandem repeats ordered by copying
// the order of the suffixes they continue with, all under a work budget that
// leaves what it refuses to the next, twice as deep, pass. Never reads the
// text.

#include <algorithm>

#include "diff/suffix_array.h"
#include "diff/suffix_array_sort.h"

namespace diff {

namespace {

using suffix_sort::ChoosePivot;
using suffix_sort::HeapSortByKey;
using suffix_sort::PartitionThreeWay;

constexpr std::int32_t kInsertionSortMax = 8;
constexpr int kRankStackSize = 64;

// Limits below zero name the step that a pending range waits for.
constexpr std::int32_t kTandemPartition = -1;
constexpr std::int32_t kTandemCopy = -2;
constexpr std::int32_t kSortedPartition = -3;

// Bounds the sorting work of one pass: requests are granted while the
// remaining amount lasts, then a limited number of times more, each time
// topping the amount up; refused sizes are counted.
struct Budget {
  std::int32_t chance;
  std::int32_t remain;
  std::int32_t increment;
  std::int32_t refused;

  bool Grant(std::int32_t size) {
    if (size <= remain) {
      remain -= size;
      return true;
    }
    if (chance == 0) {
      refused += size;
      return false;
    }
    remain += increment - size;
    --chance;
    return true;
  }
};

// A pending range: its key offset (the key of entry k is isa[k + offset]),
// bounds, limit or step, and the stack index of the tandem copy it serves
// (-1 for none). A tandem copy's partner entry holds the copied stretch and,
// in `limit`, whether any request below it was refused.
struct RankFrame {
  std::int32_t offset;
  std::int32_t* first;
  std::int32_t* last;
  std::int32_t limit;
  std::int32_t link;
};

inline void SetRank(std::int32_t* isa, const std::int32_t* first, const std::int32_t* last,
                    std::int32_t rank) {
  for (; first < last; ++first) isa[*first] = rank;
}

// Sorts [first, last) by key, marking every entry whose key equals that of
// the entry after it.
template <typename Key>
void RankInsertionSort(std::int32_t* first, std::int32_t* last, Key key) {
  const auto size = static_cast<std::int32_t>(last - first);
  for (std::int32_t i = 1; i < size; ++i) {
    const std::int32_t taken = first[i];
    const std::int32_t taken_key = key(taken);
    std::int32_t j = i - 1;  // the last entry of a run, unmarked
    std::int32_t other = 0;
    while (taken_key < (other = key(first[j]))) {
      do {
        first[j + 1] = first[j];
        --j;
      } while (j >= 0 && first[j] < 0);
      if (j < 0) break;
    }
    if (j >= 0 && taken_key == other) first[j] = ~first[j];
    first[j + 1] = taken;
  }
}

template <typename Key>
void RankHeapSort(std::int32_t* first, std::int32_t* last, Key key) {
  const auto size = static_cast<std::int32_t>(last - first);
  HeapSortByKey(first, size, key);
  std::int32_t next_key = key(first[0]);
  for (std::int32_t i = 0; i + 1 < size; ++i) {
    const std::int32_t k = next_key;
    next_key = key(first[i + 1]);
    if (k == next_key) first[i] = ~first[i];
  }
}

// Orders the middle stretch [a, b) of a tandem repeat group [first, last),
// whose entries s continue (`depth` further on) with an entry of the group:
// walking the sorted lower part [first, a) upwards and the sorted upper part
// [b, last) downwards, each entry c brings c - depth into place when that
// belongs to the middle stretch; placed entries are walked in turn. Each
// placed entry gets its own index as rank or, when `by_group` is set (the
// parts are not completely sorted), its group's: placed entries that
// continue with the same rank form a group, ranked by its last index.
void CopyFromNeighbours(std::int32_t* isa, std::int32_t* sa, std::int32_t first, std::int32_t a,
                        std::int32_t b, std::int32_t last, std::int32_t depth, bool by_group) {
  const std::int32_t v = b - 1;
  std::int32_t last_rank = -1;
  std::int32_t new_rank = -1;
  // Places s at index d; its rank is d, or its group's first (walking up)
  // or last (walking down) index.
  auto place = [&](std::int32_t s, std::int32_t d) {
    sa[d] = s;
    if (!by_group) {
      isa[s] = d;
      return;
    }
    const std::int32_t rank = isa[s + depth];
    if (last_rank != rank) {
      last_rank = rank;
      new_rank = d;
    }
    isa[s] = new_rank;
  };
  std::int32_t d = a - 1;
  for (std::int32_t c = first; c <= d; ++c) {
    const std::int32_t s = sa[c] - depth;
    if (s >= 0 && isa[s] == v) place(s, ++d);
  }
  if (by_group) {
    // Turn first indices into last indices, from the top of the stretch.
    last_rank = -1;
    for (std::int32_t e = d; e >= first; --e) {
      const std::int32_t rank = isa[sa[e]];
      if (last_rank != rank) {
        last_rank = rank;
        new_rank = e;
      }
      if (new_rank != rank) isa[sa[e]] = new_rank;
    }
    last_rank = -1;
  }
  const std::int32_t placed_end = d + 1;
  d = b;
  for (std::int32_t c = last - 1; placed_end < d; --c) {
    const std::int32_t s = sa[c] - depth;
    if (s >= 0 && isa[s] == v) place(s, --d);
  }
}

void CopyTandemOrder(std::int32_t* isa, std::int32_t* sa, std::int32_t first, std::int32_t a,
                     std::int32_t b, std::int32_t last, std::int32_t depth) {
  CopyFromNeighbours(isa, sa, first, a, b, last, depth, false);
}

void RankPartialCopy(std::int32_t* isa, std::int32_t* sa, std::int32_t first, std::int32_t a,
                     std::int32_t b, std::int32_t last, std::int32_t depth) {
  CopyFromNeighbours(isa, sa, first, a, b, last, depth, true);
}

// Sorts one group [first, last) of B* indices, equal up to the pass depth
// `step`, by the ranks of the indices `step`, 2 `step`, ... further on, and
// gives every entry its rank (the last index of its group of equals).
void RankIntroSort(std::int32_t* isa, std::int32_t* sa, std::int32_t* first, std::int32_t* last,
                   std::int32_t step, Budget& budget, int stack_limit) {
  RankFrame stack[kRankStackSize];
  int top = 0;
  std::int32_t offset = step;
  std::int32_t limit = ilg32(static_cast<std::int32_t>(last - first));
  std::int32_t link = -1;
  auto index = [sa](const std::int32_t* p) { return static_cast<std::int32_t>(p - sa); };
  auto pop = [&] {
    if (top == 0) return false;
    const RankFrame& f = stack[--top];
    offset = f.offset;
    first = f.first;
    last = f.last;
    limit = f.limit;
    link = f.link;
    return true;
  };
  // Work that cannot be done now (refused, or no room left on the stack) is
  // left for the next pass; a tandem copy above it then copies partially.
  // The next pass compares twice as deep, so only groups known to be equal
  // that far (a key offset of at least 2 `step`) may be left.
  auto defer = [&](std::int64_t size) {
    budget.refused += static_cast<std::int32_t>(size);
    if (link >= 0) stack[link].limit = -1;
  };
  auto push = [&](const RankFrame& f) {
    if (top < stack_limit) {
      stack[top++] = f;
    } else if (f.offset > step) {
      defer(f.last - f.first);
    } else {
      // No room for a part of the first level: sort it by key now and
      // leave its runs of equal keys, equal two steps deep, to the next pass.
      const std::int32_t part_offset = f.offset;
      RankHeapSort(f.first, f.last,
                   [isa, part_offset](std::int32_t k) { return isa[k + part_offset]; });
      for (std::int32_t* p = f.first; p < f.last;) {
        if (*p >= 0) {
          isa[*p] = index(p);
          ++p;
          continue;
        }
        std::int32_t* q = p;
        do {
          *q = ~*q;
        } while (*++q < 0);
        SetRank(isa, p, q + 1, index(q));
        defer(q + 1 - p);
        p = q + 1;
      }
    }
  };

  // Pushes all but the smallest of `count` parts, the largest first, and
  // goes on with the smallest; with no part, takes the next pending range.
  // False when nothing is left.
  auto go_on_with_smallest = [&](RankFrame* parts, int count) {
    if (count == 0) return pop();
    suffix_sort::OrderLargestFirst(parts, count);
    for (int i = 0; i + 1 < count; ++i) push(parts[i]);
    offset = parts[count - 1].offset;
    first = parts[count - 1].first;
    last = parts[count - 1].last;
    limit = parts[count - 1].limit;
    return true;
  };

  for (;;) {
    // The key array as a pointer of its own: one load per key.
    const std::int32_t* const keys = isa + offset;
    auto key = [keys](std::int32_t k) { return keys[k]; };

    if (limit == kTandemPartition) {
      // The group continues, `offset - step` further on, partly within
      // itself: split it by those ranks around its own rank.
      const std::int32_t previous = offset - step;
      const std::int32_t* const previous_keys = isa + previous;
      auto previous_key = [previous_keys](std::int32_t k) { return previous_keys[k]; };
      auto [a, b] = PartitionThreeWay(first, first, last, index(last) - 1, previous_key);
      if (a < last) SetRank(isa, first, a, index(a) - 1);
      if (b < last) SetRank(isa, a, b, index(b) - 1);
      if (b - a > 1) {
        if (top + 2 > stack_limit) {
          defer(last - first);
          if (!pop()) return;
          continue;
        }
        stack[top++] = {0, a, b, 0, 0};
        stack[top++] = {previous, first, last, kTandemCopy, link};
        link = top - 2;
      }
      // Sort the parts below and above first; the copy follows.
      RankFrame parts[2];
      int count = 0;
      if (a - first > 1) {
        parts[count++] = {offset, first, a, ilg32(static_cast<std::int32_t>(a - first)), link};
      }
      if (last - b > 1) {
        parts[count++] = {offset, b, last, ilg32(static_cast<std::int32_t>(last - b)), link};
      }
      if (!go_on_with_smallest(parts, count)) return;
      continue;
    }

    if (limit == kTandemCopy) {
      const RankFrame holder = stack[--top];
      if (holder.limit == 0) {
        CopyTandemOrder(isa, sa, index(first), index(holder.first), index(holder.last),
                        index(last), offset);
      } else {
        if (link >= 0) stack[link].limit = -1;
        RankPartialCopy(isa, sa, index(first), index(holder.first), index(holder.last),
                        index(last), offset);
      }
      if (!pop()) return;
      continue;
    }

    if (limit == kSortedPartition) {
      // Sorted by key, each run of equal keys marked but its last entry:
      // single entries take their own index as rank; the first run takes its
      // last index and goes one step deeper.
      if (*first >= 0) {
        std::int32_t* a = first;
        do {
          isa[*a] = index(a);
        } while (++a < last && *a >= 0);
        first = a;
      }
      if (first == last) {
        if (!pop()) return;
        continue;
      }
      std::int32_t* a = first;
      do {
        *a = ~*a;
      } while (*++a < 0);
      const std::int32_t next = isa[*a] != key(*a)
                                    ? ilg32(static_cast<std::int32_t>(a - first + 1))
                                    : kTandemPartition;
      if (++a < last) SetRank(isa, first, a, index(a) - 1);
      const auto run = static_cast<std::int32_t>(a - first);
      if (top < stack_limit && budget.Grant(run)) {
        if (run <= last - a) {
          stack[top++] = {offset, a, last, kSortedPartition, link};
          offset += step;
          last = a;
          limit = next;
        } else if (last - a > 1) {
          stack[top++] = {offset + step, first, a, next, link};
          first = a;
          limit = kSortedPartition;
        } else {
          offset += step;
          last = a;
          limit = next;
        }
      } else {
        if (top == stack_limit) defer(run);
        if (link >= 0) stack[link].limit = -1;
        if (last - a > 1) {
          first = a;
          limit = kSortedPartition;
        } else if (!pop()) {
          return;
        }
      }
      continue;
    }

    if (last - first <= kInsertionSortMax) {
      RankInsertionSort(first, last, key);
      limit = kSortedPartition;
      continue;
    }
    if (limit-- == 0) {
      RankHeapSort(first, last, key);
      limit = kSortedPartition;
      continue;
    }

    std::swap(*first, *ChoosePivot(first, last, key));
    const std::int32_t v = key(*first);
    auto [a, b] = PartitionThreeWay(first, first + 1, last, v, key);
    if (a == first && b == last) {
      // Every key equals v: the whole group goes one step deeper.
      if (budget.Grant(static_cast<std::int32_t>(last - first))) {
        limit = ilg32(static_cast<std::int32_t>(last - first));
        offset += step;
      } else {
        if (link >= 0) stack[link].limit = -1;
        if (!pop()) return;
      }
      continue;
    }
    // Equal keys that are the group's own rank point back into the group: a
    // tandem repeat.
    const std::int32_t next =
        isa[*a] != v ? ilg32(static_cast<std::int32_t>(b - a)) : kTandemPartition;
    SetRank(isa, first, a, index(a) - 1);
    if (b < last) SetRank(isa, a, b, index(b) - 1);

    // Go on with the smallest part; push the others, the largest first.
    RankFrame parts[3];
    int count = 0;
    if (a - first > 1) parts[count++] = {offset, first, a, limit, link};
    if (b - a > 1) {
      if (budget.Grant(static_cast<std::int32_t>(b - a))) {
        parts[count++] = {offset + step, a, b, next, link};
      } else if (link >= 0) {
        stack[link].limit = -1;
      }
    }
    if (last - b > 1) parts[count++] = {offset, b, last, limit, link};
    if (!go_on_with_smallest(parts, count)) return;
  }
}

}  // namespace

void RefineBStarRanks(std::int32_t* isa, std::int32_t* sa, std::int32_t m, std::int32_t depth) {
  RefineBStarRanksWithStackLimit(isa, sa, m, depth, kRankStackSize);
}

void RefineBStarRanksWithStackLimit(std::int32_t* isa, std::int32_t* sa, std::int32_t m,
                                    std::int32_t depth, int stack_limit) {
  stack_limit = std::clamp(stack_limit, 2, kRankStackSize);
  Budget budget{ilg32(m) * 2 / 3, m, m, 0};
  for (; sa[0] > -m; depth *= 2) {
    std::int32_t first = 0;
    std::int32_t skip = 0;  // pending sorted run, as a negative length
    std::int32_t unsorted = 0;
    do {
      const std::int32_t t = sa[first];
      if (t < 0) {
        first -= t;
        skip += t;
        continue;
      }
      if (skip != 0) {
        sa[first + skip] = skip;
        skip = 0;
      }
      const std::int32_t last = isa[t] + 1;
      if (last - first > 1) {
        budget.refused = 0;
        RankIntroSort(isa, sa, sa + first, sa + last, depth, budget, stack_limit);
        if (budget.refused != 0) {
          unsorted += budget.refused;
        } else {
          skip = first - last;
        }
      } else {
        skip = -1;
      }
      first = last;
    } while (first < m);
    if (skip != 0) sa[first + skip] = skip;
    if (unsorted == 0) break;
  }
}

}  // namespace diff
