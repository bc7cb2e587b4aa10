/*
 * Lets one FakeClock at a time stand in for the library clocks. The constructor registers it in
 * g_current and points the steady and system overrides at static readers, which read that
 * instance's atomics.
 */
#include "support/fake_clock.h"

#include <cassert>

#include "foundation/clock.h"

namespace {
std::atomic<FakeClock*> g_current{nullptr};
}

FakeClock::FakeClock(std::uint64_t steady_ns, std::chrono::system_clock::time_point wall)
    : steady_ns_(steady_ns), wall_ns_(wall.time_since_epoch().count()) {
  FakeClock* expected = nullptr;
  const bool installed = g_current.compare_exchange_strong(expected, this);
  assert(installed && "only one FakeClock at a time");
  (void)installed;
  usl::clock_detail::g_steady_override.store(&FakeClock::ReadSteady);
  usl::clock_detail::g_system_override.store(&FakeClock::ReadWall);
}

FakeClock::~FakeClock() {
  // The overrides are cleared before g_current, so no new reading reaches ReadSteady or ReadWall
  // while the instance is null.
  usl::clock_detail::g_steady_override.store(nullptr);
  usl::clock_detail::g_system_override.store(nullptr);
  g_current.store(nullptr);
}

void FakeClock::AdvanceNs(std::uint64_t ns) {
  steady_ns_.fetch_add(ns);
  // The wall value holds system_clock ticks, so ns is truncated to that unit first.
  wall_ns_.fetch_add(static_cast<std::chrono::system_clock::rep>(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns))
          .count()));
}

std::uint64_t FakeClock::ReadSteady() { return g_current.load()->steady_ns_.load(); }

std::chrono::system_clock::time_point FakeClock::ReadWall() {
  return std::chrono::system_clock::time_point(
      std::chrono::system_clock::duration(g_current.load()->wall_ns_.load()));
}
