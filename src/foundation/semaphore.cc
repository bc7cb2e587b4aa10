#include "foundation/semaphore.h"

#include <algorithm>
#include <chrono>

#include "foundation/clock.h"

namespace concurrency {
namespace {

// How long an acquirer polls for a permit before it sleeps. Measured on the
// real steady clock: the spin is a cost trade-off, not a timeout, so a test
// clock must not stretch it.
constexpr std::int64_t kSpinNs = 1000;

// Upper bound of one timed sleep, so that adding it to the clock never
// overflows; a longer deadline is reached through several sleeps.
constexpr std::uint64_t kMaxSleepSliceNs = std::uint64_t{3600} * 1000000000u;

std::int64_t RealSteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Semaphore::Wake(std::int64_t n) {
  // Taking the mutex once orders this wake after any sleeper's check of the
  // counter: a thread between its check and its sleep holds the mutex, so it
  // either sees the new count or is already asleep when the signal comes.
  { std::lock_guard<std::mutex> lock(mutex_); }
  if (n == 1)
    cv_.notify_one();
  else
    cv_.notify_all();
}

std::int64_t Semaphore::GiveBackExcess(std::int64_t n, std::uint64_t previous) {
  const std::uint64_t over =
      previous + static_cast<std::uint64_t>(n) - static_cast<std::uint64_t>(capacity_);
  const std::int64_t excess =
      static_cast<std::int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), over));
  used_.fetch_sub(excess);
  // The permits this thread briefly counted as used may have turned away
  // another acquirer that has gone to sleep since.
  if (waiters_.load() > 0) Wake(excess);
  return n - excess;
}

std::int64_t Semaphore::AcquireSlow(std::int64_t n, std::uint64_t previous,
                                    std::uint64_t deadline_ns) {
  bool shutdown_seen = false;
  for (;;) {
    const std::int64_t taken = GiveBackExcess(n, previous);
    if (taken > 0) return taken;
    if (shutdown_seen) return 0;

    // Poll briefly: a permit freed within a microsecond is cheaper to catch
    // here than through a sleep and a wake-up.
    bool woken = false;
    const std::int64_t spin_start = RealSteadyNs();
    for (;;) {
      if (shutdown_.load() != 0) {
        shutdown_seen = true;
        woken = true;
        break;
      }
      if (AnyFree()) {
        woken = true;
        break;
      }
      const std::int64_t now = RealSteadyNs();
      if (now - spin_start >= kSpinNs || now < spin_start) break;
    }

    if (!woken) {
      std::unique_lock<std::mutex> lock(mutex_);
      waiters_.fetch_add(1);
      const auto ready = [this] { return AnyFree() || shutdown_.load() != 0; };
      bool timed_out = false;
      if (deadline_ns == kNoDeadline) {
        cv_.wait(lock, ready);
      } else {
        while (!ready()) {
          const std::uint64_t now = SteadyNowNs();
          if (now >= deadline_ns) {
            timed_out = true;
            break;
          }
          const std::uint64_t slice = std::min(deadline_ns - now, kMaxSleepSliceNs);
          cv_.wait_for(lock, std::chrono::nanoseconds(static_cast<std::int64_t>(slice)));
        }
      }
      waiters_.fetch_sub(1);
      shutdown_seen = shutdown_.load() != 0;
      if (timed_out) return 0;
    }

    previous = static_cast<std::uint64_t>(used_.fetch_add(n));
    if (Fits(previous, n)) return n;
  }
}

void Semaphore::Shutdown() {
  if (shutdown_.load() != 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_.store(1);
  }
  cv_.notify_all();
}

}  // namespace concurrency
