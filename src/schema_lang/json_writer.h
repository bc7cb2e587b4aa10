#pragma once
// Writes schema objects as JSON documents, guided by a bundle's resolved
// definitions: component data, component updates, objects of a type,
// single values and entities. Each step records its errors and warnings in
// the context at its path and returns true when it recorded no error; a
// failing step still lets its siblings run, so one call reports every
// problem. The writer walks the definitions, never the object: values under
// numbers no field has are not written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/function.h"
#include "protocol/json.h"
#include "schema_lang/definitions.h"
#include "schema_lang/json_context.h"
#include "worker_sdk/schema.h"

namespace schema::json {

// Yields (component id, component data fields) per call, nothing when done.
using ComponentSource =
    usl::unique_function<std::optional<std::pair<std::uint32_t, Schema_Object*>>()>;

// Which value of a field a step reads: the field's value (its last, or the
// zero value when absent) or value number `index`.
struct WhichValue {
  bool indexed = false;
  std::uint32_t index = 0;
};

bool ComponentDataToJson(ConversionContext& context, const JsonPath& path,
                         const ComponentDefinition& component, Schema_Object* fields,
                         PbioJson& out);
bool ComponentUpdateToJson(ConversionContext& context, const JsonPath& path,
                           const ComponentDefinition& component, Schema_ComponentUpdate* update,
                           PbioJson& out);
bool ObjectToJson(ConversionContext& context, const JsonPath& path, const TypeDefinition& type,
                  Schema_Object* object, PbioJson& out);
bool EntityToJson(ConversionContext& context, const JsonPath& path,
                  std::optional<std::int64_t> entity_id, ComponentSource source, PbioJson& out);
bool FieldToJson(ConversionContext& context, const JsonPath& path, const FieldDefinition& field,
                 Schema_Object* object, PbioJson& out);
bool ValueToJson(ConversionContext& context, const JsonPath& path, const TypeReference& type,
                 std::uint32_t field_id, WhichValue which, Schema_Object* object, PbioJson& out);

// How many values the object holds for the field.
std::uint32_t FieldValueCount(const FieldDefinition& field, Schema_Object* object);

// Warn, at the path, of 64-bit values beyond +-(2^53-1); the value is kept.
void WarnSignedPrecision(ConversionContext& context, const JsonPath& path, std::int64_t value);
void WarnUnsignedPrecision(ConversionContext& context, const JsonPath& path, std::uint64_t value);
// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD with one
// warning for the string.
usl::string CheckUtf8String(ConversionContext& context, const JsonPath& path,
                            const std::uint8_t* bytes, std::uint32_t length);
// Standard base64 with padding, no line breaks.
usl::string Base64Encode(std::string_view bytes);

}  // namespace schema::json
