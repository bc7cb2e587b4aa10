#pragma once
// The scalar types of schema objects and the six operations every one of them
// has (add, add list, count, get, index, get list).
//
// Each type is a traits struct naming its C type, the access kind that counts
// and reads its values, how a single value is stored inline, which list
// storage its list form uses, and how a stored value converts back. Reading
// goes by access kind, not by the type that wrote a value: every type of one
// access kind reads every value of that kind with a bit-level
// reinterpretation, except that elements of sint lists read 0 through every
// varint type but their own. A get returns the field's last value; a missing
// value reads as zero.
//
// PBIO_SCALAR_TYPES is the one table of exported type names; the C functions
// are generated from it.

#include <bit>
#include <cstdint>

#include "schema/object.h"
#include "schema/wire_format.h"

namespace pbio {

struct VarintTraits {
  static constexpr PbioAccessKind kAccess = PbioAccessKind::AccessVarint;
  static constexpr std::uint32_t kWireType = kPbioWireVarint;
  // Storage whose elements a type reads as they are (the sint lists).
  static constexpr bool IsOwnList(PbioStorageKind) { return false; }
};

struct BoolType : VarintTraits {
  using Value = std::uint8_t;
  static constexpr PbioStorageKind kListStorage = PbioStorageKind::StorageBoolList;
  static std::uint64_t Store(Value value) { return value != 0 ? 1 : 0; }
  static Value FromVarint(std::uint64_t raw) { return raw != 0 ? 1 : 0; }
};

struct Int32Type : VarintTraits {
  using Value = std::int32_t;
  static constexpr PbioStorageKind kListStorage = PbioStorageKind::StorageInt32List;
  static std::uint64_t Store(Value value) { return static_cast<std::uint32_t>(value); }
  static Value FromVarint(std::uint64_t raw) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
  }
};

struct Uint32Type : VarintTraits {
  using Value = std::uint32_t;
  static constexpr PbioStorageKind kListStorage = PbioStorageKind::StorageUint32List;
  static std::uint64_t Store(Value value) { return value; }
  static Value FromVarint(std::uint64_t raw) { return static_cast<std::uint32_t>(raw); }
};

struct Int64Type : VarintTraits {
  using Value = std::int64_t;
  static constexpr PbioStorageKind kListStorage = PbioStorageKind::StorageInt64List;
  static std::uint64_t Store(Value value) { return static_cast<std::uint64_t>(value); }
  static Value FromVarint(std::uint64_t raw) { return static_cast<std::int64_t>(raw); }
};

struct Uint64Type : VarintTraits {
  using Value = std::uint64_t;
  static constexpr PbioStorageKind kListStorage = PbioStorageKind::StorageUint64List;
  static std::uint64_t Store(Value value) { return value; }
  static Value FromVarint(std::uint64_t raw) { return raw; }
};

struct Sint32Type : VarintTraits {
  using Value = std::int32_t;
  static constexpr PbioStorageKind kListStorage = PbioStorageKind::StorageSint32List;
  static constexpr bool IsOwnList(PbioStorageKind storage) { return storage == kListStorage; }
  static std::uint64_t Store(Value value) { return PbioZigZag32(value); }
  static Value FromVarint(std::uint64_t raw) {
    return PbioUnZigZag32(static_cast<std::uint32_t>(raw));
  }
};

struct Sint64Type : VarintTraits {
  using Value = std::int64_t;
  static constexpr PbioStorageKind kListStorage = PbioStorageKind::StorageSint64List;
  static constexpr bool IsOwnList(PbioStorageKind storage) { return storage == kListStorage; }
  static std::uint64_t Store(Value value) { return PbioZigZag64(value); }
  static Value FromVarint(std::uint64_t raw) { return PbioUnZigZag64(raw); }
};

template <class V, class Bits, PbioAccessKind Access, std::uint32_t Wire, PbioStorageKind List>
struct FixedType {
  using Value = V;
  using BitsType = Bits;
  static constexpr PbioAccessKind kAccess = Access;
  static constexpr std::uint32_t kWireType = Wire;
  static constexpr PbioStorageKind kListStorage = List;
  static constexpr bool IsOwnList(PbioStorageKind) { return false; }
  static std::uint64_t Store(Value value) { return std::bit_cast<Bits>(value); }
  static Value FromBits(Bits bits) { return std::bit_cast<Value>(bits); }
};

