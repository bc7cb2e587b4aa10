/*
 * Keeps the per-component vtables a worker supplies at connection time and uses them to move
 * component and command payloads between schema objects and user handles. BuildComponentVtableMap
 * fills a map keyed by component id, with a default entry that lookups fall back to. Deserialize
 * runs a vtable's deserialize callback over a schema object and yields an OwnedPayload holding
 * schema and handle, or destroys both on failure. SerializePayload goes the other way: it asks the
 * serialize callback for a schema only when the payload has none, then encodes it to bytes.
 * Callbacks<Kind> picks the vtable fields and view schema field per payload kind, so one template
 * body serves all four kinds, including the Acquire and Release copies behind the C interface.
 */
#include "worker/component_vtable.h"

#include <cstring>

#include "logging/user_log_queue.h"
#include "schema/wire_forms.h"

// ---------------------------------------------------------------------------
// Vtable map

ComponentVtableMap::ComponentVtableMap() {
  // With load factor 1.0 and 8 initial buckets, the map rehashes only once it holds more entries
  // than buckets.
  map_.max_load_factor(1.0f);
  map_.rehash(8);
}

// try_emplace keeps the first vtable for an id: a duplicate returns false and leaves the earlier
// entry untouched.
bool ComponentVtableMap::Insert(std::uint32_t component_id, const Worker_ComponentVtable& vtable) {
  return map_.try_emplace(component_id, vtable).second;
}

const Worker_ComponentVtable* ComponentVtableMap::Find(std::uint32_t component_id) const {
  const auto it = map_.find(component_id);
  // The pointer stays valid across later inserts, since unordered_map never moves its elements on
  // rehash.
  return it == map_.end() ? nullptr : &it->second;
}

// Returns the component's own vtable, else the default entry, else null when neither was
// registered.
const Worker_ComponentVtable* ComponentVtableMap::FindOrDefault(std::uint32_t component_id) const {
  if (const Worker_ComponentVtable* vtable = Find(component_id)) return vtable;
  return Find(kDefaultVtableKey);
}

void BuildComponentVtableMap(const Worker_ConnectionParameters& parameters,
                             ComponentVtableMap& map, UserLogQueue* log) {
  // A null array counts as zero vtables whatever component_vtable_count says, so the count is
  // never used to index a null pointer.
  const std::uint32_t count = parameters.component_vtables != nullptr ? parameters.component_vtable_count : 0;
  // The warning fires only when there is neither an array entry nor a default vtable, and only if
  // a log was given.
  if (count == 0 && parameters.default_component_vtable == nullptr && log != nullptr) {
    log->Log(WORKER_LOG_LEVEL_WARN, kNoComponentsWarning);
  }
  // Insert's result is ignored, so for a component id listed twice the first array entry wins.
  for (std::uint32_t i = 0; i < count; ++i) {
    const Worker_ComponentVtable& vtable = parameters.component_vtables[i];
    map.Insert(vtable.component_id, vtable);
  }
  // The default goes in after the array, so an array entry already under kDefaultVtableKey would
  // keep its place.
  if (parameters.default_component_vtable != nullptr) {
    map.Insert(ComponentVtableMap::kDefaultVtableKey, *parameters.default_component_vtable);
  }
}

// ---------------------------------------------------------------------------
// Per-kind callbacks and schema functions

