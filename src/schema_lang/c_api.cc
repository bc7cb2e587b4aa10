// The Schema_Bundle_* functions: thin conversions over LoadSchemaBundle.

#include <span>

#include "foundation/allocator.h"
#include "schema_lang/schema_bundle.h"
#include "worker_sdk/schema.h"

// Returns a new bundle even when loading fails. The caller checks Schema_Bundle_GetError and must
// release it with Schema_Bundle_Destroy.
WORKER_API Schema_Bundle* Schema_Bundle_Load(const uint8_t* bytes, uint32_t length) {
  schema::BundleLoadResult result =
      schema::LoadSchemaBundle(std::span<const std::uint8_t>(bytes, length));
  return usl::MakeUnique<Schema_Bundle>(Schema_Bundle{std::move(result)}).release();
}

WORKER_API const char* Schema_Bundle_GetError(const Schema_Bundle* bundle) {
  // The returned text belongs to the bundle and stays valid until the bundle is destroyed.
  return bundle->result.has_error ? bundle->result.error.c_str() : nullptr;
}

WORKER_API void Schema_Bundle_Destroy(Schema_Bundle* bundle) {
  // The owning pointer deletes the bundle when it leaves scope at the end of the function.
  usl::UniquePtr<Schema_Bundle> owned(bundle);
}
