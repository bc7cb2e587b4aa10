#pragma once
// The protobuf binary encoding of schema objects.
//
// The decoder appends one entry per field found, in input order (entries of
// one id keep that order), and leaves length-delimited values as bytes that
// point into the input: it neither recurses nor copies, so the input must
// outlive the object. The writer encodes an object back to front in one pass,
// so that every length prefix (packed runs, nested objects at any depth) is
// known from what was already written; the size pass exists only to tell the
// caller how large a buffer to provide. Consecutive entries of one id and one
// scalar wire type are written as one packed run when they hold two or more
// values. Failures leave a constant text in the arena (sticky, never cleared
// by a later success) and return false.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "foundation/result.h"
#include "schema/object.h"

// The texts a failure leaves in the arena.
inline constexpr const char kPbioErrorCorruptedData[] =
    "encountered corrupted data while reading object";
inline constexpr const char kPbioErrorInvalidFieldId[] =
    "encountered invalid field ID while reading object";
inline constexpr const char kPbioErrorInvalidLength[] =
    "encountered invalid length while reading object";
inline constexpr const char kPbioErrorInvalidWireType[] =
    "encountered invalid wire type while reading object";
inline constexpr const char kPbioErrorTooLarge[] =
    "serialized length of object exceeds 2GB maximum; it cannot be serialized";
inline constexpr const char kPbioErrorBufferLengthMismatch[] =
    "buffer length does not match serialized length of object; it cannot be serialized";
// The parse result's message when a failure left no text in the arena.
inline constexpr const char kPbioErrorNoErrorText[] =
    "Error occurred but no pbio error string was set.";

// The write buffer length that stands for "2^31 bytes or more".
inline constexpr std::uint32_t kPbioTooLargeLength = 0x80000000u;

// ---------------------------------------------------------------------------
// Primitives

inline constexpr std::uint32_t PbioVarintSize64(std::uint64_t value) {
  // 1 byte per started group of 7 bits: (bits * 9 + 64) / 64 for bits >= 1,
  // written over the index of the highest set bit (bits - 1), which is one
  // bit-scan instruction.
  const auto high_bit = static_cast<std::uint32_t>(63 ^ __builtin_clzll(value | 1));
  return (high_bit * 9 + 73) >> 6;
}
inline constexpr std::uint32_t PbioVarintSize32(std::uint32_t value) {
  return PbioVarintSize64(value);
}
inline constexpr std::uint64_t PbioLengthPrefixedSize(std::uint64_t length) {
  return length + PbioVarintSize64(length);
}
inline constexpr std::uint32_t PbioMakeTag(std::uint32_t field_id, std::uint32_t wire_type) {
  return (field_id << 3) | wire_type;
}

// Encoded size of the field's tag.
inline constexpr std::uint32_t PbioTagSize(std::uint32_t field_id, std::uint32_t wire_type) {
  if (field_id < 16) return 1;
  if (field_id < 2048) return 2;  // tags below 2^14
  return PbioVarintSize32(PbioMakeTag(field_id, wire_type));
}

// What an inline entry caches in its byte length: the encoded size of its
// value (low 8 bits) and of the value with its tag (next 8 bits).
inline constexpr std::uint32_t PbioInlineSizes(std::uint32_t field_id, std::uint32_t wire_type,
                                               std::uint32_t value_size) {
  return value_size | (value_size + PbioTagSize(field_id, wire_type)) << 8;
}

inline constexpr std::uint32_t PbioZigZag32(std::int32_t value) {
  return (static_cast<std::uint32_t>(value) << 1) ^ static_cast<std::uint32_t>(value >> 31);
}
inline constexpr std::uint64_t PbioZigZag64(std::int64_t value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}
inline constexpr std::int32_t PbioUnZigZag32(std::uint32_t value) {
  return static_cast<std::int32_t>((value >> 1) ^ (0u - (value & 1)));
}
inline constexpr std::int64_t PbioUnZigZag64(std::uint64_t value) {
  return static_cast<std::int64_t>((value >> 1) ^ (0ull - (value & 1)));
}

