#include "schema/wire_format.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>

namespace {

using enum PbioStorageKind;

// Reads a varint of at most 10 bytes within [p, end); the tenth byte adds
// only its lowest bit, as bit 63. False when the input ends inside it or a
// tenth byte continues.
[[gnu::always_inline]] inline bool ReadVarint(const unsigned char*& p, const unsigned char* end,
                                              std::uint64_t& out) {
  if (end - p >= 10) [[likely]] {
    // No bounds checks needed within the next ten bytes.
    std::uint64_t byte = p[0];
    if (!(byte & 0x80)) {
      out = byte;
      p += 1;
      return true;
    }
    std::uint64_t result = byte - 0x80;
    byte = p[1];
    result += byte << 7;
    if (!(byte & 0x80)) {
      out = result;
      p += 2;
      return true;
    }
    result -= std::uint64_t{0x80} << 7;
    for (int i = 2; i < 9; ++i) {
      byte = p[i];
      result += byte << (7 * i);
      if (!(byte & 0x80)) {
        out = result;
        p += i + 1;
        return true;
      }
      result -= std::uint64_t{0x80} << (7 * i);
    }
    byte = p[9];
    if (byte & 0x80) return false;
    out = result | ((byte & 1) << 63);
    p += 10;
    return true;
  }
  std::uint64_t result = 0;
  for (int i = 0; i < 9; ++i) {
    if (p == end) return false;
    const std::uint64_t byte = *p++;
    result |= (byte & 0x7F) << (7 * i);
    if (!(byte & 0x80)) {
      out = result;
      return true;
    }
  }
  if (p == end) return false;
  const std::uint64_t byte = *p++;
  if (byte & 0x80) return false;
  out = result | ((byte & 1) << 63);
  return true;
}

bool Fail(Schema_Object* object, const char* text) {
  object->arena->error_text = text;
  return false;
}

bool IsVarintList(PbioStorageKind storage) {
  return storage >= StorageBoolList && storage <= StorageSint64List;
}

// Encoded size of the elements of a varint list.
std::uint64_t VarintListSize(const PbioFieldEntry* entry) {
  const std::uint32_t n = entry->count;
  std::uint64_t size = 0;
  switch (entry->storage) {
    case StorageBoolList:
      return n;
    case StorageInt32List:
    case StorageUint32List: {
      const std::uint32_t* values = entry->Pointer<std::uint32_t>();
      for (std::uint32_t i = 0; i < n; ++i) size += PbioVarintSize32(values[i]);
      return size;
    }
    case StorageInt64List:
    case StorageUint64List: {
      const std::uint64_t* values = entry->Pointer<std::uint64_t>();
      for (std::uint32_t i = 0; i < n; ++i) size += PbioVarintSize64(values[i]);
      return size;
    }
    case StorageSint32List: {
      const std::int32_t* values = entry->Pointer<std::int32_t>();
      for (std::uint32_t i = 0; i < n; ++i) size += PbioVarintSize32(PbioZigZag32(values[i]));
      return size;
    }
    case StorageSint64List: {
      const std::int64_t* values = entry->Pointer<std::int64_t>();
      for (std::uint32_t i = 0; i < n; ++i) size += PbioVarintSize64(PbioZigZag64(values[i]));
      return size;
    }
    default:
      return 0;
  }
}

// The encoded sizes of an inline entry (PbioInlineSizes), computed on first
// need and cached in the entry (inline entries never change); 0 for a wire
// type that writes nothing.
inline std::uint32_t InlineSizes(PbioFieldEntry* entry) {
  std::uint32_t sizes = entry->byte_length;
  if (sizes == 0) [[unlikely]] {
    std::uint32_t value_size;
    switch (entry->wire_type) {
      case kPbioWireVarint:
        value_size = PbioVarintSize64(entry->value);
        break;
      case kPbioWireFixed64:
        value_size = 8;
        break;
      case kPbioWireFixed32:
        value_size = 4;
        break;
      default:
        return 0;
    }
    sizes = PbioInlineSizes(entry->field_id, entry->wire_type, value_size);
    entry->byte_length = sizes;
  }
  return sizes;
}

// Number of tagged values an entry written alone has.
std::uint32_t AloneValueCount(const PbioFieldEntry* entry) {
  return entry->wire_type == kPbioWireLengthDelimited ? 1 : entry->count;
}

bool IsScalarWireType(std::uint32_t wire_type) {
  return wire_type == kPbioWireVarint || wire_type == kPbioWireFixed64 ||
         wire_type == kPbioWireFixed32;
}

bool SameGroup(const PbioFieldEntry& a, const PbioFieldEntry& b) {
  return a.field_id == b.field_id && a.wire_type == b.wire_type;
}

template <class T>
unsigned char* WriteFixedBackwards(unsigned char* end, T bits) {
  end -= sizeof(T);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 4) bits = __builtin_bswap32(bits);
    if constexpr (sizeof(T) == 8) bits = __builtin_bswap64(bits);
  }
  std::memcpy(end, &bits, sizeof(T));
  return end;
}

