#pragma once
// Callgrind switches for benchmarks that count instructions of their timed
// work only: run under `valgrind --tool=callgrind --instr-atstart=no` and
// wrap the timed loop in WORKER_BENCH_INSTRUMENT(true) / (false). Without
// valgrind's headers both are no-ops and RUNNING_ON_VALGRIND is 0.

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define WORKER_BENCH_INSTRUMENT(on)    \
  do {                                 \
    if (on) {                          \
      CALLGRIND_START_INSTRUMENTATION; \
    } else {                           \
      CALLGRIND_STOP_INSTRUMENTATION;  \
    }                                  \
  } while (false)
#else
#define RUNNING_ON_VALGRIND 0
#define WORKER_BENCH_INSTRUMENT(on) (void)(on)
#endif
