#pragma once
// The generated protocol message types and their JSON renderers, made from
// the rows of message_table.inc.
//
// A message type is a view: one Schema_Object pointer (a PbioMessage), owning
// nothing and valid as long as the arena holding the object. Build one in a
// fresh arena with CreateOwnedPbioMessage<ToWorker>(), or wrap an existing
// object with PbioMessageWrapAs<ToWorker>(object). Views are passed by value.
// Like the object, a message is used by one thread at a time, reads included.
//
// For a field `x` of number N a type offers, by the field's row:
//   PBIO_FIELD:       x(), has_x(), set_x(v), clear_x()
//   PBIO_REPEATED:    add_x(v), x(i), x_size(), x_list(), clear_x()
//   PBIO_MESSAGE:     x() -> (present, view), has_x(), mutable_x(), clear_x()
//   PBIO_REPEATED_MESSAGE: add_x(), x(i), x_size(), x_list(), clear_x()
//   PBIO_MAP:         add_x_entry(key, v), x_map() (int32 and bytes values),
//                     x_size(), clear_x()
//   PBIO_MAP_MESSAGE: add_x_entry(key) -> value view, x_size(), clear_x()
//   oneof members:    as above, but set_x and mutable_x first clear every
//                     member of the oneof; which_<oneof>() gives the number
//                     of the highest member present, 0 when none.
// Strings read as std::string_view, bytes (and secrets) as PbioByteSpan; both
// point into the message's storage. Set and add keep the caller's pointer.
//
// Renderers: for each layout L, LToJson(message, value) fills a JSON value
// that the caller has set to null: named fields present by their kind under
// their keys, every other field number dumped schema-less, nothing at all ->
// null; a secret shows only its length. Each type also has the JSON library's
// conversion hook, so a message may be assigned to a PbioJson or appended to
// an array directly.

#include <cstdint>
#include <utility>

#include "protocol/accessors.h"
#include "protocol/json.h"
#include "protocol/layout.h"
#include "schema/pbio_message.h"

// The renderers, one per layout.
#define PBIO_LAYOUT(Name) void Name##ToJson(PbioMessage message, PbioJson& value);
#include "protocol/message_table.inc"

namespace pbio_temporary::solvenmark::protocol {

#define PBIO_TYPE(Type, Layout) struct Type;
#include "protocol/message_table.inc"

// The layouts: a view with the accessors of the layout's fields. Accessors
// returning sub-message views are templates so that a layout may name types
// that are defined after it (a batch holds runtime messages, which hold
// batches).
#define PBIO_LAYOUT(Name)                        \
  struct Name##Layout : PbioMessage {            \
    static const PbioLayoutDescriptor kLayout;

#define PBIO_END_LAYOUT(Name) \
  }                           \
  ;

#define PBIO_FIELD(number, name, key, Kind)                                        \
  PbioKind##Kind::Value name() const { return PbioGetField<number, PbioKind##Kind>(*this); } \
  bool has_##name() const { return PbioHasField<number, PbioKind##Kind>(*this); }  \
  void set_##name(PbioKind##Kind::Value value) {                                   \
    PbioSetField<number, PbioKind##Kind>(*this, value);                            \
  }                                                                                \
  void clear_##name() { PbioClearField<number>(*this); }

#define PBIO_REPEATED(number, name, key, Kind)                                           \
  void add_##name(PbioKind##Kind::Value value) {                                         \
    PbioAddField<number, PbioKind##Kind>(*this, value);                                  \
  }                                                                                      \
  PbioKind##Kind::Value name(std::uint32_t index) const {                                \
    return PbioIndexField<number, PbioKind##Kind>(*this, index);                         \
  }                                                                                      \
  std::uint32_t name##_size() const { return PbioGetCountField<number, PbioKind##Kind>(*this); } \
  PbioList<PbioKind##Kind::Value> name##_list() const {                                  \
    return PbioGetListField<number, PbioKind##Kind>(*this);                              \
  }                                                                                      \
  void clear_##name() { PbioClearField<number>(*this); }

#define PBIO_MESSAGE(number, name, key, Type)                             \
  template <class M = Type>                                               \
  std::pair<bool, M> name() const {                                       \
    return PbioGetOptionalObjectField<number, M>(*this);                  \
  }                                                                       \
  bool has_##name() const { return PbioHasObjectField<number>(*this); }   \
  template <class M = Type>                                               \
  M mutable_##name() {                                                    \
    return PbioMutableObjectField<number, M>(*this);                      \
  }                                                                       \
  void clear_##name() { PbioClearField<number>(*this); }

