/* The Schema_* family: schema objects, component data and updates, command
 * payloads, bundles and JSON conversion. Compiles as C99 and as C++. */
#ifndef WORKER_SDK_SCHEMA_H
#define WORKER_SDK_SCHEMA_H

#include "worker_sdk/common.h"

WORKER_EXTERN_C_BEGIN

/* ---------------------------------------------------------------------------
 * Schema objects.
 *
 * A Schema_Object is a bag of numbered fields in the protobuf wire format,
 * without a schema. It lives in an arena owned by a handle (or by the
 * library) and dies with it; objects have no destroy function. Lists and
 * bytes given to the add functions are referenced, not copied: they must stay
 * valid and unchanged while the object is read, copied or serialized. Field
 * ids are below 2^29.
 *
 * Reading goes by wire kind, not by the type that wrote a value: every varint
 * type counts and reads every varint value (a bit-level reinterpretation, so
 * an Int32 of -1 reads as Uint32 4294967295; elements of sint lists read 0
 * through the other varint types), and likewise for 32-bit and 64-bit fixed
 * values. A missing value reads as zero, NULL or a new empty object. Reads
 * update caches inside the object, so an object and its arena must be used by
 * one thread at a time, reads included.
 * ------------------------------------------------------------------------- */
typedef struct Schema_Object Schema_Object;

/* Scalars. For each type T:
 *   Schema_AddT: appends one value to the field.
 *   Schema_AddTList: appends `count` values that refer to the caller's array
 *     (not copied); a count of 0 appends an entry that holds no value.
 *   Schema_GetTCount: the number of values of the field of T's wire kind.
 *   Schema_GetT: the field's last value (so the last one added or decoded
 *     wins); 0 when there is none.
 *   Schema_IndexT: the value with that index, counted across the field in the
 *     order of addition; 0 when out of range.
 *   Schema_GetTList: writes all values in index order into `values`, which
 *     must have room for Schema_GetTCount values.
 * Bools read as 0 or 1. */

/* Bool: varints holding 0 or 1. */
WORKER_API void Schema_AddBool(Schema_Object* object, uint32_t field_id, uint8_t value);
WORKER_API void Schema_AddBoolList(Schema_Object* object, uint32_t field_id, const uint8_t* values,
                                   uint32_t count);
WORKER_API uint32_t Schema_GetBoolCount(Schema_Object* object, uint32_t field_id);
WORKER_API uint8_t Schema_GetBool(Schema_Object* object, uint32_t field_id);
WORKER_API uint8_t Schema_IndexBool(Schema_Object* object, uint32_t field_id, uint32_t index);
WORKER_API void Schema_GetBoolList(Schema_Object* object, uint32_t field_id, uint8_t* values);

/* Int32: varints; a value is stored as its 32 bits zero-extended, so a
 * negative one takes 5 bytes on the wire. */
WORKER_API void Schema_AddInt32(Schema_Object* object, uint32_t field_id, int32_t value);
WORKER_API void Schema_AddInt32List(Schema_Object* object, uint32_t field_id, const int32_t* values,
                                    uint32_t count);
WORKER_API uint32_t Schema_GetInt32Count(Schema_Object* object, uint32_t field_id);
WORKER_API int32_t Schema_GetInt32(Schema_Object* object, uint32_t field_id);
WORKER_API int32_t Schema_IndexInt32(Schema_Object* object, uint32_t field_id, uint32_t index);
WORKER_API void Schema_GetInt32List(Schema_Object* object, uint32_t field_id, int32_t* values);

/* Uint32: varints. */
WORKER_API void Schema_AddUint32(Schema_Object* object, uint32_t field_id, uint32_t value);
WORKER_API void Schema_AddUint32List(Schema_Object* object, uint32_t field_id,
                                     const uint32_t* values, uint32_t count);
WORKER_API uint32_t Schema_GetUint32Count(Schema_Object* object, uint32_t field_id);
WORKER_API uint32_t Schema_GetUint32(Schema_Object* object, uint32_t field_id);
WORKER_API uint32_t Schema_IndexUint32(Schema_Object* object, uint32_t field_id, uint32_t index);
WORKER_API void Schema_GetUint32List(Schema_Object* object, uint32_t field_id, uint32_t* values);

