// Run: sh scripts/fuzz.sh json_dump_fuzz 300
//
// Arbitrary bytes parsed as a schema object (as they arrive from the
// runtime) and written by each Schema_Json_Dump* function over a bundle of
// every field kind; the first byte picks the function and the target, the
// second how many of the bytes are the update's events. Every dump that
// succeeds must parse as JSON; data must also read back through the load
// and settle after one round, and is converted into an update that is dumped.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "json_fuzz_bundle.h"
#include "protocol/json.h"
#include "worker_sdk/schema.h"

namespace {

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

// The dump's text, which must be one JSON document; "" when the dump failed.
std::string Text(Schema_Json* json) {
  if (json == nullptr) {
    if (Schema_Json_GetLastError() == nullptr) __builtin_trap();
    return "";
  }
  std::string text = Schema_Json_GetJsonString(json);
  Schema_Json_Destroy(json);
  if (!PbioJson::accept(text)) __builtin_trap();
  return text;
}

bool Merge(Schema_Object* object, const std::uint8_t* bytes, std::size_t length) {
  return Schema_MergeFromBuffer(object, bytes, static_cast<std::uint32_t>(length)) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Schema_Bundle* bundle = TheBundle();
  const std::uint8_t selector = data[0];
  const std::size_t split = std::min<std::size_t>(data[1], size - 2);
  const std::uint8_t* bytes = data + 2;
  const std::size_t length = size - 2;
  const std::uint32_t component = json_fuzz::kComponents[(selector >> 3) % 3];
  switch (selector % 5) {
    case 0: {
      Schema_ComponentData* holder = Schema_CreateComponentData();
      if (Merge(Schema_GetComponentDataFields(holder), bytes, length)) {
        // Read back, the text loads; after one more round it no longer
        // changes (the first may drop empty bytes values and repeated
        // singular values).
        std::string text = Text(Schema_Json_DumpComponentData(bundle, component, holder));
        for (int round = 0; round < 2 && !text.empty(); ++round) {
          Schema_ComponentData* again =
              Schema_Json_LoadComponentData(bundle, component, text.c_str());
          if (again == nullptr) __builtin_trap();
          std::string next = Text(Schema_Json_DumpComponentData(bundle, component, again));
          Schema_DestroyComponentData(again);
          if (round == 1 && next != text) __builtin_trap();
          text = std::move(next);
        }
        Schema_ComponentUpdate* update =
            Schema_ConvertComponentDataIntoUpdate(bundle, component, holder, nullptr, nullptr);
        if (update != nullptr) {
          (void)Text(Schema_Json_DumpComponentUpdate(bundle, component, update));
          Schema_DestroyComponentUpdate(update);
        }
      }
      Schema_DestroyComponentData(holder);
      break;
    }
    case 1: {
      Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
      if (Merge(Schema_GetComponentUpdateFields(update), bytes + split, length - split) &&
          Merge(Schema_GetComponentUpdateEvents(update), bytes, split)) {
        for (std::size_t i = 0; i < split && i < 8; ++i) {
          Schema_AddComponentUpdateClearedField(update, bytes[i] % 32 + (bytes[i] >> 5) * 100);
        }
        (void)Text(Schema_Json_DumpComponentUpdate(bundle, component, update));
      }
      Schema_DestroyComponentUpdate(update);
      break;
    }
    case 2: {
      Schema_CommandRequest* request = Schema_CreateCommandRequest();
      if (Merge(Schema_GetCommandRequestObject(request), bytes, length)) {
        (void)Text(Schema_Json_DumpCommandRequest(bundle, json_fuzz::kAll, 1, request));
      }
      Schema_DestroyCommandRequest(request);
      break;
    }
    case 3: {
      Schema_CommandResponse* response = Schema_CreateCommandResponse();
      if (Merge(Schema_GetCommandResponseObject(response), bytes, length)) {
        (void)Text(Schema_Json_DumpCommandResponse(bundle, json_fuzz::kAll, 1, response));
      }
      Schema_DestroyCommandResponse(response);
      break;
    }
    default: {
      const char* type = json_fuzz::kTypes[(selector >> 3) % 2];
      Schema_GenericData* holder = Schema_CreateGenericData();
      Schema_Object* object = Schema_GetGenericDataObject(holder);
      if (Merge(object, bytes, length)) (void)Text(Schema_Json_DumpObject(bundle, type, object));
      Schema_DestroyGenericData(holder);
      break;
    }
  }
  return 0;
}