namespace {

// Declared only: using a kind with no specialization below fails to compile.
template <class Kind>
struct Callbacks;

template <>
struct Callbacks<ComponentDataKind> {
  static auto Free(const Worker_ComponentVtable& v) { return v.component_data_free; }
  static auto Copy(const Worker_ComponentVtable& v) { return v.component_data_copy; }
  static auto Deserialize(const Worker_ComponentVtable& v) { return v.component_data_deserialize; }
  static auto Serialize(const Worker_ComponentVtable& v) { return v.component_data_serialize; }
  // Returns the address of the view's schema pointer so one helper can both read and assign it.
  static Schema_ComponentData** SchemaField(Worker_ComponentData& view) { return &view.schema_data; }
};
template <>
struct Callbacks<ComponentUpdateKind> {
  static auto Free(const Worker_ComponentVtable& v) { return v.component_update_free; }
  static auto Copy(const Worker_ComponentVtable& v) { return v.component_update_copy; }
  static auto Deserialize(const Worker_ComponentVtable& v) { return v.component_update_deserialize; }
  static auto Serialize(const Worker_ComponentVtable& v) { return v.component_update_serialize; }
  static Schema_ComponentUpdate** SchemaField(Worker_ComponentUpdate& view) {
    return &view.schema_update;
  }
};
template <>
struct Callbacks<CommandRequestKind> {
  static auto Free(const Worker_ComponentVtable& v) { return v.command_request_free; }
  static auto Copy(const Worker_ComponentVtable& v) { return v.command_request_copy; }
  static auto Deserialize(const Worker_ComponentVtable& v) { return v.command_request_deserialize; }
  static auto Serialize(const Worker_ComponentVtable& v) { return v.command_request_serialize; }
  static Schema_CommandRequest** SchemaField(Worker_CommandRequest& view) {
    return &view.schema_request;
  }
};
template <>
struct Callbacks<CommandResponseKind> {
  static auto Free(const Worker_ComponentVtable& v) { return v.command_response_free; }
  static auto Copy(const Worker_ComponentVtable& v) { return v.command_response_copy; }
  static auto Deserialize(const Worker_ComponentVtable& v) { return v.command_response_deserialize; }
  static auto Serialize(const Worker_ComponentVtable& v) { return v.command_response_serialize; }
  static Schema_CommandResponse** SchemaField(Worker_CommandResponse& view) {
    return &view.schema_response;
  }
};

// The callbacks of commands take the command index after the component id.
template <class Kind, class Callback, class... Args>
auto Call(Callback* callback, const Worker_ComponentVtable& vtable, PayloadIds ids,
          Args... args) {
  // if constexpr picks the signature at compile time, so non-command kinds never touch
  // command_index.
  if constexpr (Kind::kIsCommand) {
    return callback(ids.component_id, ids.command_index, vtable.user_data, args...);
  } else {
    return callback(ids.component_id, vtable.user_data, args...);
  }
}

template <class Kind>
typename Kind::Schema* CopySchema(const typename Kind::Schema* schema) {
  // Updates have their own schema copy; the other three kinds are copied as generic arena-holder
  // data.
  if constexpr (std::is_same_v<Kind, ComponentUpdateKind>) {
    return Schema_CopyComponentUpdate(schema);
  } else {
    return AsHandle<typename Kind::Schema>(CopyGenericData(AsArenaHolder(schema)).release());
  }
}

template <class Kind>
const char* SchemaError(const typename Kind::Schema* schema) {
  // An update reaches its arena holder through its holder member; the other kinds are cast to one.
  if constexpr (std::is_same_v<Kind, ComponentUpdateKind>) {
    return GetGenericDataError(&schema->holder);
  } else {
    return GetGenericDataError(AsArenaHolder(schema));
  }
}

template <class Kind>
Result<OwnedPayload<Kind>> Deserialize(PayloadIds ids, const Worker_ComponentVtable* vtable,
                                       typename Kind::Schema* schema) {
  using Handle = typename Kind::Handle;
  // With no vtable or no deserialize callback the payload keeps the schema alone, with a null
  // handle, and this counts as success.
  auto* deserialize = vtable != nullptr ? Callbacks<Kind>::Deserialize(*vtable) : nullptr;
  if (deserialize == nullptr) return OwnedPayload<Kind>(ids, vtable, schema, true, nullptr);

  Handle* handle = nullptr;
  // The callback writes the handle through &handle; a return of 0 means it failed.
  const std::uint8_t ok = Call<Kind>(deserialize, *vtable, ids, schema, &handle);
  // A handle produced on failure is freed at once, before the object goes.
  UserHandleHolder<Kind> holder(vtable, ids, handle);
  usl::string error;
  // Two failures: the callback returned 0, or it returned nonzero but the schema object recorded
  // an error, whose text follows the prefix.
  if (ok == 0) {
    error.assign(kDeserializeReturnedFalse);
  } else if (const char* text = SchemaError<Kind>(schema); text != nullptr) {
    error.assign(kSchemaObjectContainsError).append(text);
  } else {
    // On success the handle is released from the holder into the payload, so the holder does not
    // free it.
    return OwnedPayload<Kind>(ids, vtable, schema, true, holder.Release());
  }
  // The schema is destroyed on failure as well, so the caller gives up the schema in every case.
  holder.Reset();
  payload_detail::DestroySchema<Kind>(schema);
  return ErrorT<>(std::string_view(error));
}

template <class Kind>
Result<PbioByteVector> Encode(const OwnedPayload<Kind>& payload) {
  const typename Kind::Schema* schema = payload.schema();
  // An immediately invoked lambda lets each if constexpr branch return its own encoder's result as
  // one Result type.
  Result<PbioByteVector> bytes = [&] {
    if constexpr (std::is_same_v<Kind, ComponentDataKind>) {
      return EncodeComponentData(payload.component_id(), *AsArenaHolder(schema));
    } else if constexpr (std::is_same_v<Kind, ComponentUpdateKind>) {
      return EncodeComponentUpdate(payload.component_id(), *schema);
    } else if constexpr (std::is_same_v<Kind, CommandRequestKind>) {
      return EncodeCommandRequest(payload.component_id(), payload.command_index(),
                                  *AsArenaHolder(schema));
    } else {
      return EncodeCommandResponse(payload.component_id(), payload.command_index(),
                                   *AsArenaHolder(schema));
    }
  }();
  // Any encoder error is replaced by the generic kSerializationFailed text.
  if (!bytes) return ErrorT<>(kSerializationFailed);
  return bytes;
}

template <class Kind>
Result<PbioByteVector> SerializePayload(OwnedPayload<Kind>& payload) {
  // A null schema here means the payload had none and the serialize callback, if any, produced
  // none.
  if (payload.SerializeIfNeeded() == nullptr) return ErrorT<>(kSerializeCreatedNothing);
  return Encode(payload);
}

// An acquired copy carries a copy of its vtable, which its `reserved`
// points at: the copy may outlive the connection or snapshot stream whose
// vtable map the original pointed into.
template <class View>
struct AcquiredView {
  View view;
  Worker_ComponentVtable vtable;
};

template <class Kind>
typename Kind::View* Acquire(const typename Kind::View* view) {
  using View = typename Kind::View;
  // A null view, or one with no vtable in reserved, yields null and allocates nothing.
  if (view == nullptr || view->reserved == nullptr) return nullptr;
  auto* block = static_cast<AcquiredView<View>*>(usl::Allocate(sizeof(AcquiredView<View>)));
  // Zeroing clears the view fields that the copy does not set below.
  std::memset(&block->view, 0, sizeof(View));
  block->vtable = *static_cast<const Worker_ComponentVtable*>(view->reserved);
  const Worker_ComponentVtable& vtable = block->vtable;
  View* copy = &block->view;
  // The copy points at its own vtable copy, not at the original's map entry.
  copy->reserved = &block->vtable;
  copy->component_id = view->component_id;
  PayloadIds ids{view->component_id, 0};
  if constexpr (Kind::kIsCommand) {
    copy->command_index = view->command_index;
    ids.command_index = view->command_index;
  }
  // The const_cast is needed only because SchemaField takes a non-const view; the original is only
  // read here.
  const auto* schema = *Callbacks<Kind>::SchemaField(const_cast<View&>(*view));
  *Callbacks<Kind>::SchemaField(*copy) = schema != nullptr ? CopySchema<Kind>(schema) : nullptr;
  // The vtable of a payload with handles must have its copy callback.
  if (view->user_handle != nullptr) {
    // The handle copy is made through the copied vtable, so the callback gets the same user_data
    // as the original.
    copy->user_handle = Call<Kind>(Callbacks<Kind>::Copy(vtable), vtable, ids, view->user_handle);
  }
  return copy;
}

// Releases a copy made by Acquire.
template <class Kind>
void Release(typename Kind::View* view) {
  using View = typename Kind::View;
  // Same guard as Acquire: null views and views without a vtable are left alone.
  if (view == nullptr || view->reserved == nullptr) return;
  auto* block = reinterpret_cast<AcquiredView<View>*>(view);
  const Worker_ComponentVtable& vtable = block->vtable;
  // The schema is destroyed and the handle freed through the block's own vtable copy before the
  // block itself goes.
  if (auto* schema = *Callbacks<Kind>::SchemaField(*view)) payload_detail::DestroySchema<Kind>(schema);
  if (view->user_handle != nullptr) {
    PayloadIds ids{view->component_id, 0};
    if constexpr (Kind::kIsCommand) ids.command_index = view->command_index;
    Call<Kind>(Callbacks<Kind>::Free(vtable), vtable, ids, view->user_handle);
  }
  // The size matches the one Acquire passed to usl::Allocate.
  usl::Deallocate(block, sizeof(AcquiredView<View>));
}

}  // namespace

