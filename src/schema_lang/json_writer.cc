/*
 * Turns schema objects into JSON, guided by the bundle's resolved definitions. A component's data
 * goes through FieldsToJson, then FieldToJson for each field, then ValueToJson for each value.
 * ValueToJson hands enums and built-in types to leaf helpers, and recurses through ObjectToJson
 * for user types or EntityToJson for nested entities; both recursive paths first pass a
 * DepthGuard. Each step records errors in context.errors and precision or UTF-8 problems in
 * context.warnings, at the path of the value. It then carries on with its siblings and returns
 * true only if it recorded no error itself and no step under it failed.
 */
#include "schema_lang/json_writer.h"

#include <cmath>
#include <iterator>
#include <span>
#include <vector>

#include <utf8.h>

#include "schema_lang/schema_bundle.h"
#include "schema_lang/symbols.h"

namespace schema::json {
namespace {

// The largest integer up to which every integer fits a double exactly, with its 53-bit
// significand; 2^53+1 = 9007199254740993 would already be read back as 9007199254740992.
constexpr std::uint64_t kMaxExactInteger = 9007199254740991ull;  // 2^53-1

// Replaces `out` with an object holding one member per field, in definition order, even for fields
// that hold no value. Because `ok` is combined with &=, a failing field does not stop the later
// ones from being written.
bool FieldsToJson(ConversionContext& context, const JsonPath& path,
                  const std::vector<FieldDefinition>& fields, Schema_Object* object,
                  PbioJson& out) {
  out = PbioJson::object();
  bool ok = true;
  for (const FieldDefinition& field : fields) {
    const JsonPath member(&path, field.name);
    // Indexing creates the member before FieldToJson fills it, so a field that fails still leaves
    // its member in the object.
    ok &= FieldToJson(context, member, field, object,
                      out[usl::string(field.name.data(), field.name.size())]);
  }
  return ok;
}

// Reads the value with the Get or the Index function of its type.
#define WORKER_READ(Name, object, field_id, which)                                         \
  ((which).indexed ? Schema_Index##Name((object), (field_id), (which).index)                \
                   : Schema_Get##Name((object), (field_id)))

// Widens every signed 32- or 64-bit reading to int64, so each one is written as a JSON integer.
template <class Signed>
PbioJson SignedNumber(Signed value) {
  return PbioJson(static_cast<std::int64_t>(value));
}

// JSON has no literals for NaN or the infinities, so those values are written as the strings
// "NaN", "Infinity" and "-Infinity"; every other double is written as a number.
PbioJson FloatingNumber(double value) {
  if (std::isnan(value)) return PbioJson("NaN");
  if (std::isinf(value)) return PbioJson(value > 0 ? "Infinity" : "-Infinity");
  return PbioJson(value);
}

// Message builders, out of line and cold: the recursive steps then keep no
// message temporaries in their frames, which bounds the stack a nesting level
// takes.
[[gnu::noinline, gnu::cold]] bool FailWithNumber(ConversionContext& context,
                                                 const JsonPath& path, std::string_view first,
                                                 std::uint64_t number, std::string_view second) {
  std::string message(first);
  message += std::to_string(number);
  message += second;
  AddErrorContext(context.errors, path, message);
  // Always false, so callers can return it directly or assign it to their `ok`.
  return false;
}

[[gnu::noinline, gnu::cold]] bool FailUnassignedEnum(ConversionContext& context,
                                                     const JsonPath& path,
                                                     const EnumDefinition& enumeration,
                                                     std::uint32_t number) {
  AddErrorContext(context.errors, path,
                  "Enum '" + enumeration.qualified_name + "' has no value assigned to " +
                      std::to_string(number) + ".");
  return false;
}

// Linear search of the enum's values for the stored number; the first match writes its name. If no
// value matches, an error is recorded and `out` is left untouched. For example, values {A=1, B=2}
// with 3 stored give "has no value assigned to 3."
[[gnu::noinline]] bool EnumToJson(ConversionContext& context, const JsonPath& path,
                                  const EnumDefinition& enumeration, std::uint32_t field_id,
                                  WhichValue which, Schema_Object* object, PbioJson& out) {
  const std::uint32_t number = WORKER_READ(Enum, object, field_id, which);
  for (const EnumValueDefinition& value : enumeration.values) {
    if (value.value == number) {
      out = usl::string(value.name.data(), value.name.size());
      return true;
    }
  }
  return FailUnassignedEnum(context, path, enumeration, number);
}

// One value of a built-in type other than Entity. Out of line: no nesting
// passes through it, so its frame stays off the recursive path.
[[gnu::noinline]] bool PrimitiveToJson(ConversionContext& context, const JsonPath& path,
                                       std::int32_t primitive, std::uint32_t field_id,
                                       WhichValue which, Schema_Object* object, PbioJson& out) {
  switch (primitive) {
    case kPrimitiveDouble:
      out = FloatingNumber(WORKER_READ(Double, object, field_id, which));
      return true;
    case kPrimitiveFloat:
      // The float is widened to double exactly, so the number written is the float's own value:
      // 0.1f appears as the double nearest 0.1f, not as 0.1.
      out = FloatingNumber(static_cast<double>(WORKER_READ(Float, object, field_id, which)));
      return true;
    case kPrimitiveInt32:
      out = SignedNumber(WORKER_READ(Int32, object, field_id, which));
      return true;
    case kPrimitiveSint32:
      out = SignedNumber(WORKER_READ(Sint32, object, field_id, which));
      return true;
    case kPrimitiveSfixed32:
      out = SignedNumber(WORKER_READ(Sfixed32, object, field_id, which));
      return true;
    case kPrimitiveUint32:
      // Held as uint64 so the JSON value stays a non-negative integer.
      out = std::uint64_t{WORKER_READ(Uint32, object, field_id, which)};
      return true;
    case kPrimitiveFixed32:
      out = std::uint64_t{WORKER_READ(Fixed32, object, field_id, which)};
      return true;
    case kPrimitiveInt64:
    case kPrimitiveSint64:
    case kPrimitiveSfixed64: {
      // The three signed 64-bit kinds differ only in the read function; writing and warning are
      // shared.
      const std::int64_t value =
          primitive == kPrimitiveInt64    ? WORKER_READ(Int64, object, field_id, which)
          : primitive == kPrimitiveSint64 ? WORKER_READ(Sint64, object, field_id, which)
                                               : WORKER_READ(Sfixed64, object, field_id, which);
      // Precision loss is only a warning: the value is still written as a plain number and the
      // step succeeds.
      WarnSignedPrecision(context, path, value);
      out = value;
      return true;
    }
    case kPrimitiveUint64:
    case kPrimitiveFixed64: {
      const std::uint64_t value = primitive == kPrimitiveUint64
                                      ? WORKER_READ(Uint64, object, field_id, which)
                                      : WORKER_READ(Fixed64, object, field_id, which);
      WarnUnsignedPrecision(context, path, value);
      out = value;
      return true;
    }
    case kPrimitiveBool:
      // The value is read as an integer, so any nonzero stored value becomes true.
      out = WORKER_READ(Bool, object, field_id, which) != 0;
      return true;
    case kPrimitiveString:
    case kPrimitiveBytes: {
      // Strings and bytes are both read through the Bytes functions. Strings are then checked for
      // UTF-8, and bytes are base64-encoded.
      const std::uint8_t* bytes = WORKER_READ(Bytes, object, field_id, which);
      const std::uint32_t length = WORKER_READ(BytesLength, object, field_id, which);
      if (primitive == kPrimitiveString) {
        // Invalid UTF-8 only warns, so this case still returns true, with the invalid sequences
        // replaced.
        out = CheckUtf8String(context, path, bytes, length);
      } else {
        out = Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), length));
      }
      return true;
    }
    case kPrimitiveEntityId: {
      // Written as a decimal string, so every id up to 2^63-1 keeps its exact value. Ids of 0 or
      // below record an error and leave `out` unset.
      const std::int64_t id = WORKER_READ(EntityId, object, field_id, which);
      if (id >= 1) {
        out = usl::string(std::to_string(id));
        return true;
      }
      AddErrorContext(context.errors, path,
                      "Entity ID '" + std::to_string(id) +
                          "' is outside the range of valid entity IDs. Should be in the range "
                          "[1, 2^63-1].");
      return false;
    }
    // Any other primitive code is written as JSON null and counts as success. kPrimitiveEntity
    // never reaches this point from ValueToJson, which handles it earlier.
    default:
      out = nullptr;
      return true;
  }
}

}  // namespace

