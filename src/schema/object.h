#pragma once
// Schema objects and the arena that owns them.
//
// A Schema_Object is a protobuf-like bag of numbered fields without a schema:
// a sorted array of field entries that records what was added (or decoded)
// and decides how to interpret a value only when it is read. Every object,
// entry array, nested object and caller-requested buffer lives in one
// PbioArena and is freed only with it. Lists, bytes and decoded
// length-delimited values are held by reference: the caller's arrays and the
// decoded input must stay valid and unchanged while the object is used.
//
// Not thread-safe, reads included: reads move the lookup cache, cache varint
// counts in entries and convert length-delimited values into nested objects.
// An arena and all objects in it belong to one thread at a time.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "schema/arena.h"
#include "worker_sdk/schema.h"

struct PbioArena;

// How an entry holds its value(s).
enum class PbioStorageKind : std::uint8_t {
  StorageInline = 0,     // the value word is the value (wire types 0, 1, 5)
  StorageFloatList = 1,  // value word points at the caller's float array
  StorageDoubleList = 2,
  StorageBoolList = 3,    // one byte per element, non-zero = true
  StorageInt32List = 4,   // int32 varints (wire type 0) or sfixed32 (5)
  StorageInt64List = 5,   // int64 varints (0) or sfixed64 (1)
  StorageUint32List = 6,  // uint32 varints (0) or fixed32 (5)
  StorageUint64List = 7,  // uint64 varints (0) or fixed64 (1)
  StorageSint32List = 8,  // zigzag-encoded only when written
  StorageSint64List = 9,
  StorageBytes = 10,   // value word points at bytes the entry does not own
  StorageObject = 11,  // value word points at a nested Schema_Object
  // Wire type 0 only, from the decoder: value word points into the decoded
  // input at a run of two or more varints of one field that followed each
  // other there, each but the first after the same tag (one byte for ids
  // below 16, else two, as PbioRunTagLength). Every varint is in its
  // shortest form. `count` is the number of varints and `byte_length` the
  // bytes from the first varint to the end of the last, tags between them
  // included.
  StorageTaggedVarints = 12,
};

// How the values of a field are counted and read.
enum class PbioAccessKind : std::int32_t {
  AccessAny = 0,  // every entry holds one value; finds positions by id
  AccessFixed32 = 1,
  AccessFixed64 = 2,
  AccessVarint = 3,
  AccessBytes = 4,
  AccessObject = 5,
};

inline constexpr std::uint32_t kPbioWireVarint = 0;
inline constexpr std::uint32_t kPbioWireFixed64 = 1;
inline constexpr std::uint32_t kPbioWireLengthDelimited = 2;
inline constexpr std::uint32_t kPbioWireFixed32 = 5;

// One field occurrence: 24 bytes, so that the entries of a typical object
// (a score of scalars) span few cache lines.
struct PbioFieldEntry {
  std::uint32_t field_id;
  std::uint8_t wire_type;
  PbioStorageKind storage;
  // Written as 0 with the words around it, so that the first eight bytes are
  // one store.
  std::uint16_t spare;
  std::uint64_t value;  // inline value, or a pointer by storage kind
  // Inline and list kinds: the number of values. Length-delimited kinds: 0
  // when created; afterwards the cached number of varints in packed bytes.
  std::uint32_t count;
  // StorageBytes: the length. Varint lists: cached encoded size, 0 = not yet
  // computed. StorageInline: cached encoded sizes of the value (low 8 bits)
  // and of the value with its tag (next 8 bits), 0 = not yet computed.
  // Otherwise without meaning.
  std::uint32_t byte_length;

  template <class T>
  const T* Pointer() const {
    return reinterpret_cast<const T*>(static_cast<std::uintptr_t>(value));
  }
  Schema_Object* Object() const {
    return reinterpret_cast<Schema_Object*>(static_cast<std::uintptr_t>(value));
  }
  void SetPointer(const void* pointer) {
    value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
  }
};
static_assert(sizeof(PbioFieldEntry) == 24);

// Where the last lookup ended: value `value_index` of field `field_id` under
// `access_kind` is value `index_in_entry` of entry `entry_index` (for varints
// in packed bytes it starts at `byte_offset`). When a lookup ran past the
// field's values, `entry_index` is the first entry after the field and
// `value_index` the field's number of values.
struct PbioLookupCache {
  std::uint32_t field_id;
  std::uint32_t value_index;
  PbioAccessKind access_kind;
  std::uint64_t entry_index;
  std::uint32_t index_in_entry;
  std::uint32_t byte_offset;
};

