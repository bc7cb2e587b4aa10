/*
 * Reads JSON documents into schema objects, following the definitions of a loaded bundle. The
 * public entry points check the outer shape and pass each field to FieldFromJson. FieldFromJson
 * splits option, list and map fields into single values for ValueFromJson, which dispatches to the
 * enum, nested object, entity or primitive readers; nested objects recurse back through
 * ObjectFromJson. Every step records its errors under the current JsonPath in the shared context,
 * goes on, and folds its outcome into one bool. DepthGuard caps the recursion.
 */
#include "schema_lang/json_reader.h"

#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "schema_lang/schema_bundle.h"
#include "schema_lang/symbols.h"

namespace schema::json {
namespace {

// A value's bytes are counted in 32 bits.
constexpr std::size_t kMaxValueBytes = std::numeric_limits<std::uint32_t>::max();
// The number in the text is kMaxValueBytes written out, so the two must change together.
constexpr std::string_view kTooLongMessage = "Value is longer than 4294967295 bytes.";

// Callers must pass a JSON object, because get_ref of the object type throws on anything else.
// Every caller checks is_object first.
const PbioJson* FindMember(const PbioJson& object, std::string_view name) {
  const auto& members = object.get_ref<const PbioJson::object_t&>();
  const auto it = members.find(name);
  return it != members.end() ? &it->second : nullptr;
}

// Returns a reference into the value without copying. It is only called once the value is known to
// be a string.
const usl::string& Text(const PbioJson& value) {
  return value.get_ref<const PbioJson::string_t&>();
}

// Message builders, out of line and cold: the recursive steps then keep no
// message temporaries in their frames, which bounds the stack a nesting level
// takes.

[[gnu::noinline, gnu::cold]] bool Fail(ConversionContext& context, const JsonPath& path,
                                       std::string_view first, std::string_view second = {},
                                       std::string_view third = {}, std::string_view fourth = {},
                                       std::string_view fifth = {}) {
  // Reserving the summed length lets all five parts go in with one allocation. Unused parts are
  // empty views and add nothing.
  std::string message;
  message.reserve(first.size() + second.size() + third.size() + fourth.size() + fifth.size());
  message.append(first).append(second).append(third).append(fourth).append(fifth);
  AddErrorContext(context.errors, path, message);
  return false;
}

// first + the JSON type name of the value + second.
[[gnu::noinline, gnu::cold]] bool FailType(ConversionContext& context, const JsonPath& path,
                                           std::string_view first, const PbioJson& value,
                                           std::string_view second) {
  return Fail(context, path, first, value.type_name(), second);
}

// first + the count in decimal + second.
[[gnu::noinline, gnu::cold]] bool FailCount(ConversionContext& context, const JsonPath& path,
                                            std::string_view first, std::size_t count,
                                            std::string_view second) {
  return Fail(context, path, first, std::to_string(count), second);
}

// first + the field's name + second.
[[gnu::noinline, gnu::cold]] bool FailField(ConversionContext& context, const JsonPath& path,
                                            std::string_view first,
                                            const FieldDefinition& field,
                                            std::string_view second) {
  return Fail(context, path, first, field.name, second);
}

bool ExpectType(ConversionContext& context, const JsonPath& path, bool matches,
                const char* expected, const PbioJson& value) {
  // On a mismatch the message reads, for example, "Expected JSON string type, got number."
  if (matches) [[likely]] return true;
  return Fail(context, path, "Expected JSON ", expected, " type, got ", value.type_name(), ".");
}

// A JSON integer keeps its low bits (two's complement); a floating-point
// number is truncated and held to the type's bounds.
template <class Integer>
Integer IntegerFromJson(const PbioJson& value) {
  // A cast from the stored 64-bit value keeps only the low bits: 4294967296 read as uint32 gives
  // 0, and -1 read as uint32 gives 4294967295.
  if (value.is_number_unsigned()) {
    return static_cast<Integer>(*value.get_ptr<const PbioJson::number_unsigned_t*>());
  }
  if (value.is_number_integer()) {
    return static_cast<Integer>(*value.get_ptr<const PbioJson::number_integer_t*>());
  }
  return SaturatingFromDouble<Integer>(*value.get_ptr<const PbioJson::number_float_t*>());
}

double DoubleFromNumber(const PbioJson& value) {
  if (value.is_number_unsigned()) {
    return static_cast<double>(*value.get_ptr<const PbioJson::number_unsigned_t*>());
  }
  if (value.is_number_integer()) {
    return static_cast<double>(*value.get_ptr<const PbioJson::number_integer_t*>());
  }
  return *value.get_ptr<const PbioJson::number_float_t*>();
}

// "NaN", "Infinity" and "-Infinity", exactly.
std::optional<double> NamedDouble(std::string_view text) {
  // The comparison is exact and case-sensitive, so "nan" or "infinity" are refused.
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::nullopt;
}

// The bytes, copied into the object's arena, as one more value of the field.
void AddCopiedBytes(Schema_Object* object, std::uint32_t field_id, std::string_view bytes) {
  // A zero-length value still needs a valid pointer. The static byte provides one without
  // allocating from the arena.
  static const std::uint8_t kEmpty = 0;
  if (bytes.empty()) {
    Schema_AddBytes(object, field_id, &kEmpty, 0);
    return;
  }
  // The cast cannot truncate, because the string case refuses sizes above kMaxValueBytes before
  // calling here.
  const auto length = static_cast<std::uint32_t>(bytes.size());
  // The bytes are copied into the object's own buffer, so the value does not point into the JSON
  // document, which Load frees when it returns.
  std::uint8_t* buffer = Schema_AllocateBuffer(object, length);
  std::memcpy(buffer, bytes.data(), length);
  Schema_AddBytes(object, field_id, buffer, length);
}

bool FieldsFromJson(ConversionContext& context, const JsonPath& path,
                    const std::vector<FieldDefinition>& fields, const PbioJson& value,
                    Schema_Object* object, const char* missing_prefix) {
  // Every defined field is required. Members the type does not define are never looked at, so
  // extra JSON members are accepted without error.
  bool ok = true;
  for (const FieldDefinition& field : fields) {
    const PbioJson* member = FindMember(value, field.name);
    if (member == nullptr) {
      // A missing field clears ok, but the loop goes on, so one pass reports every missing field.
      ok = FailField(context, path, missing_prefix, field, "'.");
      continue;
    }
    const JsonPath member_path(&path, field.name);
    // Using &= keeps an earlier failure from being overwritten by a later success.
    ok &= FieldFromJson(context, member_path, field, *member, object);
  }
  return ok;
}

bool IsOptionListOrMap(const FieldDefinition& field) {
  return field.is_option || field.is_list || field.is_map;
}

bool EntityIdValue(ConversionContext& context, const JsonPath& path, const PbioJson& value,
                   std::int64_t& id) {
  // The parser's error text is recorded as it is, under the current path.
  Result<std::int64_t> parsed = EntityIdFromJson(Text(value));
  if (!parsed) return Fail(context, path, parsed.Error().message);
  id = parsed.Value();
  return true;
}

// A map field: an array of {"key": ..., "value": ...} entries. Out of line,
// like the primitives: only a map of a nested type recurses through it.
[[gnu::noinline]] bool MapFromJson(ConversionContext& context, const JsonPath& path,
                                   const FieldDefinition& field, const PbioJson& value,
                                   Schema_Object* object) {
  if (!value.is_array()) {
    return FailType(context, path, "JSON value for map field is of type '", value,
                    "', but was expecting an array.");
  }
  bool ok = true;
  std::uint64_t i = 0;
  for (const PbioJson& element : value) {
    const JsonPath element_path(&path, i++);
    // A non-object element yields neither property, so it is reported as missing both.
    const PbioJson* key = element.is_object() ? FindMember(element, "key") : nullptr;
    const PbioJson* item = element.is_object() ? FindMember(element, "value") : nullptr;
    if (key == nullptr) {
      ok = FailField(context, element_path, "JSON value for map field '", field,
                     "' does not contain a \"key\" property.");
    }
    if (item == nullptr) {
      ok = FailField(context, element_path, "JSON value for map field '", field,
                     "' does not contain a \"value\" property.");
    }
    // Both missing properties are reported before the element is skipped.
    if (key == nullptr || item == nullptr) continue;
    // Exactly two members are allowed; {"key":1,"value":2,"x":3} is refused as containing 3
    // entries.
    if (element.size() != 2) {
      ok = Fail(context, element_path, "JSON value for map field '", field.name,
                "' contains ", std::to_string(element.size()), " entries. Expected 2.");
      continue;
    }
    // Each map entry becomes its own object under the field's id, with the key written as field 1
    // and the value as field 2 of that object.
    Schema_Object* entry = Schema_AddObject(object, field.id);
    const JsonPath key_path(&element_path, "key");
    ok &= ValueFromJson(context, key_path, field.key_type, 1, *key, entry);
    const JsonPath value_path(&element_path, "value");
    ok &= ValueFromJson(context, value_path, field.value_type, 2, *item, entry);
  }
  return ok;
}

// One value of a built-in type other than Entity. Out of line: no nesting
// passes through it, so its frame stays off the recursive path.
[[gnu::noinline]] bool PrimitiveFromJson(ConversionContext& context, const JsonPath& path,
                                         std::int32_t primitive, std::uint32_t field_id,
                                         const PbioJson& value, Schema_Object* object) {
  switch (primitive) {
    case kPrimitiveBool:
      if (!ExpectType(context, path, value.is_boolean(), "boolean", value)) return false;
      Schema_AddBool(object, field_id, *value.get_ptr<const PbioJson::boolean_t*>() ? 1 : 0);
      return true;
    case kPrimitiveString:
      if (!ExpectType(context, path, value.is_string(), "string", value)) return false;
      // Only the length is limited, because Schema_AddBytes takes a 32-bit count.
      if (Text(value).size() > kMaxValueBytes) return Fail(context, path, kTooLongMessage);
      AddCopiedBytes(object, field_id, std::string_view(Text(value).data(), Text(value).size()));
      return true;
    case kPrimitiveBytes: {
      if (!ExpectType(context, path, value.is_string(), "string", value)) return false;
      const usl::string& text = Text(value);
      // The capacity comes from the text length alone, so the buffer can be allocated before
      // decoding. It is checked against the 32-bit limit first.
      const std::size_t capacity = Base64DecodedCapacity(text.size());
      if (capacity > kMaxValueBytes) return Fail(context, path, kTooLongMessage);
      // Empty text needs no buffer, because Base64DecodeInto then writes nothing.
      std::uint8_t* buffer =
          capacity != 0 ? Schema_AllocateBuffer(object, static_cast<std::uint32_t>(capacity))
                        : nullptr;
      Result<std::size_t> decoded =
          Base64DecodeInto(std::string_view(text.data(), text.size()), buffer);
      if (!decoded) return Fail(context, path, decoded.Error().message);
      // An empty result adds no value to the field, unlike an empty string, which AddCopiedBytes
      // still records.
      if (decoded.Value() != 0) {
        Schema_AddBytes(object, field_id, buffer, static_cast<std::uint32_t>(decoded.Value()));
      }
      return true;
    }
    case kPrimitiveEntityId: {
      if (!ExpectType(context, path, value.is_string(), "string", value)) return false;
      std::int64_t id = 0;
      if (!EntityIdValue(context, path, value, id)) return false;
      Schema_AddEntityId(object, field_id, id);
      return true;
    }
    case kPrimitiveDouble:
    case kPrimitiveFloat: {
      // JSON has no literal for NaN or infinity, so doubles and floats also accept one of the
      // three named strings.
      if (!value.is_number() && !value.is_string()) {
        return FailType(context, path, "Expected JSON number or string type, got ", value, ".");
      }
      double number = 0;
      if (value.is_string()) {
        const usl::string& text = Text(value);
        const std::optional<double> named =
            NamedDouble(std::string_view(text.data(), text.size()));
        if (!named.has_value()) {
          return Fail(context, path,
                      primitive == kPrimitiveDouble
                          ? "Invalid double value. Should be a JSON number, or the string NaN, "
                            "Infinity or -Infinity."
                          : "Invalid float value. Should be a JSON number, or the string NaN, "
                            "Infinity or -Infinity.");
        }
        number = *named;
      } else {
        number = DoubleFromNumber(value);
      }
      if (primitive == kPrimitiveDouble) {
        Schema_AddDouble(object, field_id, number);
      } else {
        Schema_AddFloat(object, field_id, static_cast<float>(number));
      }
      return true;
    }
    default:
      break;
  }
  // This range test relies on the integer codes running without gaps from kPrimitiveInt32 to
  // kPrimitiveSfixed64.
  if (primitive < kPrimitiveInt32 || primitive > kPrimitiveSfixed64) {
    return true;  // an unresolved type: nothing to add
  }
  // All integer kinds share one type check, then convert to their own width through
  // IntegerFromJson.
  if (!ExpectType(context, path, value.is_number(), "number", value)) return false;
  switch (primitive) {
    case kPrimitiveInt32:
      Schema_AddInt32(object, field_id, IntegerFromJson<std::int32_t>(value));
      break;
    case kPrimitiveInt64:
      Schema_AddInt64(object, field_id, IntegerFromJson<std::int64_t>(value));
      break;
    case kPrimitiveUint32:
      Schema_AddUint32(object, field_id, IntegerFromJson<std::uint32_t>(value));
      break;
    case kPrimitiveUint64:
      Schema_AddUint64(object, field_id, IntegerFromJson<std::uint64_t>(value));
      break;
    // The signed, sint and fixed kinds of one width differ only in the Schema_Add call; the
    // conversion from JSON is the same.
    case kPrimitiveSint32:
      Schema_AddSint32(object, field_id, IntegerFromJson<std::int32_t>(value));
      break;
    case kPrimitiveSint64:
      Schema_AddSint64(object, field_id, IntegerFromJson<std::int64_t>(value));
      break;
    case kPrimitiveFixed32:
      Schema_AddFixed32(object, field_id, IntegerFromJson<std::uint32_t>(value));
      break;
    case kPrimitiveFixed64:
      Schema_AddFixed64(object, field_id, IntegerFromJson<std::uint64_t>(value));
      break;
    case kPrimitiveSfixed32:
      Schema_AddSfixed32(object, field_id, IntegerFromJson<std::int32_t>(value));
      break;
    case kPrimitiveSfixed64:
      Schema_AddSfixed64(object, field_id, IntegerFromJson<std::int64_t>(value));
      break;
    default:
      break;
  }
  return true;
}

// One enumeration value, by its name.
[[gnu::noinline]] bool EnumFromJson(ConversionContext& context, const JsonPath& path,
                                    const EnumDefinition& enumeration, std::uint32_t field_id,
                                    const PbioJson& value, Schema_Object* object) {
  if (!ExpectType(context, path, value.is_string(), "string", value)) return false;
  const usl::string& name = Text(value);
  // A linear search by exact name. What gets stored is the enumerator's value, not its position in
  // the list.
  for (const EnumValueDefinition& enumerator : enumeration.values) {
    if (enumerator.name == std::string_view(name.data(), name.size())) {
      Schema_AddEnum(object, field_id, enumerator.value);
      return true;
    }
  }
  return Fail(context, path, "Enum value '", std::string_view(name.data(), name.size()),
              "' does not exist in enum '", enumeration.qualified_name, "'.");
}

}  // namespace

bool ComponentDataFromJson(ConversionContext& context, const JsonPath& path,
                           const ComponentDefinition& component, const PbioJson& value,
                           Schema_Object* fields) {
  if (!value.is_object()) {
    return FailType(context, path, "JSON component data is of type '", value,
                    "', but was expecting an object.");
  }
  // A component with a data type is read through that type, so the type's field rules and messages
  // apply. Otherwise the component's own fields are read, with the component-specific
  // missing-field message.
  if (component.data_type.type_definition != nullptr) {
    return ObjectFromJson(context, path, *component.data_type.type_definition, value, fields);
  }
  return FieldsFromJson(context, path, component.fields, value, fields,
                        "JSON component data does not contain field '");
}

bool ObjectFromJson(ConversionContext& context, const JsonPath& path, const TypeDefinition& type,
                    const PbioJson& value, Schema_Object* object) {
  if (!value.is_object()) {
    return FailType(context, path, "JSON value is of type '", value,
                    "', but was expecting an object.");
  }
  return FieldsFromJson(context, path, type.fields, value, object,
                        "JSON object does not contain field '");
}

bool ComponentUpdateFromJson(ConversionContext& context, const JsonPath& path,
                             const ComponentDefinition& component, const PbioJson& value,
                             Schema_ComponentUpdate* update) {
  if (!value.is_object()) {
    return FailType(context, path, "JSON component update is of type '", value,
                    "', but was expecting an object.");
  }
  bool ok = true;
  Schema_Object* fields = Schema_GetComponentUpdateFields(update);
  // Unlike data, every field in an update is optional: absent members are skipped without error.
  for (const FieldDefinition& field : ComponentDataFields(component)) {
    const PbioJson* member = FindMember(value, field.name);
    if (member == nullptr) continue;
    const JsonPath member_path(&path, field.name);
    ok &= FieldFromJson(context, member_path, field, *member, fields);
    // An empty array for an option, list or map field also marks that field cleared. Reading an
    // empty array adds no values, so otherwise it could not be told apart from an absent field.
    if (IsOptionListOrMap(field) && member->is_array() && member->empty()) {
      Schema_AddComponentUpdateClearedField(update, field.id);
    }
  }
  Schema_Object* events = Schema_GetComponentUpdateEvents(update);
  for (const EventDefinition& event : component.events) {
    const PbioJson* member = FindMember(value, event.name);
    if (member == nullptr) continue;
    const JsonPath member_path(&path, event.name);
    if (!member->is_array()) {
      ok = FailType(context, member_path, "JSON value for event is of type '", *member,
                    "', but was expecting an array.");
      continue;
    }
    std::uint64_t i = 0;
    for (const PbioJson& element : *member) {
      const JsonPath element_path(&member_path, i++);
      // Each event payload counts as one nesting level. A payload refused for depth adds no
      // object.
      DepthGuard depth(context, element_path);
      if (!depth.entered()) {
        ok = false;
        continue;
      }
      // The payload object is added before the type check. An event with an unresolved type
      // therefore still records one empty payload per element, whatever the element holds.
      Schema_Object* payload = Schema_AddObject(events, event.index);
      if (event.type.type_definition == nullptr) continue;
      ok &= ObjectFromJson(context, element_path, *event.type.type_definition, element, payload);
    }
  }
  return ok;
}

bool EntityFromJson(ConversionContext& context, const JsonPath& path, const PbioJson& value,
                    ComponentTarget target, std::optional<std::int64_t>& entity_id) {
  if (!value.is_object()) {
    target = nullptr;
    return FailType(context, path, "JSON entity is of type '", value,
                    "', but was expecting an object.");
  }
  bool ok = true;
  // Each member is either the reserved __entity_id or a component name. Nothing requires
  // __entity_id to be present.
  for (const auto& [name, member] : value.get_ref<const PbioJson::object_t&>()) {
    const std::string_view key(name.data(), name.size());
    if (key == "__entity_id") {
      const JsonPath id_path(&path, key);
      if (!ExpectType(context, id_path, member.is_string(), "string", member)) {
        ok = false;
        continue;
      }
      std::int64_t id = 0;
      if (EntityIdValue(context, id_path, member, id)) {
        // The id is written only when it parses; otherwise entity_id keeps the value it was passed
        // with.
        entity_id = id;
      } else {
        ok = false;
      }
      continue;
    }
    // Component segments use the bracketed key form, so the component's name appears in brackets
    // before its fields in messages.
    const JsonPath component_path(&path, key, JsonPath::kKey);
    const Found<ComponentDefinition> found = context.bundle.FindComponentByName(key);
    if (!found.found) {
      ok = Fail(context, component_path, "Component '", key, "' not found in schema bundle.");
      continue;
    }
    // target supplies the object for this component id, and the component's data is read into that
    // object.
    Schema_Object* fields = target(found.definition->id);
    ok &= ComponentDataFromJson(context, component_path, *found.definition, member, fields);
  }
  target = nullptr;
  return ok;
}

bool FieldFromJson(ConversionContext& context, const JsonPath& path, const FieldDefinition& field,
                   const PbioJson& value, Schema_Object* object) {
  if (field.is_option) {
    if (!value.is_array()) {
      return FailType(context, path, "JSON value for option field is of type '", value,
                      "', but was expecting an array.");
    }
    // An empty array means the option is absent and adds nothing. [5] adds one value, and [5, 6]
    // is refused as having 2 elements.
    if (value.empty()) return true;
    if (value.size() > 1) {
      return FailCount(context, path, "JSON value for option field has ", value.size(),
                       " elements. Expected 0 or 1 elements.");
    }
    // The single value keeps the option field's own path, with no [0] index.
    return ValueFromJson(context, path, field.value_type, field.id, value.front(), object);
  }
  if (field.is_list) {
    if (!value.is_array()) {
      return FailType(context, path, "JSON value for list field is of type '", value,
                      "', but was expecting an array.");
    }
    bool ok = true;
    std::uint64_t i = 0;
    for (const PbioJson& element : value) {
      const JsonPath element_path(&path, i++);
      // Each element is added under the same field id, in array order. A bad element does not stop
      // the rest from being read.
      ok &= ValueFromJson(context, element_path, field.value_type, field.id, element, object);
    }
    return ok;
  }
  if (field.is_map) return MapFromJson(context, path, field, value, object);
  return ValueFromJson(context, path, field.value_type, field.id, value, object);
}

bool ValueFromJson(ConversionContext& context, const JsonPath& path, const TypeReference& type,
                   std::uint32_t field_id, const PbioJson& value, Schema_Object* object) {
  // The checks run in the order enum, nested type, Entity, then primitive. Only the nested type
  // and Entity branches pass through the depth guard.
  if (type.enum_definition != nullptr) {
    return EnumFromJson(context, path, *type.enum_definition, field_id, value, object);
  }
  if (type.type_definition != nullptr) {
    // The guard comes before Schema_AddObject, so a level refused for depth adds no child object.
    DepthGuard depth(context, path);
    if (!depth.entered()) return false;
    Schema_Object* child = Schema_AddObject(object, field_id);
    return ObjectFromJson(context, path, *type.type_definition, value, child);
  }
  if (type.primitive == kPrimitiveEntity) {
    if (!ExpectType(context, path, value.is_object(), "object", value)) return false;
    DepthGuard depth(context, path);
    if (!depth.entered()) return false;
    Schema_Object* entity = Schema_AddObject(object, field_id);
    // A nested entity's id is still checked, but its value is not stored anywhere.
    std::optional<std::int64_t> ignored;
    return EntityFromJson(
        context, path, value,
        [entity](std::uint32_t component_id) { return Schema_AddObject(entity, component_id); },
        ignored);
  }
  return PrimitiveFromJson(context, path, type.primitive, field_id, value, object);
}

Result<std::int64_t> EntityIdFromJson(std::string_view text) {
  // Leading whitespace (space, and tab through carriage return) and one sign are skipped before
  // the digits.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t first_digit = i;
  // Accumulated as a magnitude so that -2^63 reads; past 2^63 it only
  // remembers the overflow.
  std::uint64_t magnitude = 0;
  bool overflow = false;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // This keeps magnitude * 10 + digit at or below 2^63. After 922337203685477580, a digit 8 is
    // accepted and gives exactly 2^63, while a digit 9 sets overflow.
    if (magnitude > (kLimit - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  const std::string quoted = "Entity ID '" + std::string(text) + "' ";
  // Text with no digits after the optional sign, such as "-" or "abc", gets the format message
  // rather than the range message.
  if (i == first_digit) {
    return ErrorT<>(quoted + "not valid. Should be a numerical value.");
  }
  // -2^63 fits within int64 but is still refused below, as is any negative or zero id. So "-5",
  // "0" and "9223372036854775808" all give the range message, while " 42" gives 42.
  const bool fits = !overflow && (negative || magnitude < kLimit);
  if (!fits || negative || magnitude == 0) {
    return ErrorT<>(quoted +
                    "is outside the range of valid entity IDs. Should be in the range "
                    "[1, 2^63-1].");
  }
  return static_cast<std::int64_t>(magnitude);
}

Result<std::size_t> Base64DecodeInto(std::string_view text, std::uint8_t* out) {
  // 0-63 for the alphabet, 64 for '=', 255 for anything else.
  static constexpr auto kDecode = [] {
    // The table is built once at compile time from the standard base64 alphabet.
    std::array<std::uint8_t, 256> table{};
    table.fill(255);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<std::uint8_t>(alphabet[i])] = i;
    table['='] = 64;
    return table;
  }();
  // Only padded input is accepted: "TQ" is refused, while "TQ==" is read.
  if (text.size() % 4 != 0) {
    return ErrorT<>("base64 string should have a length which is a multiple of 4.");
  }
  std::size_t written = 0;
  std::size_t i = 0;
  std::uint32_t group = 0;
  std::size_t in_group = 0;
  for (; i < text.size(); ++i) {
    const std::uint8_t code = kDecode[static_cast<std::uint8_t>(text[i])];
    // Decoding stops at the first '='; the rest of the text is then checked as padding below.
    if (code == 64) break;
    if (code == 255) return ErrorT<>("base64 string contains invalid character.");
    group = (group << 6) | code;
    // Four 6-bit codes make 24 bits, which are written as three bytes from the high end.
    if (++in_group == 4) {
      out[written++] = static_cast<std::uint8_t>(group >> 16);
      out[written++] = static_cast<std::uint8_t>(group >> 8);
      out[written++] = static_cast<std::uint8_t>(group);
      group = 0;
      in_group = 0;
    }
  }
  if (i == text.size()) return written;
  // At the first '=', with `in_group` characters of an unfinished group.
  switch (in_group) {
    // One character before the padding holds only 6 bits, less than a byte, so it is refused.
    case 1:
      return ErrorT<>("base64 string has an incorrect padding (1 extra '=').");
    case 2:
      // Two characters (12 bits) need two '=' and give one byte. For "TQ==", codes 19 and 16
      // collect into 1232, and 1232 >> 4 = 77 is written.
      if (i + 1 >= text.size() || text[i + 1] != '=') {
        return ErrorT<>("base64 string contains padding before the end.");
      }
      out[written++] = static_cast<std::uint8_t>(group >> 4);
      break;
    case 3:
      // Three characters (18 bits) need one '=' and give two bytes, dropping the 2 spare low bits.
      out[written++] = static_cast<std::uint8_t>(group >> 10);
      out[written++] = static_cast<std::uint8_t>(group >> 2);
      break;
    default:
      break;
  }
  // Any text beyond the expected padding, as in "TQ==AAAA", means a '=' appeared before the end.
  if (i + (4 - in_group) < text.size()) {
    return ErrorT<>("base64 string contains padding before the end.");
  }
  return written;
}

}  // namespace schema::json
