#pragma once
// Counting semaphore that bounds the library's lock-free queues and puts their
// consumers to sleep.
//
// It holds a fixed capacity of permits; a semaphore made with used == capacity
// has no permit free and counts items instead of space. Every operation may
// be called from any thread.
//
// The permits free are one signed atomic count. Taking free permits is a
// compare-and-swap on it and giving them back one atomic addition, with no
// system call. An acquirer that finds none spins for a while, then reserves
// one permit by taking the count below zero (minus the count is the number
// of acquirers that wait) and sleeps on a futex word. A release that finds
// the count below zero hands one wake token per waiter it serves to that word
// and enters the kernel only when a waiter actually sleeps there. A waiter
// that gives up (deadline, shutdown) either withdraws its reservation while
// the count still shows it, or else takes the token a release already owes
// it, so no wake-up is lost and no permit is counted twice. After Shutdown,
// acquirers that find no permit free return 0 instead of waiting, while
// releases and acquisitions of free permits still work. A waiter may destroy
// the semaphore as soon as its acquisition returns. At most 32767 threads
// wait on one semaphore at once.

#include <atomic>
#include <cstdint>

struct timespec;

namespace concurrency {

class Semaphore {
 public:
  // A used count above the capacity leaves no permit free.
  Semaphore(std::int64_t capacity, std::int64_t used)
      : capacity_(capacity), free_(InitialFree(capacity, used)) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes as many of the n permits as are free, at least one, waiting while
  // none is. Returns 0 only for n == 0, or when no permit was free and the
  // semaphore has been shut down.
  std::int64_t Acquire(std::int64_t n) {
    if (n <= 0) return 0;
    const std::int64_t taken = TakeFree(n);
    if (taken > 0) [[likely]]
      return taken;
    return AcquireSlow(n, kNoDeadline);
  }

  // As Acquire, but gives up and returns 0 once the steady clock (SteadyNowNs)
  // reaches deadline_ns with no permit free.
  std::int64_t AcquireUntil(std::int64_t n, std::uint64_t deadline_ns) {
    if (n <= 0) return 0;
    const std::int64_t taken = TakeFree(n);
    if (taken > 0) [[likely]]
      return taken;
    return AcquireSlow(n, deadline_ns);
  }

  // Takes as many of the n permits as are free without waiting (0..n).
  std::int64_t TryAcquire(std::int64_t n) { return n <= 0 ? 0 : TakeFree(n); }

  // Gives n permits back, waking as many waiters as they serve.
  void Release(std::int64_t n) {
    if (n <= 0) return;
    const std::int64_t previous = free_.fetch_add(n, std::memory_order_acq_rel);
    if (previous < 0) [[unlikely]]
      Wake(previous < -n ? n : -previous);
  }

  // Marks the semaphore shut down (once) and wakes every sleeper.
  void Shutdown();

  std::int64_t capacity() const { return capacity_; }
  // Permits held right now (waiting acquirers hold none); a snapshot that may
  // be stale at once.
  std::int64_t used() const {
    const std::int64_t free = free_.load(std::memory_order_relaxed);
    return free > 0 ? capacity_ - free : capacity_;
  }
  bool is_shut_down() const {
    return (word_.load(std::memory_order_acquire) & kShutdownBit) != 0;
  }

 private:
  static constexpr std::uint64_t kNoDeadline = ~std::uint64_t{0};
  // The futex word: wake tokens not yet taken (at most one per waiting
  // thread), the number of threads asleep on the word, and the shutdown flag.
  // A release learns whether to enter the kernel from the same atomic
  // operation that hands out its tokens, and touches nothing of the semaphore
  // after it, so a waiter may destroy the semaphore as soon as it returns.
  static constexpr std::uint32_t kTokenMask = 0x0000ffffu;
  static constexpr std::uint32_t kSleeper = 0x00010000u;
  static constexpr std::uint32_t kSleeperMask = 0x7fff0000u;
  static constexpr std::uint32_t kShutdownBit = 0x80000000u;

  // Capacity and used compare as unsigned values.
  static std::int64_t InitialFree(std::int64_t capacity, std::int64_t used) {
    const auto c = static_cast<std::uint64_t>(capacity), u = static_cast<std::uint64_t>(used);
    return u < c ? static_cast<std::int64_t>(c - u) : 0;
  }

  // Takes min(n, free) permits when any is free; 0 when none is.
  std::int64_t TakeFree(std::int64_t n) {
    std::int64_t free = free_.load(std::memory_order_relaxed);
    while (free > 0) {
      const std::int64_t take = free < n ? free : n;
      if (free_.compare_exchange_weak(free, free - take, std::memory_order_acquire,
                                      std::memory_order_relaxed))
        return take;
    }
    return 0;
  }

  std::int64_t AcquireSlow(std::int64_t n, std::uint64_t deadline_ns);
  // How long to poll before sleeping, in nanoseconds of the real clock.
  std::int64_t SpinLimit(std::uint64_t deadline_ns) const;
  // Moves the spin score towards a wait just seen: short enough to poll
  // through, or not.
  void LearnWait(bool short_wait);
  // For a thread that reserved a permit: sleeps until it takes a wake token
  // (true), or until shutdown or the deadline (false).
  bool WaitForToken(std::uint64_t deadline_ns);
  // Ends a reservation that got no token: withdraws it while the count still
  // shows it (false), or else waits for the token a release owes it and takes
  // it (true: the permit is this thread's).
  bool Withdraw();
  bool TakeToken();
  // Sleeps on the futex word unless one of `stop_bits` is set in it, until a
  // wake-up or the timeout.
  void Sleep(std::uint32_t stop_bits, const struct timespec* timeout);
  // Hands out `waiters` tokens and wakes that many sleepers.
  void Wake(std::int64_t waiters);

  const std::int64_t capacity_;
  // Permits free; below zero, minus the number of waiting acquirers.
  std::atomic<std::int64_t> free_;
  // How many of the recent waits were short enough to poll through, out of
  // kFullScore (a hint: updates may race and be lost).
  std::atomic<std::int64_t> spin_score_{0};
  std::atomic<std::uint32_t> word_{0};
};

// Permits taken from a semaphore that go back to it when the guard dies,
// unless the holder consumed them. Owned by one thread.
class SemaphorePermits {
 public:
  SemaphorePermits(Semaphore& semaphore, std::int64_t count)
      : semaphore_(&semaphore), count_(count) {}
  SemaphorePermits(SemaphorePermits&& other) noexcept
      : semaphore_(other.semaphore_), count_(other.count_) {
    other.count_ = 0;
  }
  SemaphorePermits(const SemaphorePermits&) = delete;
  SemaphorePermits& operator=(const SemaphorePermits&) = delete;
  SemaphorePermits& operator=(SemaphorePermits&&) = delete;
  ~SemaphorePermits() {
    if (count_ != 0) semaphore_->Release(count_);
  }

  std::int64_t count() const { return count_; }
  // Marks n of the held permits as used up: they are not given back.
  void Consume(std::int64_t n) { count_ -= n; }

 private:
  Semaphore* semaphore_;
  std::int64_t count_;
};

}  // namespace concurrency