struct Schema_Object {
  PbioArena* arena;
  PbioFieldEntry* entries;  // meaningless while capacity is 0
  std::uint64_t count;
  std::uint64_t capacity;
  PbioLookupCache cache;
  // While the arena tracks sizes (PbioArena::sizes_tracked): the encoded
  // size of the object's entries that are not in its stream (below),
  // counting each nested object's tag but neither its length prefix nor its
  // contents, and the nested objects made by AddObject, newest first, linked
  // through `next_sibling` (kept by a deferred object whatever the arena
  // does). Without meaning otherwise.
  std::uint64_t tracked_size;
  Schema_Object* first_child;
  Schema_Object* next_sibling;
  // While the arena tracks sizes and `stream_ended` is false: the encoding
  // (tags included) of every scalar of the object, in entry order, in
  // [stream, stream_position) of `stream_capacity` bytes; scalar adds append
  // to it while the position is below its limit (PbioStreamLimit, so that
  // the largest scalar, kPbioMaxScalarEncoding bytes, still fits). The
  // object's entries are then
  // its scalars and its nested objects, each
  // nested object sitting in the stream at its `offset_in_parent`. A bytes
  // value ends the stream for good: its bytes go into `tracked_size` and
  // the object is written from its entries. Null pointers when there is
  // none; once the arena stops tracking sizes, the stream of an object that
  // is not deferred is a scratch area whose bytes mean nothing (a deferred
  // object's stays its own until its entries are made from it).
  unsigned char* stream;
  unsigned char* stream_position;
  // The limit under which a scalar add may write into the stream with no
  // further test (Add's fast path): the stream's limit while the object is
  // deferred and may change without telling its arena, else null, which
  // sends every scalar add to the slow path. Null is always safe; the slow
  // path notes the change and sets it again. PbioWriteBufferLength nulls it
  // in every object whose size it keeps, so that a kept size needs no store
  // per add to stay valid.
  unsigned char* add_limit;
  // Made by AddObject: the field id and the parent's stream length then.
  std::uint32_t field_in_parent;
  std::uint32_t offset_in_parent;
  bool stream_ended;
  // Whether the entries are still to be made (PbioEnsureEntries): the
  // object (an arena's root, or one made by AddObject) has so far taken only
  // scalars in strictly ascending id order and nested objects made by
  // AddObject in ascending order, and holds them only in its stream and its
  // list of nested objects; `count` is 0. Adds then write nothing else, and
  // the entries are made from the stream when the object is first read or
  // changed otherwise. `last_id`: the id of the last add (0 before the
  // first).
  bool deferred;
  std::uint32_t last_id;
  // The fast path of single-value reads: the first `dense_ids` entries hold
  // field ids 1, 2, ... dense_ids, one entry each (the entry after them, if
  // any, has a higher id), so that field f <= dense_ids is entry f - 1 and
  // the field's only entry. 0 when not known. The decoder finds it; every
  // change other than an append of a higher id than the last entry's resets
  // it (PbioNoteChange, PbioNoteAppend).
  std::uint32_t dense_ids;
  // The bytes at `stream`; 0 when there is none.
  std::uint32_t stream_capacity;
};

// The arena header: the first allocation inside the arena's own first block.
struct PbioArena {
  const char* error_text;  // sticky: the first and every later failure
  PbioAllocatorState allocator;
  Schema_Object root;
  // The encoded size of `sized_object` as PbioWriteBufferLength last computed
  // it, so that the serializer's length check right after it needs no second
  // size pass. Null when there is none: every change to the encoding of an
  // object of this arena clears it (PbioNoteChange). Once an object of this
  // arena refers to an object of another arena, whose changes clear only that
  // arena's size, no size is kept any more.
  const Schema_Object* sized_object;
  std::uint64_t sized_size;
  bool refers_to_other_arenas;
  // Whether every object of the arena was built only by appends that keep
  // their encoded sizes in Schema_Object::tracked_size: single scalars and
  // bytes in ascending id order (scalars strictly ascending, so that no two
  // of them form a packed run) and objects made by AddObject. The first
  // change of any other kind (PbioNoteChange) ends the tracking for good,
  // and sizes are then found by a pass over the entries.
  bool sizes_tracked;
  // Once sizes are no longer tracked: the scratch area given to objects as
  // their stream, so that scalar adds keep their fast path (what they write
  // there is never read). Null until first needed.
  unsigned char* scratch_stream;
};

// Bytes of PbioArena::scratch_stream: small, as every arena whose objects
// take scalars after its sizes are no longer tracked holds one; an object
// comes back for it every few dozen scalars.
inline constexpr std::size_t kPbioScratchStream = 256;

// ---------------------------------------------------------------------------
// Arenas and holders

