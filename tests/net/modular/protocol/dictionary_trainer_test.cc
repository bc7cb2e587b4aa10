// Dictionary training: the sampler's ring compaction, the training thread's
// waits, ids and stop, and the trainer's publication and log lines. Threads
// run for milliseconds; every wait is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/modular/protocol/dictionary_trainer.h"
#include "support/log_capture.h"

namespace shunt {

// Feeds samples by the sampler's rules: back to back, a sample that does not
// fit at the end goes whole to the ring's start, overwritten samples' records
// are dropped, at most 5 × minimum_samples records (the oldest go first).
class FrameSamplerFeeder {
 public:
  explicit FrameSamplerFeeder(FrameSampler& sampler) : s_(sampler) {}

  bool Add(const std::string& sample) {
    std::lock_guard lock(s_.mutex_);
    if (!s_.accepting_ || sample.size() > s_.ring_.size() || sample.empty()) return false;
    unsigned char* ring = s_.ring_.data();
    unsigned char* at = s_.index_.empty() ? ring : s_.index_.back().data + s_.index_.back().size;
    if (at + sample.size() > ring + s_.ring_.size()) at = ring;
    unsigned char* end = at + sample.size();
    while (!s_.index_.empty() && s_.index_.front().data < end &&
           s_.index_.front().data + s_.index_.front().size > at) {
      s_.index_.drop_front(1);
    }
    const std::size_t limit = std::max<std::uint64_t>(5 * s_.minimum_samples_, 1);
    if (s_.index_.size() >= limit) s_.index_.drop_front(1);
    std::memcpy(at, sample.data(), sample.size());
    s_.index_.push_back({at, sample.size()});
    s_.observed_.fetch_add(1);
    return true;
  }

 private:
  FrameSampler& s_;
};

namespace {

using compression::ZstdDictionary;

std::string Sample(unsigned i) {
  std::mt19937 engine(i);
  return "{\"entity_id\":" + std::to_string(engine() % 100000) +
         ",\"component\":\"position\",\"x\":" + std::to_string(engine() % 1000) +
         ",\"y\":" + std::to_string(engine() % 1000) + ",\"name\":\"entity-" +
         std::to_string(i % 37) + "\"}";
}

void FeedSamples(FrameSampler& sampler, unsigned count, unsigned seed) {
  FrameSamplerFeeder feeder(sampler);
  for (unsigned i = 0; i < count; ++i) ASSERT_TRUE(feeder.Add(Sample(seed + i)));
}

template <class Predicate>
bool WaitFor(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(240)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(FrameSampler, CompactsAWrappedRingNewerSamplesFirst) {
  struct Case {
    const char* name;
    std::vector<std::size_t> feed;      // sample sizes, each filled with its own letter
    std::vector<std::size_t> expected;  // taken sizes, in order
    std::string expected_letters;       // first letter of each taken sample
  };
  const Case cases[] = {
      {"no wrap", {10, 20, 30}, {10, 20, 30}, "abc"},
      // a(40) b(20) c(30) then d(25) wraps over a: newer part d is shorter.
      {"newer shorter", {40, 20, 30, 25}, {25, 20, 30}, "dbc"},
      // e(10) and f(12) follow d; f overwrites b: older part c is shorter.
      {"older shorter", {40, 20, 30, 25, 10, 12}, {25, 10, 12, 30}, "defc"},
  };
  for (const Case& c : cases) {
    FrameSampler sampler(100, 4, 0, 1);
    FrameSamplerFeeder feeder(sampler);
    std::vector<std::string> samples;
    for (std::size_t i = 0; i < c.feed.size(); ++i) {
      samples.push_back(std::string(c.feed[i], static_cast<char>('a' + i)));
      ASSERT_TRUE(feeder.Add(samples.back())) << c.name;
    }
    FrameSampler::Samples taken = sampler.TakeSamples();
    EXPECT_EQ(std::vector<std::uint64_t>(taken.sizes.begin(), taken.sizes.end()),
              std::vector<std::uint64_t>(c.expected.begin(), c.expected.end()))
        << c.name;
    std::string expected_bytes;
    for (char letter : c.expected_letters) expected_bytes += samples[letter - 'a'];
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(taken.bytes.data()), taken.bytes.size()),
              expected_bytes)
        << c.name;
    EXPECT_FALSE(feeder.Add("late")) << c.name;  // not accepting until Reset
    sampler.Reset();
    EXPECT_EQ(sampler.ObservedCount(), 0u);
    EXPECT_TRUE(feeder.Add("again")) << c.name;
    EXPECT_TRUE(sampler.TakeSamples().bytes.size() == 5) << c.name;
  }
}

// Runs the training thread body on its own thread; results land in a list.
struct TrainingRun {
  std::mutex mutex;
  std::vector<Result<ZstdDictionary>> results;
  std::function<void()> after_result;  // runs on the training thread
  usl::jthread thread;

