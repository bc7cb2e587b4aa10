// Instance sets over a registry of the test's own: groups, reads of every
// kind, histogram buckets, collection and merging.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "metrics/instances.h"
#include "metrics/registry.h"
#include "support/counting_allocator.h"
#include "support/fake_clock.h"
#include "support/metric_value.h"

namespace {

// The values are never read; only the addresses of these three objects act as distinct group tags.
constexpr char kGroupA = 0;
constexpr char kGroupB = 0;
constexpr char kGroupUnused = 0;
constexpr MetricGroupTag kTagA{&kGroupA};
constexpr MetricGroupTag kTagB{&kGroupB};
constexpr MetricGroupTag kTagUnused{&kGroupUnused};

// Three bounds give four buckets, the extra last one catching anything above 2.
constexpr std::uint64_t kIntegerBounds[] = {0, 1, 2};
// Two bounds give three buckets, the last one for anything above 1.5.
constexpr double kDoubleBounds[] = {0.5, 1.5};

// One metric of every kind under group A, a counter with its twin, and one
// full name under both groups.
class InstancesTest : public ::testing::Test {
 protected:
  // Registers one definition of each kind first and builds the set last, because building the set
  // freezes the registry and writes every handle's index.
  InstancesTest() {
    registry_->RegisterDoubleGauge(&gauge_.index, "gauge_double", kTagA);
    registry_->RegisterInteger(&integer_.index, "gauge_integer", kTagA);
    registry_->RegisterInteger(&counter_.counter, "events", kTagA);
    // A "_rate" suffix on the same name makes this the twin of "events", sorting right after it.
    registry_->Register(RateDefinition{{&counter_.rate, "events", "_rate", kTagA}});
    registry_->RegisterRate(&rate_.index, "plain_rate", kTagA);
    // The trailing 3 and 2 are the element counts of the bound arrays passed.
    registry_->Register(IntegerHistogramDefinition{{&histogram_.index, "histogram", "", kTagA},
                                                   kIntegerBounds, 3});
    registry_->Register(DoubleHistogramDefinition{{&double_histogram_.index, "histogram_double", "", kTagA},
                                                  kDoubleBounds, 2});
    registry_->RegisterInteger(&shared_a_.index, "shared_name", kTagA);
    // The same name under group B is accepted because the group differs, and it counts as a
    // separate definition.
    registry_->RegisterInteger(&shared_b_.index, "shared_name", kTagB);
    metrics_ = std::make_unique<InternalMetrics>(*registry_);
  }