// Counts the values stored under the field's id, choosing the count function by storage kind.
// Maps, user types and Entity are stored as objects, string and bytes share the bytes count, and
// an unknown primitive counts 0.
std::uint32_t FieldValueCount(const FieldDefinition& field, Schema_Object* object) {
  const std::uint32_t id = field.id;
  const TypeReference& type = field.value_type;
  // Each map entry is one object holding its key and value, so a map's count is its object count,
  // whatever its key and value types.
  if (field.is_map || type.type_definition != nullptr) return Schema_GetObjectCount(object, id);
  if (type.enum_definition != nullptr) return Schema_GetEnumCount(object, id);
  switch (type.primitive) {
    case kPrimitiveDouble: return Schema_GetDoubleCount(object, id);
    case kPrimitiveFloat: return Schema_GetFloatCount(object, id);
    case kPrimitiveInt32: return Schema_GetInt32Count(object, id);
    case kPrimitiveInt64: return Schema_GetInt64Count(object, id);
    case kPrimitiveUint32: return Schema_GetUint32Count(object, id);
    case kPrimitiveUint64: return Schema_GetUint64Count(object, id);
    case kPrimitiveSint32: return Schema_GetSint32Count(object, id);
    case kPrimitiveSint64: return Schema_GetSint64Count(object, id);
    case kPrimitiveFixed32: return Schema_GetFixed32Count(object, id);
    case kPrimitiveFixed64: return Schema_GetFixed64Count(object, id);
    case kPrimitiveSfixed32: return Schema_GetSfixed32Count(object, id);
    case kPrimitiveSfixed64: return Schema_GetSfixed64Count(object, id);
    case kPrimitiveBool: return Schema_GetBoolCount(object, id);
    case kPrimitiveString:
    case kPrimitiveBytes: return Schema_GetBytesCount(object, id);
    case kPrimitiveEntityId: return Schema_GetEntityIdCount(object, id);
    case kPrimitiveEntity: return Schema_GetObjectCount(object, id);
    default: return 0;
  }
}

