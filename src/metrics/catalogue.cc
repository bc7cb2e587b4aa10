/*
 * Registers every catalogue metric in the process-wide registry once, while the library loads, and
 * gives the packetizer group its enable, add and set operations. The catalogue table is expanded
 * twice here: first into static bound arrays for the histogram rows, then into one registration
 * call per row. Each registration receives the address of the matching handle declared in the
 * header, which the registry fills in later.
 */
#include "metrics/catalogue.h"

// A function-local static, so the registry exists before the load-time registration below uses it,
// whatever order the translation units are initialised in.
MetricsRegistry& MetricsRegistry::Instance() {
  static MetricsRegistry registry;
  return registry;
}

namespace {

// Histogram bounds: static storage the definitions point to.
namespace bounds {
#define WORKER_METRIC_NO_BOUNDS(group, name)
#define WORKER_METRIC_BOUNDS(group, name, ...) \
  namespace group {                            \
  constexpr std::uint64_t name[] = {__VA_ARGS__}; \
  }
// Only histogram rows produce code in this expansion; the kcp_resends_by_packet row, for example,
// defines bounds::kcp::kcp_resends_by_packet as {0, 1, 2}.
WORKER_METRIC_CATALOGUE(WORKER_METRIC_NO_BOUNDS, WORKER_METRIC_NO_BOUNDS, WORKER_METRIC_NO_BOUNDS,
                        WORKER_METRIC_NO_BOUNDS, WORKER_METRIC_BOUNDS)
#undef WORKER_METRIC_NO_BOUNDS
#undef WORKER_METRIC_BOUNDS
}  // namespace bounds

// A counter and its twin: two registrations, the counter with the empty
// suffix, then the rate with "_rate".
void RegisterCounterAndRate(MetricsRegistry& registry, CounterAndRateHandle& handle,
                            const char* name, MetricGroupTag group) {
  handle = {};
  registry.RegisterInteger(&handle.counter, name, group);
  // Both registrations share name and group; the rate is later linked to the counter through that
  // pair, because the rate has a non-empty suffix and the counter does not.
  registry.Register(RateDefinition{{&handle.rate, name, "_rate", group}});
}

template <std::size_t N>
void RegisterIntegerHistogram(MetricsRegistry& registry, IntegerHistogramHandle& handle,
                              const char* name, MetricGroupTag group,
                              const std::uint64_t (&bounds)[N]) {
  handle.index = 0;
  // N comes from the array's type, so the bound count passed always matches the bounds defined
  // above.
  registry.Register(IntegerHistogramDefinition{{&handle.index, name, "", group}, bounds, N});
}

void RegisterCatalogue() {
  MetricsRegistry& registry = MetricsRegistry::Instance();
#define WORKER_METRIC_REGISTER_DOUBLE_GAUGE(group, name) \
  registry.RegisterDoubleGauge(&metric_handles::group::name.index, #name, metric_groups::group);
#define WORKER_METRIC_REGISTER_INTEGER_GAUGE(group, name) \
  registry.RegisterInteger(&metric_handles::group::name.index, #name, metric_groups::group);
#define WORKER_METRIC_REGISTER_COUNTER(group, name) \
  RegisterCounterAndRate(registry, metric_handles::group::name, #name, metric_groups::group);
#define WORKER_METRIC_REGISTER_RATE(group, name) \
  registry.RegisterRate(&metric_handles::group::name.index, #name, metric_groups::group);
#define WORKER_METRIC_REGISTER_INTEGER_HISTOGRAM(group, name, ...)                         \
  RegisterIntegerHistogram(registry, metric_handles::group::name, #name, metric_groups::group, \
                           bounds::group::name);
  // Each COUNTER row adds two definitions and every other row adds one, matching
  // kCatalogueDefinitionCount in the header.
  WORKER_METRIC_CATALOGUE(WORKER_METRIC_REGISTER_DOUBLE_GAUGE, WORKER_METRIC_REGISTER_INTEGER_GAUGE,
                          WORKER_METRIC_REGISTER_COUNTER, WORKER_METRIC_REGISTER_RATE,
                          WORKER_METRIC_REGISTER_INTEGER_HISTOGRAM)
#undef WORKER_METRIC_REGISTER_DOUBLE_GAUGE
#undef WORKER_METRIC_REGISTER_INTEGER_GAUGE
#undef WORKER_METRIC_REGISTER_COUNTER
#undef WORKER_METRIC_REGISTER_RATE
#undef WORKER_METRIC_REGISTER_INTEGER_HISTOGRAM
}

// Runs while the library (or a test executable) loads, before any exported
// function can be called.
[[maybe_unused]] const bool g_catalogue_registered = (RegisterCatalogue(), true);

}  // namespace

void EnablePacketizerMetrics(std::span<MetricInstance> set) {
  // Turns on the packetizer group's instances in this set only; other sets are left as they were.
  EnableMetricGroup(set, metric_groups::packetizer);
}

std::uint64_t AddPacketizerCompressionBytesSaved(std::span<MetricInstance> set, std::uint64_t n) {
  return ResolveMetric(set, metric_handles::packetizer::packetizer_compression_bytes_saved).Add(n);
}

void SetPacketizerCompressionRatioEstimate(std::span<MetricInstance> set, double value) {
  ResolveMetric(set, metric_handles::packetizer::packetizer_compression_ratio_estimate).Set(value);
}
