#pragma once
// A condition variable for std::mutex that sleeps on a futex word.
//
// NotifyAll bumps the word and enters the kernel only when a thread waits.
// A woken waiter takes the mutex back as an ordinary lock, so that its next
// unlock makes no system call; the C library's condition variable takes it
// back marked as contended, which costs the waiter a wake-up system call on
// the first unlock after every wait. Each wait takes a predicate and returns
// only once it holds (or at its timeout). Any thread may notify, with or
// without the mutex; the mutex must guard the state that the predicate reads.
// Notify only while the condition exists (its waiters returning may let the
// owner destroy it). At most 2^32 - 1 threads wait on one condition at once.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

namespace concurrency {

class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Wakes every thread waiting now.
  void NotifyAll() {
    sequence_.fetch_add(1, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) != 0) WakeAll();
  }

  // One sleep: until a notification after the call, or a spurious wake-up;
  // `lock` holds the mutex on entry and exit.
  void Wait(std::unique_lock<std::mutex>& lock) { WaitOnce(lock, kNoTimeout); }

  // Waits until the predicate holds; `lock` holds the mutex on entry and exit.
  template <class Predicate>
  void Wait(std::unique_lock<std::mutex>& lock, Predicate predicate) {
    while (!predicate()) WaitOnce(lock, kNoTimeout);
  }

  // Waits until the predicate holds or `timeout` has passed on the real
  // steady clock (as std::condition_variable::wait_for); returns the
  // predicate's last value.
  template <class Predicate>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds timeout,
               Predicate predicate) {
    if (timeout.count() <= 0) return predicate();
    const std::int64_t now = NowNs();
    // Clamped so that the deadline cannot overflow.
    const std::int64_t deadline_ns =
        now + std::min<std::int64_t>(timeout.count(), std::numeric_limits<std::int64_t>::max() - now);
    while (!predicate()) {
      const std::int64_t left = deadline_ns - NowNs();
      if (left <= 0) return predicate();
      WaitOnce(lock, left);
    }
    return true;
  }

 private:
  static constexpr std::int64_t kNoTimeout = -1;

  static std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // One sleep: until a notification after the call, `timeout_ns` (none when
  // negative) or a spurious wake-up.
  void WaitOnce(std::unique_lock<std::mutex>& lock, std::int64_t timeout_ns);
  void WakeAll();

  std::atomic<std::uint32_t> sequence_{0};
  std::atomic<std::uint32_t> waiters_{0};
};

}  // namespace concurrency
