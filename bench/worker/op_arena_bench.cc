// Building and destroying one op list of 4096 ops: AddEntity, LogMessage
// with a 40-byte text and FlagUpdate in turn, and one Metrics op of 20
// gauges. Both sides keep the ops in a growing vector and copy every string
// and array into their arena:
// - op_list_build/ours: OpListData (its record, the arena's record and the
//   first strings in one 280-byte block that doubles as it grows);
// - op_list_build/peer: std::pmr::monotonic_buffer_resource with a 280-byte
//   first buffer over new/delete, holding the same copies.
// Both append a zeroed op by copying a zero record and set its tag, and both
// grow the op array as a vector does. The heap keeps freed memory mapped
// (bench_heap.h): otherwise, with the op array ending at 360 KiB, the heap
// handed its top back after every list and faulted it in again on the next,
// 118-143 faults per list and twenty times the work measured; how deep it
// trimmed depended on the order of the last large frees (ours frees its
// arena blocks first to last, so its largest block goes last and the trim
// came later and went deeper).

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "bench_heap.h"
#include "bench_instrument.h"
#include "worker/op_list.h"

namespace {

constexpr int kOps = 4096;
constexpr std::string_view kLogText = "entity 1234 moved out of the query range";  // 40 bytes
constexpr std::string_view kFlagName = "physics_tick_rate";
constexpr std::string_view kFlagValue = "60";
constexpr const char* kGaugeNames[20] = {
    "gauge_00", "gauge_01", "gauge_02", "gauge_03", "gauge_04", "gauge_05", "gauge_06",
    "gauge_07", "gauge_08", "gauge_09", "gauge_10", "gauge_11", "gauge_12", "gauge_13",
    "gauge_14", "gauge_15", "gauge_16", "gauge_17", "gauge_18", "gauge_19"};
static_assert(kLogText.size() == 40);

// Fills ops through `copy_string` and `allocate_gauges`, shared by both sides.
template <class Ops, class CopyString, class AllocateGauges>
void FillOps(Ops& ops, CopyString copy_string, AllocateGauges allocate_gauges) {
  for (int i = 0; i + 1 < kOps; ++i) {
    switch (i % 3) {
      case 0: {
        Worker_Op& op = ops.Append(WORKER_OP_TYPE_ADD_ENTITY);
        op.op.add_entity.entity_id = i;
        break;
      }
      case 1: {
        const char* text = copy_string(kLogText);
        Worker_Op& op = ops.Append(WORKER_OP_TYPE_LOG_MESSAGE);
        op.op.log_message.level = 2;
        op.op.log_message.message = text;
        break;
      }
      default: {
        const char* name = copy_string(kFlagName);
        const char* value = copy_string(kFlagValue);
        Worker_Op& op = ops.Append(WORKER_OP_TYPE_FLAG_UPDATE);
        op.op.flag_update.name = name;
        op.op.flag_update.value = value;
        break;
      }
    }
  }
  Worker_GaugeMetric* gauges = allocate_gauges(20);
  for (int g = 0; g < 20; ++g) {
    gauges[g].key = copy_string(kGaugeNames[g]);
    gauges[g].value = g;
  }
  Worker_Op& op = ops.Append(WORKER_OP_TYPE_METRICS);
  op.op.metrics.metrics.gauge_metric_count = 20;
  op.op.metrics.metrics.gauge_metrics = gauges;
}

struct OursOps {
  OpListData* data;
  Worker_Op& Append(std::uint8_t type) { return data->AppendOp(type); }
};

void BM_OpListBuildOurs(benchmark::State& state) {
  const bench_heap::FaultCounter faults;
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    OpListDataPtr data = OpListData::Create();
    OursOps ops{data.get()};
    OpArena& arena = data->arena();
    FillOps(
        ops, [&](std::string_view text) { return arena.CopyString(text); },
        [&](std::size_t n) { return arena.AllocateArray<Worker_GaugeMetric>(n); });
    benchmark::DoNotOptimize(data->ops());
  }
  WORKER_BENCH_INSTRUMENT(false);
  faults.Report(state);
  state.SetItemsProcessed(state.iterations() * kOps);
}

// Appends a zeroed op with its tag, by ordinary vector growth.
struct PeerOps {
  static constexpr Worker_Op kZeroOp{};
  std::vector<Worker_Op> ops;
  Worker_Op& Append(std::uint8_t type) {
    ops.push_back(kZeroOp);
    Worker_Op& op = ops.back();
    op.op_type = type;
    return op;
  }
};

void BM_OpListBuildPeer(benchmark::State& state) {
  const bench_heap::FaultCounter faults;
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    std::pmr::monotonic_buffer_resource resource(280);
    PeerOps ops;
    FillOps(
        ops,
        [&](std::string_view text) {
          char* copy = static_cast<char*>(resource.allocate(text.size() + 1, 1));
          std::memcpy(copy, text.data(), text.size());
          copy[text.size()] = '\0';
          return static_cast<const char*>(copy);
        },
        [&](std::size_t n) {
          void* p = resource.allocate(n * sizeof(Worker_GaugeMetric), 8);
          std::memset(p, 0, n * sizeof(Worker_GaugeMetric));
          return static_cast<Worker_GaugeMetric*>(p);
        });
    benchmark::DoNotOptimize(ops.ops.data());
  }
  WORKER_BENCH_INSTRUMENT(false);
  faults.Report(state);
  state.SetItemsProcessed(state.iterations() * kOps);
}

// Under callgrind (--instr-atstart=no) each side runs once, 100 iterations,
// and only the timed loop is counted.
void FixedUnderValgrind(benchmark::internal::Benchmark* b) {
  if (RUNNING_ON_VALGRIND) b->Iterations(100);
}

const bool kHeapSettled = (bench_heap::KeepFreedMemoryMapped(), true);

}  // namespace

BENCHMARK(BM_OpListBuildOurs)->Name("op_list_build/ours")->Apply(FixedUnderValgrind);
BENCHMARK(BM_OpListBuildPeer)->Name("op_list_build/peer")->Apply(FixedUnderValgrind);
