#pragma once
// Reads one metric of an instance set by its full name, for tests that assert
// what a component counted:
//   EXPECT_EQ(test_support::MetricValue(metrics, "udp_active_sessions"), 2);
// Gauges and counters give their value, rates the events not yet collected
// (reading collects nothing). A name that matches no metric or more than one
// (one name under two groups), or a histogram, fails the test and gives NaN.
// The same thread rules as any other read of the set.

#include <span>
#include <string_view>

#include "metrics/instances.h"

namespace test_support {

double MetricValue(std::span<MetricInstance> metrics, std::string_view name);
inline double MetricValue(InternalMetrics& metrics, std::string_view name) {
  return MetricValue(std::span<MetricInstance>(metrics.data(), metrics.size()), name);
}

}  // namespace test_support