  void Start(FrameSampler& sampler, std::int64_t poll_ms, std::int64_t retrain_ms) {
    DictionaryTrainingParameters parameters{retrain_ms, poll_ms, {0, 3, 4096}};
    thread = usl::jthread(RunDictionaryTraining, parameters, &sampler,
                          DictionaryTrainingCallback([this](Result<ZstdDictionary> result) {
                            {
                              std::lock_guard lock(mutex);
                              results.push_back(std::move(result));
                            }
                            if (after_result) after_result();
                          }));
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return results.size();
  }
};

TEST(DictionaryTraining, StopWhileWaitingForSamplesTrainsNothing) {
  FrameSampler sampler(1 << 16, 50, 0, 1);
  FeedSamples(sampler, 10, 0);
  TrainingRun run;
  run.Start(sampler, 1, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  run.thread = usl::jthread();  // stop and join
  EXPECT_EQ(run.count(), 0u);
}

TEST(DictionaryTraining, TrainsOnceEnoughSamplesArriveWithIdsTwoThreeAndOn) {
  FrameSampler sampler(1 << 18, 1000, 0, 1);
  TrainingRun run;
  unsigned round = 0;
  // Each round feeds the next one's samples right after the sampler's reset.
  run.after_result = [&] { FeedSamples(sampler, 1000, 1000 * ++round); };
  run.Start(sampler, 1, 1);
  FeedSamples(sampler, 999, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(run.count(), 0u);
  FeedSamples(sampler, 1, 999);
  ASSERT_TRUE(WaitFor([&] { return run.count() >= 3; }));
  run.thread = usl::jthread();
  std::lock_guard lock(run.mutex);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_FALSE(run.results[i].HasError()) << i << ": " << run.results[i].Error().message;
    EXPECT_EQ(run.results[i].Value().id(), 2 + i);
  }
}

TEST(DictionaryTrainer, WithoutSettingsStaysIdle) {
  test_support::LogCapture log;
  DictionaryTrainer trainer(std::nullopt, log.shared_logger());
  EXPECT_FALSE(trainer.running());
  EXPECT_EQ(trainer.CurrentDictionary(), nullptr);
  EXPECT_TRUE(trainer.sampler().TakeSamples().bytes.empty());
}

DictionaryTrainerSettings TrainerSettings(std::uint32_t minimum_samples) {
  DictionaryTrainerSettings settings;
  settings.sample_buffer_bytes = 1 << 18;
  settings.minimum_samples = minimum_samples;
  settings.poll_interval_ms = 1;
  settings.retrain_interval_ms = 60000;
  settings.compression_level = 3;
  settings.dictionary_capacity = 4096;
  return settings;
}

TEST(DictionaryTrainer, WithNoMinimumTrainsAtOnceOnNothingAndLogsTheFailure) {
  test_support::LogCapture log;
  DictionaryTrainer trainer(TrainerSettings(0), log.shared_logger());
  EXPECT_TRUE(trainer.running());
  ASSERT_TRUE(WaitFor([&] { return log.Contains("dictionary training failed"); }));
  EXPECT_TRUE(log.Contains("Error dictionary training failed, error training dictionary, "));
  EXPECT_EQ(trainer.CurrentDictionary(), nullptr);
}

TEST(DictionaryTrainer, PublishesWhatItTrained) {
  test_support::LogCapture log;
  DictionaryTrainer trainer(TrainerSettings(1000), log.shared_logger());
  FeedSamples(trainer.sampler(), 1000, 0);
  ASSERT_TRUE(WaitFor([&] { return trainer.CurrentDictionary() != nullptr; }));
  std::shared_ptr<const ZstdDictionary> dictionary = trainer.CurrentDictionary();
  EXPECT_EQ(dictionary->id(), 2u);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Info trained new dictionary"});
}

}  // namespace
}  // namespace shunt
