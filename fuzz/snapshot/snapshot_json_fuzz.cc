// Run: sh scripts/fuzz.sh snapshot_json_fuzz 300
//
// Arbitrary bytes as a JSON snapshot file read through a small bundle:
// the stream parse of value after value, failed parses resuming where they
// stopped, and the entity conversion. Entities that read are written to a
// JSON output stream again.

#include <string>

#include "snapshot_fuzz.h"

namespace {

const Schema_Bundle* Bundle() {
  static Schema_Bundle* bundle = [] {
    Schema_Bundle* loaded =
        Schema_Bundle_Load(snapshot_fuzz::kBundle, sizeof snapshot_fuzz::kBundle);
    if (Schema_Bundle_GetError(loaded) != nullptr) std::abort();
    return loaded;
  }();
  return bundle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  snapshot_fuzz::WriteInput(data, size);
  static const Worker_ComponentVtable default_vtable{};
  Worker_SnapshotParameters parameters{};
  parameters.snapshot_type = WORKER_SNAPSHOT_TYPE_JSON;
  parameters.default_component_vtable = &default_vtable;
  parameters.schema_bundle = Bundle();

  const std::string output = snapshot_fuzz::InputPath() + ".out.json";
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(output.c_str(), &parameters);
  Worker_SnapshotInputStream* in =
      Worker_SnapshotInputStream_Create(snapshot_fuzz::InputPath().c_str(), &parameters);
  for (int i = 0; i < 10000 && Worker_SnapshotInputStream_HasNext(in); ++i) {
    if (const Worker_Entity* entity = Worker_SnapshotInputStream_ReadEntity(in)) {
      Worker_SnapshotOutputStream_WriteEntity(out, entity);
    }
  }
  Worker_SnapshotInputStream_Destroy(in);
  Worker_SnapshotOutputStream_Destroy(out);
  return 0;
}
