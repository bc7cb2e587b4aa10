/*
 * Turns one file message of a schema bundle into an ast::File. SchemaBundleAstLoader indexes the
 * bundle's file messages by path when it is constructed, and LoadFile runs a fresh FileConverter
 * over the file asked for. Convert reads the package and imports, then rebuilds the nesting of
 * types from each type's outer name through ResolveOuterType, places enumerations under their
 * outer types, and converts components. Fields, type references, annotations and literal values
 * are read by the helpers those steps call. Problems in the message are added to the converter's
 * diagnostics while conversion carries on, and they are formatted into the result once the whole
 * file has been read.
 */
#include "schema_lang/bundle_loader.h"

#include <cmath>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

#include "protocol/accessors.h"

namespace schema {
namespace {

using Message = Schema_Object*;

// --- Reading the bundle's messages --------------------------------------

template <std::uint32_t N>
bool HasObject(Message message) {
  return pbio::GetObjectCount(message, N) != 0;
}
// The field numbers below 32 holding a length-delimited value (those for
// which HasObject holds), one bit each, from one walk over the entries: a
// message asked about several of its members pays one walk, not a search
// per member.
std::uint32_t ObjectFields(Message message) {
  // Each bit set in the result is a field number that holds an object. For example, entries at 1,
  // 6 and 10 give 2 + 64 + 1024 = 1090.
  std::uint32_t fields = 0;
  for (std::uint64_t i = 0; i < message->count; ++i) {
    PbioFieldEntry* entry = message->entries + i;
    // Numbers of 32 and above are left out, since shifting 1u by that much is undefined. The
    // static_assert in the overload below keeps queries under that limit.
    if (entry->field_id < 32 && PbioEntryValueCount(entry, PbioAccessKind::AccessObject) != 0) {
      fields |= 1u << entry->field_id;
    }
  }
  return fields;
}
template <std::uint32_t N>
bool HasObject(std::uint32_t object_fields) {
  static_assert(N < 32);
  return (object_fields >> N & 1u) != 0;
}
template <std::uint32_t N>
Message GetObject(Message message) {
  return pbio::GetObject(message, N);
}
template <std::uint32_t N>
std::uint32_t ObjectCount(Message message) {
  return pbio::GetObjectCount(message, N);
}
template <std::uint32_t N>
Message IndexObject(Message message, std::uint32_t index) {
  return pbio::IndexObject(message, N, index);
}
template <std::uint32_t N>
bool HasText(Message message) {
  return pbio::GetBytesCount(message, N) != 0;
}
template <std::uint32_t N>
std::string Text(Message message) {
  const pbio::BytesView bytes = pbio::GetBytes(message, N);
  // Absent bytes give an empty string, the same as present bytes of length zero.
  if (bytes.data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes.data), bytes.length);
}
template <std::uint32_t N, class K>
bool Has(Message message) {
  return PbioHasField<N, K>(PbioMessageWrap(message));
}
template <std::uint32_t N, class K>
typename K::Value Get(Message message) {
  return PbioGetField<N, K>(PbioMessageWrap(message));
}

// Names of the bundle's primitive codes 1 to 17.
constexpr const char* kBundlePrimitiveNames[] = {
    "int32",    "int64",    "uint32", "uint64", "sint32", "sint64",   "fixed32", "fixed64",
    "sfixed32", "sfixed64", "bool",   "float",  "double", "string",   "EntityId", "bytes",
    "Entity"};

std::string BundlePrimitiveName(std::int32_t code) {
  // Codes outside 1 to 17 give the empty name. ConvertTypeReference returns that name without a
  // message of its own.
  if (code < 1 || code > 17) return {};
  return kBundlePrimitiveNames[code - 1];
}

// The magnitude of a signed value as unsigned 64-bit.
std::uint64_t Magnitude(std::int64_t value) {
  // Subtracting in unsigned arithmetic avoids overflow at the lowest value. For example,
  // -9223372036854775808 gives 9223372036854775808 and -5 gives 5.
  return value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                   : static_cast<std::uint64_t>(value);
}

// --- One file's conversion -------------------------------------------------

struct OuterEntry {
  // Stays null until ResolveOuterType makes the type's node. The node itself is owned by the tree,
  // not by the entry.
  ast::Type* node = nullptr;
  int level = 0;  // types in the chain down to this one (1 at top level)
  // The qualified name of the enclosing type, or none for a type at the top level.
  std::optional<std::string> outer;
  std::uint64_t visit = 0;  // the resolution that last walked through it
  bool too_deep = false;    // nested more than kMaxNestingDepth levels
};

// Holds the state of one file's conversion: the message, the tree being filled (file_), its path
// and package, the diagnostics, and the outer-type table used to rebuild nesting.
class FileConverter {
 public:
  explicit FileConverter(Message file) : file_message_(file) {}

