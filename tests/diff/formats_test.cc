/*
 * Checks that the diff entry points switch on the format. The numbers 0, 1, 5 and 200, cast to
 * DiffFormat, are refused with one message by each of the five calls. Size bounds differ by
 * format, and each of the three formats reads the same op stream to the same result.
 */
#include "diff/formats.h"

#include <gtest/gtest.h>

#include "diff_test_util.h"

namespace {

TEST(DiffFormats, OnlyFormatsTwoToFourAreAccepted) {
  const unsigned char bytes[4] = {0, 0, 0, 0};
  unsigned char output[8];
  for (std::uint32_t number : {0u, 1u, 5u, 200u}) {
    const auto format = static_cast<DiffFormat>(number);
    const char* text = "Unrecognized diff format.";
    Result<std::uint32_t> encoded = diff::EncodeDiff(format, bytes, 4, bytes, 4, output, 8);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.Error().message, text);
    Result<std::uint32_t> bound = diff::MaxDiffSize(format, 4, 4, 5.0);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.Error().message, text);
    // The three zero bytes form a valid empty op stream, so the error comes from the format check
    // alone.
    Result<std::uint32_t> validated = diff::ValidateDiff(format, bytes, 4, bytes, 3);
    ASSERT_FALSE(validated);
    EXPECT_EQ(validated.Error().message, text);
    Result<> applied = diff::ApplyDiff(format, bytes, 4, bytes, 3, output);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.Error().message, text);
    Result<std::uint32_t> one_pass = diff::ValidateAndApplyDiff(format, bytes, 4, bytes, 3, output);
    ASSERT_FALSE(one_pass);
    EXPECT_EQ(one_pass.Error().message, text);
  }
}

TEST(DiffFormats, SizeBoundsByFormat) {
  for (DiffFormat format : {DiffFormat::PREFIX_OVERLAP, DiffFormat::SUFFIX_ARRAY}) {
    // For these two formats the bound here is the new length less one, never below zero (100 gives
    // 99, while 1 and 0 give 0). The old length of 10 plays no part.
    EXPECT_EQ(diff::MaxDiffSize(format, 10, 0, 5.0).Value(), 0u);
    EXPECT_EQ(diff::MaxDiffSize(format, 10, 1, 5.0).Value(), 0u);
    EXPECT_EQ(diff::MaxDiffSize(format, 10, 100, 5.0).Value(), 99u);
  }
  EXPECT_EQ(diff::MaxDiffSize(DiffFormat::MYERS, 1000, 1000, 5.0).Value(), 625u);
}

TEST(DiffFormats, EveryFormatValidatesAndAppliesTheCommonOpStream) {
  const std::string old_value = "abcdef";
  // The length 8 keeps the embedded zero bytes. The ops copy 2, skip 1 and insert "XY", then copy
  // 1, skip 0 and insert 0, giving "ab" + "XY" + "d".
  const std::string ops = std::string("\x02\x01\x02XY\x01\x00\x00", 8);
  for (DiffFormat format : {DiffFormat::MYERS, DiffFormat::PREFIX_OVERLAP, DiffFormat::SUFFIX_ARRAY}) {
    Result<std::uint32_t> length =
        diff::ValidateDiff(format, diff_test::Bytes(old_value), 6, diff_test::Bytes(ops), 8);
    ASSERT_TRUE(length);
    std::string result(length.Value(), '\0');
    ASSERT_TRUE(diff::ApplyDiff(format, diff_test::Bytes(old_value), 6, diff_test::Bytes(ops), 8,
                                reinterpret_cast<unsigned char*>(result.data())));
    EXPECT_EQ(result, "abXYd");
    // The one-pass call gets room for the old length plus the diff length, 14 bytes, above the 5
    // it writes.
    unsigned char room[6 + 8];
    Result<std::uint32_t> one_pass = diff::ValidateAndApplyDiff(
        format, diff_test::Bytes(old_value), 6, diff_test::Bytes(ops), 8, room);
    ASSERT_TRUE(one_pass);
    EXPECT_EQ(std::string(room, room + one_pass.Value()), "abXYd");
  }
}

}  // namespace
