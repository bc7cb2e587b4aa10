#pragma once
// Steady and wall clocks, and the Deadline through which every internal
// timeout becomes an absolute time. Tests may replace either clock for the
// whole process (see tests/support/fake_clock.h); production code pays one
// relaxed load for that seam.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace usl::clock_detail {
using SteadyNanosFunction = std::uint64_t (*)();
using SystemNowFunction = std::chrono::system_clock::time_point (*)();
extern std::atomic<SteadyNanosFunction> g_steady_override;
extern std::atomic<SystemNowFunction> g_system_override;
}  // namespace usl::clock_detail

// Steady time in nanoseconds (CLOCK_MONOTONIC).
inline std::uint64_t SteadyNowNs() {
  if (auto f = usl::clock_detail::g_steady_override.load(std::memory_order_relaxed)) [[unlikely]]
    return f();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Steady time in whole milliseconds.
inline std::uint64_t SteadyNowMs() { return SteadyNowNs() / 1000000u; }

// Wall-clock time (log timestamps).
inline std::chrono::system_clock::time_point SystemNow() {
  if (auto f = usl::clock_detail::g_system_override.load(std::memory_order_relaxed)) [[unlikely]]
    return f();
  return std::chrono::system_clock::now();
}

// Sleeps the calling thread for at least the duration, woken as close to its
// end as the system allows: the thread's timer slack (by default 50 us, which
// lengthens a 1 ms sleep by a twentieth) is at its least for the sleep and
// restored afterwards.
void SleepClosely(std::chrono::nanoseconds duration);

// A duration clamped to 7 days together with its expiry on the steady clock.
struct Deadline {
  static constexpr std::uint64_t kMaxTimeoutMs = 604800000;  // 7 days

  std::uint64_t timeout_ms = 0;
  std::uint64_t deadline_ms = 0;

  Deadline() = default;
  explicit Deadline(std::uint64_t duration_ms)
      : timeout_ms(duration_ms <= kMaxTimeoutMs ? duration_ms : kMaxTimeoutMs),
        deadline_ms(SteadyNowMs() + timeout_ms) {}

  // Starts the same duration again from now.
  void Restart() { deadline_ms = SteadyNowMs() + timeout_ms; }
  bool HasExpired() const { return SteadyNowMs() >= deadline_ms; }
  std::uint64_t RemainingMs() const {
    const std::uint64_t now = SteadyNowMs();
    return deadline_ms - (now < deadline_ms ? now : deadline_ms);
  }
};

// A Deadline used as a timer that is restarted after each expiry.
using RestartableTimer = Deadline;
