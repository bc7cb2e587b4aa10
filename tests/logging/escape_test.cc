#include "logging/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapePeerText, ControlCharactersAndBackslashAreEscapedTheRestKept) {
  struct Case {
    std::string input;
    std::string expected;
  };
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
  };
  for (const Case& c : cases) EXPECT_EQ(logging::EscapePeerText(c.input), c.expected) << c.input;
}

}  // namespace
