#pragma once
// Counting semaphore that bounds the library's lock-free queues and puts their
// consumers to sleep.
//
// It counts permits taken (used) against a fixed capacity; a semaphore made
// with used == capacity has no permit free and counts items instead of space.
// Every operation may be called from any thread. An uncontended Acquire or
// Release is one atomic addition; the mutex is taken only to sleep and to wake
// sleepers. After Shutdown, acquirers that find no permit free return 0 instead
// of waiting, while releases and acquisitions of free permits still work.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace concurrency {

class Semaphore {
 public:
  Semaphore(std::int64_t capacity, std::int64_t used) : capacity_(capacity), used_(used) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes as many of the n permits as are free, at least one, waiting while
  // none is. Returns 0 only for n == 0, or when no permit was free and the
  // semaphore has been shut down.
  std::int64_t Acquire(std::int64_t n) {
    if (n <= 0) return 0;
    const std::uint64_t previous = static_cast<std::uint64_t>(used_.fetch_add(n));
    if (Fits(previous, n)) [[likely]]
      return n;
    return AcquireSlow(n, previous, kNoDeadline);
  }

  // As Acquire, but gives up and returns 0 once the steady clock (SteadyNowNs)
  // reaches deadline_ns with no permit free.
  std::int64_t AcquireUntil(std::int64_t n, std::uint64_t deadline_ns) {
    if (n <= 0) return 0;
    const std::uint64_t previous = static_cast<std::uint64_t>(used_.fetch_add(n));
    if (Fits(previous, n)) [[likely]]
      return n;
    return AcquireSlow(n, previous, deadline_ns);
  }

  // Takes as many of the n permits as are free without waiting (0..n).
  std::int64_t TryAcquire(std::int64_t n) {
    if (n <= 0) return 0;
    const std::uint64_t previous = static_cast<std::uint64_t>(used_.fetch_add(n));
    if (Fits(previous, n)) [[likely]]
      return n;
    return GiveBackExcess(n, previous);
  }

  // Gives n permits back; wakes one sleeper for n == 1 and all for more.
  void Release(std::int64_t n) {
    if (n <= 0) return;
    used_.fetch_sub(n);
    if (waiters_.load() > 0) [[unlikely]]
      Wake(n);
  }

  // Marks the semaphore shut down (once) and wakes every sleeper.
  void Shutdown();

  std::int64_t capacity() const { return capacity_; }
  // Permits held right now; a snapshot that may be stale at once.
  std::int64_t used() const { return used_.load(); }
  bool is_shut_down() const { return shutdown_.load() != 0; }

 private:
  static constexpr std::uint64_t kNoDeadline = ~std::uint64_t{0};

  // Capacity and used are compared as unsigned values.
  bool Fits(std::uint64_t previous, std::int64_t n) const {
    return previous + static_cast<std::uint64_t>(n) <= static_cast<std::uint64_t>(capacity_);
  }
  bool AnyFree() const {
    return static_cast<std::uint64_t>(used_.load()) < static_cast<std::uint64_t>(capacity_);
  }

  // Returns the part of an over-subscribed fetch-add that did not fit and
  // wakes sleepers that the over-subscription may have turned away.
  std::int64_t GiveBackExcess(std::int64_t n, std::uint64_t previous);
  std::int64_t AcquireSlow(std::int64_t n, std::uint64_t previous, std::uint64_t deadline_ns);
  void Wake(std::int64_t n);

  const std::int64_t capacity_;
  std::atomic<std::int64_t> used_;
  std::atomic<std::int64_t> waiters_{0};
  std::atomic<std::uint8_t> shutdown_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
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
