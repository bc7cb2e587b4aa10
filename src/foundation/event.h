#pragma once
// Events through which one thread wakes others: a flag with a mutex and a
// condition variable.
//
// Any thread may set, exchange, reset or wait. The flag changes and the
// broadcast happen under the mutex, so a waiter that returns may destroy the
// event at once (the setter no longer touches it). An event stays set until
// Reset; `ManualResetEvent` is the same type, named for the places that reset
// it and wait with a timeout.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace concurrency {

// Releases the lock, then wakes every waiter of the condition variable.
// Throws std::system_error when the lock owns no mutex.
inline void UnlockAndNotifyAll(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) {
  lock.unlock();
  cv.notify_all();
}

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() { Exchange(true); }

  // Sets the flag to value, wakes all waiters and returns the previous flag.
  bool Exchange(bool value = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool previous = set_;
    set_ = value;
    cv_.notify_all();
    return previous;
  }

  // Returns once the flag is set; the flag stays set.
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return set_; });
  }

  // Waits at most timeout_ns for the flag and returns it: true when set,
  // false on timeout. A timeout of 0 or less checks once.
  bool WaitFor(std::int64_t timeout_ns) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (timeout_ns <= 0) return set_;
    // Clamped so that now + timeout cannot overflow the clock's range.
    const auto now = std::chrono::steady_clock::now();
    const auto headroom = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::time_point::max() - now);
    const auto timeout = std::min(std::chrono::nanoseconds(timeout_ns), headroom);
    return cv_.wait_until(lock, now + timeout, [this] { return set_; });
  }

  // Clears the flag.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
  }

 private:
  bool set_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
};

using ManualResetEvent = Event;

}  // namespace concurrency

// The network stacks name the resettable event without its namespace.
using concurrency::ManualResetEvent;
