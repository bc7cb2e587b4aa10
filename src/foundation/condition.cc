#include "foundation/condition.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace concurrency {

void Condition::WaitOnce(std::unique_lock<std::mutex>& lock, std::int64_t timeout_ns) {
  // Read under the mutex: a notifier that changes the state after this
  // thread lets the mutex go also changes the word, and the kernel, finding
  // it changed, does not put this thread to sleep.
  const std::uint32_t seen = sequence_.load(std::memory_order_seq_cst);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  lock.unlock();
  struct timespec timeout;
  const struct timespec* limit = nullptr;
  if (timeout_ns >= 0) {
    timeout.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
    timeout.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
    limit = &timeout;
  }
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&sequence_), FUTEX_WAIT_PRIVATE, seen, limit,
          nullptr, 0);
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  lock.lock();
}

void Condition::WakeAll() {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&sequence_), FUTEX_WAKE_PRIVATE, INT_MAX,
          nullptr, nullptr, 0);
}

}  // namespace concurrency