// Writes `n` fixed-width little-endian elements of a caller array, last first.
template <class T>
unsigned char* WriteFixedArrayBackwards(unsigned char* end, const PbioFieldEntry* entry) {
  const std::uint32_t n = entry->count;
  end -= static_cast<std::size_t>(n) * sizeof(T);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(end, entry->Pointer<unsigned char>(), static_cast<std::size_t>(n) * sizeof(T));
  } else {
    const T* values = entry->Pointer<T>();
    for (std::uint32_t i = 0; i < n; ++i) {
      WriteFixedBackwards<T>(end + (i + 1) * sizeof(T), values[i]);
    }
  }
  return end;
}

template <class T, class Encode>
unsigned char* WriteVarintArrayBackwards(unsigned char* end, const PbioFieldEntry* entry,
                                         Encode encode) {
  const T* values = entry->Pointer<T>();
  for (std::uint32_t i = entry->count; i-- > 0;) {
    end = PbioWriteVarint64Backwards(end, encode(values[i]));
  }
  return end;
}

// Writes one entry alone: its value (an entry alone holds at most one)
// preceded by its tag. An entry that writes no payload writes no tag either,
// as the size pass counts it.
unsigned char* WriteAloneBackwards(PbioFieldEntry* entry, unsigned char* end) {
  if (AloneValueCount(entry) == 0) return end;
  unsigned char* const start = PbioWriteEntryBackwards(entry, end);
  if (start == end) return end;
  return PbioWriteVarint32Backwards(start, PbioMakeTag(entry->field_id, entry->wire_type));
}

// Writes the varints of a tagged run as packed varints (they are in their
// shortest form already, so they are copied as they are, without the tags).
unsigned char* WriteTaggedRunBackwards(unsigned char* end, const PbioFieldEntry* entry) {
  const std::uint32_t tag_length = PbioRunTagLength(entry->field_id);
  unsigned char* const start = end - (entry->byte_length - (entry->count - 1) * tag_length);
  const unsigned char* in = entry->Pointer<unsigned char>();
  unsigned char* out = start;
  for (std::uint32_t i = entry->count;;) {
    unsigned char byte;
    do {
      byte = *in++;
      *out++ = byte;
    } while (byte & 0x80);
    if (--i == 0) break;
    in += tag_length;
  }
  return start;
}

bool IsFixed32List(PbioStorageKind storage) {
  return storage == StorageFloatList || storage == StorageInt32List || storage == StorageUint32List;
}
bool IsFixed64List(PbioStorageKind storage) {
  return storage == StorageDoubleList || storage == StorageInt64List ||
         storage == StorageUint64List;
}

}  // namespace

// ---------------------------------------------------------------------------
// Decoding