  Result<> Convert(ast::File& file);

 private:
  SourcePosition PositionOf(Message element) const {
    // A position is read from the element's object at field 1.
    return PositionOf(element, HasObject<1>(element));
  }
  // Without a position object only the file is set, and line and column keep their defaults.
  SourcePosition PositionOf(Message element, bool has_position) const {
    SourcePosition position;
    position.file = path_;
    if (has_position) {
      Message bundle_position = GetObject<1>(element);
      position.line = Get<1, PbioKindUint32>(bundle_position);
      position.column = Get<2, PbioKindUint32>(bundle_position);
    }
    return position;
  }
  void Error(const SourcePosition& position, std::string message) {
    AddError(diagnostics_, position, std::move(message));
  }

  Result<ast::Type*> ResolveOuterType(const std::string& name);
  void CheckQualifiedName(Message definition, const SourcePosition& position,
                          const std::string& outer);
  void ConvertType(Message message, ast::Type& node);
  void ConvertEnum(Message message, ast::Enum& node);
  void ConvertComponent(Message message, ast::Component& node);
  // `object_fields`: ObjectFields(message).
  void ConvertField(Message message, std::uint32_t object_fields, ast::Field& field);
  std::string ConvertTypeReference(Message reference, const SourcePosition& position);
  void ConvertAnnotations(Message definition, ast::Annotations& annotations);
  void ConvertTypeValue(Message message, ast::TypeValue& value, int depth);
  void ConvertValue(Message message, ast::Value& value, int depth);

