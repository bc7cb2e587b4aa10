// Several threads logging at once. Bounded in count; also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log_test_util.h"
#include "logging/logger.h"
#include "logging/logging_setup.h"
#include "logging/user_log_queue.h"

namespace {

using logging::Category;
using logging::Level;
using logging::Logger;
using logging_test::AcceptAll;
using logging_test::Recording;
using logging_test::RecordingEntry;

// The first test expects 4 × 300 = 1200 records in total.
constexpr int kThreads = 4;
constexpr int kPerThread = 300;

// Parses "t<thread>:<n>" texts.
std::pair<int, int> ThreadAndNumber(const std::string& text) {
  // Expects the form produced by Text; substr(1, colon - 1) skips the leading 't'. For example,
  // "t3:42" gives {3, 42}.
  const auto colon = text.find(':');
  return {std::stoi(text.substr(1, colon - 1)), std::stoi(text.substr(colon + 1))};
}

std::string Text(int thread, int n) { return "t" + std::to_string(thread) + ":" + std::to_string(n); }

// Fails the test if two threads are ever inside it at once.
class ExclusiveSink : public logging::Logsink {
 public:
  explicit ExclusiveSink(std::shared_ptr<Recording> recording) : recording_(std::move(recording)) {}
  void Write(const logging::LogData& record) override {
    // exchange returns the previous flag, so a true means another Write was still inside this
    // sink. The flag is cleared only after the record is stored.
    EXPECT_FALSE(busy_.exchange(true)) << "sinks of one logger ran concurrently";
    recording_->records.push_back({std::string(record.timestamp), record.categories.bits(),
                                   record.level, std::string(record.message)});
    busy_.store(false);
  }

 private:
  std::shared_ptr<Recording> recording_;
  std::atomic<bool> busy_{false};
};

TEST(LoggerThreads, EveryRecordArrivesOnceInEachThreadsOrderAndSinksNeverOverlap) {
  auto recording = std::make_shared<Recording>();
  Logger logger;
  logger.AddSink({AcceptAll(), usl::MakeUnique<ExclusiveSink>(recording)});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int n = 0; n < kPerThread; ++n) logger.Log(Category::kNet, Level::kInfo, Text(t, n));
    });
  }
  for (auto& thread : threads) thread.join();

  // Every record arrives exactly once. The loop then checks that each thread's numbers appear as
  // 0, 1, 2 and so on, with no gap or reordering.
  ASSERT_EQ(recording->Size(), std::size_t{kThreads * kPerThread});
  std::map<int, int> next;
  for (const auto& seen : recording->records) {
    const auto [t, n] = ThreadAndNumber(seen.message);
    EXPECT_EQ(n, next[t]++) << seen.message;
  }
}

TEST(LoggerThreads, BatchesOfOneThreadArriveContiguouslyAmongOtherThreadsRecords) {
  constexpr int kBatches = 40;
  constexpr int kBatchSize = 5;
  auto recording = std::make_shared<Recording>();
  Logger logger;
  logger.AddSink({AcceptAll(), usl::MakeUnique<ExclusiveSink>(recording)});
  std::atomic<bool> batching_done{false};
  std::thread batcher([&] {
    for (int b = 0; b < kBatches; ++b) {
      // The nested inner scope lies inside the outer one, so each group of five records should
      // stay together as one block.
      logging::LogBatchScope outer(logger);
      for (int i = 0; i < kBatchSize; ++i) {
        logging::LogBatchScope inner(logger);
        logger.Log(Category::kSend, Level::kInfo, Text(0, b * kBatchSize + i));
        std::this_thread::yield();
      }
    }
    batching_done = true;
  });
  std::thread plain([&] {
    // The plain thread keeps logging until batching finishes; 100000 only bounds the loop.
    for (int n = 0; n < 100000 && !batching_done; ++n) {
      logger.Log(Category::kNet, Level::kInfo, Text(1, n));
    }
  });
  batcher.join();
  plain.join();

  // Records of thread 0 come in runs of whole batches.
  int run = 0;
  int expected = 0;
  for (const auto& seen : recording->records) {
    const auto [t, n] = ThreadAndNumber(seen.message);
    if (t != 0) {
      // run counts consecutive thread-0 records. When another thread's record appears, that run
      // must consist of whole batches of five.
      EXPECT_EQ(run % kBatchSize, 0) << "a batch was interleaved before " << seen.message;
      run = 0;
      continue;
    }
    EXPECT_EQ(n, expected++);
    ++run;
  }
  // All 200 batched records arrived, in order.
  EXPECT_EQ(expected, kBatches * kBatchSize);
}

TEST(LoggerThreads, ShouldLogSeesSinksAddedByAnotherThread) {
  Logger logger;
  constexpr int kSinks = 50;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // Walks the list while it grows; every published sink is complete.
    while (!done) (void)logger.ShouldLog(Category::kApi, Level::kError);
  });
  auto recording = std::make_shared<Recording>();
  for (int i = 0; i < kSinks; ++i) {
    logger.AddSink(RecordingEntry(recording, logging::CategoryLevelFilter(Category::kApi, Level::kError)));
  }
  EXPECT_TRUE(logger.ShouldLog(Category::kApi, Level::kError));
  done = true;
  reader.join();
  logger.Log(Category::kApi, Level::kError, "to every sink");
  // One Log reaches all 50 sinks that were added, so 50 records are stored.
  EXPECT_EQ(recording->Size(), std::size_t{kSinks});
}

