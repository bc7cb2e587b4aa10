// The suffix-array run finder: trims, the longest-first selection, and the
// shape of its runs on random pairs.

#include "diff/suffix_array_diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "diff/formats.h"
#include "diff_test_util.h"

namespace {

using diff_test::Bytes;
using diff_test::Length;
using Snake = diff::Snake<unsigned int>;

// Runs the finder with diff::kMinimumRun and flattens its run list; a missing list fails the
// expectation and yields no runs.
std::vector<Snake> Find(const std::string& old_value, const std::string& new_value) {
  std::optional<diff::SnakeList> snakes =
      diff::FindSuffixArraySnakes(Bytes(old_value), Length(old_value), Bytes(new_value),
                                  Length(new_value), diff::kMinimumRun, 0);
  EXPECT_TRUE(snakes.has_value());
  return snakes ? std::vector<Snake>(snakes->begin(), snakes->end()) : std::vector<Snake>{};
}

TEST(SuffixArraySnakes, TrimsAndSelectsOnlyRunsLongerThanThree) {
  struct Case {
    const char* name;
    std::string old_value, new_value;
    std::vector<Snake> expected;
  };
  // Runs read {old_pos, new_pos, length}. In "prefix then suffix" the shared prefix "abcd" gives
  // {0, 0, 4} and the suffix "efgh" sits at old 8 and new 5. In "crossing runs" "01234567" (old 0,
  // new 6) and "abcde" (old 9, new 0) cross, so choosing the longer one first rules out the other.
  const Case cases[] = {
      {"suffix covers the old value", "abcdef", "xabcdef", {{0, 1, 6}}},
      {"empty old value", "", "abcd", {}},
      {"prefix then suffix", "abcdXYZWefgh", "abcdQefgh", {{0, 0, 4}, {8, 5, 4}}},
      // A trailing run of 3 stays in the search and is not copied.
      {"suffix of exactly three", "PQRSxyz", "ABCDxyz", {}},
      {"a lone run of three", "..abc..", "##abc##", {}},
      {"a lone run of four", "..abcd..", "##abcd##", {{2, 2, 4}}},
      {"crossing runs: longest first", "01234567-abcde", "abcde+01234567", {{0, 6, 8}}},
      {"left and right of the longest", "aaaa#bbbbbbbb#cccc", "xaaaaybbbbbbbbzccccw",
       {{0, 1, 4}, {5, 6, 8}, {14, 15, 4}}},
      {"one byte changed in the middle", "abcdefghij", "Xbcdefghij", {{1, 1, 9}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.old_value, c.new_value), c.expected) << c.name;
  }
}

TEST(SuffixArraySnakes, RunsOnRandomPairsIncreaseDoNotOverlapAndAreLongerThanThree) {
  std::mt19937 random(105);
  for (int round = 0; round < 300; ++round) {
    // Rounds cycle through alphabets of 2, 4 and 256 bytes, so the small alphabets give many short
    // chance matches.
    const int alphabet = round % 3 == 0 ? 2 : round % 3 == 1 ? 4 : 256;
    std::uniform_int_distribution<int> byte(0, alphabet - 1);
    std::string old_value(random() % 600, '\0');
    for (char& c : old_value) c = static_cast<char>(byte(random));
    // The new value splices pieces of the old one with fresh bytes.
    std::string new_value;
    // The new value grows until it is at least as long as the old one, so an empty old value gives
    // an empty new one.
    while (new_value.size() < old_value.size()) {
      if (random() % 2 && !old_value.empty()) {
        const std::size_t at = random() % old_value.size();
        // substr clamps a copy that runs past the end, and a length of 0 adds nothing.
        new_value += old_value.substr(at, random() % 40);
      } else {
        new_value += static_cast<char>(byte(random));
      }
    }
    // Each run must start at or after the end of the previous one in both values.
    std::uint32_t old_end = 0, new_end = 0;
    for (const Snake& snake : Find(old_value, new_value)) {
      ASSERT_GE(snake.old_pos, old_end);
      ASSERT_GE(snake.new_pos, new_end);
      ASSERT_GE(snake.length, 4u);
      ASSERT_LE(snake.old_pos + snake.length, old_value.size());
      ASSERT_LE(snake.new_pos + snake.length, new_value.size());
      ASSERT_EQ(old_value.compare(snake.old_pos, snake.length, new_value, snake.new_pos,
                                  snake.length),
                0);
      old_end = snake.old_pos + snake.length;
      new_end = snake.new_pos + snake.length;
    }
  }
}

TEST(SuffixArraySnakes, DeeplyNestedMatchesComeOutInOrder) {
  // Blocks of growing length: each chosen match is the last block of its
  // ranges and leaves all earlier ones to its left, one level per block.
  std::string old_value, new_value;
  std::vector<Snake> expected;
  for (unsigned i = 0; i < 400; ++i) {
    // Blocks "<0" and "<1=" are at most 3 bytes and give no run; from "<2==" on, each block is a
    // run ended by the differing separators "|" and "!".
    const std::string block = "<" + std::to_string(i) + std::string(i, '=');
    if (block.size() > 3) {
      // The current lengths are where the block starts; the one-byte separators keep old and new
      // positions equal.
      expected.push_back({Length(old_value), Length(new_value), Length(block)});
    }
    old_value += block + "|";
    new_value += block + "!";
  }
  EXPECT_EQ(Find(old_value, new_value), expected);
}

TEST(SuffixArraySnakes, EncodeDiffWritesFormatFourOpStreams) {
  const std::string old_value = "The quick brown fox jumps over the lazy dog; the end.";
  const std::string new_value = "A quick brown cat jumps over the lazy dog; the end!";
  std::string error;
  std::optional<std::string> ops = diff_test::Encode(
      DiffFormat::SUFFIX_ARRAY, old_value, new_value, Length(new_value) - 1, &error);
  ASSERT_TRUE(ops) << error;
  EXPECT_EQ(diff_test::ValidateAndApply(old_value, *ops).value, new_value);
}

}  // namespace
