#pragma once
// Small fixtures shared by the logging tests: a sink that records what it is
// given, a scratch directory, file reading and a fixed time zone.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/allocator.h"
#include "logging/logger.h"
#include "logging/sinks.h"

namespace logging_test {

struct Seen {
  std::string timestamp;
  std::uint8_t categories;
  logging::Level level;
  std::string message;
  bool operator==(const Seen&) const = default;
};

// What a RecordingSink received; shared with the test after the logger owns
// the sink.
struct Recording {
  std::mutex mutex;
  std::vector<Seen> records;

  std::vector<std::string> Messages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const Seen& seen : records) out.push_back(seen.message);
    return out;
  }
  std::size_t Size() {
    std::lock_guard lock(mutex);
    return records.size();
  }
};

class RecordingSink : public logging::Logsink {
 public:
  explicit RecordingSink(std::shared_ptr<Recording> recording) : recording_(std::move(recording)) {}
  void Write(const logging::LogData& record) override {
    std::lock_guard lock(recording_->mutex);
    recording_->records.push_back({std::string(record.timestamp), record.categories.bits(),
                                   record.level, std::string(record.message)});
  }

 private:
  std::shared_ptr<Recording> recording_;
};

inline logging::SinkEntry RecordingEntry(std::shared_ptr<Recording> recording,
                                         logging::Filter filter) {
  return logging::SinkEntry{std::move(filter),
                            usl::MakeUnique<RecordingSink>(std::move(recording))};
}

inline logging::Filter AcceptAll() {
  return logging::Filter([](logging::Categories, logging::Level) { return true; });
}

// A fresh directory under the system's temporary directory, removed with
// everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wsdk-logging-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string Prefix(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Local time is UTC for the rest of the process. Call before starting
// threads.
inline void UseUtcTimeZone() {
  setenv("TZ", "UTC", 1);
  tzset();
}

// 2024-01-31 13:05:07.009 UTC.
inline std::chrono::system_clock::time_point SampleWallTime() {
  using namespace std::chrono;
  return sys_days{year{2024} / January / 31} + hours{13} + minutes{5} + seconds{7} +
         milliseconds{9};
}

}  // namespace logging_test
