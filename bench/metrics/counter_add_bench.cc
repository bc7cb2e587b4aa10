// A counter update from one and from four threads sharing one counter: ours
// (the plain counter, and the counter with its rate twin) against
// prometheus-cpp's counter doing the same.

#include <benchmark/benchmark.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <memory>

#include "metrics/catalogue.h"

namespace {

InternalMetrics& Metrics() {
  static InternalMetrics metrics;
  return metrics;
}

prometheus::Counter& PrometheusCounter() {
  static const auto registry = std::make_shared<prometheus::Registry>();
  static prometheus::Counter& counter = prometheus::BuildCounter()
                                            .Name("bench_egress_bytes_total")
                                            .Help("bytes sent")
                                            .Register(*registry)
                                            .Add({});
  return counter;
}

void BM_WorkerCounterAdd(benchmark::State& state) {
  IntegerInstance& counter =
      *Metrics().Resolve(metric_handles::tcp_streams::tcp_egress_bytes).counter;
  for (auto _ : state) benchmark::DoNotOptimize(counter.Add(1));
  state.SetItemsProcessed(state.iterations());
}

void BM_WorkerCounterAndRateAdd(benchmark::State& state) {
  const CounterAndRate counter = Metrics().Resolve(metric_handles::tcp_streams::tcp_egress_bytes);
  for (auto _ : state) benchmark::DoNotOptimize(counter.Add(1));
  state.SetItemsProcessed(state.iterations());
}

void BM_PrometheusCounterIncrement(benchmark::State& state) {
  prometheus::Counter& counter = PrometheusCounter();
  for (auto _ : state) counter.Increment();
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_WorkerCounterAdd)->Name("counter_add/ours")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PrometheusCounterIncrement)
    ->Name("counter_add/peer")
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_WorkerCounterAndRateAdd)
    ->Name("counter_and_rate_add/ours")
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();
BENCHMARK(BM_PrometheusCounterIncrement)
    ->Name("counter_and_rate_add/peer")
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace
