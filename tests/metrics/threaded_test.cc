// Updates from several threads while one collector reads: nothing is lost and
// nothing races.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "metrics/catalogue.h"

namespace {

// These constants give every test its exact totals: 4 threads times 50000 updates is 200000
// events.
constexpr int kThreads = 4;
constexpr std::uint64_t kAddsPerThread = 50000;

// Runs body(t) on kThreads threads while collect() runs in a loop on this one,
// then collects once more after they finish.
template <class Body, class Collect>
void RunWithCollector(Body body, Collect collect) {
  // Counts the threads still inside body, and the collector keeps calling collect until it drops
  // to zero, so the reads overlap the updates.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable keeps changing. body, collect and running
    // are captured by reference and outlive the threads because the threads are joined before
    // return.
    threads.emplace_back([&, t] {
      body(t);
      running.fetch_sub(1);
    });
  }
  while (running.load() > 0) collect();
  for (std::thread& thread : threads) thread.join();
  // This last collect, after the join, picks up whatever was added after the loop's final read, so
  // the totals the tests check are complete.
  collect();
}

TEST(MetricsThreaded, CounterAndRateLoseNoAddWhileACollectorReads) {
  auto metrics = usl::MakeShared<InternalMetrics>();
  EnableMetricGroup(*metrics, metric_groups::udp);
  const CounterAndRate counter = metrics->Resolve(metric_handles::udp::udp_ingress_datagrams);

  double rate_total = 0;  // with elapsed 1000 ms a rate reads as its count
  double last_counter = 0;
  // The summed rate equals the total only if each Collect reports just the adds since the previous
  // one; for example, reads of 120000 and then 80000 sum to 200000.
  RunWithCollector(
      [&](int) {
        for (std::uint64_t i = 0; i < kAddsPerThread; ++i) counter.Add(1);
      },
      [&] {
        const MetricsSnapshot snapshot = metrics->Collect(1000);
        for (const GaugeReading& reading : snapshot.gauges) {
          if (std::strcmp(reading.name, "udp_ingress_datagrams_rate") == 0) rate_total += reading.value;
          if (std::strcmp(reading.name, "udp_ingress_datagrams") == 0) {
            EXPECT_GE(reading.value, last_counter);  // a counter never goes back
            last_counter = reading.value;
          }
        }
      });
  // The live counter, the last collected counter and the summed rates must each account for all
  // 200000 adds.
  EXPECT_EQ(counter.counter->value(), kThreads * kAddsPerThread);
  EXPECT_EQ(last_counter, double(kThreads * kAddsPerThread));
  EXPECT_EQ(rate_total, double(kThreads * kAddsPerThread));
}

TEST(MetricsThreaded, GaugesAndGroupsChangeWhileACollectorReads) {
  auto metrics = usl::MakeShared<InternalMetrics>();
  // The instances are resolved before any group is enabled, and the threads then enable the groups
  // while Collect runs.
  IntegerInstance& sessions = metrics->Resolve(metric_handles::udp::udp_active_established_sessions);
  DoubleGaugeInstance& ratio =
      metrics->Resolve(metric_handles::stream_packer::stream_packer_compression_ratio_estimate);
  // Odd t enables udp and even t enables stream_packer, so each group is enabled twice,
  // concurrently with collection.
  RunWithCollector(
      [&](int t) {
        // Components enable their groups as they are built, possibly while a
        // collection runs.
        EnableMetricGroup(*metrics, t % 2 ? metric_groups::udp : metric_groups::stream_packer);
        for (std::uint64_t i = 0; i < kAddsPerThread; ++i) {
          // Adding 2 and then subtracting 1 nets +1 per pass, so the gauge ends at 200000 when no
          // update is lost.
          sessions.Add(2);
          sessions.Subtract(1);
          ratio.Set(double(t));
        }
      },
      [&] { metrics->Collect(10); });
  EXPECT_EQ(sessions.value(), kThreads * kAddsPerThread);
  EXPECT_TRUE((*metrics)[metric_handles::udp::udp_active_established_sessions.index].active());
  // The threads race to Set their own t, so the last value is whichever write came last, one of 0
  // to 3.
  const double last = ratio.value();
  EXPECT_TRUE(last >= 0 && last < kThreads);
}

TEST(MetricsThreaded, HistogramKeepsEverySampleAcrossConcurrentReads) {
  auto metrics = usl::MakeShared<InternalMetrics>();
  EnableMetricGroup(*metrics, metric_groups::kcp);
  IntegerHistogramInstance& resends = metrics->Resolve(metric_handles::kcp::kcp_resends_by_packet);
  std::uint64_t samples = 0;
  double sum = 0;
  RunWithCollector(
      [&](int t) {
        // Thread t observes the value t 50000 times, so the sum is 50000 × (0+1+2+3) = 300000.
        for (std::uint64_t i = 0; i < kAddsPerThread; ++i) resends.Observe(std::uint64_t(t));
      },
      [&] {
        // samples and sum add up across every Collect, and matching one pass of the observations
        // requires each Collect to report only the samples since the previous one.
        for (const HistogramReading& reading : metrics->Collect(10).histograms) {
          for (const HistogramBucket& bucket : reading.buckets) samples += bucket.count;
          sum += reading.sum;
        }
      });
  EXPECT_EQ(samples, kThreads * kAddsPerThread);
  EXPECT_EQ(sum, double(kAddsPerThread * (0 + 1 + 2 + 3)));
}

}  // namespace
