#pragma once
// Reads parsed JSON documents into schema objects, guided by a bundle's
// resolved definitions: the reverse of the writer, accepting the forms it
// writes plus any JSON number for numeric fields. Each step records its
// errors in the context at the path of the offending value, goes on with its
// siblings and returns true when it recorded no error; it never warns. The
// reader only adds values: nothing already in the target is cleared, and a
// failed step may have added some values before it gave up.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "foundation/function.h"
#include "foundation/result.h"
#include "protocol/json.h"
#include "schema_lang/definitions.h"
#include "schema_lang/json_context.h"
#include "worker_sdk/schema.h"

namespace schema::json {

// Takes a component id and returns the object its data is read into.
using ComponentTarget = usl::unique_function<Schema_Object*(std::uint32_t)>;

bool ComponentDataFromJson(ConversionContext& context, const JsonPath& path,
                           const ComponentDefinition& component, const PbioJson& value,
                           Schema_Object* fields);
bool ComponentUpdateFromJson(ConversionContext& context, const JsonPath& path,
                             const ComponentDefinition& component, const PbioJson& value,
                             Schema_ComponentUpdate* update);
bool ObjectFromJson(ConversionContext& context, const JsonPath& path, const TypeDefinition& type,
                    const PbioJson& value, Schema_Object* object);
// Sets `entity_id` when the document holds a valid "__entity_id".
bool EntityFromJson(ConversionContext& context, const JsonPath& path, const PbioJson& value,
                    ComponentTarget target, std::optional<std::int64_t>& entity_id);
bool FieldFromJson(ConversionContext& context, const JsonPath& path, const FieldDefinition& field,
                   const PbioJson& value, Schema_Object* object);
// Adds one value to field `field_id`.
bool ValueFromJson(ConversionContext& context, const JsonPath& path, const TypeReference& type,
                   std::uint32_t field_id, const PbioJson& value, Schema_Object* object);

// The decimal id at the start of the text (after white space and a sign,
// trailing characters ignored), or why it is not an entity id.
Result<std::int64_t> EntityIdFromJson(std::string_view text);

// Room Base64DecodeInto needs for a text of that length.
inline std::size_t Base64DecodedCapacity(std::size_t length) { return length / 4 * 3; }
// Decodes standard padded base64 into `out` (Base64DecodedCapacity bytes)
// and gives the number of bytes written, or why the text is not base64.
Result<std::size_t> Base64DecodeInto(std::string_view text, std::uint8_t* out);

// A JSON floating-point number as an integer field's value: truncated toward
// zero and held to the type's bounds (NaN gives 0).
template <class Integer>
Integer SaturatingFromDouble(double value) {
  using Limits = std::numeric_limits<Integer>;
  // Both bounds are powers of two, so exact as doubles: the values in range
  // are those at or above `lower` and below `upper`.
  constexpr double upper = 2.0 * static_cast<double>(Integer{1} << (Limits::digits - 1));
  constexpr double lower = Limits::is_signed ? -upper : 0.0;
  if (std::isnan(value)) return 0;
  const double truncated = std::trunc(value);
  if (truncated >= upper) return Limits::max();
  if (truncated < lower) return Limits::min();
  return static_cast<Integer>(truncated);
}

}  // namespace schema::json
