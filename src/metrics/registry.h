#pragma once
// The process-wide table of every named metric the library can report.
//
// Definitions are registered by static initialisers while the library loads
// (see metrics/catalogue.h) and kept sorted by full name, then group tag. The
// first instance set built (metrics/instances.h) freezes the table and writes
// each metric's index into its handle; from then on the table never changes
// and is read without the lock. The registry holds definitions only: every
// pointer in a definition refers to static storage of the registering code,
// and the registry itself never allocates.
//
// Misuse is fatal at once (abort, no message): registering after the freeze,
// a 257th registration, the same full name twice under one group tag, and a
// name plus suffix longer than 128 characters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <utility>
#include <variant>

// Kind of a registered metric; equals the index of its definition's variant
// alternative and of its instance's variant alternative.
enum class MetricKind : std::uint8_t {
  kDoubleGauge = 0,       // a double that is set
  kInteger = 1,           // an unsigned 64-bit gauge or counter
  kRate = 2,              // events since the last read, reported per second
  kDoubleHistogram = 3,   // buckets with double upper bounds
  kIntegerHistogram = 4,  // buckets with unsigned 64-bit upper bounds
};

// Identity of a group of metrics that one component switches on together: the
// address of a static object of that component. Compared for identity, and by
// address as the second sort key of the registry.
struct MetricGroupTag {
  const void* address = nullptr;

  friend constexpr bool operator==(MetricGroupTag, MetricGroupTag) = default;
  friend bool operator<(MetricGroupTag a, MetricGroupTag b) {
    return std::less<const void*>{}(a.address, b.address);
  }
};

// Static slot, one per registered metric, that the freeze fills with the
// metric's index into every instance set. 0 until then.
using MetricHandle = std::uint64_t;

// A metric handle that also says the kind it was registered with, so that
// resolving it against an instance set yields the right instance type.
template <MetricKind K>
struct KindedMetricHandle {
  static constexpr MetricKind kKind = K;
  MetricHandle index = 0;
};
using DoubleGaugeHandle = KindedMetricHandle<MetricKind::kDoubleGauge>;
using IntegerHandle = KindedMetricHandle<MetricKind::kInteger>;
using RateHandle = KindedMetricHandle<MetricKind::kRate>;
using DoubleHistogramHandle = KindedMetricHandle<MetricKind::kDoubleHistogram>;
using IntegerHistogramHandle = KindedMetricHandle<MetricKind::kIntegerHistogram>;

// A counter registered together with its "_rate" twin: the counter's slot,
// then the rate's.
struct CounterAndRateHandle {
  MetricHandle counter = 0;
  MetricHandle rate = 0;
};

// The fields every definition starts with. The full name is name + suffix.
struct MetricDefinitionCommon {
  MetricHandle* handle = nullptr;
  const char* name = nullptr;
  const char* suffix = nullptr;  // "" or "_rate"
  MetricGroupTag group;
};

struct DoubleGaugeDefinition : MetricDefinitionCommon {};
struct IntegerDefinition : MetricDefinitionCommon {};
struct RateDefinition : MetricDefinitionCommon {};

// Bounds are the ascending upper bounds of the registered buckets; instances
// add one final bucket bounded by the largest value of the type.
template <class Bound>
struct HistogramDefinition : MetricDefinitionCommon {
  const Bound* bounds = nullptr;
  std::uint64_t bound_count = 0;
};
using DoubleHistogramDefinition = HistogramDefinition<double>;
using IntegerHistogramDefinition = HistogramDefinition<std::uint64_t>;

// One registry entry; the alternative's index is the MetricKind. A
// default-constructed definition is an empty slot: kind 0, null pointers.
using MetricDefinition =
    std::variant<DoubleGaugeDefinition, IntegerDefinition, RateDefinition,
                 DoubleHistogramDefinition, IntegerHistogramDefinition>;

inline MetricKind KindOf(const MetricDefinition& definition) {
  return static_cast<MetricKind>(definition.index());
}

// The common four fields of a definition, whatever its kind.
inline const MetricDefinitionCommon& VisitMetricDefinition(const MetricDefinition& definition) {
  return std::visit([](const auto& d) -> const MetricDefinitionCommon& { return d; },
                    definition);
}

class MetricsRegistry {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::size_t kMaxFullNameLength = 128;

  // The process-wide registry, constructed on first call (normally by the
  // catalogue's static initialiser) and destroyed at process exit.
  static MetricsRegistry& Instance();

  // An empty, open registry. The library uses only Instance(); separate
  // registries exist for tests.
  MetricsRegistry() = default;
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // Adds one definition in sorted position. Aborts on any misuse (see above).
  void Register(const MetricDefinition& definition);
  // Registrations with the empty suffix.
  void RegisterDoubleGauge(MetricHandle* handle, const char* name, MetricGroupTag group);
  void RegisterInteger(MetricHandle* handle, const char* name, MetricGroupTag group);
  void RegisterRate(MetricHandle* handle, const char* name, MetricGroupTag group);

  // Standard equal-range search over the sorted slots [first, last) for the
  // definition's full name and group tag. Call with the mutex held.
  std::pair<std::size_t, std::size_t> EqualRange(std::size_t first, std::size_t last,
                                                 const MetricDefinition& definition) const;

  // Freezes the registry on its first call, writing every definition's index
  // into its handle; returns the number of definitions. After it returns, the
  // slots [0, returned count) may be read from any thread without the lock.
  std::size_t FreezeAndIndex();

  // Slot i; i < count. Safe without the lock only after the freeze (or from
  // the single thread that registers).
  const MetricDefinition& slot(std::size_t i) const { return slots_[i]; }
  std::span<const MetricDefinition> frozen_definitions(std::size_t count) const {
    return {slots_.data(), count};
  }

  std::size_t count() const;
  bool frozen() const;

 private:
  std::array<MetricDefinition, kCapacity> slots_{};
  std::size_t count_ = 0;
  mutable std::mutex mutex_;
  bool frozen_ = false;
};
