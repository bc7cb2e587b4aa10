/*
 * Checks that LogNetStatusError writes exactly one record, at error level and in the net-status
 * category alone, whose text is the code's name, a colon and the message, and that it returns the
 * error it was given with code and message intact.
 */
#include "net/legacy/log_net_status.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace shunt {
namespace {

TEST(LogNetStatusErrorTest, LogsCodeAndMessageOnceInNetStatusAndReturnsTheError) {
  test_support::LogCapture log;
  const TransportError error =
      LogNetStatusError(log.logger(), TransportError(ErrorCode::PAYLOAD, "missing configuration update"));
  EXPECT_EQ(error.code, ErrorCode::PAYLOAD);
  EXPECT_EQ(error.message, "missing configuration update");
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, logging::Level::kError);
  EXPECT_EQ(records[0].categories, logging::Categories(logging::Category::kNetStatus));
  EXPECT_EQ(records[0].message, "PAYLOAD: missing configuration update");
}

TEST(LogNetStatusErrorTest, EveryCodeIsNamed) {
  test_support::LogCapture log;
  for (ErrorCode code : {ErrorCode::INVALID_ARGUMENT, ErrorCode::LOCAL_SHUTDOWN, ErrorCode::PAYLOAD,
                         ErrorCode::REMOTE_SHUTDOWN, ErrorCode::RESOLUTION, ErrorCode::TIMEOUT,
                         ErrorCode::TRANSPORT}) {
    (void)LogNetStatusError(log.logger(), TransportError(code, "x"));
  }
  // All seven codes go into one capture in this order, so the expected lines keep that order;
  // Lines() puts the level word "Error" before each code's name, which shows every code maps to
  // its own name.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Error INVALID_ARGUMENT: x", "Error LOCAL_SHUTDOWN: x",
                             "Error PAYLOAD: x", "Error REMOTE_SHUTDOWN: x", "Error RESOLUTION: x",
                             "Error TIMEOUT: x", "Error TRANSPORT: x"}));
}

}  // namespace
}  // namespace shunt
