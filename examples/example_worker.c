/* A small worker program over the public C interface. It grows with the
 * library: for now it installs a counting allocator hook, prints the version
 * and shows that the library's allocations are returned with their sizes. */
#include <stdio.h>
#include <stdlib.h>

#include "worker_sdk/schema.h"
#include "worker_sdk/worker.h"

typedef struct AllocationCounter {
  size_t live_blocks;
  size_t live_bytes;
  size_t total_blocks;
} AllocationCounter;

static void* CountingAllocate(size_t size, void* state) {
  AllocationCounter* counter = (AllocationCounter*)state;
  counter->live_blocks++;
  counter->live_bytes += size;
  counter->total_blocks++;
  return malloc(size ? size : 1);
}

static void CountingDeallocate(void* pointer, size_t size, void* state) {
  AllocationCounter* counter = (AllocationCounter*)state;
  if (pointer == NULL) return;
  counter->live_blocks--;
  counter->live_bytes -= size;
  free(pointer);
}

int main(void) {
  static AllocationCounter counter;
  uint32_t version;

  Worker_Alpha_SetAllocator(&CountingAllocate, &CountingDeallocate, &counter);

  version = Worker_ApiVersion();
  printf("worker SDK %s (0x%06x: %u.%u.%u)\n", Worker_ApiVersionStr(), (unsigned)version,
         (unsigned)(version >> 16), (unsigned)((version >> 8) & 0xff), (unsigned)(version & 0xff));

  Schema_Json_Destroy(NULL);

  printf("allocations through the hook: %zu, still live: %zu blocks, %zu bytes\n",
         counter.total_blocks, counter.live_blocks, counter.live_bytes);
  return counter.live_blocks == 0 ? 0 : 1;
}
