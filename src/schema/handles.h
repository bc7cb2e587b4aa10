#pragma once
// The handles through which callers own schema objects: generic data,
// component data, command requests and command responses (one arena each,
// whose root object is the handle's object) and component updates (one arena
// holding a fields object, an events object and the cleared-field list, plus
// a set of the cleared ids).
//
// The four object handles are exactly a PbioArenaHolder record allocated
// through the allocator hook; the C handle types are that record under other
// names. A Schema_ComponentUpdate begins with the same two words. Whoever
// holds a handle owns its arena; destroying the handle invalidates every
// object obtained from it. One thread at a time per handle, reads included.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

#include "foundation/allocator.h"
#include "schema/object.h"
#include "worker_sdk/schema.h"

using PbioFieldIdSet = std::unordered_set<std::uint32_t, std::hash<std::uint32_t>,
                                          std::equal_to<std::uint32_t>,
                                          usl::allocator<std::uint32_t>>;

// ---------------------------------------------------------------------------
// Object handles (generic data, component data, command payloads)

struct PbioArenaHolderDeleter {
  void operator()(PbioArenaHolder* holder) const noexcept { PbioDestroyArenaHolder(holder); }
};
// An owned object handle.
using PbioArenaHolderPtr = std::unique_ptr<PbioArenaHolder, PbioArenaHolderDeleter>;

// The handle's object: its arena's root object.
inline Schema_Object* HolderObject(const PbioArenaHolder* holder) {
  return Arena::RootObject(holder->arena);
}

// A new handle with a new arena and an empty object.
inline PbioArenaHolderPtr CreateGenericData() {
  return PbioArenaHolderPtr(PbioCreateArenaHolder());
}

// A new handle whose object is an independent deep copy of the source's. A
// source of 2^31 bytes or more cannot be encoded and gives an empty copy.
PbioArenaHolderPtr CopyGenericData(const PbioArenaHolder* source);

// The sticky error text of the handle's arena (set when a nested value failed
// to decode while being read), or null.
const char* GetGenericDataError(const PbioArenaHolder* holder);

// The C handle types are the holder record under other names.
template <class Handle>
inline PbioArenaHolder* AsArenaHolder(Handle* handle) {
  return reinterpret_cast<PbioArenaHolder*>(handle);
}
template <class Handle>
inline const PbioArenaHolder* AsArenaHolder(const Handle* handle) {
  return reinterpret_cast<const PbioArenaHolder*>(handle);
}
template <class Handle>
inline Handle* AsHandle(PbioArenaHolder* holder) {
  return reinterpret_cast<Handle*>(holder);
}

// ---------------------------------------------------------------------------
// Component updates

// The new values of some of a component's fields (by field id), its events
// (by event index, one object per occurrence) and the ids of the fields it
// clears. The cleared ids are kept twice: as the uint32 list in field 1 of
// the arena's root object (order of addition, duplicates kept), which answers
// counts, lists and indices, and as a set (each id once), which answers
// membership and is what the wire form and the field split read. Every
// change goes to both. The root object is never handed out.
//
// Moved, not copied; a moved-from update has no arena and no objects.
struct Schema_ComponentUpdate {
  PbioArenaHolder holder{&PbioDestroyArena, nullptr};
  Schema_Object* fields = nullptr;
  Schema_Object* events = nullptr;
  PbioFieldIdSet cleared;

  // An empty record without an arena (as after a move).
  Schema_ComponentUpdate() noexcept = default;
  // A new arena with empty fields and events objects and no cleared ids.
  static Schema_ComponentUpdate New();

  Schema_ComponentUpdate(Schema_ComponentUpdate&& other) noexcept;
  Schema_ComponentUpdate& operator=(Schema_ComponentUpdate&& other) noexcept;
  Schema_ComponentUpdate(const Schema_ComponentUpdate&) = delete;
  Schema_ComponentUpdate& operator=(const Schema_ComponentUpdate&) = delete;
  ~Schema_ComponentUpdate();

  // A new update whose objects are deep copies of this one's (an object of
  // 2^31 bytes or more comes over empty) and whose cleared list and set
  // equal this one's.
  Schema_ComponentUpdate Copy() const;

  Schema_Object* Root() const { return Arena::RootObject(holder.arena); }

  void AddClearedField(std::uint32_t field_id);
  void ClearClearedFields();
  std::uint32_t ClearedFieldCount() const;
  void GetClearedFieldList(std::uint32_t* out) const;
  std::uint32_t IndexClearedField(std::uint32_t index) const;
  bool IsFieldCleared(std::uint32_t field_id) const { return cleared.contains(field_id); }
};

// Constructs a new update (as Schema_ComponentUpdate::New) in raw storage.
Schema_ComponentUpdate* InitComponentUpdate(void* record);

// Field of the root object that holds the cleared-field list.
inline constexpr std::uint32_t kClearedFieldListId = 1;