  Message file_message_;
  ast::File* file_ = nullptr;
  std::string path_;
  std::optional<std::string> package_;
  Diagnostics diagnostics_;
  // Keyed by each type's qualified name (field 3 of a type message).
  std::unordered_map<std::string, OuterEntry, usl::StringHash, std::equal_to<>> outer_types_;
  // Gives each ResolveOuterType call a fresh visit stamp, so entries never need resetting between
  // calls.
  std::uint64_t resolutions_ = 0;
};

Result<> FileConverter::Convert(ast::File& file) {
  file_ = &file;
  // The path at field 1 is copied into every position made for this file.
  path_ = Text<1>(file_message_);
  file.position = SourcePosition{path_, 0, 0};

  // At most one package is read. Without one, package_ stays empty and CheckQualifiedName skips
  // its comparison.
  if (HasObject<2>(file_message_)) {
    Message package = GetObject<2>(file_message_);
    file.packages.push_back(ast::Package{PositionOf(package), Text<2>(package), {}});
    package_ = file.packages.back().name;
  }

  const std::uint32_t import_count = ObjectCount<3>(file_message_);
  file.imports.reserve(import_count);
  for (std::uint32_t i = 0; i < import_count; ++i) {
    Message import = IndexObject<3>(file_message_, i);
    file.imports.push_back(ast::Import{PositionOf(import), Text<2>(import), {}});
  }

  // A first pass records every type's outer name before any node is made, so a type may name an
  // outer type that comes later in the message. A repeated qualified name keeps one entry, whose
  // outer is the last one given.
  const std::uint32_t type_count = ObjectCount<5>(file_message_);
  for (std::uint32_t i = 0; i < type_count; ++i) {
    Message type = IndexObject<5>(file_message_, i);
    OuterEntry& entry = outer_types_[Text<3>(type)];
    std::string outer = Text<5>(type);
    if (outer.empty()) {
      entry.outer.reset();
    } else {
      entry.outer = std::move(outer);
    }
  }
  // A type already made as some other type's outer gets back its existing node here, and only now
  // receives its position and contents.
  for (std::uint32_t i = 0; i < type_count; ++i) {
    Message type = IndexObject<5>(file_message_, i);
    const SourcePosition position = PositionOf(type);
    Result<ast::Type*> node = ResolveOuterType(Text<3>(type));
    if (!node) {
      Error(position, std::string(node.Error().message));
      continue;
    }
    node.Value()->position = position;
    ConvertType(type, *node.Value());
  }

  // Enumerations come after types, so an outer name must be a type of this file. An empty outer
  // puts the enumeration at the top level.
  const std::uint32_t enum_count = ObjectCount<4>(file_message_);
  for (std::uint32_t i = 0; i < enum_count; ++i) {
    Message message = IndexObject<4>(file_message_, i);
    const SourcePosition position = PositionOf(message);
    const std::string outer = Text<5>(message);
    std::vector<std::unique_ptr<ast::Enum>>* list = &file.enums;
    if (!outer.empty()) {
      Result<ast::Type*> node = ResolveOuterType(outer);
      if (!node) {
        Error(position, std::string(node.Error().message));
        continue;
      }
      list = &node.Value()->enums;
    }
    list->push_back(std::make_unique<ast::Enum>());
    ast::Enum& node = *list->back();
    node.position = position;
    ConvertEnum(message, node);
  }

  // Components are only read at the top level and take no outer name.
  const std::uint32_t component_count = ObjectCount<6>(file_message_);
  file.components.reserve(component_count);
  for (std::uint32_t i = 0; i < component_count; ++i) {
    Message message = IndexObject<6>(file_message_, i);
    file.components.emplace_back();
    ast::Component& node = file.components.back();
    node.position = PositionOf(message);
    ConvertComponent(message, node);
  }

  // The result is built from every diagnostic collected during the passes above.
  return FormatDiagnostics(diagnostics_);
}

// Walks up the chain of outer types to a type that already has its node (or
// past the top level), then makes the missing nodes outermost first. A chain
// that loops, names an unknown type or is deeper than kMaxNestingDepth fails
// and makes no node. The walk stops after kMaxNestingDepth steps, so that
// resolving every type of a long chain stays linear.
Result<ast::Type*> FileConverter::ResolveOuterType(const std::string& name) {
  std::vector<OuterEntry*> chain;
  const std::uint64_t visit = ++resolutions_;
  const std::string* current = &name;
  int base_level = 0;
  bool too_deep = false;
  ast::Type* parent = nullptr;
  // For C whose outer is B, whose outer is A at the top level, with nothing made yet: the walk
  // collects C, B and A, then stops at A's missing outer. The loop below then makes A in
  // file_->types at level 1, B inside A at level 2, and C inside B at level 3, and returns C.
  // Resolving B afterwards finds its node and returns at once.
  for (;;) {
    auto found = outer_types_.find(*current);
    // Only entries pushed during this walk carry the current stamp, so meeting one again means the
    // chain loops. For example, A's outer is B and B's outer is A.
    if (found != outer_types_.end() && found->second.visit == visit) {
      return ErrorT<>(std::string_view("Cycle detected when resolving outer type '" + *current +
                                       "'."));
    }
    if (found == outer_types_.end()) {
      return ErrorT<>(std::string_view("Unknown type '" + *current + "'."));
    }
    OuterEntry& entry = found->second;
    if (entry.too_deep) {  // so is whatever lies inside it
      too_deep = true;
      break;
    }
    // A node met part way up fixes the base level, and the new nodes are made inside it.
    if (entry.node != nullptr) {
      if (chain.empty()) return entry.node;
      base_level = entry.level;
      parent = entry.node;
      break;
    }
    entry.visit = visit;
    chain.push_back(&entry);
    if (!entry.outer) break;
    // Stopping once the chain holds kMaxNestingDepth entries with an outer still to follow means
    // the chain is already deeper than allowed.
    if (static_cast<int>(chain.size()) == kMaxNestingDepth) {
      too_deep = true;
      break;
    }
    current = &*entry.outer;
  }
  // The level check also catches a short chain placed under an existing node that is already deep.
  if (too_deep || base_level + static_cast<int>(chain.size()) > kMaxNestingDepth) {
    // Marking the named type makes later resolutions of types inside it stop at the too_deep check
    // without walking further.
    if (!chain.empty()) chain.front()->too_deep = true;
    return ErrorT<>(std::string_view("Type '" + name + "' is nested more than " +
                                     std::to_string(kMaxNestingDepth) + " levels deep."));
  }
  int level = base_level;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto& types = parent != nullptr ? parent->types : file_->types;
    types.push_back(std::make_unique<ast::Type>());
    parent = types.back().get();
    (*it)->node = parent;
    (*it)->level = ++level;
  }
  return parent;
}

