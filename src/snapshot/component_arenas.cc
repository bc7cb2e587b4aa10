#include "snapshot/component_arenas.h"

#include "foundation/allocator.h"

namespace snapshot {

ComponentArenas::~ComponentArenas() {
  while (kept_count_ != 0) usl::Deallocate(kept_[--kept_count_], kBlockSize);
}

ComponentArenas::Handle ComponentArenas::Create() {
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
  record->arena = handle.release()->arena;
  return PbioArenaHolderPtr(record);
}

void* ComponentArenas::Allocate(std::size_t size, void* pool, std::size_t /*alignment*/) {
  auto& arenas = *static_cast<ComponentArenas*>(pool);
  if (size == kBlockSize && arenas.kept_count_ != 0) return arenas.kept_[--arenas.kept_count_];
  return usl::Allocate(size);
}

void ComponentArenas::Free(void* block, std::size_t size, void* pool) {
  auto& arenas = *static_cast<ComponentArenas*>(pool);
  if (size == kBlockSize && arenas.kept_count_ != kMaxKept) {
    arenas.kept_[arenas.kept_count_++] = block;
    return;
  }
  usl::Deallocate(block, size);
}

}  // namespace snapshot
