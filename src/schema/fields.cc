/*
 * Slower field access paths on schema objects: appending nested objects, reading the last bytes or
 * object value of a field, indexing, shallow copies between objects, and listing the distinct
 * field ids. An object's entries form an array kept sorted by field id. The binary search and the
 * merges below rely on that order. FindLastValue leaves the lookup cache on a field's final value,
 * so later lookups can start from there. Entry arrays are allocated from the object's arena, and a
 * replaced array is simply left in that arena.
 */
#include "schema/fields.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "schema/scalar_types.h"

namespace pbio {
namespace {

// The largest entry count whose byte size fits in 64 bits. A bigger count asks for the maximum
// size instead of wrapping around.
constexpr std::uint64_t kMaxEntries =
    std::numeric_limits<std::uint64_t>::max() / sizeof(PbioFieldEntry);

PbioFieldEntry* AllocateEntries(Schema_Object* object, std::uint64_t count) {
  const std::uint64_t bytes = count > kMaxEntries ? std::numeric_limits<std::uint64_t>::max()
                                                  : count * sizeof(PbioFieldEntry);
  return static_cast<PbioFieldEntry*>(PbioObjectAllocate(object, bytes, 8));
}

// Makes room for `extra` more entries, growing as appends do (at least
// doubling) so that a run of copies stays amortised constant per entry.
void ReserveEntries(Schema_Object* object, std::uint64_t extra) {
  const std::uint64_t needed = object->count + extra;
  if (needed <= object->capacity) return;
  // Saturates at kMaxEntries so that doubling cannot overflow.
  const std::uint64_t doubled = object->capacity > kMaxEntries ? kMaxEntries : 2 * object->capacity;
  // Capacity 0 with one extra entry gives max(4, 0, 1) = 4. Capacity 4 full with 10 extra gives
  // max(4, 8, 14) = 14.
  const std::uint64_t capacity = std::max<std::uint64_t>({4, doubled, needed});
  // Growing in place avoids the copy. Otherwise a new array is taken from the arena and the old
  // one is abandoned there.
  if (PbioExtendEntriesInPlace(object, capacity)) return;
  PbioFieldEntry* entries = AllocateEntries(object, capacity);
  if (object->count != 0)
    std::memcpy(entries, object->entries, object->count * sizeof(PbioFieldEntry));
  object->entries = entries;
  object->capacity = capacity;
}

// Offset of the last varint in well-formed packed bytes or a tagged run (a
// tag's last byte never has its continuation bit set).
std::uint32_t LastPackedVarintOffset(const PbioFieldEntry* entry) {
  const unsigned char* bytes = entry->Pointer<unsigned char>();
  // For bytes 08 96 01 the search starts at 2. Byte 96 has the continuation bit, so it steps to 1.
  // Byte 08 does not, so the result is 1.
  std::uint32_t start = entry->byte_length - 1;
  while (start > 0 && (bytes[start - 1] & 0x80)) --start;
  return start;
}

// Copies the entries of `run` into `destination` after its entries with ids
// up to those of the run (the run is sorted and holds one id, or is the whole
// sorted source).
void InsertCopies(Schema_Object* destination, const PbioFieldEntry* run, std::uint64_t n) {
  if (n == 0) return;
  PbioEnsureEntries(destination);
  PbioNoteChange(destination);
  const std::uint64_t count = destination->count;
  // When the run's first id is not below the destination's last id, appending keeps the array
  // sorted, because the run is sorted itself.
  if (count == 0 || destination->entries[count - 1].field_id <= run[0].field_id) {
    ReserveEntries(destination, n);
    std::memcpy(destination->entries + count, run, n * sizeof(PbioFieldEntry));
  } else {
    // Interleaved ids: a stable merge into a new array, the destination's
    // entries first on equal ids.
    const std::uint64_t capacity = std::max<std::uint64_t>(4, count + n);
    PbioFieldEntry* merged = AllocateEntries(destination, capacity);
    const PbioFieldEntry* a = destination->entries;
    std::uint64_t i = 0;
    std::uint64_t j = 0;
    // PbioFieldEntryIdLess takes a run entry only when its id is strictly smaller, so on ties the
    // destination's entry goes first.
    PbioFieldEntry* out = merged;
    while (i < count && j < n) *out++ = PbioFieldEntryIdLess(run[j], a[i]) ? run[j++] : a[i++];
    while (i < count) *out++ = a[i++];
    while (j < n) *out++ = run[j++];
    destination->entries = merged;
    destination->capacity = capacity;
  }
  // The count is set once for both paths.
  destination->count = count + n;
  // Entry positions may have moved, so cached indices into the array are dropped.
  PbioResetCache(destination);
}

// The field's entries [first, last), found without moving the lookup cache.
std::pair<const PbioFieldEntry*, const PbioFieldEntry*> FieldRun(const Schema_Object* object,
                                                                 std::uint32_t field_id) {
  PbioEnsureEntries(object);
  const PbioFieldEntry* const end = object->entries + object->count;
  // Binary search, valid because entries are sorted by id. The cache is not touched, so a const
  // object can be used.
  const PbioFieldEntry* first = std::lower_bound(
      static_cast<const PbioFieldEntry*>(object->entries), end, field_id,
      [](const PbioFieldEntry& entry, std::uint32_t id) { return entry.field_id < id; });
  const PbioFieldEntry* last = first;
  while (last != end && last->field_id == field_id) ++last;
  return {first, last};
}

}  // namespace

Schema_Object* AddObjectSlow(Schema_Object* object, std::uint32_t field_id) {
  PbioDeferRootOnFirstAdd(object);
  PbioArena* const arena = object->arena;
  Schema_Object* const nested = PbioInitObjectWithStream(
      arena, PbioArenaAllocate(&arena->allocator, kPbioObjectWithStreamBytes, 8));
  // A deferred object whose new id is not below last_id gets the nested object appended at the
  // end. Any other case takes a tracked slot for the id.
  if (object->deferred && field_id >= object->last_id) {
    PbioNoteAppend(object);
    AttachAddedObject(object, field_id, nullptr, nested);
  } else {
    AttachAddedObject(object, field_id, PbioTakeTrackedSlot<true>(object, field_id), nested);
  }
  return nested;
}

PbioFieldEntry* FindLastValue(Schema_Object* object, std::uint32_t field_id, PbioAccessKind kind) {
  PbioFieldEntry* const end = object->entries + object->count;
  PbioFieldEntry* const first_entry = PbioFindValue(object, field_id, 0, kind);
  if (first_entry == end) return end;
  PbioFieldEntry* last = first_entry;
  std::uint32_t last_count = PbioEntryValueCount(first_entry, kind);
  std::uint32_t total = last_count;
  for (PbioFieldEntry* entry = first_entry + 1; entry != end && entry->field_id == field_id;
       ++entry) {
    const std::uint32_t n = PbioEntryValueCount(entry, kind);
    // Entries holding no values of this kind are skipped, so `last` is the final entry that
    // actually holds one.
    if (n != 0) {
      last = entry;
      last_count = n;
      total += n;
    }
  }
  PbioLookupCache& cache = object->cache;
  cache.entry_index = static_cast<std::uint64_t>(last - object->entries);
  // With entries holding 3 and then 2 values, total is 5, value_index is 4 and index_in_entry is
  // 1.
  cache.value_index = total - 1;
  cache.index_in_entry = last_count - 1;
  // For packed varints, the offset of the last varint inside the entry. For other kinds it is 0.
  cache.byte_offset =
      kind == PbioAccessKind::AccessVarint && PbioHoldsVarintBytes(last)
          ? LastPackedVarintOffset(last)
          : 0;
  return last;
}

BytesView GetBytes(Schema_Object* object, std::uint32_t field_id) {
  PbioFieldEntry* entry = PbioSeekField(object, field_id);
  PbioFieldEntry* const end = object->entries + object->count;
  if (entry == end || entry->field_id != field_id) return {nullptr, 0};
  PbioFieldEntry* const next = entry + 1;
  // Fast path: the field is a single entry stored as bytes.
  if ((next == end || next->field_id != field_id) &&
      entry->storage == PbioStorageKind::StorageBytes) [[likely]] {
    return {entry->Pointer<unsigned char>(), entry->byte_length};
  }
  // Several entries, or other storage: the value comes from the field's last bytes value.
  entry = FindLastValue(object, field_id, PbioAccessKind::AccessBytes);
  if (entry == end) return {nullptr, 0};
  return {entry->Pointer<unsigned char>(), entry->byte_length};
}

BytesView IndexBytes(Schema_Object* object, std::uint32_t field_id, std::uint32_t index) {
  PbioFieldEntry* entry = PbioFindValue(object, field_id, index, PbioAccessKind::AccessBytes);
  if (entry == object->entries + object->count) return {nullptr, 0};
  return {entry->Pointer<unsigned char>(), entry->byte_length};
}

Schema_Object* IndexObjectSlow(Schema_Object* object, std::uint32_t field_id,
                               std::uint32_t index) {
  PbioFieldEntry* entry = PbioFindValue(object, field_id, index, PbioAccessKind::AccessObject);
  // An index that is missing yields a new empty object in the arena, not null.
  if (entry == object->entries + object->count) return PbioNewObject(object->arena);
  return PbioEntryObject(object, entry);
}

Schema_Object* GetObjectSlow(Schema_Object* object, std::uint32_t field_id) {
  PbioFieldEntry* entry = PbioSeekField(object, field_id);
  PbioFieldEntry* const end = object->entries + object->count;
  // An absent field also yields a new empty object, so callers never get null.
  if (entry == end || entry->field_id != field_id) return PbioNewObject(object->arena);
  PbioFieldEntry* const next = entry + 1;
  if ((next == end || next->field_id != field_id) &&
      PbioEntryValueCount(entry, PbioAccessKind::AccessObject) == 1) [[likely]] {
    return PbioEntryObject(object, entry);
  }
  const std::uint32_t n = GetObjectCount(object, field_id);
  if (n == 0) return PbioNewObject(object->arena);
  if (n == 1) return IndexObject(object, field_id, 0);
  // Two passes over the occurrences (in order, so each lookup is a cache
  // step): the first decodes them and sizes the merged array, the second
  // copies their entries.
  std::uint64_t total = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    Schema_Object* const occurrence = IndexObject(object, field_id, i);
    PbioEnsureEntries(occurrence);
    total += occurrence->count;
  }
  // The merged object takes an array sized exactly to the summed entry counts, allocated from the
  // object's arena.
  Schema_Object* merged = PbioNewObject(object->arena);
  merged->entries = AllocateEntries(object, total);
  merged->capacity = total;
  for (std::uint32_t i = 0; i < n; ++i) {
    const Schema_Object* occurrence = IndexObject(object, field_id, i);
    if (occurrence->count == 0) continue;
    std::memcpy(merged->entries + merged->count, occurrence->entries,
                occurrence->count * sizeof(PbioFieldEntry));
    merged->count += occurrence->count;
  }
  // Concatenated occurrences interleave ids, so the merged entries must be sorted again before
  // lookups can use them.
  PbioSortEntriesById(merged);
  // All occurrences of the field are replaced by one reference to the merged object, so later
  // reads see the merged object.
  PbioRemoveField(object, field_id);
  PbioAddObjectReference(object, field_id, merged);
  return merged;
}