/* Enum: varints; the same functions as Uint32. */
WORKER_API void Schema_AddEnum(Schema_Object* object, uint32_t field_id, uint32_t value);
WORKER_API void Schema_AddEnumList(Schema_Object* object, uint32_t field_id, const uint32_t* values,
                                   uint32_t count);
WORKER_API uint32_t Schema_GetEnumCount(Schema_Object* object, uint32_t field_id);
WORKER_API uint32_t Schema_GetEnum(Schema_Object* object, uint32_t field_id);
WORKER_API uint32_t Schema_IndexEnum(Schema_Object* object, uint32_t field_id, uint32_t index);
WORKER_API void Schema_GetEnumList(Schema_Object* object, uint32_t field_id, uint32_t* values);

/* Int64: varints; a negative value takes 10 bytes on the wire. */
WORKER_API void Schema_AddInt64(Schema_Object* object, uint32_t field_id, int64_t value);
WORKER_API void Schema_AddInt64List(Schema_Object* object, uint32_t field_id, const int64_t* values,
                                    uint32_t count);
WORKER_API uint32_t Schema_GetInt64Count(Schema_Object* object, uint32_t field_id);
WORKER_API int64_t Schema_GetInt64(Schema_Object* object, uint32_t field_id);
WORKER_API int64_t Schema_IndexInt64(Schema_Object* object, uint32_t field_id, uint32_t index);
WORKER_API void Schema_GetInt64List(Schema_Object* object, uint32_t field_id, int64_t* values);

/* EntityId: varints; the same functions as Int64. */
WORKER_API void Schema_AddEntityId(Schema_Object* object, uint32_t field_id, int64_t value);
WORKER_API void Schema_AddEntityIdList(Schema_Object* object, uint32_t field_id,
                                       const int64_t* values, uint32_t count);
WORKER_API uint32_t Schema_GetEntityIdCount(Schema_Object* object, uint32_t field_id);
WORKER_API int64_t Schema_GetEntityId(Schema_Object* object, uint32_t field_id);
WORKER_API int64_t Schema_IndexEntityId(Schema_Object* object, uint32_t field_id, uint32_t index);
WORKER_API void Schema_GetEntityIdList(Schema_Object* object, uint32_t field_id, int64_t* values);

/* Uint64: varints. */
WORKER_API void Schema_AddUint64(Schema_Object* object, uint32_t field_id, uint64_t value);
WORKER_API void Schema_AddUint64List(Schema_Object* object, uint32_t field_id,
                                     const uint64_t* values, uint32_t count);
WORKER_API uint32_t Schema_GetUint64Count(Schema_Object* object, uint32_t field_id);
WORKER_API uint64_t Schema_GetUint64(Schema_Object* object, uint32_t field_id);
WORKER_API uint64_t Schema_IndexUint64(Schema_Object* object, uint32_t field_id, uint32_t index);
WORKER_API void Schema_GetUint64List(Schema_Object* object, uint32_t field_id, uint64_t* values);

/* Sint32: zigzag-encoded varints. */
WORKER_API void Schema_AddSint32(Schema_Object* object, uint32_t field_id, int32_t value);
WORKER_API void Schema_AddSint32List(Schema_Object* object, uint32_t field_id,
                                     const int32_t* values, uint32_t count);
WORKER_API uint32_t Schema_GetSint32Count(Schema_Object* object, uint32_t field_id);
WORKER_API int32_t Schema_GetSint32(Schema_Object* object, uint32_t field_id);
WORKER_API int32_t Schema_IndexSint32(Schema_Object* object, uint32_t field_id, uint32_t index);
WORKER_API void Schema_GetSint32List(Schema_Object* object, uint32_t field_id, int32_t* values);

/* Sint64: zigzag-encoded varints. */
WORKER_API void Schema_AddSint64(Schema_Object* object, uint32_t field_id, int64_t value);
WORKER_API void Schema_AddSint64List(Schema_Object* object, uint32_t field_id,
                                     const int64_t* values, uint32_t count);