namespace {

// Grows the entry array towards `wanted` entries using only the rest of the
// arena's current block: in place when the array is the block's last
// allocation, or as a new array there when the object has none. Does nothing
// when neither applies or the room is too small to matter.
[[gnu::always_inline]] inline void ReserveInBlock(Schema_Object* object, std::uint64_t wanted) {
  if (wanted <= object->capacity) return;
  PbioAllocatorState& allocator = object->arena->allocator;
  if (object->capacity != 0) {
    if (reinterpret_cast<unsigned char*>(object->entries + object->capacity) !=
        allocator.position) {
      return;
    }
    const std::uint64_t extra =
        std::min(wanted - object->capacity, allocator.remaining / sizeof(PbioFieldEntry));
    allocator.position += extra * sizeof(PbioFieldEntry);
    allocator.remaining -= extra * sizeof(PbioFieldEntry);
    object->capacity += extra;
    return;
  }
  if (allocator.position == nullptr) return;
  const std::uint64_t gap = (0 - reinterpret_cast<std::uintptr_t>(allocator.position)) & 7;
  if (allocator.remaining < gap) return;
  const std::uint64_t room = std::min(wanted, (allocator.remaining - gap) / sizeof(PbioFieldEntry));
  if (room < 4) return;
  object->entries =
      static_cast<PbioFieldEntry*>(PbioObjectAllocate(object, room * sizeof(PbioFieldEntry), 8));
  object->capacity = room;
}

// Gives the unused end of the entry array back to the arena when the array is
// the last allocation of the current block.
[[gnu::always_inline]] inline void TrimToCount(Schema_Object* object) {
  PbioAllocatorState& allocator = object->arena->allocator;
  const std::uint64_t unused = object->capacity - object->count;
  if (unused == 0 ||
      reinterpret_cast<unsigned char*>(object->entries + object->capacity) != allocator.position) {
    return;
  }
  allocator.position -= unused * sizeof(PbioFieldEntry);
  allocator.remaining += unused * sizeof(PbioFieldEntry);
  object->capacity = object->count;
}

// What growth leaves behind while a message decodes. A full array moves to a
// new one of at least twice its size without copying: the entries stay where
// they are (their indexes unchanged) and are copied into the final array
// once, when decoding ends, so that each entry is copied at most once however
// often the array grew.
struct DecodeGrowth {
  struct Chunk {
    const PbioFieldEntry* array;  // an array left behind
    std::uint64_t begin;          // its entries not yet in the current array
    std::uint64_t end;
  };
  // The capacity at least doubles per move and 24-byte entries fill the
  // address space before 2^60 of them, so there are fewer moves than this.
  static constexpr unsigned kMaxChunks = 64;
  Chunk chunks[kMaxChunks];
  unsigned chunk_count = 0;
  // The first index that the current array holds itself.
  std::uint64_t begin = 0;
  // The largest array left unused, which the sort of out-of-order fields
  // takes as its scratch space once the chunks are copied out of it.
  PbioFieldEntry* spare = nullptr;
  std::uint64_t spare_capacity = 0;
};

// Makes room for one more entry when the array is full: at least doubling
// (in place or by moving to a new array; the old one stays in the arena),
// then taking more of the block towards `wanted`.
[[gnu::noinline]] void GrowForDecode(Schema_Object* object, std::uint64_t wanted,
                                     DecodeGrowth& growth) {
  const std::uint64_t count = object->count;
  const std::uint64_t capacity = std::max<std::uint64_t>(4, 2 * object->capacity);
  if (!PbioExtendEntriesInPlace(object, capacity)) {
    auto* entries = static_cast<PbioFieldEntry*>(
        PbioObjectAllocate(object, capacity * sizeof(PbioFieldEntry), 8));
    if (count > growth.begin) {
      growth.chunks[growth.chunk_count++] = {object->entries, growth.begin, count};
    }
    growth.begin = count;
    if (object->capacity > growth.spare_capacity) {
      growth.spare = object->entries;
      growth.spare_capacity = object->capacity;
    }
    object->entries = entries;
    object->capacity = capacity;
  }
  ReserveInBlock(object, wanted);
}

// Whether the varint that ends right before `end` and started at `start`
// is in its shortest form.
inline bool IsShortestVarint(const unsigned char* start, const unsigned char* end) {
  const auto length = end - start;
  return length == 1 || (end[-1] != 0 && (length < 10 || end[-1] == 1));
}

// Moves `p` past the varints that follow it, each after a tag of kTagLength
// bytes equal to tag0 (and tag1), as long as the varints are in their
// shortest form and whole; returns how many there were.
template <int kTagLength>
[[gnu::always_inline]] inline std::uint32_t ScanTaggedVarints(const unsigned char*& p,
                                                              const unsigned char* end,
                                                              unsigned char tag0,
                                                              unsigned char tag1) {
  const unsigned char* at = p;
  std::uint32_t n = 0;
  while (end - at > kTagLength && at[0] == tag0 && (kTagLength == 1 || at[1] == tag1)) {
    const unsigned char* const value = at + kTagLength;
    if (*value < 0x80) [[likely]] {
      at = value + 1;
      ++n;
      continue;
    }
    const unsigned char* last = value;
    while (last != end && (*last & 0x80) && last - value < 9) ++last;
    if (last == end || (*last & 0x80) || !IsShortestVarint(value, last + 1)) break;
    at = last + 1;
    ++n;
  }
  p = at;
  return n;
}

// Where a run of one field's varints sent one after another ends. The first
// varint ends at `first_end` (its start, found from there, is left in
// `value_start`: the byte before a varint ends a tag); the run takes the
// varints that follow it after the field's tag, as long as the tags and the
// varints are in their shortest form (so that they encode again to the same
// bytes) and whole. Leaves the number of varints in `count`; a count of 1 is
// no run.
[[gnu::noinline]] const unsigned char* ScanTaggedRun(std::uint32_t field_id,
                                                     const unsigned char* first_end,
                                                     const unsigned char* end,
                                                     const unsigned char*& value_start,
                                                     std::uint32_t& count) {
  count = 1;
  const unsigned char* start = first_end - 1;
  while ((start[-1] & 0x80) && first_end - start < 10) --start;
  value_start = start;
  // Ids from 2048 on take tags of three bytes or more.
  if (field_id >= 2048 || !IsShortestVarint(start, first_end)) return first_end;
  const std::uint32_t tag = PbioMakeTag(field_id, kPbioWireVarint);
  const unsigned char* p = first_end;
  std::uint32_t n = 1;
  if (tag < 0x80) {
    n += ScanTaggedVarints<1>(p, end, static_cast<unsigned char>(tag), 0);
  } else {
    n += ScanTaggedVarints<2>(p, end, static_cast<unsigned char>(tag | 0x80),
                              static_cast<unsigned char>(tag >> 7));
  }
  count = n;
  return p;
}

// Copies the entries left behind into the final array.
[[gnu::noinline]] void GatherChunks(Schema_Object* object, const DecodeGrowth& growth) {
  for (unsigned i = 0; i < growth.chunk_count; ++i) {
    const DecodeGrowth::Chunk& chunk = growth.chunks[i];
    std::memcpy(object->entries + chunk.begin, chunk.array + chunk.begin,
                (chunk.end - chunk.begin) * sizeof(PbioFieldEntry));
  }
}

// Writes a decoded entry as three words, so that the constants of each wire
// type's entries fold into them: a few plain stores per field.
[[gnu::always_inline]] inline void StoreEntry(PbioFieldEntry* out, std::uint32_t field_id,
                                              std::uint32_t wire_type, PbioStorageKind storage,
                                              std::uint64_t value, std::uint32_t count,
                                              std::uint32_t byte_length) {
  if constexpr (std::endian::native == std::endian::little) {
    static_assert(offsetof(PbioFieldEntry, wire_type) == 4 &&
                  offsetof(PbioFieldEntry, storage) == 5 && offsetof(PbioFieldEntry, value) == 8 &&
                  offsetof(PbioFieldEntry, count) == 16 &&
                  offsetof(PbioFieldEntry, byte_length) == 20);
    const std::uint64_t head = field_id | std::uint64_t{wire_type} << 32 |
                               std::uint64_t{static_cast<std::uint8_t>(storage)} << 40;
    const std::uint64_t tail = count | std::uint64_t{byte_length} << 32;
    // An empty asm on the address keeps each call's stores its own, with its
    // constants in them: otherwise the compiler merges the stores of all wire
    // types into one, which first moves each one's constants into registers.
    asm("" : "+r"(out));
    auto* const bytes = reinterpret_cast<unsigned char*>(out);
    std::memcpy(bytes, &head, 8);
    std::memcpy(bytes + 8, &value, 8);
    std::memcpy(bytes + 16, &tail, 8);
  } else {
    *out = PbioFieldEntry{field_id, static_cast<std::uint8_t>(wire_type), storage, 0, value, count,
                          byte_length};
  }
}

// The length from which PbioParseFields looks for runs of one field's
// varints.
constexpr std::uint32_t kPbioRunsFromLength = 1024;

// PbioParseFields, inline in its callers. kFresh: the object was just laid
// out by PbioDecodeEntryObject, empty with a clean cache, its arena's encoded
// size already forgotten, with its (empty) entry array at the arena's
// position and the current block holding at least length / 2 entries there,
// so that the array never grows; decoding takes the entries it made from
// the block. kFindRuns: varints of one field that follow each other become
// one StorageTaggedVarints entry (see ScanTaggedRun).
template <bool kFresh, bool kFindRuns>
[[gnu::always_inline]] inline bool DecodeFields(Schema_Object* object, const unsigned char* data,
                                                std::uint32_t length) {
  if constexpr (!kFresh) PbioNoteChange(object);
  const unsigned char* p = data;
  const unsigned char* const end = data + length;
  // Every field takes at least two bytes, so the input holds at most
  // length / 2 entries: room for them is taken from the current block up
  // front, and what is left unused is given back at the end, so that a
  // message decodes into one array without growth steps or copies.
  if constexpr (!kFresh) ReserveInBlock(object, object->count + length / 2);
  // The array is kept in locals while entries are stored into it (stores
  // through the entry pointer could otherwise alias the object's words).
  PbioFieldEntry* entries = object->entries;
  PbioFieldEntry* out = entries + object->count;
  PbioFieldEntry* limit = entries + object->capacity;
  const std::uint64_t count_before = kFresh ? 0 : object->count;
  std::uint32_t last_id = count_before != 0 ? out[-1].field_id : 0;
  const char* error = nullptr;
  // Whether an id was not above the one before it (then the decoded ids are
  // not known to be unique), and whether one was below it.
  bool repeated = false;
  bool out_of_order = false;
  DecodeGrowth growth;
  // Appends a decoded field. Fields are appended in wire order; when some
  // arrived out of id order, one stable sort at the end puts them after the
  // entries of lower and equal ids, where inserting each would have put it.
  // Each wire type stores its own constants, so the common path is a few
  // plain stores.
  const auto append = [&](std::uint32_t field_id, std::uint32_t wire_type, PbioStorageKind storage,
                          std::uint64_t value, std::uint32_t count, std::uint32_t byte_length) {
    if (field_id <= last_id) [[unlikely]] {
      repeated = true;
      if (field_id < last_id) out_of_order = true;
    }
    last_id = field_id;
    if constexpr (!kFresh) {
      if (out == limit) [[unlikely]] {
        const auto n = static_cast<std::uint64_t>(out - entries);
        object->count = n;
        GrowForDecode(object, n + 1 + static_cast<std::uint64_t>(end - p) / 2, growth);
        entries = object->entries;
        out = entries + n;
        limit = entries + object->capacity;
      }
    }
    StoreEntry(out++, field_id, wire_type, storage, value, count, byte_length);
  };
  while (p != end) {
    std::uint32_t tag = *p;
    if (tag < 0x80) [[likely]] {
      ++p;
    } else if (end - p >= 2 && p[1] < 0x80) [[likely]] {
      // Field ids 16 to 2047.
      tag = (tag - 0x80) + (std::uint32_t{p[1]} << 7);
      p += 2;
    } else {
      std::uint64_t long_tag;
      if (!ReadVarint(p, end, long_tag)) {
        error = kPbioErrorCorruptedData;
        break;
      }
      if (long_tag > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
        error = kPbioErrorInvalidFieldId;
        break;
      }
      tag = static_cast<std::uint32_t>(long_tag);
    }
    const std::uint32_t field_id = tag >> 3;
    const std::uint32_t wire_type = tag & 7;
    // Tested by frequency.
    if (wire_type == kPbioWireVarint) [[likely]] {
      std::uint64_t value;
      if (p != end && *p < 0x80) [[likely]] {
        value = *p++;
      } else if (!ReadVarint(p, end, value)) {
        error = kPbioErrorCorruptedData;
        break;
      }
      // The same field may follow: a repeated field sent unpacked.
      if (kFindRuns && p != end && ((*p ^ tag) & 0x7F) == 0) [[unlikely]] {
        std::uint32_t run_count;
        const unsigned char* value_start;
        const unsigned char* const run_end = ScanTaggedRun(field_id, p, end, value_start, run_count);
        if (run_count > 1) {
          p = run_end;
          append(field_id, kPbioWireVarint, StorageTaggedVarints,
                 static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(value_start)),
                 run_count, static_cast<std::uint32_t>(run_end - value_start));
          continue;
        }
      }
      append(field_id, kPbioWireVarint, StorageInline, value, 1, 0);
    } else if (wire_type == kPbioWireLengthDelimited) {
      std::uint64_t size;
      if (p != end && *p < 0x80) [[likely]] {
        size = *p++;
      } else if (!ReadVarint(p, end, size)) {
        error = kPbioErrorCorruptedData;
        break;
      }
      if (size > static_cast<std::uint64_t>(end - p)) {
        error = kPbioErrorInvalidLength;
        break;
      }
      const unsigned char* const bytes = p;
      p += size;
      append(field_id, kPbioWireLengthDelimited, StorageBytes,
             static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(bytes)), 0,
             static_cast<std::uint32_t>(size));
    } else if (wire_type == kPbioWireFixed64) {
      if (end - p < 8) {
        error = kPbioErrorCorruptedData;
        break;
      }
      const std::uint64_t value = PbioLoad64(p);
      p += 8;
      append(field_id, kPbioWireFixed64, StorageInline, value, 1, 0);
    } else if (wire_type == kPbioWireFixed32) {
      if (end - p < 4) {
        error = kPbioErrorCorruptedData;
        break;
      }
      const std::uint32_t value = PbioLoad32(p);
      p += 4;
      append(field_id, kPbioWireFixed32, StorageInline, value, 1, 0);
    } else {
      error = kPbioErrorInvalidWireType;
      break;
    }
  }
  const auto n = static_cast<std::uint64_t>(out - entries);
  object->count = n;
  if constexpr (kFresh) {
    // The entries made are taken from the block.
    PbioAllocatorState& allocator = object->arena->allocator;
    allocator.position = reinterpret_cast<unsigned char*>(out);
    allocator.remaining -= n * sizeof(PbioFieldEntry);
    object->capacity = n;
  } else {
    // Appended entries of ids below the cached one would move the cached
    // position; starting over is always right.
    if (n != count_before) PbioResetCache(object);
    TrimToCount(object);
    if (growth.chunk_count != 0) [[unlikely]] GatherChunks(object, growth);
  }
  if (out_of_order) {
    if constexpr (kFresh) {
      PbioSortEntriesById(object);
    } else {
      PbioSortEntriesById(object, growth.spare, growth.spare_capacity);
    }
  } else if (!repeated && count_before == 0) {
    object->dense_ids = PbioDenseIdsOfAscending(object->entries, n);
  }
  if (error != nullptr) return Fail(object, error);
  return true;
}

}  // namespace