// Creates an arena over the given callbacks. Its first block is 1024 bytes.
PbioArena* PbioCreateArena(PbioAllocateFunction* allocate, PbioFreeFunction* free, void* user_data);
// An arena whose blocks come from the allocator hook.
PbioArena* PbioCreateArena();
// Frees every block of the arena (the header goes with the oldest).
void PbioDestroyArena(PbioArena* arena);

struct PbioArenaDeleter {
  void operator()(PbioArena* arena) const noexcept { PbioDestroyArena(arena); }
};
using PbioArenaPtr = std::unique_ptr<PbioArena, PbioArenaDeleter>;
// PbioCreateArena() with its deleter.
inline PbioArenaPtr PbioMakeArena() { return PbioArenaPtr(PbioCreateArena()); }

namespace Arena {
inline Schema_Object* RootObject(PbioArena* arena) { return &arena->root; }
}  // namespace Arena

// The two words that begin every record owning an arena (the C handles of
// generic data, component data and command payloads are exactly this record;
// longer records start with it). `arena` is null after a move.
struct PbioArenaHolder {
  void (*destroy)(PbioArena*);
  PbioArena* arena;
};

// Destroys the holder's arena (when there is one) and leaves it null.
inline void PbioReleaseHolderArena(PbioArenaHolder* holder) {
  if (holder->arena != nullptr) holder->destroy(holder->arena);
  holder->arena = nullptr;
}
// A two-word holder record allocated through the allocator hook, owning a
// new arena. Destroyed with PbioDestroyArenaHolder (null is ignored), which
// destroys the arena when the holder still has one and then frees the record.
PbioArenaHolder* PbioCreateArenaHolder();
void PbioDestroyArenaHolder(PbioArenaHolder* holder);

// Memory from an object's arena.
inline void* PbioObjectAllocate(const Schema_Object* object, std::size_t size,
                                std::size_t alignment) {
  return PbioArenaAllocate(&object->arena->allocator, size, alignment);
}

// ---------------------------------------------------------------------------
// Objects and entries

// A new empty object in the arena, attached to nothing.
inline Schema_Object* PbioNewObject(PbioArena* arena) {
  auto* object =
      static_cast<Schema_Object*>(PbioArenaAllocate(&arena->allocator, sizeof(Schema_Object), 8));
  *object = Schema_Object{arena,   nullptr, 0, 0,     PbioLookupCache{}, 0, nullptr, nullptr,
                          nullptr, nullptr, nullptr, 0, 0, false, false,             0, 0, 0};
  return object;
}

// The most bytes one scalar with its tag takes (a five-byte tag and a
// ten-byte varint), rounded up.
inline constexpr std::size_t kPbioMaxScalarEncoding = 16;
// The stream an object made with room for entries starts with: enough for a
// score of scalars.
inline constexpr std::size_t kPbioInitialStream = 128;
// The stream limit of `capacity` bytes (at least kPbioMaxScalarEncoding)
// from `stream` on.
inline unsigned char* PbioStreamLimit(unsigned char* stream, std::size_t capacity) {
  return stream + (capacity - kPbioMaxScalarEncoding + 1);
}
// Whether the object's stream has room for the largest scalar (never without
// a stream).
inline bool PbioStreamHasRoom(const Schema_Object* object) {
  return object->stream_capacity != 0 &&
         object->stream_position < PbioStreamLimit(object->stream, object->stream_capacity);
}
// Streams stop short of this size: an object that would need more is
// written from its entries.
inline constexpr std::size_t kPbioMaxStream = std::size_t{1} << 31;

// Entries an object's first scalar makes room for when the object was made
// by PbioNewObject.
inline constexpr std::uint64_t kPbioInitialEntries = 8;

// The bytes of an object made by AddObject: the object and its stream of
// kPbioInitialStream bytes, in that order. It starts deferred, without
// entries.
inline constexpr std::size_t kPbioObjectWithStreamBytes = sizeof(Schema_Object) + kPbioInitialStream;
static_assert(kPbioObjectWithStreamBytes % 8 == 0);

// Lays out a new deferred object with its stream in `memory`
// (kPbioObjectWithStreamBytes, 8-aligned), attached to nothing but for the
// parent's words (next_sibling, field_in_parent, offset_in_parent), which
// the caller writes.
[[gnu::always_inline]] inline Schema_Object* PbioInitObjectWithStream(PbioArena* arena,
                                                                      void* memory) {
  auto* const object = static_cast<Schema_Object*>(memory);
  unsigned char* const stream = reinterpret_cast<unsigned char*>(object + 1);
  // Member by member: a whole-struct assignment becomes a string store.
  object->arena = arena;
  object->entries = nullptr;
  object->count = 0;
  object->capacity = 0;
  object->cache = PbioLookupCache{};
  object->tracked_size = 0;
  object->first_child = nullptr;
  object->stream = stream;
  object->stream_position = stream;
  object->add_limit = PbioStreamLimit(stream, kPbioInitialStream);
  object->stream_ended = false;
  object->deferred = true;
  object->last_id = 0;
  object->dense_ids = 0;
  object->stream_capacity = kPbioInitialStream;
  return object;
}

