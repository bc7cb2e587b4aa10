/*
 * Turns frozen registry definitions into live metric instances, one per definition in slot order,
 * and links each rate twin to its counter. It then enables groups per set, collects instances into
 * snapshots and merges snapshots. Reads are destructive for rates and histograms: a rate gives
 * back and clears what accumulated, and a histogram swaps in empty storage, so each read covers
 * the interval since the previous one.
 */
#include "metrics/instances.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "foundation/hash.h"

MetricInstanceCommon::MetricInstanceCommon(const MetricDefinition* definition)
    : definition_(definition) {
  const MetricDefinitionCommon& common = VisitMetricDefinition(*definition);
  // Only definitions with a suffix store a full name, the base name plus suffix; udp_egress_bytes
  // with "_rate" becomes udp_egress_bytes_rate.
  if (common.suffix != nullptr) {
    full_name_.emplace(common.name);
    full_name_->append(common.suffix);
  }
}

double RateInstance::TakePerSecond(std::uint64_t elapsed_ms) {
  // A zero interval returns 0 without taking the count, so nothing accumulated is lost and nothing
  // is divided by zero.
  if (elapsed_ms == 0) return 0.0;
  std::uint64_t taken = count_.load(std::memory_order_relaxed);
  // Subtracting what was loaded, rather than storing zero, keeps increments that land between the
  // load and the subtraction for the next read.
  count_.fetch_sub(taken, std::memory_order_relaxed);
  if (counter_ != nullptr) {
    const std::uint64_t total = counter_->value();
    taken += total - counter_seen_.load(std::memory_order_relaxed);
    counter_seen_.store(total, std::memory_order_relaxed);
  }
  // Example: 150 added directly, plus a counter grown from 100 to 350, over 500 ms gives (150 +
  // 250) × 1000 / 500 = 800 per second.
  return static_cast<double>(taken) * 1000.0 / static_cast<double>(elapsed_ms);
}

template <class Bound>
HistogramStorage<Bound>::HistogramStorage(const HistogramDefinition<Bound>& definition) {
  // One bucket per bound plus a final catch-all bounded by the type's maximum; bounds 1, 2, 3 give
  // buckets up to 1, 2, 3 and the maximum.
  buckets.reserve(definition.bound_count + 1);
  for (std::uint64_t i = 0; i < definition.bound_count; ++i)
    buckets.push_back({definition.bounds[i], 0});
  buckets.push_back({std::numeric_limits<Bound>::max(), 0});
}

// The mutex and storage sit behind pointers because a std::mutex cannot be moved, and instances
// are moved into the instance vector.
template <class Bound>
HistogramInstance<Bound>::HistogramInstance(const MetricDefinition* definition)
    : MetricInstanceCommon(definition),
      histogram_definition_(&std::get<HistogramDefinition<Bound>>(*definition)),
      mutex_(usl::MakeUnique<std::mutex>()),
      storage_(usl::MakeUnique<HistogramStorage<Bound>>(*histogram_definition_)) {}

template <class Bound>
void HistogramInstance<Bound>::Observe(Bound value, std::uint64_t n) {
  std::lock_guard lock(*mutex_);
  auto& buckets = storage_->buckets;
  // Picks the first bucket whose bound is at least the value; with bounds 1, 2, 3, value 2 counts
  // in the second bucket and 7 in the last.
  auto bucket = std::lower_bound(
      buckets.begin(), buckets.end(), value,
      [](const HistogramStorageBucket<Bound>& b, Bound v) { return b.upper_bound < v; });
  // Only a double above the largest finite value (infinity) passes every
  // bound; it belongs in the final bucket like any other overflow.
  if (bucket == buckets.end()) bucket = buckets.end() - 1;
  bucket->count = static_cast<std::uint32_t>(bucket->count + n);
  if constexpr (std::is_integral_v<Bound>) {
    storage_->sum += static_cast<double>(value * n);
  } else {
    storage_->sum += value * static_cast<double>(n);
  }
}

template <class Bound>
HistogramReading HistogramInstance<Bound>::TakeReading() {
  // The empty storage is built before locking, so the lock covers only the pointer swap.
  auto fresh = usl::MakeUnique<HistogramStorage<Bound>>(*histogram_definition_);
  {
    std::lock_guard lock(*mutex_);
    storage_.swap(fresh);
  }
  // `fresh` now holds the samples since the previous read.
  HistogramReading reading{name(), fresh->sum, {}};
  reading.buckets.reserve(fresh->buckets.size());
  for (const auto& bucket : fresh->buckets)
    reading.buckets.push_back({static_cast<double>(bucket.upper_bound), bucket.count});
  return reading;
}

template class HistogramInstance<double>;
template class HistogramInstance<std::uint64_t>;
template struct HistogramStorage<double>;
template struct HistogramStorage<std::uint64_t>;

