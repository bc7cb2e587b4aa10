#include "net/core/shutdown_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Line {
  std::uint8_t categories;
  logging::Level level;
  std::string message;
};

class CollectingSink : public logging::Logsink {
 public:
  explicit CollectingSink(std::vector<Line>* lines) : lines_(lines) {}
  void Write(const logging::LogData& record) override {
    lines_->push_back({record.categories.bits(), record.level, std::string(record.message)});
  }

 private:
  std::vector<Line>* lines_;
};

std::shared_ptr<logging::Logger> CollectingLogger(std::vector<Line>* lines) {
  auto logger = usl::MakeShared<logging::Logger>();
  logger->AddSink({logging::Filter([](logging::Categories, logging::Level) { return true; }),
                   usl::MakeUnique<CollectingSink>(lines)});
  return logger;
}

TEST(LogShutdownCode, LocalShutdownIsInfoAndEveryOtherCodeAnError) {
  std::vector<Line> lines;
  auto logger = CollectingLogger(&lines);
  shunt::LogShutdownCode(*logger, shunt::transport::ShutDownLocallyError());
  shunt::LogShutdownCode(*logger, shunt::TransportError(shunt::ErrorCode::TIMEOUT, "no heartbeat"));
  shunt::LogShutdownCode(*logger,
                         shunt::TransportError(static_cast<shunt::ErrorCode>(42), "odd"));

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "shutting down with code LOCAL_SHUTDOWN: transport was shut down locally");
  EXPECT_EQ(lines[0].level, logging::Level::kInfo);
  EXPECT_EQ(lines[0].categories, 4);
  EXPECT_EQ(lines[1].message, "shutting down with code TIMEOUT: no heartbeat");
  EXPECT_EQ(lines[1].level, logging::Level::kError);
  EXPECT_EQ(lines[1].categories, 4);
  EXPECT_EQ(lines[2].message, "shutting down with code UNKNOWN: odd");
  EXPECT_EQ(lines[2].level, logging::Level::kError);
}

TEST(LogShutdownCode, DisabledLoggerWritesNothing) {
  std::vector<Line> lines;
  auto logger = CollectingLogger(&lines);
  logger->Disable();
  shunt::LogShutdownCode(*logger, shunt::transport::RemotePeerClosedError());
  EXPECT_TRUE(lines.empty());
}

}  // namespace
