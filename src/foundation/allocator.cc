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
// the first block is kept. The kept blocks of a size fill its slots from the
// first, an empty slot being null, so that taking one reads the slots in
// parallel instead of a count and then a slot.
struct BlockCache {
  void* blocks[kCachedSizes][kCachedPerSize];
  CacheState state;
};
constinit thread_local BlockCache t_block_cache = {};

// The calling thread's cache, its address looked up once: the empty asm
// keeps the compiler from repeating the thread-local look-up (a call into the
// dynamic loader in a shared library) where it would rather not hold the
// address in a register.
inline BlockCache& ThisThreadCache() {
  BlockCache* cache = &t_block_cache;
  asm("" : "+r"(cache));
  return *cache;
}

struct BlockCacheRelease {
  ~BlockCacheRelease() {
    BlockCache& cache = t_block_cache;
    cache.state = CacheState::kGone;
    for (auto& slots : cache.blocks) {
      for (void*& block : slots) {
        delete[] static_cast<char*>(block);
        block = nullptr;
      }
    }
  }
  bool registered = false;  // set on first use, which registers the destructor
};
thread_local BlockCacheRelease t_block_cache_release;

// The first block a thread keeps registers the release at thread exit; a
// thread that is ending keeps nothing.
[[gnu::noinline]] void KeepBlockSlow(BlockCache& cache, void** slot, void* pointer) {
  if (cache.state == CacheState::kGone) {
    delete[] static_cast<char*>(pointer);
    return;
  }
  t_block_cache_release.registered = true;
  cache.state = CacheState::kLive;
  *slot = pointer;
}

void* DefaultAllocate(std::size_t size, void*) {
  if (IsCachedSize(size)) {
    void** slots = ThisThreadCache().blocks[CachedSizeClass(size)];
    for (unsigned i = kCachedPerSize; i-- != 0;) {
      if (void* block = slots[i]; block != nullptr) [[likely]] {
        slots[i] = nullptr;
        return block;
      }
    }
  }
  return new char[size];
}

void DefaultDeallocate(void* pointer, std::size_t size, void*) {
  if (IsCachedSize(size) && pointer != nullptr) {
    BlockCache& cache = ThisThreadCache();
    void** slots = cache.blocks[CachedSizeClass(size)];
    for (unsigned i = 0; i < kCachedPerSize; ++i) {
      if (slots[i] != nullptr) continue;
      if (cache.state == CacheState::kLive) [[likely]] {
        slots[i] = pointer;
      } else {
        KeepBlockSlow(cache, &slots[i], pointer);
      }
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