using FloatType = FixedType<float, std::uint32_t, PbioAccessKind::AccessFixed32, kPbioWireFixed32,
                            PbioStorageKind::StorageFloatList>;
using Fixed32Type = FixedType<std::uint32_t, std::uint32_t, PbioAccessKind::AccessFixed32,
                              kPbioWireFixed32, PbioStorageKind::StorageUint32List>;
using Sfixed32Type = FixedType<std::int32_t, std::uint32_t, PbioAccessKind::AccessFixed32,
                               kPbioWireFixed32, PbioStorageKind::StorageInt32List>;
using DoubleType = FixedType<double, std::uint64_t, PbioAccessKind::AccessFixed64, kPbioWireFixed64,
                             PbioStorageKind::StorageDoubleList>;
using Fixed64Type = FixedType<std::uint64_t, std::uint64_t, PbioAccessKind::AccessFixed64,
                              kPbioWireFixed64, PbioStorageKind::StorageUint64List>;
using Sfixed64Type = FixedType<std::int64_t, std::uint64_t, PbioAccessKind::AccessFixed64,
                               kPbioWireFixed64, PbioStorageKind::StorageInt64List>;

// Element `index` of an entry counted by T's access kind, converted to T.
template <class T>
inline typename T::Value ReadValue(const PbioFieldEntry* entry, std::uint32_t index,
                                   std::uint32_t byte_offset) {
  if constexpr (T::kAccess == PbioAccessKind::AccessVarint) {
    if (T::IsOwnList(entry->storage)) return entry->Pointer<typename T::Value>()[index];
    return T::FromVarint(PbioReadVarint(entry, index, byte_offset));
  } else if constexpr (T::kAccess == PbioAccessKind::AccessFixed32) {
    return T::FromBits(PbioReadFixed32(entry, index));
  } else {
    return T::FromBits(PbioReadFixed64(entry, index));
  }
}

// Writes a single value of T into a slot taken for it: a StorageInline entry
// (its sizes left for the size pass to cache, should it ever need them).
// Returns the encoded size of the value with its tag.
template <class T>
inline std::uint32_t WriteInlineEntry(PbioFieldEntry* entry, std::uint32_t field_id,
                                      typename T::Value value) {
  const std::uint64_t stored = T::Store(value);
  std::uint32_t value_size;
  if constexpr (T::kWireType == kPbioWireVarint) {
    value_size = PbioVarintSize64(stored);
  } else {
    value_size = T::kWireType == kPbioWireFixed64 ? 8 : 4;
  }
  *entry = PbioFieldEntry{field_id, T::kWireType, PbioStorageKind::StorageInline, 0, stored, 1,
                          0};
  return value_size + PbioTagSize(field_id, T::kWireType);
}

// Add's slow path, whole, so that the fast path needs no stack frame: an
// object that is not deferred, a stream without room, an id not above the
// last add's, or an object whose size its arena keeps (Schema_Object::
// add_limit). It notes the change, which the fast path never does.
template <class T>
[[gnu::noinline]] void AddSlow(Schema_Object* object, std::uint32_t field_id,
                               typename T::Value value) {
  PbioNoteAscendingAppend(object);
  if (!object->deferred) {
    // An append after the last entry, of a higher id, to an array and a
    // stream with room: an entry and the stream both take it.
    const std::uint64_t n = object->count;
    PbioFieldEntry* const slot = object->entries + n;
    unsigned char* const position = object->stream_position;
    if (n < object->capacity && (n == 0 || slot[-1].field_id < field_id) &&
        PbioStreamHasRoom(object)) [[likely]] {
      object->count = n + 1;
      // An entry appended at the end never moves the cached position,
      // except past the end when the cache is at a higher id than the new
      // entry.
      if (field_id < object->cache.field_id) [[unlikely]] ++object->cache.entry_index;
      const std::uint64_t stored = T::Store(value);
      *slot = PbioFieldEntry{field_id, T::kWireType, PbioStorageKind::StorageInline, 0, stored, 1,
                             0};
      object->stream_position = PbioWriteScalarForward<T::kWireType>(position, field_id, stored);
      return;
    }
    PbioDeferRootOnFirstAdd(object);
  }
  if (object->deferred) {
    if (PbioDeferredScalarRoom(object, field_id)) {
      object->last_id = field_id;
      object->stream_position =
          PbioWriteScalarForward<T::kWireType>(object->stream_position, field_id, T::Store(value));
      // Adds may take the fast path again.
      object->add_limit = PbioStreamLimit(object->stream, object->stream_capacity);
      return;
    }
  }
  const bool streamed = PbioStreamHasRoom(object) || PbioMakeStreamRoom(object);
  const std::uint32_t size =
      WriteInlineEntry<T>(PbioTakeTrackedScalarSlot(object, field_id), field_id, value);
  if (streamed) {
    object->stream_position =
        PbioWriteScalarForward<T::kWireType>(object->stream_position, field_id, T::Store(value));
  } else {
    object->tracked_size += size;
  }
}