WORKER_API uint32_t Schema_GetSint64Count(Schema_Object* object, uint32_t field_id);
WORKER_API int64_t Schema_GetSint64(Schema_Object* object, uint32_t field_id);
WORKER_API int64_t Schema_IndexSint64(Schema_Object* object, uint32_t field_id, uint32_t index);
WORKER_API void Schema_GetSint64List(Schema_Object* object, uint32_t field_id, int64_t* values);

/* Float: 32-bit fixed values. */
WORKER_API void Schema_AddFloat(Schema_Object* object, uint32_t field_id, float value);
WORKER_API void Schema_AddFloatList(Schema_Object* object, uint32_t field_id, const float* values,
                                    uint32_t count);
WORKER_API uint32_t Schema_GetFloatCount(Schema_Object* object, uint32_t field_id);
WORKER_API float Schema_GetFloat(Schema_Object* object, uint32_t field_id);
WORKER_API float Schema_IndexFloat(Schema_Object* object, uint32_t field_id, uint32_t index);
WORKER_API void Schema_GetFloatList(Schema_Object* object, uint32_t field_id, float* values);

/* Fixed32: 32-bit fixed values. */
WORKER_API void Schema_AddFixed32(Schema_Object* object, uint32_t field_id, uint32_t value);
WORKER_API void Schema_AddFixed32List(Schema_Object* object, uint32_t field_id,
                                      const uint32_t* values, uint32_t count);
WORKER_API uint32_t Schema_GetFixed32Count(Schema_Object* object, uint32_t field_id);
WORKER_API uint32_t Schema_GetFixed32(Schema_Object* object, uint32_t field_id);
WORKER_API uint32_t Schema_IndexFixed32(Schema_Object* object, uint32_t field_id, uint32_t index);
WORKER_API void Schema_GetFixed32List(Schema_Object* object, uint32_t field_id, uint32_t* values);

/* Sfixed32: 32-bit fixed values. */
WORKER_API void Schema_AddSfixed32(Schema_Object* object, uint32_t field_id, int32_t value);
WORKER_API void Schema_AddSfixed32List(Schema_Object* object, uint32_t field_id,
                                       const int32_t* values, uint32_t count);
WORKER_API uint32_t Schema_GetSfixed32Count(Schema_Object* object, uint32_t field_id);
WORKER_API int32_t Schema_GetSfixed32(Schema_Object* object, uint32_t field_id);
WORKER_API int32_t Schema_IndexSfixed32(Schema_Object* object, uint32_t field_id, uint32_t index);
WORKER_API void Schema_GetSfixed32List(Schema_Object* object, uint32_t field_id, int32_t* values);

/* Double: 64-bit fixed values. */
WORKER_API void Schema_AddDouble(Schema_Object* object, uint32_t field_id, double value);
WORKER_API void Schema_AddDoubleList(Schema_Object* object, uint32_t field_id, const double* values,
                                     uint32_t count);
WORKER_API uint32_t Schema_GetDoubleCount(Schema_Object* object, uint32_t field_id);
WORKER_API double Schema_GetDouble(Schema_Object* object, uint32_t field_id);
WORKER_API double Schema_IndexDouble(Schema_Object* object, uint32_t field_id, uint32_t index);
WORKER_API void Schema_GetDoubleList(Schema_Object* object, uint32_t field_id, double* values);

/* Fixed64: 64-bit fixed values. */
WORKER_API void Schema_AddFixed64(Schema_Object* object, uint32_t field_id, uint64_t value);
WORKER_API void Schema_AddFixed64List(Schema_Object* object, uint32_t field_id,
                                      const uint64_t* values, uint32_t count);
WORKER_API uint32_t Schema_GetFixed64Count(Schema_Object* object, uint32_t field_id);
WORKER_API uint64_t Schema_GetFixed64(Schema_Object* object, uint32_t field_id);
WORKER_API uint64_t Schema_IndexFixed64(Schema_Object* object, uint32_t field_id, uint32_t index);
WORKER_API void Schema_GetFixed64List(Schema_Object* object, uint32_t field_id, uint64_t* values);