// Writes the varint so that it ends at `end`; returns its first byte.
inline unsigned char* PbioWriteVarint64Backwards(unsigned char* end, std::uint64_t value) {
  if (value < 0x80) [[likely]] {
    *--end = static_cast<unsigned char>(value);
    return end;
  }
  if (value < 0x4000) {
    // Two bytes: the tags of field ids 16 to 2047 and most small values.
    end -= 2;
    end[0] = static_cast<unsigned char>(value | 0x80);
    end[1] = static_cast<unsigned char>(value >> 7);
    return end;
  }
  // Three to five bytes (counters, ids, timestamps in seconds) without a
  // loop whose exit depends on the value.
  if (value < (std::uint64_t{1} << 35)) {
    const unsigned size = value < (1u << 21) ? 3 : value < (1u << 28) ? 4 : 5;
    unsigned char* const start = end - size;
    start[0] = static_cast<unsigned char>(value | 0x80);
    start[1] = static_cast<unsigned char>((value >> 7) | 0x80);
    if (size == 3) {
      start[2] = static_cast<unsigned char>(value >> 14);
      return start;
    }
    start[2] = static_cast<unsigned char>((value >> 14) | 0x80);
    if (size == 4) {
      start[3] = static_cast<unsigned char>(value >> 21);
      return start;
    }
    start[3] = static_cast<unsigned char>((value >> 21) | 0x80);
    start[4] = static_cast<unsigned char>(value >> 28);
    return start;
  }
  unsigned char* start = end - PbioVarintSize64(value);
  unsigned char* p = start;
  while (value >= 0x80) {
    *p++ = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  *p = static_cast<unsigned char>(value);
  return start;
}
inline unsigned char* PbioWriteVarint32Backwards(unsigned char* end, std::uint32_t value) {
  return PbioWriteVarint64Backwards(end, value);
}

// Writes the varint from `p` on; returns the end of what it wrote. Values
// of up to five bytes are written without a loop, as backwards.
[[gnu::always_inline]] inline unsigned char* PbioWriteVarint64Forward(unsigned char* p,
                                                                     std::uint64_t value) {
  if (value < 0x80) [[likely]] {
    *p = static_cast<unsigned char>(value);
    return p + 1;
  }
  p[0] = static_cast<unsigned char>(value | 0x80);
  if (value < 0x4000) {
    p[1] = static_cast<unsigned char>(value >> 7);
    return p + 2;
  }
  p[1] = static_cast<unsigned char>((value >> 7) | 0x80);
  if (value < (std::uint64_t{1} << 21)) {
    p[2] = static_cast<unsigned char>(value >> 14);
    return p + 3;
  }
  p[2] = static_cast<unsigned char>((value >> 14) | 0x80);
  if (value < (std::uint64_t{1} << 28)) {
    p[3] = static_cast<unsigned char>(value >> 21);
    return p + 4;
  }
  p[3] = static_cast<unsigned char>((value >> 21) | 0x80);
  value >>= 28;
  p += 4;
  while (value >= 0x80) {
    *p++ = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<unsigned char>(value);
  return p;
}

// Writes a single scalar with its tag from `p` on, as the writer writes an
// inline entry holding `value` (a varint, or a little-endian fixed value of
// the wire type's width); returns the end of what it wrote.
template <std::uint32_t kWireType>
[[gnu::always_inline]] inline unsigned char* PbioWriteScalarForward(unsigned char* p, std::uint32_t field_id,
                                             std::uint64_t value) {
  p = PbioWriteVarint64Forward(p, PbioMakeTag(field_id, kWireType));
  if constexpr (kWireType == kPbioWireVarint) {
    return PbioWriteVarint64Forward(p, value);
  } else if constexpr (kWireType == kPbioWireFixed64) {
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    std::memcpy(p, &value, 8);
    return p + 8;
  } else {
    auto bits = static_cast<std::uint32_t>(value);
    if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
    std::memcpy(p, &bits, 4);
    return p + 4;
  }
}

// Encoded size of one entry's values without tags (a length-delimited
// entry's includes its length prefix). Caches varint list sizes.
std::uint64_t PbioEntryPayloadSize(PbioFieldEntry* entry);
// Writes one entry's values without tags, last value first, ending at `end`.
unsigned char* PbioWriteEntryBackwards(PbioFieldEntry* entry, unsigned char* end);

// ---------------------------------------------------------------------------
// Decoding, sizing and writing

// Appends the fields of the encoding to the object (decoding into a
// non-empty object merges). False on malformed input, with the arena's error
// text set; the entries decoded before the fault stay.
bool PbioParseFields(Schema_Object* object, const unsigned char* data, std::uint32_t length);

// PbioEntryObject's StorageBytes case, out of line.
Schema_Object* PbioDecodeEntryObject(Schema_Object* object, PbioFieldEntry* entry);
// The object value of a length-delimited entry: a StorageObject entry gives
// its object; a StorageBytes entry is decoded into a new object of the
// object's arena and turned into a StorageObject entry in place (a decode
// failure keeps the partial object and leaves the error text in the arena).
inline Schema_Object* PbioEntryObject(Schema_Object* object, PbioFieldEntry* entry) {
  if (entry->storage == PbioStorageKind::StorageObject) return entry->Object();
  return PbioDecodeEntryObject(object, entry);
}

// The object's encoded size found by a pass over its entries (and those of
// its nested objects).
std::uint64_t PbioComputeSizeByScan(Schema_Object* object);

// What an object of an arena that tracks sizes encodes to besides its
// nested objects' lengths and contents: its stream and its tracked size.
inline std::uint64_t PbioOwnTrackedSize(const Schema_Object* object) {
  return object->tracked_size +
         static_cast<std::uint64_t>(object->stream_position - object->stream);
}

// The encoded size of an object of an arena that tracks sizes: what its
// appends added up, and for each nested object its length prefix and size.
// With kHoldAdds, every object it visits stops taking adds without a note
// (Schema_Object::add_limit), so that the size stays valid until one comes.
template <bool kHoldAdds>
inline std::uint64_t PbioTrackedSizeOf(Schema_Object* object) {
  if constexpr (kHoldAdds) object->add_limit = nullptr;
  std::uint64_t size = PbioOwnTrackedSize(object);
  for (Schema_Object* child = object->first_child; child != nullptr;
       child = child->next_sibling) {
    // Most nested objects have none of their own: no call for them.
    std::uint64_t child_size;
    if (child->first_child == nullptr) {
      if constexpr (kHoldAdds) child->add_limit = nullptr;
      child_size = PbioOwnTrackedSize(child);
    } else {
      child_size = PbioTrackedSizeOf<kHoldAdds>(child);
    }
    size += PbioLengthPrefixedSize(child_size);
  }
  return size;
}
inline std::uint64_t PbioTrackedSize(const Schema_Object* object) {
  // Reads only.
  return PbioTrackedSizeOf<false>(const_cast<Schema_Object*>(object));
}

// The object's encoded size.
inline std::uint64_t PbioComputeSize(Schema_Object* object) {
  if (object->arena->sizes_tracked) [[likely]] return PbioTrackedSize(object);
  return PbioComputeSizeByScan(object);
}

// The size when below 2^31, else exactly kPbioTooLargeLength. The size is
// kept in the arena for PbioSerializeToBuffer's length check; the objects
// it covers then send their next adds through the paths that note changes.
// (Sizing by a scan makes every object it covers no longer deferred, which
// does the same.)
inline std::uint32_t PbioWriteBufferLength(Schema_Object* object) {
  PbioArena* const arena = object->arena;
  const std::uint64_t size = arena->sizes_tracked ? PbioTrackedSizeOf<true>(object)
                                                  : PbioComputeSizeByScan(object);
  if (!arena->refers_to_other_arenas) [[likely]] {
    arena->sized_object = object;
    arena->sized_size = size;
  }
  return size < kPbioTooLargeLength ? static_cast<std::uint32_t>(size) : kPbioTooLargeLength;
}

// Writes the encoding so that it ends at `end`; returns its start. The caller
// provides room for PbioComputeSize bytes before `end`.
unsigned char* PbioWriteBackwards(Schema_Object* object, unsigned char* end);

// Writes the encoding into buffer[0, length). Refuses, writing nothing and
// leaving a text in the arena, a length above 0x7FFFFFFF, an object of 2^31
// bytes or more, and any length other than the object's encoded size (taken
// from the arena when PbioWriteBufferLength just computed it).
bool PbioSerializeToBuffer(Schema_Object* object, unsigned char* buffer, std::uint32_t length);

// ---------------------------------------------------------------------------
// Result forms for the library's own callers

// Merges the bytes into the object. The error message is the arena's error
// text, or kPbioErrorNoErrorText when there is none. The bytes must outlive
// the object. A span of 2^32 bytes or more is refused as too long to decode.
Result<> PbioParseObject(Schema_Object* object, std::span<const unsigned char> bytes);

// Serializes the object into the caller's byte vector (anything with
// resize(n) and data()), which ends up exactly the encoded size; on failure
// it is emptied and the error says why.
template <class ByteVector>
Result<> PbioSerializeObjectInto(Schema_Object* object, ByteVector& out) {
  const std::uint32_t length = PbioWriteBufferLength(object);
  if (length == kPbioTooLargeLength) {
    out.resize(0);
    return ErrorT<>("Pbio serialization failed: serialized length exceeds the 2GiB maximum");
  }
  out.resize(length);
  PbioWriteBackwards(object, reinterpret_cast<unsigned char*>(out.data()) + length);
  return {};
}