std::optional<MetricValue> MetricInstance::Read(std::uint64_t elapsed_ms) {
  // An inactive instance is not read, so its rate count and histogram samples are not reset.
  if (!active()) return std::nullopt;
  switch (kind()) {
    case MetricKind::kDoubleGauge:
      return MetricValue(GaugeReading{name(), AsDoubleGauge().value()});
    case MetricKind::kInteger:
      return MetricValue(GaugeReading{name(), static_cast<double>(AsInteger().value())});
    case MetricKind::kRate:
      return MetricValue(GaugeReading{name(), AsRate().TakePerSecond(elapsed_ms)});
    case MetricKind::kDoubleHistogram:
      return MetricValue(AsDoubleHistogram().TakeReading());
    case MetricKind::kIntegerHistogram:
      return MetricValue(AsIntegerHistogram().TakeReading());
  }
  return std::nullopt;
}

std::optional<MetricInstance> MakeMetricInstance(const MetricDefinition& definition) {
  // The case numbers follow the alternative order of the MetricDefinition variant; the two must
  // stay in step.
  switch (definition.index()) {
    case 0: return MetricInstance(DoubleGaugeInstance(&definition));
    case 1: return MetricInstance(IntegerInstance(&definition));
    case 2: return MetricInstance(RateInstance(&definition));
    case 3: return MetricInstance(DoubleHistogramInstance(&definition));
    case 4: return MetricInstance(IntegerHistogramInstance(&definition));
    default: return std::nullopt;  // valueless definition
  }
}

namespace {

// Derives every "_rate" twin from its counter: the integer metric of the same
// name and group with the empty suffix.
void LinkRateTwins(MetricInstances& instances) {
  // Quadratic in the instance count and run once per build. Matching on group as well as name
  // keeps the kcp and kcp_transport rows apart.
  for (MetricInstance& instance : instances) {
    if (instance.kind() != MetricKind::kRate) continue;
    const auto& twin = VisitMetricDefinition(instance.AsRate().definition());
    if (twin.suffix == nullptr || twin.suffix[0] == '\0') continue;
    for (MetricInstance& candidate : instances) {
      if (candidate.kind() != MetricKind::kInteger) continue;
      const auto& counter = VisitMetricDefinition(candidate.AsInteger().definition());
      if (counter.group == twin.group && std::strcmp(counter.name, twin.name) == 0 &&
          (counter.suffix == nullptr || counter.suffix[0] == '\0')) {
        instance.AsRate().DeriveFrom(&candidate.AsInteger());
        break;
      }
    }
  }
}

}  // namespace

MetricInstances BuildMetricInstances(MetricsRegistry& registry) {
  const std::size_t count = registry.FreezeAndIndex();
  MetricInstances instances;
  instances.reserve(count);
  for (const MetricDefinition& definition : registry.frozen_definitions(count)) {
    // Every registered definition holds a kind, so the optional is never
    // empty here; instance i must stay the instance of slot i.
    instances.push_back(std::move(*MakeMetricInstance(definition)));
  }
  LinkRateTwins(instances);
  return instances;
}

void EnableMetricGroup(std::span<MetricInstance> set, MetricGroupTag tag) {
  for (MetricInstance& instance : set) EnableMetricGroup(tag, instance);
}

void CollectMetrics(std::span<MetricInstance> set, std::uint64_t elapsed_ms,
                    MetricsSnapshot& snapshot) {
  for (MetricInstance& instance : set) {
    std::optional<MetricValue> value = instance.Read(elapsed_ms);
    if (!value) continue;
    if (auto* gauge = std::get_if<GaugeReading>(&*value)) {
      snapshot.gauges.push_back(*gauge);
    } else {
      snapshot.histograms.push_back(std::move(std::get<HistogramReading>(*value)));
    }
  }
}

void MergeMetricsSnapshots(MetricsSnapshot& target, const MetricsSnapshot& other) {
  using NameSet = std::unordered_set<std::string_view, usl::StringHash, std::equal_to<>,
                                     usl::allocator<std::string_view>>;
  NameSet gauge_names;
  NameSet histogram_names;
  // A reading from other is appended only when target held no reading of that name and kind, so
  // target wins. Names are gathered first, so duplicates within other are all appended.
  for (const GaugeReading& reading : target.gauges) gauge_names.insert(reading.name);
  for (const HistogramReading& reading : target.histograms) histogram_names.insert(reading.name);

  for (const GaugeReading& reading : other.gauges) {
    if (!gauge_names.contains(reading.name)) target.gauges.push_back(reading);
  }
  for (const HistogramReading& reading : other.histograms) {
    if (!histogram_names.contains(reading.name)) target.histograms.push_back(reading);
  }
}

InternalMetrics::InternalMetrics() : InternalMetrics(MetricsRegistry::Instance()) {}

InternalMetrics::InternalMetrics(MetricsRegistry& registry)
    : instances_(BuildMetricInstances(registry)) {}

// Each call starts a new snapshot. Because reads reset rates, elapsed_ms must be the time since
// the previous Collect.
MetricsSnapshot InternalMetrics::Collect(std::uint64_t elapsed_ms) {
  MetricsSnapshot snapshot;
  CollectMetrics(instances_, elapsed_ms, snapshot);
  return snapshot;
}
