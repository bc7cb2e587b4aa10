/*
 * Pools the first blocks of component arenas. The static hooks Allocate and Free receive the pool
 * as their opaque pointer and route every block of kBlockSize through a stack of kept blocks while
 * counting in_use_. Blocks of any other size go straight to usl::Allocate and Deallocate. Create
 * builds an arena over these hooks and places its handle record inside it, and Detach moves the
 * arena under a record from the hook. Allocate grows the stack before it could be needed, so Free
 * can always push without allocating.
 */
#include "snapshot/component_arenas.h"

#include <algorithm>

#include "foundation/allocator.h"

namespace snapshot {

ComponentArenas::ComponentArenas()
    : kept_(static_cast<void**>(usl::Allocate(kMinKept * sizeof(void*)))), capacity_(kMinKept) {}

// Only kept blocks are freed here; blocks still in use belong to arenas that must be destroyed
// before the pool.
ComponentArenas::~ComponentArenas() {
  while (kept_count_ != 0) usl::Deallocate(kept_[--kept_count_], kBlockSize);
  usl::Deallocate(kept_, capacity_ * sizeof(void*));
}

void ComponentArenas::Grow() {
  // Doubling: when the 64th block is in use and another is asked for, capacity goes from 64 to
  // 128.
  const std::size_t capacity = 2 * capacity_;
  auto* kept = static_cast<void**>(usl::Allocate(capacity * sizeof(void*)));
  std::copy(kept_, kept_ + kept_count_, kept);
  usl::Deallocate(kept_, capacity_ * sizeof(void*));
  kept_ = kept;
  capacity_ = capacity;
}

ComponentArenas::Handle ComponentArenas::Create() {
  // Passing this as the opaque pointer is how the static hooks find the pool.
  PbioArena* arena = PbioCreateArena(&Allocate, &Free, this);
  auto* record = static_cast<PbioArenaHolder*>(
      PbioArenaAllocate(&arena->allocator, sizeof(PbioArenaHolder), alignof(PbioArenaHolder)));
  record->destroy = &PbioDestroyArena;
  record->arena = arena;
  return Handle(record);
}

PbioArenaHolderPtr ComponentArenas::Detach(Handle handle) {
  // The record as PbioDestroyArenaHolder frees it: two words from the hook.
  // The old record stays in the arena, unused, until the arena goes.
  auto* record = static_cast<PbioArenaHolder*>(usl::Allocate(sizeof(PbioArenaHolder)));
  record->destroy = &PbioDestroyArena;
  // release() keeps the Handle's deleter from destroying the arena, which the new record now owns.
  record->arena = handle.release()->arena;
  return PbioArenaHolderPtr(record);
}

void* ComponentArenas::Allocate(std::size_t size, void* pool, std::size_t /*alignment*/) {
  auto& arenas = *static_cast<ComponentArenas*>(pool);
  if (size != kBlockSize) return usl::Allocate(size);
  // Growing before counting the block keeps capacity_ at least in_use_, which Free relies on.
  if (arenas.in_use_ == arenas.capacity_) [[unlikely]] arenas.Grow();
  ++arenas.in_use_;
  if (arenas.kept_count_ == 0) return usl::Allocate(size);
  return arenas.kept_[--arenas.kept_count_];
}

void ComponentArenas::Free(void* block, std::size_t size, void* pool) {
  auto& arenas = *static_cast<ComponentArenas*>(pool);
  if (size != kBlockSize) {
    usl::Deallocate(block, size);
    return;
  }
  --arenas.in_use_;
  // Example: kept 80 and in_use_ 80 before the call: in_use_ drops to 79, so the block is not
  // kept. It is freed, and one more kept block goes too, leaving 79.
  if (arenas.kept_count_ < kMinKept || arenas.kept_count_ < arenas.in_use_) {
    arenas.kept_[arenas.kept_count_++] = block;
    return;
  }
  usl::Deallocate(block, kBlockSize);
  // Fewer in use than kept: the surplus goes back as well.
  const std::size_t keep = std::max(kMinKept, arenas.in_use_);
  while (arenas.kept_count_ > keep) usl::Deallocate(arenas.kept_[--arenas.kept_count_], kBlockSize);
}

}  // namespace snapshot