// The expected name is the outer type's name, or the package when there is no outer, joined by a
// dot to the short name at field 4. It is compared with the qualified name at field 3. For
// example, package "a.b" and name "T" expect "a.b.T".
void FileConverter::CheckQualifiedName(Message definition, const SourcePosition& position,
                                       const std::string& outer) {
  std::string expected;
  if (!outer.empty()) {
    expected = outer;
  } else if (package_) {
    expected = *package_;
  } else {
    // Without a package there is nothing to compare against; the analysis
    // reports the missing package.
    return;
  }
  expected.push_back('.');
  expected.append(Text<4>(definition));
  std::string qualified = Text<3>(definition);
  if (qualified != expected) {
    Error(position, "qualified name '" + qualified + "' in definition does not match expected '" +
                        expected + "'.");
  }
}

void FileConverter::ConvertType(Message message, ast::Type& node) {
  ConvertAnnotations(message, node.annotations);
  // Types and enumerations take their outer name from field 5. Components pass none, so only the
  // package is used for them.
  CheckQualifiedName(message, node.position, Text<5>(message));
  node.name = Text<4>(message);

  const std::uint32_t field_count = ObjectCount<6>(message);
  // The elements of a field array become one field, so this may be more
  // room than needed, never less.
  node.fields.reserve(field_count);
  // Array name -> the field that stands for the array.
  std::unordered_map<std::string, std::size_t, usl::StringHash, std::equal_to<>> arrays;
  // A field array arrives as one field message per element, and each carries object 10 with the
  // array's name. The first element makes the field, and ConvertField sets its count to 1; each
  // later element only adds to that count. Three element messages for xs give one field with
  // array_elements_carried 3, and the later elements' own numbers and types are not read.
  for (std::uint32_t i = 0; i < field_count; ++i) {
    Message field = IndexObject<6>(message, i);
    const std::uint32_t object_fields = ObjectFields(field);
    if (HasObject<10>(object_fields)) {
      // Only fields carrying an array object are keyed here, so a plain field that happens to
      // share an array's name stays separate.
      auto [it, inserted] = arrays.try_emplace(Text<1>(GetObject<10>(field)), node.fields.size());
      if (!inserted) {
        ++node.fields[it->second].array_elements_carried;
        continue;
      }
    }
    node.fields.emplace_back();
    ast::Field& converted = node.fields.back();
    // The bit set from one walk serves both the position and the field's members, so the entries
    // are not searched again.
    converted.position = PositionOf(field, HasObject<1>(object_fields));
    ConvertField(field, object_fields, converted);
  }
}

