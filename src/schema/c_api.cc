// The exported Schema_* object functions: argument conversion over the C++
// core in scalar_types.h, fields.h and wire_format.h.

#include "schema/fields.h"
#include "schema/scalar_types.h"
#include "schema/wire_format.h"
#include "worker_sdk/schema.h"

extern "C" {

// Gives each scalar kind six exported functions: add, add list, count, get, index and get list.
// Each one only forwards to the pbio template chosen by that kind's traits.
#define PBIO_DEFINE_SCALAR_FUNCTIONS(Name, CType, Traits)                                         \
  WORKER_API void Schema_Add##Name(Schema_Object* object, uint32_t field_id, CType value) {       \
    pbio::Add<Traits>(object, field_id, value);                                                   \
  }                                                                                               \
  WORKER_API void Schema_Add##Name##List(Schema_Object* object, uint32_t field_id,                \
                                         const CType* values, uint32_t count) {                   \
    pbio::AddList<Traits>(object, field_id, values, count);                                       \
  }                                                                                               \
  WORKER_API uint32_t Schema_Get##Name##Count(Schema_Object* object, uint32_t field_id) {         \
    return pbio::Count<Traits>(object, field_id);                                                 \
  }                                                                                               \
  WORKER_API CType Schema_Get##Name(Schema_Object* object, uint32_t field_id) {                   \
    return pbio::Get<Traits>(object, field_id);                                                   \
  }                                                                                               \
  WORKER_API CType Schema_Index##Name(Schema_Object* object, uint32_t field_id, uint32_t index) { \
    return pbio::Index<Traits>(object, field_id, index);                                          \
  }                                                                                               \
  WORKER_API void Schema_Get##Name##List(Schema_Object* object, uint32_t field_id,                \
                                         CType* values) {                                         \
    pbio::GetList<Traits>(object, field_id, values);                                              \
  }

// Expands once for each (name, C type, traits) entry of the list, then undefines the macro so that
// it does not leak past this point.
PBIO_SCALAR_TYPES(PBIO_DEFINE_SCALAR_FUNCTIONS)

#undef PBIO_DEFINE_SCALAR_FUNCTIONS

WORKER_API void Schema_AddBytes(Schema_Object* object, uint32_t field_id, const uint8_t* buffer,
                                uint32_t length) {
  pbio::AddBytes(object, field_id, buffer, length);
}

WORKER_API uint32_t Schema_GetBytesCount(Schema_Object* object, uint32_t field_id) {
  return pbio::GetBytesCount(object, field_id);
}

WORKER_API const uint8_t* Schema_GetBytes(Schema_Object* object, uint32_t field_id) {
  // Only the pointer of the field's bytes value is returned. A field with several entries yields
  // its last bytes value, and an absent field yields null.
  return pbio::GetBytes(object, field_id).data;
}

WORKER_API uint32_t Schema_GetBytesLength(Schema_Object* object, uint32_t field_id) {
  // The lookup runs again here, apart from Schema_GetBytes, and yields the same value's length, or
  // zero when the field is absent.
  return pbio::GetBytes(object, field_id).length;
}

WORKER_API const uint8_t* Schema_IndexBytes(Schema_Object* object, uint32_t field_id,
                                            uint32_t index) {
  // Null when PbioFindValue finds no bytes value at that index, as with an absent field or an
  // index past the end.
  return pbio::IndexBytes(object, field_id, index).data;
}

WORKER_API uint32_t Schema_IndexBytesLength(Schema_Object* object, uint32_t field_id,
                                            uint32_t index) {
  // Zero in the same cases where Schema_IndexBytes returns null. A valid index still needs a
  // separate lookup from that call.
  return pbio::IndexBytes(object, field_id, index).length;
}

WORKER_API Schema_Object* Schema_AddObject(Schema_Object* object, uint32_t field_id) {
  return pbio::AddObject(object, field_id);
}

WORKER_API uint32_t Schema_GetObjectCount(Schema_Object* object, uint32_t field_id) {
  return pbio::GetObjectCount(object, field_id);
}

WORKER_API Schema_Object* Schema_GetObject(Schema_Object* object, uint32_t field_id) {
  return pbio::GetObject(object, field_id);
}

WORKER_API Schema_Object* Schema_IndexObject(Schema_Object* object, uint32_t field_id,
                                             uint32_t index) {
  return pbio::IndexObject(object, field_id, index);
}

WORKER_API void Schema_Clear(Schema_Object* object) { pbio::Clear(object); }

WORKER_API void Schema_ClearField(Schema_Object* object, uint32_t field_id) {
  pbio::ClearField(object, field_id);
}

// Entries are copied, not their nested objects, so the copies refer to the source's objects.
// Copying across arenas marks the destination's arena as referring to other arenas.
WORKER_API void Schema_ShallowCopy(const Schema_Object* source, Schema_Object* destination) {
  pbio::ShallowCopy(source, destination);
}

WORKER_API void Schema_ShallowCopyField(const Schema_Object* source, Schema_Object* destination,
                                        uint32_t field_id) {
  // Only the entries of that one field id are copied. On equal ids they go after the destination's
  // own entries.
  pbio::ShallowCopyField(source, destination, field_id);
}

WORKER_API Schema_Object* Schema_AllocateObject(const Schema_Object* object) {
  return pbio::AllocateObject(object);
}

WORKER_API uint8_t* Schema_AllocateBuffer(Schema_Object* object, uint32_t length) {
  return pbio::AllocateBuffer(object, length);
}

WORKER_API uint32_t Schema_GetUniqueFieldIdCount(const Schema_Object* object) {
  return pbio::GetUniqueFieldIdCount(object);
}

// The caller must size the array from Schema_GetUniqueFieldIdCount. One id is written per run of
// equal ids, in entry order.
WORKER_API void Schema_GetUniqueFieldIds(const Schema_Object* object, uint32_t* field_ids) {
  pbio::GetUniqueFieldIds(object, field_ids);
}

WORKER_API uint32_t Schema_GetWriteBufferLength(Schema_Object* object) {
  return PbioWriteBufferLength(object);
}

WORKER_API uint8_t Schema_SerializeToBuffer(Schema_Object* object, uint8_t* buffer,
                                            uint32_t length) {
  // Maps the C++ bool to 1 or 0 for the C interface.
  return PbioSerializeToBuffer(object, buffer, length) ? 1 : 0;
}

WORKER_API uint8_t Schema_MergeFromBuffer(Schema_Object* object, const uint8_t* buffer,
                                          uint32_t length) {
  // Returns 1 when the bytes parse into the object and 0 when parsing fails.
  return PbioParseFields(object, buffer, length) ? 1 : 0;
}

WORKER_API const char* Schema_GetError(const Schema_Object* object) {
  return pbio::GetError(object);
}

}  // extern "C"
