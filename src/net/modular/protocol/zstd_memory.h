#pragma once
// zstd's custom-memory record over the allocator hook, for the .cc files of
// this layer that create zstd objects. Each block carries its size in front
// (HookedMalloc), so zstd's size-less free can return it to the hook.

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "foundation/allocator.h"

namespace compression::detail {

inline void* ZstdAllocate(void*, std::size_t size) { return HookedMalloc(size); }
inline void ZstdFree(void*, void* address) { HookedFree(address); }

inline constexpr ZSTD_customMem kZstdHookedMemory = {&ZstdAllocate, &ZstdFree, nullptr};

}  // namespace compression::detail
