#include "snapshot/component_arenas.h"

#include "foundation/allocator.h"

namespace snapshot {

ComponentArenas::~ComponentArenas() {
  while (kept_count_ != 0) usl::Deallocate(kept_[--kept_count_], kBlockSize);
}

PbioArenaHolderPtr ComponentArenas::Create() {
  // The record as PbioDestroyArenaHolder frees it: two words from the hook.
  auto* record = static_cast<PbioArenaHolder*>(usl::Allocate(sizeof(PbioArenaHolder)));
  record->destroy = &PbioDestroyArena;
  record->arena = nullptr;
  PbioArenaHolderPtr holder(record);
  holder->arena = PbioCreateArena(&Allocate, &Free, this);
  return holder;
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