template <class T>
inline void Add(Schema_Object* object, std::uint32_t field_id, typename T::Value value) {
  // A deferred object whose arena keeps no size of it, with room in its
  // stream, taking an id above the last add's: only the stream takes the
  // scalar (the entry is made when the object is first read), and the
  // change needs no note (Schema_Object::add_limit).
  unsigned char* const position = object->stream_position;
  if (position >= object->add_limit || field_id <= object->last_id) [[unlikely]] {
    return AddSlow<T>(object, field_id, value);
  }
  object->last_id = field_id;
  object->stream_position = PbioWriteScalarForward<T::kWireType>(position, field_id, T::Store(value));
}

// The array is referenced, not copied: it must stay valid and unchanged while
// the object is read or serialized.
template <class T>
inline void AddList(Schema_Object* object, std::uint32_t field_id, const typename T::Value* values,
                    std::uint32_t count) {
  PbioAppendFieldEntry(object, field_id, count, T::kWireType, T::kListStorage)->SetPointer(values);
}

// Number of values of the field under T's access kind.
template <class T>
inline std::uint32_t Count(Schema_Object* object, std::uint32_t field_id) {
  PbioFieldEntry* entry = PbioSeekField(object, field_id);
  PbioFieldEntry* const end = object->entries + object->count;
  std::uint32_t total = 0;
  for (; entry != end && entry->field_id == field_id; ++entry) {
    total += PbioEntryValueCount(entry, T::kAccess);
  }
  return total;
}

// The entry holding the field's last value under `kind`, or the end of the
// array; leaves the lookup cache on that value. Out of line: fields with
// several entries, or whose only entry does not hold exactly one value.
PbioFieldEntry* FindLastValue(Schema_Object* object, std::uint32_t field_id, PbioAccessKind kind);

// Get's general path: any number of entries and values.
template <class T>
[[gnu::noinline]] typename T::Value GetSlow(Schema_Object* object, std::uint32_t field_id) {
  PbioFieldEntry* entry = PbioSeekField(object, field_id);
  PbioFieldEntry* const end = object->entries + object->count;
  if (entry == end || entry->field_id != field_id) return typename T::Value{};
  PbioFieldEntry* const next = entry + 1;
  if ((next == end || next->field_id != field_id) && PbioEntryValueCount(entry, T::kAccess) == 1) {
    return ReadValue<T>(entry, 0, 0);
  }
  entry = FindLastValue(object, field_id, T::kAccess);
  if (entry == end) return typename T::Value{};
  return ReadValue<T>(entry, object->cache.index_in_entry, object->cache.byte_offset);
}

// The value of an entry that PbioIsInlineOfWireType(entry, T::kWireType).
template <class T>
inline typename T::Value InlineValue(const PbioFieldEntry* entry) {
  if constexpr (T::kAccess == PbioAccessKind::AccessVarint) {
    return T::FromVarint(entry->value);
  } else {
    return T::FromBits(static_cast<typename T::BitsType>(entry->value));
  }
}

