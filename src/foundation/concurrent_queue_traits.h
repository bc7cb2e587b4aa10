#pragma once
// Traits of the library's lock-free queues: the queue's blocks come from the
// allocator hook through the size-prefixed wrappers.

#include <concurrentqueue/concurrentqueue.h>

#include "foundation/allocator.h"

namespace concurrency {

struct relaxed_queue_default_traits : moodycamel::ConcurrentQueueDefaultTraits {
  static void* malloc(std::size_t size) { return HookedMalloc(size); }
  static void free(void* pointer) { HookedFree(pointer); }
};

template <class T>
using RelaxedQueue = moodycamel::ConcurrentQueue<T, relaxed_queue_default_traits>;

}  // namespace concurrency
