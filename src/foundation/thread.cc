/*
 * Starts a thread from a heap start record. The creator hands the record over and waits on an
 * event on its own stack; the new thread sets that event first, applies the affinity mask and runs
 * the body, and the record is deleted when the body returns. Affinity system calls are counted
 * process-wide.
 */
#include "foundation/thread.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>

namespace detail {
namespace {

std::atomic<std::uint64_t> g_affinity_system_calls{0};

void RunThreadStart(ThreadStartRecord* raw) {
  std::unique_ptr<ThreadStartRecord> record(raw);
  concurrency::Event* started = record->started;
  // The pointer is cleared before Set because the event lives on the creator's stack and is gone
  // once StartThread's Wait returns.
  record->started = nullptr;
  started->Set();  // the creator may return (and drop the event) from here on
  ApplyThreadAffinity(record->mask);
  record->RunBody();
}

}  // namespace

void ApplyThreadAffinity(std::uint64_t mask) {
  if (mask == 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned cpu = 0; cpu < 64; ++cpu) {
    if ((mask >> cpu) & 1u) CPU_SET(cpu, &set);
  }
  g_affinity_system_calls.fetch_add(1, std::memory_order_relaxed);
  (void)pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

std::uint64_t AffinitySystemCallCount() {
  return g_affinity_system_calls.load(std::memory_order_relaxed);
}

std::thread StartThread(std::unique_ptr<ThreadStartRecord> record) {
  concurrency::Event started;
  record->started = &started;
  std::thread thread(&RunThreadStart, record.get());
  record.release();  // the new thread owns it now
  started.Wait();
  return thread;
}

}  // namespace detail
