#pragma once
// An allocator hook for fuzz targets that bound memory: counts the bytes the
// library holds, over malloc. Install once; single-threaded.

#include <cstddef>

#include "foundation/allocator.h"

namespace fuzz_support {

inline std::ptrdiff_t g_live_bytes = 0;

inline void* CountedAllocate(std::size_t size, void*) {
  g_live_bytes += static_cast<std::ptrdiff_t>(size);
  return new char[size];
}

inline void CountedDeallocate(void* pointer, std::size_t size, void*) {
  if (pointer == nullptr) return;
  g_live_bytes -= static_cast<std::ptrdiff_t>(size);
  delete[] static_cast<char*>(pointer);
}

inline void InstallLiveBytesHook() {
  static const bool installed = [] {
    usl::SetAllocatorHook(&CountedAllocate, &CountedDeallocate, nullptr);
    return true;
  }();
  (void)installed;
}

}  // namespace fuzz_support