void FileConverter::ConvertEnum(Message message, ast::Enum& node) {
  ConvertAnnotations(message, node.annotations);
  CheckQualifiedName(message, node.position, Text<5>(message));
  node.name = Text<4>(message);
  const std::uint32_t value_count = ObjectCount<6>(message);
  node.values.reserve(value_count);
  for (std::uint32_t i = 0; i < value_count; ++i) {
    Message value = IndexObject<6>(message, i);
    node.values.emplace_back();
    ast::EnumValue& converted = node.values.back();
    converted.position = PositionOf(value);
    ConvertAnnotations(value, converted.annotations);
    converted.name = Text<3>(value);
    // Enumerator numbers are read as 32-bit values, then widened into the node's 64-bit member.
    converted.value = Get<4, PbioKindUint32>(value);
  }
}

void FileConverter::ConvertComponent(Message message, ast::Component& node) {
  ConvertAnnotations(message, node.annotations);
  CheckQualifiedName(message, node.position, {});
  node.name = Text<4>(message);
  // A component takes the single id at field 5. A data definition is added only when the data type
  // name at field 6 is non-empty.
  node.ids.push_back(ast::IdDefinition{node.position, Get<5, PbioKindUint32>(message)});
  std::string data_type = Text<6>(message);
  if (!data_type.empty()) {
    node.data.push_back(
        ast::DataDefinition{node.position, ast::TypeReference{node.position, std::move(data_type), {}}});
  }

  const std::uint32_t field_count = ObjectCount<7>(message);
  node.fields.reserve(field_count);
  std::unordered_map<std::string, std::uint64_t, usl::StringHash, std::equal_to<>> array_counts;
  // Unlike types, components keep each element of a field array as its own field. Once all fields
  // are read, every array field gets the count of array fields that share its name. For example,
  // two element messages for xs give both fields array_elements_carried 2.
  for (std::uint32_t i = 0; i < field_count; ++i) {
    Message field = IndexObject<7>(message, i);
    const std::uint32_t object_fields = ObjectFields(field);
    node.fields.emplace_back();
    ast::Field& converted = node.fields.back();
    converted.position = PositionOf(field, HasObject<1>(object_fields));
    ConvertField(field, object_fields, converted);
    if (converted.array_size) ++array_counts[converted.name];
  }
  for (ast::Field& field : node.fields) {
    if (field.array_size) field.array_elements_carried = array_counts[field.name];
  }

  const std::uint32_t event_count = ObjectCount<8>(message);
  node.events.reserve(event_count);
  // Event and command types are plain names without parameters, placed at the event's or command's
  // own position.
  for (std::uint32_t i = 0; i < event_count; ++i) {
    Message event = IndexObject<8>(message, i);
    node.events.emplace_back();
    ast::Event& converted = node.events.back();
    converted.position = PositionOf(event);
    ConvertAnnotations(event, converted.annotations);
    converted.name = Text<3>(event);
    converted.type = ast::TypeReference{converted.position, Text<4>(event), {}};
    converted.index = Get<5, PbioKindUint32>(event);
  }

  const std::uint32_t command_count = ObjectCount<9>(message);
  node.commands.reserve(command_count);
  for (std::uint32_t i = 0; i < command_count; ++i) {
    Message command = IndexObject<9>(message, i);
    node.commands.emplace_back();
    ast::Command& converted = node.commands.back();
    converted.position = PositionOf(command);
    ConvertAnnotations(command, converted.annotations);
    converted.name = Text<3>(command);
    converted.request_type = ast::TypeReference{converted.position, Text<4>(command), {}};
    converted.response_type = ast::TypeReference{converted.position, Text<5>(command), {}};
    converted.index = Get<6, PbioKindUint32>(command);
  }
}

