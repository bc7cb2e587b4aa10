// Encodes random and structured pairs with formats 2, 3 and 4 at the capacity
// their size bound gives; every result is either the not-enough-space error
// or a diff within the capacity that rebuilds the new value.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "diff/formats.h"
#include "diff/myers.h"
#include "diff_test_util.h"

namespace {

using diff_test::Bytes;
using diff_test::Length;

// One old/new input pair, named so a failing expectation says which one.
struct Pair {
  std::string name, old_value, new_value;
};

// Fills length bytes uniformly from 0 to alphabet-1, so alphabet 2 gives only bytes 0 and 1.
std::string RandomBytes(std::mt19937& random, std::size_t length, int alphabet) {
  std::string text(length, '\0');
  std::uniform_int_distribution<int> byte(0, alphabet - 1);
  for (char& c : text) c = static_cast<char>(byte(random));
  return text;
}

std::vector<Pair> Pairs() {
  // A fixed seed keeps the pairs the same on every run.
  std::mt19937 random(20261212);
  std::vector<Pair> pairs;
  // Each length and alphabet gives eight pairs built from one random base; length 0 makes every
  // value in the group empty.
  for (std::size_t length : {0u, 1u, 4u, 17u, 100u, 700u, 3000u}) {
    for (int alphabet : {2, 256}) {
      const std::string base = RandomBytes(random, length, alphabet);
      const std::string tag = std::to_string(length) + "/" + std::to_string(alphabet);
      pairs.push_back({"random " + tag, base, RandomBytes(random, length, alphabet)});
      pairs.push_back({"equal " + tag, base, base});
      std::string edited = base;
      // Every 37th byte is flipped with 0x5A, which for alphabet 2 yields bytes outside the
      // alphabet.
      for (std::size_t i = 0; i < edited.size(); i += 37) edited[i] = static_cast<char>(edited[i] ^ 0x5A);
      pairs.push_back({"point edits " + tag, base, edited});
      std::string inserted = base;
      inserted.insert(inserted.size() / 2, "inserted block of text");
      pairs.push_back({"insert " + tag, base, inserted});
      // Drops the bytes from a third to a half of the base: for length 100 it keeps 0..32 and
      // 50..99.
      pairs.push_back({"delete " + tag, base, base.substr(0, base.size() / 3) + base.substr(base.size() / 2)});
      pairs.push_back({"append " + tag, base, base + "tail"});
      // Moves the first quarter to the end, 25 bytes for length 100.
      pairs.push_back({"rotate " + tag, base, base.substr(base.size() / 4) + base.substr(0, base.size() / 4)});
      pairs.push_back({"shift " + tag, base, base.size() > 8 ? base.substr(8) + "12345678" : base});
    }
  }
  // Forty 8-byte blocks cycling through five labels; rotating by 9 bytes cuts inside a block.
  std::string blocks;
  for (int i = 0; i < 40; ++i) blocks += "block-" + std::to_string(i % 5) + ";";
  pairs.push_back({"repeated blocks", blocks, blocks.substr(9) + blocks.substr(0, 9)});
  pairs.push_back({"runs of one byte", std::string(500, 'x'), std::string(480, 'x') + "y" + std::string(40, 'x')});
  pairs.push_back({"runs of one byte shrink", std::string(500, 'x'), std::string(300, 'x')});
  return pairs;
}

TEST(DiffRoundTrip, EveryDiffFitsItsBoundAndRebuildsTheNewValue) {
  // Successful encodings per format, indexed by the format's integer value.
  int encoded[5] = {};
  for (const Pair& pair : Pairs()) {
    for (DiffFormat format :
         {DiffFormat::MYERS, DiffFormat::PREFIX_OVERLAP, DiffFormat::SUFFIX_ARRAY}) {
      // The capacity is the format's size bound for these lengths, so any encoding that succeeds
      // must stay within it.
      const std::uint32_t capacity =
          diff::MaxDiffSize(format, Length(pair.old_value), Length(pair.new_value), 5.0).Value();
      std::string error;
      std::optional<std::string> ops =
          diff_test::Encode(format, pair.old_value, pair.new_value, capacity, &error);
      const std::string label = pair.name + " format " + std::to_string(int(format));
      // Refusing is allowed, but only with this exact error.
      if (!ops) {
        EXPECT_EQ(error, "Not enough space in output buffer.") << label;
        continue;
      }
      EXPECT_LE(ops->size(), capacity) << label;
      ++encoded[static_cast<int>(format)];
      diff_test::Applied applied = diff_test::ValidateAndApply(pair.old_value, *ops);
      ASSERT_TRUE(applied.ok) << label << ": " << applied.value;
      EXPECT_EQ(applied.value, pair.new_value) << label;
    }
  }
  // Most structured pairs are worth a diff in each format.
  EXPECT_GT(encoded[2], 40);
  EXPECT_GT(encoded[3], 15);
  EXPECT_GT(encoded[4], 40);
}

// Checks the runs MyersDiff returns for the same pairs: ascending, disjoint, at least 4 bytes,
// inside both values and equal in both.
TEST(DiffRoundTrip, MyersRunsIncreaseDoNotOverlapAndAreLongerThanThree) {
  for (const Pair& pair : Pairs()) {
    std::optional<diff::SnakeList> runs =
        diff::MyersDiff(Bytes(pair.old_value), Length(pair.old_value), Bytes(pair.new_value),
                        Length(pair.new_value), 3, 2 * 4096);
    // A pair that yields no run list is skipped.
    if (!runs) continue;
    // Ends of the previous run; each run must start at or after them in both values.
    std::uint32_t old_end = 0, new_end = 0;
    for (const auto& run : *runs) {
      EXPECT_GE(run.old_pos, old_end) << pair.name;
      EXPECT_GE(run.new_pos, new_end) << pair.name;
      EXPECT_GE(run.length, 4u) << pair.name;
      ASSERT_LE(run.old_pos + run.length, pair.old_value.size()) << pair.name;
      ASSERT_LE(run.new_pos + run.length, pair.new_value.size()) << pair.name;
      EXPECT_EQ(pair.old_value.compare(run.old_pos, run.length, pair.new_value, run.new_pos, run.length), 0)
          << pair.name;
      old_end = run.old_pos + run.length;
      new_end = run.new_pos + run.length;
    }
  }
}

}  // namespace
