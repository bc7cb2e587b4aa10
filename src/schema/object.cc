#include "schema/object.h"

#include <algorithm>
#include <limits>
#include <new>

#include "foundation/allocator.h"

namespace {

constexpr std::uint64_t kMaxSize = std::numeric_limits<std::uint64_t>::max();

void* HookAllocate(std::size_t size, void*, std::size_t) { return usl::Allocate(size); }
void HookFree(void* block, std::size_t size, void*) { usl::Deallocate(block, size); }

}  // namespace

// ---------------------------------------------------------------------------
// Arenas and holders

PbioArena* PbioCreateArena(PbioAllocateFunction* allocate, PbioFreeFunction* free,
                           void* user_data) {
  PbioAllocatorState state{allocate, free,    user_data, kPbioInitialLastBlockSize,
                           0,        nullptr, nullptr};
  // The header is the arena's first request, so it starts the first block.
  auto* arena = static_cast<PbioArena*>(PbioArenaAllocateInNewBlock(&state, sizeof(PbioArena), 8));
  arena->error_text = nullptr;
  arena->allocator = state;
  // The root becomes deferred with its first add (PbioDeferRootOnFirstAdd).
  arena->root = Schema_Object{arena,   nullptr, 0, 0,     PbioLookupCache{}, 0, nullptr, nullptr,
                              nullptr, nullptr, nullptr, 0, 0, false, false,             0, 0, 0};
  arena->sized_object = nullptr;
  arena->sized_size = 0;
  arena->refers_to_other_arenas = false;
  arena->sizes_tracked = true;
  arena->scratch_stream = nullptr;
  return arena;
}

PbioArena* PbioCreateArena() { return PbioCreateArena(&HookAllocate, &HookFree, nullptr); }

void PbioDestroyArena(PbioArena* arena) { PbioReleaseBlocks(&arena->allocator); }

PbioArenaHolder* PbioCreateArenaHolder() {
  auto* holder = static_cast<PbioArenaHolder*>(usl::Allocate(sizeof(PbioArenaHolder)));
  holder->destroy = &PbioDestroyArena;
  holder->arena = nullptr;
  holder->arena = PbioCreateArena();
  return holder;
}

void PbioDestroyArenaHolder(PbioArenaHolder* holder) {
  if (holder == nullptr) return;
  PbioReleaseHolderArena(holder);
  usl::Deallocate(holder, sizeof(PbioArenaHolder));
}

// ---------------------------------------------------------------------------
// Objects and entries

PbioFieldEntry* PbioLowerBound(Schema_Object* object, std::uint64_t from, std::uint32_t field_id) {
  return std::lower_bound(
      object->entries + from, object->entries + object->count, field_id,
      [](const PbioFieldEntry& entry, std::uint32_t id) { return entry.field_id < id; });
}

