#pragma once
// A logger whose one sink keeps every record it is given, for tests that
// assert log lines. Each kept line is "<Level> <message>" ("Info connected").
// Thread-safe: the logger may be used from any thread while the test reads.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"

namespace test_support {

struct CapturedRecord {
  logging::Categories categories;
  logging::Level level;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();

  logging::Logger& logger() { return *logger_; }
  // Shared ownership, for code that keeps the logger alive itself.
  const std::shared_ptr<logging::Logger>& shared_logger() const { return logger_; }

  std::vector<std::string> Lines();             // "<Level> <message>"
  std::vector<CapturedRecord> Records();
  std::size_t Count(std::string_view needle);   // lines containing needle
  bool Contains(std::string_view needle) { return Count(needle) != 0; }
  void Clear();

 private:
  struct State {
    std::mutex mutex;
    std::vector<CapturedRecord> records;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<logging::Logger> logger_;
};

// "Debug", "Info", "Warn", "Error".
std::string_view LevelName(logging::Level level);

}  // namespace test_support
