#pragma once
// The arenas of the components an input stream reads. Every component has an
// arena of its own, and every entity read frees the arenas of the entity
// before it, so the first block of each arena (the block that small
// components never outgrow) comes from a list of blocks that earlier arenas
// of the stream gave back, instead of a trip through the allocator hook each
// way. The list keeps at most as many blocks as are in use (and a few more),
// which is what the next entity of a similar size takes again: a stream
// holds at most about twice the first blocks of the entities it has out,
// and large entities do not hand the C library runs of blocks that it would
// give back to the system and map again for the next entity. Larger blocks
// come from the hook and go straight back.
//
// A component's handle record (the two words a Schema_ComponentData is) lives
// in its own arena, right after the arena's header, and goes with it: the
// stream owns these handles and never lets a caller free one. A handle that
// must be freed as a caller's is (a vtable's callbacks may keep it) moves to
// a record of its own from the allocator hook first (Detach).
//
// The arenas refer to their pool: it must outlive every component made from
// it (the input stream frees its entities before its pool). One thread at a
// time, like the stream.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "schema/handles.h"

namespace snapshot {

class ComponentArenas {
 public:
  // Destroys the arena, and with it the record that lives there.
  struct ArenaRecordDeleter {
    void operator()(PbioArenaHolder* holder) const noexcept { PbioDestroyArena(holder->arena); }
  };
  using Handle = std::unique_ptr<PbioArenaHolder, ArenaRecordDeleter>;

  ComponentArenas();
  ComponentArenas(const ComponentArenas&) = delete;
  ComponentArenas& operator=(const ComponentArenas&) = delete;
  ~ComponentArenas();

  // A new handle with an arena of its own over this pool, and an empty object.
  Handle Create();

  // The handle's arena under a record from the allocator hook, which
  // PbioDestroyArenaHolder frees as it frees any handle's.
  static PbioArenaHolderPtr Detach(Handle handle);

 private:
  // The size of an arena's first block, and how many such blocks are kept
  // when fewer are in use.
  static constexpr std::size_t kBlockSize = 1024;
  static constexpr std::size_t kMinKept = 64;

  static void* Allocate(std::size_t size, void* pool, std::size_t alignment);
  static void Free(void* block, std::size_t size, void* pool);
  [[gnu::noinline]] void Grow();

  // The kept blocks. The list has room for at least as many blocks as are
  // in use (and kMinKept), so that a release never allocates.
  void** kept_ = nullptr;
  std::size_t kept_count_ = 0;
  std::size_t capacity_ = 0;
  std::size_t in_use_ = 0;
};

}  // namespace snapshot
