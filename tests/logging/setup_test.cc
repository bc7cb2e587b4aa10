/*
 * Tests how CreateLoggerFromLogsinkParameters turns an array of C-style Worker_LogsinkParameters
 * records into logger sinks: rotating files, callbacks, stdout or stderr, and records that yield
 * no sink. It also tests how AddProtocolLogSink attaches a protocol log, and how UserLogQueue
 * forwards every message to its logger while queueing copies up to a fixed capacity. File tests
 * run with a scratch directory as the working directory, so default relative file names land
 * there. Timestamp expectations rely on UseUtcTimeZone and the FakeClock set up in the same test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log_test_util.h"
#include "logging/logging_setup.h"
#include "logging/user_log_queue.h"
#include "support/fake_clock.h"

namespace {

namespace fs = std::filesystem;
using logging::Categories;
using logging::Category;
using logging::Level;
using logging_test::ReadLines;
using logging_test::Recording;
using logging_test::ScratchDir;

// Every bit of the 8-bit category mask, so a record built by SinkRecord lets any category through.
constexpr std::uint32_t kAllCategories = 0xff;

// Builds a record of the given sink type that passes every category at debug level and above. All
// other fields are value-initialised, so each test sets only what it checks.
Worker_LogsinkParameters SinkRecord(std::uint8_t type) {
  Worker_LogsinkParameters record{};
  record.logsink_type = type;
  record.filter_categories = kAllCategories;
  record.filter_level = WORKER_LOG_LEVEL_DEBUG;
  return record;
}

// Runs the test body in a scratch directory as the working directory.
class InScratchDirectory : public testing::Test {
 protected:
  // dir_ is declared first and so is constructed before the body switches into it. Members are
  // destroyed after the destructor body, so the old working directory is restored before dir_ is
  // removed.
  InScratchDirectory() : previous_(fs::current_path()) { fs::current_path(dir_.path()); }
  ~InScratchDirectory() override { fs::current_path(previous_); }

  ScratchDir dir_;
  fs::path previous_;
};

TEST_F(InScratchDirectory, RotatingFileRecordDefaultsToProtocolLogTenFilesOfOneMebibyte) {
  Worker_LogsinkParameters record = SinkRecord(WORKER_LOGSINK_TYPE_ROTATING_FILE);
  auto logger = CreateLoggerFromLogsinkParameters(&record, 1);
  const std::string chunk(64 * 1024, 'z');
  // Each 64 KiB chunk is about a sixteenth of a MiB, so file 11 appears after roughly 180 records;
  // 400 is only a bound that stops a broken sink from looping forever.
  for (int i = 0; i < 400 && !fs::exists("protocol-log-11.log"); ++i) {
    logger->Log(Category::kNet, Level::kInfo, chunk);
  }
  ASSERT_TRUE(fs::exists("protocol-log-11.log"));
  logger.reset();  // closes (and flushes) the newest file
  // Opening file 10 removed file 0 and opening file 11 removed file 1.
  EXPECT_FALSE(fs::exists("protocol-log-0.log"));
  EXPECT_FALSE(fs::exists("protocol-log-1.log"));
  for (int i = 2; i <= 11; ++i) {
    const std::string name = "protocol-log-" + std::to_string(i) + ".log";
    const auto lines = ReadLines(name);
    ASSERT_FALSE(lines.empty()) << name;
    // Every kept file, including the newest one closed just above, begins with the header line.
    EXPECT_EQ(lines.front(), "API Version: 14.6.1") << name;
  }
  // A full file holds records up to the first one that reaches 1 MiB.
  const auto full = fs::file_size("protocol-log-2.log");
  EXPECT_GE(full, 1048576u);
  // The upper bound allows for the last chunk plus the timestamp, level and category text written
  // before it.
  EXPECT_LT(full, 1048576u + chunk.size() + 100);
}

TEST_F(InScratchDirectory, RotatingFileRecordUsesItsOwnPrefixCountAndSize) {
  Worker_LogsinkParameters record = SinkRecord(WORKER_LOGSINK_TYPE_ROTATING_FILE);
  record.rotating_logfile.log_prefix = "mine-";
  record.rotating_logfile.max_log_files = 2;
  record.rotating_logfile.max_log_file_size_bytes = 10;
  auto logger = CreateLoggerFromLogsinkParameters(&record, 1);
  // Each record passes 10 bytes and fills its file, which opens the next one at once. Record 0
  // fills mine-0 and opens mine-1. Record 1 opens mine-2 and removes mine-0. Record 2 opens mine-3
  // and removes mine-1, leaving mine-2 and mine-3.
  for (int i = 0; i < 3; ++i) logger->Log(Category::kNet, Level::kInfo, "fills a file");
  EXPECT_FALSE(fs::exists("mine-1.log"));
  EXPECT_TRUE(fs::exists("mine-2.log"));
  EXPECT_TRUE(fs::exists("mine-3.log"));
  // Once a prefix is given, the default protocol-log name is not used at all.
  EXPECT_FALSE(fs::exists("protocol-log-0.log"));
}

// Holds each field of every Worker_LogData passed to CaptureLog, one entry per call, in call
// order.
struct CallbackCapture {
  std::vector<std::string> timestamps;
  std::vector<std::uint32_t> categories;
  std::vector<std::uint8_t> levels;
  std::vector<std::string> contents;
};

// user_data is the pointer that the record registered as log_callback_user_data.
void CaptureLog(void* user_data, const Worker_LogData* data) {
  auto* capture = static_cast<CallbackCapture*>(user_data);
  capture->timestamps.push_back(data->timestamp);
  capture->categories.push_back(data->categories);
  capture->levels.push_back(data->log_level);
  capture->contents.push_back(data->content);
}

TEST(LogsinkParameters, CallbackRecordPassesEachRecordAsCData) {
  logging_test::UseUtcTimeZone();
  FakeClock clock(1, logging_test::SampleWallTime());
  CallbackCapture capture;
  Worker_LogsinkParameters record = SinkRecord(WORKER_LOGSINK_TYPE_CALLBACK);
  record.filter_level = WORKER_LOG_LEVEL_INFO;
  record.log_callback = &CaptureLog;
  record.log_callback_user_data = &capture;
  auto logger = CreateLoggerFromLogsinkParameters(&record, 1);
  logger->Log(Category::kLogin | Category::kApi, Level::kWarn, "to the callback");
  // This record is dropped because it is below the record's info level, so only one call reaches
  // the callback.
  logger->Log(Category::kNet, Level::kDebug, "below the level");
  ASSERT_EQ(capture.contents, std::vector<std::string>{"to the callback"});
  EXPECT_EQ(capture.timestamps[0], "2024-01-31 13:05:07.009");
  // The logger's category flags arrive as the matching WORKER_LOG_CATEGORY bits.
  EXPECT_EQ(capture.categories[0], std::uint32_t{WORKER_LOG_CATEGORY_LOGIN | WORKER_LOG_CATEGORY_API});
  EXPECT_EQ(capture.levels[0], WORKER_LOG_LEVEL_WARN);
}

// Holds every (categories, level) pair that the filter callback was asked about, in call order.
struct FilterCalls {
  std::vector<std::pair<std::uint32_t, std::uint8_t>> seen;
};

// Accepts only debug-level records, whatever their categories.
std::uint8_t AcceptOnlyDebug(void* user_data, std::uint32_t categories, std::uint8_t level) {
  static_cast<FilterCalls*>(user_data)->seen.emplace_back(categories, level);
  return level == WORKER_LOG_LEVEL_DEBUG ? 1 : 0;
}

TEST(LogsinkParameters, FilterCallbackReplacesMaskAndLevel) {
  FilterCalls calls;
  CallbackCapture capture;
  Worker_LogsinkParameters record = SinkRecord(WORKER_LOGSINK_TYPE_CALLBACK);
  record.filter_categories = 0;  // would reject everything
  record.filter_level = WORKER_LOG_LEVEL_ERROR;
  record.filter_callback = &AcceptOnlyDebug;
  record.filter_user_data = &calls;
  record.log_callback = &CaptureLog;
  record.log_callback_user_data = &capture;
  auto logger = CreateLoggerFromLogsinkParameters(&record, 1);

  // The callback decides instead of the mask and level fields: debug passes and error fails, the
  // opposite of what mask 0 and an error minimum would give.
  EXPECT_TRUE(logger->ShouldLog(Category::kSend, Level::kDebug));
  EXPECT_FALSE(logger->ShouldLog(Category::kSend, Level::kError));
  logger->Log(Category::kSend | Category::kProtocolSettings, Level::kDebug, "debug passes");
  EXPECT_EQ(capture.contents, std::vector<std::string>{"debug passes"});
  ASSERT_FALSE(calls.seen.empty());
  // The last call carries the record's raw category bits for kSend | kProtocolSettings, and its
  // level as the C value of debug.
  EXPECT_EQ(calls.seen.back(), (std::pair<std::uint32_t, std::uint8_t>{0x42, 1}));
}

// Covers a callback record with no log_callback and the type values 0, 7 and 255. Each yields a
// logger whose ShouldLog rejects even errors and whose Write prints nothing to stdout.
TEST(LogsinkParameters, CallbackRecordWithoutCallbackAndUnknownTypesWriteNothing) {
  for (std::uint8_t type : {std::uint8_t{WORKER_LOGSINK_TYPE_CALLBACK}, std::uint8_t{0},
                            std::uint8_t{7}, std::uint8_t{255}}) {
    Worker_LogsinkParameters record = SinkRecord(type);
    auto logger = CreateLoggerFromLogsinkParameters(&record, 1);
    EXPECT_FALSE(logger->ShouldLog(Category::kNet, Level::kError)) << int(type);
    testing::internal::CaptureStdout();
    logger->Write(Category::kNet, Level::kError, "nowhere");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << int(type);
  }
}

TEST(LogsinkParameters, TerminalRecordsWriteToStdoutOrStderrPlainOrColoured) {
  logging_test::UseUtcTimeZone();
  FakeClock clock(1, logging_test::SampleWallTime());
  // The level is padded to five characters inside its brackets. The ANSI variants differ only by
  // the escape sequences around that bracketed level.
  const std::string plain = "[2024-01-31 13:05:07.009] [Info ] (Net) line\n";
  const std::string coloured = "[2024-01-31 13:05:07.009] \x1b[97;1m[Info ]\x1b[0m (Net) line\n";
  struct Case {
    std::uint8_t type;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {WORKER_LOGSINK_TYPE_STDOUT, plain, ""},
      {WORKER_LOGSINK_TYPE_STDOUT_ANSI, coloured, ""},
      {WORKER_LOGSINK_TYPE_STDERR, "", plain},
      {WORKER_LOGSINK_TYPE_STDERR_ANSI, "", coloured},
  };
  for (const Case& c : cases) {
    Worker_LogsinkParameters record = SinkRecord(c.type);
    auto logger = CreateLoggerFromLogsinkParameters(&record, 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    logger->Log(Category::kNet, Level::kInfo, "line");
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.out) << int(c.type);
    EXPECT_EQ(err, c.err) << int(c.type);
  }
}

// Each record becomes its own sink with its own category mask, so "net" reaches only the first
// callback and "api" only the second.
TEST(LogsinkParameters, SinksFollowTheRecordsInArrayOrder) {
  CallbackCapture first;
  CallbackCapture second;
  Worker_LogsinkParameters records[2] = {SinkRecord(WORKER_LOGSINK_TYPE_CALLBACK),
                                         SinkRecord(WORKER_LOGSINK_TYPE_CALLBACK)};
  records[0].log_callback = &CaptureLog;
  records[0].log_callback_user_data = &first;
  records[0].filter_categories = WORKER_LOG_CATEGORY_NETWORK;
  records[1].log_callback = &CaptureLog;
  records[1].log_callback_user_data = &second;
  records[1].filter_categories = WORKER_LOG_CATEGORY_API;
  auto logger = CreateLoggerFromLogsinkParameters(records, 2);
  logger->Log(Category::kNet, Level::kInfo, "net");
  logger->Log(Category::kApi, Level::kInfo, "api");
  EXPECT_EQ(first.contents, std::vector<std::string>{"net"});
  EXPECT_EQ(second.contents, std::vector<std::string>{"api"});

  // A null array with a count of zero is accepted and gives a logger that accepts nothing.
  auto empty = CreateLoggerFromLogsinkParameters(nullptr, 0);
  EXPECT_FALSE(empty->ShouldLog(Categories(std::uint8_t{0xff}), Level::kError));
}

TEST(ProtocolLogSink, TakesEveryCategoryAtInfoAndAboveButNeverDebug) {
  ScratchDir dir;
  logging::Logger logger;
  AddProtocolLogSink(&logger, dir.Prefix("proto-"), 10, 1048576);
  // With a null logger the call adds nothing and creates no file, as the last check shows.
  AddProtocolLogSink(nullptr, dir.Prefix("never-"), 10, 1048576);
  const Categories categories[] = {Category::kReceive, Category::kSend, Category::kNetStatus,
                                   Category::kNet, Category::kLogin, Category::kApi,
                                   Category::kProtocolSettings};
  // Counts the non-debug records: 7 categories times 3 levels gives 21. The file should hold those
  // plus the header line.
  int expected = 0;
  for (Categories c : categories) {
    for (Level level : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
      logger.Log(c, level, "x");
      if (level != Level::kDebug) ++expected;
    }
  }
  // Even with every category bit used above, a debug record is refused.
  EXPECT_FALSE(logger.ShouldLog(Categories(std::uint8_t{0x7f}), Level::kDebug));
  const auto lines = ReadLines(dir.path() / "proto-0.log");
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(expected) + 1);
  EXPECT_EQ(lines.front(), "API Version: 14.6.1");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].find("[Debug]"), std::string::npos) << lines[i];
  }
  EXPECT_FALSE(fs::exists(dir.path() / "never-0.log"));
}

// Pops messages until TryDequeue fails and returns each level with a copy of its text, in queue
// order.
std::vector<std::pair<std::int32_t, std::string>> Drain(UserLogQueue& queue) {
  std::vector<std::pair<std::int32_t, std::string>> drained;
  for (LoggerMessage message; queue.TryDequeue(message);) {
    drained.emplace_back(message.level, std::string(message.message));
  }
  return drained;
}

// Builds a logger with one sink that accepts and records everything, so a test can see what
// reached the logger regardless of what the queue kept.
std::shared_ptr<logging::Logger> RecordingLogger(std::shared_ptr<Recording> recording) {
  auto logger = usl::MakeShared<logging::Logger>();
  logger->AddSink(logging_test::RecordingEntry(std::move(recording), logging_test::AcceptAll()));
  return logger;
}

TEST(UserLogQueue, DropsWhileFullAndWarnsOnceWhenThereIsRoomAgain) {
  auto recording = std::make_shared<Recording>();
  UserLogQueue queue(RecordingLogger(recording), 64);
  // Capacity is 64, so m0 to m63 are queued and m64 to m69 are dropped from the queue. The logger
  // still receives all 70.
  for (int i = 0; i < 70; ++i) queue.Log(2, "m" + std::to_string(i));
  EXPECT_EQ(recording->Size(), 70u);  // every message still reaches the logger

  const auto first = Drain(queue);
  ASSERT_EQ(first.size(), 64u);
  EXPECT_EQ(first.front(), (std::pair<std::int32_t, std::string>{2, "m0"}));
  EXPECT_EQ(first.back(), (std::pair<std::int32_t, std::string>{2, "m63"}));

  // The first Log after room frees up queues the discard warning at level 3 ahead of its own
  // message. The next Log adds no second warning.
  queue.Log(2, "after");
  queue.Log(4, "again");
  const std::vector<std::pair<std::int32_t, std::string>> expected = {
      {3, "Too many log messages in the queue: discarding messages!"}, {2, "after"}, {4, "again"}};
  EXPECT_EQ(Drain(queue), expected);
}

TEST(UserLogQueue, HoldsAtLeastItsCapacity) {
  // For each capacity, exactly that many messages fit, and since nothing was dropped no warning is
  // queued.
  for (const int capacity : {1, 40, 2048}) {
    UserLogQueue queue(usl::MakeShared<logging::Logger>(), static_cast<std::size_t>(capacity));
    for (int i = 0; i < capacity; ++i) queue.Log(2, "fits");
    const auto drained = Drain(queue);
    EXPECT_EQ(drained.size(), static_cast<std::size_t>(capacity)) << capacity;
    const std::pair<std::int32_t, std::string> fits{2, "fits"};
    EXPECT_EQ(std::count(drained.begin(), drained.end(), fits), capacity)
        << "no warning: nothing was dropped";
  }
}

TEST(UserLogQueue, CapacityZeroQueuesNothingNotEvenTheWarning) {
  auto recording = std::make_shared<Recording>();
  UserLogQueue queue(RecordingLogger(recording), 0);
  // With capacity zero every message is dropped from the queue, yet each still reaches the logger.
  for (int i = 0; i < 3; ++i) queue.Log(3, "lost for the op list");
  EXPECT_TRUE(Drain(queue).empty());
  EXPECT_EQ(recording->Size(), 3u);
}

TEST(UserLogQueue, MapsTheCallersLevelForTheLoggerAndQueuesItUnchanged) {
  // Levels 1 to 4 map to debug, info, warn and error. Anything else, including 5, 0 and -1, is
  // logged as error.
  const std::pair<std::int32_t, Level> cases[] = {
      {1, Level::kDebug}, {2, Level::kInfo}, {3, Level::kWarn}, {4, Level::kError},
      {5, Level::kError}, {0, Level::kError}, {-1, Level::kError},
  };
  auto recording = std::make_shared<Recording>();
  UserLogQueue queue(RecordingLogger(recording), 32);
  for (const auto& [level, logged] : cases) {
    queue.Log(level, "level " + std::to_string(level));
    ASSERT_FALSE(recording->records.empty());
    EXPECT_EQ(recording->records.back().level, logged) << level;
    // Every queued message is logged under the API category only.
    EXPECT_EQ(recording->records.back().categories, Categories(Category::kApi).bits());
    const auto drained = Drain(queue);
    ASSERT_EQ(drained.size(), 1u);
    // The queue keeps the caller's raw level rather than the mapped one.
    EXPECT_EQ(drained[0].first, level);
  }
}

}  // namespace