// An arena's root becomes deferred when its first add finds it untouched
// (so that a root that is decoded into never is).
inline void PbioDeferRootOnFirstAdd(Schema_Object* object) {
  if (object == &object->arena->root && !object->deferred && object->count == 0 &&
      object->capacity == 0 && object->stream == nullptr && object->first_child == nullptr &&
      !object->stream_ended) {
    object->deferred = true;
    object->last_id = 0;
  }
}

// Makes the entries of a deferred object from its stream and its nested
// objects (Schema_Object::deferred), which it then no longer is.
void PbioMakeDeferredEntries(Schema_Object* object);
// Called before anything reads or changes an object's entries other than
// the adds that keep it deferred.
inline void PbioEnsureEntries(Schema_Object* object) {
  if (object->deferred) [[unlikely]] PbioMakeDeferredEntries(object);
}
inline void PbioEnsureEntries(const Schema_Object* object) {
  // Making the entries changes no value the object reads back or encodes.
  PbioEnsureEntries(const_cast<Schema_Object*>(object));
}

// PbioNoteChange for a change that keeps every entry's field id and place
// (an entry's value turned into a nested object).
inline void PbioNoteValueChange(Schema_Object* object) {
  PbioArena* const arena = object->arena;
  arena->sized_object = nullptr;
  arena->sizes_tracked = false;
}
// Forgets the arena's kept encoded size and ends its size tracking. Called by
// everything that changes what an object of the arena encodes to (adds,
// inserts, removals, clears, decoding, bytes turned into objects); code that
// writes entries directly must call it too. The tracked appends call
// PbioNoteAppend instead.
inline void PbioNoteChange(Schema_Object* object) {
  PbioNoteValueChange(object);
  object->dense_ids = 0;
}

// PbioNoteAppend for an append after the last entry of a higher id than its
// id, or to a deferred object (which has no entries), neither of which
// changes what Schema_Object::dense_ids says.
inline void PbioNoteAscendingAppend(Schema_Object* object) {
  object->arena->sized_object = nullptr;
}
// Forgets the arena's kept encoded size for an append that adds its own
// encoded size to the object's tracked size.
inline void PbioNoteAppend(Schema_Object* object) {
  PbioNoteAscendingAppend(object);
  object->dense_ids = 0;
}

// The number of leading entries that hold ids 1, 2, ... once each
// (Schema_Object::dense_ids) of entries in strictly ascending id order.
inline std::uint32_t PbioDenseIdsOfAscending(const PbioFieldEntry* entries, std::uint64_t count) {
  if (count == 0 || entries[0].field_id != 1) return 0;
  // Strictly ascending ids from 1 on: id - (index + 1) never falls, so the
  // entries where it is 0 are a prefix. Usually all entries, or all but the
  // last few (fields numbered apart); otherwise it is found by bisection.
  // entries[low] is in the prefix and entries[high] is not.
  std::uint64_t high = count;
  for (int step = 0; step < 4 && high != 0; ++step) {
    if (entries[high - 1].field_id == high) {
      return high > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(high);
    }
    --high;
  }
  std::uint64_t low = 0;
  while (high - low > 1) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (entries[middle].field_id == middle + 1) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return high > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(high);
}

inline void PbioResetCache(Schema_Object* object) { object->cache = PbioLookupCache{}; }

// Grows the entry array to `capacity` without moving it when it is the last
// allocation of the arena's current block and the block has room; false
// otherwise (the caller then moves the entries to a new array).
bool PbioExtendEntriesInPlace(Schema_Object* object, std::uint64_t capacity);

// Out of line: grows the array and/or inserts before entries of higher ids.
PbioFieldEntry* PbioInsertFieldEntrySlow(Schema_Object* object, std::uint32_t field_id);

// The fast path of appends: whether the array has room and `field_id` is not
// below the last id, so that the entry goes after the last one.
inline bool PbioFitsAtEnd(const Schema_Object* object, std::uint32_t field_id) {
  const std::uint64_t n = object->count;
  return n < object->capacity && (n == 0 || object->entries[n - 1].field_id <= field_id);
}

