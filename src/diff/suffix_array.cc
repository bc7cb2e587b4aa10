#include "diff/suffix_array.h"

#include <algorithm>
#include <array>

namespace diff {

namespace {

constexpr std::int32_t kAlphabet = kSuffixAlphabetSize;

// Below this length a text's symbols are renumbered to the ones it holds
// before sorting: clearing and walking the full 257 x 257 table would cost
// more than the sort of a short text. Renumbering keeps the order of the
// symbols, so the suffix array is the same.
constexpr std::int32_t kPackedTextLimit = 1 << 14;

// The symbols at p - 1 and p.
struct SymbolPair {
  std::int32_t before;
  std::int32_t at;
};

// symbol(p - 1) and symbol(p) for 0 < p < n, with one position test when
// both lie in the same byte string.
template <typename Symbols>
[[gnu::always_inline]] inline SymbolPair ReadPair(const Symbols& symbol, std::int32_t p) {
  const JoinedText& text = symbol.text;
  const std::int32_t separator = text.old_length;
  const unsigned char* bytes = nullptr;
  if (p > separator + 1) {
    bytes = text.new_bytes + (p - separator - 2);
  } else if (p < separator) {
    bytes = text.old_bytes + (p - 1);
  } else {
    return {symbol(p - 1), symbol(p)};
  }
  return {symbol.OfByte(bytes[0]), symbol.OfByte(bytes[1])};
}

// The symbols of the text as the bucket tables index them. Readers hold the
// text by value: a copy in registers is not reloaded after every store to the
// suffix array, which could otherwise alias its lengths.
struct PlainSymbols {
  JoinedText text;
  std::int32_t alphabet = kAlphabet;
  std::int32_t operator()(std::int32_t p) const { return text.Symbol(p); }
  std::int32_t OfByte(unsigned char byte) const { return std::int32_t{byte} + 1; }
  SymbolPair Pair(std::int32_t p) const { return ReadPair(*this, p); }
};

// Each symbol's rank among those the text holds, so `alphabet` is the number
// of distinct symbols. A text holding all 257 is left as it is.
struct PackedSymbols {
  JoinedText text{};
  std::int32_t alphabet = kAlphabet;  // not renumbered
  std::array<std::int16_t, kAlphabet> code{};

  PackedSymbols() = default;
  explicit PackedSymbols(const JoinedText& t) : text(t), alphabet(0) {
    std::array<bool, kAlphabet> present{};
    present[0] = true;
    for (std::int32_t p = 0; p < t.old_length; ++p) present[t.old_bytes[p] + 1] = true;
    const std::int32_t new_length = t.length - t.old_length - 1;
    for (std::int32_t p = 0; p < new_length; ++p) present[t.new_bytes[p] + 1] = true;
    for (std::int32_t c = 0; c < kAlphabet; ++c) {
      code[c] = static_cast<std::int16_t>(alphabet);
      alphabet += present[c] ? 1 : 0;
    }
  }
  std::int32_t operator()(std::int32_t p) const { return code[text.Symbol(p)]; }
  std::int32_t OfByte(unsigned char byte) const { return code[std::int32_t{byte} + 1]; }
  SymbolPair Pair(std::int32_t p) const { return ReadPair(*this, p); }
};

// The classification of SortBStarSuffixes, carried from right to left over
// the joined text. Position p is type A when its symbol is above its right
// neighbour's, or equal to it with the neighbour type A; a type B position
// with a type A neighbour is B*. The counts go to the bucket tables and the
// B* positions, from the right, to the end of `sa`.
template <typename Symbols>
struct Classifier {
  const Symbols& symbol;
  std::int32_t* a;
  std::int32_t* b;
  std::int32_t alphabet;
  std::int32_t* sa;
  std::int32_t j;           // the last B* position listed is at sa[j]
  std::int32_t c1;          // the symbol right of the next position
  bool right_is_a = true;   // the type of that neighbour

  void Step(std::int32_t p, std::int32_t c0) {
    if (c0 + std::int32_t{right_is_a} > c1) {
      ++a[c0];
      right_is_a = true;
    } else {
      if (right_is_a) {
        ++b[c0 * alphabet + c1];
        sa[--j] = p;
      } else {
        ++b[c1 * alphabet + c0];
      }
      right_is_a = false;
    }
    c1 = c0;
  }

