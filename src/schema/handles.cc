/*
 * Builds, moves, copies and tears down the handle records of handles.h. A component update owns
 * one arena. New makes that arena and carves the fields and events objects from it through the
 * root, so releasing the arena frees all three. AddClearedField and ClearClearedFields change the
 * root's cleared list and the set together, while counts, lists and indices read only the list.
 */
#include "schema/handles.h"

#include <new>
#include <utility>

#include "schema/fields.h"
#include "schema/pbio_message.h"
#include "schema/scalar_types.h"

PbioArenaHolderPtr CopyGenericData(const PbioArenaHolder* source) {
  PbioArenaHolderPtr copy = CreateGenericData();
  // The C interface has no way to report the one failure (a source too large
  // to encode); the copy then stays empty.
  (void)PbioDeepCopyObject(HolderObject(source), HolderObject(copy.get()));
  return copy;
}

const char* GetGenericDataError(const PbioArenaHolder* holder) {
  return pbio::GetError(HolderObject(holder));
}

Schema_ComponentUpdate Schema_ComponentUpdate::New() {
  Schema_ComponentUpdate update;
  update.holder.arena = PbioCreateArena();
  // Root() reads holder.arena, so the arena has to exist before the fields and events objects can
  // be made from it.
  Schema_Object* root = update.Root();
  update.fields = pbio::AllocateObject(root);
  update.events = pbio::AllocateObject(root);
  return update;
}

Schema_ComponentUpdate::Schema_ComponentUpdate(Schema_ComponentUpdate&& other) noexcept
    : holder{other.holder.destroy, std::exchange(other.holder.arena, nullptr)},
      fields(std::exchange(other.fields, nullptr)),
      events(std::exchange(other.events, nullptr)),
      cleared(std::move(other.cleared)) {
  // A moved-from set is valid but unspecified, so clearing it leaves the source's set definitely
  // empty.
  other.cleared.clear();
}

Schema_ComponentUpdate& Schema_ComponentUpdate::operator=(Schema_ComponentUpdate&& other) noexcept {
  // Without this check a self-move would release its own arena and then take back the null it had
  // just stored in the source.
  if (this != &other) {
    cleared.clear();
    PbioReleaseHolderArena(&holder);
    holder.destroy = other.holder.destroy;
    holder.arena = std::exchange(other.holder.arena, nullptr);
    fields = std::exchange(other.fields, nullptr);
    events = std::exchange(other.events, nullptr);
    cleared = std::move(other.cleared);
    other.cleared.clear();
  }
  return *this;
}

Schema_ComponentUpdate::~Schema_ComponentUpdate() {
  // The set first (it uses only the allocator hook), then the arena.
  PbioFieldIdSet().swap(cleared);
  PbioReleaseHolderArena(&holder);
}

Schema_ComponentUpdate Schema_ComponentUpdate::Copy() const {
  Schema_ComponentUpdate copy = New();
  // Failures (an object too large to encode) leave that object empty; the C
  // interface has no way to report them.
  (void)PbioDeepCopyObject(fields, copy.fields);
  (void)PbioDeepCopyObject(events, copy.events);
  Schema_Object* const root = Root();
  Schema_Object* const copy_root = copy.Root();
  // The ids are re-added one by one in index order, so order and duplicates carry over: a list 3,
  // 3, 7 becomes 3, 3, 7 in the copy, while the set, copied directly, holds 3 and 7.
  const std::uint32_t count = pbio::Count<pbio::Uint32Type>(root, kClearedFieldListId);
  for (std::uint32_t i = 0; i < count; ++i) {
    pbio::Add<pbio::Uint32Type>(copy_root, kClearedFieldListId,
                                pbio::Index<pbio::Uint32Type>(root, kClearedFieldListId, i));
  }
  copy.cleared = cleared;
  return copy;
}

void Schema_ComponentUpdate::AddClearedField(std::uint32_t field_id) {
  pbio::Add<pbio::Uint32Type>(Root(), kClearedFieldListId, field_id);
  // Adding 5 twice makes the count 2 but leaves a single 5 in the set.
  cleared.insert(field_id);
}

void Schema_ComponentUpdate::ClearClearedFields() {
  pbio::ClearField(Root(), kClearedFieldListId);
  cleared.clear();
}

std::uint32_t Schema_ComponentUpdate::ClearedFieldCount() const {
  return pbio::Count<pbio::Uint32Type>(Root(), kClearedFieldListId);
}

void Schema_ComponentUpdate::GetClearedFieldList(std::uint32_t* out) const {
  pbio::GetList<pbio::Uint32Type>(Root(), kClearedFieldListId, out);
}

std::uint32_t Schema_ComponentUpdate::IndexClearedField(std::uint32_t index) const {
  return pbio::Index<pbio::Uint32Type>(Root(), kClearedFieldListId, index);
}

Schema_ComponentUpdate* InitComponentUpdate(void* record) {
  // The new arena's ownership moves into the record. It is freed only when the record's destructor
  // is run on that storage.
  return ::new (record) Schema_ComponentUpdate(Schema_ComponentUpdate::New());
}