namespace payload_detail {

template <class Kind>
void FreeHandle(const Worker_ComponentVtable* vtable, PayloadIds ids, typename Kind::Handle* handle) {
  // A null vtable or handle, or a vtable without a free callback, leaves the handle unfreed.
  if (vtable == nullptr || handle == nullptr) return;
  if (auto* free_callback = Callbacks<Kind>::Free(*vtable)) {
    Call<Kind>(free_callback, *vtable, ids, handle);
  }
}

template <class Kind>
void DestroySchema(typename Kind::Schema* schema) {
  // The split mirrors CopySchema: updates have their own destroy call, the rest are arena holders.
  if constexpr (std::is_same_v<Kind, ComponentUpdateKind>) {
    Schema_DestroyComponentUpdate(schema);
  } else {
    PbioDestroyArenaHolder(AsArenaHolder(schema));
  }
}

// Explicit instantiations let other translation units link these definitions for the four kinds.
template void FreeHandle<ComponentDataKind>(const Worker_ComponentVtable*, PayloadIds, Worker_ComponentDataHandle*);
template void FreeHandle<ComponentUpdateKind>(const Worker_ComponentVtable*, PayloadIds, Worker_ComponentUpdateHandle*);
template void FreeHandle<CommandRequestKind>(const Worker_ComponentVtable*, PayloadIds, Worker_CommandRequestHandle*);
template void FreeHandle<CommandResponseKind>(const Worker_ComponentVtable*, PayloadIds, Worker_CommandResponseHandle*);
template void DestroySchema<ComponentDataKind>(Schema_ComponentData*);
template void DestroySchema<ComponentUpdateKind>(Schema_ComponentUpdate*);
template void DestroySchema<CommandRequestKind>(Schema_CommandRequest*);
template void DestroySchema<CommandResponseKind>(Schema_CommandResponse*);

}  // namespace payload_detail

