// The two sorts inside the suffix array build, each against a naive sort:
// the B* substring sort of one bucket (order and groups, with every kind of
// merge buffer) and the B* rank refinement (exact ranks from group ranks),
// plus the integer square root and logarithms they use.

#include <divsufsort.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "diff/suffix_array.h"
#include "diff/suffix_array_sort.h"
#include "suffix_array_texts.h"

namespace {

using suffix_texts::Fibonacci;
using suffix_texts::Periodic;
using suffix_texts::Random;

TEST(SuffixSortArithmetic, IsqrtIsExactForEveryXBelow2To20) {
  std::int32_t root = 0;
  for (std::int32_t x = 0; x < (1 << 20); ++x) {
    while ((root + 1) * (root + 1) <= x) ++root;
    ASSERT_EQ(diff::isqrt(x), root) << x;
  }
  for (std::int32_t x : {1 << 20, (1 << 20) + 1, 1 << 24, INT32_MAX}) {
    EXPECT_EQ(diff::isqrt(x), 1024) << x;
  }
}

TEST(SuffixSortArithmetic, FloorLogsMatchTheBitWidth) {
  for (std::int32_t s = 1; s < 65536; ++s) {
    ASSERT_EQ(diff::ilg(s), std::bit_width(static_cast<std::uint32_t>(s)) - 1) << s;
  }
  for (int bit = 0; bit < 31; ++bit) {
    for (std::int64_t s : {(std::int64_t{1} << bit), (std::int64_t{2} << bit) - 1,
                           (std::int64_t{1} << bit) + 1}) {
      if (s > INT32_MAX) continue;
      const auto value = static_cast<std::int32_t>(s);
      ASSERT_EQ(diff::ilg32(value), std::bit_width(static_cast<std::uint32_t>(value)) - 1) << s;
    }
  }
}

// A joined text (no old bytes unless given) with its symbols and B*
// positions, worked out the plain way.
struct Text {
  std::string old_value, new_value;
  std::vector<std::int32_t> symbols;
  std::vector<std::int32_t> bstar;  // B* positions, increasing

  Text(std::string old_bytes, std::string new_bytes)
      : old_value(std::move(old_bytes)), new_value(std::move(new_bytes)) {
    for (unsigned char c : old_value) symbols.push_back(c + 1);
    symbols.push_back(0);
    for (unsigned char c : new_value) symbols.push_back(c + 1);
    const auto n = static_cast<std::int32_t>(symbols.size());
    std::vector<bool> type_a(n, true);
    for (std::int32_t i = n - 2; i >= 0; --i) {
      type_a[i] = symbols[i] > symbols[i + 1] || (symbols[i] == symbols[i + 1] && type_a[i + 1]);
    }
    for (std::int32_t i = 0; i + 1 < n; ++i) {
      if (!type_a[i] && type_a[i + 1]) bstar.push_back(i);
    }
  }

  diff::JoinedText View() const {
    return {reinterpret_cast<const unsigned char*>(old_value.data()),
            static_cast<std::int32_t>(old_value.size()),
            reinterpret_cast<const unsigned char*>(new_value.data()),
            static_cast<std::int32_t>(symbols.size())};
  }
  std::int32_t m() const { return static_cast<std::int32_t>(bstar.size()); }

  // The B* substring of index k: to one symbol past the next B* position,
  // or to the end of the text for the last one.
  std::vector<std::int32_t> Substring(std::int32_t k) const {
    const std::size_t end = k + 1 < m() ? bstar[k + 1] + 2 : symbols.size();
    return {symbols.begin() + bstar[k], symbols.begin() + end};
  }

