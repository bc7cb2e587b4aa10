/*
 * Turns complete component data into an update that replaces every field of the component. It
 * walks the component's field ids in declaration order. For each id it takes the data's chunk if
 * there is one. Otherwise it adds an empty chunk for option, list or map fields, or a default
 * value written through a scratch object for singular fields. The chunks become an update with no
 * events. The C entry point validates its inputs, reports failures through the optional callback
 * and hands the update to the caller.
 */
#include "schema_lang/data_into_update.h"

#include <algorithm>
#include <string>

#include "schema/apply_merge.h"
#include "schema/fields.h"
#include "schema/pbio_message.h"
#include "schema_lang/json_context.h"
#include "schema_lang/schema_bundle.h"
#include "worker_sdk/schema.h"

namespace schema {
namespace {

// Passes the stored primitive code unchanged, together with flags telling WriteDefaultFieldValue
// whether the field is an enumeration or a user-defined type.
FieldValueType ValueTypeOf(const TypeReference& type) {
  return FieldValueType{.is_enum = type.enum_definition != nullptr,
                        .is_type = type.type_definition != nullptr,
                        .primitive = static_cast<std::uint32_t>(type.primitive)};
}

}  // namespace

Result<Schema_ComponentUpdate> ConvertComponentDataIntoUpdate(
    const ComponentDefinition& component, Schema_Object* data) {
  // Ascending by id, so each field finds its chunk by binary search whatever
  // order the fields were declared in.
  FieldChunkList chunks;
  if (Result<> extracted = ExtractFieldChunks(PbioMessageWrap(data), chunks); !extracted) {
    return ErrorT<>(
        ComposeErrorMessage("Failed to extract fields from data", extracted.Error().message));
  }
  FieldChunkList output;
  Schema_Object* scratch = nullptr;  // for default values, made on first need
  const auto add_field = [&](const FieldDefinition& field, std::uint32_t id) {
    const auto found = std::lower_bound(
        chunks.begin(), chunks.end(), id,
        [](const FieldChunk& chunk, std::uint32_t wanted) { return chunk.field_id < wanted; });
    if (found != chunks.end() && found->field_id == id) {
      output.push_back(std::move(*found));
    } else if (field.is_option || field.is_list || field.is_map) {
      // An entry with an id but no content clears that field in the update.
      output.emplace_back().field_id = id;  // no content: cleared
    } else {
      // The scratch object is allocated only when a singular field is missing from the data.
      if (scratch == nullptr) scratch = pbio::AllocateObject(data);
      output.push_back(WriteDefaultFieldValue(id, ValueTypeOf(field.value_type), scratch));
    }
  };
  for (const FieldDefinition& field : json::ComponentDataFields(component)) {
    if (!field.is_field_array) {
      add_field(field, field.id);
      continue;
    }
    // Example: a field array with id 5 and size 3 adds ids 5, 6 and 7; a size of 0 adds nothing.
    for (std::uint32_t element = 0; element < field.field_array_size; ++element) {
      add_field(field, field.id + element);
    }
  }
  FieldChunkList no_events;
  Result<Schema_ComponentUpdate> update = BuildComponentUpdateFromChunks(output, no_events);
  if (!update) {
    return ErrorT<>(ComposeErrorMessage("Failed to build the update", update.Error().message));
  }
  // The data is cleared only after the update is built, so any earlier failure leaves its fields
  // as they were.
  pbio::Clear(data);
  return update;
}

}  // namespace schema

WORKER_API Schema_ComponentUpdate* Schema_ConvertComponentDataIntoUpdate(
    const Schema_Bundle* bundle, uint32_t component_id, Schema_ComponentData* data,
    void* user_data, Schema_ErrorCallback* error_callback) {
  const auto fail = [&](const std::string& message) -> Schema_ComponentUpdate* {
    if (error_callback != nullptr) error_callback(user_data, message.c_str());
    return nullptr;
  };
  // Checks run in order: bundle, then component id, then data. A null data with an unknown id
  // therefore reports the id.
  if (bundle == nullptr || bundle->result.has_error || bundle->result.bundle == nullptr) {
    return fail("Schema bundle is invalid.");
  }
  const schema::Found<schema::ComponentDefinition> found =
      bundle->result.bundle->FindComponentById(component_id);
  if (!found.found) {
    return fail("Component ID " + std::to_string(component_id) + " not found in schema bundle.");
  }
  if (data == nullptr) return fail("Component data is NULL.");
  Result<Schema_ComponentUpdate> update =
      schema::ConvertComponentDataIntoUpdate(*found.definition, Schema_GetComponentDataFields(data));
  if (!update) {
    // Copies the message by pointer and length into a std::string, which gives the callback a
    // null-terminated text.
    return fail(std::string(update.Error().message.data(), update.Error().message.size()));
  }
  // The caller owns the returned update.
  return usl::MakeUnique<Schema_ComponentUpdate>(std::move(update).Value()).release();
}