namespace {

// Takes `extra` more entries for a non-empty array without moving it, when
// it is the last allocation of the arena's current block and the block has
// room.
[[gnu::always_inline]] inline bool TakeRoomAfterArray(Schema_Object* object, std::uint64_t extra) {
  PbioAllocatorState& allocator = object->arena->allocator;
  if (reinterpret_cast<unsigned char*>(object->entries + object->capacity) != allocator.position ||
      extra > allocator.remaining / sizeof(PbioFieldEntry)) {
    return false;
  }
  allocator.position += extra * sizeof(PbioFieldEntry);
  allocator.remaining -= extra * sizeof(PbioFieldEntry);
  object->capacity += extra;
  return true;
}

// Moves the entries to a new array of `capacity` entries; the old array
// stays in the arena.
[[gnu::noinline]] void MoveToNewArray(Schema_Object* object, std::uint64_t capacity) {
  const std::uint64_t bytes =
      capacity > kMaxSize / sizeof(PbioFieldEntry) ? kMaxSize : capacity * sizeof(PbioFieldEntry);
  auto* entries = static_cast<PbioFieldEntry*>(PbioObjectAllocate(object, bytes, 8));
  if (object->count != 0) {
    std::memcpy(entries, object->entries, object->count * sizeof(PbioFieldEntry));
  }
  object->entries = entries;
  object->capacity = capacity;
}

// Grows a full array: to 8 entries, then four times as many up to 32 (most
// objects never grow again), then doubling; in place when it is the last
// allocation of the block and the block has room, else by moving it to a
// new array.
[[gnu::always_inline]] inline void GrowFullArray(Schema_Object* object) {
  const std::uint64_t n = object->count;
  const std::uint64_t capacity = n == 0  ? 8
                                 : n < 32 ? 4 * n
                                 : n > kMaxSize / 2 ? kMaxSize
                                                    : 2 * n;
  if (n == 0) return MoveToNewArray(object, capacity);
  if (TakeRoomAfterArray(object, capacity - n)) return;
  // Short of that, the rest of the block when it at least doubles the array
  // (as when an object that started in an arena's first block outgrows its
  // first entries): no copy, and no new block yet.
  const std::uint64_t rest = object->arena->allocator.remaining / sizeof(PbioFieldEntry);
  if (rest >= n && TakeRoomAfterArray(object, rest)) return;
  MoveToNewArray(object, capacity);
}

}  // namespace

bool PbioExtendEntriesInPlace(Schema_Object* object, std::uint64_t capacity) {
  return object->capacity != 0 && capacity > object->capacity &&
         TakeRoomAfterArray(object, capacity - object->capacity);
}

namespace {

// Inserts before the first entry of a higher id than `field_id`, which is
// below the last entry's id (so field_id + 1 does not wrap).
[[gnu::noinline]] PbioFieldEntry* InsertBeforeHigherIds(Schema_Object* object,
                                                       std::uint32_t field_id) {
  PbioFindValue(object, field_id + 1, 0, PbioAccessKind::AccessAny);
  const std::uint64_t at = object->cache.entry_index;
  const std::uint64_t n = object->count;
  if (n == object->capacity) GrowFullArray(object);
  std::memmove(object->entries + at + 1, object->entries + at, (n - at) * sizeof(PbioFieldEntry));
  object->count = n + 1;
  ++object->cache.entry_index;  // the cache is at field_id + 1, above the new entry
  return object->entries + at;
}

}  // namespace

PbioFieldEntry* PbioInsertFieldEntrySlow(Schema_Object* object, std::uint32_t field_id) {
  const std::uint64_t n = object->count;
  if (n != 0 && object->entries[n - 1].field_id > field_id) [[unlikely]] {
    return InsertBeforeHigherIds(object, field_id);
  }
  // Appended in order to a full array: the common growth step.
  GrowFullArray(object);
  return PbioTakeSlotAtEnd(object, field_id);
}

namespace {

// Appends an entry to an object being made from its stream.
inline void AppendMadeEntry(Schema_Object* object, const PbioFieldEntry& entry) {
  if (object->count == object->capacity) GrowFullArray(object);
  object->entries[object->count++] = entry;
}

// Reads a varint of the object's own stream, which is well formed.
inline std::uint64_t ReadStreamVarint(const unsigned char*& p) {
  std::uint64_t value = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char byte = *p++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) return value;
  }
}

// The nested objects of the list that starts at `first`, in the reverse
// order; returns the new first.
Schema_Object* ReverseChildren(Schema_Object* first) {
  Schema_Object* reversed = nullptr;
  while (first != nullptr) {
    Schema_Object* const next = first->next_sibling;
    first->next_sibling = reversed;
    reversed = first;
    first = next;
  }
  return reversed;
}

}  // namespace

