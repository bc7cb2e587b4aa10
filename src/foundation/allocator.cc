#include "foundation/allocator.h"

#include <bit>
#include <cstring>

namespace usl {
namespace {

// The default pair keeps, per thread, a few recently freed blocks of the
// sizes that schema arenas grow through (1 KiB, 2 KiB, ... 128 KiB), so that
// a message built or parsed after another one reuses its blocks instead of
// going to the heap; the larger of these sizes are above the heap's mapping
// threshold, where each allocation and release would be a system call. At
// most kCachedPerSize blocks of each size are kept (about 510 KiB per
// thread), and they are freed when their thread ends.
constexpr std::size_t kSmallestCached = 1024;
constexpr int kCachedSizes = 8;  // 1 KiB << 0 ... 1 KiB << 7
constexpr int kCachedPerSize = 2;

// The cached size class of a block size, or -1.
inline int CachedSizeClass(std::size_t size) {
  if (size < kSmallestCached || (size & (size - 1)) != 0) return -1;
  const int size_class = std::countr_zero(size) - std::countr_zero(kSmallestCached);
  return size_class < kCachedSizes ? size_class : -1;
}

struct BlockCache {
  void* blocks[kCachedSizes][kCachedPerSize] = {};
  int counts[kCachedSizes] = {};
  ~BlockCache();
};

// 0 before the thread's cache is made, 1 while it lives, 2 once it is gone
// (blocks freed by later thread-exit code go straight to the heap).
thread_local int t_cache_state = 0;

BlockCache& ThreadBlockCache() {
  thread_local BlockCache cache;
  t_cache_state = 1;
  return cache;
}

BlockCache::~BlockCache() {
  t_cache_state = 2;
  for (int size_class = 0; size_class < kCachedSizes; ++size_class) {
    for (int i = 0; i < counts[size_class]; ++i) delete[] static_cast<char*>(blocks[size_class][i]);
  }
}

void* DefaultAllocate(std::size_t size, void*) {
  const int size_class = CachedSizeClass(size);
  if (size_class >= 0 && t_cache_state != 2) {
    BlockCache& cache = ThreadBlockCache();
    if (cache.counts[size_class] > 0) return cache.blocks[size_class][--cache.counts[size_class]];
  }
  return new char[size];
}

void DefaultDeallocate(void* pointer, std::size_t size, void*) {
  const int size_class = CachedSizeClass(size);
  if (pointer != nullptr && size_class >= 0 && t_cache_state != 2) {
    BlockCache& cache = ThreadBlockCache();
    if (cache.counts[size_class] < kCachedPerSize) {
      cache.blocks[size_class][cache.counts[size_class]++] = pointer;
      return;
    }
  }
  delete[] static_cast<char*>(pointer);
}

}  // namespace

namespace detail {
AllocatorHook g_allocator_hook = {&DefaultAllocate, &DefaultDeallocate, nullptr};
}  // namespace detail

void SetAllocatorHook(Worker_AllocateFunction* allocate,
                      Worker_DeallocateFunction* deallocate, void* state) {
  detail::g_allocator_hook = {allocate, deallocate, state};
}

}  // namespace usl

namespace {

constexpr std::size_t kHeaderSize = sizeof(std::uint64_t);

std::uint64_t StoredSize(void* pointer) {
  std::uint64_t size;
  std::memcpy(&size, static_cast<char*>(pointer) - kHeaderSize, sizeof(size));
  return size;
}

}  // namespace

void* HookedMalloc(std::size_t size) {
  // A size whose header would wrap around is refused as malloc refuses it.
  if (size > std::size_t(-1) - kHeaderSize) return nullptr;
  char* block = static_cast<char*>(usl::Allocate(size + kHeaderSize));
  const std::uint64_t stored = size;
  std::memcpy(block, &stored, sizeof(stored));
  return block + kHeaderSize;
}

void HookedFree(void* pointer) {
  if (pointer == nullptr) return;
  usl::Deallocate(static_cast<char*>(pointer) - kHeaderSize, StoredSize(pointer) + kHeaderSize);
}

void* HookedRealloc(void* pointer, std::size_t size) {
  if (pointer == nullptr) return HookedMalloc(size);
  const std::uint64_t old_size = StoredSize(pointer);
  if (old_size == size) return pointer;
  void* fresh = HookedMalloc(size);
  if (fresh == nullptr) return nullptr;  // the old block stays valid
  std::memcpy(fresh, pointer, old_size < size ? old_size : size);
  HookedFree(pointer);
  return fresh;
}

void* HookedCalloc(std::size_t count, std::size_t size) {
  if (size != 0 && count > std::size_t(-1) / size) return nullptr;
  void* block = HookedMalloc(count * size);
  if (block == nullptr) return nullptr;  // the header would wrap
  std::memset(block, 0, count * size);
  return block;
}
