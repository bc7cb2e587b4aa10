#pragma once
// Pinning for the two-sided benchmarks: one side (the sender, or the
// worker) on one CPU and the other (the receiver, or the runtime) on
// another, ours and the peer alike, so that a ratio measures the code and
// not where the scheduler put the threads. The
// two CPUs are the first two this process may use, or those named in
// WORKER_BENCH_CPUS ("3,5"); with fewer than two (WORKER_BENCH_CPUS= set
// empty, for one) nothing is pinned.

#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace bench_cpus {

// The sending and receiving sides' CPUs; none when fewer than two can be used.
struct Cpus {
  int send = -1;
  int receive = -1;
  bool pinned() const { return send >= 0; }
  std::uint64_t SendMask() const { return pinned() ? std::uint64_t{1} << send : 0; }
  std::uint64_t ReceiveMask() const { return pinned() ? std::uint64_t{1} << receive : 0; }
};

inline const Cpus& BenchCpus() {
  static const Cpus cpus = [] {
    Cpus chosen;
    std::vector<int> usable;
    if (const char* named = std::getenv("WORKER_BENCH_CPUS")) {
      for (const char* at = named; *at != '\0';) {
        char* next = nullptr;
        const long cpu = std::strtol(at, &next, 10);
        if (next == at) break;
        if (cpu >= 0 && cpu < 64) usable.push_back(static_cast<int>(cpu));
        at = *next == ',' ? next + 1 : next;
      }
    } else {
      cpu_set_t set;
      CPU_ZERO(&set);
      if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < 64; ++cpu) {
          if (CPU_ISSET(cpu, &set)) usable.push_back(cpu);
        }
      }
    }
    if (usable.size() >= 2 && usable[0] != usable[1]) {
      chosen.send = usable[0];
      chosen.receive = usable[1];
    }
    return chosen;
  }();
  return cpus;
}

// Pins the calling thread to one CPU for its lifetime, then gives it back
// the CPUs it had.
class ScopedPin {
 public:
  explicit ScopedPin(int cpu) {
    if (cpu < 0) return;
    restore_ = pthread_getaffinity_np(pthread_self(), sizeof(previous_), &previous_) == 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
  }
  ~ScopedPin() {
    if (restore_) (void)pthread_setaffinity_np(pthread_self(), sizeof(previous_), &previous_);
  }
  ScopedPin(const ScopedPin&) = delete;
  ScopedPin& operator=(const ScopedPin&) = delete;

 private:
  cpu_set_t previous_{};
  bool restore_ = false;
};

}  // namespace bench_cpus
