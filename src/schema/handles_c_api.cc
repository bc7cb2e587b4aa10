// The exported Schema_* handle functions: conversions between the C handle
// types and the C++ core in handles.h and apply_merge.h.

#include <utility>

#include "foundation/allocator.h"
#include "schema/apply_merge.h"
#include "schema/handles.h"
#include "worker_sdk/schema.h"

namespace {

template <class Handle>
Handle* CreateHandle() {
  // release hands ownership of the holder to the caller, who gives it back through the matching
  // Destroy function. The holder is reinterpreted as the C handle type.
  return AsHandle<Handle>(CreateGenericData().release());
}

template <class Handle>
Handle* CopyHandle(const Handle* source) {
  // The source's root is deep-copied into a new holder. A source too large to encode gives an
  // empty copy, not a null handle.
  return AsHandle<Handle>(CopyGenericData(AsArenaHolder(source)).release());
}

template <class Handle>
void DestroyHandle(Handle* handle) {
  // PbioDestroyArenaHolder returns at once on null, so destroying a null handle does nothing.
  PbioDestroyArenaHolder(AsArenaHolder(handle));
}

template <class Handle>
Schema_Object* HandleObject(Handle* handle) {
  // The returned object lives in the holder's arena and is invalid once the handle is destroyed.
  return HolderObject(AsArenaHolder(handle));
}

Schema_ComponentUpdate* Release(Schema_ComponentUpdate update) {
  // The update is moved into heap storage, which leaves the temporary with no arena, so only the
  // released record frees it.
  return usl::MakeUnique<Schema_ComponentUpdate>(std::move(update)).release();
}

}  // namespace

extern "C" {

WORKER_API Schema_GenericData* Schema_CreateGenericData() {
  return CreateHandle<Schema_GenericData>();
}
WORKER_API Schema_GenericData* Schema_CopyGenericData(const Schema_GenericData* source) {
  return CopyHandle(source);
}
WORKER_API void Schema_DestroyGenericData(Schema_GenericData* data) { DestroyHandle(data); }
WORKER_API Schema_Object* Schema_GetGenericDataObject(Schema_GenericData* data) {
  return HandleObject(data);
}

WORKER_API Schema_ComponentData* Schema_CreateComponentData() {
  return CreateHandle<Schema_ComponentData>();
}
WORKER_API Schema_ComponentData* Schema_CopyComponentData(const Schema_ComponentData* source) {
  return CopyHandle(source);
}
WORKER_API void Schema_DestroyComponentData(Schema_ComponentData* data) { DestroyHandle(data); }
// Component data has no separate fields object: the arena's root is returned, as for generic data.
WORKER_API Schema_Object* Schema_GetComponentDataFields(Schema_ComponentData* data) {
  return HandleObject(data);
}

WORKER_API Schema_CommandRequest* Schema_CreateCommandRequest() {
  return CreateHandle<Schema_CommandRequest>();
}
WORKER_API Schema_CommandRequest* Schema_CopyCommandRequest(
    const Schema_CommandRequest* source) {
  return CopyHandle(source);
}
WORKER_API void Schema_DestroyCommandRequest(Schema_CommandRequest* request) {
  DestroyHandle(request);
}
WORKER_API Schema_Object* Schema_GetCommandRequestObject(Schema_CommandRequest* request) {
  return HandleObject(request);
}

WORKER_API Schema_CommandResponse* Schema_CreateCommandResponse() {
  return CreateHandle<Schema_CommandResponse>();
}
WORKER_API Schema_CommandResponse* Schema_CopyCommandResponse(
    const Schema_CommandResponse* source) {
  return CopyHandle(source);
}
WORKER_API void Schema_DestroyCommandResponse(Schema_CommandResponse* response) {
  DestroyHandle(response);
}
WORKER_API Schema_Object* Schema_GetCommandResponseObject(Schema_CommandResponse* response) {
  return HandleObject(response);
}

WORKER_API Schema_ComponentUpdate* Schema_CreateComponentUpdate() {
  return Release(Schema_ComponentUpdate::New());
}

WORKER_API Schema_ComponentUpdate* Schema_CopyComponentUpdate(
    const Schema_ComponentUpdate* source) {
  // Copy deep-copies both objects and copies the cleared list and set. An object too large to
  // encode comes over empty.
  return Release(source->Copy());
}

WORKER_API void Schema_DestroyComponentUpdate(Schema_ComponentUpdate* update) {
  // The owner destroys the update as it leaves scope: the set, then the arena with its objects,
  // then the record itself.
  usl::UniquePtr<Schema_ComponentUpdate> owned(update);
}

WORKER_API Schema_Object* Schema_GetComponentUpdateFields(Schema_ComponentUpdate* update) {
  // The fields object lives in the update's arena and is invalid after the update is destroyed.
  return update->fields;
}

WORKER_API Schema_Object* Schema_GetComponentUpdateEvents(Schema_ComponentUpdate* update) {
  return update->events;
}

WORKER_API void Schema_AddComponentUpdateClearedField(Schema_ComponentUpdate* update,
                                                      uint32_t field_id) {
  // Duplicates are kept in the list but not in the set.
  update->AddClearedField(field_id);
}

WORKER_API void Schema_ClearComponentUpdateClearedFields(Schema_ComponentUpdate* update) {
  update->ClearClearedFields();
}

WORKER_API uint32_t Schema_GetComponentUpdateClearedFieldCount(
    const Schema_ComponentUpdate* update) {
  return update->ClearedFieldCount();
}

WORKER_API void Schema_GetComponentUpdateClearedFieldList(const Schema_ComponentUpdate* update,
                                                          uint32_t* field_ids) {
  // Writes the list in order of addition, duplicates included.
  update->GetClearedFieldList(field_ids);
}

WORKER_API uint32_t Schema_IndexComponentUpdateClearedField(const Schema_ComponentUpdate* update,
                                                            uint32_t index) {
  return update->IndexClearedField(index);
}

WORKER_API uint8_t Schema_IsComponentUpdateFieldCleared(const Schema_ComponentUpdate* update,
                                                        uint32_t field_id) {
  // This is answered from the set, so an id added twice still gives 1.
  return update->IsFieldCleared(field_id) ? 1 : 0;
}

WORKER_API uint8_t Schema_ApplyComponentUpdateToData(const Schema_ComponentUpdate* update,
                                                     Schema_ComponentData* data) {
  // The bool result is turned into 1 or 0 for the C interface.
  return ApplyComponentUpdateToData(*update, HandleObject(data)) ? 1 : 0;
}

WORKER_API uint8_t Schema_MergeComponentUpdateIntoUpdate(Schema_ComponentUpdate* update,
                                                         Schema_ComponentUpdate* target) {
  // The same 1 or 0 mapping applies here, with update merged into target.
  return MergeComponentUpdateIntoUpdate(*update, *target) ? 1 : 0;
}

}  // extern "C"