/* Sfixed64: 64-bit fixed values. */
WORKER_API void Schema_AddSfixed64(Schema_Object* object, uint32_t field_id, int64_t value);
WORKER_API void Schema_AddSfixed64List(Schema_Object* object, uint32_t field_id,
                                       const int64_t* values, uint32_t count);
WORKER_API uint32_t Schema_GetSfixed64Count(Schema_Object* object, uint32_t field_id);
WORKER_API int64_t Schema_GetSfixed64(Schema_Object* object, uint32_t field_id);
WORKER_API int64_t Schema_IndexSfixed64(Schema_Object* object, uint32_t field_id, uint32_t index);
WORKER_API void Schema_GetSfixed64List(Schema_Object* object, uint32_t field_id, int64_t* values);
/* Bytes (and strings): length-delimited values. */
/* Appends a value that refers to the caller's bytes (not copied). */
WORKER_API void Schema_AddBytes(Schema_Object* object, uint32_t field_id, const uint8_t* buffer,
                                uint32_t length);
/* The number of bytes values; a value already read as an object no longer
 * counts. */
WORKER_API uint32_t Schema_GetBytesCount(Schema_Object* object, uint32_t field_id);
/* The last bytes value and its length; NULL and 0 when there is none. */
WORKER_API const uint8_t* Schema_GetBytes(Schema_Object* object, uint32_t field_id);
WORKER_API uint32_t Schema_GetBytesLength(Schema_Object* object, uint32_t field_id);
/* The bytes value with that index and its length; NULL and 0 when out of
 * range. */
WORKER_API const uint8_t* Schema_IndexBytes(Schema_Object* object, uint32_t field_id,
                                            uint32_t index);
WORKER_API uint32_t Schema_IndexBytesLength(Schema_Object* object, uint32_t field_id,
                                            uint32_t index);

/* Nested objects. */
/* Appends a new empty object to the field and returns it for filling. */
WORKER_API Schema_Object* Schema_AddObject(Schema_Object* object, uint32_t field_id);
/* The number of length-delimited values of the field (each may be read as an
 * object). */
WORKER_API uint32_t Schema_GetObjectCount(Schema_Object* object, uint32_t field_id);
/* The field's object. Several values are merged into one object (later
 * values' scalars win, repeated fields are concatenated), which then replaces
 * them in the field; none gives a new empty object that is not added. A value
 * that does not decode as an object reads as the part that did, and sets the
 * error text. */
WORKER_API Schema_Object* Schema_GetObject(Schema_Object* object, uint32_t field_id);
/* The object value with that index; out of range: a new empty object that is
 * not added. */
WORKER_API Schema_Object* Schema_IndexObject(Schema_Object* object, uint32_t field_id,
                                             uint32_t index);

/* Whole objects. */
/* Removes every field; memory is released only with the arena. */
WORKER_API void Schema_Clear(Schema_Object* object);
/* Removes every value of one field. */
WORKER_API void Schema_ClearField(Schema_Object* object, uint32_t field_id);
/* Appends every value of `source` (of one field) to `destination`, after the
 * destination's values of the same field. Lists, bytes and nested objects are
 * shared, not copied, so the source's arena must outlive the destination's
 * use. Source and destination are different objects. */
WORKER_API void Schema_ShallowCopy(const Schema_Object* source, Schema_Object* destination);
WORKER_API void Schema_ShallowCopyField(const Schema_Object* source, Schema_Object* destination,
                                        uint32_t field_id);
/* A new empty object in the same arena, attached to no field. */
WORKER_API Schema_Object* Schema_AllocateObject(const Schema_Object* object);
/* `length` bytes (8-aligned) in the object's arena, valid until the arena is
 * destroyed; a length of 0 gives a valid pointer. */
WORKER_API uint8_t* Schema_AllocateBuffer(Schema_Object* object, uint32_t length);
/* The distinct field ids that hold at least one entry, ascending;
 * `field_ids` must have room for Schema_GetUniqueFieldIdCount ids. */
WORKER_API uint32_t Schema_GetUniqueFieldIdCount(const Schema_Object* object);
WORKER_API void Schema_GetUniqueFieldIds(const Schema_Object* object, uint32_t* field_ids);

