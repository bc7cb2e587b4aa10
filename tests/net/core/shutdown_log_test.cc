/*
 * Checks that LogShutdownCode writes one line per call in the form "shutting down with code NAME:
 * message". The local-shutdown error is logged at info level and every other code at error level,
 * and a disabled logger writes nothing.
 */
#include "net/core/shutdown_log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

TEST(LogShutdownCode, LocalShutdownIsInfoAndEveryOtherCodeAnError) {
  test_support::LogCapture log;
  shunt::LogShutdownCode(log.logger(), shunt::transport::ShutDownLocallyError());
  shunt::LogShutdownCode(log.logger(),
                         shunt::TransportError(shunt::ErrorCode::TIMEOUT, "no heartbeat"));
  // A code cast from 42 has no name in the output and is written as UNKNOWN.
  shunt::LogShutdownCode(log.logger(),
                         shunt::TransportError(static_cast<shunt::ErrorCode>(42), "odd"));

  const auto lines = log.Records();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "shutting down with code LOCAL_SHUTDOWN: transport was shut down locally");
  EXPECT_EQ(lines[0].level, logging::Level::kInfo);
  EXPECT_EQ(lines[0].categories.bits(), 4);
  EXPECT_EQ(lines[1].message, "shutting down with code TIMEOUT: no heartbeat");
  EXPECT_EQ(lines[1].level, logging::Level::kError);
  EXPECT_EQ(lines[1].categories.bits(), 4);
  EXPECT_EQ(lines[2].message, "shutting down with code UNKNOWN: odd");
  EXPECT_EQ(lines[2].level, logging::Level::kError);
}

TEST(LogShutdownCode, DisabledLoggerWritesNothing) {
  test_support::LogCapture log;
  log.logger().Disable();
  shunt::LogShutdownCode(log.logger(), shunt::transport::RemotePeerClosedError());
  EXPECT_TRUE(log.Records().empty());
}

}  // namespace
