// C entry points of the foundation: version, allocator hook, JSON text handles.

#include "foundation/allocator.h"
#include "foundation/json_text.h"
#include "foundation/version.h"
#include "worker_sdk/schema.h"
#include "worker_sdk/worker.h"

extern "C" {

// Returns the SDK's version number; Worker_ApiVersionStr returns the same version as text.
WORKER_API uint32_t Worker_ApiVersion(void) { return worker_sdk::kVersion; }

WORKER_API const char* Worker_ApiVersionStr(void) { return worker_sdk::kVersionText; }

WORKER_API void Worker_Alpha_SetAllocator(Worker_AllocateFunction* allocate,
                                          Worker_DeallocateFunction* deallocate, void* state) {
  usl::SetAllocatorHook(allocate, deallocate, state);
}

WORKER_API const char* Schema_Json_GetJsonString(const Schema_Json* json) {
  // The pointer belongs to the handle's text string, so it is valid only until Schema_Json_Destroy
  // runs on that handle.
  return json->text.c_str();
}

WORKER_API void Schema_Json_Destroy(Schema_Json* json) {
  // A null handle is accepted and does nothing.
  if (json == nullptr) return;
  // The object is destroyed in place, then its memory goes back through usl::Deallocate with the
  // object's size.
  json->~Schema_Json();
  usl::Deallocate(json, sizeof(Schema_Json));
}

}  // extern "C"
