/*
 * Builds a logger with one sink that accepts every category and level and appends a copy of each
 * record to a vector shared with the LogCapture. Readers lock the same mutex, so they see whole
 * records while other threads log. Lines are rebuilt from the records on every read.
 */
#include "support/log_capture.h"

#include <functional>
#include <utility>

#include "foundation/allocator.h"

namespace test_support {

namespace {

class KeepingSink : public logging::Logsink {
 public:
  using Keep = std::function<void(CapturedRecord)>;
  explicit KeepingSink(Keep keep) : keep_(std::move(keep)) {}
  void Write(const logging::LogData& record) override {
    // The message is copied into an owned string, so the kept record does not depend on the
    // LogData after Write returns.
    keep_(CapturedRecord{record.categories, record.level,
                         std::string(record.message.data(), record.message.size())});
  }

 private:
  Keep keep_;
};

std::string LineOf(const CapturedRecord& record) {
  return std::string(LevelName(record.level)) + " " + record.message;
}

}  // namespace

std::string_view LevelName(logging::Level level) {
  switch (level) {
    case logging::Level::kDebug: return "Debug";
    case logging::Level::kInfo: return "Info";
    case logging::Level::kWarn: return "Warn";
    case logging::Level::kError: return "Error";
  }
  // A level outside the four cases gives "?".
  return "?";
}

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  logging::SinkEntries entries;
  // The sink holds the State by shared pointer, so records still have somewhere to go if a holder
  // of shared_logger keeps the logger alive past this LogCapture.
  std::shared_ptr<State> state = state_;
  entries.push_back(logging::SinkEntry{
      logging::Filter([](logging::Categories, logging::Level) { return true; }),
      usl::MakeUnique<KeepingSink>([state](CapturedRecord record) {
        std::lock_guard lock(state->mutex);
        state->records.push_back(std::move(record));
      })});
  logger_ = usl::MakeShared<logging::Logger>(std::move(entries));
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> lines;
  lines.reserve(state_->records.size());
  for (const CapturedRecord& record : state_->records) lines.push_back(LineOf(record));
  return lines;
}

std::vector<CapturedRecord> LogCapture::Records() {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::size_t LogCapture::Count(std::string_view needle) {
  std::lock_guard lock(state_->mutex);
  std::size_t count = 0;
  // Matching runs on the whole line, so a needle such as "Warn" also counts records by their
  // level.
  for (const CapturedRecord& record : state_->records)
    if (LineOf(record).find(needle) != std::string::npos) ++count;
  return count;
}

void LogCapture::Clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace test_support
