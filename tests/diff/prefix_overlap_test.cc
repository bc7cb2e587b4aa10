/*
 * Checks the prefix-overlap diff encoder, which copies the longest tail of the old value that
 * begins the new value and then appends the rest as literals. Each case either gives the exact ops
 * or, with none given, expects the not-enough-space error. Every diff produced is validated and
 * applied to the old value and must rebuild the new one. A second test watches the encoder's table
 * through a counting allocator.
 */
#include "diff/prefix_overlap.h"

#include <gtest/gtest.h>

#include <string>

#include "diff_test_util.h"
#include "support/counting_allocator.h"
#include "support/hex.h"

namespace {

using diff_test::Encode;
using test_support::FromHex;

TEST(PrefixOverlapDiff, CopiesTheLongestTailOfOldThatBeginsNew) {
  struct Case {
    const char* name;
    std::string old_value, new_value;
    std::uint32_t capacity;
    // No value means the encoder must refuse with the not-enough-space error at this capacity.
    std::optional<std::string> ops;
  };
  // old100 repeats with period 50, so the whole of it never begins new100 (which starts with
  // old100[10], 'K'); the longest matching tail is the 90 bytes from index 10.
  std::string old100;
  for (int i = 0; i < 100; ++i) old100.push_back(static_cast<char>('A' + i % 50));
  const std::string new100 = old100.substr(10) + "0123456789";
  const Case cases[] = {
      {"tail overlap", "abcdef", "defxyz", 100, FromHex("00 03 00 03 00 03") + "xyz"},
      {"does not fit the format's capacity", "abcdef", "defxyz", 5, std::nullopt},
      {"90-byte overlap", old100, new100, 99, FromHex("00 0A 00 5A 00 0A") + "0123456789"},
      {"equal values", "abcdefgh", "abcdefgh", 7, FromHex("08 00 00")},
      {"new begins with the whole old value", "abc", "abcXY", 100, FromHex("03 00 02") + "XY"},
      {"empty old value", "", "xy", 100, FromHex("00 00 02") + "xy"},
      {"no overlap never fits", "abc", "xyz", 2, std::nullopt},
      {"empty new value", "abc", "", 0, std::string()},
      {"overlap shorter than the best border", "aab", "aabx", 100, FromHex("03 00 01") + "x"},
      {"repeated bytes", "aaaa", "aaaaaa", 100, FromHex("04 00 02") + "aa"},
      {"new value matched whole, then mismatched", "ab@ac", "a", 100,
       FromHex("00 05 00 00 00 01") + "a"},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<std::string> ops =
        Encode(DiffFormat::PREFIX_OVERLAP, c.old_value, c.new_value, c.capacity, &error);
    EXPECT_EQ(ops, c.ops) << c.name;
    if (!c.ops) {
      EXPECT_EQ(error, "Not enough space in output buffer.") << c.name;
    }
    if (ops) {
      diff_test::Applied applied = diff_test::ValidateAndApply(c.old_value, *ops);
      EXPECT_TRUE(applied.ok) << c.name;
      EXPECT_EQ(applied.value, c.new_value) << c.name;
    }
  }
}

TEST(PrefixOverlapDiff, ItsTableComesFromTheLibraryAllocatorAndIsReturned) {
  CountingAllocator counting;
  const std::string old_value(300, 'a'), new_value(200, 'a');
  Encode(DiffFormat::PREFIX_OVERLAP, old_value, new_value, 199);
  EXPECT_GE(counting.allocations(), 1u);
  EXPECT_EQ(counting.live_bytes(), 0u);
  EXPECT_EQ(counting.size_mismatches(), 0u);
}

}  // namespace