bool PbioParseFields(Schema_Object* object, const unsigned char* data, std::uint32_t length) {
  PbioEnsureEntries(object);
  // Short messages, where a run could save few entries, are decoded without
  // looking for runs (a test on every varint).
  if (length >= kPbioRunsFromLength) return DecodeFields<false, true>(object, data, length);
  return DecodeFields<false, false>(object, data, length);
}

// ---------------------------------------------------------------------------
// Sizing

std::uint64_t PbioEntryPayloadSize(PbioFieldEntry* entry) {
  switch (entry->storage) {
    case StorageInline:
      return InlineSizes(entry) & 0xFF;
    case StorageBytes:
      return PbioLengthPrefixedSize(entry->byte_length);
    case StorageObject:
      return PbioLengthPrefixedSize(PbioComputeSize(entry->Object()));
    default:
      break;
  }
  switch (entry->wire_type) {
    case kPbioWireFixed64:
      return IsFixed64List(entry->storage) ? std::uint64_t{8} * entry->count : 0;
    case kPbioWireFixed32:
      return IsFixed32List(entry->storage) ? std::uint64_t{4} * entry->count : 0;
    case kPbioWireVarint:
      if (entry->storage == StorageTaggedVarints) {
        return entry->byte_length - (entry->count - 1) * PbioRunTagLength(entry->field_id);
      }
      if (!IsVarintList(entry->storage)) return 0;
      if (entry->byte_length != 0) return entry->byte_length;
      {
        const std::uint64_t size = VarintListSize(entry);
        // A size that does not fit the field is recomputed on every need.
        if (size <= std::numeric_limits<std::uint32_t>::max()) {
          entry->byte_length = static_cast<std::uint32_t>(size);
        }
        return size;
      }
    default:
      return 0;
  }
}

