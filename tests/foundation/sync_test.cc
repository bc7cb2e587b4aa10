#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/blocking_queue.h"
#include "foundation/clock.h"
#include "foundation/condition.h"
#include "foundation/event.h"
#include "foundation/semaphore.h"
#include "foundation/stop_token.h"
#include "foundation/thread.h"
#include "support/counting_allocator.h"

#if defined(__SANITIZE_THREAD__)
// GCC's ThreadSanitizer does not model std::atomic_thread_fence, through which
// the lock-free queue hands its blocks from consumers back to producers, so it
// reports the reuse of a block as a race inside the queue. Our own hand-off
// (semaphores, item contents) is still checked.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:moodycamel::ConcurrentQueue\n";
}
#endif

namespace {

using concurrency::Event;
using concurrency::Semaphore;
using namespace std::chrono_literals;

// Gives a thread that is about to block time to get there. Tests never depend
// on it for their result, only for reaching the path they mean to exercise.
void LetOtherThreadBlock() { std::this_thread::sleep_for(20ms); }

// ---------------------------------------------------------------------------
// Semaphore

struct TryAcquireCase {
  std::int64_t capacity, used, n, taken, used_after;
};

TEST(Semaphore, TakesWhatIsFreeAndGivesBackTheRest) {
  const TryAcquireCase cases[] = {
      {10, 8, 5, 2, 10},  // partly free: two of five
      {10, 10, 1, 0, 10}, // full: nothing, count unchanged
      {10, 0, 3, 3, 3},   // all free
      {10, 8, 0, 0, 8},   // zero asks for nothing
      {4611686018427387903, 4611686018427387903, 1, 0, 4611686018427387903},
  };
  for (const auto& c : cases) {
    Semaphore semaphore(c.capacity, c.used);
    EXPECT_EQ(semaphore.TryAcquire(c.n), c.taken) << c.capacity << "/" << c.used << " n=" << c.n;
    EXPECT_EQ(semaphore.used(), c.used_after);
  }
}

TEST(Semaphore, AcquireOfMoreThanIsFreeReturnsThePartThatIsFree) {
  Semaphore semaphore(10, 8);
  EXPECT_EQ(semaphore.Acquire(5), 2);
  EXPECT_EQ(semaphore.used(), 10);
}

TEST(Semaphore, ReleaseOfZeroAndRepeatedShutdownChangeNothing) {
  Semaphore semaphore(3, 1);
  semaphore.Release(0);
  EXPECT_EQ(semaphore.used(), 1);
  semaphore.Shutdown();
  semaphore.Shutdown();
  EXPECT_TRUE(semaphore.is_shut_down());
  // Free permits are still handed out after shutdown; then acquirers get 0.
  EXPECT_EQ(semaphore.Acquire(5), 2);
  EXPECT_EQ(semaphore.Acquire(1), 0);
  semaphore.Release(1);
  EXPECT_EQ(semaphore.Acquire(1), 1);
}

TEST(Semaphore, BlockedAcquireReturnsOnceAnotherThreadReleases) {
  Semaphore semaphore(1, 1);
  std::atomic<std::int64_t> result{-1};
  std::thread waiter([&] { result = semaphore.Acquire(1); });
  LetOtherThreadBlock();
  EXPECT_EQ(result.load(), -1);
  semaphore.Release(1);
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(semaphore.used(), 1);
}

TEST(Semaphore, BlockedAcquireReturnsZeroAfterShutdown) {
  Semaphore semaphore(1, 1);
  std::atomic<std::int64_t> result{-1};
  std::thread waiter([&] { result = semaphore.Acquire(1); });
  LetOtherThreadBlock();
  semaphore.Shutdown();
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(semaphore.used(), 1);
}

TEST(Semaphore, ShutdownWakesEveryWaiter) {
  Semaphore semaphore(2, 2);
  std::atomic<int> zeros{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&, i] { zeros += (semaphore.Acquire(1 + i % 2) == 0); });
  waiters.emplace_back(
      [&] { zeros += (semaphore.AcquireUntil(1, SteadyNowNs() + 3600'000'000'000ull) == 0); });
  LetOtherThreadBlock();
  semaphore.Shutdown();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(zeros.load(), 5);
}

TEST(Semaphore, ReleaseOfManyWakesEveryWaiterItCanServe) {
  Semaphore semaphore(3, 3);
  std::atomic<std::int64_t> taken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { taken += semaphore.Acquire(1); });
  LetOtherThreadBlock();
  semaphore.Release(3);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(taken.load(), 3);
  EXPECT_EQ(semaphore.used(), 3);
}

TEST(Semaphore, AcquireUntilGivesUpAtTheDeadline) {
  Semaphore semaphore(1, 1);
  EXPECT_EQ(semaphore.AcquireUntil(1, 0), 0);
  EXPECT_EQ(semaphore.AcquireUntil(1, SteadyNowNs() - 1), 0);
  const std::uint64_t deadline = SteadyNowNs() + 20'000'000;
  EXPECT_EQ(semaphore.AcquireUntil(1, deadline), 0);
  EXPECT_GE(SteadyNowNs(), deadline);
  EXPECT_EQ(semaphore.used(), 1);
  // A free permit is taken whatever the deadline.
  semaphore.Release(1);
  EXPECT_EQ(semaphore.AcquireUntil(1, 0), 1);
}

TEST(Semaphore, AcquireUntilReturnsWhenAPermitFreesBeforeTheDeadline) {
  Semaphore semaphore(1, 1);
  std::atomic<std::int64_t> result{-1};
  std::thread waiter([&] { result = semaphore.AcquireUntil(1, ~std::uint64_t{0} - 1); });
  LetOtherThreadBlock();
  semaphore.Release(1);
  waiter.join();
  EXPECT_EQ(result.load(), 1);
}

// Threads take 1..3 permits at a time and give them back; the number held at
// once never exceeds the capacity, nobody sleeps through a release (the test
// would hang), and every permit comes back.
TEST(Semaphore, ContendedAcquireNeverOverdrawsAndLosesNoWakeUp) {
  constexpr std::int64_t kCapacity = 3;
  Semaphore semaphore(kCapacity, 0);
  std::atomic<std::int64_t> held{0};
  std::atomic<bool> overdrawn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::minstd_rand random(t + 1);
      for (int i = 0; i < 3000; ++i) {
        const std::int64_t want = 1 + static_cast<std::int64_t>(random() % 3);
        const std::int64_t got = (i % 3 == 0) ? semaphore.TryAcquire(want) : semaphore.Acquire(want);
        if (got == 0) continue;
        if (held.fetch_add(got) + got > kCapacity) overdrawn = true;
        held.fetch_sub(got);
        semaphore.Release(got);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overdrawn.load());
  EXPECT_EQ(semaphore.used(), 0);
}

// Waits until `done` holds or ten seconds pass, so that a lost wake-up fails
// the test instead of hanging it.
bool WaitBounded(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Acquirers whose deadlines are a few microseconds away keep giving up just
// as releases arrive: a wait that ends withdraws its claim or, when a release
// has already counted it, takes the permit that release hands it. Every
// released permit is taken exactly once; none is left over or taken twice.
TEST(Semaphore, TimedWaitsRacingReleasesTakeEveryPermitExactlyOnce) {
  struct Case {
    int releasers, acquirers;
    std::int64_t batch;  // permits per Release
  };
  constexpr std::int64_t kCapacity = 1 << 20, kPerReleaser = 6000;
  for (const Case c : {Case{1, 4, 1}, Case{4, 4, 1}, Case{2, 6, 3}}) {
    SCOPED_TRACE(testing::Message() << c.releasers << " releasers, " << c.acquirers
                                    << " acquirers, batch " << c.batch);
    Semaphore semaphore(kCapacity, kCapacity);
    const std::int64_t total = c.releasers * kPerReleaser;
    std::atomic<std::int64_t> taken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int a = 0; a < c.acquirers; ++a) {
      threads.emplace_back([&, a] {
        std::minstd_rand random(a + 1);
        while (!stop.load()) {
          const std::uint64_t wait_ns = random() % 4 == 0 ? random() % 300'000 : random() % 2 == 0 ? 0 : random() % 5'000;
          taken += semaphore.AcquireUntil(1 + random() % 2, SteadyNowNs() + wait_ns);
        }
      });
    }
    for (int r = 0; r < c.releasers; ++r) {
      threads.emplace_back([&, r] {
        std::minstd_rand random(100 + r);
        for (std::int64_t left = kPerReleaser; left > 0; left -= c.batch) {
          semaphore.Release(std::min(left, c.batch));
          if (random() % 64 == 0) std::this_thread::sleep_for(50us);
        }
      });
    }
    EXPECT_TRUE(WaitBounded([&] { return taken.load() >= total; })) << taken.load();
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load(), total);
    EXPECT_EQ(semaphore.TryAcquire(kCapacity), 0);
    EXPECT_EQ(semaphore.used(), kCapacity);
    // No claim or wake-up is left behind: one more permit is one free permit.
    semaphore.Release(1);
    EXPECT_EQ(semaphore.TryAcquire(2), 1);
  }
}

// A semaphore used once to hand a permit to a thread that sleeps for it: the
// waiter destroys it as soon as its wait returns, while the releasing thread
// may still be inside Release (the sanitizers report any touch after that).
TEST(Semaphore, WaiterMayDestroyTheSemaphoreOnceItsWaitReturns) {
  for (int round = 0; round < 300; ++round) {
    auto* semaphore = new Semaphore(1, 1);
    std::atomic<std::int64_t> taken{-1};
    std::thread waiter([&] {
      const std::int64_t got = round % 2 == 0 ? semaphore->Acquire(1)
                                              : semaphore->AcquireUntil(1, ~std::uint64_t{0} - 1);
      delete semaphore;
      taken = got;
    });
    // Give the waiter time to fall asleep in some rounds, none in others.
    if (round % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 40));
    semaphore->Release(1);
    waiter.join();
    EXPECT_EQ(taken.load(), 1);
  }
}

// Steady clock for the test below: reads as 1000 ns and, once armed, makes a
// release from inside the reading.
std::atomic<Semaphore*> g_release_on_clock_read{nullptr};
std::uint64_t ReleasingClock() {
  if (Semaphore* semaphore = g_release_on_clock_read.exchange(nullptr)) semaphore->Release(1);
  return 1000;
}

// A timed wait finds its deadline passed in the same clock reading in which a
// release counts it among the waiters it serves: that release's permit is the
// waiter's, so the wait takes it rather than withdraw (which would strand the
// release's wake-up and count the permit twice). Either way the count stays
// exact afterwards.
TEST(Semaphore, WaitTimingOutAsAReleaseServesItTakesThatPermit) {
  struct Case {
    bool release_in_reading;
    std::int64_t taken;
  };
  for (const Case c : {Case{true, 1}, Case{false, 0}}) {
    SCOPED_TRACE(c.release_in_reading ? "release in the reading" : "no release");
    Semaphore semaphore(1, 1);
    g_release_on_clock_read = c.release_in_reading ? &semaphore : nullptr;
    usl::clock_detail::g_steady_override = &ReleasingClock;
    const std::int64_t taken = semaphore.AcquireUntil(1, 500);
    usl::clock_detail::g_steady_override = nullptr;
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(g_release_on_clock_read.load(), nullptr);
    EXPECT_EQ(semaphore.used(), 1);
    semaphore.Release(1);
    EXPECT_EQ(semaphore.TryAcquire(2), 1);
  }
}

// Shutdown lands while waiters are spinning, falling asleep or being woken
// by releases: every waiter returns, and between them they took exactly the
// permits that were released.
TEST(Semaphore, ShutdownRacingSleepersAndReleasesWakesEveryWaiter) {
  constexpr int kWaiters = 6, kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    Semaphore semaphore(8, 8);
    std::atomic<std::int64_t> taken{0};
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWaiters; ++w) {
      threads.emplace_back([&, w] {
        for (;;) {
          const std::int64_t got = w % 2 == 0
                                       ? semaphore.Acquire(1 + w % 3)
                                       : semaphore.AcquireUntil(1, SteadyNowNs() + 3600'000'000'000ull);
          if (got == 0) break;
          taken += got;
        }
        ++returned;
      });
    }
    const std::int64_t released = round % 8;
    threads.emplace_back([&] {
      for (std::int64_t i = 0; i < released; ++i) semaphore.Release(1);
    });
    if (round % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(round * 7));
    semaphore.Shutdown();
    ASSERT_TRUE(WaitBounded([&] { return returned.load() == kWaiters; })) << "round " << round;
    for (auto& t : threads) t.join();
    EXPECT_EQ(taken.load() + semaphore.TryAcquire(8), released) << "round " << round;
  }
}

