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

// Walks the joined text from position n - 2 down to 0 and tells `action`
// the type of each position: A(c0) for a type A position inside a run of
// them, EndOfB(p, c0) for a type A position whose right neighbour is type B,
// BStar(p, c0, c1) for a type B* position and B(c0, c1) for any other type B
// one (c0 its symbol, c1 its right neighbour's). Position n - 1 is type A.
// A position is type A when its symbol is above its right neighbour's, or
// equal to it with the neighbour type A; a type B position with a type A
// neighbour is B*. Each byte string is walked straight, in loops of one type
// each, and the separator on its own. The action is copied into a local for
// the walk, so that its stores to the suffix array cannot make the compiler
// reload its state.
template <typename Symbols, typename Action>
void ScanTypes(const Symbols& symbol, Action& action) {
  const JoinedText& text = symbol.text;
  const std::int32_t separator = text.old_length;
  std::int32_t right = symbol(text.length - 1);
  bool in_a = true;
  auto run = [&](const unsigned char* bytes, std::int32_t base, std::int32_t count) {
    Action act = action;
    std::int32_t q = count - 1;
    std::int32_t c0 = 0;
    while (q >= 0) {
      if (in_a) {
        for (; q >= 0 && (c0 = symbol.OfByte(bytes[q])) >= right; --q, right = c0) act.A(c0);
        if (q < 0) break;
        act.BStar(base + q, c0, right);
        in_a = false;
        right = c0;
        --q;
      }
      for (; q >= 0 && (c0 = symbol.OfByte(bytes[q])) <= right; --q, right = c0) {
        act.B(c0, right);
      }
      if (q < 0) break;
      act.EndOfB(base + q, c0);
      in_a = true;
      right = c0;
      --q;
    }
    action = act;
  };
  std::int32_t next = text.length - 2;
  if (next > separator) {
    run(text.new_bytes, separator + 1, next - separator);
    next = separator;
  }
  if (next == separator) {
    const std::int32_t c0 = symbol(separator);
    if (c0 + std::int32_t{in_a} > right) {
      if (in_a) {
        action.A(c0);
      } else {
        action.EndOfB(separator, c0);
      }
      in_a = true;
    } else {
      if (in_a) {
        action.BStar(separator, c0, right);
      } else {
        action.B(c0, right);
      }
      in_a = false;
    }
    right = c0;
    --next;
  }
  if (next >= 0) run(text.old_bytes, 0, next + 1);
}

// Counts the types into the bucket tables and lists the B* positions, from
// the right, at the end of `sa`.
struct CountTypes {
  std::int32_t* a;
  std::int32_t* b;
  std::int32_t alphabet;
  std::int32_t* sa;
  std::int32_t j;  // the last B* position listed is at sa[j]

  void A(std::int32_t c0) { ++a[c0]; }
  void EndOfB(std::int32_t, std::int32_t c0) { ++a[c0]; }
  void BStar(std::int32_t p, std::int32_t c0, std::int32_t c1) {
    ++b[c0 * alphabet + c1];
    sa[--j] = p;
  }
  void B(std::int32_t c0, std::int32_t c1) { ++b[c1 * alphabet + c0]; }
};

// Writes each B* position, from the right, at the index its rank gives;
// complemented when its left neighbour is type A. That is known at the end
// of the type B run the position heads: the run is longer than the position
// alone, or reaches the start of the text.
struct PlaceSortedBStar {
  std::int32_t* sa;
  const std::int32_t* ranks;
  std::int32_t j;                // the number of B* positions not yet written
  std::int32_t pending = -1;     // the B* position heading the current B run
  bool open = false;             // whether that run goes on

  // Ends the current B run at the type A position i (-1: the text's start).
  void Write(std::int32_t i) {
    sa[ranks[--j]] = (pending == 0 || pending - i > 1) ? pending : ~pending;
    open = false;
  }
  void A(std::int32_t) {}
  void EndOfB(std::int32_t p, std::int32_t) { Write(p); }
  void BStar(std::int32_t p, std::int32_t, std::int32_t) {
    pending = p;
    open = true;
  }
  void B(std::int32_t, std::int32_t) {}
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
  CountTypes counts{buckets.a, buckets.b, alphabet, sa, n};
  ++buckets.a[symbol(n - 1)];
  ScanTypes(symbol, counts);
  std::int32_t j = counts.j;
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
    PlaceSortedBStar place_sorted{sa, ranks, m};
    ScanTypes(symbol, place_sorted);
    if (place_sorted.open) place_sorted.Write(-1);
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
