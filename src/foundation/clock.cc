#include "foundation/clock.h"

namespace usl::clock_detail {
std::atomic<SteadyNanosFunction> g_steady_override{nullptr};
std::atomic<SystemNowFunction> g_system_override{nullptr};
}  // namespace usl::clock_detail