// A component whose data type names a type is written from that type's fields; otherwise its own
// field list is used.
bool ComponentDataToJson(ConversionContext& context, const JsonPath& path,
                         const ComponentDefinition& component, Schema_Object* fields,
                         PbioJson& out) {
  if (component.data_type.type_definition != nullptr) {
    return ObjectToJson(context, path, *component.data_type.type_definition, fields, out);
  }
  return FieldsToJson(context, path, component.fields, fields, out);
}

bool ObjectToJson(ConversionContext& context, const JsonPath& path, const TypeDefinition& type,
                  Schema_Object* object, PbioJson& out) {
  return FieldsToJson(context, path, type.fields, object, out);
}

// Writes only the fields that hold values in the update or are marked cleared. A cleared option,
// list or map field with no values comes out as an empty array, which tells the reader to clear
// it.
bool ComponentUpdateToJson(ConversionContext& context, const JsonPath& path,
                           const ComponentDefinition& component, Schema_ComponentUpdate* update,
                           PbioJson& out) {
  out = PbioJson::object();
  bool ok = true;
  Schema_Object* fields = Schema_GetComponentUpdateFields(update);
  for (const FieldDefinition& field : ComponentDataFields(component)) {
    if (FieldValueCount(field, fields) == 0 &&
        Schema_IsComponentUpdateFieldCleared(update, field.id) == 0) {
      continue;
    }
    const JsonPath member(&path, field.name);
    ok &= FieldToJson(context, member, field, fields,
                      out[usl::string(field.name.data(), field.name.size())]);
  }
  // Events live in a separate object, keyed by event index. Each event with at least one payload
  // becomes an array member, one element per payload.
  Schema_Object* events = Schema_GetComponentUpdateEvents(update);
  for (const EventDefinition& event : component.events) {
    const std::uint32_t count = Schema_GetObjectCount(events, event.index);
    if (count == 0) continue;
    const JsonPath member(&path, event.name);
    PbioJson payloads = PbioJson::array();
    for (std::uint32_t i = 0; i < count; ++i) {
      const JsonPath element(&member, std::uint64_t{i});
      PbioJson& payload = payloads.emplace_back();
      Schema_Object* object = Schema_IndexObject(events, event.index, i);
      // An event without a type definition writes each payload as an empty object; no depth check
      // or read is done.
      if (event.type.type_definition == nullptr) {
        payload = PbioJson::object();
        continue;
      }
      // When the guard refuses entry, the payload stays as emplaced, the result becomes false, and
      // the next payload is still tried.
      DepthGuard depth(context, element);
      if (!depth.entered()) {
        ok = false;
        continue;
      }
      ok &= ObjectToJson(context, element, *event.type.type_definition, object, payload);
    }
    out[usl::string(event.name.data(), event.name.size())] = std::move(payloads);
  }
  return ok;
}