// Takes the slot after the last entry when PbioFitsAtEnd; writes nothing
// into it.
inline PbioFieldEntry* PbioTakeSlotAtEnd(Schema_Object* object, std::uint32_t field_id) {
  const std::uint64_t n = object->count;
  object->count = n + 1;
  // An entry appended at the end never moves the cached position, except
  // past the end when the cache is at a higher id than the new entry.
  if (field_id < object->cache.field_id) ++object->cache.entry_index;
  return object->entries + n;
}

// Appends an entry after the object's entries with ids up to `field_id` and
// returns it with id, count, wire type and storage kind written and a zero
// byte length; the caller writes the value word (and the byte length of
// StorageBytes).
inline PbioFieldEntry* PbioAppendFieldEntry(Schema_Object* object, std::uint32_t field_id,
                                            std::uint32_t count, std::uint32_t wire_type,
                                            PbioStorageKind storage) {
  PbioEnsureEntries(object);
  PbioNoteChange(object);
  PbioFieldEntry* const entry = PbioFitsAtEnd(object, field_id)
                                   ? PbioTakeSlotAtEnd(object, field_id)
                                   : PbioInsertFieldEntrySlow(object, field_id);
  entry->field_id = field_id;
  entry->wire_type = static_cast<std::uint8_t>(wire_type);
  entry->storage = storage;
  entry->spare = 0;
  entry->count = count;
  entry->byte_length = 0;
  return entry;
}

// The slot of an append that keeps the arena's size tracking (the caller adds
// the entry's encoded size to the object's tracked size): after the last
// entry when `field_id` is above its id, or equal to it for a
// length-delimited entry (which is written alone); anywhere else the append
// is a change that ends the tracking. Writes nothing into the slot.
template <bool kLengthDelimited>
inline PbioFieldEntry* PbioTakeTrackedSlot(Schema_Object* object, std::uint32_t field_id) {
  PbioEnsureEntries(object);
  PbioNoteAppend(object);
  const std::uint64_t n = object->count;
  if (n != 0) {
    const std::uint32_t last_id = object->entries[n - 1].field_id;
    if (kLengthDelimited ? last_id > field_id : last_id >= field_id) [[unlikely]] {
      PbioNoteChange(object);
    }
  }
  return PbioFitsAtEnd(object, field_id) ? PbioTakeSlotAtEnd(object, field_id)
                                         : PbioInsertFieldEntrySlow(object, field_id);
}

// Ends the object's stream for good: its bytes go into the tracked size, and
// the object is written from its entries.
inline void PbioEndStream(Schema_Object* object) {
  object->tracked_size += static_cast<std::uint64_t>(object->stream_position - object->stream);
  object->stream = nullptr;
  object->stream_position = nullptr;
  object->add_limit = nullptr;
  object->stream_capacity = 0;
  object->stream_ended = true;
}

// The slow path of scalar adds, before their slot is taken (so that an entry
// array grown next stays the last allocation): whether the scalar goes into
// the object's stream, after making room there for it (a larger stream, or
// the arena's scratch area once sizes are no longer tracked). False when the
// stream has ended, or ends now because it would reach 2^31 bytes; the
// scalar's size then goes into the tracked size. An object without a stream
// or entries gets both in one allocation.
bool PbioMakeStreamRoom(Schema_Object* object);

// The slow path of scalar adds to a deferred object: whether the scalar
// (of an id above the last add's, or the object's first add) can go into
// the stream, after making room there for it. Otherwise the object's entries
// are made (it is no longer deferred) and the caller takes the general path.
bool PbioDeferredScalarRoom(Schema_Object* object, std::uint32_t field_id);

// PbioTakeTrackedSlot<false> out of line, for the slow path of scalar adds
// (a full array, or an id not above the last entry's): one call that grows
// the array or inserts the slot.
PbioFieldEntry* PbioTakeTrackedScalarSlot(Schema_Object* object, std::uint32_t field_id);

// Appends a StorageObject entry that refers to an existing object (possibly
// of another arena, which must outlive every use); nothing is copied.
inline void PbioAddObjectReference(Schema_Object* object, std::uint32_t field_id,
                                   Schema_Object* existing) {
  if (existing->arena != object->arena) [[unlikely]] object->arena->refers_to_other_arenas = true;
  PbioAppendFieldEntry(object, field_id, 0, kPbioWireLengthDelimited,
                       PbioStorageKind::StorageObject)
      ->SetPointer(existing);
}

// Length of the tag before each but the first varint of a
// StorageTaggedVarints run.
inline constexpr std::uint32_t PbioRunTagLength(std::uint32_t field_id) {
  return field_id < 16 ? 1 : 2;
}

