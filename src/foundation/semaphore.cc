#include "foundation/semaphore.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "foundation/clock.h"
#include "foundation/cpu_relax.h"

namespace concurrency {
namespace {

// How long an acquirer polls for a permit before it sleeps, on the real
// steady clock (the spin is a cost trade-off, not a timeout, so a test clock
// must not stretch it). A permit that comes within a few microseconds
// is far cheaper to catch by polling than through a sleep and a wake-up,
// while polling through longer waits only burns the processor, which on a
// busy machine the thread that would hand the permit over may be waiting
// for. So the spin grows with the share of recent waits on this semaphore
// that ended within kMaxSpinNs (kFullScore = all): from kMinQuickPolls
// untimed polls and no timed spin when no wait was that short, to
// kQuickPolls polls and then kMaxSpinNs of timed spin when all were.
constexpr std::int64_t kMaxSpinNs = 20000;
constexpr std::int64_t kFullScore = 1024;
// Polls made before the clock is first read (multiples of 16).
constexpr int kMinQuickPolls = 16;
constexpr int kQuickPolls = 64;
static_assert(kMinQuickPolls % 16 == 0 && kQuickPolls % 16 == 0);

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
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
          timeout, nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

}  // namespace

std::int64_t Semaphore::AcquireSlow(std::int64_t n, std::uint64_t deadline_ns) {
  // Most short waits end within a few hundred nanoseconds: the first polls
  // pay for no clock reading. Then the spin is timed.
  const std::int64_t score = spin_score_.load(std::memory_order_relaxed);
  const int quick_polls = static_cast<int>(
      kMinQuickPolls + (kQuickPolls - kMinQuickPolls) * score / kFullScore / 16 * 16);
  std::int64_t start = 0, limit = 0;
  for (int i = 1;; ++i) {
    CpuRelax();
    const std::int64_t taken = TakeFree(n);
    if (taken > 0) {
      LearnWait(true);
      return taken;
    }
    if (is_shut_down()) return 0;
    if (i < quick_polls || i % 16 != 0) continue;
    const std::int64_t now = RealSteadyNs();
    if (i == quick_polls) {
      start = now;
      limit = SpinLimit(deadline_ns);
      if (limit == 0) break;
    } else if (now - start >= limit || now < start) {
      break;
    }
  }

  // Reserve one permit; below zero the count says this thread waits for it.
  if (free_.fetch_sub(1, std::memory_order_acq_rel) <= 0 && !WaitForToken(deadline_ns) &&
      !Withdraw())
    return 0;
  const std::int64_t waited = RealSteadyNs() - start;
  LearnWait(waited >= 0 && waited <= kMaxSpinNs);
  return n > 1 ? 1 + TakeFree(n - 1) : 1;
}

std::int64_t Semaphore::SpinLimit(std::uint64_t deadline_ns) const {
  const std::int64_t score = spin_score_.load(std::memory_order_relaxed);
  const std::int64_t limit = kMaxSpinNs * score / kFullScore;
  if (deadline_ns == kNoDeadline || limit == 0) return limit;
  // Keep the poll within the deadline.
  const std::uint64_t now = SteadyNowNs();
  const std::uint64_t left = now < deadline_ns ? deadline_ns - now : 0;
  return left >= static_cast<std::uint64_t>(limit) ? limit : static_cast<std::int64_t>(left);
}

void Semaphore::LearnWait(bool short_wait) {
  const std::int64_t target = short_wait ? kFullScore : 0;
  const std::int64_t score = spin_score_.load(std::memory_order_relaxed);
  // Once the score has settled the step is zero and nothing is written to
  // the cache line that the count shares. The step rounds away from zero,
  // so that the score reaches either end.
  const std::int64_t distance = target - score;
  const std::int64_t step = distance > 0 ? (distance + 15) / 16 : -((-distance + 15) / 16);
  if (step != 0) spin_score_.store(score + step, std::memory_order_relaxed);
}

bool Semaphore::TakeToken() {
  std::uint32_t word = word_.load(std::memory_order_relaxed);
  while ((word & kTokenMask) != 0) {
    if (word_.compare_exchange_weak(word, word - 1, std::memory_order_acquire,
                                    std::memory_order_relaxed))
      return true;
  }
  return false;
}

void Semaphore::Sleep(std::uint32_t stop_bits, const struct timespec* timeout) {
  // Counting this thread among the sleepers is also its last look at the
  // word: a waker adds its tokens in one operation that tells it whether
  // anyone sleeps, so either this look sees the tokens or the waker sees this
  // sleeper (and the kernel, finding the word changed, returns at once or is
  // woken).
  const std::uint32_t word = word_.fetch_add(kSleeper) + kSleeper;
  if ((word & stop_bits) == 0) FutexWait(&word_, word, timeout);
  word_.fetch_sub(kSleeper, std::memory_order_relaxed);
}

bool Semaphore::WaitForToken(std::uint64_t deadline_ns) {
  for (;;) {
    if (TakeToken()) return true;
    const std::uint32_t word = word_.load(std::memory_order_relaxed);
    if ((word & kTokenMask) != 0) continue;
    if ((word & kShutdownBit) != 0) return false;
    if (deadline_ns == kNoDeadline) {
      Sleep(kTokenMask | kShutdownBit, nullptr);
      continue;
    }
    const std::uint64_t now = SteadyNowNs();
    if (now >= deadline_ns) return false;
    const std::uint64_t slice = std::min(deadline_ns - now, kMaxSleepSliceNs);
    const struct timespec timeout = {static_cast<time_t>(slice / 1000000000u),
                                     static_cast<long>(slice % 1000000000u)};
    Sleep(kTokenMask | kShutdownBit, &timeout);
  }
}

bool Semaphore::Withdraw() {
  std::int64_t free = free_.load(std::memory_order_relaxed);
  for (;;) {
    if (free < 0) {
      if (free_.compare_exchange_weak(free, free + 1, std::memory_order_relaxed)) return false;
      continue;
    }
    // A release has counted this thread among the waiters it serves: its
    // token is on the way (or here), and it carries the permit.
    if (TakeToken()) return true;
    // Unless a newcomer reserved after this thread read the count and took
    // that token first: the count is then below zero again, standing for
    // this thread, and no token is owed to it. Nothing wakes a sleeper for
    // that, so the sleep is bounded and the count read again.
    constexpr struct timespec kRecheck = {0, 1000000};
    Sleep(kTokenMask, &kRecheck);
    free = free_.load(std::memory_order_relaxed);
  }
}

void Semaphore::Wake(std::int64_t waiters) {
  const std::uint32_t before = word_.fetch_add(static_cast<std::uint32_t>(waiters));
  // The waiters served may return and destroy the semaphore from here on;
  // waking a futex word touches no memory.
  if ((before & kSleeperMask) != 0)
    FutexWake(&word_, waiters > INT_MAX ? INT_MAX : static_cast<int>(waiters));
}

void Semaphore::Shutdown() {
  const std::uint32_t before = word_.fetch_or(kShutdownBit);
  if ((before & kShutdownBit) == 0 && (before & kSleeperMask) != 0) FutexWake(&word_, INT_MAX);
}

}  // namespace concurrency
