#include "diff/suffix_array.h"

#include <algorithm>

namespace diff {

namespace {

constexpr std::int32_t kAlphabet = kSuffixAlphabetSize;

// B(c0, c1) with c0 <= c1 counts, then ends, the type B buckets; Bstar(c0,
// c1) with c0 < c1 does the same for the B* buckets. They share one table
// without sharing an entry.
inline std::int32_t& BucketB(std::int32_t* b, std::int32_t c0, std::int32_t c1) {
  return b[c1 * kAlphabet + c0];
}
inline std::int32_t& BucketBStar(std::int32_t* b, std::int32_t c0, std::int32_t c1) {
  return b[c0 * kAlphabet + c1];
}

}  // namespace

std::int32_t SortBStarSuffixes(const JoinedText& text, std::int32_t* sa, std::int32_t* bucket_a,
                               std::int32_t* bucket_b) {
  const std::int32_t n = text.length;
  std::fill(bucket_a, bucket_a + kAlphabet, 0);
  std::fill(bucket_b, bucket_b + kAlphabet * kAlphabet, 0);

  // Classify from the right, count the buckets and list the B* positions at
  // the end of `sa`.
  std::int32_t i = n - 1;
  std::int32_t j = n;
  std::int32_t c0 = text.Symbol(n - 1);
  std::int32_t c1 = 0;
  while (i >= 0) {
    do {
      c1 = c0;
      ++bucket_a[c1];
      --i;
    } while (i >= 0 && (c0 = text.Symbol(i)) >= c1);
    if (i >= 0) {
      ++BucketBStar(bucket_b, c0, c1);
      sa[--j] = i;
      for (--i, c1 = c0; i >= 0 && (c0 = text.Symbol(i)) <= c1; --i, c1 = c0) {
        ++BucketB(bucket_b, c0, c1);
      }
    }
  }
  const std::int32_t m = n - j;

  // Start points of the A buckets, end points of the B* buckets.
  i = 0;
  j = 0;
  for (c0 = 0; c0 < kAlphabet; ++c0) {
    const std::int32_t t = i + bucket_a[c0];
    bucket_a[c0] = i + j;
    i = t + BucketB(bucket_b, c0, c0);
    for (c1 = c0 + 1; c1 < kAlphabet; ++c1) {
      j += BucketBStar(bucket_b, c0, c1);
      BucketBStar(bucket_b, c0, c1) = j;
      i += BucketB(bucket_b, c0, c1);
    }
  }
  if (m == 0) return 0;

  std::int32_t* bstar_positions = sa + n - m;
  std::int32_t* ranks = sa + m;

  // Sort by the first two symbols; the rightmost B* suffix goes in last so
  // that it heads its bucket.
  auto place = [&](std::int32_t k) {
    const std::int32_t t = bstar_positions[k];
    sa[--BucketBStar(bucket_b, text.Symbol(t), text.Symbol(t + 1))] = k;
  };
  for (i = m - 2; i >= 0; --i) place(i);
  place(m - 1);

  // Sort every bucket by its B* substrings.
  j = m;
  for (c0 = kAlphabet - 2; j > 0; --c0) {
    for (c1 = kAlphabet - 1; c0 < c1; j = i, --c1) {
      i = BucketBStar(bucket_b, c0, c1);
      if (j - i > 1) {
        SortBStarSubstrings(text, bstar_positions, sa, i, j, sa + m, n - 2 * m, 2,
                            sa[i] == m - 1);
      }
    }
  }

  // Rank the groups of equal substrings: the index of each group's last
  // entry; runs of unique entries become negative lengths.
  for (i = m - 1; i >= 0; --i) {
    if (sa[i] >= 0) {
      j = i;
      do {
        ranks[sa[i]] = i;
      } while (--i >= 0 && sa[i] >= 0);
      sa[i + 1] = i - j;
      if (i <= 0) break;
    }
    j = i;
    do {
      ranks[sa[i] = ~sa[i]] = j;
    } while (sa[--i] < 0);
    ranks[sa[i]] = j;
  }

  RefineBStarRanks(ranks, sa, m, 1);

  // Write the B* positions in their sorted order; a position whose left
  // neighbour is itself type B* (or that starts the text) is left
  // unmarked.
  i = n - 1;
  j = m;
  c0 = text.Symbol(n - 1);
  while (i >= 0) {
    for (--i, c1 = c0; i >= 0 && (c0 = text.Symbol(i)) >= c1; --i, c1 = c0) {
    }
    if (i >= 0) {
      const std::int32_t t = i;
      for (--i, c1 = c0; i >= 0 && (c0 = text.Symbol(i)) <= c1; --i, c1 = c0) {
      }
      sa[ranks[--j]] = (t == 0 || t - i > 1) ? t : ~t;
    }
  }

  // End points of the B buckets, and the B* suffixes moved to the ends of
  // their buckets.
  BucketB(bucket_b, kAlphabet - 1, kAlphabet - 1) = n;
  std::int32_t k = m - 1;
  for (c0 = kAlphabet - 2; c0 >= 0; --c0) {
    i = bucket_a[c0 + 1] - 1;
    for (c1 = kAlphabet - 1; c0 < c1; --c1) {
      const std::int32_t t = i - BucketB(bucket_b, c0, c1);
      BucketB(bucket_b, c0, c1) = i;
      for (i = t, j = BucketBStar(bucket_b, c0, c1); j <= k; --i, --k) sa[i] = sa[k];
    }
    BucketBStar(bucket_b, c0, c0 + 1) = i - BucketB(bucket_b, c0, c0) + 1;
    BucketB(bucket_b, c0, c0) = i;
  }
  return m;
}

void InduceSuffixArray(const JoinedText& text, std::int32_t* sa, std::int32_t* bucket_a,
                       std::int32_t* bucket_b, std::int32_t m) {
  const std::int32_t n = text.length;
  if (m > 0) {
    // Type B suffixes, right to left within each first symbol.
    for (std::int32_t c1 = kAlphabet - 2; c1 >= 0; --c1) {
      std::int32_t write = -1;
      std::int32_t c2 = -1;
      for (std::int32_t j = bucket_a[c1 + 1] - 1, low = BucketBStar(bucket_b, c1, c1 + 1);
           low <= j; --j) {
        std::int32_t s = sa[j];
        sa[j] = ~s;
        if (s <= 0) continue;
        --s;
        const std::int32_t c0 = text.Symbol(s);
        if (s > 0 && text.Symbol(s - 1) > c0) s = ~s;
        if (c0 != c2) {
          if (c2 >= 0) BucketB(bucket_b, c2, c1) = write;
          c2 = c0;
          write = BucketB(bucket_b, c2, c1);
        }
        sa[write--] = s;
      }
    }
  }
  // Type A suffixes, left to right.
  std::int32_t c2 = text.Symbol(n - 1);
  std::int32_t k = bucket_a[c2];
  sa[k++] = text.Symbol(n - 2) < c2 ? ~(n - 1) : (n - 1);
  for (std::int32_t i = 0; i < n; ++i) {
    std::int32_t s = sa[i];
    if (s <= 0) {
      sa[i] = ~s;
      continue;
    }
    --s;
    const std::int32_t c0 = text.Symbol(s);
    if (s == 0 || text.Symbol(s - 1) < c0) s = ~s;
    if (c0 != c2) {
      bucket_a[c2] = k;
      c2 = c0;
      k = bucket_a[c2];
    }
    sa[k++] = s;
  }
}

std::int32_t SuffixArrayBuild(const unsigned char* old_bytes, std::int32_t old_length,
                              const unsigned char* new_bytes, std::int32_t new_length,
                              std::int32_t* sa, SuffixArrayAllocate allocate,
                              SuffixArrayDeallocate deallocate) {
  const std::int64_t wide = std::int64_t{old_length} + 1 + std::int64_t{new_length};
  if (sa == nullptr || old_length < 0 || new_length < 0 || wide > INT32_MAX) return -1;
  const JoinedText text{old_bytes, old_length, new_bytes, static_cast<std::int32_t>(wide)};
  const std::int32_t n = text.length;
  if (n == 1) {
    sa[0] = 0;
    return 0;
  }
  if (n == 2) {
    const bool first_smaller = text.Symbol(0) < text.Symbol(1);
    sa[0] = first_smaller ? 0 : 1;
    sa[1] = first_smaller ? 1 : 0;
    return 0;
  }
  auto* bucket_a = static_cast<std::int32_t*>(allocate(kBucketTableASize));
  auto* bucket_b =
      bucket_a == nullptr ? nullptr : static_cast<std::int32_t*>(allocate(kBucketTableBSize));
  std::int32_t status = -2;
  if (bucket_b != nullptr) {
    const std::int32_t m = SortBStarSuffixes(text, sa, bucket_a, bucket_b);
    InduceSuffixArray(text, sa, bucket_a, bucket_b, m);
    status = 0;
  }
  if (bucket_b != nullptr) deallocate(bucket_b, kBucketTableBSize);
  if (bucket_a != nullptr) deallocate(bucket_a, kBucketTableASize);
  return status;
}

}  // namespace diff