std::uint64_t PbioComputeSizeByScan(Schema_Object* object) {
  PbioEnsureEntries(object);
  PbioFieldEntry* entry = object->entries;
  PbioFieldEntry* const end = entry + object->count;
  std::uint64_t size = 0;
  while (entry != end) {
    PbioFieldEntry* const next = entry + 1;
    const bool alone = next == end || !SameGroup(*next, *entry);
    if (alone && entry->storage == StorageInline) [[likely]] {
      // A scalar written alone (the same test as the writer's).
      size += InlineSizes(entry) >> 8;
      entry = next;
      continue;
    }
    if (alone && entry->storage == StorageObject) {
      size += PbioVarintSize32(PbioMakeTag(entry->field_id, kPbioWireLengthDelimited)) +
              PbioLengthPrefixedSize(PbioComputeSize(entry->Object()));
      entry = next;
      continue;
    }
    if (IsScalarWireType(entry->wire_type)) {
      PbioFieldEntry* group_end = entry + 1;
      while (group_end != end && SameGroup(*group_end, *entry)) ++group_end;
      if (group_end - entry >= 2 || entry->count >= 2) {
        std::uint64_t payload = 0;
        for (PbioFieldEntry* member = entry; member != group_end; ++member) {
          payload += PbioEntryPayloadSize(member);
        }
        size += PbioVarintSize32(PbioMakeTag(entry->field_id, kPbioWireLengthDelimited)) +
                PbioLengthPrefixedSize(payload);
        entry = group_end;
        continue;
      }
    }
    const std::uint32_t values = AloneValueCount(entry);
    if (values != 0) {
      const std::uint64_t payload = PbioEntryPayloadSize(entry);
      if (payload != 0) {
        size += std::uint64_t{values} *
                    PbioVarintSize32(PbioMakeTag(entry->field_id, entry->wire_type)) +
                payload;
      }
    }
    ++entry;
  }
  return size;
}

