/*
 * Checks annotation instances against the schema's types. AnalyseAnnotations turns each annotation
 * node into an Annotation; AnalyseTypeValue resolves the instance's type name in the file scope;
 * AnalyseAnnotationArguments matches the named arguments to that type's fields; and
 * CheckLiteralType checks each literal against a field's written type, recursing into lists, maps,
 * options and nested instances. FieldsOf expands a type's field arrays once and caches the result
 * in expanded_, so all instances of one type share one field vector, and their FieldValue records
 * point into it. A refusal adds an error to the shared diagnostics and checking continues, so one
 * run reports every problem it meets.
 */
#include "schema_lang/annotations.h"

#include <cstdint>
#include <limits>
#include <unordered_set>

#include "schema_lang/analyse_definitions.h"
#include "schema_lang/describe.h"
#include "schema_lang/registration.h"

namespace schema {
namespace {

// The return after the switch covers values outside the four enumerators, which no case catches.
const char* PositionWord(LiteralPosition position) {
  switch (position) {
    case LiteralPosition::Value:
      return "value";
    case LiteralPosition::ListValue:
      return "list value";
    case LiteralPosition::MapKey:
      return "map key";
    case LiteralPosition::MapValue:
      return "map value";
  }
  return "value";
}

// The messages of one literal's check.
struct LiteralMessages {
  // Held by reference, so a LiteralMessages must not outlive the LiteralContext it was built from;
  // CheckLiteralType makes both within the same call.
  const LiteralContext& context;