void PbioMakeDeferredEntries(Schema_Object* object) {
  object->deferred = false;
  object->add_limit = nullptr;
  // The stream holds the scalars in the order of their adds, and each
  // nested object says where in the stream it was added: the entries are
  // both, merged by that position, oldest nested object first.
  Schema_Object* const oldest = ReverseChildren(object->first_child);
  Schema_Object* child = oldest;
  const unsigned char* const stream = object->stream;
  const unsigned char* p = stream;
  const unsigned char* const end = object->stream_position;
  for (;;) {
    const auto at = static_cast<std::uint64_t>(p - stream);
    for (; child != nullptr && child->offset_in_parent == at; child = child->next_sibling) {
      PbioFieldEntry entry{child->field_in_parent, kPbioWireLengthDelimited,
                           PbioStorageKind::StorageObject, 0, 0, 0, 0};
      entry.SetPointer(child);
      AppendMadeEntry(object, entry);
    }
    if (p == end) break;
    const auto tag = static_cast<std::uint32_t>(ReadStreamVarint(p));
    const std::uint32_t wire_type = tag & 7;
    std::uint64_t value;
    if (wire_type == kPbioWireVarint) {
      value = ReadStreamVarint(p);
    } else if (wire_type == kPbioWireFixed64) {
      value = PbioLoad64(p);
      p += 8;
    } else {
      value = PbioLoad32(p);
      p += 4;
    }
    AppendMadeEntry(object, PbioFieldEntry{tag >> 3, static_cast<std::uint8_t>(wire_type),
                                           PbioStorageKind::StorageInline, 0, value, 1, 0});
  }
  object->first_child = ReverseChildren(oldest);
}

namespace {

// Moves the stream to one twice as large (at least kPbioInitialStream),
// keeping its bytes; false, with nothing changed, past kPbioMaxStream.
bool GrowStream(Schema_Object* object) {
  const std::size_t length = static_cast<std::size_t>(object->stream_position - object->stream);
  const std::size_t old_capacity = object->stream_capacity;
  const std::size_t capacity = std::max<std::size_t>(kPbioInitialStream, 2 * old_capacity);
  if (capacity > kPbioMaxStream) return false;
  auto* const stream = static_cast<unsigned char*>(PbioObjectAllocate(object, capacity, 8));
  if (length != 0) std::memcpy(stream, object->stream, length);
  object->stream = stream;
  object->stream_position = stream + length;
  object->stream_capacity = static_cast<std::uint32_t>(capacity);
  // The old stream's limit no longer holds; the caller sets the limit again
  // when adds may take the fast path.
  object->add_limit = nullptr;
  return true;
}

}  // namespace

bool PbioDeferredScalarRoom(Schema_Object* object, std::uint32_t field_id) {
  const bool empty = object->stream_position == object->stream && object->first_child == nullptr;
  if ((field_id > object->last_id || empty) && (PbioStreamHasRoom(object) || GrowStream(object))) {
    return true;
  }
  PbioMakeDeferredEntries(object);
  return false;
}

bool PbioMakeStreamRoom(Schema_Object* object) {
  PbioArena* const arena = object->arena;
  if (!arena->sizes_tracked) {
    if (arena->scratch_stream == nullptr) {
      arena->scratch_stream =
          static_cast<unsigned char*>(PbioArenaAllocate(&arena->allocator, kPbioScratchStream, 8));
    }
    object->stream = arena->scratch_stream;
    object->stream_position = arena->scratch_stream;
    object->stream_capacity = kPbioScratchStream;
    return true;
  }
  if (object->stream_ended) return false;
  if (PbioStreamHasRoom(object)) return true;
  if (object->stream == nullptr && object->capacity == 0) {
    // An object's first scalar (the root's, or one made by AllocateObject):
    // its stream and its first entries in one allocation, laid out as
    // AddObject lays out a nested object's.
    auto* const room = static_cast<unsigned char*>(PbioObjectAllocate(
        object, kPbioInitialStream + kPbioInitialEntries * sizeof(PbioFieldEntry), 8));
    object->stream = room;
    object->stream_position = room;
    object->stream_capacity = kPbioInitialStream;
    object->entries = reinterpret_cast<PbioFieldEntry*>(room + kPbioInitialStream);
    object->capacity = kPbioInitialEntries;
    return true;
  }
  if (GrowStream(object)) return true;
  PbioEndStream(object);
  return false;
}