// Whether AccessVarint reads the entry's values from bytes, at byte offsets
// kept in the lookup cache (packed varints, or a tagged run).
inline bool PbioHoldsVarintBytes(const PbioFieldEntry* entry) {
  return entry->storage == PbioStorageKind::StorageBytes ||
         entry->storage == PbioStorageKind::StorageTaggedVarints;
}

// Number of varints that exactly fill a StorageBytes value; 0 when one runs
// past the end or is longer than 10 bytes. Caches a non-zero count.
std::uint32_t PbioCountPackedVarints(PbioFieldEntry* entry);

// Number of values the entry holds under the access kind.
inline std::uint32_t PbioEntryValueCount(PbioFieldEntry* entry, PbioAccessKind kind) {
  using enum PbioStorageKind;
  switch (kind) {
    case PbioAccessKind::AccessAny:
      return 1;
    case PbioAccessKind::AccessVarint:
      if (entry->wire_type == kPbioWireVarint) return entry->count;
      if (entry->storage == StorageBytes) {
        return entry->count != 0 ? entry->count : PbioCountPackedVarints(entry);
      }
      return 0;
    case PbioAccessKind::AccessFixed32:
      if (entry->wire_type == kPbioWireFixed32) return entry->count;
      if (entry->storage == StorageBytes) {
        return entry->byte_length % 4 == 0 ? entry->byte_length / 4 : 0;
      }
      return 0;
    case PbioAccessKind::AccessFixed64:
      if (entry->wire_type == kPbioWireFixed64) return entry->count;
      if (entry->storage == StorageBytes) {
        return entry->byte_length % 8 == 0 ? entry->byte_length / 8 : 0;
      }
      return 0;
    case PbioAccessKind::AccessBytes:
      return entry->storage == StorageBytes ? 1 : 0;
    case PbioAccessKind::AccessObject:
      return entry->storage == StorageBytes || entry->storage == StorageObject ? 1 : 0;
  }
  return 0;
}

inline bool PbioFieldEntryIdLess(const PbioFieldEntry& a, const PbioFieldEntry& b) {
  return a.field_id < b.field_id;
}

// Sorts the object's entries by field id in place, keeping the order of
// entries with the same id: merges of the ascending runs already present, so
// entries that are in order cost one scan. The merges need scratch space for
// half of the entries: `spare` when it holds that many (an array of the
// object's arena that nothing uses any more), else taken from the arena.
// Discards the lookup cache.
void PbioSortEntriesById(Schema_Object* object, PbioFieldEntry* spare = nullptr,
                         std::uint64_t spare_capacity = 0);

// Byte offset of the varint after the one starting at `offset` in packed
// bytes that are known to be well formed, or in a tagged run (past the tag
// that follows).
inline std::uint32_t PbioSkipPackedVarint(const PbioFieldEntry* entry, std::uint32_t offset) {
  const unsigned char* bytes = entry->Pointer<unsigned char>();
  while (bytes[offset] & 0x80) ++offset;
  if (entry->storage == PbioStorageKind::StorageTaggedVarints) {
    return offset + 1 + PbioRunTagLength(entry->field_id);
  }
  return offset + 1;
}

// First entry with an id >= field_id, searching from `from` (which must not
// be past that entry).
PbioFieldEntry* PbioLowerBound(Schema_Object* object, std::uint64_t from, std::uint32_t field_id);

// The first entry with an id >= field_id (the start of the field's entries,
// or where they would be); leaves the lookup cache at value 0 of the field
// under AccessAny, a position that is valid for every access kind. Reading
// fields in ascending order costs a step or two per field.
inline PbioFieldEntry* PbioSeekField(Schema_Object* object, std::uint32_t field_id) {
  PbioEnsureEntries(object);
  PbioLookupCache& cache = object->cache;
  PbioFieldEntry* const entries = object->entries;
  PbioFieldEntry* const end = entries + object->count;
  PbioFieldEntry* entry = entries + cache.entry_index;
  if (field_id > cache.field_id) {
    // Every entry before the cached one has an id <= the cached id.
    if (entry != end && entry->field_id < field_id) {
      ++entry;
      if (entry != end && entry->field_id < field_id) {
        entry = PbioLowerBound(object, static_cast<std::uint64_t>(entry - entries) + 1, field_id);
      }
    }
  } else if (field_id != cache.field_id || cache.value_index != 0 ||
             cache.access_kind != PbioAccessKind::AccessAny) {
    entry = PbioLowerBound(object, 0, field_id);
  }
  cache = PbioLookupCache{
      field_id, 0, PbioAccessKind::AccessAny, static_cast<std::uint64_t>(entry - entries), 0, 0};
  return entry;
}