// ---------------------------------------------------------------------------
// Writing

unsigned char* PbioWriteEntryBackwards(PbioFieldEntry* entry, unsigned char* end) {
  switch (entry->storage) {
    case StorageInline:
      switch (entry->wire_type) {
        case kPbioWireVarint:
          return PbioWriteVarint64Backwards(end, entry->value);
        case kPbioWireFixed64:
          return WriteFixedBackwards<std::uint64_t>(end, entry->value);
        case kPbioWireFixed32:
          return WriteFixedBackwards<std::uint32_t>(end, static_cast<std::uint32_t>(entry->value));
        default:
          return end;
      }
    case StorageBytes: {
      const std::uint32_t length = entry->byte_length;
      end -= length;
      if (length != 0) std::memcpy(end, entry->Pointer<unsigned char>(), length);
      return PbioWriteVarint32Backwards(end, length);
    }
    case StorageObject: {
      unsigned char* const mark = end;
      end = PbioWriteBackwards(entry->Object(), end);
      return PbioWriteVarint64Backwards(end, static_cast<std::uint64_t>(mark - end));
    }
    default:
      break;
  }
  if (entry->count == 0) return end;
  if (entry->wire_type == kPbioWireFixed32) {
    return IsFixed32List(entry->storage) ? WriteFixedArrayBackwards<std::uint32_t>(end, entry)
                                         : end;
  }
  if (entry->wire_type == kPbioWireFixed64) {
    return IsFixed64List(entry->storage) ? WriteFixedArrayBackwards<std::uint64_t>(end, entry)
                                         : end;
  }
  if (entry->wire_type != kPbioWireVarint) return end;
  switch (entry->storage) {
    case StorageTaggedVarints:
      return WriteTaggedRunBackwards(end, entry);
    case StorageBoolList:
      return WriteVarintArrayBackwards<std::uint8_t>(
          end, entry, [](std::uint8_t v) -> std::uint64_t { return v != 0 ? 1 : 0; });
    case StorageInt32List:
    case StorageUint32List:
      return WriteVarintArrayBackwards<std::uint32_t>(
          end, entry, [](std::uint32_t v) -> std::uint64_t { return v; });
    case StorageInt64List:
    case StorageUint64List:
      return WriteVarintArrayBackwards<std::uint64_t>(
          end, entry, [](std::uint64_t v) -> std::uint64_t { return v; });
    case StorageSint32List:
      return WriteVarintArrayBackwards<std::int32_t>(
          end, entry, [](std::int32_t v) -> std::uint64_t { return PbioZigZag32(v); });
    case StorageSint64List:
      return WriteVarintArrayBackwards<std::int64_t>(
          end, entry, [](std::int64_t v) -> std::uint64_t { return PbioZigZag64(v); });
    default:
      return end;
  }
}