/* Wire format (protobuf binary encoding). */
/* The encoded size of the object, or exactly 0x80000000 when it is 2^31
 * bytes or more (too large to serialize). */
WORKER_API uint32_t Schema_GetWriteBufferLength(Schema_Object* object);
/* Writes the encoding into `buffer`. `length` must be exactly
 * Schema_GetWriteBufferLength of the unchanged object; any other length, or
 * an object of 2^31 bytes or more, writes nothing, sets the error text and
 * returns 0. Returns 1 on success. */
WORKER_API uint8_t Schema_SerializeToBuffer(Schema_Object* object, uint8_t* buffer,
                                            uint32_t length);
/* Decodes the bytes and appends their fields to the object (merging with what
 * it holds). Length-delimited values refer into `buffer`, which must outlive
 * the object. Returns 1 on success; 0 on malformed input, with the error text
 * set and the fields decoded before the fault kept. */
WORKER_API uint8_t Schema_MergeFromBuffer(Schema_Object* object, const uint8_t* buffer,
                                          uint32_t length);
/* The text of the first or latest failed decode or serialize in the object's
 * arena, shared by all its objects and never cleared; NULL when none has
 * failed. */
WORKER_API const char* Schema_GetError(const Schema_Object* object);

/* ---------------------------------------------------------------------------
 * Generic data, component data, command payloads and component updates.
 *
 * Each handle owns an arena that holds its objects; destroying the handle
 * frees them all, so objects obtained from a handle are valid until it is
 * destroyed (or, for the target of Schema_MergeComponentUpdateIntoUpdate,
 * until that merge). Copies share no memory with their source. Every destroy
 * function ignores NULL; the other functions require a valid handle. One
 * thread at a time per handle, reads included.
 *
 * The four object handles share their implementation: the functions of one
 * kind accept the handles of the others.
 * ------------------------------------------------------------------------- */
typedef struct Schema_GenericData Schema_GenericData;
typedef struct Schema_ComponentData Schema_ComponentData;
typedef struct Schema_CommandRequest Schema_CommandRequest;
typedef struct Schema_CommandResponse Schema_CommandResponse;
typedef struct Schema_ComponentUpdate Schema_ComponentUpdate;

/* A new handle with an empty object. */
WORKER_API Schema_GenericData* Schema_CreateGenericData(void);
/* A deep copy; a source of 2^31 encoded bytes or more gives an empty copy. */
WORKER_API Schema_GenericData* Schema_CopyGenericData(const Schema_GenericData* source);
/* Frees the handle and everything in its arena; NULL is ignored. */
WORKER_API void Schema_DestroyGenericData(Schema_GenericData* data);
/* The handle's object. */
WORKER_API Schema_Object* Schema_GetGenericDataObject(Schema_GenericData* data);

/* A new handle whose object (the component's fields) is empty. */
WORKER_API Schema_ComponentData* Schema_CreateComponentData(void);
/* A deep copy; a source of 2^31 encoded bytes or more gives an empty copy. */
WORKER_API Schema_ComponentData* Schema_CopyComponentData(const Schema_ComponentData* source);
/* Frees the handle and everything in its arena; NULL is ignored. */
WORKER_API void Schema_DestroyComponentData(Schema_ComponentData* data);
/* The object that holds the component's fields by field id. */
WORKER_API Schema_Object* Schema_GetComponentDataFields(Schema_ComponentData* data);

/* A new handle whose object (the command's fields) is empty. */
WORKER_API Schema_CommandRequest* Schema_CreateCommandRequest(void);
/* A deep copy; a source of 2^31 encoded bytes or more gives an empty copy. */
WORKER_API Schema_CommandRequest* Schema_CopyCommandRequest(const Schema_CommandRequest* source);
/* Frees the handle and everything in its arena; NULL is ignored. */
WORKER_API void Schema_DestroyCommandRequest(Schema_CommandRequest* request);
/* The object that holds the request's fields. */
WORKER_API Schema_Object* Schema_GetCommandRequestObject(Schema_CommandRequest* request);

