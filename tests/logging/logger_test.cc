/*
 * Exercises logging::Logger through its sinks: each test hands the logger RecordingSinks whose
 * shared Recording it keeps, then checks what arrived. ShouldLog must agree with the sinks'
 * filters, Log and LogCString respect Enable and Disable while Write does not, and records held in
 * a batch are delivered in order, filtered again, when the outermost batch of that thread on that
 * logger ends. Further tests cover the timestamp text under a FakeClock, rising logger ids, sink
 * destruction order, and that logging returns every block taken through the allocation hook.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "logging/sinks.h"
#include "support/counting_allocator.h"
#include "support/fake_clock.h"
#include "log_test_util.h"

namespace {

using logging::Categories;
using logging::Category;
using logging::Level;
using logging::Logger;
using logging_test::AcceptAll;
using logging_test::Recording;
using logging_test::RecordingEntry;

constexpr Level kLevels[] = {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError};

std::shared_ptr<Logger> LoggerWith(logging::SinkEntries entries) {
  return usl::MakeShared<Logger>(std::move(entries));
}

// A logger built with no sinks rejects every one of the 256 category bytes at each named level.
TEST(Logger, WithoutSinksShouldLogIsFalseForEverything) {
  Logger logger;
  for (unsigned bits = 0; bits < 256; ++bits) {
    for (Level level : kLevels) {
      EXPECT_FALSE(logger.ShouldLog(Categories(static_cast<std::uint8_t>(bits)), level));
    }
  }
}

// ShouldLog answers category and level filters from a precomputed mask and
// calls only the other filters; either way it says what calling every filter
// would say, for every category set and level byte (including levels outside
// the named ones, such as a caller's 0 or 9).
TEST(Logger, ShouldLogAgreesWithTheFiltersOfItsSinks) {
  struct Case {
    const char* name;
    std::vector<logging::Filter> filters;
  };
  const std::vector<Case> cases = {
      {"one mask", {logging::CategoryLevelFilter(Category::kNet | Category::kApi, Level::kInfo)}},
      {"two masks",
       {logging::CategoryLevelFilter(Categories(Category::kNet), Level::kWarn),
        logging::CategoryLevelFilter(Categories(Category::kLogin), Level::kDebug)}},
      {"minimum 0", {logging::CategoryLevelFilter(Categories(Category::kSend), Level{0})}},
      {"reject all", {logging::RejectAllFilter()}},
      {"empty filter", {logging::Filter()}},
      {"mask beside a callback",
       {logging::CategoryLevelFilter(Categories(Category::kNet), Level::kError),
        logging::Filter([](Categories categories, Level level) {
          // Accepts only the category set with bits 16 and an odd level byte: level 3 passes,
          // level 4 does not, and any other set fails.
          return categories.bits() == 16 && static_cast<std::uint8_t>(level) % 2 == 1;
        })}},
  };
  // All filters of a case share one Recording; the expected answer is the OR over the filters,
  // with an empty Filter counting as a rejection because it tests false.
  for (const Case& c : cases) {
    logging::SinkEntries entries;
    auto recording = std::make_shared<Recording>();
    for (const logging::Filter& filter : c.filters) {
      entries.push_back(RecordingEntry(recording, filter));
    }
    auto logger = LoggerWith(std::move(entries));
    // Category values 0 to 127 and level bytes 0 to 11, which include values that are not named
    // levels.
    for (unsigned bits = 0; bits < 128; ++bits) {
      for (unsigned level = 0; level < 12; ++level) {
        const Categories categories(static_cast<std::uint8_t>(bits));
        bool expected = false;
        for (const logging::Filter& filter : c.filters) {
          expected = expected || (filter && filter(categories, static_cast<Level>(level)));
        }
        EXPECT_EQ(logger->ShouldLog(categories, static_cast<Level>(level)), expected)
            << c.name << ": categories " << bits << ", level " << level;
      }
    }
  }
}

// Two sinks with different masks; each case compares ShouldLog with the delivery counted at each
// sink, so a record reaching the wrong sink shows up as an extra count.
TEST(Logger, EachSinkGetsOnlyWhatItsFilterAccepts) {
  auto net_warn = std::make_shared<Recording>();
  auto api_debug = std::make_shared<Recording>();
  logging::SinkEntries entries;
  entries.push_back(RecordingEntry(net_warn, logging::CategoryLevelFilter(Category::kNet, Level::kWarn)));
  entries.push_back(RecordingEntry(api_debug, logging::CategoryLevelFilter(Category::kApi, Level::kDebug)));
  auto logger = LoggerWith(std::move(entries));

  struct Case {
    Categories categories;
    Level level;
    bool should_log;
    bool to_net_warn;
    bool to_api_debug;
  };
  const Case cases[] = {
      {Category::kNet, Level::kInfo, false, false, false},          // below the level
      {Category::kNet, Level::kWarn, true, true, false},            // at the level
      {Category::kNet, Level::kError, true, true, false},           // above it
      {Category::kLogin, Level::kError, false, false, false},       // outside both masks
      {Category::kApi, Level::kDebug, true, false, true},
      {Category::kNet | Category::kApi, Level::kWarn, true, true, true},  // one shared bit suffices
      {Categories(), Level::kError, false, false, false},           // no categories at all
  };
  // The running index becomes the message text, "case 0" to "case 6", so a record can be traced
  // back to its case.
  int index = 0;
  for (const Case& c : cases) {
    const std::string text = "case " + std::to_string(index++);
    EXPECT_EQ(logger->ShouldLog(c.categories, c.level), c.should_log) << text;
    const std::size_t net_before = net_warn->Size();
    const std::size_t api_before = api_debug->Size();
    logger->Log(c.categories, c.level, text);
    EXPECT_EQ(net_warn->Size() - net_before, c.to_net_warn ? 1u : 0u) << text;
    EXPECT_EQ(api_debug->Size() - api_before, c.to_api_debug ? 1u : 0u) << text;
  }
  // The Api sink got cases 4 and 5; the second keeps both category bits of Net | Api, not just the
  // one that matched.
  ASSERT_EQ(api_debug->Size(), 2u);
  EXPECT_EQ(api_debug->records[1].categories, (Category::kNet | Category::kApi).bits());
  EXPECT_EQ(api_debug->records[1].level, Level::kWarn);
  EXPECT_EQ(api_debug->records[1].message, "case 5");
}

TEST(Logger, SinkWithEmptyFilterNeverReceivesARecord) {
  auto recording = std::make_shared<Recording>();
  logging::SinkEntries entries;
  entries.push_back(RecordingEntry(recording, logging::Filter()));
  auto logger = LoggerWith(std::move(entries));
  // An empty filter rejects in ShouldLog and also at delivery: even Write, which skips the enabled
  // check, reaches no sink.
  EXPECT_FALSE(logger->ShouldLog(Category::kApi, Level::kError));
  logger->Write(Category::kApi, Level::kError, "written anyway");
  EXPECT_EQ(recording->Size(), 0u);
}

TEST(Logger, DisabledLoggerRejectsLogButWriteStillDelivers) {
  auto recording = std::make_shared<Recording>();
  logging::SinkEntries entries;
  entries.push_back(RecordingEntry(recording, AcceptAll()));
  auto logger = LoggerWith(std::move(entries));

  // Disable and Enable each return whether the logger was enabled before the call: true then false
  // for two Disables, false then true for two Enables.
  EXPECT_TRUE(logger->Disable());   // was enabled
  EXPECT_FALSE(logger->Disable());  // already disabled
  EXPECT_FALSE(logger->ShouldLog(Category::kNet, Level::kError));
  // While disabled, Log and LogCString drop the record, but Write still hands it to the accepting
  // sink.
  logger->Log(Category::kNet, Level::kError, "dropped");
  logger->LogCString(Category::kNet, Level::kError, "dropped too");
  logger->Write(Category::kNet, Level::kError, "written");
  EXPECT_EQ(recording->Messages(), std::vector<std::string>{"written"});

  EXPECT_FALSE(logger->Enable());
  EXPECT_TRUE(logger->Enable());
  logger->LogCString(Category::kNet, Level::kError, "c string");
  EXPECT_EQ(recording->Messages(), (std::vector<std::string>{"written", "c string"}));
}

TEST(Logger, AddedSinkTakesPartInShouldLogAndDelivery) {
  Logger logger;
  auto recording = std::make_shared<Recording>();
  // A sink added after construction takes part in the filter check at once: Login at Info passes,
  // Net does not.
  logger.AddSink(RecordingEntry(recording, logging::CategoryLevelFilter(Category::kLogin, Level::kInfo)));
  EXPECT_TRUE(logger.ShouldLog(Category::kLogin, Level::kInfo));
  EXPECT_FALSE(logger.ShouldLog(Category::kNet, Level::kInfo));
  logger.Log(Category::kLogin, Level::kInfo, "after add");
  EXPECT_EQ(recording->Messages(), std::vector<std::string>{"after add"});
}

TEST(Logger, NestedBatchesDeliverNothingUntilTheOuterOneEndsThenAllInOrder) {
  auto recording = std::make_shared<Recording>();
  logging::SinkEntries entries;
  entries.push_back(RecordingEntry(recording, AcceptAll()));
  auto logger = LoggerWith(std::move(entries));
  {
    // Batches nest by count: the inner scope ends without delivering, and only the end of the
    // outer scope delivers 1, 2 and 3 in the order they were logged.
    logging::LogBatchScope outer(*logger);
    logger->Log(Category::kNet, Level::kInfo, "1");
    {
      logging::LogBatchScope inner(*logger);
      logger->Log(Category::kNet, Level::kInfo, "2");
    }
    EXPECT_EQ(recording->Size(), 0u);
    logger->Log(Category::kNet, Level::kInfo, "3");
    EXPECT_EQ(recording->Size(), 0u);
  }
  EXPECT_EQ(recording->Messages(), (std::vector<std::string>{"1", "2", "3"}));
  logger->Log(Category::kNet, Level::kInfo, "4");  // no batch open any more
  EXPECT_EQ(recording->Size(), 4u);
}

TEST(Logger, BatchedRecordsAreFilteredAgainAtDelivery) {
  Logger logger;
  auto recording = std::make_shared<Recording>();
  logger.AddSink(RecordingEntry(recording, logging::CategoryLevelFilter(Category::kNet, Level::kWarn)));
  // Delivery at EndBatch applies the sink's filter, so only the Warn record arrives.
  logger.BeginBatch();
  logger.Write(Category::kNet, Level::kDebug, "rejected by the filter");
  logger.Write(Category::kNet, Level::kWarn, "accepted");
  logger.EndBatch();
  EXPECT_EQ(recording->Messages(), std::vector<std::string>{"accepted"});
}

TEST(Logger, ExtraEndBatchDoesNotSwallowLaterRecords) {
  Logger logger;
  auto recording = std::make_shared<Recording>();
  logger.AddSink(RecordingEntry(recording, AcceptAll()));
  // An EndBatch with no open batch leaves none open, so the next Log is delivered at once.
  logger.EndBatch();  // no batch is open
  logger.Log(Category::kNet, Level::kInfo, "delivered");
  EXPECT_EQ(recording->Size(), 1u);
}

TEST(Logger, BatchOnOneLoggerDoesNotHoldBackAnother) {
  auto a_records = std::make_shared<Recording>();
  auto b_records = std::make_shared<Recording>();
  Logger a;
  Logger b;
  a.AddSink(RecordingEntry(a_records, AcceptAll()));
  b.AddSink(RecordingEntry(b_records, AcceptAll()));
  // Batch state is kept per logger: a's scope holds its record while b delivers right away.
  logging::LogBatchScope batch(a);
  a.Log(Category::kNet, Level::kInfo, "held");
  b.Log(Category::kNet, Level::kInfo, "not held");
  EXPECT_EQ(a_records->Size(), 0u);
  EXPECT_EQ(b_records->Messages(), std::vector<std::string>{"not held"});
}

TEST(Logger, ThreadEndingInsideABatchLosesItsQueuedRecords) {
  auto recording = std::make_shared<Recording>();
  Logger logger;
  logger.AddSink(RecordingEntry(recording, AcceptAll()));
  // Batch state is also kept per thread: this thread ends with its batch still open, and its
  // queued record is never delivered.
  std::thread([&] {
    logger.BeginBatch();
    logger.Log(Category::kNet, Level::kInfo, "lost");
  }).join();
  EXPECT_EQ(recording->Size(), 0u);
  logger.Log(Category::kNet, Level::kInfo, "kept");  // this thread's state is separate
  EXPECT_EQ(recording->Messages(), std::vector<std::string>{"kept"});
}

TEST(Logger, TimestampIsLocalTimeWithMilliseconds) {
  // Local time is set to UTC so the timestamp text equals the fake wall time.
  logging_test::UseUtcTimeZone();
  FakeClock clock(1, logging_test::SampleWallTime());
  auto recording = std::make_shared<Recording>();
  Logger logger;
  logger.AddSink(RecordingEntry(recording, AcceptAll()));
  logger.Log(Category::kNet, Level::kInfo, "at 13:05:07.009");
  // Traced: .009 + 490 ms = .499; adding 501 ms reaches 1000 ms past 13:05:07, so the text rolls
  // to 13:05:08.000.
  clock.AdvanceMs(490);
  logger.Log(Category::kNet, Level::kInfo, "later in the same second");
  clock.AdvanceMs(501);
  logger.Log(Category::kNet, Level::kInfo, "a second later");
  using namespace std::chrono;
  clock.SetWall(sys_days{year{1999} / December / 31} + hours{23} + minutes{59} + seconds{59} +
                milliseconds{999});
  logger.Log(Category::kNet, Level::kInfo, "last millisecond of the year");
  // One millisecond past 1999-12-31 23:59:59.999 carries through seconds, minutes, hours, day,
  // month and year to 2000-01-01 00:00:00.000.
  clock.AdvanceMs(1);
  logger.Log(Category::kNet, Level::kInfo, "new year");
  ASSERT_EQ(recording->Size(), 5u);
  EXPECT_EQ(recording->records[0].timestamp, "2024-01-31 13:05:07.009");
  EXPECT_EQ(recording->records[1].timestamp, "2024-01-31 13:05:07.499");
  EXPECT_EQ(recording->records[2].timestamp, "2024-01-31 13:05:08.000");
  EXPECT_EQ(recording->records[3].timestamp, "1999-12-31 23:59:59.999");
  EXPECT_EQ(recording->records[4].timestamp, "2000-01-01 00:00:00.000");
}

// Ids come from a counter that only rises: with first at n and second at n + 1, third gets n + 2
// even though n was freed.
TEST(Logger, IdsCountUpAndAreNotReusedAfterDestruction) {
  auto first = std::make_unique<Logger>();
  Logger second;
  EXPECT_EQ(second.id(), first->id() + 1);
  const std::uint64_t released = first->id();
  first.reset();
  Logger third;
  EXPECT_EQ(third.id(), second.id() + 1);
  EXPECT_NE(third.id(), released);
}

struct DestructionOrder {
  std::vector<int> order;
};

// Appends its name to the shared order when destroyed; the DestructionOrder must outlive the
// logger that owns the sink.
class NamedSink : public logging::Logsink {
 public:
  NamedSink(DestructionOrder& log, int name) : log_(log), name_(name) {}
  ~NamedSink() override { log_.order.push_back(name_); }
  void Write(const logging::LogData&) override {}

 private:
  DestructionOrder& log_;
  int name_;
};

// Two sinks given to the constructor and one added later are destroyed first to last, 1, 2, 3,
// when the logger goes.
TEST(Logger, SinksAreDestroyedInTheOrderTheyWereAdded) {
  DestructionOrder log;
  {
    logging::SinkEntries entries;
    entries.push_back({AcceptAll(), usl::MakeUnique<NamedSink>(log, 1)});
    entries.push_back({AcceptAll(), usl::MakeUnique<NamedSink>(log, 2)});
    Logger logger(std::move(entries));
    logger.AddSink({AcceptAll(), usl::MakeUnique<NamedSink>(log, 3)});
  }
  EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3}));
}

// Runs in a child process: its main thread has never logged, so every block
// that logging takes from the hook is returned before the hook is removed.
TEST(LoggerDeathTest, AllocatesThroughTheHookAndReturnsEveryBlock) {
  // The threadsafe style runs the child as a fresh execution of the test binary rather than a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    // Does all its logging on a new thread, so that thread's batch state is created and torn down
    // within the call; the callback sink captures the recording as one more shared owner.
    auto use_logging = [] {
      std::thread([] {
        auto recording = std::make_shared<Recording>();
        auto logger = usl::MakeShared<Logger>();
        logger->AddSink(RecordingEntry(recording, AcceptAll()));
        logger->AddSink({logging::CategoryLevelFilter(Category::kNet, Level::kInfo),
                         usl::MakeUnique<logging::CallbackLogsink>(
                             [recording](const logging::LogData&) {})});
        logging::LogBatchScope batch(*logger);
        logger->Log(Category::kNet, Level::kInfo, std::string(200, 'x'));
      }).join();
    };
    use_logging();  // the registry's own tables stay allocated from here on
    std::size_t leaked = 0;
    std::size_t mismatched = 0;
    {
      // While counting is alive, allocations through the hook are counted; the live-block
      // difference over the second run is what logging kept, and size mismatches plus unknown
      // releases count frees that match no allocation.
      CountingAllocator counting;
      const std::size_t before = counting.live_blocks();
      use_logging();
      leaked = counting.live_blocks() - before;
      mismatched = counting.size_mismatches() + counting.unknown_releases();
      // Exit code 3 when nothing went through the hook at all, so an unhooked logger cannot pass
      // as leak-free.
      if (counting.allocations() == 0) std::_Exit(3);
    }
    // std::_Exit ends the child without running destructors or atexit handlers, and code 0, the
    // only one EXPECT_EXIT accepts, means no leak and no mismatch.
    std::_Exit(leaked == 0 && mismatched == 0 ? 0 : 1);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

}  // namespace
