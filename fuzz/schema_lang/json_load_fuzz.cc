// Run: sh scripts/fuzz.sh json_load_fuzz 300
//
// Arbitrary text (a JSON document as a file or a peer would hand it over)
// read by each Schema_Json_Load* function over a bundle of every field kind;
// the first byte picks the function and the target. What loads is dumped
// again, and that text must parse as JSON; loaded component data is also
// converted into an update.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "json_fuzz_bundle.h"
#include "protocol/json.h"
#include "worker_sdk/schema.h"

namespace {

// Runs each fuzz input through one of the schema API's JSON load functions and checks that the
// results agree with each other. TheBundle loads the bundle once, on first use, and traps if
// loading reports an error, so every later input shares that one bundle. After each successful
// load, CheckFailure and CheckDump run in that order: a null result must come with a recorded
// error and no warning, and each dump must either parse as JSON or leave an error behind.
const Schema_Bundle* TheBundle() {
  static Schema_Bundle* const bundle = [] {
    const std::string bytes = json_fuzz::Bundle();
    Schema_Bundle* loaded = Schema_Bundle_Load(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               static_cast<std::uint32_t>(bytes.size()));
    if (Schema_Bundle_GetError(loaded) != nullptr) {
      std::fprintf(stderr, "%s\n", Schema_Bundle_GetError(loaded));
      __builtin_trap();
    }
    return loaded;
  }();
  return bundle;
}

// A successful dump must be one JSON document.
void CheckDump(Schema_Json* json) {
  if (json == nullptr) {
    // A dump that fails must still set an error; the null has nothing to destroy.
    if (Schema_Json_GetLastError() == nullptr) __builtin_trap();
    return;
  }
  // Only a dump that parses reaches Destroy here; a failed parse traps first.
  if (!PbioJson::accept(std::string_view(Schema_Json_GetJsonString(json)))) __builtin_trap();
  Schema_Json_Destroy(json);
}

void CheckFailure(const void* result) {
  // A null result without an error traps, and so does a result with an error.
  if ((result == nullptr) != (Schema_Json_GetLastError() != nullptr)) __builtin_trap();
  // Any warning left by a load counts as a failure.
  if (Schema_Json_GetLastWarning() != nullptr) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte.
  if (size == 0) return 0;
  const Schema_Bundle* bundle = TheBundle();
  const std::uint8_t selector = data[0];
  // The string adds a terminating NUL that the fuzzer's bytes lack, and a zero byte inside the
  // input cuts the C text short.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // NUL-terminated
  // Example: selector 13 gives 13 % 5 = 3, a command response, and (13 >> 3) % 3 = 1, so
  // kComponents[1].
  const std::uint32_t component = json_fuzz::kComponents[(selector >> 3) % 3];
  switch (selector % 5) {
    case 0: {
      Schema_ComponentData* loaded = Schema_Json_LoadComponentData(bundle, component, text.c_str());
      CheckFailure(loaded);
      if (loaded == nullptr) break;
      CheckDump(Schema_Json_DumpComponentData(bundle, component, loaded));
      Schema_ComponentUpdate* update =
          Schema_ConvertComponentDataIntoUpdate(bundle, component, loaded, nullptr, nullptr);
      // Converting data that has loaded must not fail.
      if (update == nullptr) __builtin_trap();
      CheckDump(Schema_Json_DumpComponentUpdate(bundle, component, update));
      Schema_DestroyComponentUpdate(update);
      Schema_DestroyComponentData(loaded);
      break;
    }
    case 1: {
      Schema_ComponentUpdate* loaded =
          Schema_Json_LoadComponentUpdate(bundle, component, text.c_str());
      CheckFailure(loaded);
      if (loaded == nullptr) break;
      CheckDump(Schema_Json_DumpComponentUpdate(bundle, component, loaded));
      Schema_DestroyComponentUpdate(loaded);
      break;
    }
    case 2: {
      Schema_CommandRequest* loaded =
          Schema_Json_LoadCommandRequest(bundle, json_fuzz::kAll, 1, text.c_str());
      CheckFailure(loaded);
      if (loaded == nullptr) break;
      CheckDump(Schema_Json_DumpCommandRequest(bundle, json_fuzz::kAll, 1, loaded));
      Schema_DestroyCommandRequest(loaded);
      break;
    }
    case 3: {
      Schema_CommandResponse* loaded =
          Schema_Json_LoadCommandResponse(bundle, json_fuzz::kAll, 1, text.c_str());
      CheckFailure(loaded);
      if (loaded == nullptr) break;
      CheckDump(Schema_Json_DumpCommandResponse(bundle, json_fuzz::kAll, 1, loaded));
      Schema_DestroyCommandResponse(loaded);
      break;
    }
    default: {
      // Selector values 4 and 9 both land here, since 5 to 7 go to earlier cases.
      const char* type = json_fuzz::kTypes[(selector >> 3) % 2];
      Schema_GenericData* holder = Schema_CreateGenericData();
      Schema_Object* object = Schema_GetGenericDataObject(holder);
      const std::uint8_t ok = Schema_Json_LoadObject(bundle, type, text.c_str(), object);
      if ((ok == 0) != (Schema_Json_GetLastError() != nullptr)) __builtin_trap();
      // The object is dumped even when the load failed, so a partly filled object is dumped as
      // well.
      CheckDump(Schema_Json_DumpObject(bundle, type, object));
      Schema_DestroyGenericData(holder);
      break;
    }
  }
  return 0;
}