/* A new handle whose object (the command's fields) is empty. */
WORKER_API Schema_CommandResponse* Schema_CreateCommandResponse(void);
/* A deep copy; a source of 2^31 encoded bytes or more gives an empty copy. */
WORKER_API Schema_CommandResponse* Schema_CopyCommandResponse(
    const Schema_CommandResponse* source);
/* Frees the handle and everything in its arena; NULL is ignored. */
WORKER_API void Schema_DestroyCommandResponse(Schema_CommandResponse* response);
/* The object that holds the response's fields. */
WORKER_API Schema_Object* Schema_GetCommandResponseObject(Schema_CommandResponse* response);

/* A new update with empty fields and events objects and no cleared fields. */
WORKER_API Schema_ComponentUpdate* Schema_CreateComponentUpdate(void);
/* A deep copy of the fields and events objects and of the cleared fields. */
WORKER_API Schema_ComponentUpdate* Schema_CopyComponentUpdate(
    const Schema_ComponentUpdate* source);
/* Frees the update and everything in its arena; NULL is ignored. */
WORKER_API void Schema_DestroyComponentUpdate(Schema_ComponentUpdate* update);
/* The object that holds the new values of the changed fields by field id. */
WORKER_API Schema_Object* Schema_GetComponentUpdateFields(Schema_ComponentUpdate* update);
/* The object that holds the update's events by event index. */
WORKER_API Schema_Object* Schema_GetComponentUpdateEvents(Schema_ComponentUpdate* update);
/* Marks a field as cleared by the update (an id added twice is listed twice
 * but sent once). */
WORKER_API void Schema_AddComponentUpdateClearedField(Schema_ComponentUpdate* update,
                                                      uint32_t field_id);
/* Removes every cleared field; the fields and events objects are untouched. */
WORKER_API void Schema_ClearComponentUpdateClearedFields(Schema_ComponentUpdate* update);
/* The number of cleared-field ids added, duplicates included. */
WORKER_API uint32_t Schema_GetComponentUpdateClearedFieldCount(
    const Schema_ComponentUpdate* update);
/* Writes the cleared-field ids in order of addition; `field_ids` must have
 * room for Schema_GetComponentUpdateClearedFieldCount ids. */
WORKER_API void Schema_GetComponentUpdateClearedFieldList(const Schema_ComponentUpdate* update,
                                                          uint32_t* field_ids);
/* The cleared-field id with that index; 0 when out of range. */
WORKER_API uint32_t Schema_IndexComponentUpdateClearedField(const Schema_ComponentUpdate* update,
                                                            uint32_t index);
/* 1 when the update clears the field, else 0. */
WORKER_API uint8_t Schema_IsComponentUpdateFieldCleared(const Schema_ComponentUpdate* update,
                                                        uint32_t field_id);
/* Replaces the data's fields that the update sets or clears (events are not
 * applied); 1 on success, 0 on failure. */
WORKER_API uint8_t Schema_ApplyComponentUpdateToData(const Schema_ComponentUpdate* update,
                                                     Schema_ComponentData* data);
/* Merges `update` into `target` (its fields win, its events come last) and
 * empties `update`'s fields and events; 1 on success, after which the target's
 * objects must be fetched again; 0, with both updates unchanged, on failure. */
WORKER_API uint8_t Schema_MergeComponentUpdateIntoUpdate(Schema_ComponentUpdate* update,
                                                         Schema_ComponentUpdate* target);

/* A loaded schema bundle, or the error of a failed load. */
typedef struct Schema_Bundle Schema_Bundle;

/* Loads a schema bundle from `length` bytes (a non-null pointer whenever the
 * length is non-zero; the bytes are read only during the call). Never returns
 * NULL: the handle carries the loaded bundle or an error text. */
WORKER_API Schema_Bundle* Schema_Bundle_Load(const uint8_t* bytes, uint32_t length);
/* The error text of a failed load, valid until the handle is destroyed; NULL
 * for a loaded bundle. */
WORKER_API const char* Schema_Bundle_GetError(const Schema_Bundle* bundle);
/* Frees the handle and everything it owns; NULL is ignored. */
WORKER_API void Schema_Bundle_Destroy(Schema_Bundle* bundle);