// The fast path of single-value reads: the field's only entry, when it lies
// among the leading entries that the object knows to be dense
// (Schema_Object::dense_ids), where ids numbered densely from 1 put it
// (entry id - 1, as in most schemas), where ids numbered densely up to the
// last entry's put it (the fields that follow a gap, such as nested objects
// numbered apart) or, reading in ascending field order, at or right after
// the cached position;
// null otherwise (the caller then takes the general path). The two guesses
// by id read and write nothing of the lookup cache, so a run of reads
// neither waits on it nor rewrites it (it stays a valid position: the
// entries did not change). Found from the cache, the entry is left cached
// as PbioSeekField leaves it, so that reads of the following fields start
// there.
inline PbioFieldEntry* PbioSeekOnlyEntry(Schema_Object* object, std::uint32_t field_id) {
  std::uint64_t index = std::uint64_t{field_id} - 1;
  PbioFieldEntry* const entries = object->entries;
  if (index < object->dense_ids) [[likely]] return entries + index;
  const std::uint64_t count = object->count;
  if (index >= count || entries[index].field_id != field_id) [[unlikely]] {
    // (A deferred object has no entries yet: its reads take the general
    // path, which makes them.)
    if (count == 0) return nullptr;
    const std::uint32_t below_last = entries[count - 1].field_id - field_id;
    if (field_id <= entries[count - 1].field_id && below_last < count &&
        entries[count - 1 - below_last].field_id == field_id) {
      index = count - 1 - below_last;
    } else {
      PbioLookupCache& cache = object->cache;
      if (field_id <= cache.field_id) return nullptr;
      index = cache.entry_index;
      if (index >= count) return nullptr;
      if (entries[index].field_id < field_id && ++index == count) return nullptr;
      if (entries[index].field_id != field_id) return nullptr;
      PbioFieldEntry* const entry = entries + index;
      if (index + 1 < count && entry[1].field_id == field_id) return nullptr;
      cache = PbioLookupCache{field_id, 0, PbioAccessKind::AccessAny, index, 0, 0};
      return entry;
    }
  }
  PbioFieldEntry* const entry = entries + index;
  if (index != 0 && entry[-1].field_id == field_id) return nullptr;
  if (index + 1 < count && entry[1].field_id == field_id) return nullptr;
  return entry;
}

// Whether the entry holds its value inline with the wire type (an inline
// entry always holds exactly one value). Wire type and storage kind are
// adjacent bytes: one compare tests both.
inline bool PbioIsInlineOfWireType(const PbioFieldEntry* entry, std::uint32_t wire_type) {
  static_assert(offsetof(PbioFieldEntry, storage) == offsetof(PbioFieldEntry, wire_type) + 1);
  static_assert(static_cast<std::uint32_t>(PbioStorageKind::StorageInline) == 0);
  std::uint16_t bytes;
  std::memcpy(&bytes, &entry->wire_type, sizeof(bytes));
  const std::uint16_t wanted = static_cast<std::uint16_t>(
      std::endian::native == std::endian::little ? wire_type : wire_type << 8);
  return bytes == wanted;
}

// The entry holding value `index` of the field under `kind`, or the end of
// the array when the field has fewer values. The value's index within the
// entry (and, for varints in packed bytes, its byte offset) is left in the
// lookup cache.
inline PbioFieldEntry* PbioFindValue(Schema_Object* object, std::uint32_t field_id,
                                     std::uint32_t index, PbioAccessKind kind) {
  PbioEnsureEntries(object);
  PbioLookupCache& cache = object->cache;
  PbioFieldEntry* const entries = object->entries;
  PbioFieldEntry* const end = entries + object->count;
  if (field_id < cache.field_id ||
      (field_id == cache.field_id &&
       (index < cache.value_index ||
        (kind != cache.access_kind &&
         !(cache.value_index == 0 && cache.access_kind == PbioAccessKind::AccessAny))))) {
    cache = PbioLookupCache{};
  }
  cache.access_kind = kind;
  PbioFieldEntry* entry = entries + cache.entry_index;
  if (cache.field_id < field_id) {
    // Usually the next field follows right at or after the cached position.
    if (entry != end && entry->field_id < field_id) {
      ++entry;
      if (entry != end && entry->field_id < field_id) {
        entry = PbioLowerBound(object, static_cast<std::uint64_t>(entry - entries) + 1, field_id);
      }
    }
    cache.field_id = field_id;
    cache.value_index = 0;
    cache.index_in_entry = 0;
    cache.byte_offset = 0;
  }
  // Index of the first value of `entry`, and where within it to resume.
  std::uint32_t first = cache.value_index - cache.index_in_entry;
  std::uint32_t resume_index = cache.index_in_entry;
  std::uint32_t resume_offset = cache.byte_offset;
  for (; entry != end && entry->field_id == field_id; ++entry) {
    const std::uint32_t n = PbioEntryValueCount(entry, kind);
    if (index - first < n) {
      const std::uint32_t within = index - first;
      std::uint32_t offset = 0;
      if (kind == PbioAccessKind::AccessVarint && PbioHoldsVarintBytes(entry)) {
        std::uint32_t at = 0;
        if (resume_index <= within) {
          at = resume_index;
          offset = resume_offset;
        }
        for (; at < within; ++at) offset = PbioSkipPackedVarint(entry, offset);
      }
      cache.entry_index = static_cast<std::uint64_t>(entry - entries);
      cache.value_index = index;
      cache.index_in_entry = within;
      cache.byte_offset = offset;
      return entry;
    }
    first += n;
    resume_index = 0;
    resume_offset = 0;
  }
  cache.entry_index = static_cast<std::uint64_t>(entry - entries);
  cache.value_index = first;
  cache.index_in_entry = 0;
  cache.byte_offset = 0;
  return end;
}

