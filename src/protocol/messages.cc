/*
 * Builds every layout from message_table.inc, which is expanded several times under different
 * macro meanings. The first pass makes one constant descriptor array per layout and checks each at
 * compile time. The second pass points each type's kLayout at its array. Later passes make one
 * JSON renderer per layout, and a text writer for each PBIO_JSON_STRING row. The oneof helpers
 * read the same descriptors to find and clear the members of a named oneof.
 */
#include "protocol/messages.h"

#include <iterator>
#include <string_view>

#include "protocol/message_json.h"

// ---------------------------------------------------------------------------
// Field descriptors of every layout, checked at compile time.

namespace pbio_temporary::solvenmark::protocol {
namespace {

// Each layout row opens an array named k<Name>Fields, and every following field row adds one entry
// to it.
#define PBIO_LAYOUT(Name) constexpr PbioFieldDescriptor k##Name##Fields[] = {
#define PBIO_FIELD(number, name, key, Kind) \
  {number, key, PbioFieldKind::k##Kind, PbioFieldLabel::kSingular, nullptr, nullptr},
#define PBIO_REPEATED(number, name, key, Kind) \
  {number, key, PbioFieldKind::k##Kind, PbioFieldLabel::kRepeated, nullptr, nullptr},
// Message rows store the address of the value type's kLayout, which the renderer follows one level
// down.
#define PBIO_MESSAGE(number, name, key, Type) \
  {number, key, PbioFieldKind::kMessage, PbioFieldLabel::kSingular, nullptr, &Type::kLayout},
#define PBIO_REPEATED_MESSAGE(number, name, key, Type) \
  {number, key, PbioFieldKind::kMessage, PbioFieldLabel::kRepeated, nullptr, &Type::kLayout},
#define PBIO_MAP(number, name, key, Kind) \
  {number, key, PbioFieldKind::k##Kind, PbioFieldLabel::kMap, nullptr, nullptr},
#define PBIO_MAP_MESSAGE(number, name, key, Type) \
  {number, key, PbioFieldKind::kMessage, PbioFieldLabel::kMap, nullptr, &Type::kLayout},
// Oneof rows keep the oneof's name as a string literal, and IsMember compares it by content.
#define PBIO_ONEOF_FIELD(oneof, number, name, key, Kind) \
  {number, key, PbioFieldKind::k##Kind, PbioFieldLabel::kSingular, #oneof, nullptr},
#define PBIO_ONEOF_MESSAGE(oneof, number, name, key, Type) \
  {number, key, PbioFieldKind::kMessage, PbioFieldLabel::kSingular, #oneof, &Type::kLayout},
// Closes the array with a value-initialised entry whose number is 0, the terminator
// PbioFieldTableIsValid requires, then checks the table.
#define PBIO_END_LAYOUT(Name)                                            \
  PbioFieldDescriptor{}};                                                \
  static_assert(PbioFieldTableIsValid(k##Name##Fields),                  \
                #Name ": fields must have distinct ascending numbers from 1 " \
                "to 2^29 - 1 and non-empty keys");
#include "protocol/message_table.inc"

}  // namespace

// field_count leaves out the terminator, so three rows plus the terminator give a count of 3.
#define PBIO_LAYOUT(Name)                                       \
  const PbioLayoutDescriptor Name##Layout::kLayout{             \
      #Name, k##Name##Fields, static_cast<std::uint32_t>(std::size(k##Name##Fields) - 1)};
#include "protocol/message_table.inc"

}  // namespace pbio_temporary::solvenmark::protocol

// ---------------------------------------------------------------------------
// Renderers

#define PBIO_LAYOUT(Name)                                                       \
  void Name##ToJson(PbioMessage message, PbioJson& value) {                     \
    PbioRenderMessage(message, pbio_temporary::solvenmark::protocol::Name##Layout::kLayout, \
                      value);                                                   \
  }
#include "protocol/message_table.inc"

// Renders into a fresh null value, then replaces the contents of `text` with its compact text.
#define PBIO_JSON_STRING(Name)                                                \
  usl::string& Name##ToJsonString(PbioMessage message, usl::string& text) {   \
    PbioJson value;                                                           \
    Name##ToJson(message, value);                                             \
    return PbioWriteJsonText(value, text);                                    \
  }
#include "protocol/message_table.inc"

// ---------------------------------------------------------------------------
// Oneofs

namespace {

// A field with a null oneof name is never a member of any oneof.
bool IsMember(const PbioFieldDescriptor& field, const char* oneof) {
  return field.oneof != nullptr && std::string_view(field.oneof) == oneof;
}

// Counts presence the way the renderer's ValueCount does: every integer kind and bool is counted
// as varints through Uint64Type.
bool HoldsValue(Schema_Object* object, const PbioFieldDescriptor& field) {
  switch (field.kind) {
    case PbioFieldKind::kInt32:
    case PbioFieldKind::kUint32:
    case PbioFieldKind::kInt64:
    case PbioFieldKind::kUint64:
    case PbioFieldKind::kBool:
      return pbio::Count<pbio::Uint64Type>(object, field.number) != 0;
    case PbioFieldKind::kFloat:
      return pbio::Count<pbio::FloatType>(object, field.number) != 0;
    case PbioFieldKind::kDouble:
      return pbio::Count<pbio::DoubleType>(object, field.number) != 0;
    case PbioFieldKind::kString:
    case PbioFieldKind::kBytes:
    case PbioFieldKind::kSecret:
      return pbio::GetBytesCount(object, field.number) != 0;
    case PbioFieldKind::kMessage:
      return pbio::GetObjectCount(object, field.number) != 0;
  }
  return false;
}

}  // namespace

// Clears every member of the named oneof and leaves all other fields alone. A name that no field
// carries clears nothing.
void PbioClearOneof(PbioMessage message, const PbioLayoutDescriptor& layout, const char* oneof) {
  for (std::uint32_t i = 0; i < layout.field_count; ++i) {
    const PbioFieldDescriptor& field = layout.fields[i];
    if (IsMember(field, oneof)) pbio::ClearField(message.object, field.number);
  }
}

std::uint32_t PbioWhichOneof(PbioMessage message, const PbioLayoutDescriptor& layout,
                             const char* oneof) {
  // Scans from the last descriptor down. Numbers ascend, so the first member found is the
  // highest-numbered one; if members 3 and 7 are both set, the result is 7.
  for (std::uint32_t i = layout.field_count; i-- > 0;) {
    const PbioFieldDescriptor& field = layout.fields[i];
    if (IsMember(field, oneof) && HoldsValue(message.object, field)) return field.number;
  }
  // The table check rejects field number 0, so 0 can mean that no member is present.
  return 0;
}
