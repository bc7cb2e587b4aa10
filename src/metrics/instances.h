#pragma once
// Live metric values of one reporting scope, and what a collector reads out.
//
// An instance set holds one MetricInstance per registry definition, in registry
// order, so a metric's handle indexes its instance in every set of the process.
// Building a set freezes the registry. Instances start inactive; the component
// that owns a group enables it in the set it is given, and only active
// instances are read.
//
// Threads: counters, rates and integer gauges are lock-free atomic adds from
// any thread; double and integer gauge stores are relaxed atomic stores (last
// writer wins); each histogram has its own mutex, held for an observation and
// for the storage swap of a read. Enabling a group may race with a read. One
// collector thread reads a set; snapshots belong to the collector that took
// them and borrow their names from the set, so they must not outlive it.
// Everything here allocates through the allocator hook.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/clock.h"
#include "metrics/registry.h"

// The fields every instance starts with.
class MetricInstanceCommon {
 public:
  explicit MetricInstanceCommon(const MetricDefinition* definition);
  // Moves happen only while a set is being built, before it is shared.
  MetricInstanceCommon(MetricInstanceCommon&& other) noexcept
      : full_name_(std::move(other.full_name_)),
        definition_(other.definition_),
        active_(other.active_.load(std::memory_order_relaxed)) {}
  MetricInstanceCommon& operator=(MetricInstanceCommon&&) = delete;

  // The full name (name + suffix); borrowed by readings.
  const char* name() const {
    return full_name_ ? full_name_->c_str() : VisitMetricDefinition(*definition_).name;
  }
  const MetricDefinition& definition() const { return *definition_; }
  MetricGroupTag group() const { return VisitMetricDefinition(*definition_).group; }

  bool active() const { return active_.load(std::memory_order_relaxed); }
  // Only ever turns the flag on.
  void Activate() { active_.store(true, std::memory_order_relaxed); }

 private:
  std::optional<usl::string> full_name_;
  const MetricDefinition* definition_;
  std::atomic<bool> active_{false};
};

class DoubleGaugeInstance : public MetricInstanceCommon {
 public:
  using MetricInstanceCommon::MetricInstanceCommon;
  DoubleGaugeInstance(DoubleGaugeInstance&& other) noexcept
      : MetricInstanceCommon(std::move(other)), value_(other.value()) {}

  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0.0};
};

// An integer gauge or a counter.
class IntegerInstance : public MetricInstanceCommon {
 public:
  using MetricInstanceCommon::MetricInstanceCommon;
  IntegerInstance(IntegerInstance&& other) noexcept
      : MetricInstanceCommon(std::move(other)), value_(other.value()) {}

