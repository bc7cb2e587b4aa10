#include "foundation/clock.h"

#include <sys/prctl.h>

#include <thread>

namespace usl::clock_detail {
std::atomic<SteadyNanosFunction> g_steady_override{nullptr};
std::atomic<SystemNowFunction> g_system_override{nullptr};
}  // namespace usl::clock_detail

void SleepClosely(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return;
  // 0 would mean "the default slack": 1 ns is the least there is.
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  const bool lowered = slack > 1 && prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
  std::this_thread::sleep_for(duration);
  if (lowered) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
}
