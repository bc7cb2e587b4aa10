#pragma once
// The C library's heap under benchmarks whose iterations allocate and free
// large blocks (hundreds of KiB and up).
//
// By default the heap maps blocks above a threshold on their own and moves
// that threshold as such blocks are freed, and it hands the top of the heap
// back to the kernel once enough of it is free. Whether an iteration then
// faults its pages in afresh depends on the order in which the last few
// blocks were freed and on what ran before (an earlier benchmark's freed
// blocks raise the threshold), not on the work measured: a few hundred
// faults cost far more than the work itself. KeepFreedMemoryMapped() fixes
// both settings for the whole process, so that every side's blocks come from
// the heap and freed memory stays mapped, for ours and the peer alike.
// FaultCounter reports the minor page faults per iteration beside the time,
// to show that they are gone (or where they are not).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

namespace bench_heap {

inline void KeepFreedMemoryMapped() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

inline long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Counts from its construction (before the timed loop) to Report (after it).
class FaultCounter {
 public:
  FaultCounter() : start_(MinorFaults()) {}
  void Report(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    state.counters["faults_per_iteration"] = static_cast<double>(MinorFaults() - start_) /
                                             static_cast<double>(state.iterations());
  }

 private:
  long start_;
};

}  // namespace bench_heap
