#pragma once
// Component vtables, and the payload records that keep a worker's handle and
// its schema object alive.
//
// ComponentVtableMap holds a copy of each vtable of a connection (or of a
// snapshot stream), keyed by component id, the default vtable under 0. It is
// built once on one thread and only read afterwards, from any thread; the
// addresses of its vtables are stable and go into payload views as their
// `reserved` pointer.
//
// OwnedComponentData, OwnedComponentUpdate, OwnedCommandRequest and
// OwnedCommandResponse each own one payload: a schema object (when the
// owns-schema flag is set) and a handle produced by the vtable's deserialize
// callback. Destroying one frees the handle through the vtable's free
// callback, then the schema object. They move, never copy; one thread at a
// time per record.

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "schema/handles.h"
#include "schema/pbio_message.h"
#include "worker_sdk/worker.h"

class UserLogQueue;

// FNV-1a over the id's four bytes in memory order.
struct ComponentIdHash {
  std::size_t operator()(std::uint32_t id) const noexcept {
    unsigned char bytes[sizeof id];
    __builtin_memcpy(bytes, &id, sizeof id);
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return static_cast<std::size_t>(h);
  }
};

class ComponentVtableMap {
 public:
  static constexpr std::uint32_t kDefaultVtableKey = 0;

  ComponentVtableMap();
  ComponentVtableMap(const ComponentVtableMap&) = delete;
  ComponentVtableMap& operator=(const ComponentVtableMap&) = delete;

  // Adds a copy of the vtable under the id unless the id is present already
  // (the first entry for an id wins). Returns whether it was added.
  bool Insert(std::uint32_t component_id, const Worker_ComponentVtable& vtable);
  // The vtable stored under exactly this id, or null.
  const Worker_ComponentVtable* Find(std::uint32_t component_id) const;
  // The id's vtable, else the default vtable, else null.
  const Worker_ComponentVtable* FindOrDefault(std::uint32_t component_id) const;

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

 private:
  using Map = std::unordered_map<std::uint32_t, Worker_ComponentVtable, ComponentIdHash,
                                 std::equal_to<std::uint32_t>,
                                 usl::allocator<std::pair<const std::uint32_t, Worker_ComponentVtable>>>;
  Map map_;
};

inline constexpr std::string_view kNoComponentsWarning =
    "No components found. It is likely that the required generated code has not been properly "
    "included.";

// Fills the map from the parameters' vtable array (in array order) and then
// the default vtable under key 0. With neither, logs the level-3 warning
// above through `log` (when not null).
void BuildComponentVtableMap(const Worker_ConnectionParameters& parameters,
                             ComponentVtableMap& map, UserLogQueue* log);

// ---------------------------------------------------------------------------
// The four payload kinds: their schema types, handles, views and callbacks.

struct ComponentDataKind {
  using Schema = Schema_ComponentData;
  using Handle = Worker_ComponentDataHandle;
  using View = Worker_ComponentData;
  static constexpr bool kIsCommand = false;
};
struct ComponentUpdateKind {
  using Schema = Schema_ComponentUpdate;
  using Handle = Worker_ComponentUpdateHandle;
  using View = Worker_ComponentUpdate;
  static constexpr bool kIsCommand = false;
};
struct CommandRequestKind {
  using Schema = Schema_CommandRequest;
  using Handle = Worker_CommandRequestHandle;
  using View = Worker_CommandRequest;
  static constexpr bool kIsCommand = true;
};
struct CommandResponseKind {
  using Schema = Schema_CommandResponse;
  using Handle = Worker_CommandResponseHandle;
  using View = Worker_CommandResponse;
  static constexpr bool kIsCommand = true;
};

// The ids a payload's callbacks are called with; the command index is 0 for
// component data and updates.
struct PayloadIds {
  std::uint32_t component_id = 0;
  std::uint32_t command_index = 0;
};

namespace payload_detail {
// Calls the kind's free callback for a non-null handle when the vtable has one.
template <class Kind>
void FreeHandle(const Worker_ComponentVtable* vtable, PayloadIds ids, typename Kind::Handle* handle);
template <class Kind>
void DestroySchema(typename Kind::Schema* schema);
}  // namespace payload_detail

// The worker's own copy of a handle, made by the vtable's copy callback;
// null for a null handle or without a callback.
template <class Kind>
typename Kind::Handle* CopyUserHandle(const Worker_ComponentVtable& vtable, PayloadIds ids,
                                      typename Kind::Handle* handle);

// Keeps a handle that a deserialize callback produced until it moves into an
// owned record; frees it (free callback) when destroyed holding it.
template <class Kind>
class UserHandleHolder {
 public:
  using Handle = typename Kind::Handle;