TEST(SemaphorePermits, GivesBackWhatWasNotConsumed) {
  Semaphore semaphore(5, 0);
  {
    concurrency::SemaphorePermits permits(semaphore, semaphore.Acquire(4));
    EXPECT_EQ(semaphore.used(), 4);
    permits.Consume(1);
    concurrency::SemaphorePermits moved(std::move(permits));
    EXPECT_EQ(moved.count(), 3);
  }
  EXPECT_EQ(semaphore.used(), 1);
  { concurrency::SemaphorePermits none(semaphore, 0); }
  EXPECT_EQ(semaphore.used(), 1);
}

// ---------------------------------------------------------------------------
// Events

TEST(Event, ExchangeReturnsThePreviousFlag) {
  struct Case {
    bool initial, value, previous;
  };
  for (const Case c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, true},
                       Case{false, false, false}}) {
    Event event;
    if (c.initial) event.Set();
    EXPECT_EQ(event.Exchange(c.value), c.previous);
    EXPECT_EQ(event.WaitFor(0), c.value);
  }
}

TEST(Event, WaitForWithoutTimeChecksOnce) {
  ManualResetEvent event;
  EXPECT_FALSE(event.WaitFor(0));
  EXPECT_FALSE(event.WaitFor(-1));
  EXPECT_FALSE(event.WaitFor(std::numeric_limits<std::int64_t>::min()));
  event.Set();
  EXPECT_TRUE(event.WaitFor(0));
}