template <class Kind>
typename Kind::Handle* CopyUserHandle(const Worker_ComponentVtable& vtable, PayloadIds ids,
                                      typename Kind::Handle* handle) {
  auto* copy = Callbacks<Kind>::Copy(vtable);
  // Null when there is no handle to copy or the vtable has no copy callback.
  if (handle == nullptr || copy == nullptr) return nullptr;
  return Call<Kind>(copy, vtable, ids, handle);
}

template Worker_ComponentDataHandle* CopyUserHandle<ComponentDataKind>(
    const Worker_ComponentVtable&, PayloadIds, Worker_ComponentDataHandle*);
template Worker_ComponentUpdateHandle* CopyUserHandle<ComponentUpdateKind>(
    const Worker_ComponentVtable&, PayloadIds, Worker_ComponentUpdateHandle*);
template Worker_CommandRequestHandle* CopyUserHandle<CommandRequestKind>(
    const Worker_ComponentVtable&, PayloadIds, Worker_CommandRequestHandle*);
template Worker_CommandResponseHandle* CopyUserHandle<CommandResponseKind>(
    const Worker_ComponentVtable&, PayloadIds, Worker_CommandResponseHandle*);

// ---------------------------------------------------------------------------
// Owned payloads

template <class Kind>
typename Kind::Schema* OwnedPayload<Kind>::SerializeIfNeeded() {
  // An existing schema is returned as is; without a vtable there is no serialize callback to try.
  if (schema_ != nullptr || vtable_ == nullptr) return schema_;
  auto* serialize = Callbacks<Kind>::Serialize(*vtable_);
  if (serialize == nullptr) return schema_;
  Schema* produced = nullptr;
  // The callback reads the held handle and writes a new schema; ownership is taken only if it
  // produced one.
  Call<Kind>(serialize, *vtable_, ids_, holder_.get(), &produced);
  if (produced != nullptr) {
    schema_ = produced;
    owns_schema_ = true;
  }
  return schema_;
}

template <class Kind>
typename Kind::View OwnedPayload<Kind>::MakeView() const {
  // The view borrows the payload's schema and handle pointers, so it is valid only while the
  // payload lives and keeps them.
  View view{};
  // Putting the vtable in reserved is what lets Acquire copy this view later.
  view.reserved = const_cast<Worker_ComponentVtable*>(vtable_);
  view.component_id = ids_.component_id;
  if constexpr (Kind::kIsCommand) view.command_index = ids_.command_index;
  *Callbacks<Kind>::SchemaField(view) = schema_;
  view.user_handle = holder_.get();
  return view;
}