void FileConverter::ConvertField(Message message, std::uint32_t object_fields,
                                 ast::Field& field) {
  // Annotations are read only when field 2 holds an object.
  if (HasObject<2>(object_fields)) ConvertAnnotations(message, field.annotations);
  field.name = Text<3>(message);
  field.field_id = Get<4, PbioKindUint32>(message);
  field.transient = Get<5, PbioKindBool>(message);

  // Exactly one of these four members is expected. With none or several, an error is added but
  // conversion goes on, taking singular, then option, list and map, in that order.
  const bool singular = HasObject<6>(object_fields);
  const bool option = HasObject<7>(object_fields);
  const bool list = HasObject<8>(object_fields);
  const bool map = HasObject<9>(object_fields);
  const int members = int{singular} + int{option} + int{list} + int{map};

  // The array's name replaces the field's own before the type checks below, so their messages name
  // the array. The count starts at 1, and ConvertType or ConvertComponent raises it.
  if (HasObject<10>(object_fields)) {
    Message array = GetObject<10>(message);
    field.array_size = Get<3, PbioKindUint32>(array);
    field.name = Text<1>(array);
    field.array_elements_carried = 1;
  }
  const SourcePosition& position = field.position;
  if (members == 0) {
    Error(position, "field definition '" + field.name + "' has no type.");
  } else if (members > 1) {
    Error(position, "field definition '" + field.name + "' has more than one type.");
  }
  field.type.position = position;

  // Converts the inner reference of an option or list, or names it "_"
  // with "<kind> type in field definition '<name>' missing <what>".
  auto parameter = [&](Message holder, std::uint32_t number, std::string_view kind,
                       std::string_view what) {
    ast::TypeName name{position, {}};
    if (pbio::GetObjectCount(holder, number) != 0) {
      name.name = ConvertTypeReference(pbio::GetObject(holder, number), position);
    } else {
      std::string missing(kind);
      missing.append(" type in field definition '").append(field.name).append("' missing ");
      missing.append(what);
      Error(position, std::move(missing));
      // The "_" placeholder keeps the number of parameters fixed: one for option and list, two for
      // map.
      name.name = "_";
    }
    field.type.parameters.push_back(std::move(name));
  };

  if (singular) {
    Message holder = GetObject<6>(message);
    if (HasObject<1>(holder)) {
      field.type.name = ConvertTypeReference(GetObject<1>(holder), position);
    } else {
      // Without an inner reference the type name stays empty, and the error above is the only
      // record of it.
      Error(position, "singular type in field definition '" + field.name + "' missing type.");
    }
  } else if (option) {
    field.type.name = "option";
    parameter(GetObject<7>(message), 1, "option", "inner type.");
  } else if (list) {
    field.type.name = "list";
    parameter(GetObject<8>(message), 1, "list", "inner type.");
  } else if (map) {
    field.type.name = "map";
    Message holder = GetObject<9>(message);
    parameter(holder, 1, "map", "key type.");
    parameter(holder, 2, "map", "value type.");
  }
}

std::string FileConverter::ConvertTypeReference(Message reference,
                                                const SourcePosition& position) {
  // Preference runs type name, then enumeration name, then primitive. When several are present the
  // error is added and the first in that order is returned; when none is present the result is
  // empty.
  const bool primitive = Has<1, PbioKindInt32>(reference);
  const bool enum_name = HasText<2>(reference);
  const bool type_name = HasText<3>(reference);
  const int members = int{primitive} + int{enum_name} + int{type_name};
  if (members == 0) {
    Error(position, "type reference doesn't refer to any type.");
  } else if (members > 1) {
    Error(position, "type reference has more than one entry.");
  }
  if (type_name) return Text<3>(reference);
  if (enum_name) return Text<2>(reference);
  if (primitive) return BundlePrimitiveName(Get<1, PbioKindInt32>(reference));
  return {};
}

void FileConverter::ConvertAnnotations(Message definition, ast::Annotations& annotations) {
  const std::uint32_t count = ObjectCount<2>(definition);
  for (std::uint32_t i = 0; i < count; ++i) {
    Message annotation = IndexObject<2>(definition, i);
    const SourcePosition position = PositionOf(annotation);
    // An annotation without a type value is dropped after its error, so the vector can hold fewer
    // annotations than the message.
    if (!HasObject<2>(annotation)) {
      Error(position, "annotation does not have a type value.");
      continue;
    }
    annotations.emplace_back();
    ast::Annotation& converted = annotations.back();
    converted.position = position;
    converted.value.position = position;
    // Field values directly inside an annotation count as depth 1.
    ConvertTypeValue(GetObject<2>(annotation), converted.value, 1);
  }
}

