// Hand-off through a bounded blocking queue: P producer threads push items to
// one consumer thread. Our queue (lock-free queue between two semaphores) runs
// next to the same hand-off built from the concurrentqueue package's blocking
// queue, bounded by the package's own semaphore for space.

#include <benchmark/benchmark.h>
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <concurrentqueue/lightweightsemaphore.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "foundation/blocking_queue.h"

namespace {

// Each iteration moves 65536 items; with 4 producers, each one puts 16384.
constexpr std::int64_t kItemsPerIteration = 1 << 16;

// Gives both queues the same Put/Take shape so that HandOff can drive either one.
class OurBoundedQueue {
 public:
  explicit OurBoundedQueue(std::int64_t bound) : queue_(bound) {}
  void Put(std::uint64_t value) { queue_.Enqueue(value); }
  std::uint64_t Take() {
    std::uint64_t value = 0;
    queue_.Dequeue(value);
    return value;
  }

 private:
  concurrency::BlockingQueue<std::uint64_t> queue_;
};

class PackageBoundedQueue {
 public:
  // The space semaphore starts at the bound. Put takes one unit before enqueuing and Take returns
  // one after dequeuing, so at most `bound` items are ever waiting.
  explicit PackageBoundedQueue(std::int64_t bound) : space_(static_cast<moodycamel::LightweightSemaphore::ssize_t>(bound)) {}
  void Put(std::uint64_t value) {
    // Retries until wait succeeds; Put does not enqueue before it holds a unit of space.
    while (!space_.wait()) {
    }
    queue_.enqueue(value);
  }
  std::uint64_t Take() {
    std::uint64_t value = 0;
    // Blocks until an item is there.
    queue_.wait_dequeue(value);
    space_.signal();
    return value;
  }

 private:
  moodycamel::BlockingConcurrentQueue<std::uint64_t> queue_;
  moodycamel::LightweightSemaphore space_;
};

// Args: producers, bound.
template <class Queue>
void HandOff(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  Queue queue(state.range(1));
  // total drops any remainder of the division, so the consumer takes exactly as many items as the
  // producers put.
  const std::int64_t per_producer = kItemsPerIteration / producers;
  const std::int64_t total = per_producer * producers;
  for (auto _ : state) {
    // Producer threads are created and joined inside each iteration, so their start-up is part of
    // the measured time.
    std::vector<std::thread> threads;
    threads.reserve(producers);
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (std::int64_t i = 0; i < per_producer; ++i) queue.Put(static_cast<std::uint64_t>(i));
      });
    }
    std::uint64_t sum = 0;
    // The benchmark thread is the one consumer; it takes all items before joining the producers.
    for (std::int64_t i = 0; i < total; ++i) sum += queue.Take();
    benchmark::DoNotOptimize(sum);
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * total);
}

// Four shapes: 1 or 4 producers, each with bound 8 or 1024. Real time is used because the
// producers work on other threads.
void Shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"producers", "bound"});
  for (int producers : {1, 4})
    for (int bound : {8, 1024}) b->Args({producers, bound});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(HandOff<OurBoundedQueue>)->Name("bounded_queue_handoff/ours")->Apply(Shapes);
BENCHMARK(HandOff<PackageBoundedQueue>)->Name("bounded_queue_handoff/peer")->Apply(Shapes);

}  // namespace