  UserHandleHolder() = default;
  UserHandleHolder(const Worker_ComponentVtable* vtable, PayloadIds ids, Handle* handle)
      : vtable_(vtable), ids_(ids), handle_(handle) {}
  UserHandleHolder(UserHandleHolder&& other) noexcept
      : vtable_(other.vtable_), ids_(other.ids_), handle_(std::exchange(other.handle_, nullptr)) {}
  UserHandleHolder& operator=(UserHandleHolder&& other) noexcept {
    if (this != &other) {
      Reset();
      vtable_ = other.vtable_;
      ids_ = other.ids_;
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~UserHandleHolder() { Reset(); }

  Handle* get() const { return handle_; }
  Handle* Release() { return std::exchange(handle_, nullptr); }
  void Reset() {
    if (Handle* handle = Release()) payload_detail::FreeHandle<Kind>(vtable_, ids_, handle);
  }

 private:
  const Worker_ComponentVtable* vtable_ = nullptr;
  PayloadIds ids_;
  Handle* handle_ = nullptr;
};

template <class Kind>
class OwnedPayload {
 public:
  using Schema = typename Kind::Schema;
  using Handle = typename Kind::Handle;
  using View = typename Kind::View;

  OwnedPayload() = default;
  // Takes `schema` over when `owns_schema` is set, and `handle` always.
  OwnedPayload(PayloadIds ids, const Worker_ComponentVtable* vtable, Schema* schema,
               bool owns_schema, Handle* handle)
      : ids_(ids), vtable_(vtable), owns_schema_(owns_schema), schema_(schema),
        holder_(vtable, ids, handle) {}
  OwnedPayload(OwnedPayload&& other) noexcept
      : ids_(other.ids_), vtable_(other.vtable_),
        owns_schema_(std::exchange(other.owns_schema_, false)),
        schema_(std::exchange(other.schema_, nullptr)), holder_(std::move(other.holder_)) {}
  OwnedPayload& operator=(OwnedPayload&& other) noexcept {
    if (this != &other) {
      Reset();
      ids_ = other.ids_;
      vtable_ = other.vtable_;
      owns_schema_ = std::exchange(other.owns_schema_, false);
      schema_ = std::exchange(other.schema_, nullptr);
      holder_ = std::move(other.holder_);
    }
    return *this;
  }
  ~OwnedPayload() { Reset(); }

  std::uint32_t component_id() const { return ids_.component_id; }
  std::uint32_t command_index() const { return ids_.command_index; }
  PayloadIds ids() const { return ids_; }
  const Worker_ComponentVtable* vtable() const { return vtable_; }
  bool owns_schema() const { return owns_schema_; }
  Schema* schema() const { return schema_; }
  Handle* handle() const { return holder_.get(); }

  // The schema object; when there is none, what the vtable's serialize
  // callback makes of the handle (kept and owned from then on), or null.
  Schema* SerializeIfNeeded();

  // The view an op or a caller sees: it points into this record.
  View MakeView() const;

  // Frees the handle (free callback), then the owned schema object.
  void Reset() {
    holder_.Reset();
    if (owns_schema_ && schema_ != nullptr) payload_detail::DestroySchema<Kind>(schema_);
    schema_ = nullptr;
    owns_schema_ = false;
  }

 private:
  PayloadIds ids_;
  const Worker_ComponentVtable* vtable_ = nullptr;
  bool owns_schema_ = false;
  Schema* schema_ = nullptr;
  UserHandleHolder<Kind> holder_;
};

using OwnedComponentData = OwnedPayload<ComponentDataKind>;
using OwnedComponentUpdate = OwnedPayload<ComponentUpdateKind>;
using OwnedCommandRequest = OwnedPayload<CommandRequestKind>;
using OwnedCommandResponse = OwnedPayload<CommandResponseKind>;

inline constexpr std::string_view kDeserializeReturnedFalse = "vtable deserialize returned false";
inline constexpr std::string_view kSchemaObjectContainsError = "schema object contains error: ";
inline constexpr std::string_view kSerializeCreatedNothing =
    "vtable serialize did not create a valid schema object";
inline constexpr std::string_view kSerializationFailed = "serialization failed";

// Hands a received schema object (taken over) to the vtable's deserialize
// callback. Without a callback (or without a vtable) the record owns the
// object and holds no handle. On failure the object is destroyed and a
// handle the callback produced anyway is freed.
Result<OwnedComponentData> DeserializeComponentData(std::uint32_t component_id,
                                                    const Worker_ComponentVtable* vtable,
                                                    Schema_ComponentData* schema);
Result<OwnedComponentUpdate> DeserializeComponentUpdate(std::uint32_t component_id,
                                                        const Worker_ComponentVtable* vtable,
                                                        Schema_ComponentUpdate* schema);
Result<OwnedCommandRequest> DeserializeCommandRequest(std::uint32_t component_id,
                                                      std::uint32_t command_index,
                                                      const Worker_ComponentVtable* vtable,
                                                      Schema_CommandRequest* schema);
Result<OwnedCommandResponse> DeserializeCommandResponse(std::uint32_t component_id,
                                                        std::uint32_t command_index,
                                                        const Worker_ComponentVtable* vtable,
                                                        Schema_CommandResponse* schema);

// The payload's bytes as its protocol message carries them:
// SerializeIfNeeded, then the schema layer's encoding. Errors:
// kSerializeCreatedNothing, kSerializationFailed.
Result<PbioByteVector> SerializeComponentDataPayload(OwnedComponentData& payload);
Result<PbioByteVector> SerializeComponentUpdatePayload(OwnedComponentUpdate& payload);
Result<PbioByteVector> SerializeCommandRequestPayload(OwnedCommandRequest& payload);
Result<PbioByteVector> SerializeCommandResponsePayload(OwnedCommandResponse& payload);

// The component data wrapper bytes of a schema object; kSerializationFailed
// when it cannot be encoded.
Result<PbioByteVector> SerializeComponentDataToBytes(std::uint32_t component_id,
                                                     const Schema_ComponentData* data);
