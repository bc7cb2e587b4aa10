#pragma once
// Bytes, nested objects and whole-object operations on schema objects (the
// scalar family is in scalar_types.h). Same ownership and threading rules as
// object.h: bytes are referenced, not copied, and everything new lives in the
// object's arena; one thread at a time per arena.

#include <cstdint>

#include "schema/object.h"
#include "schema/wire_format.h"

namespace pbio {

struct BytesView {
  const unsigned char* data;  // null when there is no value
  std::uint32_t length;
};

// Number of values of the field under an access kind (inline, so that a
// constant kind picks its case once, not per entry).
inline std::uint32_t CountValues(Schema_Object* object, std::uint32_t field_id,
                                 PbioAccessKind kind) {
  PbioFieldEntry* entry = PbioSeekField(object, field_id);
  PbioFieldEntry* const end = object->entries + object->count;
  std::uint32_t total = 0;
  for (; entry != end && entry->field_id == field_id; ++entry) {
    total += PbioEntryValueCount(entry, kind);
  }
  return total;
}

// Bytes are referenced, not copied: they must outlive every use of the object.
inline void AddBytes(Schema_Object* object, std::uint32_t field_id, const void* data,
                     std::uint32_t length) {
  PbioFieldEntry* const entry = PbioTakeTrackedSlot<true>(object, field_id);
  *entry = PbioFieldEntry{field_id, kPbioWireLengthDelimited, PbioStorageKind::StorageBytes, 0, 0, 0,
                          length};
  entry->SetPointer(data);
  if (!object->stream_ended) PbioEndStream(object);
  object->tracked_size +=
      PbioTagSize(field_id, kPbioWireLengthDelimited) + PbioLengthPrefixedSize(length);
}

// Length-delimited values not yet read as objects.
inline std::uint32_t GetBytesCount(Schema_Object* object, std::uint32_t field_id) {
  return CountValues(object, field_id, PbioAccessKind::AccessBytes);
}
// The last bytes value; {null, 0} when there is none.
BytesView GetBytes(Schema_Object* object, std::uint32_t field_id);
// Bytes value `index`; {null, 0} when out of range.
BytesView IndexBytes(Schema_Object* object, std::uint32_t field_id, std::uint32_t index);

// Links a new object made for AddObject into the parent's list of nested
// objects (and, unless the parent is deferred, into the entry taken for it).
inline void AttachAddedObject(Schema_Object* object, std::uint32_t field_id,
                              PbioFieldEntry* entry, Schema_Object* nested) {
  if (entry != nullptr) {
    *entry = PbioFieldEntry{field_id, kPbioWireLengthDelimited, PbioStorageKind::StorageObject, 0, 0,
                            0, 0};
    entry->SetPointer(nested);
  }
  object->last_id = field_id;
  object->tracked_size += PbioTagSize(field_id, kPbioWireLengthDelimited);
  nested->field_in_parent = field_id;
  nested->offset_in_parent =
      static_cast<std::uint32_t>(object->stream_position - object->stream);
  nested->next_sibling = object->first_child;
  object->first_child = nested;
}

// AddObject's general path: an object that is not deferred, an arena that
// keeps a size, an id below the last add's, or a block without room for the
// new object.
Schema_Object* AddObjectSlow(Schema_Object* object, std::uint32_t field_id);

// A new empty object in the same arena, appended to the field. It starts
// deferred, with its stream in the same allocation.
inline Schema_Object* AddObject(Schema_Object* object, std::uint32_t field_id) {
  // The fast path: an append in id order to a deferred object of an arena
  // that keeps no size (so that the change needs no note), the new object
  // carved from the current block.
  constexpr std::uint64_t bytes = kPbioObjectWithStreamBytes;
  PbioArena* const arena = object->arena;
  PbioAllocatorState& allocator = arena->allocator;
  const std::uint64_t gap = (0 - reinterpret_cast<std::uintptr_t>(allocator.position)) & 7;
  if (object->deferred && arena->sized_object == nullptr && field_id >= object->last_id &&
      allocator.remaining >= gap + bytes) [[likely]] {
    // (No room is left before the first block, so a null position fails.)
    unsigned char* const memory = allocator.position + gap;
    allocator.position = memory + bytes;
    allocator.remaining -= gap + bytes;
    Schema_Object* const nested = PbioInitObjectWithStream(arena, memory);
    // A deferred object has no entries, so nothing that
    // Schema_Object::dense_ids could describe.
    AttachAddedObject(object, field_id, nullptr, nested);
    return nested;
  }
  return AddObjectSlow(object, field_id);
}

// Every length-delimited value counts, whether it holds an object or not.
inline std::uint32_t GetObjectCount(Schema_Object* object, std::uint32_t field_id) {
  return CountValues(object, field_id, PbioAccessKind::AccessObject);
}
// IndexObject's general path: any index, looked up from anywhere.
Schema_Object* IndexObjectSlow(Schema_Object* object, std::uint32_t field_id, std::uint32_t index);
// Object value `index`, decoding a bytes value in place on first access; out
// of range: a new empty object attached to nothing. Reading the values of a
// field in index order takes one step each: the value after the cached one
// is in the next entry when that entry holds the same field's object.
inline Schema_Object* IndexObject(Schema_Object* object, std::uint32_t field_id,
                                  std::uint32_t index) {
  PbioLookupCache& cache = object->cache;
  const std::uint64_t next = cache.entry_index + 1;
  if (cache.field_id == field_id && cache.access_kind == PbioAccessKind::AccessObject &&
      index - 1 == cache.value_index && index != 0 && next < object->count) [[likely]] {
    // Every entry holds at most one object value, so the cached value is
    // the whole of its entry.
    PbioFieldEntry* const entry = object->entries + next;
    if (entry->field_id == field_id && (entry->storage == PbioStorageKind::StorageBytes ||
                                        entry->storage == PbioStorageKind::StorageObject)) {
      cache.entry_index = next;
      cache.value_index = index;
      return PbioEntryObject(object, entry);
    }
  }
  return IndexObjectSlow(object, field_id, index);
}
// GetObject's general path: any number of entries, looked up from anywhere.
Schema_Object* GetObjectSlow(Schema_Object* object, std::uint32_t field_id);
// The field's object: none -> a new empty object attached to nothing; one ->
// that object; several -> one object holding the entries of all of them in
// order (stable by field id), which then replaces them in the parent.
inline Schema_Object* GetObject(Schema_Object* object, std::uint32_t field_id) {
  if (PbioFieldEntry* entry = PbioSeekOnlyEntry(object, field_id)) [[likely]] {
    if (entry->storage == PbioStorageKind::StorageObject) return entry->Object();
    if (entry->storage == PbioStorageKind::StorageBytes) return PbioEntryObject(object, entry);
  }
  return GetObjectSlow(object, field_id);
}

// Removes every entry; the array keeps its capacity, nothing is freed.
inline void Clear(Schema_Object* object) {
  // What a deferred object's stream and nested objects hold goes too.
  object->deferred = false;
  object->add_limit = nullptr;
  PbioNoteChange(object);
  object->count = 0;
  PbioResetCache(object);
}
inline void ClearField(Schema_Object* object, std::uint32_t field_id) {
  PbioRemoveField(object, field_id);
}

// Appends copies of the source's entries (of one field id) to the
// destination, after its entries of the same id. The copies share what they
// point to with the source.
void ShallowCopy(const Schema_Object* source, Schema_Object* destination);
void ShallowCopyField(const Schema_Object* source, Schema_Object* destination,
                      std::uint32_t field_id);

inline Schema_Object* AllocateObject(const Schema_Object* object) {
  return PbioNewObject(object->arena);
}
// `length` bytes, 8-aligned, valid until the arena is destroyed.
inline unsigned char* AllocateBuffer(Schema_Object* object, std::uint32_t length) {
  return static_cast<unsigned char*>(PbioObjectAllocate(object, length, 8));
}

// The distinct field ids with at least one entry, ascending.
std::uint32_t GetUniqueFieldIdCount(const Schema_Object* object);
// Whether GetUniqueFieldIdCount is not 0: a test of the object's counts,
// which makes no entries of a deferred object (whose stream and nested
// objects are its entries to be).
inline bool HasFields(const Schema_Object* object) {
  if (object->deferred) {
    return object->stream_position != object->stream || object->first_child != nullptr;
  }
  return object->count != 0;
}
void GetUniqueFieldIds(const Schema_Object* object, std::uint32_t* out);

// The arena's sticky error text, or null.
inline const char* GetError(const Schema_Object* object) { return object->arena->error_text; }

}  // namespace pbio