// The entry of the value after the cached one (same field, cached access
// kind), or the end of the array; advances the cached position.
PbioFieldEntry* PbioNextValue(Schema_Object* object, PbioFieldEntry* entry);

// Removes every entry of the field.
void PbioRemoveField(Schema_Object* object, std::uint32_t field_id);

// ---------------------------------------------------------------------------
// Reading values by access kind

inline std::uint32_t PbioLoad32(const unsigned char* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof(value));
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
  return value;
}
inline std::uint64_t PbioLoad64(const unsigned char* bytes) {
  std::uint64_t value;
  std::memcpy(&value, bytes, sizeof(value));
  if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
  return value;
}

// Decodes a varint from well-formed packed bytes: at most 10 bytes, the tenth
// contributing only its lowest bit.
inline std::uint64_t PbioDecodePackedVarint(const unsigned char* p) {
  std::uint64_t result = 0;
  for (int shift = 0; shift < 63; shift += 7) {
    const unsigned char byte = *p++;
    result |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return result;
  }
  return result | (static_cast<std::uint64_t>(*p & 1) << 63);
}

// The varint value of element `index` of an entry counted by AccessVarint
// (elements of sint lists read 0 here).
inline std::uint64_t PbioReadVarint(const PbioFieldEntry* entry, std::uint32_t index,
                                    std::uint32_t byte_offset) {
  using enum PbioStorageKind;
  switch (entry->storage) {
    case StorageInline:
      return entry->value;
    case StorageBoolList:
      return entry->Pointer<std::uint8_t>()[index] != 0 ? 1 : 0;
    case StorageInt32List:
    case StorageUint32List:
      return entry->Pointer<std::uint32_t>()[index];
    case StorageInt64List:
    case StorageUint64List:
      return entry->Pointer<std::uint64_t>()[index];
    case StorageBytes:
    case StorageTaggedVarints:
      return PbioDecodePackedVarint(entry->Pointer<unsigned char>() + byte_offset);
    default:
      return 0;
  }
}

// The 32-bit fixed value of element `index` of an entry counted by
// AccessFixed32.
inline std::uint32_t PbioReadFixed32(const PbioFieldEntry* entry, std::uint32_t index) {
  using enum PbioStorageKind;
  switch (entry->storage) {
    case StorageInline:
      return static_cast<std::uint32_t>(entry->value);
    case StorageFloatList:
    case StorageInt32List:
    case StorageUint32List: {
      std::uint32_t bits;
      std::memcpy(&bits, entry->Pointer<unsigned char>() + std::size_t{4} * index, 4);
      return bits;
    }
    case StorageBytes:
      return PbioLoad32(entry->Pointer<unsigned char>() + std::size_t{4} * index);
    default:
      return 0;
  }
}

// The 64-bit fixed value of element `index` of an entry counted by
// AccessFixed64.
inline std::uint64_t PbioReadFixed64(const PbioFieldEntry* entry, std::uint32_t index) {
  using enum PbioStorageKind;
  switch (entry->storage) {
    case StorageInline:
      return entry->value;
    case StorageDoubleList:
    case StorageInt64List:
    case StorageUint64List: {
      std::uint64_t bits;
      std::memcpy(&bits, entry->Pointer<unsigned char>() + std::size_t{8} * index, 8);
      return bits;
    }
    case StorageBytes:
      return PbioLoad64(entry->Pointer<unsigned char>() + std::size_t{8} * index);
    default:
      return 0;
  }
}
