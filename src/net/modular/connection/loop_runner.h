#pragma once
// concurrency::LoopRunner: runs the runtime's loop tasks, one thread per task,
// each thread calling its task again and again until the runner stops or the
// task returns false. A runner made without threads keeps the tasks instead,
// for an embedding program (or the runtime's shutdown) to run.
//
// The running flag is an atomic shared with every thread of the runner; Stop
// clears it and joins, so it takes effect when each thread's current pass
// returns. Run, Stop and Reset belong to the runner's owner and must not be
// called from one of the runner's own threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/function.h"

namespace concurrency {

using LoopTask = usl::unique_function<bool()>;

namespace detail {

// A loop task from a callable: a bool result says whether to go on, a
// callable that returns nothing always goes on.
template <class F>
struct invoke_t {
  F f;
  bool operator()() {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      std::invoke(f);
      return true;
    } else {
      return static_cast<bool>(std::invoke(f));
    }
  }
};
template <class F>
invoke_t(F) -> invoke_t<F>;

}  // namespace detail

template <class F>
LoopTask MakeLoopTask(F&& f) {
  return LoopTask(detail::invoke_t<std::decay_t<F>>{std::forward<F>(f)});
}

class LoopRunner {
 public:
  explicit LoopRunner(bool threaded = true) : threaded_(threaded) {}
  ~LoopRunner() { Stop(); }
  LoopRunner(const LoopRunner&) = delete;
  LoopRunner& operator=(const LoopRunner&) = delete;

  // Threaded: starts a thread that applies the affinity mask (0 leaves it
  // unchanged) and then loops the task. Otherwise keeps the task.
  void Run(std::uint64_t affinity_mask, LoopTask task);
  // Clears the running flag, joins the threads in start order and drops the
  // kept tasks.
  void Stop();
  // Leaves the runner empty, running and ready for new tasks, after stopping
  // what it held.
  void Reset();

  bool threaded() const { return threaded_; }
  std::size_t thread_count() const { return threads_.size(); }
  std::size_t kept_task_count() const { return kept_.size(); }
  LoopTask& kept_task(std::size_t index) { return kept_[index]; }

 private:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  static Flag NewFlag() { return usl::MakeShared<std::atomic<bool>>(true); }

  bool threaded_;
  std::vector<std::thread, usl::allocator<std::thread>> threads_;
  std::vector<LoopTask, usl::allocator<LoopTask>> kept_;
  Flag running_ = NewFlag();
};

// A task that runs kept task `index` of a runner without threads once per
// pass and always goes on: how the runtime's shutdown keeps such tasks
// running on temporary threads. The kept runner outlives the task.
inline LoopTask MakeKeptTaskPass(LoopRunner& kept, std::size_t index) {
  return MakeLoopTask([&kept, index] { (void)kept.kept_task(index)(); });
}

}  // namespace concurrency
