#include "protocol/message_json.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "protocol/bytes_to_hex.h"
#include "protocol/unknown_fields_json.h"
#include "schema/fields.h"
#include "schema/scalar_types.h"

namespace {

// The value index that stands for "the last value".
constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();

std::uint32_t ValueCount(Schema_Object* object, std::uint32_t number, PbioFieldKind kind) {
  switch (kind) {
    case PbioFieldKind::kInt32:
    case PbioFieldKind::kUint32:
    case PbioFieldKind::kInt64:
    case PbioFieldKind::kUint64:
    case PbioFieldKind::kBool:
      return pbio::Count<pbio::Uint64Type>(object, number);
    case PbioFieldKind::kFloat:
      return pbio::Count<pbio::FloatType>(object, number);
    case PbioFieldKind::kDouble:
      return pbio::Count<pbio::DoubleType>(object, number);
    case PbioFieldKind::kString:
    case PbioFieldKind::kBytes:
    case PbioFieldKind::kSecret:
      return pbio::GetBytesCount(object, number);
    case PbioFieldKind::kMessage:
      return pbio::GetObjectCount(object, number);
  }
  return 0;
}

template <class T>
typename T::Value Read(Schema_Object* object, std::uint32_t number, std::uint32_t index) {
  return index == kLast ? pbio::Get<T>(object, number) : pbio::Index<T>(object, number, index);
}

// What a rendering shows of a secret: its length, never its bytes.
usl::string RedactedText(std::uint32_t length) {
  usl::string text = "<redacted ";
  text += PbioDecimalKey(length);
  text += length == 1 ? " byte>" : " bytes>";
  return text;
}

// A scalar, string or bytes value: the last one, or the one at `index`.
PbioJson ValueToJson(Schema_Object* object, std::uint32_t number, PbioFieldKind kind,
                     std::uint32_t index, bool in_map) {
  switch (kind) {
    case PbioFieldKind::kInt32:
      return PbioJson(static_cast<std::int64_t>(Read<pbio::Int32Type>(object, number, index)));
    case PbioFieldKind::kUint32:
      return PbioJson(static_cast<std::uint64_t>(Read<pbio::Uint32Type>(object, number, index)));
    case PbioFieldKind::kInt64:
      return PbioJson(Read<pbio::Int64Type>(object, number, index));
    case PbioFieldKind::kUint64:
      return PbioJson(Read<pbio::Uint64Type>(object, number, index));
    case PbioFieldKind::kBool:
      return PbioJson(Read<pbio::BoolType>(object, number, index) != 0);
    case PbioFieldKind::kFloat:
      return PbioJson(static_cast<double>(Read<pbio::FloatType>(object, number, index)));
    case PbioFieldKind::kDouble:
      return PbioJson(Read<pbio::DoubleType>(object, number, index));
    case PbioFieldKind::kString:
    case PbioFieldKind::kBytes:
    case PbioFieldKind::kSecret: {
      const pbio::BytesView bytes = index == kLast ? pbio::GetBytes(object, number)
                                                   : pbio::IndexBytes(object, number, index);
      if (kind == PbioFieldKind::kSecret) return PbioJson(RedactedText(bytes.length));
      if (kind == PbioFieldKind::kString) {
        return PbioJsonText(
            std::string_view(reinterpret_cast<const char*>(bytes.data), bytes.length));
      }
      if (!in_map) return PbioJson(BytesToHexString({bytes.data, bytes.length}));
      PbioJson array = PbioJson::array();
      for (std::uint32_t i = 0; i < bytes.length; ++i) {
        array.push_back(static_cast<std::uint64_t>(bytes.data[i]));
      }
      return array;
    }
    case PbioFieldKind::kMessage:
      break;
  }
  return PbioJson();
}

// A sub-message (several occurrences merged, or the one at `index`) rendered
// one level down.
PbioJson SubMessageToJson(Schema_Object* object, const PbioFieldDescriptor& field,
                          std::uint32_t index, int depth) {
  Schema_Object* const nested = index == kLast ? pbio::GetObject(object, field.number)
                                               : pbio::IndexObject(object, field.number, index);
  PbioJson value;
  PbioRenderMessage(PbioMessageWrap(nested), *field.message, value, depth + 1);
  return value;
}

PbioJson ElementToJson(Schema_Object* object, const PbioFieldDescriptor& field,
                       std::uint32_t index, int depth) {
  if (field.kind == PbioFieldKind::kMessage) return SubMessageToJson(object, field, index, depth);
  return ValueToJson(object, field.number, field.kind, index, /*in_map=*/false);
}

// The value of one map entry (an object `depth` levels down).
PbioJson MapValueToJson(Schema_Object* entry, const PbioFieldDescriptor& field, int depth) {
  if (field.kind != PbioFieldKind::kMessage) {
    return ValueToJson(entry, 2, field.kind, kLast, /*in_map=*/true);
  }
  PbioJson value;
  PbioRenderMessage(PbioMessageWrap(pbio::GetObject(entry, 2)), *field.message, value, depth + 1);
  return value;
}

bool IsMap(const PbioFieldDescriptor& field) {
  return field.label == PbioFieldLabel::kMap || field.label == PbioFieldLabel::kStringMap;
}

// The entry's key as a member name: the decimal id, or the string with
// invalid UTF-8 replaced (so that distinct raw keys that read alike merge
// here, not as duplicate members in the text). None when the entry has none.
std::optional<usl::string> MapKey(Schema_Object* entry, const PbioFieldDescriptor& field) {
  if (field.label == PbioFieldLabel::kMap) {
    if (pbio::Count<pbio::Uint64Type>(entry, 1) == 0) return std::nullopt;
    return PbioDecimalKey(pbio::Get<pbio::Uint32Type>(entry, 1));
  }
  if (pbio::GetBytesCount(entry, 1) == 0) return std::nullopt;
  const pbio::BytesView key = pbio::GetBytes(entry, 1);
  return PbioJsonText(std::string_view(reinterpret_cast<const char*>(key.data), key.length))
      .get<usl::string>();
}

// Complete entries become members (a later key replaces an earlier one);
// every incomplete one is reported, in entry order, in the array member
// "_malformed_entries" -- or, when a string map has a real entry of that
// name, under that name with as many "_" appended as make it free.
PbioJson MapToJson(Schema_Object* object, const PbioFieldDescriptor& field, std::uint32_t count,
                   int depth) {
  PbioJson map = PbioJson::object();
  PbioJson malformed = PbioJson::array();
  for (std::uint32_t i = 0; i < count; ++i) {
    Schema_Object* const entry = pbio::IndexObject(object, field.number, i);
    std::optional<usl::string> key = MapKey(entry, field);
    const bool has_value = ValueCount(entry, 2, field.kind) != 0;
    if (key && has_value) {
      map[std::move(*key)] = MapValueToJson(entry, field, depth + 1);
      continue;
    }
    PbioJson report;
    report["index"] = static_cast<std::uint64_t>(i);
    if (key) report["key"] = std::move(*key);
    if (has_value) report["value"] = MapValueToJson(entry, field, depth + 1);
    malformed.push_back(std::move(report));
  }
  if (!malformed.empty()) {
    usl::string name = "_malformed_entries";
    while (map.contains(name)) name.push_back('_');
    map[name] = std::move(malformed);
  }
  return map;
}

// Whether the field goes down at least one level (a message, or a map, whose
// entries are objects).
bool Descends(const PbioFieldDescriptor& field) {
  return field.kind == PbioFieldKind::kMessage || IsMap(field);
}

void RenderField(Schema_Object* object, const PbioFieldDescriptor& field, PbioJson& value,
                 int depth) {
  const std::uint32_t count = IsMap(field) ? pbio::GetObjectCount(object, field.number)
                                           : ValueCount(object, field.number, field.kind);
  if (count == 0) return;
  PbioJson& member = value[field.json_key];
  // A map's values lie two levels down (entry, then value).
  const int levels = IsMap(field) ? 2 : 1;
  if (Descends(field) && depth + levels > kPbioJsonMaxDepth) {
    member = PbioLengthDelimitedAsHex(object, field.number);
    return;
  }
  switch (field.label) {
    case PbioFieldLabel::kSingular:
      member = ElementToJson(object, field, kLast, depth);
      return;
    case PbioFieldLabel::kRepeated:
      member = PbioJson::array();
      for (std::uint32_t i = 0; i < count; ++i) {
        member.push_back(ElementToJson(object, field, i, depth));
      }
      return;
    case PbioFieldLabel::kMap:
    case PbioFieldLabel::kStringMap:
      member = MapToJson(object, field, count, depth);
      return;
  }
}

}  // namespace

void PbioRenderMessage(PbioMessage message, const PbioLayoutDescriptor& layout, PbioJson& value,
                       int depth) {
  Schema_Object* const object = message.object;
  const PbioFieldDescriptor* const fields = layout.fields;
  for (std::uint32_t i = 0; i < layout.field_count; ++i) {
    RenderField(object, fields[i], value, depth);
  }
  // Every number the layout does not name goes to the schema-less dump.
  PbioFieldIdVector unnamed = PbioGetUniqueFieldIdVector(message);
  std::size_t kept = 0;
  std::uint32_t next_named = 0;
  for (const std::uint32_t id : unnamed) {
    while (next_named < layout.field_count && fields[next_named].number < id) ++next_named;
    if (next_named < layout.field_count && fields[next_named].number == id) continue;
    unnamed[kept++] = id;
  }
  unnamed.resize(kept);
  if (!unnamed.empty()) PbioDumpUnknownFieldsToJson(message, value, unnamed, depth);
}
