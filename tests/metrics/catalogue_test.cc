// The process-wide registry as the library loads it: the catalogue's count,
// order, twins, groups and what each group reports.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "metrics/catalogue.h"

namespace {

// Taken while the test executable loads, before any test builds a set.
const bool g_frozen_at_load = MetricsRegistry::Instance().frozen();

// Joins name and suffix, so a counter and its rate twin differ only by the "_rate" ending.
std::string FullName(const MetricDefinition& definition) {
  const MetricDefinitionCommon& common = VisitMetricDefinition(definition);
  return std::string(common.name) + common.suffix;
}

// The first set of the process, shared by the tests of this file.
InternalMetrics& FirstSet() {
  // Function-local static, so whichever test calls this first builds the process's first set, and
  // later tests reuse that same set.
  static InternalMetrics metrics;
  return metrics;
}

TEST(Catalogue, RegistryHoldsEveryDefinitionAtLoadAndTheFirstSetFreezesIt) {
  // Checked against the value taken at load, because another test may already have frozen the
  // registry through FirstSet.
  EXPECT_FALSE(g_frozen_at_load);
  MetricsRegistry& registry = MetricsRegistry::Instance();
  // The constant and the registry's count must agree; 160 is also the sum of the per-group counts
  // checked further down.
  EXPECT_EQ(kCatalogueDefinitionCount, 160u);
  EXPECT_EQ(registry.count(), kCatalogueDefinitionCount);

  InternalMetrics& metrics = FirstSet();
  // Building the first set freezes the registry, after which registration aborts, as the registry
  // tests show.
  EXPECT_TRUE(registry.frozen());
  // One instance per definition, frozen or not.
  EXPECT_EQ(metrics.size(), 160u);
}

TEST(Catalogue, DefinitionsAreSortedByFullNameThenTagAndUniquePerGroup) {
  MetricsRegistry& registry = MetricsRegistry::Instance();
  // On an already frozen registry this only returns the count; it writes no handles.
  const std::size_t count = registry.FreezeAndIndex();
  for (std::size_t i = 1; i < count; ++i) {
    const MetricDefinition& a = registry.slot(i - 1);
    const MetricDefinition& b = registry.slot(i);
    // strcmp compares the bytes as unsigned, the same order the registry sorts by.
    const int order = std::strcmp(FullName(a).c_str(), FullName(b).c_str());
    // Equal full names are allowed only across groups, ordered by tag; an equal name and tag
    // satisfies neither branch and fails.
    EXPECT_TRUE(order < 0 || (order == 0 && VisitMetricDefinition(a).group <
                                                VisitMetricDefinition(b).group))
        << FullName(a) << " then " << FullName(b);
  }
}

TEST(Catalogue, KindsAndTwinsAreAsListed) {
  MetricsRegistry& registry = MetricsRegistry::Instance();
  const std::size_t count = registry.FreezeAndIndex();
  std::map<MetricKind, int> kinds;
  int twins = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const MetricDefinition& definition = registry.slot(i);
    const MetricDefinitionCommon& common = VisitMetricDefinition(definition);
    // Every kind is tallied here, so the totals below can be checked against the catalogue.
    ++kinds[KindOf(definition)];
    // A suffix is either empty or "_rate"; no other split of a full name is used.
    EXPECT_TRUE(*common.suffix == '\0' || std::strcmp(common.suffix, "_rate") == 0);
    if (std::strcmp(common.suffix, "_rate") != 0) continue;
    // A twin is a rate whose counter of the same name and group sorts just
    // before it.
    ++twins;
    EXPECT_EQ(KindOf(definition), MetricKind::kRate);
    // A twin can never sit in slot 0, because its counter sorts first.
    ASSERT_GT(i, 0u);
    const MetricDefinition& counter = registry.slot(i - 1);
    EXPECT_EQ(KindOf(counter), MetricKind::kInteger) << common.name;
    EXPECT_STREQ(VisitMetricDefinition(counter).name, common.name);
    EXPECT_EQ(VisitMetricDefinition(counter).group, common.group);
  }
  // 46 twins pair with 46 counters, so kInteger 22+46 = 68 and kRate 46+33 = 79; adding 11 double
  // gauges and 2 integer histograms gives 68+79+11+2 = 160.
  EXPECT_EQ(twins, 46);
  EXPECT_EQ(kinds[MetricKind::kDoubleGauge], 11);
  EXPECT_EQ(kinds[MetricKind::kInteger], 22 + 46);
  EXPECT_EQ(kinds[MetricKind::kRate], 46 + 33);
  EXPECT_EQ(kinds[MetricKind::kDoubleHistogram], 0);
  EXPECT_EQ(kinds[MetricKind::kIntegerHistogram], 2);
}