TEST(LoggerThreads, LoggersComeAndGoWhileOtherThreadsLogAndBatch) {
  constexpr int kRounds = 60;
  std::vector<std::thread> threads;
  std::atomic<int> delivered{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&delivered] {
      for (int round = 0; round < kRounds; ++round) {
        // A fresh logger per round: destroyed ids reach every thread's
        // pending set, and each thread drops its batches for them.
        auto logger = usl::MakeShared<Logger>();
        logger->AddSink({AcceptAll(), usl::MakeUnique<logging::CallbackLogsink>(
                                          [&delivered](const logging::LogData&) { ++delivered; })});
        // The batch is declared after the logger, so it ends first, and both records must be
        // delivered before the logger is destroyed. The total is checked against 4 × 60 × 2 = 480.
        logging::LogBatchScope batch(*logger);
        logger->Log(Category::kNet, Level::kDebug, "in a batch");
        logger->Log(Category::kNet, Level::kDebug, "in a batch too");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(delivered.load(), kThreads * kRounds * 2);
}

TEST(UserLogQueueThreads, ProducersNeverBlockAndTheConsumerSeesEachThreadsMessagesInOrder) {
  auto recording = std::make_shared<Recording>();
  auto logger = usl::MakeShared<Logger>();
  logger->AddSink(RecordingEntry(recording, AcceptAll()));
  UserLogQueue queue(logger, 64);
  std::atomic<int> producers_left{kThreads};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int n = 0; n < kPerThread; ++n) queue.Log(2, Text(t, n));
      --producers_left;
    });
  }
  std::map<int, int> last;
  int received = 0;
  int warnings = 0;
  auto take = [&] {
    for (LoggerMessage message; queue.TryDequeue(message);) {
      // Level 3 is only ever the queue's discard warning here, since the producers log at level 2.
      if (message.level == 3) {
        EXPECT_EQ(message.message, UserLogQueue::kDiscardWarning);
        ++warnings;
        continue;
      }
      const auto [t, n] = ThreadAndNumber(std::string(message.message));
      auto found = last.find(t);
      if (found != last.end()) {
        // Numbers from one thread must only increase; gaps are allowed because full-queue messages
        // are dropped.
        EXPECT_GT(n, found->second) << "thread " << t;
      }
      last[t] = n;
      ++received;
    }
  };
  while (producers_left > 0) take();
  for (auto& producer : producers) producer.join();
  take();
  // Counts the producer messages that never came out of the queue.
  const int dropped = kThreads * kPerThread - received;
  // Into the empty queue: announces a drop that nothing announced yet.
  queue.Log(2, Text(kThreads, 0));
  take();

  EXPECT_EQ(recording->Size(), std::size_t{kThreads * kPerThread + 1});  // the logger saw all
  EXPECT_GE(dropped, 0);
  EXPECT_EQ(dropped > 0, warnings > 0) << dropped << " dropped, " << warnings << " warnings";
  // A drop is always followed by a warning before any later message. Each warning covers at least
  // one drop, so there are never more warnings than drops.
  EXPECT_LE(warnings, dropped);
}

// Every logging thread shares the queue's slots: more threads than the
// queue has blocks of 32 slots all get their messages queued, whether they
// log one after another (each thread still alive) or all at once.
TEST(UserLogQueueThreads, HoldsItsCapacityWhateverTheNumberOfLoggingThreads) {
  {
    UserLogQueue queue(usl::MakeShared<Logger>(), 256);
    std::vector<std::thread> threads;
    // -2 keeps every thread waiting. The main thread sets turn to t, thread t logs once, then sets
    // -1 so the main thread can check the queue.
    std::atomic<int> turn{-2};
    std::atomic<bool> done{false};
    constexpr int kSequential = 12;
    for (int t = 0; t < kSequential; ++t) {
      threads.emplace_back([&, t] {
        while (turn.load() != t) std::this_thread::yield();
        queue.Log(2, Text(t, 0));
        turn.store(-1);
        while (!done.load()) std::this_thread::yield();  // stays alive
      });
    }
    for (int t = 0; t < kSequential; ++t) {
      turn.store(t);
      while (turn.load() != -1) std::this_thread::yield();
      LoggerMessage message;
      ASSERT_TRUE(queue.TryDequeue(message)) << "thread " << t;
      EXPECT_EQ(message.level, 2);
      EXPECT_EQ(std::string(message.message), Text(t, 0));
      EXPECT_FALSE(queue.TryDequeue(message));
    }
    done.store(true);
    for (auto& thread : threads) thread.join();
  }
  {
    constexpr int kCapacity = 64;
    constexpr int kConcurrent = 16;  // eight times the queue's 2 blocks
    UserLogQueue queue(usl::MakeShared<Logger>(), kCapacity);
    std::vector<std::thread> threads;
    for (int t = 0; t < kConcurrent; ++t) {
      threads.emplace_back([&, t] {
        // 16 threads × 4 messages fill the 64 slots exactly, so nothing is dropped.
        for (int n = 0; n < kCapacity / kConcurrent; ++n) queue.Log(2, Text(t, n));
      });
    }
    for (auto& thread : threads) thread.join();
    std::map<int, int> next;
    int received = 0;
    for (LoggerMessage message; queue.TryDequeue(message); ++received) {
      ASSERT_EQ(message.level, 2) << "nothing was dropped, so no warning";
      const auto [t, n] = ThreadAndNumber(std::string(message.message));
      // Messages from one thread come out in the order that thread logged them.
      EXPECT_EQ(n, next[t]++) << "thread " << t;
    }
    EXPECT_EQ(received, kCapacity);
    // After a full drain with no drops, the next message is queued on its own, with no warning
    // ahead of it.
    queue.Log(2, "full no more");
    LoggerMessage message;
    ASSERT_TRUE(queue.TryDequeue(message));
    EXPECT_EQ(std::string(message.message), "full no more") << "no overflow to announce";
  }
}

}  // namespace