  // Owned per fixture, so each test starts with an unfrozen registry and handles written only by
  // its freeze.
  std::unique_ptr<MetricsRegistry> registry_ = std::make_unique<MetricsRegistry>();
  DoubleGaugeHandle gauge_;
  IntegerHandle integer_;
  CounterAndRateHandle counter_;
  RateHandle rate_;
  IntegerHistogramHandle histogram_;
  DoubleHistogramHandle double_histogram_;
  IntegerHandle shared_a_;
  IntegerHandle shared_b_;
  std::unique_ptr<InternalMetrics> metrics_;
};

std::vector<std::string> GaugeNames(const MetricsSnapshot& snapshot) {
  std::vector<std::string> names;
  for (const GaugeReading& reading : snapshot.gauges) names.emplace_back(reading.name);
  return names;
}

// Reports a non-fatal failure when the name is absent and returns -1, so the caller's comparison
// fails as well.
double GaugeValue(const MetricsSnapshot& snapshot, const char* name) {
  for (const GaugeReading& reading : snapshot.gauges)
    if (std::strcmp(reading.name, name) == 0) return reading.value;
  ADD_FAILURE() << "no gauge " << name;
  return -1;
}

// Flattens the buckets into (bound, count) pairs so a whole reading compares in one EXPECT_EQ.
std::vector<std::pair<double, std::uint32_t>> Buckets(const HistogramReading& reading) {
  std::vector<std::pair<double, std::uint32_t>> buckets;
  for (const HistogramBucket& bucket : reading.buckets)
    buckets.emplace_back(bucket.upper_bound, bucket.count);
  return buckets;
}

TEST_F(InstancesTest, SetHasOneInactiveInstancePerDefinitionInRegistryOrder) {
  ASSERT_EQ(metrics_->size(), registry_->count());
  for (std::size_t i = 0; i < metrics_->size(); ++i) {
    MetricInstance& instance = (*metrics_)[i];
    // Instance i belongs to definition i in registry slot order, so a handle's index selects both.
    EXPECT_EQ(&instance.common().definition(), &registry_->slot(i));
    EXPECT_EQ(instance.kind(), KindOf(registry_->slot(i)));
    EXPECT_FALSE(instance.active());
  }
  // Indexing the set with a handle's index field reaches its instance directly.
  EXPECT_STREQ((*metrics_)[counter_.rate].name(), "events_rate");
  EXPECT_EQ((*metrics_)[counter_.rate].kind(), MetricKind::kRate);
  EXPECT_EQ((*metrics_)[double_histogram_.index].kind(), MetricKind::kDoubleHistogram);
}

TEST_F(InstancesTest, InactiveInstancesAreNeverReported) {
  // Writes to inactive instances are accepted but never reported.
  metrics_->Resolve(gauge_).Set(2.5);
  metrics_->Resolve(counter_).Add(10);
  metrics_->Resolve(histogram_).Observe(1);
  // A group with no definitions activates nothing.
  EnableMetricGroup(*metrics_, kTagUnused);
  const MetricsSnapshot snapshot = metrics_->Collect(1000);
  EXPECT_TRUE(snapshot.gauges.empty());
  EXPECT_TRUE(snapshot.histograms.empty());
  // Read gives nullopt for an inactive instance.
  EXPECT_FALSE((*metrics_)[gauge_.index].Read(1000).has_value());
}

TEST_F(InstancesTest, EnablingOnlyEverAddsActiveInstances) {
  EnableMetricGroup(*metrics_, kTagB);
  // Only group B's single definition is active so far.
  EXPECT_EQ(GaugeNames(metrics_->Collect(1000)), std::vector<std::string>{"shared_name"});

  EnableMetricGroup(*metrics_, kTagA);
  // Enabling the same group twice, or B again, still leaves one instance per definition; enabling
  // only switches instances on.
  EnableMetricGroup(*metrics_, kTagA);
  EnableMetricGroup(*metrics_, kTagB);
  const MetricsSnapshot snapshot = metrics_->Collect(1000);
  // Both instances of the shared name are reported, in tag order.
  EXPECT_EQ(GaugeNames(snapshot),
            (std::vector<std::string>{"events", "events_rate", "gauge_double", "gauge_integer",
                                      "plain_rate", "shared_name", "shared_name"}));
  // These are the two histograms of group A.
  EXPECT_EQ(snapshot.histograms.size(), 2u);
}

TEST_F(InstancesTest, GaugesReportTheirLastValueAndIntegersAddAndSubtract) {
  EnableMetricGroup(*metrics_, kTagA);
  metrics_->Resolve(gauge_).Set(1.25);
  metrics_->Resolve(gauge_).Set(-3.5);
  IntegerInstance& integer = metrics_->Resolve(integer_);
  integer.Set(10);
  // Add and Subtract return the value before the change: 10, then 15, which leaves 12.
  EXPECT_EQ(integer.Add(5), 10u);
  EXPECT_EQ(integer.Subtract(3), 15u);
  for (int i = 0; i < 2; ++i) {  // reading changes neither
    const MetricsSnapshot snapshot = metrics_->Collect(1000);
    EXPECT_EQ(GaugeValue(snapshot, "gauge_double"), -3.5);
    EXPECT_EQ(GaugeValue(snapshot, "gauge_integer"), 12.0);
  }
  // 12 - 13 gives the largest 64-bit value, which is reported as a double.
  integer.Subtract(13);  // wraps like the unsigned value it is
  EXPECT_EQ(GaugeValue(metrics_->Collect(1), "gauge_integer"), 18446744073709551615.0);
}

TEST_F(InstancesTest, RatesReportEventsPerSecondOverTheElapsedTime) {
  EnableMetricGroup(*metrics_, kTagA);
  RateInstance& rate = metrics_->Resolve(rate_);
  MetricInstance& instance = (*metrics_)[rate_.index];
  // Reads the instance directly: the events counted since the last read, divided by the elapsed
  // seconds.
  const auto read = [&](std::uint64_t elapsed_ms) {
    return std::get<GaugeReading>(*instance.Read(elapsed_ms)).value;
  };

  rate.Add(7);
  EXPECT_EQ(read(0), 0.0);  // no time passed: nothing taken
  // The zero-time read left the count in place, so the 7 events wait for the next read.
  EXPECT_EQ(rate.count(), 7u);
  // 7 events over 1 s gives 7.
  EXPECT_EQ(read(1000), 7.0);

  for (int i = 0; i < 500; ++i) rate.Add(1);
  // The earlier read took the 7, so 500 events over 5 s gives 100.
  EXPECT_EQ(read(5000), 100.0);
  // Nothing was added since the last read, so the result is 0 however short the interval.
  EXPECT_EQ(read(1), 0.0);

  rate.Add(3);
  // 3 events in 4 ms: 3 / 0.004 = 750 per second.
  EXPECT_EQ(read(4), 750.0);
}

TEST_F(InstancesTest, CounterReportsItsTotalAndItsTwinTheRateOfTheInterval) {
  EnableMetricGroup(*metrics_, kTagA);
  // The pair is returned by value, and Add counts on both the counter and its twin.
  const CounterAndRate counter = metrics_->Resolve(counter_);
  // Returns the counter's previous total.
  EXPECT_EQ(counter.Add(3), 0u);
  EXPECT_EQ(counter.Add(4), 3u);
  MetricsSnapshot snapshot = metrics_->Collect(1000);
  EXPECT_EQ(GaugeValue(snapshot, "events"), 7.0);
  // The twin reports 7 events over 1 s.
  EXPECT_EQ(GaugeValue(snapshot, "events_rate"), 7.0);

  counter.Add(1);
  snapshot = metrics_->Collect(2000);
  EXPECT_EQ(GaugeValue(snapshot, "events"), 8.0);
  // The counter keeps its running total of 8, while the twin reports only the 1 event since the
  // last collect, over 2 s, giving 0.5.
  EXPECT_EQ(GaugeValue(snapshot, "events_rate"), 0.5);
}

TEST_F(InstancesTest, ACollectionClockDrivesRatesFromTheSteadyClock) {
  // The expected rates follow only AdvanceMs, so the collection clock's elapsed time comes from
  // this clock.
  FakeClock clock;
  EnableMetricGroup(*metrics_, kTagA);
  MetricsCollectionClock collection;
  metrics_->Resolve(rate_).Add(30);
  clock.AdvanceMs(1500);
  // 30 events over 1.5 s gives 20 per second.
  EXPECT_EQ(GaugeValue(metrics_->Collect(collection.TakeElapsedMs()), "plain_rate"), 20.0);
  metrics_->Resolve(rate_).Add(30);
  clock.AdvanceMs(300);
  // 30 new events over 0.3 s gives 100.
  EXPECT_EQ(GaugeValue(metrics_->Collect(collection.TakeElapsedMs()), "plain_rate"), 100.0);
  // Two collections at one instant: no time, no rate, events kept.
  metrics_->Resolve(rate_).Add(5);
  // The clock has not moved, so TakeElapsedMs returns 0 and the 5 events stay for the next read.
  EXPECT_EQ(GaugeValue(metrics_->Collect(collection.TakeElapsedMs()), "plain_rate"), 0.0);
  clock.AdvanceMs(1000);
  // The 5 kept events over 1 s gives 5.
  EXPECT_EQ(GaugeValue(metrics_->Collect(collection.TakeElapsedMs()), "plain_rate"), 5.0);
}

TEST_F(InstancesTest, IntegerHistogramHoldsTheSamplesOfOneIntervalInInclusiveBuckets) {
  EnableMetricGroup(*metrics_, kTagA);
  IntegerHistogramInstance& histogram = metrics_->Resolve(histogram_);
  // The sum is 1*3 + 5 = 8: the three 1s fall in the bucket bounded by 1, and 5 passes every bound
  // into the last bucket.
  for (int i = 0; i < 3; ++i) histogram.Observe(1);
  histogram.Observe(5);

  MetricsSnapshot snapshot = metrics_->Collect(1000);
  ASSERT_EQ(snapshot.histograms.size(), 2u);
  const HistogramReading& reading = snapshot.histograms[0];
  EXPECT_STREQ(reading.name, "histogram");
  EXPECT_EQ(reading.sum, 8.0);
  using B = std::vector<std::pair<double, std::uint32_t>>;
  EXPECT_EQ(Buckets(reading), (B{{0.0, 0}, {1.0, 3}, {2.0, 0}, {1.8446744073709552e19, 1}}));

  // Collecting empties each histogram, so the second collect shows zero counts and sum but keeps
  // the bounds.
  snapshot = metrics_->Collect(1000);
  EXPECT_EQ(snapshot.histograms[0].sum, 0.0);
  EXPECT_EQ(Buckets(snapshot.histograms[0]),
            (B{{0.0, 0}, {1.0, 0}, {2.0, 0}, {1.8446744073709552e19, 0}}));
}

TEST_F(InstancesTest, ObservationLandsInTheFirstBucketWhoseBoundIsAtLeastTheValue) {
  struct Case {
    std::uint64_t value;
    std::uint64_t n;
    std::size_t bucket;
    double sum;
  };
  // Fields are value, repeat count, expected bucket and expected sum; with bounds 0, 1, 2, a value
  // equal to a bound stays in that bound's bucket, and 3 goes to the last.
  const Case cases[] = {
      {0, 1, 0, 0.0},
      {1, 4, 1, 4.0},
      {2, 2, 2, 4.0},
      {3, 1, 3, 3.0},
      {UINT64_MAX, 1, 3, 18446744073709551615.0},
      {1ull << 62, 8, 3, 0.0},  // the product wraps at 64 bits before conversion
  };
  EnableMetricGroup(*metrics_, kTagA);
  IntegerHistogramInstance& histogram = metrics_->Resolve(histogram_);
  for (const Case& c : cases) {
    histogram.Observe(c.value, c.n);
    // TakeReading also resets the histogram, so each case starts from empty.
    const HistogramReading reading = histogram.TakeReading();
    for (std::size_t i = 0; i < reading.buckets.size(); ++i)
      EXPECT_EQ(reading.buckets[i].count, i == c.bucket ? c.n : 0u) << c.value << " bucket " << i;
    EXPECT_EQ(reading.sum, c.sum) << c.value;
  }
}

TEST_F(InstancesTest, BucketCountsWrapAt32Bits) {
  IntegerHistogramInstance& histogram = metrics_->Resolve(histogram_);
  // The instance is never enabled, yet it still counts; 0xFFFFFFFF + 2 wraps to 1 in the 32-bit
  // bucket count.
  histogram.Observe(1, 0xFFFFFFFFu);
  histogram.Observe(1, 2);
  EXPECT_EQ(histogram.TakeReading().buckets[1].count, 1u);
}

TEST_F(InstancesTest, DoubleHistogramPutsEverythingAboveTheLastBoundInTheFinalBucket) {
  DoubleHistogramInstance& histogram = metrics_->Resolve(double_histogram_);
  // 0.5 equals the first bound and stays in it, 0.75 twice goes under 1.5, and 1e300 and infinity
  // both pass 1.5 into the last bucket, bounded by the largest finite double.
  histogram.Observe(0.5);
  histogram.Observe(0.75, 2);
  histogram.Observe(1e300);
  histogram.Observe(std::numeric_limits<double>::infinity());
  const HistogramReading reading = histogram.TakeReading();
  using B = std::vector<std::pair<double, std::uint32_t>>;
  EXPECT_EQ(Buckets(reading), (B{{0.5, 1}, {1.5, 2}, {1.7976931348623157e308, 2}}));
}

TEST_F(InstancesTest, TestReaderFindsOneMetricByFullNameWithoutCollecting) {
  metrics_->Resolve(gauge_).Set(-1.5);
  metrics_->Resolve(integer_).Set(7);
  metrics_->Resolve(counter_).Add(4);
  metrics_->Resolve(rate_).Add(9);
  // MetricValue reads without collecting, so no group needs enabling and rate counts are not
  // taken.
  EXPECT_EQ(test_support::MetricValue(*metrics_, "gauge_double"), -1.5);
  EXPECT_EQ(test_support::MetricValue(*metrics_, "gauge_integer"), 7);
  EXPECT_EQ(test_support::MetricValue(*metrics_, "events"), 4);
  // The twin and the plain rate give their raw event counts, since no elapsed time enters the
  // read.
  EXPECT_EQ(test_support::MetricValue(*metrics_, "events_rate"), 4);
  EXPECT_EQ(test_support::MetricValue(*metrics_, "plain_rate"), 9);
  EXPECT_EQ(test_support::MetricValue(*metrics_, "plain_rate"), 9);  // still there

  // An unknown name, a name held by two definitions and a histogram all fail the lookup, each
  // reported as a non-fatal failure naming it.
  for (const char* name : {"missing", "shared_name", "histogram"}) {
    double value = 0;
    EXPECT_NONFATAL_FAILURE(value = test_support::MetricValue(*metrics_, name), name);
    // A failed lookup returns NaN.
    EXPECT_TRUE(std::isnan(value)) << name;
  }
}

TEST_F(InstancesTest, UsingAnInstanceAsAnotherKindThrows) {
  // Each getter checks the stored kind; a mismatch throws the variant's bad_variant_access.
  EXPECT_THROW(GetRateInstance(*metrics_, counter_.counter), std::bad_variant_access);
  EXPECT_THROW(GetCounterInstance(*metrics_, counter_.rate), std::bad_variant_access);
  EXPECT_THROW(GetDoubleGaugeInstance(*metrics_, integer_.index), std::bad_variant_access);
  // The fields are swapped, so the counter slot names the rate instance.
  EXPECT_THROW(ResolveMetric(*metrics_, CounterAndRateHandle{counter_.rate, counter_.counter}),
               std::bad_variant_access);
  // A double histogram's index resolved as an integer histogram.
  EXPECT_THROW(ResolveMetric(*metrics_, IntegerHistogramHandle{double_histogram_.index}),
               std::bad_variant_access);
  EXPECT_NO_THROW(GetIntegerHistogramInstance(*metrics_, histogram_.index));
}

TEST(MergeMetricsSnapshots, TargetWinsPerNameAndGaugeAndHistogramNamesAreSeparate) {
  MetricsSnapshot target;
  // Gauges are {name, value}; histograms are {name, sum, buckets}.
  target.gauges.push_back({"A", 1.0});
  target.histograms.push_back({"H", 1.0, {{1.0, 1}}});

  MetricsSnapshot other;
  other.gauges.push_back({"A", 2.0});
  other.gauges.push_back({"B", 3.0});
  other.gauges.push_back({"B", 4.0});  // repeated names from other all pass
  other.histograms.push_back({"A", 5.0, {{2.0, 7}, {3.0, 8}}});
  other.histograms.push_back({"H", 6.0, {}});

  // Appends those readings of other whose name is not already in target, and leaves other
  // unchanged.
  MergeMetricsSnapshots(target, other);

  ASSERT_EQ(target.gauges.size(), 3u);
  EXPECT_STREQ(target.gauges[0].name, "A");
  // Target's "A" keeps its 1.0, and both "B" entries follow in other's order.
  EXPECT_EQ(target.gauges[0].value, 1.0);
  EXPECT_EQ(target.gauges[1].value, 3.0);
  EXPECT_EQ(target.gauges[2].value, 4.0);
  ASSERT_EQ(target.histograms.size(), 2u);
  EXPECT_STREQ(target.histograms[0].name, "H");
  EXPECT_EQ(target.histograms[0].sum, 1.0);
  // The gauge "A" in target did not block histogram "A", because names are matched per kind.
  EXPECT_STREQ(target.histograms[1].name, "A");
  EXPECT_EQ(Buckets(target.histograms[1]), Buckets(other.histograms[0]));
  // The buckets are copied rather than shared.
  EXPECT_NE(target.histograms[1].buckets.data(), other.histograms[0].buckets.data());
  EXPECT_EQ(other.gauges.size(), 3u);
}

TEST(MergeMetricsSnapshots, MatchesNamesByTextNotByPointer) {
  const std::string a_copy = "A";
  MetricsSnapshot target;
  target.gauges.push_back({"A", 1.0});
  MetricsSnapshot other;
  other.gauges.push_back({a_copy.c_str(), 2.0});
  MergeMetricsSnapshots(target, other);
  // Different pointer, same text, so other's "A" is dropped.
  EXPECT_EQ(target.gauges.size(), 1u);
}

TEST_F(InstancesTest, EveryAllocationGoesThroughTheHookAndIsReturned) {
  // Counts every block allocated while it lives, and is created before anything below allocates.
  std::unique_ptr<CountingAllocator> counting = std::make_unique<CountingAllocator>();
  {
    // Inner scope, so the set, the snapshot and the merge result are all freed before live_blocks
    // is checked.
    std::shared_ptr<InternalMetrics> metrics = usl::MakeShared<InternalMetrics>(*registry_);
    EnableMetricGroup(*metrics, kTagA);
    metrics->Resolve(histogram_).Observe(1);
    MetricsSnapshot snapshot = metrics->Collect(1000);
    MetricsSnapshot merged;
    MergeMetricsSnapshots(merged, snapshot);
    EXPECT_GT(counting->allocations(), 0u);
  }
  // Every block allocated in the scope has been returned.
  EXPECT_EQ(counting->live_blocks(), 0u);
  counting.reset();  // checks sizes on the way out
}

}  // namespace
