/*
 * Checks Result, ErrorT and OptionalError: how contexts prefix error messages, how an error
 * changes its code type, what moves and copies leave behind, and which misuse ends the process.
 * Code serves as the error code type, and ErrorT<> carries a message alone.
 */
#include "foundation/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

enum class Code : unsigned char { kNone, kTimeout, kTransport };

TEST(Result, ContextIsPutInFrontOfTheMessage) {
  Result<int, Code> failed = ErrorT<Code>(Code::kTimeout, "timed out");
  // The context and message are joined with ": " and the code is kept.
  ErrorT<Code> error = failed.ErrorWithContext("connect");
  EXPECT_EQ(error.code, Code::kTimeout);
  EXPECT_EQ(error.message, "connect: timed out");

  // An empty context leaves the message unchanged, but an empty message still gets the separator.
  EXPECT_EQ(failed.ErrorWithContext("").message, "timed out");
  EXPECT_EQ(ComposeErrorMessage("ctx", ""), "ctx: ");
}

TEST(Result, ContextsComposeOutermostFirst) {
  Result<int, Code> layer = ErrorT<Code>(Code::kTimeout, "m");
  // Each pass prefixes the newest context, so the last one applied comes first.
  for (const char* context : {"a", "b", "c"}) layer = layer.ErrorWithContext(context);
  EXPECT_EQ(layer.Error().message, "c: b: a: m");
}

TEST(Result, CodeChangingFormKeepsTheMessage) {
  Result<int> message_only = ErrorT<>("bad data");
  // This overload sets a new code, turning a message-only error into ErrorT<Code> while the
  // context still goes in front.
  ErrorT<Code> converted = message_only.ErrorWithContext(Code::kTransport, "decode");
  EXPECT_EQ(converted.code, Code::kTransport);
  EXPECT_EQ(converted.message, "decode: bad data");
  EXPECT_EQ(MakeErrorWithContext(ErrorT<>("x"), 7, "").message, "x");
  EXPECT_EQ((ErrorT<Code>::WithContext(Code::kTimeout, ErrorT<>("y"), "z").message), "z: y");
}

TEST(Result, MovingAFailureLeavesTheSourceFailedAndEmpty) {
  Result<int, Code> source = ErrorT<Code>(Code::kTimeout, "a long enough message to live on the heap");
  Result<int, Code> target(std::move(source));
  // After a move the source still holds an error, but its message is empty.
  EXPECT_TRUE(source.HasError());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.Error().message, "");
  EXPECT_EQ(target.Error().code, Code::kTimeout);
  EXPECT_EQ(target.Error().message, "a long enough message to live on the heap");
}

TEST(Result, CopyAssignmentReplacesThePart) {
  Result<> ok;
  Result<> failed = ErrorT<>("boom");
  EXPECT_TRUE(ok);
  ok = failed;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Error().message, "boom");
  failed = Result<>();
  EXPECT_TRUE(failed);
  EXPECT_FALSE(failed.HasError());
  ok = ok;  // self-assignment keeps the error
  EXPECT_EQ(ok.Error().message, "boom");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>, Code> owned = std::make_unique<int>(5);
  ASSERT_TRUE(owned);
  // Value on an rvalue Result moves the unique_ptr out.
  std::unique_ptr<int> taken = std::move(owned).Value();
  EXPECT_EQ(*taken, 5);
}

TEST(OptionalError, FromErrorCopiesTheMessage) {
  OptionalError<Code> none;
  EXPECT_FALSE(none.has_value());
  std::string text = "refused";
  OptionalError<Code> refused = OptionalError<Code>::FromError(Code::kTransport, text);
  // Clearing text afterwards shows that FromError copied the message.
  text.clear();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message, "refused");
}

TEST(ResultDeathTest, MisuseEndsTheProcess) {
  // The threadsafe style re-runs the test binary for each death check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Result<int, Code> ok = 1;
  // Asking an ok Result for its error, a failed Result for its value, or an empty optional for its
  // value each terminates the process.
  EXPECT_DEATH((void)ok.ErrorWithContext("x"), "");
  Result<int, Code> failed = ErrorT<Code>(Code::kTimeout, "t");
  EXPECT_DEATH((void)failed.Value(), "");
  std::optional<int> empty;
  EXPECT_DEATH((void)OptionalValueOrTerminate(empty), "");
}

}  // namespace
