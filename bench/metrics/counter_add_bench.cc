// One event added to a counter shared by one and by four threads:
// - counter_add/ours: IntegerInstance::Add, one relaxed atomic add, inline;
// - counter_and_rate_add/ours: CounterAndRate::Add on a counter whose "_rate"
//   twin reads the counter's growth, so the same atomic add and a check that
//   the twin is derived (no second add);
// - peer (both pairs): prometheus-cpp's Counter::Increment, a call into the
//   library that adds 1.0 to an atomic double.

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