  // The rank of every B* suffix among them, from an independent suffix
  // sorter of bytes: symbols are renumbered in order, so any text with at
  // most 256 distinct symbols fits.
  std::vector<std::int32_t> BStarSuffixRanks() const {
    std::vector<std::int32_t> present(symbols);
    std::sort(present.begin(), present.end());
    present.erase(std::unique(present.begin(), present.end()), present.end());
    EXPECT_LE(present.size(), 256u);
    std::string bytes;
    for (std::int32_t symbol : symbols) {
      bytes.push_back(static_cast<char>(
          std::lower_bound(present.begin(), present.end(), symbol) - present.begin()));
    }
    std::vector<saidx_t> sa(bytes.size());
    EXPECT_EQ(divsufsort(reinterpret_cast<const sauchar_t*>(bytes.data()), sa.data(),
                         static_cast<saidx_t>(bytes.size())),
              0);
    std::vector<std::int32_t> index_of(symbols.size(), -1);
    for (std::int32_t k = 0; k < m(); ++k) index_of[bstar[k]] = k;
    std::vector<std::int32_t> ranks(m());
    std::int32_t rank = 0;
    for (saidx_t p : sa) {
      if (index_of[p] >= 0) ranks[index_of[p]] = rank++;
    }
    return ranks;
  }
};

std::vector<Text> SampleTexts() {
  std::mt19937 random(115);
  const std::string block = Random(random, 700, 'a', 'd');
  std::vector<Text> texts;
  texts.emplace_back("", Random(random, 60000, 'a', 'b'));  // buckets far above 1024
  texts.emplace_back("", Random(random, 8000, 'a', 'b'));
  texts.emplace_back("", Fibonacci(30000));
  texts.emplace_back("", Periodic(20000, "abcab"));
  texts.emplace_back(block + block, block + "x" + block);  // separator inside substrings
  texts.emplace_back(Random(random, 3000, 0, 254), Random(random, 3000, 253, 254));
  return texts;
}

// Sorts the largest bucket of each sample text with buffers of every kind
// and checks the order and the groups against the naive substrings.
TEST(SortBStarSubstrings, SortsAndGroupsABucketWithAnyBuffer) {
  for (const Text& text : SampleTexts()) {
    // Buckets by first two symbols, B* indices in increasing order, the
    // rightmost B* suffix first in its bucket.
    std::vector<std::vector<std::int32_t>> buckets(257 * 257);
    for (std::int32_t k = 0; k < text.m(); ++k) {
      const std::int32_t p = text.bstar[k];
      auto& bucket = buckets[text.symbols[p] * 257 + text.symbols[p + 1]];
      if (k == text.m() - 1) {
        bucket.insert(bucket.begin(), k);
      } else {
        bucket.push_back(k);
      }
    }
    // The largest bucket, and the rightmost suffix's own bucket.
    std::vector<const std::vector<std::int32_t>*> chosen = {&*std::max_element(
        buckets.begin(), buckets.end(),
        [](const auto& x, const auto& y) { return x.size() < y.size(); })};
    const std::int32_t last_p = text.bstar.back();
    chosen.push_back(&buckets[text.symbols[last_p] * 257 + text.symbols[last_p + 1]]);
    for (const std::vector<std::int32_t>* bucket : chosen) {
      const auto size = static_cast<std::int32_t>(bucket->size());
      const bool last_suffix = (*bucket)[0] == text.m() - 1;
      // No buffer (the range lends its last isqrt entries), one just big
      // enough to be used (merges split by block swaps), a block's worth,
      // and one that holds everything.
      const std::int32_t root = diff::isqrt(size);
      for (std::int32_t buffer_size : {0, root, root + 7, root + 100, 1024, size}) {
        // The range, then the buffer, in one work array.
        std::vector<std::int32_t> work(*bucket);
        for (std::int32_t i = 0; i < buffer_size; ++i) work.push_back(-1000 - i);
        diff::SortBStarSubstrings(text.View(), text.bstar.data(), work.data(), 0, size,
                                  work.data() + size, buffer_size, 2, last_suffix);
        const std::string where = text.new_value.substr(0, 12) + " bucket of " +
                                  std::to_string(size) + " buffer " +
                                  std::to_string(buffer_size);
        std::vector<std::int32_t> entries(work.begin(), work.begin() + size);
        std::vector<std::int32_t> indices;
        for (std::int32_t i = 0; i < size; ++i) {
          const std::int32_t k = entries[i] >= 0 ? entries[i] : ~entries[i];
          indices.push_back(k);
          if (i == 0) {
            ASSERT_GE(entries[i], 0) << where;
            continue;
          }
          const auto previous = text.Substring(indices[i - 1]);
          const auto current = text.Substring(k);
          ASSERT_LE(previous, current) << where << " at " << i;
          ASSERT_EQ(entries[i] < 0, previous == current) << where << " mark at " << i;
        }
        std::sort(indices.begin(), indices.end());
        std::vector<std::int32_t> expected(*bucket);
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(indices, expected) << where;
        std::vector<std::int32_t> buffer(work.begin() + size, work.end());
        std::sort(buffer.begin(), buffer.end());
        for (std::int32_t i = 0; i < buffer_size; ++i) {
          ASSERT_EQ(buffer[i], -999 - buffer_size + i) << where << " buffer kept";
        }
      }
    }
  }
}

// Ranks of the B* substrings as the build hands them over: the last index of
// each group of equal substrings, and the sorted list with each run of
// unique entries replaced at its start by its negated length.
void GroupRanks(const Text& text, std::vector<std::int32_t>& isa, std::vector<std::int32_t>& sa) {
  const std::int32_t m = text.m();
  sa.resize(m);
  for (std::int32_t k = 0; k < m; ++k) sa[k] = k;
  std::vector<std::vector<std::int32_t>> substrings;
  for (std::int32_t k = 0; k < m; ++k) substrings.push_back(text.Substring(k));
  std::stable_sort(sa.begin(), sa.end(), [&](std::int32_t a, std::int32_t b) {
    return substrings[a] < substrings[b];
  });
  isa.assign(m, 0);
  std::vector<bool> unique(m, false);
  for (std::int32_t i = 0; i < m;) {
    std::int32_t j = i + 1;
    while (j < m && substrings[sa[j]] == substrings[sa[i]]) ++j;
    for (std::int32_t r = i; r < j; ++r) isa[sa[r]] = j - 1;
    unique[i] = j == i + 1;
    i = j;
  }
  for (std::int32_t i = 0; i < m;) {
    if (!unique[i]) {
      ++i;
      continue;
    }
    std::int32_t j = i;
    while (j < m && unique[j]) ++j;
    sa[i] = i - j;
    i = j;
  }
}

// A run of copies of a rising block next to copies, some changed, of a
// short random block: rising groups use up the work budget, and refused work
// then meets tandem repeats, whose order is copied only partly.
std::string RisingAndRepeatedBlocks(std::mt19937& random) {
  std::string text;
  const std::uint32_t rising_length = 20 + random() % 150;  // may wrap past byte 255
  const std::uint32_t rising_copies = 5 + random() % 60;
  std::string block;
  for (std::uint32_t i = 0; i < rising_length; ++i) {
    block += 'a';
    block += static_cast<char>('b' + i);
  }
  for (std::uint32_t copy = 0; copy < rising_copies; ++copy) text += block;
  const std::uint32_t length = 2 + random() % 40;
  block.clear();
  for (std::uint32_t i = 0; i < length; ++i) block += static_cast<char>('x' + random() % 3);
  const std::uint32_t copies = 10 + random() % 300;
  std::string repeated;
  for (std::uint32_t copy = 0; copy < copies; ++copy) {
    std::string next = block;
    if (random() % 8 == 0) next[random() % next.size()] = 'w';
    repeated += next;
  }
  return random() % 2 != 0 ? text + repeated : repeated + text;
}

TEST(RefineBStarRanks, TurnsGroupRanksIntoExactSuffixRanks) {
  std::vector<Text> texts = SampleTexts();
  std::mt19937 random(116);
  texts.emplace_back("", "ba");                                 // m = 1
  texts.emplace_back("", "abacadaeafagahaiajakalamanaoapaqara");  // all distinct
  texts.emplace_back("", Periodic(30001, "ab"));  // one long tandem repeat
  texts.emplace_back("", Periodic(50000, "component-field-17;"));
  // Repeats of a random block, each copy slightly changed.
  std::string mutated;
  const std::string block = Random(random, 5000, 'a', 'c');
  for (int copy = 0; copy < 20; ++copy) {
    std::string next = block;
    next[random() % next.size()] = 'd';
    mutated += next;
  }
  texts.emplace_back("", mutated);
  // Each B* substring's successor sorts after it, for a long stretch: every
  // group goes many steps deep before it splits, beyond the work budget.
  std::string rising;
  for (int c = 'b'; c <= 250; ++c) rising += std::string("a") + static_cast<char>(c);
  std::string rising_copies;
  for (int copy = 0; copy < 60; ++copy) {
    std::string next = rising;
    if (copy % 3 == 1) next[random() % next.size()] = 'c';
    rising_copies += next;
  }
  texts.emplace_back("", rising_copies);
  texts.emplace_back("", Periodic(40000, rising));
  std::mt19937 blocks(4);
  for (int round = 0; round < 200; ++round) {
    texts.emplace_back("", RisingAndRepeatedBlocks(blocks));
  }
  for (const Text& text : texts) {
    const std::int32_t m = text.m();
    std::vector<std::int32_t> isa, sa;
    GroupRanks(text, isa, sa);
    diff::RefineBStarRanks(isa.data(), sa.data(), m, 1);
    ASSERT_EQ(isa, text.BStarSuffixRanks()) << text.new_value.substr(0, 12) << " m " << m;
  }
}

// With little room for pending ranges, work is done at once or left to the
// next pass; the ranks stay exact.
TEST(RefineBStarRanks, StaysExactWhenItsStackRunsOut) {
  std::vector<Text> texts = SampleTexts();
  std::mt19937 random(117);
  texts.emplace_back("", Random(random, 20000, 'a', 'b'));
  std::mt19937 blocks(4);
  for (int round = 0; round < 20; ++round) {
    texts.emplace_back("", RisingAndRepeatedBlocks(blocks));
  }
  for (int stack_limit : {2, 3, 6}) {
    for (const Text& text : texts) {
      std::vector<std::int32_t> isa, sa;
      GroupRanks(text, isa, sa);
      diff::RefineBStarRanksWithStackLimit(isa.data(), sa.data(), text.m(), 1, stack_limit);
      ASSERT_EQ(isa, text.BStarSuffixRanks())
          << text.new_value.substr(0, 12) << " m " << text.m() << " stack " << stack_limit;
    }
  }
}

}  // namespace
