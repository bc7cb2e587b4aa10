#include "foundation/allocator.h"

#include <cstring>

namespace usl {
namespace {

void* DefaultAllocate(std::size_t size, void*) { return new char[size]; }

void DefaultDeallocate(void* pointer, std::size_t, void*) {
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
