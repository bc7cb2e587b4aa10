/*
 * Tests the formatters, category names, filters and the stream and rotating-file sinks of
 * logging/sinks.h. Records carry a fixed timestamp string, so formatted output can be compared
 * exactly. Format also checks that a formatter's returned byte count equals what it wrote. The
 * RotatingFileLogsinkTest fixture writes through a message-only formatter into a scratch directory
 * to check file naming, header lines, size-based rotation, pruning of old files and error
 * handling.
 */
#include "logging/sinks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "log_test_util.h"
#include "support/fake_clock.h"

namespace {

namespace fs = std::filesystem;
using logging::Categories;
using logging::Category;
using logging::Level;
using logging::LogData;
using logging_test::ReadLines;
using logging_test::ScratchDir;

// Every Record carries this text as its timestamp, so the expected lines can include it literally.
constexpr char kStamp[] = "2024-01-31 13:05:07.009";

LogData Record(Categories categories, Level level, std::string_view message) {
  return LogData{usl::string(kStamp), categories, level, usl::string(message)};
}

// Besides the text, checks that the count the formatter returns matches the bytes it put into the
// stream.
std::string Format(const logging::Formatter& formatter, const LogData& record) {
  std::ostringstream out;
  const std::size_t written = formatter(record, out);
  EXPECT_EQ(written, out.str().size()) << out.str();
  return out.str();
}

// Each set category bit is written after a space; an empty set writes nothing between level and
// message.
TEST(PlainFormatter, WritesTimestampPaddedLevelCategoriesAndMessage) {
  struct Case {
    Categories categories;
    Level level;
    const char* expected;
  };
  const Case cases[] = {
      {Category::kNet | Category::kApi, Level::kInfo,
       "[2024-01-31 13:05:07.009] [Info ] (Net) (API) hello"},
      {Categories(), Level::kDebug, "[2024-01-31 13:05:07.009] [Debug] hello"},
      {Category::kReceive | Category::kSend, Level::kWarn,
       "[2024-01-31 13:05:07.009] [Warn ] <-- --> hello"},
      {Category::kNetStatus | Category::kLogin, Level::kError,
       "[2024-01-31 13:05:07.009] [Error] (NetStatus) (Login) hello"},
      // Bits without a text still print their separating space.
      {Category::kProtocolSettings, Level::kDebug, "[2024-01-31 13:05:07.009] [Debug]  hello"},
      {Categories(std::uint8_t{0x88}), Level::kInfo,
       "[2024-01-31 13:05:07.009] [Info ] (Net)  hello"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Format(&logging::PlainFormatter, Record(c.categories, c.level, "hello")), c.expected);
  }
}

// Compared with the plain output, only the bracketed level changes: it is wrapped in a colour
// escape and a reset.
TEST(AnsiFormatter, WrapsTheBracketedLevelInItsColour) {
  struct Case {
    Level level;
    const char* expected;
  };
  const Case cases[] = {
      {Level::kDebug, "[2024-01-31 13:05:07.009] \x1b[34;1m[Debug]\x1b[0m (Net) hi"},
      {Level::kInfo, "[2024-01-31 13:05:07.009] \x1b[97;1m[Info ]\x1b[0m (Net) hi"},
      {Level::kWarn, "[2024-01-31 13:05:07.009] \x1b[103;30;1m[Warn ]\x1b[0m (Net) hi"},
      {Level::kError, "[2024-01-31 13:05:07.009] \x1b[41;37;1m[Error]\x1b[0m (Net) hi"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Format(&logging::AnsiFormatter, Record(Category::kNet, c.level, "hi")), c.expected);
  }
}

TEST(CategoryName, WritesTheTextOfOneBitAndNothingOtherwise) {
  // Only a value that is exactly one of the six named bits prints text. The two higher bits, zero
  // and a combination such as 3 print nothing.
  const std::pair<std::uint8_t, const char*> cases[] = {
      {1, "<--"},   {2, "-->"},    {4, "(NetStatus)"}, {8, "(Net)"}, {16, "(Login)"},
      {32, "(API)"}, {64, ""},     {128, ""},          {0, ""},      {3, ""},
  };
  for (const auto& [bits, text] : cases) {
    std::ostringstream out;
    logging::CategoryName(static_cast<Category>(bits), out);
    EXPECT_EQ(out.str(), text) << int(bits);
  }
}

TEST(Filters, CategoryLevelFilterNeedsASharedBitAndTheMinimumLevel) {
  // A record passes when its categories share at least one bit with the mask and its level is at
  // least the minimum.
  const logging::Filter filter =
      logging::CategoryLevelFilter(Category::kNet | Category::kLogin, Level::kInfo);
  EXPECT_FALSE(filter(Category::kNet, Level::kDebug));
  EXPECT_TRUE(filter(Category::kNet, Level::kInfo));
  EXPECT_TRUE(filter(Category::kLogin | Category::kApi, Level::kError));
  EXPECT_FALSE(filter(Category::kApi, Level::kError));
  // An empty category set can never share a bit, so it fails even at error level.
  EXPECT_FALSE(filter(Categories(), Level::kError));

  const logging::Filter reject = logging::RejectAllFilter();
  // RejectAllFilter is a non-empty function object that returns false, not an empty Filter.
  ASSERT_TRUE(static_cast<bool>(reject));
  EXPECT_FALSE(reject(Categories(std::uint8_t{0xff}), Level::kError));
}

TEST(StreamLogsink, WritesOnePlainLinePerRecordWithTheLocalTimestamp) {
  logging_test::UseUtcTimeZone();
  FakeClock clock(1, logging_test::SampleWallTime());
  std::ostringstream out;
  logging::Logger logger;
  // An empty formatter means the plain one.
  logger.AddSink({logging_test::AcceptAll(),
                  usl::MakeUnique<logging::StreamLogsink>(out, logging::Formatter())});
  logger.Log(Category::kNet | Category::kApi, Level::kInfo, "hello");
  logger.Log(Categories(), Level::kWarn, "second");
  // Each record is written as one plain-formatted line ending in a newline.
  EXPECT_EQ(out.str(),
            "[2024-01-31 13:05:07.009] [Info ] (Net) (API) hello\n"
            "[2024-01-31 13:05:07.009] [Warn ] second\n");
}

// Writes just the message, so that file contents are easy to predict.
std::size_t MessageOnly(const LogData& record, std::ostream& out) {
  // The returned count excludes the newline. The sink's size count for "HEADER\n" plus a 300-byte
  // record comes to 7 + 301, so the sink adds and counts the newline itself.
  out << record.message;
  return record.message.size();
}

class RotatingFileLogsinkTest : public testing::Test {
 protected:
  // Path of file number index under the fixture's "log-" prefix.
  fs::path File(int index) const { return dir_.path() / ("log-" + std::to_string(index) + ".log"); }
  // Creates a sink with prefix "log-" in the scratch directory, using MessageOnly, with "HEADER"
  // as the header unless a test passes another.
  std::unique_ptr<logging::RotatingFileLogsink> Sink(std::int32_t max_files, std::uint64_t max_size,
                                                     std::string_view header = "HEADER") {
    return std::make_unique<logging::RotatingFileLogsink>(
        dir_.Prefix("log-"), max_files, max_size, header, logging::Formatter(&MessageOnly));
  }
  static void Write(logging::Logsink& sink, std::string_view message) {
    sink.Write(Record(Category::kNet, Level::kInfo, message));
  }
  // Lists the indices from 0 to up_to whose file currently exists, in ascending order.
  std::vector<int> ExistingFiles(int up_to) const {
    std::vector<int> existing;
    for (int i = 0; i <= up_to; ++i) {
      if (fs::exists(File(i))) existing.push_back(i);
    }
    return existing;
  }