namespace {

// Copies of entries that hold objects refer to the source's objects.
void NoteSourceArena(const Schema_Object* source, Schema_Object* destination) {
  // Copied entries that hold objects still point into the source's arena, so the destination's
  // arena records that.
  if (source->arena != destination->arena) destination->arena->refers_to_other_arenas = true;
}

}  // namespace

void ShallowCopy(const Schema_Object* source, Schema_Object* destination) {
  NoteSourceArena(source, destination);
  PbioEnsureEntries(source);
  // The whole source is already sorted, as InsertCopies requires of its run.
  InsertCopies(destination, source->entries, source->count);
}

void ShallowCopyField(const Schema_Object* source, Schema_Object* destination,
                      std::uint32_t field_id) {
  NoteSourceArena(source, destination);
  const auto [first, last] = FieldRun(source, field_id);
  // A run of one id; an absent id gives an empty run, which copies nothing.
  InsertCopies(destination, first, static_cast<std::uint64_t>(last - first));
}

std::uint32_t GetUniqueFieldIdCount(const Schema_Object* object) {
  PbioEnsureEntries(object);
  std::uint32_t distinct = 0;
  for (std::uint64_t i = 0; i < object->count; ++i) {
    // Sorted order puts equal ids next to each other, so counting id changes counts the distinct
    // ids.
    if (i == 0 || object->entries[i].field_id != object->entries[i - 1].field_id) ++distinct;
  }
  return distinct;
}

void GetUniqueFieldIds(const Schema_Object* object, std::uint32_t* out) {
  PbioEnsureEntries(object);
  for (std::uint64_t i = 0; i < object->count; ++i) {
    // `out` must have room for GetUniqueFieldIdCount ids. They are written in ascending order.
    if (i == 0 || object->entries[i].field_id != object->entries[i - 1].field_id) {
      *out++ = object->entries[i].field_id;
    }
  }
}

}  // namespace pbio