PbioFieldEntry* PbioTakeTrackedScalarSlot(Schema_Object* object, std::uint32_t field_id) {
  const std::uint64_t n = object->count;
  if (n != 0 && object->entries[n - 1].field_id >= field_id) {
    PbioNoteChange(object);
    if (object->entries[n - 1].field_id > field_id) return InsertBeforeHigherIds(object, field_id);
  }
  if (n == object->capacity) GrowFullArray(object);
  return PbioTakeSlotAtEnd(object, field_id);
}

namespace {

struct IdLessThanEntry {
  bool operator()(std::uint32_t id, const PbioFieldEntry& entry) const {
    return id < entry.field_id;
  }
  bool operator()(const PbioFieldEntry& entry, std::uint32_t id) const {
    return entry.field_id < id;
  }
};

// Merges the sorted runs [first, middle) and [middle, last) in place, the
// left run's entries first on equal ids. Only the part that actually
// interleaves is moved, and the smaller of its two runs goes through
// `scratch`, which holds at least half of last - first entries.
void MergeAdjacentRuns(PbioFieldEntry* first, PbioFieldEntry* middle, PbioFieldEntry* last,
                       PbioFieldEntry* scratch) {
  first = std::upper_bound(first, middle, middle->field_id, IdLessThanEntry{});
  last = std::lower_bound(middle, last, middle[-1].field_id, IdLessThanEntry{});
  const std::size_t left = static_cast<std::size_t>(middle - first);
  const std::size_t right = static_cast<std::size_t>(last - middle);
  if (left == 0 || right == 0) return;
  constexpr std::size_t kEntry = sizeof(PbioFieldEntry);
  if (PbioFieldEntryIdLess(last[-1], *first)) {
    // The two runs only swap places (as when a field's values all follow
    // those of a higher field).
    if (left <= right) {
      std::memcpy(scratch, first, left * kEntry);
      std::memmove(first, middle, right * kEntry);
      std::memcpy(first + right, scratch, left * kEntry);
    } else {
      std::memcpy(scratch, middle, right * kEntry);
      std::memmove(first + right, first, left * kEntry);
      std::memcpy(first, scratch, right * kEntry);
    }
    return;
  }
  if (left <= right) {
    std::memcpy(scratch, first, left * kEntry);
    const PbioFieldEntry* a = scratch;
    const PbioFieldEntry* const a_end = scratch + left;
    const PbioFieldEntry* b = middle;
    PbioFieldEntry* out = first;
    while (a != a_end && b != last) *out++ = PbioFieldEntryIdLess(*b, *a) ? *b++ : *a++;
    if (a != a_end) std::memcpy(out, a, static_cast<std::size_t>(a_end - a) * kEntry);
  } else {
    std::memcpy(scratch, middle, right * kEntry);
    const PbioFieldEntry* a = middle;  // one past the left entry to place
    const PbioFieldEntry* b = scratch + right;
    PbioFieldEntry* out = last;
    while (a != first && b != scratch) {
      *--out = PbioFieldEntryIdLess(b[-1], a[-1]) ? *--a : *--b;
    }
    if (b != scratch) {
      std::memcpy(first, scratch, static_cast<std::size_t>(b - scratch) * kEntry);
    }
  }
}

// The end of the ascending run that starts at `first`.
PbioFieldEntry* RunEnd(PbioFieldEntry* first, PbioFieldEntry* end) {
  PbioFieldEntry* next = first + 1;
  while (next < end && !PbioFieldEntryIdLess(*next, next[-1])) ++next;
  return next;
}

}  // namespace