  void Set(std::uint64_t value) { value_.store(value, std::memory_order_relaxed); }
  // Both return the previous value.
  std::uint64_t Add(std::uint64_t n) { return value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Subtract(std::uint64_t n) { return value_.fetch_sub(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Counts events since the last read; a read reports them per second.
//
// The "_rate" twin of a counter counts what is added to its counter: once
// linked to it (DeriveFrom, while the set is built) it reads the counter's
// growth since its last read instead of taking adds of its own, so that
// CounterAndRate::Add is a single atomic add. This relies on a twin's counter
// changing only by the adds that count its events.
class RateInstance : public MetricInstanceCommon {
 public:
  using MetricInstanceCommon::MetricInstanceCommon;
  RateInstance(RateInstance&& other) noexcept
      : MetricInstanceCommon(std::move(other)),
        count_(other.count_.load(std::memory_order_relaxed)),
        counter_(other.counter_),
        counter_seen_(other.counter_seen_.load(std::memory_order_relaxed)) {}

  void Add(std::uint64_t n) { count_.fetch_add(n, std::memory_order_relaxed); }
  // Events not reported yet.
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed) + CounterGrowth(); }

  // Makes the rate count what is added to `counter` from now on.
  void DeriveFrom(const IntegerInstance* counter) {
    counter_ = counter;
    counter_seen_.store(counter->value(), std::memory_order_relaxed);
  }
  bool derived() const { return counter_ != nullptr; }

  // Events per second over elapsed_ms; removes the events it reports and keeps
  // those added meanwhile. With elapsed_ms 0 it reports 0 and removes nothing.
  // One reader at a time.
  double TakePerSecond(std::uint64_t elapsed_ms);

 private:
  std::uint64_t CounterGrowth() const {
    if (counter_ == nullptr) return 0;
    return counter_->value() - counter_seen_.load(std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> count_{0};
  const IntegerInstance* counter_ = nullptr;  // set while the set is built
  std::atomic<std::uint64_t> counter_seen_{0};
};

template <class Bound>
struct HistogramStorageBucket {
  Bound upper_bound;
  std::uint32_t count;
};

// One bucket per registered bound, then a final bucket bounded by the
// largest value of Bound. Counts are per bucket, not cumulative.
template <class Bound>
struct HistogramStorage {
  explicit HistogramStorage(const HistogramDefinition<Bound>& definition);

  double sum = 0.0;
  std::vector<HistogramStorageBucket<Bound>, usl::allocator<HistogramStorageBucket<Bound>>> buckets;
};

struct HistogramBucket {
  double upper_bound;
  std::uint32_t count;
};

struct GaugeReading {
  const char* name;  // borrowed from the instance
  double value;
};

struct HistogramReading {
  const char* name;  // borrowed from the instance
  double sum;
  std::vector<HistogramBucket, usl::allocator<HistogramBucket>> buckets;
};

template <class Bound>
class HistogramInstance : public MetricInstanceCommon {
 public:
  explicit HistogramInstance(const MetricDefinition* definition);
  HistogramInstance(HistogramInstance&& other) noexcept = default;

  // Records n samples of value in the first bucket whose bound is at least
  // value (bounds are inclusive); the bucket count wraps at 32 bits.
  void Observe(Bound value, std::uint64_t n = 1);

  // The samples since the previous read; starts a fresh storage.
  HistogramReading TakeReading();

 private:
  const HistogramDefinition<Bound>* histogram_definition_;
  usl::UniquePtr<std::mutex> mutex_;
  usl::UniquePtr<HistogramStorage<Bound>> storage_;
};
using DoubleHistogramInstance = HistogramInstance<double>;
using IntegerHistogramInstance = HistogramInstance<std::uint64_t>;

// One reading: a gauge (kinds 0 to 2) or a histogram (kinds 3 and 4).
using MetricValue = std::variant<GaugeReading, HistogramReading>;

// The live value of one registered metric. The alternative's index is the
// definition's MetricKind; using it as another kind throws
// std::bad_variant_access.
class MetricInstance {
 public:
  using Variant = std::variant<DoubleGaugeInstance, IntegerInstance, RateInstance,
                               DoubleHistogramInstance, IntegerHistogramInstance>;

  template <class Alternative>
    requires(!std::is_same_v<std::remove_cvref_t<Alternative>, MetricInstance>)
  explicit MetricInstance(Alternative&& alternative)
      : value_(std::forward<Alternative>(alternative)) {}

  MetricKind kind() const { return static_cast<MetricKind>(value_.index()); }
  MetricInstanceCommon& common() {
    return std::visit([](auto& v) -> MetricInstanceCommon& { return v; }, value_);
  }
  const MetricInstanceCommon& common() const {
    return std::visit([](const auto& v) -> const MetricInstanceCommon& { return v; }, value_);
  }
  const char* name() const { return common().name(); }
  bool active() const { return common().active(); }

  Variant& variant() { return value_; }
  DoubleGaugeInstance& AsDoubleGauge() { return std::get<DoubleGaugeInstance>(value_); }
  IntegerInstance& AsInteger() { return std::get<IntegerInstance>(value_); }
  RateInstance& AsRate() { return std::get<RateInstance>(value_); }
  DoubleHistogramInstance& AsDoubleHistogram() { return std::get<DoubleHistogramInstance>(value_); }
  IntegerHistogramInstance& AsIntegerHistogram() {
    return std::get<IntegerHistogramInstance>(value_);
  }

  // Nothing for an inactive instance. Gauges and counters read their current
  // value; rates their events per second over elapsed_ms (the milliseconds
  // since the previous read of the set); histograms the samples since the
  // previous read.
  std::optional<MetricValue> Read(std::uint64_t elapsed_ms);

 private:
  Variant value_;
};

using MetricInstances = std::vector<MetricInstance, usl::allocator<MetricInstance>>;

// A new inactive instance of the definition's kind with zero values; empty
// only for a definition that holds no kind.
std::optional<MetricInstance> MakeMetricInstance(const MetricDefinition& definition);

// Freezes the registry and builds one instance per definition, in order: the
// steps of InternalMetrics' constructor, for owners that keep the instances
// inline (pass MetricsRegistry::Instance()).
MetricInstances BuildMetricInstances(MetricsRegistry& registry);

// Activates the instance when its definition carries the tag; never
// deactivates.
inline void EnableMetricGroup(MetricGroupTag tag, MetricInstance& instance) {
  MetricInstanceCommon& common = instance.common();
  if (common.group() == tag) common.Activate();
}
// Activates every instance of the set that carries the tag.
void EnableMetricGroup(std::span<MetricInstance> set, MetricGroupTag tag);

// A counter and its "_rate" twin, updated together.
struct CounterAndRate {
  IntegerInstance* counter;
  RateInstance* rate;

  // Adds n to the counter and so to the rate (a twin that is not derived
  // from the counter gets its own add); returns the counter's previous value.
  std::uint64_t Add(std::uint64_t n) const {
    const std::uint64_t previous = counter->Add(n);
    if (!rate->derived()) [[unlikely]] rate->Add(n);
    return previous;
  }
};

// Reaching an instance by handle: one index and a kind check that throws
// std::bad_variant_access on a mismatch.
inline DoubleGaugeInstance& GetDoubleGaugeInstance(std::span<MetricInstance> set, MetricHandle h) {
  return set[h].AsDoubleGauge();
}
inline IntegerInstance& GetIntegerInstance(std::span<MetricInstance> set, MetricHandle h) {
  return set[h].AsInteger();
}
inline IntegerInstance& GetCounterInstance(std::span<MetricInstance> set, MetricHandle h) {
  return set[h].AsInteger();
}
inline RateInstance& GetRateInstance(std::span<MetricInstance> set, MetricHandle h) {
  return set[h].AsRate();
}
inline DoubleHistogramInstance& GetDoubleHistogramInstance(std::span<MetricInstance> set,
                                                           MetricHandle h) {
  return set[h].AsDoubleHistogram();
}
inline IntegerHistogramInstance& GetIntegerHistogramInstance(std::span<MetricInstance> set,
                                                             MetricHandle h) {
  return set[h].AsIntegerHistogram();
}

// Resolving a typed handle against a set; the handle's type picks the kind
// that is checked and returned.
template <MetricKind K>
auto& ResolveMetric(std::span<MetricInstance> set, KindedMetricHandle<K> handle) {
  return std::get<static_cast<std::size_t>(K)>(set[handle.index].variant());
}
inline CounterAndRate ResolveMetric(std::span<MetricInstance> set, const CounterAndRateHandle& handle) {
  return CounterAndRate{&GetCounterInstance(set, handle.counter),
                        &GetRateInstance(set, handle.rate)};
}

struct MetricsSnapshot {
  std::vector<GaugeReading, usl::allocator<GaugeReading>> gauges;
  std::vector<HistogramReading, usl::allocator<HistogramReading>> histograms;
};

// Reads every active instance of the set, in set order, with the same
// elapsed_ms, appending to the snapshot.
void CollectMetrics(std::span<MetricInstance> set, std::uint64_t elapsed_ms,
                    MetricsSnapshot& snapshot);

// Appends to target the readings of other whose names target lacks (gauge and
// histogram names are separate sets). Target's readings keep their places
// ahead of the appended ones; other is unchanged.
void MergeMetricsSnapshots(MetricsSnapshot& target, const MetricsSnapshot& other);

// One shared instance set. Create it with usl::MakeShared<InternalMetrics>()
// so that it and its control block come from the allocator hook. Reading
// (Collect) is for one collector thread; updates may come from any thread.
class InternalMetrics {
 public:
  // Builds a set over the process-wide registry, freezing it.
  InternalMetrics();
  explicit InternalMetrics(MetricsRegistry& registry);
  InternalMetrics(const InternalMetrics&) = delete;
  InternalMetrics& operator=(const InternalMetrics&) = delete;

  // A contiguous range of instances, so a set passes as std::span<MetricInstance>.
  MetricInstance* begin() { return instances_.data(); }
  MetricInstance* end() { return instances_.data() + instances_.size(); }
  MetricInstance* data() { return instances_.data(); }
  const MetricInstance* begin() const { return instances_.data(); }
  const MetricInstance* end() const { return instances_.data() + instances_.size(); }
  std::size_t size() const { return instances_.size(); }
  MetricInstance& operator[](MetricHandle h) { return instances_[h]; }

  template <class Handle>
  decltype(auto) Resolve(const Handle& handle) {
    return ::ResolveMetric(std::span<MetricInstance>(instances_), handle);
  }

  MetricsSnapshot Collect(std::uint64_t elapsed_ms);
  void Collect(MetricsSnapshot& snapshot, std::uint64_t elapsed_ms) {
    CollectMetrics(instances_, elapsed_ms, snapshot);
  }

 private:
  MetricInstances instances_;
};

// The elapsed time a collector passes to each collection: milliseconds on the
// steady clock since the previous collection, or since construction for the
// first. Used by the one collector thread of a set.
class MetricsCollectionClock {
 public:
  MetricsCollectionClock() : last_ms_(SteadyNowMs()) {}

  std::uint64_t TakeElapsedMs() {
    const std::uint64_t now = SteadyNowMs();
    const std::uint64_t elapsed = now - last_ms_;
    last_ms_ = now;
    return elapsed;
  }

 private:
  std::uint64_t last_ms_;
};