// Pulls (component id, fields) pairs from `source` until it yields nothing. Each component found
// in the bundle is written under its qualified name; an unknown id records an error and is
// skipped. A given `entity_id` is written as a decimal string, without a range check.
bool EntityToJson(ConversionContext& context, const JsonPath& path,
                  std::optional<std::int64_t> entity_id, ComponentSource source, PbioJson& out) {
  out = PbioJson::object();
  if (entity_id.has_value()) {
    out["__entity_id"] = usl::string(std::to_string(*entity_id));
  }
  bool ok = true;
  while (auto next = source()) {
    const auto [component_id, fields] = *next;
    const Found<ComponentDefinition> found = context.bundle.FindComponentById(component_id);
    if (!found.found) {
      ok = FailWithNumber(context, path, "Component ID ", component_id,
                          " not found in schema bundle.");
      continue;
    }
    const ComponentDefinition& component = *found.definition;
    const JsonPath key(&path, component.qualified_name, JsonPath::kKey);
    ok &= ComponentDataToJson(
        context, key, component, fields,
        out[usl::string(component.qualified_name.data(), component.qualified_name.size())]);
  }
  // Resets the source once it is exhausted, so whatever it captured is released before the result
  // is returned.
  source = nullptr;
  return ok;
}

// Options are checked first, then lists, then maps, then singular fields. An option becomes an
// array of 0 or 1 values; a count of 2 gives "Option field has 2 elements. Expected 0 or 1
// elements." and leaves `[]`.
bool FieldToJson(ConversionContext& context, const JsonPath& path, const FieldDefinition& field,
                 Schema_Object* object, PbioJson& out) {
  if (field.is_option) {
    out = PbioJson::array();
    const std::uint32_t count = FieldValueCount(field, object);
    if (count > 1) {
      return FailWithNumber(context, path, "Option field has ", count,
                            " elements. Expected 0 or 1 elements.");
    }
    if (count == 0) return true;
    // A single option value is read with Get, not Index.
    return ValueToJson(context, path, field.value_type, field.id, WhichValue{}, object,
                       out.emplace_back());
  }
  if (field.is_list) {
    out = PbioJson::array();
    const std::uint32_t count = FieldValueCount(field, object);
    bool ok = true;
    for (std::uint32_t i = 0; i < count; ++i) {
      const JsonPath element(&path, std::uint64_t{i});
      // Each list element has its index as its path segment and is read with Index i.
      ok &= ValueToJson(context, element, field.value_type, field.id, WhichValue{true, i},
                        object, out.emplace_back());
    }
    return ok;
  }
  if (field.is_map) {
    // A map becomes an array of {"key", "value"} objects, not a JSON object, so keys of any type
    // are kept.
    out = PbioJson::array();
    const std::uint32_t count = Schema_GetObjectCount(object, field.id);
    bool ok = true;
    for (std::uint32_t i = 0; i < count; ++i) {
      const JsonPath element(&path, std::uint64_t{i});
      Schema_Object* entry = Schema_IndexObject(object, field.id, i);
      PbioJson& pair = out.emplace_back(PbioJson::object());
      const JsonPath key(&element, "key");
      // Inside an entry object the key is field 1 and the value field 2.
      ok &= ValueToJson(context, key, field.key_type, 1, WhichValue{}, entry, pair["key"]);
      const JsonPath value(&element, "value");
      ok &= ValueToJson(context, value, field.value_type, 2, WhichValue{}, entry, pair["value"]);
    }
    return ok;
  }
  return ValueToJson(context, path, field.value_type, field.id, WhichValue{}, object, out);
}