  // Positions base + count - 1 down to base, holding bytes[count - 1] down
  // to bytes[0]: runs of one type are counted in loops of their own. The
  // state lives in locals meanwhile, so that stores to the tables cannot
  // make the compiler reload it.
  void Run(const unsigned char* bytes, std::int32_t base, std::int32_t count) {
    std::int32_t* const counts_a = a;
    std::int32_t* const counts_b = b;
    const std::int32_t row = alphabet;
    std::int32_t* const positions = sa;
    std::int32_t listed = j;
    std::int32_t right = c1;
    bool in_a = right_is_a;
    std::int32_t q = count - 1;
    std::int32_t c0 = 0;
    while (q >= 0) {
      if (in_a) {
        for (; q >= 0 && (c0 = symbol.OfByte(bytes[q])) >= right; --q, right = c0) {
          ++counts_a[c0];
        }
        if (q < 0) break;
        ++counts_b[c0 * row + right];  // a B* position
        positions[--listed] = base + q;
        in_a = false;
        right = c0;
        --q;
      }
      for (; q >= 0 && (c0 = symbol.OfByte(bytes[q])) <= right; --q, right = c0) {
        ++counts_b[right * row + c0];
      }
      if (q < 0) break;
      ++counts_a[c0];
      in_a = true;
      right = c0;
      --q;
    }
    j = listed;
    c1 = right;
    right_is_a = in_a;
  }
};

// B(c0, c1) with c0 <= c1 counts, then ends, the type B buckets; Bstar(c0,
// c1) with c0 < c1 does the same for the B* buckets. They share one table
// (rows of `alphabet` entries) without sharing an entry.
struct Buckets {
  std::int32_t* a;
  std::int32_t* b;
  std::int32_t alphabet;

