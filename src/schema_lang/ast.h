#pragma once
// The syntax tree of one schema file: what a parser of schema text would
// build, and what the bundle loader (bundle_loader.h) builds from a bundle's
// file message. Plain records; a node owns everything in it. Every node
// begins with its position. The analysis reads the tree and never changes it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "schema_lang/diagnostics.h"

namespace schema::ast {

struct TypeValue;
struct Value;

struct TypeName {
  SourcePosition position;
  std::string name;
};

// A written type: a built-in name, a qualified type or enumeration name, or
// one of "option", "list", "map" with its parameters.
struct TypeReference {
  SourcePosition position;
  std::string name;
  std::vector<TypeName> parameters;
};

// A literal. Numbers are a sign and a magnitude (negative only for a negative
// integer or real); true, false, enumerators and the empty option are
// identifiers. Several members may be set at once.
struct Value {
  SourcePosition position;
  bool negative = false;
  std::optional<double> real;
  std::optional<std::uint64_t> integer;
  std::optional<std::string> string_literal;
  std::optional<std::string> bytes_literal;
  std::optional<std::string> identifier;
  std::unique_ptr<TypeValue> object;  // null when absent
  std::optional<std::vector<Value>> list;
  std::optional<std::vector<std::pair<std::unique_ptr<Value>, std::unique_ptr<Value>>>> map;
};

struct FieldValue {
  SourcePosition position;
  std::optional<std::string> name;
  Value value;
};

struct TypeValue {
  SourcePosition position;
  TypeReference type;  // never has parameters
  std::vector<FieldValue> fields;
};

struct Annotation {
  SourcePosition position;
  TypeValue value;
};

using Annotations = std::vector<Annotation>;

struct Package {
  SourcePosition position;
  std::string name;
  Annotations annotations;
};

struct Import {
  SourcePosition position;
  std::string path;
  Annotations annotations;
};

struct EnumValue {
  SourcePosition position;
  std::string name;
  std::uint64_t value = 0;
  Annotations annotations;
};

struct Enum {
  SourcePosition position;
  std::string name;
  std::vector<EnumValue> values;
  Annotations annotations;
};

struct Field {
  SourcePosition position;
  TypeReference type;
  std::string name;
  std::uint64_t field_id = 0;
  std::optional<std::uint64_t> array_size;  // present for a field array
  bool transient = false;
  Annotations annotations;
  // For a field array: how many fields of the array the bundle carried (a
  // field array arrives expanded, one field message per element). Expansion
  // never makes more elements than this.
  std::uint64_t array_elements_carried = 0;
};

struct Type {
  SourcePosition position;
  std::string name;
  std::vector<std::unique_ptr<Enum>> enums;
  std::vector<std::unique_ptr<Type>> types;
  std::vector<Field> fields;
  Annotations annotations;
};

struct IdDefinition {
  SourcePosition position;
  std::uint64_t id = 0;
};

struct DataDefinition {
  SourcePosition position;
  TypeReference type;
};

struct Event {
  SourcePosition position;
  TypeReference type;
  std::string name;
  std::uint32_t index = 0;
  Annotations annotations;
};

struct Command {
  SourcePosition position;
  TypeReference request_type;
  TypeReference response_type;
  std::string name;
  std::uint32_t index = 0;
  Annotations annotations;
};

struct Component {
  SourcePosition position;
  std::string name;
  std::vector<IdDefinition> ids;
  std::vector<DataDefinition> data;
  std::vector<Field> fields;
  std::vector<Event> events;
  std::vector<Command> commands;
  Annotations annotations;
};

struct LayerWriteSet {
  SourcePosition position;
  std::vector<TypeName> components;
  Annotations annotations;
};

struct Layer {
  SourcePosition position;
  std::string name;
  std::vector<IdDefinition> ids;
  std::vector<LayerWriteSet> write_sets;
  Annotations annotations;
};

struct File {
  SourcePosition position;
  std::vector<Package> packages;
  std::vector<Import> imports;
  std::vector<std::unique_ptr<Enum>> enums;
  std::vector<std::unique_ptr<Type>> types;
  std::vector<Component> components;
  std::vector<Layer> layers;
};

}  // namespace schema::ast