/* A JSON text produced by the Schema_Json_Dump* functions. */
typedef struct Schema_Json Schema_Json;

/* The handle's NUL-terminated text, valid until the handle is destroyed. */
WORKER_API const char* Schema_Json_GetJsonString(const Schema_Json* json);
/* Frees the text and the handle; NULL is ignored. */
WORKER_API void Schema_Json_Destroy(Schema_Json* json);

/* Writes the object as JSON guided by the bundle; null on failure, with
 * Schema_Json_GetLastError set. Warnings of a dump, successful or not, are in
 * Schema_Json_GetLastWarning. Command indices count declared commands from 1. */
WORKER_API Schema_Json* Schema_Json_DumpComponentData(const Schema_Bundle* bundle,
                                                      uint32_t component_id,
                                                      const Schema_ComponentData* data);
WORKER_API Schema_Json* Schema_Json_DumpComponentUpdate(const Schema_Bundle* bundle,
                                                        uint32_t component_id,
                                                        const Schema_ComponentUpdate* update);
WORKER_API Schema_Json* Schema_Json_DumpCommandRequest(const Schema_Bundle* bundle,
                                                       uint32_t component_id,
                                                       uint32_t command_index,
                                                       const Schema_CommandRequest* request);
WORKER_API Schema_Json* Schema_Json_DumpCommandResponse(const Schema_Bundle* bundle,
                                                        uint32_t component_id,
                                                        uint32_t command_index,
                                                        const Schema_CommandResponse* response);
WORKER_API Schema_Json* Schema_Json_DumpObject(const Schema_Bundle* bundle,
                                               const char* qualified_type_name,
                                               const Schema_Object* object);
/* Reads JSON text (NUL-terminated) into a new object guided by the bundle;
 * null on failure, with Schema_Json_GetLastError set (a load never warns).
 * The caller frees the object with its Schema_Destroy* function. */
WORKER_API Schema_ComponentData* Schema_Json_LoadComponentData(const Schema_Bundle* bundle,
                                                               uint32_t component_id,
                                                               const char* json);
WORKER_API Schema_ComponentUpdate* Schema_Json_LoadComponentUpdate(const Schema_Bundle* bundle,
                                                                   uint32_t component_id,
                                                                   const char* json);
WORKER_API Schema_CommandRequest* Schema_Json_LoadCommandRequest(const Schema_Bundle* bundle,
                                                                 uint32_t component_id,
                                                                 uint32_t command_index,
                                                                 const char* json);
WORKER_API Schema_CommandResponse* Schema_Json_LoadCommandResponse(const Schema_Bundle* bundle,
                                                                   uint32_t component_id,
                                                                   uint32_t command_index,
                                                                   const char* json);
/* Adds the JSON text's values to the caller's object; 1 on success, 0 on
 * failure, after which the object keeps the values read before the error. */
WORKER_API uint8_t Schema_Json_LoadObject(const Schema_Bundle* bundle,
                                          const char* qualified_type_name, const char* json,
                                          Schema_Object* object);
/* The calling thread's messages of its last dump or load; null when there
 * are none. Valid until the thread's next Schema_Json_Dump* or
 * Schema_Json_Load* call. */
WORKER_API const char* Schema_Json_GetLastError(void);
WORKER_API const char* Schema_Json_GetLastWarning(void);

/* Called with the caller's user data and a message valid only during the call. */
typedef void Schema_ErrorCallback(void* user_data, const char* message);

/* A new update that sets every field of the component's data: the data's
 * values where it holds the field, otherwise the field's default value
 * (singular fields) or a cleared mark (option, list and map fields). On
 * success the data is left empty and the caller frees the update with
 * Schema_DestroyComponentUpdate; on failure the callback (when not null) gets
 * the reason once, the data is unchanged and the result is null. */
WORKER_API Schema_ComponentUpdate* Schema_ConvertComponentDataIntoUpdate(
    const Schema_Bundle* bundle, uint32_t component_id, Schema_ComponentData* data,
    void* user_data, Schema_ErrorCallback* error_callback);

WORKER_EXTERN_C_END

#endif /* WORKER_SDK_SCHEMA_H */