// Explicit instantiations make the member definitions above available outside this file.
template class OwnedPayload<ComponentDataKind>;
template class OwnedPayload<ComponentUpdateKind>;
template class OwnedPayload<CommandRequestKind>;
template class OwnedPayload<CommandResponseKind>;

Result<OwnedComponentData> DeserializeComponentData(std::uint32_t component_id,
                                                    const Worker_ComponentVtable* vtable,
                                                    Schema_ComponentData* schema) {
  // Non-command kinds pass command index 0, which Call never forwards for them.
  return Deserialize<ComponentDataKind>({component_id, 0}, vtable, schema);
}
Result<OwnedComponentUpdate> DeserializeComponentUpdate(std::uint32_t component_id,
                                                        const Worker_ComponentVtable* vtable,
                                                        Schema_ComponentUpdate* schema) {
  return Deserialize<ComponentUpdateKind>({component_id, 0}, vtable, schema);
}
Result<OwnedCommandRequest> DeserializeCommandRequest(std::uint32_t component_id,
                                                      std::uint32_t command_index,
                                                      const Worker_ComponentVtable* vtable,
                                                      Schema_CommandRequest* schema) {
  return Deserialize<CommandRequestKind>({component_id, command_index}, vtable, schema);
}
Result<OwnedCommandResponse> DeserializeCommandResponse(std::uint32_t component_id,
                                                        std::uint32_t command_index,
                                                        const Worker_ComponentVtable* vtable,
                                                        Schema_CommandResponse* schema) {
  return Deserialize<CommandResponseKind>({component_id, command_index}, vtable, schema);
}

Result<PbioByteVector> SerializeComponentDataPayload(OwnedComponentData& payload) {
  return SerializePayload(payload);
}
Result<PbioByteVector> SerializeComponentUpdatePayload(OwnedComponentUpdate& payload) {
  return SerializePayload(payload);
}
Result<PbioByteVector> SerializeCommandRequestPayload(OwnedCommandRequest& payload) {
  return SerializePayload(payload);
}
Result<PbioByteVector> SerializeCommandResponsePayload(OwnedCommandResponse& payload) {
  return SerializePayload(payload);
}

// Encodes the schema directly, with no vtable, handle or serialize callback involved.
Result<PbioByteVector> SerializeComponentDataToBytes(std::uint32_t component_id,
                                                     const Schema_ComponentData* data) {
  Result<PbioByteVector> bytes = EncodeComponentData(component_id, *AsArenaHolder(data));
  if (!bytes) return ErrorT<>(kSerializationFailed);
  return bytes;
}

// ---------------------------------------------------------------------------
// C interface

WORKER_API Worker_ComponentData* Worker_AcquireComponentData(const Worker_ComponentData* data) {
  return Acquire<ComponentDataKind>(data);
}
WORKER_API Worker_ComponentUpdate* Worker_AcquireComponentUpdate(
    const Worker_ComponentUpdate* update) {
  return Acquire<ComponentUpdateKind>(update);
}
WORKER_API Worker_CommandRequest* Worker_AcquireCommandRequest(
    const Worker_CommandRequest* request) {
  return Acquire<CommandRequestKind>(request);
}
WORKER_API Worker_CommandResponse* Worker_AcquireCommandResponse(
    const Worker_CommandResponse* response) {
  return Acquire<CommandResponseKind>(response);
}
WORKER_API void Worker_ReleaseComponentData(Worker_ComponentData* data) {
  Release<ComponentDataKind>(data);
}
WORKER_API void Worker_ReleaseComponentUpdate(Worker_ComponentUpdate* update) {
  Release<ComponentUpdateKind>(update);
}
WORKER_API void Worker_ReleaseCommandRequest(Worker_CommandRequest* request) {
  Release<CommandRequestKind>(request);
}
WORKER_API void Worker_ReleaseCommandResponse(Worker_CommandResponse* response) {
  Release<CommandResponseKind>(response);
}

// Zero lengths skip memcmp and memcpy, which require valid pointers even when the length is zero,
// so null pointers may be passed with length 0.
WORKER_API int Worker_Internal_Memcmp(const void* a, const void* b, size_t length) {
  return length == 0 ? 0 : std::memcmp(a, b, length);
}
WORKER_API void* Worker_Internal_Memcpy(void* destination, const void* source, size_t length) {
  if (length != 0) std::memcpy(destination, source, length);
  return destination;
}