// `depth` is the nesting level of the type value's field values.
void FileConverter::ConvertTypeValue(Message message, ast::TypeValue& value, int depth) {
  // The type is a plain name at the value's position and never has parameters.
  value.type = ast::TypeReference{value.position, Text<1>(message), {}};
  const std::uint32_t count = ObjectCount<2>(message);
  value.fields.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Message field = IndexObject<2>(message, i);
    value.fields.emplace_back();
    ast::FieldValue& converted = value.fields.back();
    converted.position = PositionOf(field);
    // The name is always set from field 2. A field with no value keeps a default Value with no
    // member set.
    converted.name = Text<2>(field);
    if (HasObject<3>(field)) {
      Message inner = GetObject<3>(field);
      converted.value.position = PositionOf(inner);
      ConvertValue(inner, converted.value, depth);
    } else {
      Error(converted.position, "field '" + *converted.name + "' has no value in annotation.");
    }
  }
}

void FileConverter::ConvertValue(Message message, ast::Value& value, int depth) {
  // A value past the limit gets one error and is left empty. Its children are not read, so deep
  // input yields a single message.
  if (depth > kMaxNestingDepth) {
    Error(value.position, "annotation value nested more than " + std::to_string(kMaxNestingDepth) +
                              " levels deep.");
    return;
  }
  // Every member is read, and several may be present at once. Each present member sets its own
  // tree member, and the sign is whichever setter ran last.
  const bool has_bool = Has<2, PbioKindBool>(message);
  const bool has_uint32 = Has<3, PbioKindUint32>(message);
  const bool has_uint64 = Has<4, PbioKindUint64>(message);
  const bool has_int32 = Has<5, PbioKindInt32>(message);
  const bool has_int64 = Has<6, PbioKindInt64>(message);
  const bool has_float = Has<7, PbioKindFloat>(message);
  const bool has_double = Has<8, PbioKindDouble>(message);
  const bool has_string = HasText<9>(message);
  const bool has_bytes = HasText<10>(message);
  const bool has_varint = Has<11, PbioKindUint64>(message);
  const bool has_enum = HasObject<12>(message);
  const bool has_type = HasObject<13>(message);
  const bool has_option = HasObject<14>(message);
  const bool has_list = HasObject<15>(message);
  const bool has_map = HasObject<16>(message);
  if (!(has_bool || has_uint32 || has_uint64 || has_int32 || has_int64 || has_float ||
        has_double || has_string || has_bytes || has_varint || has_enum || has_type ||
        has_option || has_list || has_map)) {
    Error(value.position, "annotation has no value set in value object.");
  }

  auto set_integer = [&](std::uint64_t magnitude, bool negative) {
    value.negative = negative;
    value.integer = magnitude;
  };
  // Splits the sign from the magnitude. For example, -2.5 gives negative true and real 2.5, while
  // -0.0 gives negative false because it does not compare below zero.
  auto set_real = [&](double real) {
    value.negative = real < 0;
    value.real = std::fabs(real);
  };
  if (has_bool) {
    value.negative = false;
    value.identifier = Get<2, PbioKindBool>(message) ? "true" : "false";
  }
  if (has_uint32) set_integer(Get<3, PbioKindUint32>(message), false);
  if (has_uint64) set_integer(Get<4, PbioKindUint64>(message), false);
  if (has_int32) {
    const std::int32_t v = Get<5, PbioKindInt32>(message);
    set_integer(Magnitude(v), v < 0);
  }
  if (has_int64) {
    const std::int64_t v = Get<6, PbioKindInt64>(message);
    set_integer(Magnitude(v), v < 0);
  }
  if (has_float) set_real(static_cast<double>(Get<7, PbioKindFloat>(message)));
  if (has_double) set_real(Get<8, PbioKindDouble>(message));
  if (has_string) {
    value.negative = false;
    value.string_literal = Text<9>(message);
  }
  if (has_bytes) {
    value.negative = false;
    value.bytes_literal = Text<10>(message);
  }
  if (has_varint) set_integer(Get<11, PbioKindUint64>(message), false);
  if (has_enum) {
    Message reference = GetObject<12>(message);
    value.negative = false;
    // An enumerator reference becomes the text "Enum.Value" as an identifier, resolved later
    // through the scope like a written one.
    value.identifier = Text<1>(reference) + "." + Text<2>(reference);
  }
  if (has_type) {
    auto object = std::make_unique<ast::TypeValue>();
    // The nested instance takes the position of the value message that holds it.
    object->position = PositionOf(message);
    ConvertTypeValue(GetObject<13>(message), *object, depth + 1);
    value.object = std::move(object);
  }
  if (has_option) {
    Message option = GetObject<14>(message);
    // A present inner value is converted into this same Value one level deeper and takes over its
    // position. No wrapper is recorded, and an empty option becomes the identifier "_". The
    // annotation checker adds the option wrapping from the field's type.
    if (HasObject<1>(option)) {
      Message inner = GetObject<1>(option);
      value.position = PositionOf(inner);
      ConvertValue(inner, value, depth + 1);
    } else {
      value.identifier = "_";
    }
  }
  if (has_list) {
    Message list = GetObject<15>(message);
    const std::uint32_t count = ObjectCount<1>(list);
    value.list.emplace();
    value.list->reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      Message element = IndexObject<1>(list, i);
      value.list->emplace_back();
      ast::Value& converted = value.list->back();
      converted.position = PositionOf(element);
      // List elements count one level deeper than the list itself.
      ConvertValue(element, converted, depth + 1);
    }
  }
  if (has_map) {
    Message map = GetObject<16>(message);
    const std::uint32_t count = ObjectCount<1>(map);
    value.map.emplace();
    value.map->reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      Message entry = IndexObject<1>(map, i);
      auto key = std::make_unique<ast::Value>();
      auto mapped = std::make_unique<ast::Value>();
      // A missing key or value is reported at the map's position. The entry is still added, with
      // an empty Value in that slot, so keys and values stay paired.
      if (HasObject<1>(entry)) {
        Message inner = GetObject<1>(entry);
        key->position = PositionOf(inner);
        ConvertValue(inner, *key, depth + 1);
      } else {
        Error(value.position, "map value missing key in annotation.");
      }
      if (HasObject<2>(entry)) {
        Message inner = GetObject<2>(entry);
        mapped->position = PositionOf(inner);
        ConvertValue(inner, *mapped, depth + 1);
      } else {
        Error(value.position, "map value missing value in annotation.");
      }
      value.map->emplace_back(std::move(key), std::move(mapped));
    }
  }
}

}  // namespace

SchemaBundleAstLoader::SchemaBundleAstLoader(Schema_Object* bundle_root) {
  const std::uint32_t count = ObjectCount<1>(bundle_root);
  files_.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Message file = IndexObject<1>(bundle_root, i);
    // try_emplace keeps the first file message for a path and ignores later ones with the same
    // path.
    files_.try_emplace(Text<1>(file), file);
  }
}

AstLoadResult SchemaBundleAstLoader::LoadFile(std::string_view canonical_path) {
  auto found = files_.find(canonical_path);
  if (found == files_.end()) {
    // The message follows the same path:line:column form as other errors, with line and column 0.
    return ErrorT<>(std::string_view(std::string(canonical_path) +
                                     ":0:0: error: file not contained within schema bundle."));
  }
  LoadedFile loaded;
  FileConverter converter(found->second);
  Result<> converted = converter.Convert(loaded.file);
  // On failure the partly built tree is dropped and only the formatted error is returned. The
  // canonical path is set only on success.
  if (!converted) return ErrorT<>(std::move(converted).Error());
  loaded.canonical_path = std::string(canonical_path);
  return loaded;
}

}  // namespace schema
