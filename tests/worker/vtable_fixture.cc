/*
 * Builds a Worker_ComponentVtable whose sixteen callbacks all reach one FakeVtable through
 * user_data, so a test can watch how the code under test drives the vtable. Each callback first
 * appends a VtableCall to the fixture's calls log and then does its work. Free deletes the heap
 * int and decrements live_handles, copy allocates a new int with the same value, deserialize reads
 * int32 field 1 into a new handle, and serialize writes the handle's value back to field 1. The
 * fixture's three flags turn off handle or object creation and can force deserialize to fail, and
 * Count tallies the log. The FakeVtable must outlive every vtable Make returns, because user_data
 * is a raw pointer to it.
 */
#include "worker/vtable_fixture.h"

namespace worker_test {
namespace {

// Every callback depends on user_data being the FakeVtable pointer that Make stored.
FakeVtable& Self(void* user_data) { return *static_cast<FakeVtable*>(user_data); }

// A null handle reads as 0, so deserialize records, which pass nullptr, log value 0.
int Value(void* handle) { return handle != nullptr ? *static_cast<int*>(handle) : 0; }

void Record(void* user_data, const char* callback, const char* kind, std::uint32_t component_id,
            std::uint32_t command_index, void* handle) {
  // The record is made before the callback acts, so a call is logged even when the callback then
  // does nothing.
  Self(user_data).calls.push_back({callback, kind, component_id, command_index, Value(handle)});
}

void FreeHandle(void* user_data, void* handle) {
  // This pairs with the increment in NewHandle, so a test can check that live_handles returns to 0
  // to show each handle was freed exactly once.
  --Self(user_data).live_handles;
  delete static_cast<int*>(handle);
}

// The copy is a separate allocation counted in live_handles, so it needs its own free.
void* CopyHandle(void* user_data, void* handle) { return Self(user_data).NewHandle(Value(handle)); }

// Deserialize: the handle takes field 1 of the object.
template <class Schema>
std::uint8_t Deserialize(void* user_data, Schema_Object* object, void** out) {
  FakeVtable& self = Self(user_data);
  // When deserialize_makes_handle is false, *out is left untouched. The result flag is independent
  // of it, so a test can report failure while still handing out a counted handle, or report
  // success with none.
  if (self.deserialize_makes_handle) *out = self.NewHandle(Schema_GetInt32(object, 1));
  // 1 means success and 0 means failure, taken only from deserialize_result.
  return self.deserialize_result ? 1 : 0;
}

}  // namespace

Worker_ComponentVtable FakeVtable::Make(std::uint32_t component_id) {
  Worker_ComponentVtable v{};
  v.component_id = component_id;
  // The callbacks receive this pointer as ud.
  v.user_data = this;
  // These captureless lambdas convert to the plain function pointers the vtable fields hold, so
  // all state has to arrive through ud.
  v.component_data_free = [](Worker_ComponentId id, void* ud, Worker_ComponentDataHandle* h) {
    Record(ud, "free", "data", id, 0, h);
    FreeHandle(ud, h);
  };
  v.component_data_copy = [](Worker_ComponentId id, void* ud, Worker_ComponentDataHandle* h) {
    Record(ud, "copy", "data", id, 0, h);
    return CopyHandle(ud, h);
  };
  v.component_data_deserialize = [](Worker_ComponentId id, void* ud, Schema_ComponentData* s,
                                     Worker_ComponentDataHandle** out) {
    Record(ud, "deserialize", "data", id, 0, nullptr);
    return Deserialize<Schema_ComponentData>(ud, Schema_GetComponentDataFields(s), out);
  };
  v.component_data_serialize = [](Worker_ComponentId id, void* ud, Worker_ComponentDataHandle* h,
                                   Schema_ComponentData** out) {
    Record(ud, "serialize", "data", id, 0, h);
    // With serialize_makes_object false, *out keeps whatever the caller put there.
    if (!Self(ud).serialize_makes_object) return;
    *out = Schema_CreateComponentData();
    // For example, a handle holding 7 yields an object with field 1 set to 7, and deserializing
    // that object gives a new handle holding 7.
    Schema_AddInt32(Schema_GetComponentDataFields(*out), 1, Value(h));
  };
  v.component_update_free = [](Worker_ComponentId id, void* ud, Worker_ComponentUpdateHandle* h) {
    Record(ud, "free", "update", id, 0, h);
    FreeHandle(ud, h);
  };
  v.component_update_copy = [](Worker_ComponentId id, void* ud, Worker_ComponentUpdateHandle* h) {
    Record(ud, "copy", "update", id, 0, h);
    return CopyHandle(ud, h);
  };
  v.component_update_deserialize = [](Worker_ComponentId id, void* ud, Schema_ComponentUpdate* s,
                                       Worker_ComponentUpdateHandle** out) {
    Record(ud, "deserialize", "update", id, 0, nullptr);
    return Deserialize<Schema_ComponentUpdate>(ud, Schema_GetComponentUpdateFields(s), out);
  };
  v.component_update_serialize = [](Worker_ComponentId id, void* ud,
                                     Worker_ComponentUpdateHandle* h,
                                     Schema_ComponentUpdate** out) {
    Record(ud, "serialize", "update", id, 0, h);
    if (!Self(ud).serialize_makes_object) return;
    *out = Schema_CreateComponentUpdate();
    Schema_AddInt32(Schema_GetComponentUpdateFields(*out), 1, Value(h));
  };
  // Command callbacks log their real command index, while the data and update callbacks log 0.
  v.command_request_free = [](Worker_ComponentId id, Worker_CommandIndex index, void* ud,
                              Worker_CommandRequestHandle* h) {
    Record(ud, "free", "request", id, index, h);
    FreeHandle(ud, h);
  };
  v.command_request_copy = [](Worker_ComponentId id, Worker_CommandIndex index, void* ud,
                              Worker_CommandRequestHandle* h) {
    Record(ud, "copy", "request", id, index, h);
    return CopyHandle(ud, h);
  };
  v.command_request_deserialize = [](Worker_ComponentId id, Worker_CommandIndex index, void* ud,
                                     Schema_CommandRequest* s, Worker_CommandRequestHandle** out) {
    Record(ud, "deserialize", "request", id, index, nullptr);
    return Deserialize<Schema_CommandRequest>(ud, Schema_GetCommandRequestObject(s), out);
  };
  v.command_request_serialize = [](Worker_ComponentId id, Worker_CommandIndex index, void* ud,
                                   Worker_CommandRequestHandle* h, Schema_CommandRequest** out) {
    Record(ud, "serialize", "request", id, index, h);
    if (!Self(ud).serialize_makes_object) return;
    *out = Schema_CreateCommandRequest();
    Schema_AddInt32(Schema_GetCommandRequestObject(*out), 1, Value(h));
  };
  v.command_response_free = [](Worker_ComponentId id, Worker_CommandIndex index, void* ud,
                               Worker_CommandResponseHandle* h) {
    Record(ud, "free", "response", id, index, h);
    FreeHandle(ud, h);
  };
  v.command_response_copy = [](Worker_ComponentId id, Worker_CommandIndex index, void* ud,
                               Worker_CommandResponseHandle* h) {
    Record(ud, "copy", "response", id, index, h);
    return CopyHandle(ud, h);
  };
  v.command_response_deserialize = [](Worker_ComponentId id, Worker_CommandIndex index, void* ud,
                                      Schema_CommandResponse* s,
                                      Worker_CommandResponseHandle** out) {
    Record(ud, "deserialize", "response", id, index, nullptr);
    return Deserialize<Schema_CommandResponse>(ud, Schema_GetCommandResponseObject(s), out);
  };
  v.command_response_serialize = [](Worker_ComponentId id, Worker_CommandIndex index, void* ud,
                                    Worker_CommandResponseHandle* h,
                                    Schema_CommandResponse** out) {
    Record(ud, "serialize", "response", id, index, h);
    if (!Self(ud).serialize_makes_object) return;
    *out = Schema_CreateCommandResponse();
    Schema_AddInt32(Schema_GetCommandResponseObject(*out), 1, Value(h));
  };
  return v;
}

std::size_t FakeVtable::Count(const std::string& callback, const std::string& kind) const {
  std::size_t n = 0;
  // The bool comparison adds 0 or 1, so n counts the entries that match both strings.
  for (const VtableCall& call : calls) n += call.callback == callback && call.kind == kind;
  return n;
}

}  // namespace worker_test