void PbioSortEntriesById(Schema_Object* object, PbioFieldEntry* spare,
                         std::uint64_t spare_capacity) {
  PbioEnsureEntries(object);
  PbioResetCache(object);
  PbioFieldEntry* const entries = object->entries;
  PbioFieldEntry* const end = entries + object->count;
  if (object->count < 2) return;
  // The end of the first run, found once for the check and the first pass.
  PbioFieldEntry* first_run_end = RunEnd(entries, end);
  if (first_run_end == end) return;
  // Bottom-up: each pass merges neighbouring pairs of the ascending runs
  // present, until a pass over at most two runs leaves one.
  const std::uint64_t scratch_capacity = object->count / 2 + 1;
  PbioFieldEntry* scratch = spare_capacity >= scratch_capacity ? spare : nullptr;
  for (;;) {
    std::uint64_t runs = 0;
    for (PbioFieldEntry* first = entries; first < end;) {
      PbioFieldEntry* const middle = first_run_end != nullptr ? first_run_end : RunEnd(first, end);
      first_run_end = nullptr;
      ++runs;
      if (middle == end) break;
      PbioFieldEntry* const last = RunEnd(middle, end);
      ++runs;
      if (scratch == nullptr) {
        scratch = static_cast<PbioFieldEntry*>(
            PbioObjectAllocate(object, scratch_capacity * sizeof(PbioFieldEntry), 8));
      }
      MergeAdjacentRuns(first, middle, last, scratch);
      first = last;
    }
    if (runs <= 2) break;
  }
}

std::uint32_t PbioCountPackedVarints(PbioFieldEntry* entry) {
  const unsigned char* bytes = entry->Pointer<unsigned char>();
  const std::uint32_t length = entry->byte_length;
  std::uint32_t varints = 0;
  std::uint32_t run = 0;  // continuation bytes of the current varint
  for (std::uint32_t i = 0; i < length; ++i) {
    if (bytes[i] & 0x80) {
      if (++run == 10) return 0;  // an eleventh byte would follow
    } else {
      run = 0;
      ++varints;
    }
  }
  if (run != 0) return 0;  // the last varint runs past the end
  entry->count = varints;
  return varints;
}

PbioFieldEntry* PbioNextValue(Schema_Object* object, PbioFieldEntry* entry) {
  PbioLookupCache& cache = object->cache;
  PbioFieldEntry* const end = object->entries + object->count;
  const PbioAccessKind kind = cache.access_kind;
  if (cache.index_in_entry + 1 < PbioEntryValueCount(entry, kind)) {
    if (kind == PbioAccessKind::AccessVarint && PbioHoldsVarintBytes(entry)) {
      cache.byte_offset = PbioSkipPackedVarint(entry, cache.byte_offset);
    }
    ++cache.index_in_entry;
    ++cache.value_index;
    return entry;
  }
  cache.index_in_entry = 0;
  cache.byte_offset = 0;
  ++cache.value_index;
  for (++entry; entry != end && entry->field_id == cache.field_id; ++entry) {
    if (PbioEntryValueCount(entry, kind) != 0) {
      cache.entry_index = static_cast<std::uint64_t>(entry - object->entries);
      return entry;
    }
  }
  cache.entry_index = static_cast<std::uint64_t>(entry - object->entries);
  return end;
}

void PbioRemoveField(Schema_Object* object, std::uint32_t field_id) {
  PbioNoteChange(object);
  PbioFindValue(object, field_id, 0, PbioAccessKind::AccessAny);
  const std::uint64_t first = object->cache.entry_index;
  PbioFieldEntry* const end = object->entries + object->count;
  PbioFieldEntry* const run_begin = object->entries + first;
  PbioFieldEntry* const run_end = field_id == std::numeric_limits<std::uint32_t>::max()
                                      ? end
                                      : PbioLowerBound(object, first, field_id + 1);
  const std::uint64_t removed = static_cast<std::uint64_t>(run_end - run_begin);
  if (removed != 0) {
    std::memmove(run_begin, run_end,
                 static_cast<std::size_t>(end - run_end) * sizeof(PbioFieldEntry));
    object->count -= removed;
  }
  // The cache stays at the field's former position: field id, value 0.
  object->cache.value_index = 0;
  object->cache.index_in_entry = 0;
  object->cache.byte_offset = 0;
}