namespace {

// Writes a single scalar of an object of an arena that tracks sizes, with
// its tag. Such an arena holds scalars of wire types 0, 1 and 5 only, so
// `wire_type` (the entry's) is one of them.
[[gnu::always_inline]] inline unsigned char* WriteTrackedScalarBackwards(
    const PbioFieldEntry* entry, std::uint32_t wire_type, unsigned char* end) {
  const std::uint32_t tag = PbioMakeTag(entry->field_id, wire_type);
  const std::uint64_t value = entry->value;
  if (wire_type == kPbioWireVarint) {
    end = PbioWriteVarint64Backwards(end, value);
  } else if (wire_type == kPbioWireFixed64) {
    end = WriteFixedBackwards<std::uint64_t>(end, value);
  } else {
    end = WriteFixedBackwards<std::uint32_t>(end, static_cast<std::uint32_t>(value));
  }
  return PbioWriteVarint32Backwards(end, tag);
}

// Writes a bytes entry of an object of an arena that tracks sizes, with its
// tag and length.
unsigned char* WriteTrackedBytesBackwards(const PbioFieldEntry* entry, unsigned char* end) {
  const std::uint32_t length = entry->byte_length;
  end -= length;
  if (length != 0) std::memcpy(end, entry->Pointer<unsigned char>(), length);
  end = PbioWriteVarint32Backwards(end, length);
  return PbioWriteVarint32Backwards(end, PbioMakeTag(entry->field_id, kPbioWireLengthDelimited));
}

unsigned char* WriteTrackedObject(const Schema_Object* object, unsigned char* end);

// PbioWriteBackwards for an object of an arena that tracks sizes whose
// stream has ended: its entries are single scalars, bytes and objects with
// no two scalars of one group next to each other, so every entry is written
// alone. In such an arena every object entry was made by AddObject.
[[gnu::noinline]] unsigned char* WriteTrackedEntriesBackwards(const Schema_Object* object,
                                                              unsigned char* end) {
  const PbioFieldEntry* const first = object->entries;
  const PbioFieldEntry* entry = first + object->count;
  while (entry != first) {
    --entry;
    const std::uint32_t wire_type = entry->wire_type;
    if (wire_type != kPbioWireLengthDelimited) {
      end = WriteTrackedScalarBackwards(entry, wire_type, end);
    } else if (entry->storage != StorageObject) {
      end = WriteTrackedBytesBackwards(entry, end);
    } else {
      unsigned char* const mark = end;
      end = WriteTrackedObject(entry->Object(), end);
      end = PbioWriteVarint64Backwards(end, static_cast<std::uint64_t>(mark - end));
      end =
          PbioWriteVarint32Backwards(end, PbioMakeTag(entry->field_id, kPbioWireLengthDelimited));
    }
  }
  return end;
}

// Copies `length` bytes so that they end at `end`; returns their start.
inline unsigned char* CopyBackwards(unsigned char* end, const unsigned char* from,
                                    std::size_t length) {
  end -= length;
  if (length != 0) std::memcpy(end, from, length);
  return end;
}

// PbioWriteBackwards for an object of an arena that tracks sizes: its
// stream holds every scalar, encoded in entry order, and its nested objects
// (the only other entries), newest first, each say where in the stream it
// sits. The stream is copied in the pieces between them.
unsigned char* WriteTrackedObject(const Schema_Object* object, unsigned char* end) {
  if (object->stream_ended) [[unlikely]] return WriteTrackedEntriesBackwards(object, end);
  const unsigned char* const stream = object->stream;
  std::size_t rest = static_cast<std::size_t>(object->stream_position - stream);
  for (const Schema_Object* child = object->first_child; child != nullptr;
       child = child->next_sibling) {
    const std::size_t at = child->offset_in_parent;
    end = CopyBackwards(end, stream + at, rest - at);
    rest = at;
    unsigned char* const mark = end;
    if (child->first_child == nullptr && !child->stream_ended) [[likely]] {
      // Most nested objects have none of their own: no call for them.
      end = CopyBackwards(end, child->stream,
                          static_cast<std::size_t>(child->stream_position - child->stream));
    } else {
      end = WriteTrackedObject(child, end);
    }
    end = PbioWriteVarint64Backwards(end, static_cast<std::uint64_t>(mark - end));
    end = PbioWriteVarint32Backwards(end,
                                     PbioMakeTag(child->field_in_parent, kPbioWireLengthDelimited));
  }
  return CopyBackwards(end, stream, rest);
}

}  // namespace

unsigned char* PbioWriteBackwards(Schema_Object* object, unsigned char* end) {
  if (object->arena->sizes_tracked) [[likely]] return WriteTrackedObject(object, end);
  PbioEnsureEntries(object);
  PbioFieldEntry* const first = object->entries;
  PbioFieldEntry* entry = first + object->count;
  while (entry != first) {
    --entry;
    // Groups are passed whole, so the entry ends its group; it is alone when
    // the entry before it is of another group.
    const bool alone = entry == first || !SameGroup(entry[-1], *entry);
    if (entry->storage == StorageInline && alone) [[likely]] {
      // Single-byte varints (most tags, small values) are one store; the
      // cached sizes are not needed here.
      const std::uint32_t wire_type = entry->wire_type;
      if (wire_type == kPbioWireFixed64) {
        end = WriteFixedBackwards<std::uint64_t>(end, entry->value);
      } else if (wire_type == kPbioWireFixed32) {
        end = WriteFixedBackwards<std::uint32_t>(end, static_cast<std::uint32_t>(entry->value));
      } else if (wire_type == kPbioWireVarint) {
        end = PbioWriteVarint64Backwards(end, entry->value);
      } else {
        continue;
      }
      end = PbioWriteVarint32Backwards(end, PbioMakeTag(entry->field_id, wire_type));
      continue;
    }
    if (entry->storage == StorageObject && alone) {
      unsigned char* const mark = end;
      end = PbioWriteBackwards(entry->Object(), end);
      end = PbioWriteVarint64Backwards(end, static_cast<std::uint64_t>(mark - end));
      end = PbioWriteVarint32Backwards(end, PbioMakeTag(entry->field_id, kPbioWireLengthDelimited));
      continue;
    }
    if (IsScalarWireType(entry->wire_type)) {
      PbioFieldEntry* group_first = entry;
      while (group_first != first && SameGroup(group_first[-1], *entry)) --group_first;
      if (group_first != entry || entry->count >= 2) {
        unsigned char* const mark = end;
        for (PbioFieldEntry* member = entry;; --member) {
          end = PbioWriteEntryBackwards(member, end);
          if (member == group_first) break;
        }
        end = PbioWriteVarint32Backwards(end, static_cast<std::uint32_t>(mark - end));
        end =
            PbioWriteVarint32Backwards(end, PbioMakeTag(entry->field_id, kPbioWireLengthDelimited));
        entry = group_first;
        continue;
      }
    }
    end = WriteAloneBackwards(entry, end);
  }
  return end;
}

