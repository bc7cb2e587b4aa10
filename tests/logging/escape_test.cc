/*
 * Checks logging::EscapePeerText against two tables: ASCII controls, DEL and backslash become
 * escapes, printable ASCII and well-formed UTF-8 pass unchanged, and each byte that is not part of
 * a well-formed, non-control sequence becomes a \xNN escape of its own.
 */
#include "logging/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapePeerText, ControlCharactersAndBackslashAreEscapedTheRestKept) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Newline, carriage return and tab get short escapes, so peer text cannot start a new log line;
  // other controls become lowercase \xNN, and backslash is doubled so escapes in the output stay
  // unambiguous.
  const Case cases[] = {
      {"", ""},
      {"plain reason", "plain reason"},
      {"line\nforged [Error] line", "line\\nforged [Error] line"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(logging::EscapePeerText(c.input), c.expected) << c.input;
}

TEST(EscapePeerText, BinaryBytesAndC1ControlsBecomeHexEscapes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // An encoded C1 control is escaped byte by byte like malformed input; after a bad byte the next
  // byte starts a fresh sequence, which is why the valid pair after the stray continuation is
  // kept.
  const Case cases[] = {
      {"\xff\xfe", "\\xff\\xfe"},
      {"\x9b" "2J", "\\x9b" "2J"},                    // a lone C1 byte
      {"\xc2\x9b" "2J", "\\xc2\\x9b" "2J"},          // C1 control, UTF-8 encoded
      {"\xc2\xa0", "\xc2\xa0"},                      // first code point past C1
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},          // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"caf\xc3", "caf\\xc3"},                        // truncated at the end
      {"\xc3" "a", "\\xc3" "a"},                      // truncated before ASCII
      {"\x80\xc3\xa9", "\\x80\xc3\xa9"},            // stray continuation, then a letter
  };
  for (const Case& c : cases) EXPECT_EQ(logging::EscapePeerText(c.input), c.expected) << c.input;
}

}  // namespace
