/*
 * Finds a metric by exact name with a full scan, then reads it through the instance variant.
 * Misuse is reported with ADD_FAILURE instead of stopping the test.
 */
#include "support/metric_value.h"

#include <gtest/gtest.h>

#include <limits>
#include <type_traits>
#include <variant>

namespace test_support {

double MetricValue(std::span<MetricInstance> metrics, std::string_view name) {
  constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
  MetricInstance* found = nullptr;
  int matches = 0;
  for (MetricInstance& instance : metrics) {
    if (name == instance.name()) {
      found = &instance;
      ++matches;
    }
  }
  // Zero matches and duplicates both fail. The NaN returned then also fails any EXPECT_EQ on the
  // result, since NaN equals nothing.
  if (matches != 1) {
    ADD_FAILURE() << "metric \"" << name << "\" names " << matches << " metrics, not one";
    return kNone;
  }
  return std::visit(
      [&](auto& instance) -> double {
        using T = std::decay_t<decltype(instance)>;
        if constexpr (std::is_same_v<T, DoubleGaugeInstance> ||
                      std::is_same_v<T, IntegerInstance>) {
          return static_cast<double>(instance.value());
        } else if constexpr (std::is_same_v<T, RateInstance>) {
          // Rates give count(), not a value.
          return static_cast<double>(instance.count());
        } else {
          ADD_FAILURE() << "metric \"" << name << "\" is a histogram; read its instance";
          return kNone;
        }
      },
      found->variant());
}

}  // namespace test_support
