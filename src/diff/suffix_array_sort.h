#pragma once
// Pieces shared by the two sorts of B* suffixes, the substring sort (keys are
// symbols) and the rank refinement (keys are ranks): integer logarithms and
// square roots from small fixed tables, the pivot choice, a three-way
// partition and a heap sort. Each works in place on a stretch of the
// caller's suffix array, reading keys through a function of an entry;
// nothing allocates.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <utility>

namespace diff {

namespace suffix_sort_tables {

// floor(16 sqrt(i)), that is floor(sqrt(256 i)), for i from 0 to 255.
inline constexpr std::array<std::int32_t, 256> kSquareRoot = [] {
  std::array<std::int32_t, 256> table{};
  std::int32_t root = 0;
  for (std::int32_t i = 0; i < 256; ++i) {
    while ((root + 1) * (root + 1) <= 256 * i) ++root;
    table[i] = root;
  }
  return table;
}();

}  // namespace suffix_sort_tables

// floor(log2 s) for any positive 32-bit s.
inline std::int32_t ilg32(std::int32_t s) {
  return static_cast<std::int32_t>(std::bit_width(static_cast<std::uint32_t>(s))) - 1;
}

// floor(log2 s) for 0 < s < 65536, the sizes the substring sort works on.
inline std::int32_t ilg(std::int32_t s) { return ilg32(s); }

// floor(sqrt(x)) for 0 <= x < 1048576; 1024 for anything larger. One table
// look-up on the top bits, then at most two Newton steps.
inline std::int32_t isqrt(std::int32_t x) {
  using suffix_sort_tables::kSquareRoot;
  if (x >= 1024 * 1024) return 1024;
  const std::int32_t e = ilg32(x);
  std::int32_t y = 0;
  if (e >= 16) {
    y = kSquareRoot[x >> ((e - 6) - (e & 1))] << ((e >> 1) - 7);
    if (e >= 24) y = (y + 1 + x / y) >> 1;
    y = (y + 1 + x / y) >> 1;
  } else if (e >= 8) {
    y = (kSquareRoot[x >> ((e - 6) - (e & 1))] >> (7 - (e >> 1))) + 1;
  } else {
    return kSquareRoot[x] >> 4;
  }
  return x < y * y ? y - 1 : y;
}

namespace suffix_sort {

template <typename Key>
std::int32_t* Median3(std::int32_t* a, std::int32_t* b, std::int32_t* c, Key key) {
  std::int32_t ka = key(*a), kb = key(*b);
  if (ka > kb) {
    std::swap(a, b);
    std::swap(ka, kb);
  }
  const std::int32_t kc = key(*c);
  if (kb <= kc) return b;
  return ka > kc ? a : c;
}

template <typename Key>
std::int32_t* Median5(std::int32_t* const (&candidates)[5], Key key) {
  std::int32_t* p[5];
  std::int32_t k[5];
  // Insertion sort of five keys; the third is the median.
  for (int i = 0; i < 5; ++i) {
    std::int32_t* const entry = candidates[i];
    const std::int32_t entry_key = key(*entry);
    int j = i;
    for (; j > 0 && k[j - 1] > entry_key; --j) {
      p[j] = p[j - 1];
      k[j] = k[j - 1];
    }
    p[j] = entry;
    k[j] = entry_key;
  }
  return p[2];
}

// The pivot of [first, last), more than 8 entries: the median of three up to
// 32 entries, of five up to 512, else the median of three medians of three
// taken around both ends and the middle.
template <typename Key>
std::int32_t* ChoosePivot(std::int32_t* first, std::int32_t* last, Key key) {
  std::int32_t t = static_cast<std::int32_t>(last - first);
  std::int32_t* const middle = first + t / 2;
  if (t <= 32) return Median3(first, middle, last - 1, key);
  if (t <= 512) {
    t >>= 2;
    return Median5({first, first + t, middle, last - 1 - t, last - 1}, key);
  }
  t >>= 3;
  return Median3(Median3(first, first + t, first + 2 * t, key),
                 Median3(middle - t, middle, middle + t, key),
                 Median3(last - 1 - 2 * t, last - 1 - t, last - 1, key), key);
}

// Partitions [first, last) by key around `v`, given that the entries of
// [first, middle) already equal it: keys below v first, then the equal ones,
// then those above. Returns the equal stretch; it is the whole range when
// every key equals v. Equal keys are gathered at both ends during the scan
// and swapped into the middle at the end.
template <typename Key>
std::pair<std::int32_t*, std::int32_t*> PartitionThreeWay(std::int32_t* first,
                                                          std::int32_t* middle,
                                                          std::int32_t* last, std::int32_t v,
                                                          Key key) {
  std::int32_t x = 0;
  std::int32_t* b = middle;
  while (b < last && (x = key(*b)) == v) ++b;
  std::int32_t* a = b;  // [first, a): equal, [a, b): below
  if (b < last && x < v) {
    while (++b < last && (x = key(*b)) <= v) {
      if (x == v) std::swap(*b, *a++);
    }
  }
  std::int32_t* c = last;
  while (b < --c && (x = key(*c)) == v) {
  }
  std::int32_t* d = c;  // (c, d]: above, (d, last): equal
  if (b < d && x > v) {
    while (b < --c && (x = key(*c)) >= v) {
      if (x == v) std::swap(*c, *d--);
    }
  }
  while (b < c) {
    std::swap(*b, *c);
    while (++b < c && (x = key(*b)) <= v) {
      if (x == v) std::swap(*b, *a++);
    }
    while (b < --c && (x = key(*c)) >= v) {
      if (x == v) std::swap(*c, *d--);
    }
  }
  if (a > d) return {first, last};
  // Now [a, b) is below and [b, d] above v: move both equal ends inwards.
  const std::int64_t below = b - a;
  const std::int64_t above = d - b + 1;
  std::int64_t s = std::min<std::int64_t>(a - first, below);
  std::swap_ranges(first, first + s, b - s);
  s = std::min<std::int64_t>(above, last - d - 1);
  std::swap_ranges(b, b + s, last - s);
  return {first + below, last - above};
}

// Orders up to three pending ranges (with `first` and `last` members) from
// the largest to the smallest.
template <typename Range>
void OrderLargestFirst(Range* ranges, int count) {
  auto size = [ranges](int i) { return ranges[i].last - ranges[i].first; };
  for (int i = 1; i < count; ++i) {
    for (int j = i; j > 0 && size(j) > size(j - 1); --j) std::swap(ranges[j], ranges[j - 1]);
  }
}

// Sorts the `size` entries from `first` by key (an unstable heap sort).
template <typename Key>
void HeapSortByKey(std::int32_t* first, std::int32_t size, Key key) {
  auto sift_down = [first, key](std::int32_t i, std::int32_t heap_size) {
    const std::int32_t moving = first[i];
    const std::int32_t moving_key = key(moving);
    for (;;) {
      std::int32_t child = 2 * i + 1;
      if (child >= heap_size) break;
      std::int32_t child_key = key(first[child]);
      if (child + 1 < heap_size) {
        const std::int32_t right_key = key(first[child + 1]);
        if (child_key < right_key) {
          ++child;
          child_key = right_key;
        }
      }
      if (child_key <= moving_key) break;
      first[i] = first[child];
      i = child;
    }
    first[i] = moving;
  };
  for (std::int32_t i = size / 2 - 1; i >= 0; --i) sift_down(i, size);
  for (std::int32_t i = size - 1; i > 0; --i) {
    std::swap(first[0], first[i]);
    sift_down(0, i);
  }
}

}  // namespace suffix_sort

}  // namespace diff