// Dispatch order is enum, user type, Entity, then other built-in types. Only the user-type and
// Entity branches recurse, and each is guarded by depth before anything is read.
bool ValueToJson(ConversionContext& context, const JsonPath& path, const TypeReference& type,
                 std::uint32_t field_id, WhichValue which, Schema_Object* object, PbioJson& out) {
  if (type.enum_definition != nullptr) {
    return EnumToJson(context, path, *type.enum_definition, field_id, which, object, out);
  }
  if (type.type_definition != nullptr) {
    DepthGuard depth(context, path);
    if (!depth.entered()) return false;
    Schema_Object* value = WORKER_READ(Object, object, field_id, which);
    return ObjectToJson(context, path, *type.type_definition, value, out);
  }
  if (type.primitive == kPrimitiveEntity) {
    DepthGuard depth(context, path);
    if (!depth.entered()) return false;
    Schema_Object* entity = WORKER_READ(Object, object, field_id, which);
    // The nested entity's unique field ids are its component ids; the list is built first and the
    // lambda then hands out one (id, object) pair per call.
    std::vector<std::uint32_t> ids(Schema_GetUniqueFieldIdCount(entity));
    // Skips the call when there are no ids, since an empty vector's data() may be null.
    if (!ids.empty()) Schema_GetUniqueFieldIds(entity, ids.data());
    std::size_t next = 0;
    // Nested entities are written without "__entity_id".
    return EntityToJson(
        context, path, std::nullopt,
        [&ids, &next, entity]() -> std::optional<std::pair<std::uint32_t, Schema_Object*>> {
          if (next == ids.size()) return std::nullopt;
          const std::uint32_t id = ids[next++];
          return std::make_pair(id, Schema_GetObject(entity, id));
        },
        out);
  }
  return PrimitiveToJson(context, path, type.primitive, field_id, which, object, out);
}

#undef WORKER_READ

// Adds a warning only, and only when |value| exceeds 2^53-1: 9007199254740992 warns, while
// -9007199254740991 does not.
void WarnSignedPrecision(ConversionContext& context, const JsonPath& path, std::int64_t value) {
  if (value > static_cast<std::int64_t>(kMaxExactInteger)) {
    AddErrorContext(context.warnings, path,
                    "Storing a number greater than 2^53-1 may lose information in some JSON "
                    "processors.");
  } else if (value < -static_cast<std::int64_t>(kMaxExactInteger)) {
    AddErrorContext(context.warnings, path,
                    "Storing a number less than -2^53+1 may lose information in some JSON "
                    "processors.");
  }
}

void WarnUnsignedPrecision(ConversionContext& context, const JsonPath& path, std::uint64_t value) {
  if (value > kMaxExactInteger) {
    AddErrorContext(context.warnings, path,
                    "Storing a number greater than 2^53-1 may lose information in some JSON "
                    "processors.");
  }
}

usl::string CheckUtf8String(ConversionContext& context, const JsonPath& path,
                            const std::uint8_t* bytes, std::uint32_t length) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), length);
  // Valid text is copied unchanged and gives no warning.
  if (utf8::find_invalid(text.begin(), text.end()) == text.end()) return usl::string(text);
  AddErrorContext(context.warnings, path,
                  "string field contains an invalid UTF-8 code point. Invalid characters will "
                  "be replaced with the UTF-8 replacement character.");
  usl::string replaced;
  // The extra room is only a starting size. Each replacement character takes three bytes, so the
  // string may still grow.
  replaced.reserve(text.size() + 8);
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(replaced));
  return replaced;
}

// Standard padded base64: each 3 bytes become 4 characters, and the output length is (n+2)/3*4.
usl::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  usl::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16) |
                                (std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8) |
                                std::uint32_t{static_cast<std::uint8_t>(bytes[i + 2])};
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += kAlphabet[(group >> 6) & 63];
    text += kAlphabet[group & 63];
  }
  // A tail of 1 or 2 bytes is padded to 4 characters. "M" gives "TQ==" and "Ma" (group 0x4D6100)
  // gives "TWE=".
  const std::size_t left = bytes.size() - i;
  if (left != 0) {
    std::uint32_t group = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16;
    if (left == 2) group |= std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8;
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += left == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    text += '=';
  }
  return text;
}

}  // namespace schema::json
