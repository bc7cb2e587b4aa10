#pragma once
// Threads of the library: `usl::jthread` (a standard thread with its own stop
// source, stopped and joined on destruction) and the start wrapper
// `detail::ThreadAffinityThunk`, which applies a caller-chosen processor
// affinity mask on the new thread before its body runs.
//
// A jthread object is owned by one thread at a time; its stop source and
// tokens may be used from any thread.

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "foundation/event.h"
#include "foundation/stop_token.h"

namespace usl {

// The one-shot result channel of the asynchronous calls.
template <class T>
using promise = std::promise<T>;

class jthread {
 public:
  jthread() noexcept : source_(nostopstate) {}

  // Starts f(args...), or f(token, args...) when f takes this thread's stop
  // token first.
  template <class F, class... Args>
    requires(!std::is_same_v<std::remove_cvref_t<F>, jthread>)
  explicit jthread(F&& f, Args&&... args)
      : source_(), thread_(Start(source_, std::forward<F>(f), std::forward<Args>(args)...)) {}

  jthread(const jthread&) = delete;
  jthread& operator=(const jthread&) = delete;
  jthread(jthread&& other) noexcept = default;
  jthread& operator=(jthread&& other) noexcept {
    if (this != &other) {
      StopAndJoin();
      source_ = std::move(other.source_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }
  // Requests stop and joins when joinable; the stop source goes afterwards.
  ~jthread() { StopAndJoin(); }

  bool joinable() const noexcept { return thread_.joinable(); }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }

  stop_source get_stop_source() const noexcept { return source_; }
  stop_token get_stop_token() const noexcept { return source_.get_token(); }
  bool request_stop() { return source_.request_stop(); }

 private:
  template <class F, class... Args>
  static std::thread Start(const stop_source& source, F&& f, Args&&... args) {
    if constexpr (std::is_invocable_v<std::decay_t<F>, stop_token, std::decay_t<Args>...>)
      return std::thread(std::forward<F>(f), source.get_token(), std::forward<Args>(args)...);
    else
      return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
  }

  void StopAndJoin() {
    if (thread_.joinable()) {
      source_.request_stop();
      thread_.join();
    }
  }

  stop_source source_;
  std::thread thread_;
};

}  // namespace usl

namespace detail {

// Sets the calling thread's processor affinity to mask (bit i = processor i);
// a mask of 0 leaves the affinity unchanged and makes no system call. The
// system's result is ignored.
void ApplyThreadAffinity(std::uint64_t mask);

// How many affinity system calls ApplyThreadAffinity has made in this process.
std::uint64_t AffinitySystemCallCount();

// Start record of a thread: mask and body, owned by the new thread from its
// first instruction and released (process heap) when the body returns.
struct ThreadStartRecord {
  virtual ~ThreadStartRecord() = default;
  virtual void RunBody() = 0;

  std::uint64_t mask = 0;
  concurrency::Event* started = nullptr;  // the creator's; valid until set
};

template <class Body>
struct ThreadStartRecordOf final : ThreadStartRecord {
  explicit ThreadStartRecordOf(Body&& b) : body(std::move(b)) {}
  void RunBody() override { std::invoke(body); }
  Body body;
};

// Starts a thread for the record and returns once the thread has started and
// taken the record over.
std::thread StartThread(std::unique_ptr<ThreadStartRecord> record);

// Starts a standard thread that applies the affinity mask to itself and then
// runs body(); returns once the new thread has taken the body over.
template <class Body>
std::thread ThreadAffinityThunk(std::uint64_t mask, Body&& body) {
  auto record = std::make_unique<ThreadStartRecordOf<std::decay_t<Body>>>(
      std::decay_t<Body>(std::forward<Body>(body)));
  record->mask = mask;
  return StartThread(std::move(record));
}

}  // namespace detail
