/*
 * Builds the resolved definitions of one schema file from its syntax tree in two passes and
 * registers every name, number and index they claim, so that clashes are reported.
 * AnalyseDefinitionsPass runs first: it records enums, types and components, registers their names
 * in the enclosing scope and registers enum values and component ids. AnalyseMembersPass must run
 * afterwards on the same file: it resolves field, event and command types and reserves their names
 * and numbers in each definition's scope. It pairs the tree's lists with the file's vectors by
 * index. Definitions whose registration was refused are marked by an empty qualified name and
 * skipped. The expansion helpers at the end turn field arrays into numbered single fields.
 */
#include "schema_lang/analyse_definitions.h"

#include <string>

#include "schema_lang/describe.h"
#include "schema_lang/type_references.h"

namespace schema {
namespace {

Symbol MakeSymbol(SymbolKind kind, const SourcePosition& position,
                  SymbolDescription description) {
  return Symbol(kind, position, std::move(description));
}

// Registers and reports; true when nothing was refused.
bool Register(const FileContext& context, std::string_view scope_name, std::string_view name,
              Symbol&& symbol, NameStyle style, Diagnostics& diagnostics,
              const SymbolErrorRenderer& renderer) {
  // The symbol is moved into the registry, and the outcome is passed to ReportSymbolError, which
  // turns a refusal into a diagnostic written with the given renderer.
  return ReportSymbolError(RegisterSymbol(context, scope_name, name, std::move(symbol), style),
                           diagnostics, renderer);
}

// Each renderer is a function-local static: it is built on the first call and the same object is
// returned on every call after that.
const SymbolErrorRenderer& ConflictsWith() {
  static const SymbolErrorRenderer renderer(&ConflictsWithMessage);
  return renderer;
}
const SymbolErrorRenderer& ConflictsWithDefinition() {
  static const SymbolErrorRenderer renderer(&ConflictsWithDefinitionMessage);
  return renderer;
}
const SymbolErrorRenderer& AlreadyUsed() {
  static const SymbolErrorRenderer renderer(&AlreadyUsedMessage);
  return renderer;
}

// The name and the number of one single field; `description_context` names
// the definition holding it.
bool RegisterNameAndNumber(const FileContext& context, std::string_view scope_name,
                           const std::shared_ptr<const std::string>& description_context,
                           const SourcePosition& position, std::string_view name,
                           std::uint32_t number, Diagnostics& diagnostics) {
  bool accepted = true;
  // An empty name or a zero number is not registered. Both registrations are attempted, with `&=`,
  // so that a clash on the name still lets a clash on the number be reported.
  if (!name.empty()) {
    accepted &= Register(context, scope_name, name,
                         MakeSymbol(SymbolKind::Reserved, position,
                                    {"field '", std::string(name), "' in ", description_context}),
                         NameStyle::FieldName, diagnostics, ConflictsWith());
  }
  if (number != 0) {
    // The number is registered by its decimal text in the same scope as the names, so field 3
    // claims the key "3" and a second field 3 in that scope is refused.
    std::string text = std::to_string(number);
    Symbol symbol = MakeSymbol(SymbolKind::Reserved, position,
                               {"field number ", text, " in ", description_context});
    accepted &= Register(context, scope_name, text, std::move(symbol), NameStyle::None,
                         diagnostics, ConflictsWithDefinition());
  }
  return accepted;
}

}  // namespace

// --- Pass 1 ----------------------------------------------------------------

bool AnalyseEnum(const FileContext& context, const ast::Enum& node, EnumDefinition& definition,
                 Diagnostics& diagnostics) {
  definition.name = node.name;
  // For example, scope "pkg" and enum "Color" give "pkg.Color", which is also the scope for the
  // enum's values.
  definition.qualified_name = context.scope_name + "." + node.name;
  const std::string description = DescribeDefinition(definition);

  Symbol symbol = MakeSymbol(SymbolKind::UserType, definition.position, description);
  symbol.type.enum_definition = &definition;
  // Enum types are the only definitions in this file whose symbol is marked packable.
  symbol.type.is_packable = true;
  if (!Register(context, context.scope_name, node.name, std::move(symbol), NameStyle::TypeName,
                diagnostics, ConflictsWith())) {
    // When the enum's own name is refused, its values are neither added nor registered.
    return false;
  }
  // The enum's name is also reserved inside its own scope, so a value with the enum's name is
  // reported as a clash with the constructor.
  bool accepted = Register(
      context, definition.qualified_name, node.name,
      MakeSymbol(SymbolKind::Reserved, definition.position, "constructor of " + description),
      NameStyle::None, diagnostics, ConflictsWith());

  // Capacity is reserved before emplace_back so that the vector never reallocates inside the loop.
  // The `&value` stored in each symbol, and `&definition` stored in each value, therefore stay
  // valid.
  definition.values.reserve(node.values.size());
  for (const ast::EnumValue& value_node : node.values) {
    definition.values.emplace_back();
    EnumValueDefinition& value = definition.values.back();
    value.position = value_node.position;
    value.enum_definition = &definition;
    value.name = value_node.name;
    // Each value is registered twice, once by name and once by its number's text. For example, A =
    // 1 followed by B = 1 makes the second "1" be refused with the conflicts-with-definition
    // message.
    value.value = static_cast<std::uint32_t>(value_node.value);

    Symbol by_name = MakeSymbol(SymbolKind::EnumValue, value.position,
                                "value '" + value.name + "' in " + description);
    by_name.enum_value = &value;
    accepted &= Register(context, definition.qualified_name, value.name, std::move(by_name),
                         NameStyle::NoDots, diagnostics, ConflictsWith());
    const std::string number = std::to_string(value.value);
    Symbol by_number = MakeSymbol(SymbolKind::EnumValue, value.position,
                                  "value '" + value.name + " = " + number + "' in " + description);
    by_number.enum_value = &value;
    accepted &= Register(context, definition.qualified_name, number, std::move(by_number),
                         NameStyle::None, diagnostics, ConflictsWithDefinition());
  }
  return accepted;
}

bool AnalyseType(const FileContext& context, const ast::Type& node, TypeDefinition& definition,
                 Diagnostics& diagnostics) {
  definition.name = node.name;
  definition.qualified_name = context.scope_name + "." + node.name;
  const std::string description = DescribeDefinition(definition);

  Symbol symbol = MakeSymbol(SymbolKind::UserType, definition.position, description);
  symbol.type.type_definition = &definition;
  if (!Register(context, context.scope_name, node.name, std::move(symbol), NameStyle::TypeName,
                diagnostics, ConflictsWith())) {
    // An empty qualified name marks the type as refused; AnalyseFields then skips it and its
    // nested types in pass 2.
    definition.qualified_name.clear();
    return false;
  }
  // Nested enums and types are analysed with a context built from this type's qualified name, and
  // the constructor is reserved in that scope.
  const FileContext nested = context.Nested(definition.qualified_name);
  bool accepted = Register(
      nested, nested.scope_name, node.name,
      MakeSymbol(SymbolKind::Reserved, definition.position, "constructor of " + description),
      NameStyle::None, diagnostics, ConflictsWith());

  // Reserving first keeps the addresses of nested definitions stable. Those addresses are stored
  // in symbols by the recursive calls, and each nested definition's `outer` points back here.
  definition.enums.reserve(node.enums.size());
  for (const auto& enum_node : node.enums) {
    definition.enums.emplace_back();
    EnumDefinition& nested_enum = definition.enums.back();
    nested_enum.position = enum_node->position;
    nested_enum.file = definition.file;
    nested_enum.outer = &definition;
    // A nested definition inherits the outer definition's file, and its failure only clears the
    // returned flag; the remaining nested definitions are still analysed.
    accepted &= AnalyseEnum(nested, *enum_node, nested_enum, diagnostics);
  }
  definition.types.reserve(node.types.size());
  for (const auto& type_node : node.types) {
    definition.types.emplace_back();
    TypeDefinition& nested_type = definition.types.back();
    nested_type.position = type_node->position;
    nested_type.file = definition.file;
    nested_type.outer = &definition;
    accepted &= AnalyseType(nested, *type_node, nested_type, diagnostics);
  }
  return accepted;
}

bool AnalyseComponent(const FileContext& context, const ast::Component& node,
                      ComponentDefinition& definition, Diagnostics& diagnostics) {
  definition.name = node.name;
  definition.qualified_name = context.scope_name + "." + node.name;
  const std::string description = DescribeDefinition(definition);

  Symbol symbol = MakeSymbol(SymbolKind::Component, definition.position, description);
  symbol.component = &definition;
  if (!Register(context, context.scope_name, node.name, std::move(symbol), NameStyle::TypeName,
                diagnostics, ConflictsWith())) {
    // Cleared as for types, so AnalyseComponentMembers skips this component in pass 2.
    definition.qualified_name.clear();
    return false;
  }
  bool accepted = Register(
      context, definition.qualified_name, node.name,
      MakeSymbol(SymbolKind::Reserved, definition.position, "constructor of " + description),
      NameStyle::None, diagnostics, ConflictsWith());

  // Every id is registered in the single component-id scope, so the same id used twice, in this or
  // another component, is refused with the already-used message. definition.id keeps the last id
  // in the list; with no ids it is left unchanged.
  for (const ast::IdDefinition& id_node : node.ids) {
    definition.id = static_cast<std::uint32_t>(id_node.id);
    const std::string id = std::to_string(definition.id);
    accepted &= Register(
        context, kComponentIdScope, id,
        MakeSymbol(SymbolKind::Reserved, id_node.position, "ID " + id + " for " + description),
        NameStyle::None, diagnostics, AlreadyUsed());
  }
  return accepted;
}

void AnalyseDefinitionsPass(const FileContext& context, const ast::File& tree, ResolvedFile& file,
                            Diagnostics& diagnostics) {
  // The three vectors are reserved before filling so that the addresses stored in symbols stay
  // valid. Element i of each vector matches element i of the tree's list, which is the pairing
  // AnalyseMembersPass relies on.
  file.enums.reserve(tree.enums.size());
  file.types.reserve(tree.types.size());
  file.components.reserve(tree.components.size());
  for (const auto& node : tree.enums) {
    file.enums.emplace_back();
    EnumDefinition& definition = file.enums.back();
    definition.position = node->position;
    definition.file = &file;
    // Return values are ignored here because every refusal has already been reported through
    // `diagnostics`.
    AnalyseEnum(context, *node, definition, diagnostics);
  }
  for (const auto& node : tree.types) {
    file.types.emplace_back();
    TypeDefinition& definition = file.types.back();
    definition.position = node->position;
    definition.file = &file;
    AnalyseType(context, *node, definition, diagnostics);
  }
  for (const ast::Component& node : tree.components) {
    file.components.emplace_back();
    ComponentDefinition& definition = file.components.back();
    definition.position = node.position;
    definition.file = &file;
    AnalyseComponent(context, node, definition, diagnostics);
  }
}

// --- Pass 2 ----------------------------------------------------------------

void AnalyseFieldType(const Scope& file_scope, std::string_view context_name,
                      const ast::Field& node, FieldDefinition& field, Diagnostics& diagnostics) {
  field.name = node.name;
  field.id = static_cast<std::uint32_t>(node.field_id);
  // Array details are copied only when the tree gives a size; otherwise the field's array members
  // keep their prior values.
  if (node.array_size) {
    field.is_field_array = true;
    field.field_array_size = static_cast<std::uint32_t>(*node.array_size);
    field.array_elements_carried = node.array_elements_carried;
  }
  const ast::TypeReference& type = node.type;
  // The container kind is chosen by the type's name alone. Any other name is treated as a plain
  // type and resolved into value_type.
  field.is_option = type.name == "option";
  field.is_list = type.name == "list";
  field.is_map = type.name == "map";
  field.is_transient = node.transient;

  std::vector<const Symbol*> parameters;
  parameters.reserve(type.parameters.size());
  // Parameter names are looked up relative to `context_name`, the qualified name of the definition
  // holding the field.
  for (const ast::TypeName& parameter : type.parameters) {
    parameters.push_back(&file_scope.Lookup(context_name, parameter.name));
  }
  if (field.is_option || field.is_list) {
    if (parameters.size() == 1) {
      // With a wrong parameter count an error is added and value_type, and key_type for a map, are
      // not resolved.
      ResolveTypeParameter(type.parameters[0], *parameters[0], field.value_type, diagnostics);
    } else {
      AddError(diagnostics, type.position,
               "'" + type.name + "' should have exactly one type parameter.");
    }
  } else if (field.is_map) {
    if (parameters.size() == 2) {
      // For a map, parameter 0 is the key type and parameter 1 the value type.
      ResolveTypeParameter(type.parameters[0], *parameters[0], field.key_type, diagnostics);
      ResolveTypeParameter(type.parameters[1], *parameters[1], field.value_type, diagnostics);
    } else {
      AddError(diagnostics, type.position,
               "'" + type.name + "' should have exactly two type parameters.");
    }
  } else {
    ResolveTypeParameter(type, file_scope.Lookup(context_name, type.name), field.value_type,
                         diagnostics);
  }
  field.position = node.position;
}

bool FieldArrayExpands(const FieldDefinition& field) {
  // The arithmetic is done in 64 bits so that id + size - 1 cannot wrap. For example, id 10 with
  // size 3 uses ids 10 to 12 and passes only if 12 ≤ kMaxFieldNumber. A size of 0 passes but
  // yields no elements.
  const std::uint64_t size = field.field_array_size;
  if (size > kMaxFieldArraySize || size > field.array_elements_carried) return false;
  return size == 0 || std::uint64_t{field.id} + size - 1 <= kMaxFieldNumber;
}

bool RegisterFieldNumber(const FileContext& context, std::string_view scope_name,
                         std::string_view description_context, const FieldDefinition& field,
                         Diagnostics& diagnostics) {
  // Registers only the field's own name and id, without expanding a field array, after wrapping
  // the description in a shared string.
  return RegisterNameAndNumber(context, scope_name,
                               std::make_shared<const std::string>(description_context),
                               field.position, field.name, field.id, diagnostics);
}

bool RegisterField(const FileContext& context, std::string_view scope_name,
                   std::string_view description_context, const FieldDefinition& field,
                   Diagnostics& diagnostics) {
  // Wraps the description once and delegates. Callers that register many fields build one shared
  // string themselves and call the other overload directly.
  return RegisterField(context, scope_name,
                       std::make_shared<const std::string>(description_context), field,
                       diagnostics);
}

bool RegisterField(const FileContext& context, std::string_view scope_name,
                   const std::shared_ptr<const std::string>& description_context,
                   const FieldDefinition& field, Diagnostics& diagnostics) {
  if (!field.is_field_array) {
    return RegisterNameAndNumber(context, scope_name, description_context, field.position,
                                 field.name, field.id, diagnostics);
  }
  // The array's own name is reserved first; if it is refused, no elements are registered.
  if (!Register(context, scope_name, field.name,
                MakeSymbol(SymbolKind::Reserved, field.position,
                           {"field array '", field.name, "' in ", description_context}),
                NameStyle::FieldName, diagnostics, ConflictsWith())) {
    return false;
  }
  // An array that fails FieldArrayExpands reserves only its name here, and ExpandFieldArray later
  // drops it.
  if (!FieldArrayExpands(field)) return true;
  std::string element = field.name + "_";
  const std::size_t stem = element.size();
  // Elements are named stem_i with numbers id + i. For example, "pos" with id 5 and size 3
  // reserves pos_0/5, pos_1/6 and pos_2/7. The buffer is cut back to the stem each time instead of
  // being rebuilt, and registration stops at the first refused element.
  for (std::uint32_t i = 0; i < field.field_array_size; ++i) {
    element.resize(stem);
    element.append(std::to_string(i));
    if (!RegisterNameAndNumber(context, scope_name, description_context, field.position, element,
                               field.id + i, diagnostics)) {
      return false;
    }
  }
  return true;
}

void AnalyseFields(const FileContext& context, const ast::Type& node, TypeDefinition& definition,
                   Diagnostics& diagnostics) {
  if (definition.qualified_name.empty()) return;
  // Nested types are handled before this type's own fields. The loop is bounded by both sizes, so
  // a mismatch between tree and definitions cannot index out of range.
  for (std::size_t i = 0; i < node.types.size() && i < definition.types.size(); ++i) {
    AnalyseFields(context, *node.types[i], definition.types[i], diagnostics);
  }
  // One shared description string serves every field of this type.
  const auto description = std::make_shared<const std::string>(DescribeDefinition(definition));
  definition.fields.reserve(node.fields.size());
  for (const ast::Field& field_node : node.fields) {
    definition.fields.emplace_back();
    FieldDefinition& field = definition.fields.back();
    // Field types resolve against the file scope, relative to this type's qualified name.
    AnalyseFieldType(*context.scope, definition.qualified_name, field_node, field, diagnostics);
    RegisterField(context, definition.qualified_name, description, field, diagnostics);
  }
  // The owner is set once all fields have been added.
  for (FieldDefinition& field : definition.fields) field.owner_type = &definition;
}

void AnalyseComponentMembers(const FileContext& context, const ast::Component& node,
                             ComponentDefinition& definition, Diagnostics& diagnostics) {
  if (definition.qualified_name.empty()) return;
  const std::string& scope_name = definition.qualified_name;
  const std::string description = DescribeDefinition(definition);
  // Using both forms is reported, but analysis goes on: the data type's fields and the in-line
  // fields are both registered below.
  if (!node.data.empty() && !node.fields.empty()) {
    AddError(diagnostics, definition.position,
             "component '" + definition.qualified_name +
                 "' uses both 'data' and in-line field definitions.");
  }

  if (!node.data.empty()) {
    // Only the first data entry is used.
    const ast::TypeReference& data = node.data.front().type;
    if (ResolveTypeReference(data, context.scope->Lookup(scope_name, data.name),
                             definition.data_type, diagnostics)) {
      // The data type's fields are registered in the component's own scope, so an event or command
      // named like a data field clashes. For a data type in this file, AnalyseMembersPass has
      // already filled type->fields before components are analysed.
      if (const TypeDefinition* type = definition.data_type.type_definition) {
        const auto data_context = std::make_shared<const std::string>("data type of " + description);
        for (const FieldDefinition& field : type->fields) {
          RegisterField(context, scope_name, data_context, field, diagnostics);
        }
      } else {
        AddError(diagnostics, definition.data_type.position,
                 "Data type for " + description +
                     " should be a user-defined non-enumeration type.");
      }
    }
  } else {
    // Without a data type, the name Name + "Data" is reserved in the enclosing scope. For example,
    // component "Position" reserves "PositionData", so a user type with that name is refused.
    const std::string data_name = definition.name + "Data";
    const SourcePosition& position =
        node.fields.empty() ? definition.position : node.fields.front().position;
    Register(context, context.scope_name, data_name,
             MakeSymbol(SymbolKind::Reserved, position,
                        "implicit autogenerated data type '" + data_name + "' for " + description),
             NameStyle::None, diagnostics, ConflictsWith());
  }

  const auto field_context = std::make_shared<const std::string>(description);
  definition.fields.reserve(node.fields.size());
  for (const ast::Field& field_node : node.fields) {
    definition.fields.emplace_back();
    FieldDefinition& field = definition.fields.back();
    AnalyseFieldType(*context.scope, scope_name, field_node, field, diagnostics);
    RegisterField(context, scope_name, field_context, field, diagnostics);
  }
  for (FieldDefinition& field : definition.fields) field.owner_component = &definition;

  definition.events.reserve(node.events.size());
  for (const ast::Event& event_node : node.events) {
    const Symbol& type = context.scope->Lookup(scope_name, event_node.type.name);
    definition.events.emplace_back();
    EventDefinition& event = definition.events.back();
    event.position = event_node.position;
    event.name = event_node.name;
    ResolveTypeReference(event_node.type, type, event.type, diagnostics);
    event.index = event_node.index;
    Register(context, scope_name, event.name,
             MakeSymbol(SymbolKind::Reserved, event.position,
                        DescribeDefinition(event) + " in " + description),
             NameStyle::FieldName, diagnostics, ConflictsWith());
    const std::string index = std::to_string(event.index);
    // Indices are registered under a prefixed key, so event 3 does not clash with field number 3
    // or with command 3, while two events with index 3 do.
    Register(context, scope_name, "event " + index,
             MakeSymbol(SymbolKind::Reserved, event.position,
                        "event index " + index + " in " + description),
             NameStyle::None, diagnostics, ConflictsWithDefinition());
  }

  definition.commands.reserve(node.commands.size());
  for (const ast::Command& command_node : node.commands) {
    // Both request and response types are looked up relative to the component's scope before the
    // command is added.
    const Symbol& request = context.scope->Lookup(scope_name, command_node.request_type.name);
    const Symbol& response = context.scope->Lookup(scope_name, command_node.response_type.name);
    definition.commands.emplace_back();
    CommandDefinition& command = definition.commands.back();
    command.position = command_node.position;
    command.name = command_node.name;
    ResolveTypeReference(command_node.request_type, request, command.request_type, diagnostics);
    ResolveTypeReference(command_node.response_type, response, command.response_type,
                         diagnostics);
    command.index = command_node.index;
    Register(context, scope_name, command.name,
             MakeSymbol(SymbolKind::Reserved, command.position,
                        DescribeDefinition(command) + " in " + description),
             NameStyle::FieldName, diagnostics, ConflictsWith());
    const std::string index = std::to_string(command.index);
    // The "command " prefix keeps command indices apart from event indices and field numbers, in
    // the same way as for events.
    Register(context, scope_name, "command " + index,
             MakeSymbol(SymbolKind::Reserved, command.position,
                        "command index " + index + " in " + description),
             NameStyle::None, diagnostics, ConflictsWithDefinition());
  }
}

void AnalyseMembersPass(const FileContext& context, const ast::File& tree, ResolvedFile& file,
                        Diagnostics& diagnostics) {
  // Types are analysed before components so that a component's data type from this file already
  // has its fields when they are registered.
  for (std::size_t i = 0; i < tree.types.size() && i < file.types.size(); ++i) {
    AnalyseFields(context, *tree.types[i], file.types[i], diagnostics);
  }
  for (std::size_t i = 0; i < tree.components.size() && i < file.components.size(); ++i) {
    AnalyseComponentMembers(context, tree.components[i], file.components[i], diagnostics);
  }
}

// --- Field arrays ------------------------------------------------------------

std::vector<FieldDefinition> ExpandFieldArray(const FieldDefinition& field) {
  std::vector<FieldDefinition> fields;
  // A plain field comes back as a one-element copy.
  if (!field.is_field_array) {
    fields.push_back(field);
    return fields;
  }
  // An array that is out of range, or whose size exceeds array_elements_carried, gives an empty
  // vector, so the field disappears from the expansion.
  if (!FieldArrayExpands(field)) return fields;
  fields.reserve(field.field_array_size);
  for (std::uint32_t i = 0; i < field.field_array_size; ++i) {
    // Each element is a copy of the array field with its own name and id and with the array flags
    // cleared, so expanding it again returns it unchanged.
    FieldDefinition element = field;
    element.name = field.name + "_" + std::to_string(i);
    element.id = field.id + i;
    element.is_field_array = false;
    element.field_array_size = 0;
    fields.push_back(std::move(element));
  }
  return fields;
}

std::vector<FieldDefinition> ExpandFieldArrays(const std::vector<FieldDefinition>& fields) {
  // The parts are appended in the input order, so each array's elements stay together, where the
  // array field stood.
  std::vector<FieldDefinition> expanded;
  for (const FieldDefinition& field : fields) {
    std::vector<FieldDefinition> part = ExpandFieldArray(field);
    expanded.insert(expanded.end(), std::make_move_iterator(part.begin()),
                    std::make_move_iterator(part.end()));
  }
  return expanded;
}

}  // namespace schema
