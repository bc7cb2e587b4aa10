#pragma once
// The run-time description of a generated message layout: its fields with
// their numbers, JSON keys, kinds and, for message values, the layout of the
// nested message. The descriptors are constants generated from
// message_table.inc (messages.cc); the JSON renderer and the oneof accessors
// read them. Immutable, so any thread may read them.

#include <cstddef>
#include <cstdint>
#include <string_view>

// What one value of a field is, and so how it is stored, counted and
// rendered. Int32 also serves enumerations.
enum class PbioFieldKind : std::uint8_t {
  kInt32,
  kUint32,
  kInt64,
  kUint64,
  kBool,
  kFloat,
  kDouble,
  kString,
  kBytes,
  kSecret,  // bytes that are a credential: rendered as their length only
  kMessage,
};

enum class PbioFieldLabel : std::uint8_t {
  kSingular,  // the last value counts; a message's occurrences are merged
  kRepeated,  // every value, in order
  kMap,       // entry objects {1: uint32 key, 2: value of the field's kind}
  kStringMap, // entry objects {1: string key, 2: value of the field's kind}
};

struct PbioLayoutDescriptor;

struct PbioFieldDescriptor {
  std::uint32_t number;
  const char* json_key;
  PbioFieldKind kind;  // of each value (of a map: of each entry's value)
  PbioFieldLabel label;
  const char* oneof;                    // the oneof's name for its members, else null
  const PbioLayoutDescriptor* message;  // the layout of message values, else null
};

struct PbioLayoutDescriptor {
  const char* name;
  const PbioFieldDescriptor* fields;  // ascending numbers
  std::uint32_t field_count;
};

// Checks a generated field table (terminated by one value-initialised entry):
// numbers from 1 to 2^29 - 1 in strictly ascending order and non-empty keys.
// (A layout for message values is given by the row macros: a scalar row
// naming a message kind does not compile.)
template <std::size_t N>
constexpr bool PbioFieldTableIsValid(const PbioFieldDescriptor (&fields)[N]) {
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const PbioFieldDescriptor& field = fields[i];
    if (field.number == 0 || field.number >= (1u << 29)) return false;
    if (i > 0 && fields[i - 1].number >= field.number) return false;
    if (field.json_key == nullptr || std::string_view(field.json_key).empty()) return false;
  }
  return fields[N - 1].number == 0;
}
