#pragma once
// Resolved schema definitions: what the analysis makes of each schema file,
// with every name qualified and every type reference resolved. These records
// are all that a loaded bundle keeps: the index, validation, the JSON
// conversion and the data-into-update conversion read them.
//
// A definition owns what is nested in it; every pointer is non-owning and
// points into the same bundle. The vectors that pointers reach into while the
// analysis still appends (a file's enumerations, types and components, a
// type's nested enumerations, types and fields, an enumeration's values) are
// given their final capacity before their first element is appended, so no
// element moves. Made on the loading thread, read-only afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "schema_lang/diagnostics.h"

namespace schema {

struct ComponentDefinition;
struct EnumDefinition;
struct EnumValueDefinition;
struct FieldDefinition;
struct ResolvedFile;
struct TypeDefinition;
struct TypeValue;
struct Value;

// Primitive type codes; kPrimitiveNone marks a reference that names no
// built-in type.
inline constexpr std::int32_t kPrimitiveNone = 17;

// The resolution of a type name written somewhere: exactly one of a built-in
// type (primitive below 17), an enumeration or a user-defined type, or none
// of them when unresolved.
struct TypeReference {
  SourcePosition position;
  std::int32_t primitive = kPrimitiveNone;
  const EnumDefinition* enum_definition = nullptr;
  const TypeDefinition* type_definition = nullptr;
  bool is_packable = false;

  bool IsResolved() const {
    return primitive != kPrimitiveNone || enum_definition != nullptr ||
           type_definition != nullptr;
  }
};

struct Annotation;

struct ResolvedImport {
  SourcePosition position;
  const ResolvedFile* imported = nullptr;
};

// An owned value that copies deeply (records holding literals are copied
// when a field array is expanded).
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(std::unique_ptr<T> value) : value_(std::move(value)) {}
  Box(const Box& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  T* get() const { return value_.get(); }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_.get(); }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  std::unique_ptr<T> value_;
};

struct BytesValue {
  std::string bytes;
};
struct EntityIdValue {
  std::int64_t id = 0;
};
struct OptionValue {
  Box<Value> value;  // null for an empty option
};
struct ListValue {
  std::vector<Value> values;
};
struct MapValue {
  std::vector<std::pair<Box<Value>, Box<Value>>> entries;
};

// A literal after its type check.
struct Value {
  SourcePosition position;
  std::variant<bool, std::uint32_t, std::uint64_t, std::int32_t, std::int64_t, float, double,
               std::string, BytesValue, EntityIdValue, const EnumValueDefinition*,
               Box<TypeValue>, OptionValue, ListValue, MapValue>
      data;
};

struct FieldValue {
  SourcePosition position;
  const FieldDefinition* field = nullptr;  // into the enclosing TypeValue's fields
  Value value;
};

// A field of a type, or an in-line field of a component. A field array
// stands for field_array_size fields name_i numbered id + i.
struct FieldDefinition {
  std::vector<Annotation> annotations;
  SourcePosition position;
  const TypeDefinition* owner_type = nullptr;
  const ComponentDefinition* owner_component = nullptr;
  std::string name;
  std::uint32_t id = 0;
  bool is_field_array = false;
  std::uint32_t field_array_size = 0;
  bool is_transient = false;
  bool is_option = false;
  bool is_list = false;
  bool is_map = false;
  TypeReference key_type;
  TypeReference value_type;
  // How many elements the bundle carried for a field array (the expansion
  // never makes more).
  std::uint64_t array_elements_carried = 0;
};

// An instance of a user-defined type written as a literal.
struct TypeValue {
  SourcePosition position;
  const TypeDefinition* type = nullptr;
  std::vector<FieldValue> field_values;
  // The type's fields with field arrays expanded, in declaration order: one
  // list per type, shared by every instance of it (an argument's field
  // points into it).
  std::shared_ptr<const std::vector<FieldDefinition>> fields;
};

struct Annotation {
  SourcePosition position;
  TypeValue value;
};

struct EnumValueDefinition {
  std::vector<Annotation> annotations;
  SourcePosition position;
  const EnumDefinition* enum_definition = nullptr;
  std::string name;
  std::uint32_t value = 0;
};

struct EnumDefinition {
  std::vector<Annotation> annotations;
  SourcePosition position;
  const ResolvedFile* file = nullptr;
  const TypeDefinition* outer = nullptr;
  std::string name;
  std::string qualified_name;
  std::vector<EnumValueDefinition> values;
};

struct TypeDefinition {
  std::vector<Annotation> annotations;
  SourcePosition position;
  const ResolvedFile* file = nullptr;
  const TypeDefinition* outer = nullptr;
  std::string name;
  std::string qualified_name;  // empty when the name was refused
  std::vector<EnumDefinition> enums;
  std::vector<TypeDefinition> types;
  std::vector<FieldDefinition> fields;  // field arrays unexpanded
};

struct EventDefinition {
  std::vector<Annotation> annotations;
  SourcePosition position;
  std::string name;
  TypeReference type;
  std::uint32_t index = 0;
};

struct CommandDefinition {
  std::vector<Annotation> annotations;
  SourcePosition position;
  std::string name;
  TypeReference request_type;
  TypeReference response_type;
  std::uint32_t index = 0;
};

struct ComponentDefinition {
  std::vector<Annotation> annotations;
  SourcePosition position;
  const ResolvedFile* file = nullptr;
  std::string name;
  std::string qualified_name;  // empty when the name was refused
  std::uint32_t id = 0;
  TypeReference data_type;  // unresolved when the component lists its own fields
  std::vector<FieldDefinition> fields;
  std::vector<EventDefinition> events;
  std::vector<CommandDefinition> commands;
};

struct ResolvedFile {
  SourcePosition position;
  std::string canonical_path;
  std::string requested_path;
  SourcePosition package_position;
  std::string package;  // "_" when the file has no package declaration
  std::vector<ResolvedImport> imports;
  std::vector<EnumDefinition> enums;
  std::vector<TypeDefinition> types;
  std::vector<ComponentDefinition> components;
};

}  // namespace schema
