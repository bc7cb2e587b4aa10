#include "diff/op_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "diff_test_util.h"
#include "support/hex.h"

namespace {

using diff_test::Applied;
using diff_test::Bytes;
using diff_test::Length;
using diff_test::ValidateAndApply;
using diff_test::ValidateAndApplyInOnePass;
using test_support::FromHex;

TEST(DiffOpStream, ValidationAndApplicationFollowTheOps) {
  struct Case {
    const char* name;
    std::string old_value;
    std::string ops;  // hex
    bool ok;
    std::string expected;  // result, or error text
  };
  const Case cases[] = {
      {"empty diff, empty old", "", "", true, ""},
      {"empty diff ignores a non-empty old value", "abc", "", true, ""},
      {"three zero bytes", "abc", "00 00 00", true, ""},
      {"copy skip insert", "abcdef", "02 01 02 58 59 01 00 00", true, "abXYd"},
      {"old bytes after the last copy are dropped", "abcdef", "03 00 00", true, "abc"},
      {"non-minimal varint", "abc", "80 00 00 00", true, ""},
      {"ends after copy", "abc", "01", false,
       "Bad diff: truncated or corrupt varint for bytes to skip."},
      {"ends after copy and skip", "abc", "01 00", false,
       "Bad diff: truncated or corrupt varint for bytes to insert."},
      {"empty copy varint", "abc", "01 00 00 80", false,
       "Bad diff: truncated or corrupt varint for bytes to copy."},
      {"fifth byte 0x0F accepted", "", "00 00 FF FF FF FF 0F", false,
       "Bad diff: attempt to read beyond end of diff."},
      {"fifth byte 0x10 corrupt", "", "00 00 FF FF FF FF 10", false,
       "Bad diff: truncated or corrupt varint for bytes to insert."},
      {"fifth byte 0x7F corrupt", "", "00 00 FF FF FF FF 7F", false,
       "Bad diff: truncated or corrupt varint for bytes to insert."},
      {"fifth byte 0x8F corrupt", "", "FF FF FF FF 8F 00 00", false,
       "Bad diff: truncated or corrupt varint for bytes to copy."},
      {"copy beyond the old value", "abc", "04 00 00", false,
       "Bad diff: attempt to copy beyond end of input."},
      {"skip beyond the old value", "abc", "02 02 00", false,
       "Bad diff: attempt to skip beyond end of input."},
      {"literal beyond the diff", "abc", "00 00 03 41 42", false,
       "Bad diff: attempt to read beyond end of diff."},
  };
  for (const Case& c : cases) {
    for (auto* apply : {&ValidateAndApply, &ValidateAndApplyInOnePass}) {
      const Applied applied = apply(c.old_value, FromHex(c.ops));
      EXPECT_EQ(applied.ok, c.ok) << c.name;
      EXPECT_EQ(applied.value, c.expected) << c.name;
    }
  }
}

// Copies and literals of 0 to 40 bytes, around the lengths that are moved
// in pieces of 4, 8 and 16 bytes, with a skip varint of two bytes.
TEST(DiffOpStream, AppliesCopiesAndLiteralsOfEveryShortLength) {
  std::string old_value;
  for (int index = 0; index < 300; ++index) old_value += static_cast<char>('a' + index % 26);
  for (std::uint32_t length = 0; length <= 40; ++length) {
    std::string literal;
    for (std::uint32_t index = 0; index < length; ++index)
      literal += static_cast<char>('A' + (index * 7) % 26);
    const std::string count(1, static_cast<char>(length));
    // copy, skip 130, insert the literal; copy again, skip 0, insert 0.
    const std::string ops = count + "\x82\x01" + count + literal + count + std::string(2, '\0');
    const std::string expected =
        old_value.substr(0, length) + literal + old_value.substr(length + 130, length);
    for (auto* apply : {&ValidateAndApply, &ValidateAndApplyInOnePass}) {
      const Applied applied = apply(old_value, ops);
      ASSERT_TRUE(applied.ok) << length << ": " << applied.value;
      EXPECT_EQ(applied.value, expected) << length;
    }
    // The literal last, its diff ending within 16 bytes of it.
    const Applied last = ValidateAndApplyInOnePass(old_value, count + '\0' + count + literal);
    ASSERT_TRUE(last.ok) << length << ": " << last.value;
    EXPECT_EQ(last.value, old_value.substr(0, length) + literal) << length;
  }
}

// The op stream read the plain way, one byte and one check at a time: the
// result, or the error text.
Applied ReferenceValidateAndApply(const std::string& old_value, const std::string& ops) {
  if (std::uint64_t{old_value.size()} + ops.size() > 0xFFFFFFFFu)
    return {false, "Abandoned due to potential overflow"};
  std::size_t at = 0;
  auto read = [&](std::uint32_t& value) {
    value = 0;
    for (int index = 0; index < 5; ++index) {
      if (at == ops.size()) return false;
      const auto byte = static_cast<unsigned char>(ops[at++]);
      if (index == 4) {
        value |= std::uint32_t{byte} << 28;
        return byte < 0x10;
      }
      value |= std::uint32_t{byte & 0x7Fu} << (7 * index);
      if (byte < 0x80) return true;
    }
    return false;
  };
  std::string result;
  std::size_t old_position = 0;
  while (at != ops.size()) {
    std::uint32_t copy, skip, insert;
    if (!read(copy)) return {false, "Bad diff: truncated or corrupt varint for bytes to copy."};
    if (copy > old_value.size() - old_position)
      return {false, "Bad diff: attempt to copy beyond end of input."};
    result.append(old_value, old_position, copy);
    old_position += copy;
    if (!read(skip)) return {false, "Bad diff: truncated or corrupt varint for bytes to skip."};
    if (skip > old_value.size() - old_position)
      return {false, "Bad diff: attempt to skip beyond end of input."};
    old_position += skip;
    if (!read(insert))
      return {false, "Bad diff: truncated or corrupt varint for bytes to insert."};
    if (insert > ops.size() - at) return {false, "Bad diff: attempt to read beyond end of diff."};
    result.append(ops, at, insert);
    at += insert;
  }
  return {true, result};
}

void AppendVarint(std::string& out, std::uint32_t value) {
  for (; value >= 0x80; value >>= 7) out += static_cast<char>(value | 0x80);
  out += static_cast<char>(value);
}

// Copies and literals of 33 to 1,100 bytes, the lengths moved in blocks,
// each ending at the end of its old value, diff and output buffer of exact
// size, so that a block read or written past either end is caught.
TEST(DiffOpStream, OnePassMovesLongCopiesAndLiteralsExactly) {
  std::string pool;
  for (int index = 0; index < 1300; ++index) pool += static_cast<char>(index * 37 + index / 256);
  const std::uint32_t lengths[] = {33, 47, 63, 64, 65, 95, 127, 128, 129, 191, 255, 256, 257, 1100};
  for (const std::uint32_t copy : lengths) {
    for (const std::uint32_t insert : {0u, 40u, 64u, 200u}) {
      // Skip 5 old bytes, copy the rest, then a literal that ends the diff.
      const std::vector<unsigned char> old_bytes(pool.begin(), pool.begin() + 5 + copy);
      std::string ops("\x00\x05\x00", 3);
      AppendVarint(ops, copy);
      AppendVarint(ops, 0);
      AppendVarint(ops, insert);
      ops += pool.substr(100, insert);
      const std::vector<unsigned char> diff(ops.begin(), ops.end());
      std::vector<unsigned char> output(old_bytes.size() + diff.size());
      Result<std::uint32_t> length = diff::ValidateAndApplyDiffOps(
          old_bytes.data(), static_cast<std::uint32_t>(old_bytes.size()), diff.data(),
          static_cast<std::uint32_t>(diff.size()), output.data());
      ASSERT_TRUE(length.HasValue()) << copy << "/" << insert;
      EXPECT_EQ(std::string(output.begin(), output.begin() + length.Value()),
                pool.substr(5, copy) + pool.substr(100, insert))
          << copy << "/" << insert;
    }
  }
}

// Short triples followed by one the quick reader does not take (a count of
// three bytes, a non-minimal count, fewer than four bytes left, a failing
// check), then short triples again: the result counts the bytes written
// before that triple, and a failure at or after it keeps its own text. Each
// case runs into buffers of exactly their length.
TEST(DiffOpStream, OnePassGoesOnAfterATripleOutsideTheQuickForm) {
  std::string old_value;
  for (int index = 0; index < 20000; ++index)
    old_value += static_cast<char>('a' + (index * 7 + index / 26) % 26);
  auto varint = [](std::uint32_t value) {
    std::string out;
    AppendVarint(out, value);
    return out;
  };
  struct Case {
    const char* name;
    std::string ops;
  };
  const std::string short_triple = varint(40) + varint(3) + varint(2) + "XY";
  const Case cases[] = {
      {"three-byte copy count", short_triple + varint(17000) + varint(0) + varint(1) + "Z" +
                                    short_triple},
      {"non-minimal skip count", short_triple + varint(5) + std::string("\x81\x00", 2) +
                                     varint(0) + short_triple},
      {"two-byte insert count", short_triple + varint(1) + varint(0) + varint(130) +
                                    std::string(130, 'L') + short_triple},
      {"three bytes left", short_triple + varint(9) + varint(0) + varint(0)},
      {"two bytes left", short_triple + varint(9) + varint(0)},
      {"copy beyond the old value", short_triple + varint(16000) + varint(0) + varint(0) +
                                        varint(5000) + varint(0) + varint(0)},
      {"skip beyond the old value", short_triple + varint(2) + varint(30000) + varint(0)},
      {"short copy beyond the old value after a long one",
       short_triple + varint(19950) + varint(0) + varint(0) + short_triple},
      {"literal beyond the diff", short_triple + varint(1) + varint(0) + varint(9) + "short"},
      {"corrupt fifth byte", short_triple + std::string("\x80\x80\x80\x80\x10", 5) +
                                 varint(0) + varint(0)},
      {"quick triples only", short_triple + short_triple + varint(300) + varint(1) + varint(0)},
  };
  for (const Case& c : cases) {
    const Applied expected = ReferenceValidateAndApply(old_value, c.ops);
    const Applied one_pass = ValidateAndApplyInOnePass(old_value, c.ops);
    EXPECT_EQ(one_pass.ok, expected.ok) << c.name;
    EXPECT_EQ(one_pass.value, expected.value) << c.name;
  }
}

// Streams of mostly valid triples (counts of every varint length, literals
// that stand in for as many skipped bytes or not), then the same streams
// with bytes changed, cut, inserted or removed: the library, in two passes
// and in one, agrees with the plain reading on every result and every error
// text.
TEST(DiffOpStream, AgreesWithAPlainReadingOnRandomAndMutatedStreams) {
  std::mt19937 random(52);
  auto below = [&](std::uint32_t bound) { return bound == 0 ? 0u : random() % bound; };
  std::string pool(40000, '\0');
  for (char& c : pool) c = static_cast<char>(random());
  for (int round = 0; round < 2500; ++round) {
    // Old values long enough for copy counts of three bytes now and then.
    const std::string old_value = pool.substr(below(100), below(8) == 0 ? below(20000) : below(300));
    std::string ops;
    std::uint32_t left = static_cast<std::uint32_t>(old_value.size());
    for (int triples = below(12); triples > 0; --triples) {
      const std::uint32_t copy = below(10) == 0 ? left + below(3) : below(left + 1);
      left -= copy <= left ? copy : 0;
      const std::uint32_t insert = below(3) == 0 ? below(200) : below(20);
      const std::uint32_t skip = below(2) == 0 ? insert : below(10) == 0 ? left + 1 : below(left + 1);
      left -= skip <= left ? skip : 0;
      AppendVarint(ops, copy);
      if (below(20) == 0) {  // a non-minimal skip count
        ops += static_cast<char>((skip & 0x7F) | 0x80);
        AppendVarint(ops, skip >> 7);
      } else {
        AppendVarint(ops, skip);
      }
      AppendVarint(ops, insert);
      for (std::uint32_t index = 0; index < insert; ++index) ops += static_cast<char>(random());
    }
    for (int mutation = 0; mutation < 4; ++mutation) {
      std::string changed = ops;
      if (mutation != 0 && !changed.empty()) {
        const std::size_t where = below(static_cast<std::uint32_t>(changed.size()));
        switch (below(5)) {
          case 0: changed[where] = static_cast<char>(random()); break;
          case 1: changed.resize(where); break;
          case 2: changed.insert(where, 1, static_cast<char>(random())); break;
          case 3: changed.erase(where, 1); break;
          default: changed[where] = static_cast<char>(changed[where] | 0x80); break;
        }
      }
      const Applied expected = ReferenceValidateAndApply(old_value, changed);
      const Applied one_pass = ValidateAndApplyInOnePass(old_value, changed);
      ASSERT_EQ(one_pass.ok, expected.ok) << round << "/" << mutation;
      ASSERT_EQ(one_pass.value, expected.value) << round << "/" << mutation;
      // Buffers of exactly their length, so that a byte read or written past
      // either end is caught.
      const std::vector<unsigned char> old_bytes(old_value.begin(), old_value.end());
      const std::vector<unsigned char> diff(changed.begin(), changed.end());
      Result<std::uint32_t> length = diff::ValidateDiffOps(
          old_bytes.data(), Length(old_value), diff.data(), Length(changed));
      ASSERT_EQ(length.HasValue(), expected.ok) << round << "/" << mutation;
      if (!length) {
        ASSERT_EQ(std::string(length.Error().message), expected.value) << round << "/" << mutation;
        continue;
      }
      std::vector<unsigned char> result(length.Value());
      diff::ApplyDiffOps(old_bytes.data(), Length(old_value), diff.data(), Length(changed),
                         result.data());
      ASSERT_EQ(std::string(result.begin(), result.end()), expected.value)
          << round << "/" << mutation;
    }
  }
}

TEST(DiffOpStream, OverflowIsRefusedBeforeAnyByteIsRead) {
  // Neither pointer is read: the length test comes first.
  Result<std::uint32_t> result = diff::ValidateDiffOps(nullptr, 0xFFFFFFFFu, nullptr, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.Error().message, "Abandoned due to potential overflow");
  Result<std::uint32_t> empty = diff::ValidateDiffOps(nullptr, 0xFFFFFFFFu, nullptr, 0);
  EXPECT_TRUE(empty);
  // Nor is the output, whose room would not fit in 32 bits.
  Result<std::uint32_t> one_pass =
      diff::ValidateAndApplyDiffOps(nullptr, 0xFFFFFFFFu, nullptr, 1, nullptr);
  ASSERT_FALSE(one_pass);
  EXPECT_EQ(one_pass.Error().message, "Abandoned due to potential overflow");
}

// A finder that records its calls and returns fixed runs.
struct SpyFinder {
  int calls = 0;
  std::uint32_t budget = 0;
  std::optional<diff::SnakeList> runs = diff::SnakeList();
  diff::SnakeFinder Finder() {
    return diff::SnakeFinder([this](const unsigned char*, std::uint32_t, const unsigned char*,
                                    std::uint32_t, std::uint32_t minimum, std::uint32_t b) {
      ++calls;
      budget = b;
      EXPECT_EQ(minimum, 3u);
      return runs;
    });
  }
};

std::string EncodeWith(SpyFinder& spy, const std::string& old_value,
                       const std::string& new_value, std::uint32_t capacity, bool* ok) {
  std::string output(capacity, '\0');
  Result<std::uint32_t> written = diff::EncodeDiffOps(
      spy.Finder(), Bytes(old_value), Length(old_value), Bytes(new_value), Length(new_value),
      reinterpret_cast<unsigned char*>(output.data()), capacity);
  *ok = static_cast<bool>(written);
  if (!written) return std::string(written.Error().message);
  return output.substr(0, written.Value());
}

TEST(DiffOpStreamEncoder, WritesThePrefixCopyTheRunsAndTheClosingTriple) {
  SpyFinder spy;
  bool ok = false;
  const std::string hundred(100, 'q');
  EXPECT_EQ(test_support::Hex(EncodeWith(spy, hundred, hundred, 200, &ok)), "64 00 00");
  EXPECT_TRUE(ok);

  EXPECT_EQ(EncodeWith(spy, "abc", "abcXY", 200, &ok), FromHex("03 00 02") + "XY");
  EXPECT_EQ(EncodeWith(spy, "abc", "", 0, &ok), "");
  EXPECT_TRUE(ok);

  // Runs are relative to the values after the common prefix.
  spy.runs = diff::SnakeList{{1, 1, 6}};
  EXPECT_EQ(EncodeWith(spy, "XabcdefY", "ZabcdefW", 8, &ok),
            FromHex("00 01 01 5A 06 00 01 57"));
  EXPECT_TRUE(ok);
}

TEST(DiffOpStreamEncoder, CopiesTheCommonPrefixUpToTheFirstDifferingByte) {
  // Every place of the first difference within and across words, and
  // values that are equal but for their lengths; the bytes after the
  // shorter value's end must not be read as equal.
  SpyFinder spy;
  bool ok = false;
  for (std::size_t length = 0; length <= 27; ++length) {
    std::string old_value;
    for (std::size_t i = 0; i < length; ++i) old_value.push_back(static_cast<char>('a' + i % 7));
    for (std::size_t differ = 0; differ < length; ++differ) {
      std::string new_value = old_value;
      new_value[differ] = static_cast<char>(new_value[differ] ^ 0x80);
      const std::string written = EncodeWith(spy, old_value, new_value, 200, &ok);
      ASSERT_TRUE(ok);
      EXPECT_EQ(static_cast<unsigned char>(written[0]), differ) << length << " " << differ;
    }
    const std::string longer = old_value + "tail";
    const std::string written = EncodeWith(spy, old_value, longer, 200, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(static_cast<unsigned char>(written[0]), length);
    if (length != 0) {
      const std::string shorter = old_value.substr(0, length - 1);
      const std::string cut = EncodeWith(spy, old_value, shorter, 200, &ok);
      ASSERT_TRUE(ok);
      if (length > 1) {
        EXPECT_EQ(static_cast<unsigned char>(cut[0]), length - 1);
      }
    }
  }
}

TEST(DiffOpStreamEncoder, FailsWhenAnyPieceDoesNotFit) {
  const std::string text(diff::NotEnoughSpaceMessage());
  EXPECT_EQ(text, "Not enough space in output buffer.");
  SpyFinder spy;
  bool ok = true;
  // The first copy varint does not fit: the finder is never called.
  const std::string big(200, 'z');
  EXPECT_EQ(EncodeWith(spy, big, big, 1, &ok), text);
  EXPECT_FALSE(ok);
  EXPECT_EQ(spy.calls, 0);
  // The literal tail does not fit.
  EXPECT_EQ(EncodeWith(spy, "abc", "abcXYZ", 5, &ok), text);
  EXPECT_FALSE(ok);
  // An absent run list fails.
  spy.runs.reset();
  EXPECT_EQ(EncodeWith(spy, "abcd", "wxyz", 100, &ok), text);
  EXPECT_FALSE(ok);
}

TEST(DiffOpStreamEncoder, BudgetIsTheRoomLeftLessTheGrowth) {
  SpyFinder spy;
  bool ok = false;
  EncodeWith(spy, "abcdefgh", "wxyz", 10, &ok);  // shrinks: 9 left after the copy varint
  EXPECT_EQ(spy.budget, 9u);
  EncodeWith(spy, "wxyz", "abcdefgh", 10, &ok);  // grows by 4
  EXPECT_EQ(spy.budget, 5u);
  EncodeWith(spy, "w", std::string(10, 'a'), 10, &ok);  // grows by all the room: budget 0
  EXPECT_EQ(spy.budget, 0u);
  EXPECT_EQ(spy.calls, 3);
  // Growing by more than the room left declines before any search.
  EXPECT_EQ(EncodeWith(spy, "w", std::string(11, 'a'), 10, &ok), std::string(diff::NotEnoughSpaceMessage()));
  EXPECT_FALSE(ok);
  EXPECT_EQ(spy.calls, 3);
}

}  // namespace
