#include "foundation/semaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "foundation/clock.h"

namespace concurrency {
namespace {

// How long an acquirer polls for a permit before it sleeps. Measured on the
// real steady clock: the spin is a cost trade-off, not a timeout, so a test
// clock must not stretch it.
constexpr std::int64_t kSpinNs = 10000;

// Upper bound of one timed sleep, so that adding it to the clock never
// overflows; a longer deadline is reached through several sleeps.
constexpr std::uint64_t kMaxSleepSliceNs = std::uint64_t{3600} * 1000000000u;

std::int64_t RealSteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected,
               const struct timespec* timeout) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout,
          nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>* word, std::int64_t n) {
  const int count = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

}  // namespace

void Semaphore::Wake(std::int64_t n) {
  // Issue tokens for the waiters that no wake is on its way to yet, n at
  // most. A waiter takes a token each time it looks at the counter, after
  // reading the epoch: a waiter that read the epoch before this bump sees it
  // changed and looks again, and one that reads it after takes the token
  // and then sees the permit; so a token never stands for a waiter asleep.
  std::int64_t tokens = wake_tokens_.load();
  std::int64_t wanted;
  do {
    wanted = std::min(n, waiters_.load() - tokens);
    if (wanted <= 0) return;
  } while (!wake_tokens_.compare_exchange_weak(tokens, tokens + wanted));
  epoch_.fetch_add(1);
  FutexWake(&epoch_, wanted);
}

void Semaphore::TakeWakeToken() {
  std::int64_t tokens = wake_tokens_.load();
  while (tokens > 0 && !wake_tokens_.compare_exchange_weak(tokens, tokens - 1)) {
  }
}

bool Semaphore::Sleep(std::uint64_t deadline_ns) {
  waiters_.fetch_add(1);
  bool timed_out = false;
  for (;;) {
    const std::uint32_t epoch = epoch_.load();
    TakeWakeToken();
    if (AnyFree() || shutdown_.load() != 0) break;
    if (deadline_ns == kNoDeadline) {
      FutexWait(&epoch_, epoch, nullptr);
      continue;
    }
    const std::uint64_t now = SteadyNowNs();
    if (now >= deadline_ns) {
      timed_out = true;
      break;
    }
    const std::uint64_t slice = std::min(deadline_ns - now, kMaxSleepSliceNs);
    const struct timespec timeout = {static_cast<time_t>(slice / 1000000000u),
                                     static_cast<long>(slice % 1000000000u)};
    FutexWait(&epoch_, epoch, &timeout);
  }
  waiters_.fetch_sub(1);
  return timed_out;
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

    // Poll briefly: a permit freed within a few microseconds is cheaper to
    // catch here than through a sleep and a wake-up.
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
      const bool timed_out = Sleep(deadline_ns);
      shutdown_seen = shutdown_.load() != 0;
      if (timed_out) return 0;
    }

    previous = static_cast<std::uint64_t>(used_.fetch_add(n));
    if (Fits(previous, n)) return n;
  }
}

void Semaphore::Shutdown() {
  if (shutdown_.exchange(1) != 0) return;
  epoch_.fetch_add(1);
  FutexWake(&epoch_, INT_MAX);
}

}  // namespace concurrency
