// The login log functions: categories, levels and the returned error.

#include <gtest/gtest.h>

#include "login/login_log.h"
#include "support/log_capture.h"

namespace {

using logging::Categories;
using logging::Category;
using logging::Level;

// The calls run in a fixed order, so each captured record can be checked by index against the
// entry in the same position of the table below.
TEST(LoginLog, EachFunctionWritesOneRecordWithItsCategoriesAndLevel) {
  test_support::LogCapture capture;
  const auto& logger = capture.shared_logger();
  login::LogLoginNetStatus("a", logger);
  login::LogLoginTraffic(login::kReceptionistRequestBits, "b", logger);
  login::LogLoginTraffic(login::kReceptionistResponseBits, "c", logger);
  login::LogLoginDebug(login::kLocatorRequestBits, "d", logger);
  login::LogLoginDebug(login::kLocatorResponseBits, "e", logger);
  login::LogLoginInfo("f", logger);
  // LogLoginError hands back the error it was given, so the code and message are checked on the
  // returned value as well as in the log.
  const login::LoginError error = login::LogLoginError(login::LoginError(9, "g"), logger);
  EXPECT_EQ(error.code, 9);
  EXPECT_EQ(error.message, "g");

  struct Expected {
    std::uint8_t categories;
    Level level;
    const char* message;
  };
  // Each entry matches the call in the same position above. Every category value includes 16; the
  // info and error calls add nothing to it, while the traffic and debug calls add a value that
  // differs with the bits constant passed.
  const Expected expected[] = {
      {16 + 4, Level::kInfo, "a"},  {16 + 10, Level::kInfo, "b"}, {16 + 9, Level::kInfo, "c"},
      {16 + 2, Level::kDebug, "d"}, {16 + 1, Level::kDebug, "e"}, {16, Level::kInfo, "f"},
      {16, Level::kError, "g"},
  };
  const std::vector<test_support::CapturedRecord> records = capture.Records();
  // Asserting the count first keeps the indexed loop from reading past either array.
  ASSERT_EQ(records.size(), std::size(expected));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].categories.bits(), expected[i].categories) << i;
    EXPECT_EQ(records[i].level, expected[i].level) << i;
    EXPECT_EQ(records[i].message, expected[i].message) << i;
  }
}

TEST(LoginLog, AnErrorQuotingAServiceIsLoggedEscapedAndReturnedUnchanged) {
  test_support::LogCapture capture;
  // The message holds a newline and an escape byte. The logged line must show them as visible
  // escapes, while the returned message keeps the raw text.
  const std::string text = "code 3: no\nError forged line \x1b[2J";
  const login::LoginError error =
      login::LogLoginError(login::LoginError(9, text), capture.shared_logger());
  EXPECT_EQ(std::string(error.message), text);
  EXPECT_EQ(capture.Lines(),
            std::vector<std::string>{"Error code 3: no\\nError forged line \\x1b[2J"});
}

}  // namespace
