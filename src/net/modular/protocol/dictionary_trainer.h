#pragma once
// Background zstd dictionary training: a sampler of frames and, when
// settings are given, one thread that waits for enough samples, trains a
// dictionary, publishes it, and retrains at a fixed interval for as long as
// the trainer lives.
//
// The sampler is fed from outside (no component of the library feeds it). A
// feeder must take the sampler's mutex, add nothing while the accepting flag
// is clear, store samples back to back in the ring (a sample that does not fit
// at the end goes whole to the ring's start; after Reset storage starts at the
// ring's start again), drop the index records of samples it overwrites, append
// one {pointer, length} record per sample (at most 5 × minimum_samples) and
// raise the observed count atomically. TakeSamples clears the accepting flag
// and then compacts the ring without the mutex, until Reset.
//
// The published dictionary is read by copying the shared pointer under the
// trainer's mutex (CurrentDictionary); it is immutable and may be used from
// any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/function.h"
#include "foundation/result.h"
#include "foundation/small_devector.h"
#include "foundation/stop_token.h"
#include "foundation/thread.h"
#include "logging/logger.h"
#include "net/modular/protocol/zstd_dictionary.h"

namespace shunt {

struct DictionaryTrainerSettings {
  std::uint64_t sample_buffer_bytes = 0;
  std::uint64_t sampler_limit = 0;
  std::uint32_t minimum_samples = 0;
  std::uint32_t poll_interval_ms = 0;
  std::uint32_t retrain_interval_ms = 0;
  std::int32_t compression_level = 0;
  std::uint64_t dictionary_capacity = 0;
};

struct DictionaryTrainingParameters {
  std::int64_t retrain_interval_ms = 0;
  std::int64_t poll_interval_ms = 0;
  compression::ZstdTrainingParameters training;
};

class FrameSampler {
 public:
  struct Record {
    unsigned char* data;
    std::size_t size;
  };
  struct Samples {
    std::span<const unsigned char> bytes;  // into the ring, valid until Reset
    std::vector<std::uint64_t, usl::allocator<std::uint64_t>> sizes;
  };

  FrameSampler(std::uint64_t sample_buffer_bytes, std::uint64_t minimum_samples,
               std::uint64_t sampler_limit, std::uint32_t seed);
  FrameSampler(const FrameSampler&) = delete;
  FrameSampler& operator=(const FrameSampler&) = delete;

  // Stops accepting and returns the samples as one contiguous range, the
  // newer samples first when the ring wrapped, with their lengths in the same
  // order. The training thread's call; the feeder waits for Reset.
  Samples TakeSamples();
  // Empties the index, zeroes the counters and accepts again.
  void Reset();
  std::uint64_t ObservedCount() const { return observed_.load(std::memory_order_acquire); }
  std::uint64_t minimum_samples() const { return minimum_samples_; }

 private:
  friend class FrameSamplerFeeder;  // a feeder that keeps the rules above

  std::uint64_t minimum_samples_;
  std::uint64_t sampler_limit_;
  usl::small_devector<unsigned char, 0> ring_;
  usl::small_devector<Record, 0> index_;
  std::mutex mutex_;
  std::mt19937_64 engine_;
  std::uniform_real_distribution<float> distribution_{0.0f, 1.0f};
  std::atomic<std::uint64_t> observed_{0};
  std::uint64_t second_counter_ = 0;
  bool accepting_ = true;
};

using DictionaryTrainingCallback =
    usl::unique_function<void(Result<compression::ZstdDictionary>)>;

// The training thread's body: waits (polling every poll interval) until the
// sampler observed minimum_samples frames, then trains every retrain interval
// with ids 2, 3, ... 255, 2, ...; each result goes to `done`. Returns at the
// first wait after a stop request, without training when it is still waiting
// for samples.
void RunDictionaryTraining(usl::stop_token token, DictionaryTrainingParameters parameters,
                           FrameSampler* sampler, DictionaryTrainingCallback done);

class DictionaryTrainer {
 public:
  // Without settings the sampler is empty and no thread starts.
  DictionaryTrainer(const std::optional<DictionaryTrainerSettings>& settings,
                    std::shared_ptr<logging::Logger> logger);
  // Stops and joins the thread.
  ~DictionaryTrainer();
  DictionaryTrainer(const DictionaryTrainer&) = delete;
  DictionaryTrainer& operator=(const DictionaryTrainer&) = delete;

  FrameSampler& sampler() { return sampler_; }
  std::shared_ptr<const compression::ZstdDictionary> CurrentDictionary() const;
  bool running() const { return thread_.joinable(); }

  // The training thread's completion: logs and, on success, publishes.
  void PublishResult(Result<compression::ZstdDictionary> result);

 private:
  std::shared_ptr<logging::Logger> logger_;
  FrameSampler sampler_;
  mutable std::mutex mutex_;
  std::atomic<const compression::ZstdDictionary*> current_raw_{nullptr};
  std::shared_ptr<const compression::ZstdDictionary> current_;
  usl::jthread thread_;  // last: joined before the rest goes
};

}  // namespace shunt