bool PbioSerializeToBuffer(Schema_Object* object, unsigned char* buffer, std::uint32_t length) {
  if (length > kPbioTooLargeLength - 1) return Fail(object, kPbioErrorTooLarge);
  const PbioArena* const arena = object->arena;
  const std::uint64_t size =
      arena->sized_object == object ? arena->sized_size : PbioComputeSize(object);
  if (size >= kPbioTooLargeLength) return Fail(object, kPbioErrorTooLarge);
  // Writing ends at buffer + length, so any other length than the encoded
  // size would write before the buffer or leave bytes in front unwritten.
  if (size != length) return Fail(object, kPbioErrorBufferLengthMismatch);
  PbioWriteBackwards(object, buffer + length);
  return true;
}

Result<> PbioParseObject(Schema_Object* object, std::span<const unsigned char> bytes) {
  bool parsed;
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    parsed = Fail(object, kPbioErrorInvalidLength);
  } else {
    parsed = PbioParseFields(object, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  }
  if (parsed) return {};
  const char* text = object->arena->error_text;
  return ErrorT<>(text != nullptr ? text : kPbioErrorNoErrorText);
}

// ---------------------------------------------------------------------------
// Nested objects, decoded when first read

namespace {

// The most bytes of entries for which a nested object that its block cannot
// hold gets a new block, laid out as in a block with room; larger ones are
// decoded into an array that grows as they need.
constexpr std::uint64_t kPbioNewBlockForEntries = 32 * 1024;

// A nested object decoded where its entries may outgrow the current block.
[[gnu::noinline]] void DecodeNestedWithGrowth(Schema_Object* nested, const unsigned char* bytes,
                                              std::uint32_t length) {
  DecodeFields<false, false>(nested, bytes, length);
}

}  // namespace

Schema_Object* PbioDecodeEntryObject(Schema_Object* object, PbioFieldEntry* entry) {
  // The object is written back by encoding it, which need not give the very
  // bytes it was decoded from.
  PbioNoteValueChange(object);
  PbioArena* const arena = object->arena;
  PbioAllocatorState& allocator = arena->allocator;
  const unsigned char* const bytes = entry->Pointer<unsigned char>();
  const std::uint32_t length = entry->byte_length;
  // The object and, right after it, room for as many entries as the bytes
  // can hold (one per two bytes), from the current block or else a new one
  // (of the entries, the decoder keeps what it makes and gives back the
  // rest); an object too large for that is made as PbioNewObject makes one
  // and decoded into as any object is.
  const std::uint64_t entry_bytes = std::uint64_t{length / 2} * sizeof(PbioFieldEntry);
  std::uint64_t gap = (0 - reinterpret_cast<std::uintptr_t>(allocator.position)) & 7;
  bool fits = allocator.position != nullptr && allocator.remaining >= gap + sizeof(Schema_Object) &&
              allocator.remaining - gap - sizeof(Schema_Object) >= entry_bytes;
  if (!fits && entry_bytes <= kPbioNewBlockForEntries) {
    // A small object that the block cannot hold: a new block for it (the
    // rest of this one is abandoned, as by any allocation that does not fit
    // it), handed back at once so that the object is laid out as above.
    const std::uint64_t room = sizeof(Schema_Object) + entry_bytes;
    allocator.position = static_cast<unsigned char*>(PbioArenaAllocate(&allocator, room, 8));
    allocator.remaining += room;
    gap = 0;
    fits = true;
  }
  const std::uint64_t object_bytes = gap + sizeof(Schema_Object);
  Schema_Object* nested;
  if (fits) [[likely]] {
    nested = reinterpret_cast<Schema_Object*>(allocator.position + gap);
    allocator.position += object_bytes;
    allocator.remaining -= object_bytes;
  } else {
    nested = static_cast<Schema_Object*>(
        PbioArenaAllocate(&allocator, sizeof(Schema_Object), 8));
  }
  // PbioNewObject's object, written member by member: a whole-struct
  // assignment becomes a string store, which the decoder's first reads of
  // the object then wait for.
  nested->arena = arena;
  nested->entries = fits ? reinterpret_cast<PbioFieldEntry*>(allocator.position) : nullptr;
  nested->count = 0;
  nested->capacity = 0;
  nested->cache = PbioLookupCache{};
  nested->tracked_size = 0;
  nested->first_child = nullptr;
  nested->next_sibling = nullptr;
  nested->stream = nullptr;
  nested->stream_position = nullptr;
  nested->add_limit = nullptr;
  nested->field_in_parent = 0;
  nested->offset_in_parent = 0;
  nested->stream_ended = false;
  nested->deferred = false;
  nested->last_id = 0;
  nested->dense_ids = 0;
  nested->stream_capacity = 0;
  // A malformed value still becomes an object: the entries decoded before the
  // fault stay and the arena's error text says what went wrong.
  // Nested objects, usually small, keep an entry per value.
  if (fits) [[likely]] {
    DecodeFields<true, false>(nested, bytes, length);
  } else {
    DecodeNestedWithGrowth(nested, bytes, length);
  }
  entry->storage = PbioStorageKind::StorageObject;
  entry->SetPointer(nested);
  entry->count = 0;
  return nested;
}
