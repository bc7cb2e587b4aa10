#pragma once
// An allocator hook for fuzz targets that build a whole connection per input:
// large blocks (compression contexts, packer windows) are kept when released
// and handed out again by exact size, so that an input pays for no fresh
// mappings, page faults or TLB flushes, only for its own work. A block
// released during an input is reused from the next input on (call
// StartInput() at the top of each input), so a use after release inside one
// input is still reported; a cached block is poisoned until it is handed out.
// The cache holds at most 64 MiB; small blocks go to the sanitizer's
// allocator as they are. Single-threaded.

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "foundation/allocator.h"

namespace fuzz_support {

struct BlockCache {
  static constexpr std::size_t kSmallest = 4096;
  static constexpr std::size_t kMostCachedBytes = std::size_t{64} << 20;
  std::size_t cached_bytes = 0;
  std::unordered_map<std::size_t, std::vector<void*>> free_blocks;
  std::vector<std::pair<void*, std::size_t>> released_this_input;
};

inline BlockCache& TheBlockCache() {
  static auto* cache = new BlockCache;
  return *cache;
}

inline void* CachedAllocate(std::size_t size, void*) {
  if (size >= BlockCache::kSmallest) {
    auto found = TheBlockCache().free_blocks.find(size);
    if (found != TheBlockCache().free_blocks.end() && !found->second.empty()) {
      void* block = found->second.back();
      found->second.pop_back();
      TheBlockCache().cached_bytes -= size;
      ASAN_UNPOISON_MEMORY_REGION(block, size);
      return block;
    }
  }
  return new char[size];
}

inline void CachedDeallocate(void* pointer, std::size_t size, void*) {
  if (pointer == nullptr) return;
  if (size < BlockCache::kSmallest) {
    delete[] static_cast<char*>(pointer);
    return;
  }
  ASAN_POISON_MEMORY_REGION(pointer, size);
  TheBlockCache().released_this_input.emplace_back(pointer, size);
}

// Installs the hook (once) and makes the blocks released by the previous
// input available again.
inline void StartInput() {
  static const bool installed = [] {
    usl::SetAllocatorHook(&CachedAllocate, &CachedDeallocate, nullptr);
    return true;
  }();
  (void)installed;
  BlockCache& cache = TheBlockCache();
  for (const auto& [block, size] : cache.released_this_input) {
    if (cache.cached_bytes + size > BlockCache::kMostCachedBytes) {
      ASAN_UNPOISON_MEMORY_REGION(block, size);
      delete[] static_cast<char*>(block);
      continue;
    }
    cache.free_blocks[size].push_back(block);
    cache.cached_bytes += size;
  }
  cache.released_this_input.clear();
}

}  // namespace fuzz_support