  ScratchDir dir_;
};

TEST_F(RotatingFileLogsinkTest, OpensNothingBeforeTheFirstRecordAndTruncatesAnOldFile) {
  { std::ofstream(File(0)) << "left over from an earlier run\n"; }
  auto sink = Sink(10, 1000);
  // Creating the sink leaves the old file untouched. File 0 is opened, and truncated, only by the
  // first write.
  EXPECT_EQ(ReadLines(File(0)), std::vector<std::string>{"left over from an earlier run"});
  Write(*sink, "first");
  EXPECT_EQ(ReadLines(File(0)), (std::vector<std::string>{"HEADER", "first"}));
}

TEST_F(RotatingFileLogsinkTest, RecordThatReachesTheSizeStaysAndTheNextGoesToANewFile) {
  auto sink = Sink(10, 100);
  const std::string big(150, 'x');
  // A record larger than the limit still goes whole into the current file. Once the file reaches
  // the limit, the next record opens file 1.
  Write(*sink, big);
  Write(*sink, "next");
  Write(*sink, "and another");
  EXPECT_EQ(ReadLines(File(0)), (std::vector<std::string>{"HEADER", big}));
  // Every file starts with the header.
  EXPECT_EQ(ReadLines(File(1)), (std::vector<std::string>{"HEADER", "next", "and another"}));
  EXPECT_FALSE(fs::exists(File(2)));
}

TEST_F(RotatingFileLogsinkTest, LongRecordsAreWrittenWholeAndCountedToTheByte) {
  // "HEADER\n" is 7 bytes; a file that reaches 308 bytes is closed.
  auto sink = Sink(10, 308);
  const std::string long_record(300, 'l');
  const std::string huge_record(40000, 'h');
  const std::string short_of_limit(297, 'y');
  Write(*sink, long_record);     // 7 + 301 = 308: file 0 is full
  Write(*sink, huge_record);     // file 1 holds it all
  Write(*sink, "x");             // file 2: 9
  Write(*sink, short_of_limit);  // 9 + 298 = 307: still open
  Write(*sink, "z");             // 309: full
  sink.reset();
  EXPECT_EQ(ReadLines(File(0)), (std::vector<std::string>{"HEADER", long_record}));
  EXPECT_EQ(ReadLines(File(1)), (std::vector<std::string>{"HEADER", huge_record}));
  EXPECT_EQ(ReadLines(File(2)), (std::vector<std::string>{"HEADER", "x", short_of_limit, "z"}));
  // File 2 reached 309 bytes with "z", so file 3 was opened at once and holds only its header.
  EXPECT_EQ(ReadLines(File(3)), std::vector<std::string>{"HEADER"});
  EXPECT_EQ(fs::file_size(File(0)), 308u);
  EXPECT_EQ(fs::file_size(File(2)), 309u);
}

TEST_F(RotatingFileLogsinkTest, KeepsOnlyTheNewestFilesAsItRotates) {
  // Every write fills its file and immediately opens the next. Opening file n removes file n-3, so
  // after record 2 file 0 is gone.
  auto sink = Sink(3, 1);  // every record fills its file
  const std::vector<std::vector<int>> after_each_record = {
      {0, 1}, {0, 1, 2}, {1, 2, 3}, {2, 3, 4}, {3, 4, 5}};
  for (std::size_t i = 0; i < after_each_record.size(); ++i) {
    Write(*sink, "record " + std::to_string(i));
    EXPECT_EQ(ExistingFiles(8), after_each_record[i]) << "after record " << i;
  }
  sink.reset();  // closes (and flushes) the newest file
  EXPECT_EQ(ReadLines(File(3)), (std::vector<std::string>{"HEADER", "record 3"}));
  EXPECT_EQ(ReadLines(File(4)), (std::vector<std::string>{"HEADER", "record 4"}));
  EXPECT_EQ(ReadLines(File(5)), std::vector<std::string>{"HEADER"});
}

TEST_F(RotatingFileLogsinkTest, WithoutHeaderFilesHoldOnlyRecords) {
  // An empty header writes no header line at all.
  auto sink = Sink(10, 1000, "");
  Write(*sink, "only line");
  EXPECT_EQ(ReadLines(File(0)), std::vector<std::string>{"only line"});
}

TEST_F(RotatingFileLogsinkTest, MaximumFileCountOfZeroKeepsTheFileBeingWritten) {
  // Both records stay under the size limit, so no rotation happens, and with a count of zero file
  // 0 is still kept while open.
  auto sink = Sink(0, 1000);
  Write(*sink, "kept");
  Write(*sink, "also kept");
  EXPECT_EQ(ReadLines(File(0)), (std::vector<std::string>{"HEADER", "kept", "also kept"}));
}

TEST_F(RotatingFileLogsinkTest, FailedWriteLosesThatRecordAndMovesToTheNextFile) {
  // Writes to /dev/full fail, so the first record is lost and the sink moves on to file 1, where
  // the next record lands.
  fs::create_symlink("/dev/full", File(0));  // every flush into file 0 fails
  auto sink = Sink(10, 1000);
  Write(*sink, "lost");
  Write(*sink, "saved");
  EXPECT_EQ(ReadLines(File(1)), (std::vector<std::string>{"HEADER", "saved"}));
}

TEST_F(RotatingFileLogsinkTest, OpenFailureIsReportedOnceAndDisablesTheSink) {
  const fs::path missing = dir_.path() / "missing";
  // The directory does not exist, so opening log-0.log fails on the first write.
  logging::RotatingFileLogsink sink((missing / "log-").string(), 10, 1000, "HEADER",
                                    logging::Formatter(&MessageOnly));
  testing::internal::CaptureStderr();
  Write(sink, "dropped");
  fs::create_directory(missing);  // too late: the sink has given up
  Write(sink, "dropped too");
  const std::string errors = testing::internal::GetCapturedStderr();
  // Only one message is printed even though two writes were attempted.
  EXPECT_EQ(errors, "Could not open protocol log file for writing: " +
                        (missing / "log-0.log").string() + ".\n");
  // The second write does not retry the open, so the directory created in between stays empty.
  EXPECT_TRUE(fs::is_empty(missing));
}

}  // namespace
