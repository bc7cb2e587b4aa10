/*
 * Keeps frame samples in a ring and runs a background thread that trains zstd dictionaries on
 * them. The thread waits for enough samples, then repeats three steps: TakeSamples stops the
 * feeder and compacts a possibly wrapped ring into one span, training reads that span, and Reset
 * reopens the sampler. Each result reaches PublishResult on the training thread, which swaps the
 * shared dictionary under the trainer's mutex.
 */
#include "net/modular/protocol/dictionary_trainer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <random>

namespace shunt {
namespace {

// 0 → 2, k → k + 1, and after 255 the ids start again at 2.
std::uint32_t NextDictionaryId(std::uint32_t id) { return id == 0 || id >= 255 ? 2 : id + 1; }

}  // namespace

FrameSampler::FrameSampler(std::uint64_t sample_buffer_bytes, std::uint64_t minimum_samples,
                           std::uint64_t sampler_limit, std::uint32_t seed)
    : minimum_samples_(minimum_samples),
      sampler_limit_(sampler_limit),
      ring_(sample_buffer_bytes),
      engine_(seed) {
  index_.reserve(5 * minimum_samples);
}

FrameSampler::Samples FrameSampler::TakeSamples() {
  {
    std::lock_guard lock(mutex_);
    // Cleared under the mutex, so no feeder write overlaps the compaction below, which runs
    // without the lock.
    accepting_ = false;
  }
  Samples samples;
  if (index_.empty()) return samples;
  samples.sizes.reserve(index_.size());

  // Records ascend up to the wrap, where the newer samples restart lower.
  const unsigned char* first = index_.front().data;
  // Records up to the wrap lie at or above the first record's address and newer ones lie below it,
  // so this binary search finds the first newer record; without a wrap it returns end.
  const Record* wrap = std::partition_point(index_.begin() + 1, index_.end(),
                                            [first](const Record& r) { return r.data >= first; });
  const auto part_bytes = [](const Record* from, const Record* to) {
    std::size_t total = 0;
    for (const Record* r = from; r != to; ++r) total += r->size;
    return total;
  };
  const std::size_t older = part_bytes(index_.begin(), wrap);
  const std::size_t newer = part_bytes(wrap, index_.end());
  unsigned char* start = index_.front().data;
  // Moves the smaller part beside the larger one: with 100 older bytes at 900 and 300 newer at 0,
  // the older bytes go to 300 and the range starts at 0, holding 400 bytes.
  if (wrap != index_.end()) {
    unsigned char* newer_start = wrap->data;
    unsigned char* older_start = index_.front().data;
    if (older < newer) {
      std::memmove(newer_start + newer, older_start, older);
      start = newer_start;
    } else {
      std::memmove(older_start - newer, newer_start, newer);
      start = older_start - newer;
    }
  }
  for (const Record* r = wrap; r != index_.end(); ++r) samples.sizes.push_back(r->size);
  for (const Record* r = index_.begin(); r != wrap; ++r) samples.sizes.push_back(r->size);
  samples.bytes = {start, older + newer};
  // The records point at bytes that may have just moved, so they go; the feeder adds nothing more
  // until Reset sets accepting again.
  index_.clear();
  return samples;
}

void FrameSampler::Reset() {
  std::lock_guard lock(mutex_);
  index_.clear();
  observed_.exchange(0);
  second_counter_ = 0;
  accepting_ = true;
}

void RunDictionaryTraining(usl::stop_token token, DictionaryTrainingParameters parameters,
                           FrameSampler* sampler, DictionaryTrainingCallback done) {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;
  // The flag is set under the mutex the waits use, so a stop between the predicate check and the
  // sleep still wakes the waiter.
  usl::stop_callback on_stop(token, [&] {
    std::lock_guard lock(mutex);
    stopped = true;
    wake.notify_all();
  });
  // True when the wait ended by a stop request.
  const auto wait = [&](std::int64_t interval_ms) {
    // A negative interval becomes zero, so the wait only checks the stop flag.
    const auto deadline =
        std::chrono::system_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(interval_ms, 0));
    std::unique_lock lock(mutex);
    wake.wait_until(lock, deadline, [&] { return stopped; });
    return stopped;
  };
  // Starting from 0 makes the first id 2.
  parameters.training.dictionary_id = 0;

  while (sampler->ObservedCount() < sampler->minimum_samples()) {
    if (wait(parameters.poll_interval_ms)) return;
  }
  for (;;) {
    FrameSampler::Samples samples = sampler->TakeSamples();
    parameters.training.dictionary_id = NextDictionaryId(parameters.training.dictionary_id);
    Result<compression::ZstdDictionary> result =
        compression::TrainZstdDictionary(parameters.training, samples.bytes, samples.sizes);
    // Comes only after training, because the samples' span points into the ring that the feeder
    // overwrites once it is accepting again.
    sampler->Reset();
    done(std::move(result));
    if (wait(parameters.retrain_interval_ms)) return;
  }
}

DictionaryTrainer::DictionaryTrainer(const std::optional<DictionaryTrainerSettings>& settings,
                                     std::shared_ptr<logging::Logger> logger)
    : logger_(std::move(logger)),
      sampler_(settings ? settings->sample_buffer_bytes : 0,
               settings ? settings->minimum_samples : 0, settings ? settings->sampler_limit : 0,
               std::random_device()()) {
  if (!settings) return;
  DictionaryTrainingParameters parameters;
  parameters.retrain_interval_ms = settings->retrain_interval_ms;
  parameters.poll_interval_ms = settings->poll_interval_ms;
  parameters.training = {0, settings->compression_level, settings->dictionary_capacity};
  // The callback uses this; the destructor's body joins the thread before any member is destroyed.
  thread_ = usl::jthread(RunDictionaryTraining, parameters, &sampler_,
                         DictionaryTrainingCallback([this](Result<compression::ZstdDictionary> result) {
                           PublishResult(std::move(result));
                         }));
}

DictionaryTrainer::~DictionaryTrainer() {
  thread_ = usl::jthread();  // requests stop and joins
}

std::shared_ptr<const compression::ZstdDictionary> DictionaryTrainer::CurrentDictionary() const {
  std::lock_guard lock(mutex_);
  // The caller's copy keeps the dictionary alive across later publishes.
  return current_;
}

void DictionaryTrainer::PublishResult(Result<compression::ZstdDictionary> result) {
  const logging::Categories category(logging::Category::kNetStatus);
  // A failed training is only logged, and the previous dictionary stays current.
  if (result.HasError()) {
    if (logger_ && logger_->ShouldLog(category, logging::Level::kError)) {
      usl::string message("dictionary training failed, ");
      message.append(result.Error().message);
      logger_->Write(category, logging::Level::kError, message);
    }
    return;
  }
  if (logger_) logger_->Log(category, logging::Level::kInfo, "trained new dictionary");
  std::shared_ptr<const compression::ZstdDictionary> dictionary =
      usl::MakeShared<compression::ZstdDictionary>(std::move(result).Value());
  std::lock_guard lock(mutex_);
  // current_raw_ is stored with release order, so an acquiring load of it sees a fully built
  // dictionary.
  current_ = dictionary;
  current_raw_.store(dictionary.get(), std::memory_order_release);
}

}  // namespace shunt