  std::int32_t& B(std::int32_t c0, std::int32_t c1) const { return b[c1 * alphabet + c0]; }
  std::int32_t& BStar(std::int32_t c0, std::int32_t c1) const { return b[c0 * alphabet + c1]; }
};

// Classifies, counts and sorts the B* suffixes and leaves them at their
// bucket places in `sa`; returns their number m.
template <typename Symbols>
std::int32_t SortBStarSuffixes(const JoinedText& text, const Symbols symbol, std::int32_t* sa,
                               const Buckets buckets) {
  const std::int32_t n = text.length;
  const std::int32_t alphabet = symbol.alphabet;
  std::fill(buckets.a, buckets.a + alphabet, 0);
  std::fill(buckets.b, buckets.b + alphabet * alphabet, 0);

  // Classify from the right, count the buckets and list the B* positions at
  // the end of `sa`; position n - 1 is type A. Each byte string is walked
  // straight, the separator on its own.
  Classifier<Symbols> classify{symbol, buckets.a, buckets.b, alphabet, sa, n, symbol(n - 1)};
  ++buckets.a[classify.c1];
  const std::int32_t separator = text.old_length;
  std::int32_t next = n - 2;
  if (next > separator) {
    classify.Run(text.new_bytes, separator + 1, next - separator);
    next = separator;
  }
  if (next == separator) classify.Step(next--, symbol(separator));
  if (next >= 0) classify.Run(text.old_bytes, 0, next + 1);
  std::int32_t j = classify.j;
  std::int32_t c1 = 0;
  const std::int32_t m = n - j;

  // Start points of the A buckets, end points of the B* buckets.
  std::int32_t i = 0;
  std::int32_t c0 = 0;
  j = 0;
  for (c0 = 0; c0 < alphabet; ++c0) {
    const std::int32_t t = i + buckets.a[c0];
    buckets.a[c0] = i + j;
    i = t + buckets.B(c0, c0);
    for (c1 = c0 + 1; c1 < alphabet; ++c1) {
      j += buckets.BStar(c0, c1);
      buckets.BStar(c0, c1) = j;
      i += buckets.B(c0, c1);
    }
  }
  if (m == 0) return 0;

  std::int32_t* bstar_positions = sa + n - m;
  std::int32_t* ranks = sa + m;

  // Sort by the first two symbols; the rightmost B* suffix goes in last so
  // that it heads its bucket.
  auto place = [&](std::int32_t k) {
    const SymbolPair pair = symbol.Pair(bstar_positions[k] + 1);  // below n - 1
    sa[--buckets.BStar(pair.before, pair.at)] = k;
  };
  for (i = m - 2; i >= 0; --i) place(i);
  place(m - 1);

  // Sort every bucket by its B* substrings.
  j = m;
  for (c0 = alphabet - 2; j > 0; --c0) {
    for (c1 = alphabet - 1; c0 < c1; j = i, --c1) {
      i = buckets.BStar(c0, c1);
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

  // Write the B* positions in their sorted order. A position whose left
  // neighbour is type B (or that starts the text) is left unmarked; a B*
  // position is type B, so its neighbour is type B exactly when its symbol
  // is not above the position's own. While the ranks (from index m) end
  // before the list of B* positions (the last m entries), the list is still
  // whole and this takes m steps; otherwise the text is walked again.
  if (3 * std::int64_t{m} <= n) {
    for (j = m - 1; j >= 0; --j) {
      const std::int32_t t = bstar_positions[j];
      bool keep = t == 0;
      if (!keep) {
        const SymbolPair pair = symbol.Pair(t);
        keep = pair.before <= pair.at;
      }
      sa[ranks[j]] = keep ? t : ~t;
    }
  } else {
    i = n - 1;
    j = m;
    c0 = symbol(n - 1);
    while (i >= 0) {
      for (--i, c1 = c0; i >= 0 && (c0 = symbol(i)) >= c1; --i, c1 = c0) {
      }
      if (i >= 0) {
        const std::int32_t t = i;
        for (--i, c1 = c0; i >= 0 && (c0 = symbol(i)) <= c1; --i, c1 = c0) {
        }
        sa[ranks[--j]] = (t == 0 || t - i > 1) ? t : ~t;
      }
    }
  }

  // End points of the B buckets, and the B* suffixes moved to the ends of
  // their buckets.
  buckets.B(alphabet - 1, alphabet - 1) = n;
  std::int32_t k = m - 1;
  for (c0 = alphabet - 2; c0 >= 0; --c0) {
    i = buckets.a[c0 + 1] - 1;
    for (c1 = alphabet - 1; c0 < c1; --c1) {
      const std::int32_t t = i - buckets.B(c0, c1);
      buckets.B(c0, c1) = i;
      for (i = t, j = buckets.BStar(c0, c1); j <= k; --i, --k) sa[i] = sa[k];
    }
    buckets.BStar(c0, c0 + 1) = i - buckets.B(c0, c0) + 1;
    buckets.B(c0, c0) = i;
  }
  return m;
}

// Induces every type B and then every type A suffix from the placed B*
// suffixes.
template <typename Symbols>
void InduceSuffixArray(const JoinedText& text, const Symbols symbol, std::int32_t* sa,
                       const Buckets buckets, std::int32_t m) {
  const std::int32_t n = text.length;
  const std::int32_t alphabet = symbol.alphabet;
  if (m > 0) {
    // Type B suffixes, right to left within each first symbol.
    for (std::int32_t c1 = alphabet - 2; c1 >= 0; --c1) {
      std::int32_t write = -1;
      std::int32_t c2 = -1;
      for (std::int32_t j = buckets.a[c1 + 1] - 1, low = buckets.BStar(c1, c1 + 1);
           low <= j; --j) {
        std::int32_t s = sa[j];
        sa[j] = ~s;
        if (s <= 0) continue;
        --s;
        std::int32_t c0 = 0;
        if (s > 0) {
          const SymbolPair pair = symbol.Pair(s);
          c0 = pair.at;
          if (pair.before > c0) s = ~s;
        } else {
          c0 = symbol(s);
        }
        if (c0 != c2) {
          if (c2 >= 0) buckets.B(c2, c1) = write;
          c2 = c0;
          write = buckets.B(c2, c1);
        }
        sa[write--] = s;
      }
    }
  }
  // Type A suffixes, left to right.
  std::int32_t c2 = symbol(n - 1);
  std::int32_t k = buckets.a[c2];
  sa[k++] = symbol(n - 2) < c2 ? ~(n - 1) : (n - 1);
  for (std::int32_t i = 0; i < n; ++i) {
    std::int32_t s = sa[i];
    if (s <= 0) {
      sa[i] = ~s;
      continue;
    }
    --s;
    std::int32_t c0 = 0;
    if (s > 0) {
      const SymbolPair pair = symbol.Pair(s);
      c0 = pair.at;
      if (pair.before < c0) s = ~s;
    } else {
      c0 = symbol(s);
      s = ~s;
    }
    if (c0 != c2) {
      buckets.a[c2] = k;
      c2 = c0;
      k = buckets.a[c2];
    }
    sa[k++] = s;
  }
}

}  // namespace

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
    const PackedSymbols packed = n < kPackedTextLimit ? PackedSymbols(text) : PackedSymbols();
    if (packed.alphabet < kAlphabet) {
      const Buckets buckets{bucket_a, bucket_b, packed.alphabet};
      InduceSuffixArray(text, packed, sa, buckets, SortBStarSuffixes(text, packed, sa, buckets));
    } else {
      const PlainSymbols symbols{text};
      const Buckets buckets{bucket_a, bucket_b, symbols.alphabet};
      InduceSuffixArray(text, symbols, sa, buckets, SortBStarSuffixes(text, symbols, sa, buckets));
    }
    status = 0;
  }
  if (bucket_b != nullptr) deallocate(bucket_b, kBucketTableBSize);
  if (bucket_a != nullptr) deallocate(bucket_a, kBucketTableASize);
  return status;
}

}  // namespace diff