TEST(Event, WaitForTimesOutOnAClearFlagAndResetClears) {
  ManualResetEvent event;
  event.Set();
  event.Reset();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event.WaitFor(5'000'000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

TEST(Event, WaitersWakeWhenAnotherThreadSets) {
  Event event;
  ManualResetEvent unbounded;
  std::atomic<int> woken{0};
  std::thread waiter([&] {
    event.Wait();
    woken += unbounded.WaitFor(std::numeric_limits<std::int64_t>::max());
  });
  LetOtherThreadBlock();
  event.Set();
  unbounded.Set();
  waiter.join();
  EXPECT_EQ(woken.load(), 1);
  event.Wait();  // stays set
}

TEST(UnlockAndNotifyAll, UnlocksThenWakesAndThrowsWithoutAMutex) {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return ready; });
  });
  std::unique_lock<std::mutex> lock(mutex);
  ready = true;
  concurrency::UnlockAndNotifyAll(lock, cv);
  EXPECT_FALSE(lock.owns_lock());
  waiter.join();

  std::unique_lock<std::mutex> empty;
  EXPECT_THROW(concurrency::UnlockAndNotifyAll(empty, cv), std::system_error);
}

// ---------------------------------------------------------------------------
// Futex conditions

TEST(Condition, WaitForReturnsAtOnceOnATruePredicateAndTimesOutOnAFalseOne) {
  std::mutex mutex;
  concurrency::Condition condition;
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(condition.WaitFor(lock, 1h, [] { return true; }));
  EXPECT_TRUE(lock.owns_lock());
  for (const auto timeout : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5),
                             std::chrono::nanoseconds::min()}) {
    EXPECT_FALSE(condition.WaitFor(lock, timeout, [] { return false; }));
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(condition.WaitFor(lock, 5ms, [] { return false; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
  EXPECT_TRUE(lock.owns_lock());
  // The clamp keeps a huge timeout from overflowing into the past.
  std::thread setter([&] {
    LetOtherThreadBlock();
    std::lock_guard<std::mutex> guard(mutex);
    condition.NotifyAll();
  });
  bool done = false;
  std::thread flipper([&] {
    LetOtherThreadBlock();
    {
      std::lock_guard<std::mutex> guard(mutex);
      done = true;
    }
    condition.NotifyAll();
  });
  EXPECT_TRUE(condition.WaitFor(lock, std::chrono::nanoseconds::max(), [&] { return done; }));
  lock.unlock();
  setter.join();
  flipper.join();
}

// Each round: the waiters wait for the round's value, which one notifier sets
// under the mutex and announces after it lets the mutex go; no waiter may
// miss a round (the test would hang there, bounded by the ctest timeout).
TEST(Condition, NotifyAllWakesEveryWaiterOfEveryRound) {
  constexpr int kWaiters = 4;
  constexpr int kRounds = 2000;
  std::mutex mutex;
  concurrency::Condition round_set, round_seen;
  int round = 0;
  int seen = 0;
  std::vector<std::thread> waiters;
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back([&] {
      std::unique_lock<std::mutex> lock(mutex);
      for (int r = 1; r <= kRounds; ++r) {
        if (r % 2 == 0) {
          round_set.Wait(lock, [&] { return round >= r; });
        } else {
          EXPECT_TRUE(round_set.WaitFor(lock, 1h, [&] { return round >= r; }));
        }
        ++seen;
        lock.unlock();
        round_seen.NotifyAll();
        lock.lock();
      }
    });
  }
  std::unique_lock<std::mutex> lock(mutex);
  for (int r = 1; r <= kRounds; ++r) {
    round = r;
    lock.unlock();
    round_set.NotifyAll();
    lock.lock();
    round_seen.Wait(lock, [&] { return seen == r * kWaiters; });
  }
  lock.unlock();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(seen, kRounds * kWaiters);
}

// ---------------------------------------------------------------------------
// Stop tokens

TEST(StopSource, RequestStopSucceedsOnceAndOnlyWithAState) {
  usl::stop_source source;
  usl::stop_token token = source.get_token();
  EXPECT_TRUE(token.stop_possible());
  EXPECT_FALSE(token.stop_requested());
  EXPECT_TRUE(source.request_stop());
  EXPECT_FALSE(source.request_stop());
  EXPECT_TRUE(token.stop_requested());

  usl::stop_source moved(std::move(source));
  EXPECT_FALSE(source.request_stop());  // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(usl::stop_source(usl::nostopstate).request_stop());
  EXPECT_FALSE(usl::stop_token().stop_possible());
}

TEST(StopSource, TokenCannotStopOnceEverySourceIsGone) {
  usl::stop_token token;
  {
    usl::stop_source source;
    usl::stop_source copy = source;
    token = source.get_token();
    { usl::stop_source drop = std::move(source); }
    EXPECT_TRUE(token.stop_possible());
  }
  EXPECT_FALSE(token.stop_possible());
  EXPECT_FALSE(token.stop_requested());
}

TEST(StopCallback, RunInRegistrationOrderOnTheRequestingThreadThenAtOnce) {
  CountingAllocator allocations;
  {
    usl::stop_source source;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    auto record = [&](int n) {
      return [&, n] {
        order.push_back(n);
        threads.push_back(std::this_thread::get_id());
      };
    };
    usl::stop_callback first(source.get_token(), record(1));
    usl::stop_callback second(source.get_token(), record(2));
    std::optional<usl::stop_callback<std::function<void()>>> withdrawn;
    withdrawn.emplace(source.get_token(), record(99));
    usl::stop_callback third(source.get_token(), record(3));
    usl::stop_callback fourth(source.get_token(), record(4));
    withdrawn.reset();  // a pending callback leaves the middle of the list

    std::thread::id requester;
    std::thread([&] {
      requester = std::this_thread::get_id();
      source.request_stop();
    }).join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(threads, std::vector<std::thread::id>(4, requester));

    usl::stop_callback late(source.get_token(), record(5));
    EXPECT_EQ(order.back(), 5);
    EXPECT_EQ(threads.back(), std::this_thread::get_id());
  }
  EXPECT_EQ(allocations.live_blocks(), 0u);
  EXPECT_EQ(allocations.size_mismatches(), 0u);
}

TEST(StopCallback, OnATokenWithoutStateNeverRuns) {
  bool ran = false;
  { usl::stop_callback callback(usl::stop_token(), [&] { ran = true; }); }
  EXPECT_FALSE(ran);
}

// The callback's own destruction inside its run must neither deadlock nor be
// followed by the runner touching the freed object (ASan would report it);
// later callbacks still run, and one it withdraws does not.
TEST(StopCallback, DestroyingItselfOrOthersFromInsideItsRun) {
  usl::stop_source source;
  using Callback = usl::stop_callback<std::function<void()>>;
  std::optional<Callback> self;
  std::optional<Callback> withdrawn;
  bool withdrawn_ran = false, after_ran = false;
  self.emplace(source.get_token(), [&] {
    withdrawn.reset();
    self.reset();
  });
  withdrawn.emplace(source.get_token(), [&] { withdrawn_ran = true; });
  usl::stop_callback after(source.get_token(), [&] { after_ran = true; });
  EXPECT_TRUE(source.request_stop());
  EXPECT_FALSE(self.has_value());
  EXPECT_FALSE(withdrawn_ran);
  EXPECT_TRUE(after_ran);
}

TEST(StopCallback, DestroyedOnAnotherThreadWaitsForTheRunToEnd) {
  usl::stop_source source;
  Event entered;
  std::atomic<bool> finished{false};
  auto callback = std::make_unique<usl::stop_callback<std::function<void()>>>(
      source.get_token(), [&] {
        entered.Set();
        LetOtherThreadBlock();
        finished = true;
      });
  std::thread requester([&] { source.request_stop(); });
  entered.Wait();
  callback.reset();
  EXPECT_TRUE(finished.load());
  requester.join();
}

TEST(StopCallback, RacingRegistrationsAndRequestRunEachCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    usl::stop_source source;
    std::atomic<int> runs{0};
    std::vector<std::thread> registrars;
    for (int t = 0; t < 3; ++t) {
      registrars.emplace_back([&] {
        usl::stop_callback callback(source.get_token(), [&] { ++runs; });
        std::this_thread::yield();
      });
    }
    source.request_stop();
    for (auto& t : registrars) t.join();
    EXPECT_LE(runs.load(), 3);
    usl::stop_callback late(source.get_token(), [&] { ++runs; });
    EXPECT_GE(runs.load(), 1);
  }
}

// ---------------------------------------------------------------------------
// Threads

TEST(Jthread, DestructionRequestsStopAndJoins) {
  std::atomic<bool> stopped{false};
  {
    usl::jthread worker([&](usl::stop_token token, int step) {
      while (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(step));
      stopped = true;
    }, 1);
    EXPECT_TRUE(worker.joinable());
  }
  EXPECT_TRUE(stopped.load());

  int plain = 0;
  { usl::jthread worker([&](int n) { plain = n; }, 7); }
  EXPECT_EQ(plain, 7);
  usl::jthread empty;
  EXPECT_FALSE(empty.joinable());
  EXPECT_FALSE(empty.request_stop());
}

TEST(Jthread, MoveAssignmentStopsTheThreadItReplaces) {
  std::atomic<int> stops{0};
  auto body = [&](usl::stop_token token) {
    while (!token.stop_requested()) std::this_thread::yield();
    ++stops;
  };
  usl::jthread a(body);
  a = usl::jthread(body);
  EXPECT_EQ(stops.load(), 1);
  a.request_stop();
  a.join();
  EXPECT_EQ(stops.load(), 2);
}

std::vector<int> AffinityOf(pthread_t thread) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(pthread_getaffinity_np(thread, sizeof(set), &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  return cpus;
}

TEST(ThreadAffinity, ZeroMaskMakesNoSystemCallAndKeepsTheAffinity) {
  const std::uint64_t calls = detail::AffinitySystemCallCount();
  const std::vector<int> before = AffinityOf(pthread_self());
  detail::ApplyThreadAffinity(0);
  EXPECT_EQ(detail::AffinitySystemCallCount(), calls);

  std::vector<int> inside;
  detail::ThreadAffinityThunk(0, [&] { inside = AffinityOf(pthread_self()); }).join();
  EXPECT_EQ(inside, before);
  EXPECT_EQ(detail::AffinitySystemCallCount(), calls);
}

TEST(ThreadAffinity, NonZeroMaskPinsTheNewThreadBeforeItsBodyRuns) {
  const std::vector<int> allowed = AffinityOf(pthread_self());
  ASSERT_FALSE(allowed.empty());
  const int cpu = allowed.back();
  if (cpu >= 64) GTEST_SKIP() << "no processor below 64 is available";

  const std::uint64_t calls = detail::AffinitySystemCallCount();
  auto owned = std::make_unique<int>(cpu);  // the body is move-only
  std::vector<int> inside;
  detail::ThreadAffinityThunk(std::uint64_t{1} << cpu,
                              [&, owned = std::move(owned)] { inside = AffinityOf(pthread_self()); })
      .join();
  EXPECT_EQ(inside, std::vector<int>{cpu});
  EXPECT_EQ(detail::AffinitySystemCallCount(), calls + 1);
  EXPECT_EQ(AffinityOf(pthread_self()), allowed);  // the creator is untouched
}

TEST(ThreadAffinity, LauncherReturnsOnlyAfterTheThreadHasStarted) {
  // The start signal lives on the launcher's stack; ASan/TSan watch that the
  // new thread is done with it when the launcher returns.
  std::vector<std::thread> threads;
  std::atomic<int> ran{0};
  for (int i = 0; i < 32; ++i) threads.push_back(detail::ThreadAffinityThunk(0, [&] { ++ran; }));
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran.load(), 32);
}

// ---------------------------------------------------------------------------
// Blocking queue

TEST(BlockingQueue, ProducerWaitsForSpaceAndShutdownEndsEveryWait) {
  concurrency::BlockingQueue<int> queue(2);
  int out = 0;
  EXPECT_FALSE(queue.TryDequeue(out));
  EXPECT_FALSE(queue.DequeueUntil(out, SteadyNowNs()));
  ASSERT_TRUE(queue.Enqueue(1));
  ASSERT_TRUE(queue.Enqueue(2));

  std::atomic<int> third{-1};
  std::thread producer([&] { third = queue.Enqueue(3); });
  LetOtherThreadBlock();
  EXPECT_EQ(third.load(), -1);  // full: waits for space
  ASSERT_TRUE(queue.Dequeue(out));
  EXPECT_EQ(out, 1);
  producer.join();
  EXPECT_EQ(third.load(), 1);

  std::atomic<int> fourth{-1};
  std::thread blocked([&] { fourth = queue.Enqueue(4); });
  LetOtherThreadBlock();
  queue.Shutdown();
  blocked.join();
  EXPECT_EQ(fourth.load(), 0);

  // Queued items are still handed out after shutdown, then waits end at once.
  // (Items of different producer threads may come in either order.)
  int other = 0;
  ASSERT_TRUE(queue.Dequeue(out));
  ASSERT_TRUE(queue.DequeueUntil(other, ~std::uint64_t{0}));
  EXPECT_EQ(std::min(out, other), 2);
  EXPECT_EQ(std::max(out, other), 3);
  EXPECT_FALSE(queue.Dequeue(out));
  EXPECT_FALSE(queue.DequeueUntil(out, ~std::uint64_t{0}));
}

TEST(BlockingQueue, ConsumerWaitsForAnItem) {
  concurrency::BlockingQueue<int> queue(4);
  std::atomic<int> got{-1};
  std::thread consumer([&] {
    int out = 0;
    if (queue.DequeueUntil(out, SteadyNowNs() + 3600'000'000'000ull)) got = out;
  });
  LetOtherThreadBlock();
  ASSERT_TRUE(queue.Enqueue(42));
  consumer.join();
  EXPECT_EQ(got.load(), 42);
}

// Four producers and five consumers through one slot and through eight, with
// every way of consuming, one of them giving up after a few microseconds over
// and over so that its timeouts race the producers' releases: every item
// arrives exactly once, and afterwards every slot is free again.
TEST(BlockingQueue, ManyProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kConsumers = 5, kPerProducer = 20000;
  for (const std::int64_t bound : {1, 8}) {
    SCOPED_TRACE(testing::Message() << "bound " << bound);
    concurrency::BlockingQueue<std::uint32_t> queue(bound);
    std::atomic<bool> shut_down{false};
    std::vector<std::vector<std::uint32_t>> received(kConsumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&, c] {
        std::minstd_rand random(c + 1);
        std::uint32_t item = 0;
        for (;;) {
          bool got;
          switch (c) {
            case 0: got = queue.TryDequeue(item) || queue.Dequeue(item); break;
            case 1: got = queue.DequeueUntil(item, SteadyNowNs() + 1'000'000) || queue.Dequeue(item); break;
            case 2:
              do {
                got = queue.DequeueUntil(item, SteadyNowNs() + random() % 20'000);
              } while (!got && !shut_down.load());
              break;
            default: got = queue.Dequeue(item); break;
          }
          if (!got) break;
          received[c].push_back(item);
        }
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i)
          ASSERT_TRUE(queue.Enqueue(static_cast<std::uint32_t>(p * kPerProducer + i)));
      });
    }
    for (auto& t : producers) t.join();
    queue.Shutdown();  // consumers drain what is left, then stop
    shut_down = true;
    for (auto& t : threads) t.join();

    std::vector<std::uint32_t> all;
    for (const auto& r : received) all.insert(all.end(), r.begin(), r.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
    std::sort(all.begin(), all.end());
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i);
    for (std::int64_t i = 0; i < bound; ++i) EXPECT_TRUE(queue.TryEnqueue(0));
    EXPECT_FALSE(queue.TryEnqueue(0));
  }
}

}  // namespace
