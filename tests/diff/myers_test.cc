#include "diff/myers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "diff_test_util.h"
#include "support/hex.h"

namespace {

using diff::Snake;
using diff::SnakeList;
using diff_test::Bytes;
using diff_test::Length;

SnakeList Runs(const std::string& a, const std::string& b, std::uint32_t bound) {
  std::optional<SnakeList> runs = diff::MyersDiff(Bytes(a), Length(a), Bytes(b), Length(b), 3, bound);
  EXPECT_TRUE(runs.has_value());
  return runs.value_or(SnakeList());
}

// A value of `size` bytes over the first `alphabet` letters, and a copy with
// `edits` insertions, deletions and replacements of 1 to 8 bytes.
std::pair<std::string, std::string> EditedPair(std::uint32_t seed, std::uint32_t size,
                                               std::uint32_t alphabet, std::uint32_t edits) {
  std::mt19937 random(seed);
  std::string old_value(size, '\0');
  for (char& c : old_value) c = static_cast<char>('a' + random() % alphabet);
  std::string new_value = old_value;
  for (std::uint32_t edit = 0; edit < edits; ++edit) {
    const std::size_t at = random() % new_value.size();
    const std::size_t length = 1 + random() % 8;
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>('a' + random() % alphabet);
    switch (random() % 3) {
      case 0: new_value.insert(at, bytes); break;
      case 1: new_value.erase(at, length); break;
      default: new_value.replace(at, std::min(length, new_value.size() - at), bytes);
    }
  }
  return {old_value, new_value};
}

// FNV-1a over the runs' fields.
std::uint64_t Digest(const diff::SnakeList& runs) {
  std::uint64_t hash = 14695981039346656037u;
  for (const diff::Snake<unsigned int>& run : runs) {
    for (std::uint32_t field : {run.old_pos, run.new_pos, run.length}) {
      for (int shift = 0; shift < 32; shift += 8) {
        hash = (hash ^ ((field >> shift) & 0xFF)) * 1099511628211u;
      }
    }
  }
  return hash;
}

// A value of `size` bytes over the first `alphabet` letters, and a copy with
// up to five single bytes or short stretches replaced, inserted or removed.
std::pair<std::string, std::string> SmallPair(std::uint32_t seed, std::uint32_t size,
                                              std::uint32_t alphabet) {
  std::mt19937 random(seed);
  std::string old_value(size, '\0');
  for (char& c : old_value) c = static_cast<char>('a' + random() % alphabet);
  std::string new_value = old_value;
  for (std::uint32_t edit = random() % 6; edit > 0 && !new_value.empty(); --edit) {
    const std::size_t at = random() % new_value.size();
    switch (random() % 3) {
      case 0:
        new_value.insert(at, 1 + random() % 3, static_cast<char>('a' + random() % alphabet));
        break;
      case 1: new_value.erase(at, 1 + random() % 3); break;
      default: new_value[at] = static_cast<char>('a' + random() % alphabet);
    }
  }
  return {old_value, new_value};
}

// FNV-1a over the runs of `pairs` SmallPairs, each searched both ways round,
// and over the middle snakes of the searches with the shorter value first
// (the way round MyersDiff searches).
std::uint64_t SmallSearchDigest(std::uint32_t seed, std::uint32_t pairs, std::uint32_t size,
                                std::uint32_t alphabet, std::uint32_t minimum_run,
                                std::uint32_t bound) {
  std::uint64_t hash = 14695981039346656037u;
  auto fold = [&hash](std::uint32_t field) {
    for (int shift = 0; shift < 32; shift += 8) {
      hash = (hash ^ ((field >> shift) & 0xFF)) * 1099511628211u;
    }
  };
  for (std::uint32_t pair = 0; pair < pairs; ++pair) {
    const auto [old_value, new_value] = SmallPair(seed + pair, size, alphabet);
    for (const auto& [a, b] :
         {std::pair(&old_value, &new_value), std::pair(&new_value, &old_value)}) {
      if (a->size() <= b->size()) {
        const diff::MiddleSnake middle = diff::FindMiddleSnake(Bytes(*a), Length(*a), Bytes(*b),
                                                               Length(*b), minimum_run, bound);
        for (std::uint32_t field : {middle.kind, middle.x, middle.y, middle.length,
                                    middle.left_bound, middle.right_bound})
          fold(field);
      }
      const std::optional<SnakeList> runs =
          diff::MyersDiff(Bytes(*a), Length(*a), Bytes(*b), Length(*b), minimum_run, bound);
      fold(runs ? static_cast<std::uint32_t>(runs->size()) : 0xFFFFFFFFu);
      for (const Snake<unsigned int>& run : runs.value_or(SnakeList())) {
        for (std::uint32_t field : {run.old_pos, run.new_pos, run.length}) fold(field);
      }
    }
  }
  return hash;
}

TEST(MyersDiff, CopiesOnlyRunsOfMoreThanThreeBytes) {
  EXPECT_EQ(Runs("XabcdefY", "ZabcdefW", 14), (SnakeList{{1, 1, 6}}));
  EXPECT_EQ(Runs("XabcdYefghZ", "QabcdRefghS", 22), (SnakeList{{1, 1, 4}, {6, 6, 4}}));
  EXPECT_EQ(Runs("XabcYdefZ", "QabcRdefS", 18), SnakeList());
  // Values of at most three bytes, or a bound below 2a, give no runs.
  EXPECT_EQ(Runs("abc", "abcd", 100), SnakeList());
  EXPECT_EQ(Runs("abcdefgh", "abcdefgh", 5), SnakeList());
}

// Equal values are the run of the whole value, found by the first level
// with a run test (bound 2a), for each minimum run of at least one.
TEST(MyersDiff, EqualValuesAreOneRun) {
  for (const std::string value : {"abcdefgh", "aaaaaaaaaa"}) {
    for (std::uint32_t minimum_run = 1; minimum_run <= 5; ++minimum_run) {
      for (std::uint32_t bound : {2 * minimum_run, 40u}) {
        EXPECT_EQ(diff::MyersDiff(Bytes(value), Length(value), Bytes(value), Length(value),
                                  minimum_run, bound),
                  (SnakeList{{0, 0, Length(value)}}))
            << value << " " << minimum_run << " " << bound;
      }
    }
  }
}

// Runs are compared eight bytes at a time: lengths around those steps, in
// both directions of the search and with the shorter value on either side.
TEST(MyersDiff, FindsRunsOfEveryLengthAroundWordSteps) {
  for (std::uint32_t length : {4u, 7u, 8u, 9u, 15u, 16u, 17u, 40u}) {
    std::string first_run, second_run;
    for (std::uint32_t index = 0; index < length; ++index) {
      first_run += static_cast<char>('a' + index % 26);
      second_run += static_cast<char>('A' + (index * 7) % 26);
    }
    const std::string old_value = "X" + first_run + "Y" + second_run + "Z";
    EXPECT_EQ(Runs(old_value, "Q" + first_run + "R" + second_run + "S", 100),
              (SnakeList{{1, 1, length}, {length + 2, length + 2, length}}))
        << length;
    // One byte more in the new value: the search runs with the values swapped.
    EXPECT_EQ(Runs(old_value, "Q" + first_run + "RR" + second_run + "S", 100),
              (SnakeList{{1, 1, length}, {length + 2, length + 3, length}}))
        << length;
    EXPECT_EQ(Runs("Q" + first_run + "RR" + second_run + "S", old_value, 100),
              (SnakeList{{1, 1, length}, {length + 3, length + 2, length}}))
        << length;
  }
}

// Searches wide enough for the vector paths (levels of hundreds of
// diagonals, many levels per diagonal), over small alphabets so that ties
// and short runs are common. The runs decide the diff bytes, tie-breaks
// included: their number and digest are pinned.
TEST(MyersDiff, WideSearchesKeepTheirRuns) {
  struct Case {
    std::uint32_t seed, size, alphabet, edits, bound;
    std::size_t runs;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {1, 2048, 2, 40, 1000, 39, 0xfc7d25c762aefc75u},
      {2, 4096, 4, 60, 700, 58, 0xea7fcac20bb6f923u},
      {3, 8192, 16, 30, 500, 31, 0xad00aa039cc1f8cau},
      {4, 16384, 256, 80, 1300, 78, 0x257d683d58663f22u},
      {5, 6000, 3, 25, 300, 26, 0xd0c8343a728f6b8eu},
      {6, 12000, 8, 100, 1200, 95, 0x7bed79c11b3b0943u},
  };
  for (const Case& c : cases) {
    const auto [old_value, new_value] = EditedPair(c.seed, c.size, c.alphabet, c.edits);
    const SnakeList runs = Runs(old_value, new_value, c.bound);
    EXPECT_EQ(runs.size(), c.runs) << c.seed;
    EXPECT_EQ(Digest(runs), c.digest) << c.seed;
  }
}

// The vector filter reads the byte pairs a few places ahead of each
// diagonal's point, and leaves points within a few bytes of either end of a
// value to the exact test: wide searches whose new value also differs in its
// first and last `ends` bytes, with their runs pinned as above.
TEST(MyersDiff, WideSearchesWithChangedEndsKeepTheirRuns) {
  struct Case {
    std::uint32_t seed, size, alphabet, edits, bound, ends;
    std::size_t runs;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {7, 3000, 2, 30, 800, 5, 29, 0x76617eadddaa5910u},
      {8, 5000, 4, 50, 1400, 11, 48, 0x23ff6aa2811fc4c7u},
      {9, 9000, 256, 40, 700, 3, 38, 0x011392eb969d0e0du},
  };
  for (const Case& c : cases) {
    auto [old_value, new_value] = EditedPair(c.seed, c.size, c.alphabet, c.edits);
    for (std::uint32_t k = 0; k < c.ends; ++k) {
      for (char* byte : {&new_value[k], &new_value[new_value.size() - 1 - k]})
        *byte = static_cast<char>(*byte ^ 0x20);
    }
    const SnakeList runs = Runs(old_value, new_value, c.bound);
    EXPECT_EQ(runs.size(), c.runs) << c.seed;
    EXPECT_EQ(Digest(runs), c.digest) << c.seed;
  }
}

// Searches of a few dozen levels keep their levels apart from those of
// larger searches, and step each level's end diagonals like the others by
// setting the entries just outside them. Values of 1 to 120 bytes, so that
// levels reach past the end of either value, with bounds at and just past
// the level count where searches change over (58 and 60 at minimum run 3),
// the format's small rows (a bound of 42 and 22 for 100 bytes) and minimum
// runs 1 to 5: the middle snakes and runs of each group of pairs are pinned
// by a digest.
TEST(MyersDiff, SmallSearchesKeepTheirMiddleSnakesAndRuns) {
  struct Case {
    std::uint32_t seed, pairs, size, alphabet, minimum_run, bound;
    std::uint64_t digest;
  };
  const Case cases[] = {
      {100, 200, 1, 2, 1, 40, 0x3f5bd40e457723d0u},
      {200, 200, 3, 2, 1, 40, 0xa56425583ee311b5u},
      {300, 200, 6, 2, 2, 40, 0xa9d825b49ea3e8c5u},
      {400, 200, 8, 3, 3, 40, 0x3c683041bc837b14u},
      {500, 100, 20, 1, 3, 58, 0xf2810060f0a0cdc9u},
      {600, 100, 30, 2, 3, 58, 0x3e9515a5e1df835au},
      {700, 100, 60, 4, 3, 58, 0x66e579333ab4bf5fu},
      {800, 100, 60, 4, 3, 60, 0xd12f2428595a78f4u},
      {900, 100, 100, 256, 3, 42, 0x4a2a5e509d4391b1u},
      {1000, 100, 100, 256, 3, 22, 0x3e5af82aba2c3069u},
      {1100, 100, 120, 16, 5, 58, 0xd3df0a5edb482000u},
      {1200, 100, 40, 2, 4, 70, 0x5c1ec93b9a3692c1u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SmallSearchDigest(c.seed, c.pairs, c.size, c.alphabet, c.minimum_run, c.bound),
              c.digest)
        << c.seed;
  }
}

TEST(MyersDiff, NoMiddleRunWithinTheBoundIsAbsent) {
  const std::string a(64, 'a'), b(64, 'b');
  EXPECT_FALSE(diff::MyersDiff(Bytes(a), Length(a), Bytes(b), Length(b), 3, 20).has_value());
  // Also for values small enough that the parts beside a middle run are
  // checked for a common run instead of searched: at the top the search
  // still decides.
  const std::string c(8, 'a'), d(8, 'b');
  EXPECT_FALSE(diff::MyersDiff(Bytes(c), Length(c), Bytes(d), Length(d), 3, 6).has_value());
}

// A small part beside the middle run holding a run of just one byte more
// than the minimum, before or after the middle run, for each minimum run
// from one: the part's run is found.
TEST(MyersDiff, SmallPartsBesideTheMiddleRunKeepTheirShortestRuns) {
  const std::string middle = "ABCDEFGHIJKLMNOPQRSTUVWX";
  for (std::uint32_t minimum_run = 1; minimum_run <= 5; ++minimum_run) {
    const std::string run = std::string("abcdefgh").substr(0, minimum_run + 1);
    const std::uint32_t length = minimum_run + 1, at = minimum_run + 3;
    const std::string before_old = "X" + run + "Y" + middle + "Z";
    const std::string before_new = "Q" + run + "R" + middle + "S";
    EXPECT_EQ(diff::MyersDiff(Bytes(before_old), Length(before_old), Bytes(before_new),
                              Length(before_new), minimum_run, 100),
              (SnakeList{{1, 1, length}, {at, at, 24}}))
        << minimum_run;
    const std::string after_old = "X" + middle + "Y" + run + "Z";
    const std::string after_new = "Q" + middle + "R" + run + "S";
    EXPECT_EQ(diff::MyersDiff(Bytes(after_old), Length(after_old), Bytes(after_new),
                              Length(after_new), minimum_run, 100),
              (SnakeList{{1, 1, 24}, {26, 26, length}}))
        << minimum_run;
  }
}

TEST(MyersDiff, EncodesTheWorkedExample) {
  const std::string old_value = "XabcdefY", new_value = "ZabcdefW";
  ASSERT_EQ(diff::EstimateMyersDiffSize(8, 8, 5.0), 8u);
  std::optional<std::string> ops =
      diff_test::Encode(DiffFormat::MYERS, old_value, new_value, 8);
  ASSERT_TRUE(ops);
  EXPECT_EQ(test_support::Hex(*ops), "00 01 01 5a 06 00 01 57");
}

TEST(MyersDiff, AValueGrowingByMoreThanTheCapacityIsDeclined) {
  // 60 KB values that share nothing, the new one 1 KB longer, and 10 bytes
  // of room: declined before any search.
  std::string old_value(60000, '\0'), new_value(61000, '\0');
  for (std::size_t i = 0; i < new_value.size(); ++i) {
    if (i < old_value.size()) old_value[i] = static_cast<char>(i * 131 + (i >> 8));
    new_value[i] = static_cast<char>(i * 71 + 5);
  }
  EXPECT_FALSE(diff_test::Encode(DiffFormat::MYERS, old_value, new_value, 10));
}

TEST(MyersDiff, SizeEstimateFollowsTheTable) {
  struct Case {
    std::uint32_t old_length, new_length, bound;
  };
  const Case cases[] = {{0, 100, 100},     {100, 100, 100},       {1000, 1000, 625},
                        {2000, 2000, 612}, {100000, 100000, 612}, {10000, 100, 0},
                        {100, 10000, 8725}};
  for (const Case& c : cases)
    EXPECT_EQ(diff::EstimateMyersDiffSize(c.old_length, c.new_length, 5.0), c.bound)
        << c.old_length << ", " << c.new_length;
}

}  // namespace
