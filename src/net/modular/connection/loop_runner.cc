/*
 * Starts one thread per task, all sharing the runner's running flag, or keeps the tasks for later.
 */
#include "net/modular/connection/loop_runner.h"

#include "foundation/thread.h"

namespace concurrency {

void LoopRunner::Run(std::uint64_t affinity_mask, LoopTask task) {
  if (!threaded_) {
    kept_.push_back(std::move(task));
    return;
  }
  threads_.push_back(::detail::ThreadAffinityThunk(
      affinity_mask, [running = running_, task = std::move(task)]() mutable {
        while (running->load(std::memory_order_acquire)) {
          if (!task()) break;
        }
        // Destroys the task's captured state on its own thread before the thread ends.
        task = LoopTask();
      }));
}

void LoopRunner::Stop() {
  running_->store(false, std::memory_order_release);
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  kept_.clear();
}

void LoopRunner::Reset() {
  LoopRunner old(threaded_);
  std::swap(old.threads_, threads_);
  std::swap(old.kept_, kept_);
  // The runner keeps the fresh true flag; old.Stop clears the former one and joins its threads.
  std::swap(old.running_, running_);
  old.Stop();
}

}  // namespace concurrency
