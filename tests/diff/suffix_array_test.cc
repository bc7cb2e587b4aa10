// The suffix array of the joined text against a naive sort of its suffixes
// and against an independent suffix sorter (libdivsufsort) on large texts.

#include "diff/suffix_array.h"

#include <divsufsort.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "suffix_array_texts.h"

namespace {

using suffix_texts::Fibonacci;
using suffix_texts::Periodic;
using suffix_texts::Random;

// Plain malloc/free pair handed to the builder; the size passed to release is ignored.
void* Allocate(std::size_t size) { return std::malloc(size); }
void Deallocate(void* block, std::size_t) { std::free(block); }

// The joined text the builder sorts: old bytes, a separator 0, then new bytes, each byte raised by
// one so the separator is below every byte, byte 0 included.
std::vector<std::int32_t> Symbols(const std::string& old_value, const std::string& new_value) {
  std::vector<std::int32_t> symbols;
  for (unsigned char c : old_value) symbols.push_back(c + 1);
  symbols.push_back(0);
  for (unsigned char c : new_value) symbols.push_back(c + 1);
  return symbols;
}

// Reference order: whole suffixes compared lexicographically, so a suffix that is a prefix of
// another sorts first.
std::vector<std::int32_t> NaiveSuffixArray(const std::string& old_value,
                                           const std::string& new_value) {
  const std::vector<std::int32_t> symbols = Symbols(old_value, new_value);
  std::vector<std::int32_t> sa(symbols.size());
  for (std::size_t i = 0; i < sa.size(); ++i) sa[i] = static_cast<std::int32_t>(i);
  std::sort(sa.begin(), sa.end(), [&](std::int32_t a, std::int32_t b) {
    return std::lexicographical_compare(symbols.begin() + a, symbols.end(), symbols.begin() + b,
                                        symbols.end());
  });
  return sa;
}

std::vector<std::int32_t> Build(const std::string& old_value, const std::string& new_value) {
  // Prefilled with -7 so any entry the builder leaves unwritten shows up in the comparison.
  std::vector<std::int32_t> sa(old_value.size() + 1 + new_value.size(), -7);
  const std::int32_t status = diff::SuffixArrayBuild(
      reinterpret_cast<const unsigned char*>(old_value.data()),
      static_cast<std::int32_t>(old_value.size()),
      reinterpret_cast<const unsigned char*>(new_value.data()),
      static_cast<std::int32_t>(new_value.size()), sa.data(), Allocate, Deallocate);
  EXPECT_EQ(status, 0);
  return sa;
}

TEST(SuffixArrayBuild, TinyTextsHaveTheSeparatorFirst) {
  struct Case {
    std::string old_value, new_value;
    std::vector<std::int32_t> expected;
  };
  // For "ab"/"ab" the symbols are 2 3 0 2 3: the separator at 2 comes first, the new "2 3" at 3
  // precedes the old "2 3 0 2 3" at 0 as its prefix, and likewise 4 precedes 1. Byte 255 becomes
  // symbol 256, so "\xff\x00" sorts 2, 1, 0.
  const Case cases[] = {
      {"", "", {0}},
      {"", "x", {0, 1}},
      {"x", "", {1, 0}},
      {std::string(1, '\0'), std::string(1, '\0'), {1, 2, 0}},
      {"ab", "ab", {2, 3, 0, 4, 1}},  // the new copy reaches the end first
      {std::string("\xff\x00", 2), "", {2, 1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Build(c.old_value, c.new_value), c.expected) << c.old_value << "|" << c.new_value;
  }
}

// Small random pairs over narrow and full byte ranges, plus equal values, tandem repeats and
// extreme bytes, each checked against the naive sort.
TEST(SuffixArrayBuild, EqualsNaiveSortOnRandomAndAdversarialPairs) {
  std::mt19937 random(25);
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int round = 0; round < 400; ++round) {
    const std::size_t old_length = random() % 40;
    const std::size_t new_length = random() % 40;
    // Rounds cycle through five byte ranges, including a single-symbol range and the top two
    // bytes.
    const int alphabets[][2] = {{0, 0}, {0, 1}, {97, 99}, {0, 255}, {254, 255}};
    const auto& range = alphabets[round % 5];
    pairs.emplace_back(Random(random, old_length, range[0], range[1]),
                       Random(random, new_length, range[0], range[1]));
  }
  const std::string mixed = Random(random, 300, 0, 3);
  pairs.emplace_back(mixed, mixed);                                      // equal values
  pairs.emplace_back("ba", "");                                          // m = 1
  pairs.emplace_back("abacadaeafagahaiajakalamanaoapaqarasatauavawax", "");  // distinct B*
  pairs.emplace_back(Periodic(500, "ab"), Periodic(301, "ab"));          // tandem repeats
  pairs.emplace_back(Fibonacci(700), Fibonacci(500));
  pairs.emplace_back(std::string(300, '\xff'), std::string(200, '\0'));
  // One bucket of B* suffixes far above the 1024-entry blocks.
  std::mt19937 binary(7);
  pairs.emplace_back(Random(binary, 100000, 'a', 'b'), Random(binary, 100000, 'a', 'b'));
  for (const auto& [old_value, new_value] : pairs) {
    ASSERT_EQ(Build(old_value, new_value), NaiveSuffixArray(old_value, new_value))
        << old_value.size() << "+" << new_value.size();
  }
}

// Against libdivsufsort on texts up to 2 MiB, first with no old bytes, then with an overlapping
// old/new split.
TEST(SuffixArrayBuild, EqualsLibdivsufsortOnLargeTexts) {
  std::mt19937 random(2025);
  const std::size_t mib = 1 << 20;
  std::vector<std::pair<std::string, std::string>> texts = {
      {"one byte", Periodic(mib, "z")},
      {"period 2", Periodic(mib / 4, "ab")},
      {"period 7", Periodic(mib / 2, "abacaba")},
      {"period 1000", Periodic(mib / 2, Random(random, 1000, 0, 254))},
      {"fibonacci", Fibonacci(mib / 2)},
      {"random binary", Random(random, mib, 0, 1)},
      {"random bytes", Random(random, 2 * mib, 0, 254)},
  };
  for (const auto& [name, text] : texts) {
    // No old bytes: the new suffixes follow the separator in their own order.
    std::vector<saidx_t> expected(text.size());
    ASSERT_EQ(divsufsort(reinterpret_cast<const sauchar_t*>(text.data()), expected.data(),
                         static_cast<saidx_t>(text.size())),
              0);
    std::vector<std::int32_t> sa = Build("", text);
    // With no old bytes the separator is at position 0 and smallest; every other entry is one past
    // divsufsort's position at the same rank.
    ASSERT_EQ(sa[0], 0) << name;
    for (std::size_t r = 0; r < expected.size(); ++r) {
      ASSERT_EQ(sa[r + 1] - 1, expected[r]) << name << " rank " << r;
    }
    // Old bytes too: without byte 255 every symbol fits a byte.
    const std::size_t split = text.size() / 3;
    const std::string old_value = text.substr(0, split);
    const std::string new_value = text.substr(split / 2);
    std::string symbols;
    // The texts avoid byte 255, so symbols top out at 255 and the joined text passes to divsufsort
    // as bytes, indexing the same positions the builder uses.
    for (std::int32_t s : Symbols(old_value, new_value)) symbols.push_back(static_cast<char>(s));
    expected.assign(symbols.size(), 0);
    ASSERT_EQ(divsufsort(reinterpret_cast<const sauchar_t*>(symbols.data()), expected.data(),
                         static_cast<saidx_t>(symbols.size())),
              0);
    ASSERT_TRUE(Build(old_value, new_value) == expected) << name;
  }
}

// Records each allocate and release in order, and can make one allocation return null to drive the
// failure path.
struct AllocationSpy {
  static inline std::vector<std::string> events;
  static inline int fail_at = -1;  // the allocation number that fails
  static inline int count = 0;
  static void* Allocate(std::size_t size) {
    events.push_back("allocate " + std::to_string(size));
    // The count is compared before it rises, so fail_at 0 fails the first allocation and 1 the
    // second.
    if (count++ == fail_at) return nullptr;
    return std::malloc(size);
  }
  static void Deallocate(void* block, std::size_t size) {
    events.push_back("release " + std::to_string(size));
    std::free(block);
  }
};

TEST(SuffixArrayBuild, TakesTableAThenTableBAndReleasesBFirst) {
  // -1 lets both allocations succeed.
  for (int fail_at : {-1, 0, 1}) {
    AllocationSpy::events.clear();
    AllocationSpy::count = 0;
    AllocationSpy::fail_at = fail_at;
    std::vector<std::int32_t> sa(7, -7);
    const std::int32_t status = diff::SuffixArrayBuild(
        reinterpret_cast<const unsigned char*>("abc"), 3,
        reinterpret_cast<const unsigned char*>("abc"), 3, sa.data(), AllocationSpy::Allocate,
        AllocationSpy::Deallocate);
    std::vector<std::string> expected = {"allocate 1028"};
    // A failed first allocation ends the build at once; a failed second one still releases the
    // first.
    if (fail_at != 0) expected.push_back("allocate 264196");
    if (fail_at == -1) expected.push_back("release 264196");
    if (fail_at != 0) expected.push_back("release 1028");
    EXPECT_EQ(AllocationSpy::events, expected) << fail_at;
    if (fail_at == -1) {
      EXPECT_EQ(status, 0);
      // Symbols 99 100 101 0 99 100 101: the separator first, then each new suffix before the old
      // one it is a prefix of.
      EXPECT_EQ(sa, (std::vector<std::int32_t>{3, 4, 0, 5, 1, 6, 2}));
    } else {
      EXPECT_EQ(status, -2);
      EXPECT_EQ(sa, std::vector<std::int32_t>(7, -7)) << "untouched";
    }
  }
}

// -1 for a null output array, a negative length, or an old length that with the separator would
// pass INT32_MAX.
TEST(SuffixArrayBuild, RefusesAMissingArrayOrAnOverlongText) {
  std::int32_t sa[4] = {};
  const auto* bytes = reinterpret_cast<const unsigned char*>("ab");
  EXPECT_EQ(diff::SuffixArrayBuild(bytes, 1, bytes, 1, nullptr, Allocate, Deallocate), -1);
  EXPECT_EQ(diff::SuffixArrayBuild(bytes, -2, bytes, 0, sa, Allocate, Deallocate), -1);
  EXPECT_EQ(diff::SuffixArrayBuild(bytes, INT32_MAX, bytes, 0, sa, Allocate, Deallocate), -1);
}

}  // namespace