// The field's last value; zero when it has none.
template <class T>
inline typename T::Value Get(Schema_Object* object, std::uint32_t field_id) {
  const std::uint64_t index = std::uint64_t{field_id} - 1;
  if (index < object->dense_ids) [[likely]] {
    const PbioFieldEntry* const entry = object->entries + index;
    if (PbioIsInlineOfWireType(entry, T::kWireType)) [[likely]] return InlineValue<T>(entry);
    return GetSlow<T>(object, field_id);
  }
  const PbioFieldEntry* entry = PbioSeekOnlyEntry(object, field_id);
  if (entry != nullptr && PbioIsInlineOfWireType(entry, T::kWireType)) [[likely]] {
    return InlineValue<T>(entry);
  }
  return GetSlow<T>(object, field_id);
}

// Value `index` of the field; zero when the index is not below the count.
template <class T>
inline typename T::Value Index(Schema_Object* object, std::uint32_t field_id, std::uint32_t index) {
  PbioFieldEntry* entry = PbioFindValue(object, field_id, index, T::kAccess);
  if (entry == object->entries + object->count) return typename T::Value{};
  return ReadValue<T>(entry, object->cache.index_in_entry, object->cache.byte_offset);
}

// Writes every value of an entry (under T's access kind) from `out` on;
// returns the end of what it wrote.
template <class T>
[[gnu::noinline]] typename T::Value* ReadEntryValues(PbioFieldEntry* entry,
                                                    typename T::Value* out) {
  const std::uint32_t n = PbioEntryValueCount(entry, T::kAccess);
  if constexpr (T::kAccess == PbioAccessKind::AccessVarint) {
    if (PbioHoldsVarintBytes(entry)) {
      // Varints one after another (tagged runs: a tag of known length after
      // each), most of them a byte long.
      const std::uint32_t tag_length = entry->storage == PbioStorageKind::StorageTaggedVarints
                                           ? PbioRunTagLength(entry->field_id)
                                           : 0;
      const unsigned char* p = entry->Pointer<unsigned char>();
      for (std::uint32_t i = 0; i < n; ++i) {
        std::uint64_t raw = *p;
        if (raw < 0x80) [[likely]] {
          ++p;
        } else {
          raw = PbioDecodePackedVarint(p);
          while (*p++ & 0x80) {
          }
        }
        *out++ = T::FromVarint(raw);
        p += tag_length;
      }
      return out;
    }
  }
  const bool packed_varints =
      T::kAccess == PbioAccessKind::AccessVarint && PbioHoldsVarintBytes(entry);
  std::uint32_t offset = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    *out++ = ReadValue<T>(entry, i, offset);
    if (packed_varints) offset = PbioSkipPackedVarint(entry, offset);
  }
  return out;
}

// Writes every value of the field, in index order, into `out` (room for
// Count<T> values): entry by entry, a single value each in the common case.
// Leaves the lookup cache at the field's first value.
template <class T>
inline void GetList(Schema_Object* object, std::uint32_t field_id, typename T::Value* out) {
  PbioFieldEntry* entry = PbioSeekField(object, field_id);
  PbioFieldEntry* const end = object->entries + object->count;
  for (; entry != end && entry->field_id == field_id; ++entry) {
    if (PbioIsInlineOfWireType(entry, T::kWireType)) [[likely]] {
      *out++ = InlineValue<T>(entry);
    } else {
      out = ReadEntryValues<T>(entry, out);
    }
  }
}

}  // namespace pbio

// The exported scalar type names: X(name, C type, traits). Names that share a
// traits struct share their bodies and read each other's values.
#define PBIO_SCALAR_TYPES(X)               \
  X(Bool, uint8_t, pbio::BoolType)         \
  X(Int32, int32_t, pbio::Int32Type)       \
  X(Uint32, uint32_t, pbio::Uint32Type)    \
  X(Enum, uint32_t, pbio::Uint32Type)      \
  X(Int64, int64_t, pbio::Int64Type)       \
  X(EntityId, int64_t, pbio::Int64Type)    \
  X(Uint64, uint64_t, pbio::Uint64Type)    \
  X(Sint32, int32_t, pbio::Sint32Type)     \
  X(Sint64, int64_t, pbio::Sint64Type)     \
  X(Float, float, pbio::FloatType)         \
  X(Fixed32, uint32_t, pbio::Fixed32Type)  \
  X(Sfixed32, int32_t, pbio::Sfixed32Type) \
  X(Double, double, pbio::DoubleType)      \
  X(Fixed64, uint64_t, pbio::Fixed64Type)  \
  X(Sfixed64, int64_t, pbio::Sfixed64Type)