TEST(Catalogue, EachGroupEnablesExactlyItsOwnMetrics) {
  // These counts add up to 160; each definition has a single group, so the total shows these
  // groups cover the whole catalogue.
  const std::pair<MetricGroupTag, std::size_t> groups[] = {
      {metric_groups::connection, 33},         {metric_groups::queue_fill, 2},
      {metric_groups::op_list, 3},             {metric_groups::command_handler, 2},
      {metric_groups::connection_manager, 15}, {metric_groups::connection_protocol, 12},
      {metric_groups::kcp, 4},                 {metric_groups::kcp_packetizer, 1},
      {metric_groups::packetizer, 3},          {metric_groups::stream_packer, 3},
      {metric_groups::receive_window, 2},      {metric_groups::tcp_streams, 5},
      {metric_groups::tcp_connections, 15},    {metric_groups::erasure_coding, 6},
      {metric_groups::tick_duration, 1},       {metric_groups::udp, 26},
      {metric_groups::delta_ingress, 2},       {metric_groups::delta_egress, 6},
      {metric_groups::legacy_connection, 4},   {metric_groups::kcp_transport, 5},
      {metric_groups::raknet, 10},
  };
  std::size_t total = 0;
  for (const auto& [tag, expected] : groups) {
    // A fresh set per group, so earlier enables cannot leak into this group's count.
    InternalMetrics metrics;
    EnableMetricGroup(metrics, tag);
    std::size_t active = 0;
    for (const MetricInstance& instance : metrics) active += instance.active() ? 1 : 0;
    EXPECT_EQ(active, expected);
    total += active;
  }
  EXPECT_EQ(total, 160u);
}

TEST(Catalogue, ConnectionGroupReportsThirtyThreeGaugesAndNoHistogram) {
  InternalMetrics metrics;
  EnableMetricGroup(metrics, metric_groups::connection);
  // The argument is the elapsed milliseconds that rates are divided by.
  const MetricsSnapshot snapshot = metrics.Collect(1000);
  EXPECT_EQ(snapshot.gauges.size(), 33u);
  EXPECT_TRUE(snapshot.histograms.empty());
}

TEST(Catalogue, KcpTransportReportsFourGaugesAndOneFourBucketHistogram) {
  InternalMetrics metrics;
  EnableMetricGroup(metrics, metric_groups::kcp_transport);
  // The value 2 is observed five times: it lands in the bucket bounded by 2, and the sum grows by
  // 2*5 = 10.
  metrics.Resolve(metric_handles::kcp_transport::kcp_packet_send_count).Observe(2, 5);
  const MetricsSnapshot snapshot = metrics.Collect(1000);
  EXPECT_EQ(snapshot.gauges.size(), 4u);
  ASSERT_EQ(snapshot.histograms.size(), 1u);
  const HistogramReading& reading = snapshot.histograms[0];
  EXPECT_STREQ(reading.name, "kcp_packet_send_count");
  ASSERT_EQ(reading.buckets.size(), 4u);
  // The last bound is the largest 64-bit unsigned value as a double, so every integer sample finds
  // a bucket.
  const double bounds[] = {1.0, 2.0, 3.0, 1.8446744073709552e19};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reading.buckets[i].upper_bound, bounds[i]);
  EXPECT_EQ(reading.buckets[1].count, 5u);
  EXPECT_EQ(reading.sum, 10.0);
}

TEST(Catalogue, HandlesReachTheirOwnMetricsInEverySet) {
  InternalMetrics& first = FirstSet();
  InternalMetrics second;
  // The handles hold the indexes written at the first freeze, and those indexes reach the same
  // definitions in the first set and in any later one.
  for (InternalMetrics* metrics : {&first, &second}) {
    // A counter-and-rate handle resolves to both instances of the twin pair at once.
    const CounterAndRate egress = metrics->Resolve(metric_handles::udp::udp_egress_bytes);
    EXPECT_STREQ(egress.counter->name(), "udp_egress_bytes");
    EXPECT_STREQ(egress.rate->name(), "udp_egress_bytes_rate");
    EXPECT_STREQ(metrics->Resolve(metric_handles::tick_duration::total_tick_duration_ms).name(),
                 "total_tick_duration_ms");
    EXPECT_STREQ(metrics->Resolve(metric_handles::kcp::kcp_resends_by_packet).name(),
                 "kcp_resends_by_packet");
    EXPECT_STREQ(metrics->Resolve(metric_handles::connection::connection_log_message_send_rate).name(),
                 "connection_log_message_send_rate");
  }
  // One full name under two groups: two instances, each in its own group.
  DoubleGaugeInstance& modular =
      first.Resolve(metric_handles::kcp::kcp_smoothed_round_trip_time_seconds);
  DoubleGaugeInstance& legacy =
      first.Resolve(metric_handles::kcp_transport::kcp_smoothed_round_trip_time_seconds);
  // The two handles resolve to distinct instances even though the names match.
  EXPECT_NE(&modular, &legacy);
  EXPECT_STREQ(modular.name(), legacy.name());
  EXPECT_EQ(modular.group(), metric_groups::kcp);
  EXPECT_EQ(legacy.group(), metric_groups::kcp_transport);
}

TEST(Catalogue, PacketizerOperationsReachThePacketizerGroup) {
  InternalMetrics metrics;
  EnablePacketizerMetrics(metrics);
  // Add returns the total before adding: 0, then 40, which leaves 42.
  EXPECT_EQ(AddPacketizerCompressionBytesSaved(metrics, 40), 0u);
  EXPECT_EQ(AddPacketizerCompressionBytesSaved(metrics, 2), 40u);
  SetPacketizerCompressionRatioEstimate(metrics, 0.25);

  const MetricsSnapshot snapshot = metrics.Collect(2000);
  std::map<std::string, double> values;
  for (const GaugeReading& reading : snapshot.gauges) values[reading.name] = reading.value;
  // 42 bytes over a 2000 ms collection gives 42 / 2 s = 21 per second.
  EXPECT_EQ(values, (std::map<std::string, double>{{"packetizer_compression_bytes_saved", 42.0},
                                                   {"packetizer_compression_bytes_saved_rate", 21.0},
                                                   {"packetizer_compression_ratio_estimate", 0.25}}));
}

}  // namespace
