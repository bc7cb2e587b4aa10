#include "foundation/allocator.h"

#include <bit>
#include <cstdint>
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
constexpr unsigned kCachedSizes = 8;  // 1 KiB << 0 ... 1 KiB << 7
constexpr std::size_t kLargestCached = kSmallestCached << (kCachedSizes - 1);
constexpr unsigned kCachedPerSize = 2;

inline bool IsCachedSize(std::size_t size) {
  return size - kSmallestCached <= kLargestCached - kSmallestCached && (size & (size - 1)) == 0;
}

// The index of a cached size: 0 for 1 KiB, 1 for 2 KiB, ...
inline unsigned CachedSizeClass(std::size_t size) {
  return static_cast<unsigned>(std::countr_zero(size) - std::countr_zero(kSmallestCached));
}

enum class CacheState : std::uint8_t {
  kUnused,  // nothing kept yet; the thread-exit release is not registered
  kLive,    // blocks may be kept; they are freed when the thread ends
  kGone,    // the thread is ending: released blocks go straight to the heap
};

// Trivial, so that reaching it is one thread-local address and no
// initialisation check; the release at thread exit is registered only when
// the first block is kept.
struct BlockCache {
  std::uint8_t counts[kCachedSizes];
  CacheState state;
  void* blocks[kCachedSizes][kCachedPerSize];
};
constinit thread_local BlockCache t_block_cache = {};

struct BlockCacheRelease {
  ~BlockCacheRelease() {
    BlockCache& cache = t_block_cache;
    cache.state = CacheState::kGone;
    for (unsigned size_class = 0; size_class < kCachedSizes; ++size_class) {
      for (unsigned i = 0; i < cache.counts[size_class]; ++i) {
        delete[] static_cast<char*>(cache.blocks[size_class][i]);
      }
      cache.counts[size_class] = 0;
    }
  }
  bool registered = false;  // set on first use, which registers the destructor
};
thread_local BlockCacheRelease t_block_cache_release;

// The first block a thread keeps registers the release at thread exit; a
// thread that is ending keeps nothing.
[[gnu::noinline]] void KeepBlockSlow(BlockCache& cache, unsigned size_class, void* pointer) {
  if (cache.state == CacheState::kGone) {
    delete[] static_cast<char*>(pointer);
    return;
  }
  t_block_cache_release.registered = true;
  cache.state = CacheState::kLive;
  cache.blocks[size_class][cache.counts[size_class]++] = pointer;
}

void* DefaultAllocate(std::size_t size, void*) {
  if (IsCachedSize(size)) {
    const unsigned size_class = CachedSizeClass(size);
    BlockCache& cache = t_block_cache;
    const unsigned count = cache.counts[size_class];
    if (count != 0) [[likely]] {
      cache.counts[size_class] = static_cast<std::uint8_t>(count - 1);
      return cache.blocks[size_class][count - 1];
    }
  }
  return new char[size];
}

void DefaultDeallocate(void* pointer, std::size_t size, void*) {
  if (IsCachedSize(size) && pointer != nullptr) {
    const unsigned size_class = CachedSizeClass(size);
    BlockCache& cache = t_block_cache;
    const unsigned count = cache.counts[size_class];
    if (count < kCachedPerSize) {
      if (cache.state == CacheState::kLive) [[likely]] {
        cache.blocks[size_class][count] = pointer;
        cache.counts[size_class] = static_cast<std::uint8_t>(count + 1);
        return;
      }
      KeepBlockSlow(cache, size_class, pointer);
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