  // Map keys are checked against the field's key type. Every other position, including list
  // elements and map values, is checked against its value type.
  const TypeReference& Expected() const {
    return context.position == LiteralPosition::MapKey ? context.field->key_type
                                                       : context.field->value_type;
  }
  // At the top level the message describes the whole field type. Inside a list or map it describes
  // only the element, key or value type that the literal had to match.
  std::string TypeText() const {
    return context.position == LiteralPosition::Value ? DescribeFieldType(*context.field)
                                                      : DescribeTypeReference(Expected());
  }
  std::string Ending() const {
    // A field with no owner type ends the text with " in " and nothing after it.
    const TypeDefinition* owner = context.field->owner_type;
    return " for field " + context.field->name + " in " +
           (owner != nullptr ? owner->qualified_name : std::string());
  }
  // "Expected a <word> of type <T> for field <name> in <owner>"
  std::string Stem() const {
    return std::string("Expected a ") + PositionWord(context.position) + " of type " + TypeText() +
           Ending();
  }
  // "<T> for field <name> in <owner>"
  std::string Range() const { return TypeText() + Ending(); }
};

// Negates in unsigned arithmetic before converting, so the one magnitude past the positive limit
// still lands in range. Magnitude 2147483648 with negative gives -2147483648, and
// 9223372036854775808 gives the smallest int64.
std::int64_t SignedFrom(std::uint64_t magnitude, bool negative) {
  return static_cast<std::int64_t>(negative ? std::uint64_t{0} - magnitude : magnitude);
}

}  // namespace

// The first call for a type expands its field arrays and indexes the result by name. Later calls
// return the cached entry. The keys in by_name are views into the strings of the shared vector,
// which stays alive for as long as entry.fields holds it.
const AnnotationChecker::ExpandedFields& AnnotationChecker::FieldsOf(const TypeDefinition& type) {
  auto found = expanded_.find(&type);
  if (found != expanded_.end()) return found->second;
  // The reference stays valid while the vector is built below, because unordered_map keeps its
  // elements in place when other entries are inserted.
  ExpandedFields& entry = expanded_[&type];
  auto fields = std::make_shared<const std::vector<FieldDefinition>>(ExpandFieldArrays(type.fields));
  // A later field with an equal name overwrites the earlier index, so by_name ends up holding the
  // last of them.
  for (std::size_t i = 0; i < fields->size(); ++i) entry.by_name[(*fields)[i].name] = i;
  entry.fields = std::move(fields);
  return entry;
}

void AnnotationChecker::AnalyseAnnotations(std::string_view scope_name,
                                           const ast::Annotations& nodes,
                                           std::vector<Annotation>& annotations) {
  // New annotations are appended after any already present, and the result of each check is
  // ignored. An annotation is kept even when its check reported errors.
  annotations.reserve(annotations.size() + nodes.size());
  for (const ast::Annotation& node : nodes) {
    annotations.emplace_back();
    Annotation& annotation = annotations.back();
    annotation.position = node.position;
    AnalyseTypeValue(scope_name, node.value, annotation.value);
  }
}

bool AnnotationChecker::AnalyseTypeValue(std::string_view scope_name, const ast::TypeValue& node,
                                         TypeValue& value) {
  value.position = node.position;
  // Only a symbol carrying a type definition qualifies. Enumerations, components and unknown names
  // all get the same "not a schema-defined type" error.
  const Symbol& symbol = scope_.Lookup(scope_name, node.type.name);
  if (symbol.type.type_definition != nullptr) {
    value.type = symbol.type.type_definition;
    return AnalyseAnnotationArguments(scope_name, node, value);
  }
  AddError(diagnostics_, node.type.position,
           "'" + node.type.name + "' is not a schema-defined type.");
  return false;
}

bool AnnotationChecker::AnalyseAnnotationArguments(std::string_view scope_name,
                                                   const ast::TypeValue& node, TypeValue& value) {
  const ExpandedFields& expanded = FieldsOf(*value.type);
  // The TypeValue shares the cached vector, so the field_value.field pointers taken below stay
  // valid for as long as the value lives.
  value.fields = expanded.fields;
  const std::vector<FieldDefinition>& fields = *expanded.fields;
  const std::string& type_name = value.type->qualified_name;
  bool accepted = true;
  std::unordered_set<std::string_view> given;
  value.field_values.reserve(node.fields.size());
  for (const ast::FieldValue& argument : node.fields) {
    value.field_values.emplace_back();
    FieldValue& field_value = value.field_values.back();
    field_value.position = argument.position;
    const std::string name = argument.name.value_or(std::string());
    auto indexed = expanded.by_name.find(name);
    field_value.value.position = argument.value.position;
    if (indexed == expanded.by_name.end()) {
      AddError(diagnostics_, argument.position,
               "'" + node.type.name + "' has no field named '" + name + "'.");
      accepted = false;
      // An argument naming no field still has its literal walked with an empty context. Its nested
      // instances are therefore resolved and report their own errors, and no field pointer is set.
      CheckLiteralType(scope_name, argument.value, field_value.value, LiteralContext{});
      continue;
    }
    field_value.field = &fields[indexed->second];
    // The set is keyed by the index map's string_view key, which outlives the local name. A
    // repeated argument is reported, but it is still checked and kept, so field_values can hold
    // two entries for one field.
    if (!given.insert(indexed->first).second) {
      AddError(diagnostics_, argument.position,
               "Multiple values given for field '" + name + "' in '" + type_name + "'.");
      accepted = false;
    }
    accepted &= CheckLiteralType(scope_name, argument.value, field_value.value,
                                 LiteralContext{LiteralPosition::Value, field_value.field});
  }
  // Missing fields are listed one by one only when at least one argument was given. An instance
  // written with no arguments instead gets a single count message. For example, a type with 3
  // fields yields "Expected 3 fields, given only 0 in <type>."
  if (!node.fields.empty()) {
    for (const FieldDefinition& field : fields) {
      if (given.count(field.name) != 0) continue;
      AddError(diagnostics_, node.position,
               "Value missing for field '" + field.name + "' of type '" + DescribeFieldType(field) +
                   "' in '" + type_name + "'.");
      accepted = false;
    }
  } else if (!fields.empty()) {
    AddError(diagnostics_, node.position,
             "Expected " + std::to_string(fields.size()) + " fields, given only 0 in " + type_name +
                 ".");
    accepted = false;
  }
  return accepted;
}

bool AnnotationChecker::CheckLiteralType(std::string_view scope_name, const ast::Value& node,
                                         Value& value, const LiteralContext& context) {
  const FieldDefinition* field = context.field;
  const LiteralMessages messages{context};
  auto refuse = [&](std::string message) {
    AddError(diagnostics_, node.position, std::move(message));
    return false;
  };

  // A list given for a non-list field is refused once, and its elements are then walked with no
  // field. Once an element fails, element_field is dropped, so only the first bad element is
  // reported and the rest are stored unchecked.
  if (node.list) {
    bool accepted = true;
    const FieldDefinition* element_field = field;
    if (field != nullptr && !field->is_list) {
      accepted = refuse(messages.Stem() + ", got a list literal.");
      element_field = nullptr;
    }
    ListValue list;
    list.values.reserve(node.list->size());
    for (const ast::Value& element : *node.list) {
      list.values.emplace_back();
      Value& checked = list.values.back();
      checked.position = element.position;
      const bool ok = CheckLiteralType(scope_name, element, checked,
                                       LiteralContext{LiteralPosition::ListValue, element_field});
      if (element_field != nullptr && !ok) {
        accepted = false;
        element_field = nullptr;
      }
    }
    value.data = std::move(list);
    return accepted;
  }

  // Keys and values are tracked separately, so at most the first bad key and the first bad value
  // are reported for one map.
  if (node.map) {
    bool accepted = true;
    const FieldDefinition* key_field = field;
    const FieldDefinition* value_field = field;
    if (field != nullptr && !field->is_map) {
      accepted = refuse(messages.Stem() + ", got a map literal.");
      key_field = value_field = nullptr;
    }
    MapValue map;
    map.entries.reserve(node.map->size());
    for (const auto& [key_node, value_node] : *node.map) {
      auto key = std::make_unique<Value>();
      auto mapped = std::make_unique<Value>();
      key->position = key_node->position;
      mapped->position = value_node->position;
      if (!CheckLiteralType(scope_name, *key_node, *key,
                            LiteralContext{LiteralPosition::MapKey, key_field}) &&
          key_field != nullptr) {
        accepted = false;
        key_field = nullptr;
      }
      if (!CheckLiteralType(scope_name, *value_node, *mapped,
                            LiteralContext{LiteralPosition::MapValue, value_field}) &&
          value_field != nullptr) {
        accepted = false;
        value_field = nullptr;
      }
      // Each entry takes ownership of its two checked values through Box.
      map.entries.emplace_back(Box<Value>(std::move(key)), Box<Value>(std::move(mapped)));
    }
    value.data = std::move(map);
    return accepted;
  }

  Value* target = &value;
  // For an optional field the payload is stored inside an OptionValue, and target points at its
  // inner value. The code below then writes the payload the same way whether or not the field is
  // optional.
  const bool in_option = field != nullptr && field->is_option;
  if (in_option) {
    auto inner = std::make_unique<Value>();
    inner->position = node.position;
    target = inner.get();
    value.data = OptionValue{Box<Value>(std::move(inner))};
  }

  if (node.object) {
    auto object = std::make_unique<TypeValue>();
    const bool ok = AnalyseTypeValue(scope_name, *node.object, *object);
    // With no field, any instance is stored. With a field, only an instance of exactly the
    // expected type is stored; a mismatched one is dropped after its own check, which adds one
    // more message.
    if (field == nullptr || object->type == messages.Expected().type_definition) {
      target->data = Box<TypeValue>(std::move(object));
      return ok;
    }
    return refuse(messages.Stem() + ".");
  }

  // Lists, maps and instances above were walked even without a field, so that nested instances get
  // resolved. The scalars below need a field to be checked against.
  if (field == nullptr) return true;
  const TypeReference& expected = messages.Expected();

  if (node.identifier) {
    const std::string& identifier = *node.identifier;
    // The empty option replaces the whole OptionValue with an empty one and discards the inner
    // value made above.
    if (identifier == "_") {
      if (in_option) {
        value.data = OptionValue{};
        return true;
      }
      return refuse(messages.Stem() + ", got an empty option.");
    }
    if (identifier == "true" || identifier == "false") {
      if (expected.primitive == kPrimitiveBool) {
        target->data = identifier == "true";
        return true;
      }
      return refuse(messages.Stem() + ", got a bool literal.");
    }
    // An enumeration field needs an identifier that resolves, through the scope, to an enumerator
    // of exactly that enumeration. This is why the message points to the Enum.ValueName form.
    const Symbol& symbol = scope_.Lookup(scope_name, identifier);
    if (expected.enum_definition != nullptr) {
      if (symbol.kind == SymbolKind::EnumValue && symbol.enum_value != nullptr &&
          symbol.enum_value->enum_definition == expected.enum_definition) {
        target->data = symbol.enum_value;
        return true;
      }
      return refuse(messages.Stem() + ". Scoping rules apply, for example Enum.ValueName.");
    }
    // A bare type name given for a field of that type stands for an instance with no field values.
    if (expected.type_definition != nullptr) {
      if (symbol.type.type_definition == expected.type_definition) {
        auto object = std::make_unique<TypeValue>();
        object->position = node.position;
        object->type = expected.type_definition;
        target->data = Box<TypeValue>(std::move(object));
        return true;
      }
      return refuse(messages.Stem() + ".");
    }
    // For any other expected type, the message names what the identifier resolved to.
    return refuse(messages.Stem() + ", got " +
                  (symbol.kind == SymbolKind::EnumValue ? "an " : "a ") +
                  std::string(SymbolKindText(symbol)) + ".");
  }

  if (node.real) {
    const double magnitude = *node.real;
    if (expected.primitive == kPrimitiveFloat) {
      // Magnitudes above this bound are refused as not representable before the narrowing cast.
      if (magnitude > 3.4028234663852886e38) {
        return refuse("Given value not representable for " + messages.Range() + ".");
      }
      const float single = static_cast<float>(magnitude);
      // A non-zero magnitude that narrows below float's smallest normal value is refused, while
      // zero passes. The sign is applied only after both checks, so they work on the magnitude
      // alone.
      if (single > 0 && single < std::numeric_limits<float>::min()) {
        return refuse("Denormal values are not accepted for " + messages.Range() + ".");
      }
      target->data = node.negative ? -single : single;
      return true;
    }
    if (expected.primitive == kPrimitiveDouble) {
      // The same subnormal rule as for float, applied to the magnitude as given.
      if (magnitude > 0 && magnitude < std::numeric_limits<double>::min()) {
        return refuse("Denormal values are not accepted for " + messages.Range() + ".");
      }
      target->data = node.negative ? -magnitude : magnitude;
      return true;
    }
    return refuse(messages.Stem() + ", got a floating point literal.");
  }

  if (node.integer) {
    const std::uint64_t magnitude = *node.integer;
    const bool negative = node.negative;
    constexpr std::uint64_t kInt32Max = 2147483647;
    constexpr std::uint64_t kInt64Max = 9223372036854775807u;
    auto not_representable = [&] {
      return refuse("Given value not representable for " + messages.Range() + ".");
    };
    // An enumeration field takes an integer equal to one of its enumerators' numbers, and the
    // first enumerator with that number is stored. Magnitudes past 32 bits get their own message.
    if (expected.enum_definition != nullptr) {
      if (magnitude > 4294967295u) {
        return refuse("Enum value " + std::to_string(magnitude) + " exceeds 32 bit limit.");
      }
      for (const EnumValueDefinition& enumerator : expected.enum_definition->values) {
        if (enumerator.value == magnitude) {
          target->data = &enumerator;
          return true;
        }
      }
      return refuse(messages.Stem() + ", " + std::to_string(magnitude) +
                    " is not a valid enum value in " + expected.enum_definition->qualified_name +
                    ".");
    }
    switch (expected.primitive) {
      case kPrimitiveUint32:
      case kPrimitiveFixed32:
        // Size is checked before sign, so -5000000000 is reported as not representable rather than
        // as negative.
        if (magnitude > 4294967295u) return not_representable();
        if (negative) {
          return refuse("Negative integer literal value given for " + messages.Range() + ".");
        }
        target->data = static_cast<std::uint32_t>(magnitude);
        return true;
      case kPrimitiveUint64:
      case kPrimitiveFixed64:
        if (negative) {
          return refuse("Negative integer literal value given for " + messages.Range() + ".");
        }
        target->data = magnitude;
        return true;
      case kPrimitiveInt32:
      case kPrimitiveSint32:
      case kPrimitiveSfixed32:
        // A negative literal is allowed one more than the positive limit. Magnitude 2147483648 is
        // accepted only with a minus sign, giving -2147483648; without it, the literal is refused.
        if (magnitude > kInt32Max + (negative ? 1 : 0)) return not_representable();
        target->data = static_cast<std::int32_t>(SignedFrom(magnitude, negative));
        return true;
      case kPrimitiveInt64:
      case kPrimitiveSint64:
      case kPrimitiveSfixed64:
      case kPrimitiveEntityId:
        if (magnitude > kInt64Max + (negative ? 1 : 0)) return not_representable();
        // Entity ids share the int64 range and are stored in the EntityIdValue wrapper instead of
        // as a plain integer.
        if (expected.primitive == kPrimitiveEntityId) {
          target->data = EntityIdValue{SignedFrom(magnitude, negative)};
        } else {
          target->data = SignedFrom(magnitude, negative);
        }
        return true;
      default:
        return refuse(messages.Stem() + ", got an integer literal.");
    }
  }

  // String and bytes literals are accepted only for exactly the matching primitive. The lines
  // below give the mismatch messages.
  if (node.string_literal && expected.primitive == kPrimitiveString) {
    target->data = *node.string_literal;
    return true;
  }
  if (node.bytes_literal && expected.primitive == kPrimitiveBytes) {
    target->data = BytesValue{*node.bytes_literal};
    return true;
  }
  if (node.string_literal) return refuse(messages.Stem() + ", got a string literal.");
  if (node.bytes_literal) return refuse(messages.Stem() + ", got a bytes literal.");
  return false;
}

}  // namespace schema
