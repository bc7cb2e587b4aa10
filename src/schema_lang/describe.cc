/*
 * Builds the quoted names that messages use for schema definitions, fields and type references.
 * Each DescribeDefinition overload puts a kind word and the definition's name in quotes through
 * Quoted. DescribeField gets its type text from DescribeFieldType, which spells each element type
 * through DescribeTypeReference.
 */
#include "schema_lang/describe.h"

#include "schema_lang/symbols.h"

namespace schema {
namespace {

// Puts the kind and the name between single quotes, separated by one space; for example ("enum",
// "Color") gives 'enum Color'.
std::string Quoted(const char* kind, const std::string& name) {
  std::string text = "'";
  text.append(kind).append(" ").append(name).append("'");
  return text;
}

}  // namespace

std::string DescribeDefinition(const ComponentDefinition& definition) {
  return Quoted("component", definition.name);
}
std::string DescribeDefinition(const TypeDefinition& definition) {
  return Quoted("type", definition.name);
}
std::string DescribeDefinition(const EnumDefinition& definition) {
  return Quoted("enum", definition.name);
}
std::string DescribeDefinition(const EventDefinition& definition) {
  return Quoted("event", definition.name);
}
std::string DescribeDefinition(const CommandDefinition& definition) {
  return Quoted("command", definition.name);
}

std::string DescribeField(const FieldDefinition& field) {
  std::string text = "'";
  text.append(DescribeFieldType(field)).append(" ").append(field.name).append(" = ");
  text.append(std::to_string(field.id)).append("'");
  return text;
}

std::string DescribeFieldType(const FieldDefinition& field) {
  // The flags are tried in the order option, list, map, so a field with more than one flag set is
  // spelled by the first one.
  if (field.is_option) return "option<" + DescribeTypeReference(field.value_type) + ">";
  if (field.is_list) return "list<" + DescribeTypeReference(field.value_type) + ">";
  if (field.is_map) {
    return "map<" + DescribeTypeReference(field.key_type) + ", " +
           DescribeTypeReference(field.value_type) + ">";
  }
  return DescribeTypeReference(field.value_type);
}

std::string DescribeTypeReference(const TypeReference& reference) {
  // An enum reference wins over a type reference. With neither set, the primitive code names the
  // type.
  if (reference.enum_definition != nullptr) return reference.enum_definition->qualified_name;
  if (reference.type_definition != nullptr) return reference.type_definition->qualified_name;
  return std::string(PrimitiveTypeName(reference.primitive));
}

}  // namespace schema