#define PBIO_REPEATED_MESSAGE(number, name, key, Type)                              \
  template <class M = Type>                                                         \
  M add_##name() {                                                                  \
    return PbioAddObjectField<number, M>(*this);                                    \
  }                                                                                 \
  template <class M = Type>                                                         \
  M name(std::uint32_t index) const {                                               \
    return PbioIndexObjectField<number, M>(*this, index);                           \
  }                                                                                 \
  std::uint32_t name##_size() const { return PbioGetObjectCountField<number>(*this); } \
  template <class M = Type>                                                         \
  PbioList<M> name##_list() const {                                                 \
    return PbioGetObjectListField<number, M>(*this);                                \
  }                                                                                 \
  void clear_##name() { PbioClearField<number>(*this); }

#define PBIO_MAP(number, name, key, Kind)                                                \
  void add_##name##_entry(std::uint32_t entry_key, PbioKind##Kind::Value value) {        \
    PbioAddMapEntryField<number, PbioKind##Kind>(*this, entry_key, value);               \
  }                                                                                      \
  PbioUint32Map<PbioKind##Kind::Value> name##_map() const {                              \
    return PbioGetMapField<number, PbioKind##Kind>(*this);                               \
  }                                                                                      \
  std::uint32_t name##_size() const { return PbioGetObjectCountField<number>(*this); }   \
  void clear_##name() { PbioClearField<number>(*this); }

#define PBIO_MAP_MESSAGE(number, name, key, Type)                                      \
  template <class M = Type>                                                            \
  M add_##name##_entry(std::uint32_t entry_key) {                                      \
    return PbioAddMapEntryObjectField<number, M>(*this, entry_key);                    \
  }                                                                                    \
  std::uint32_t name##_size() const { return PbioGetObjectCountField<number>(*this); } \
  void clear_##name() { PbioClearField<number>(*this); }

#define PBIO_ONEOF(oneof) \
  std::uint32_t which_##oneof() const { return PbioWhichOneof(*this, kLayout, #oneof); }

#define PBIO_ONEOF_FIELD(oneof, number, name, key, Kind)                                 \
  PbioKind##Kind::Value name() const { return PbioGetField<number, PbioKind##Kind>(*this); } \
  bool has_##name() const { return PbioHasField<number, PbioKind##Kind>(*this); }        \
  void set_##name(PbioKind##Kind::Value value) {                                         \
    PbioClearOneof(*this, kLayout, #oneof);                                              \
    PbioAddField<number, PbioKind##Kind>(*this, value);                                  \
  }                                                                                      \
  void clear_##name() { PbioClearField<number>(*this); }

#define PBIO_ONEOF_MESSAGE(oneof, number, name, key, Type)              \
  template <class M = Type>                                             \
  std::pair<bool, M> name() const {                                     \
    return PbioGetOptionalObjectField<number, M>(*this);                \
  }                                                                     \
  bool has_##name() const { return PbioHasObjectField<number>(*this); } \
  template <class M = Type>                                             \
  M mutable_##name() {                                                  \
    PbioClearOneof(*this, kLayout, #oneof);                             \
    return PbioAddObjectField<number, M>(*this);                        \
  }                                                                     \
  void clear_##name() { PbioClearField<number>(*this); }

#include "protocol/message_table.inc"

// The message types, with the JSON library's conversion hook (value first,
// message second).
#define PBIO_TYPE(Type, LayoutName)                               \
  struct Type final : LayoutName##Layout {};                      \
  inline void to_json(PbioJson& value, const Type& message) {     \
    value = nullptr;                                              \
    ::LayoutName##ToJson(message, value);                         \
  }
#include "protocol/message_table.inc"

}  // namespace pbio_temporary::solvenmark::protocol

// The text renderings of the table's PBIO_JSON_STRING rows: LToJsonString
// renders the message with LToJson and writes it as compact ASCII-only JSON
// text into `text` (replacing what it held), and returns `text`. The
// envelopes' texts go to the protocol logs; GenericObjectToJsonString (any
// object, every field dumped; no field gives "null") and
// EntityComponentUpdateToJsonString show the schema data that messages carry.
#define PBIO_JSON_STRING(Name) \
  usl::string& Name##ToJsonString(PbioMessage message, usl::string& text);
#include "protocol/message_table.inc"
