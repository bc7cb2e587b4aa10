/*
 * Builds a bundle from serialized schema files. LoadSchemaBundle parses the bytes, reads each
 * file's canonical path and calls Analyse for it. Analyse loads the file's tree, analyses its
 * imports recursively, then its package and definitions, and validates the result. Each file's
 * entry in the bundle records whether its analysis is in progress, failed or done, so repeated
 * imports reuse the outcome and import cycles are reported. Definitions go through three passes,
 * the last of which, AnnotationPass, checks annotations against the file's scope. Only when every
 * file succeeds does BuildIndex file components by id and name, and types by qualified name.
 */
#include "schema_lang/schema_bundle.h"

#include <unordered_map>

#include "schema/object.h"
#include "schema/fields.h"
#include "schema/pbio_message.h"
#include "schema/wire_format.h"
#include "schema_lang/analyse_definitions.h"
#include "schema_lang/annotations.h"
#include "schema_lang/symbols.h"
#include "schema_lang/validation.h"

namespace schema {
namespace {

// --- Pass 3: where annotations stand ------------------------------------

class AnnotationPass {
 public:
  AnnotationPass(const Scope& scope, Diagnostics& diagnostics) : checker_(scope, diagnostics) {}

  // Annotations whose definition has no record are checked into here.
  std::vector<Annotation>& Target(std::vector<Annotation>* annotations) {
    // A definition without a record still has its annotations checked, so their diagnostics are
    // reported, but the results land in a scratch vector emptied before each use.
    if (annotations != nullptr) return *annotations;
    dropped_.clear();
    return dropped_;
  }

  void Enum(std::string_view scope_name, const ast::Enum& node, EnumDefinition* record) {
    checker_.AnalyseAnnotations(scope_name, node.annotations,
                                Target(record ? &record->annotations : nullptr));
    // Inner names are qualified under the record's qualified name, or under scope_name plus the
    // node's name when there is no record, so the checker sees a scope either way.
    const std::string inner =
        record != nullptr ? record->qualified_name : std::string(scope_name) + "." + node.name;
    for (std::size_t i = 0; i < node.values.size(); ++i) {
      // Tree nodes and record entries are matched by position; an index beyond the record's values
      // means that value has no record.
      EnumValueDefinition* value =
          record != nullptr && i < record->values.size() ? &record->values[i] : nullptr;
      checker_.AnalyseAnnotations(inner, node.values[i].annotations,
                                  Target(value ? &value->annotations : nullptr));
    }
  }

  void Type(std::string_view scope_name, const ast::Type& node, TypeDefinition* record) {
    checker_.AnalyseAnnotations(scope_name, node.annotations,
                                Target(record ? &record->annotations : nullptr));
    const std::string inner =
        record != nullptr ? record->qualified_name : std::string(scope_name) + "." + node.name;
    // Nested enums and types recurse with the same fallback, so a type without a record still has
    // its members' annotations checked.
    for (std::size_t i = 0; i < node.enums.size(); ++i) {
      Enum(inner, *node.enums[i],
           record != nullptr && i < record->enums.size() ? &record->enums[i] : nullptr);
    }
    for (std::size_t i = 0; i < node.types.size(); ++i) {
      Type(inner, *node.types[i],
           record != nullptr && i < record->types.size() ? &record->types[i] : nullptr);
    }
    for (std::size_t i = 0; i < node.fields.size(); ++i) {
      FieldDefinition* field =
          record != nullptr && i < record->fields.size() ? &record->fields[i] : nullptr;
      checker_.AnalyseAnnotations(inner, node.fields[i].annotations,
                                  Target(field ? &field->annotations : nullptr));
    }
  }

  void Component(std::string_view scope_name, const ast::Component& node,
                 ComponentDefinition& record) {
    checker_.AnalyseAnnotations(scope_name, node.annotations, record.annotations);
    // A component always has a record here, but its qualified name may be empty, in which case the
    // name is built from the tree.
    const std::string inner = record.qualified_name.empty()
                                  ? std::string(scope_name) + "." + node.name
                                  : record.qualified_name;
    for (std::size_t i = 0; i < node.events.size(); ++i) {
      EventDefinition* event = i < record.events.size() ? &record.events[i] : nullptr;
      checker_.AnalyseAnnotations(inner, node.events[i].annotations,
                                  Target(event ? &event->annotations : nullptr));
    }
    for (std::size_t i = 0; i < node.commands.size(); ++i) {
      CommandDefinition* command = i < record.commands.size() ? &record.commands[i] : nullptr;
      checker_.AnalyseAnnotations(inner, node.commands[i].annotations,
                                  Target(command ? &command->annotations : nullptr));
    }
    for (std::size_t i = 0; i < node.fields.size(); ++i) {
      FieldDefinition* field = i < record.fields.size() ? &record.fields[i] : nullptr;
      checker_.AnalyseAnnotations(inner, node.fields[i].annotations,
                                  Target(field ? &field->annotations : nullptr));
    }
  }

 private:
  AnnotationChecker checker_;
  std::vector<Annotation> dropped_;
};

void IndexType(const TypeDefinition& type,
               std::unordered_map<std::string, const TypeDefinition*, usl::StringHash,
                                  std::equal_to<>>& table) {
  // insert_or_assign lets a later type with the same qualified name replace an earlier one; nested
  // types are entered under their own qualified names, e.g. a.B and a.B.C.
  table.insert_or_assign(type.qualified_name, &type);
  for (const TypeDefinition& nested : type.types) IndexType(nested, table);
}

}  // namespace

// --- Index -------------------------------------------------------------------

Found<ComponentDefinition> SchemaBundle::FindComponentById(std::uint32_t id) const {
  auto found = components_by_id_.find(id);
  // A miss gives a default Found; a hit gives true and the stored pointer.
  if (found == components_by_id_.end()) return {};
  return {true, found->second};
}

Found<ComponentDefinition> SchemaBundle::FindComponentByName(std::string_view name) const {
  auto found = components_by_name_.find(name);
  if (found == components_by_name_.end()) return {};
  return {true, found->second};
}

Found<TypeDefinition> SchemaBundle::FindTypeByName(std::string_view name) const {
  auto found = types_by_name_.find(name);
  if (found == types_by_name_.end()) return {};
  return {true, found->second};
}

void SchemaBundle::BuildIndex() {
  // The index holds pointers into each entry's resolved vectors, so it is built only after all
  // analysis; a component visited later with an id or name already filed replaces the earlier one.
  for (const auto& [path, entry] : files_) {
    for (const ComponentDefinition& component : entry.resolved.components) {
      components_by_id_.insert_or_assign(component.id, &component);
      components_by_name_.insert_or_assign(component.qualified_name, &component);
    }
    for (const TypeDefinition& type : entry.resolved.types) IndexType(type, types_by_name_);
  }
}

// --- Driver ------------------------------------------------------------------

void AnalyseDefinitions(const FileContext& context, const ast::File& tree, ResolvedFile& resolved,
                        Diagnostics& diagnostics) {
  resolved.position = tree.position;
  // The passes run in this order: definitions, then members, then annotations, which read the
  // records the first two produced.
  AnalyseDefinitionsPass(context, tree, resolved, diagnostics);
  AnalyseMembersPass(context, tree, resolved, diagnostics);

  AnnotationPass annotations(*context.scope, diagnostics);
  const std::string& package = context.scope_name;
  // Top-level nodes and records are matched by index, as inside AnnotationPass.
  for (std::size_t i = 0; i < tree.enums.size(); ++i) {
    annotations.Enum(package, *tree.enums[i], &resolved.enums[i]);
  }
  for (std::size_t i = 0; i < tree.types.size(); ++i) {
    annotations.Type(package, *tree.types[i], &resolved.types[i]);
  }
  for (std::size_t i = 0; i < tree.components.size(); ++i) {
    annotations.Component(package, tree.components[i], resolved.components[i]);
  }
}

// About how many names a file's definitions enter into its scope: two for a
// type or an enumeration, one for each enumeration value, two for each field
// (its name and its number), four for a component and one for each of its
// events and commands. The bundle's table takes the same and, at most, an
// underscored form of each field name. Only the tables' first size hangs on
// it.
struct NameCounts {
  std::size_t names = 0;
  // Fields are counted apart so the bundle's table can also take room for their underscore forms.
  std::size_t fields = 0;

  void Add(const ast::Enum& node) { names += 2 + node.values.size(); }
  void Add(const ast::Type& node) {
    // A type with three fields adds 2 + 6 = 8 names and 3 fields; its nested enums and types then
    // add their own counts.
    names += 2 + 2 * node.fields.size();
    fields += node.fields.size();
    for (const auto& inner : node.enums) Add(*inner);
    for (const auto& inner : node.types) Add(*inner);
  }
  void Add(const ast::Component& node) {
    names += 4 + 2 * node.fields.size() + node.events.size() + node.commands.size();
    fields += node.fields.size();
  }
};

Result<> AnalyseFile(const ast::File& tree, SchemaBundle& bundle, AstLoader& loader,
                     ResolvedFile& resolved, Scope& scope, int depth) {
  Diagnostics diagnostics;
  std::unordered_map<std::string, SourcePosition, usl::StringHash, std::equal_to<>> imported;
  for (const ast::Import& import : tree.imports) {
    // A path with a backslash is reported and skipped without being loaded; analysis goes on so
    // the file's other problems are reported too.
    if (import.path.find('\\') != std::string::npos) {
      AddError(diagnostics, import.position,
               "Import path '" + import.path + "' should use forward slashes instead of "
               "backslashes.");
      continue;
    }
    // A repeated import is reported with the first one's position, and only the first is analysed.
    auto [first, inserted] = imported.try_emplace(import.path, import.position);
    if (!inserted) {
      AddError(diagnostics, import.position,
               "File '" + import.path + "' was already imported at " +
                   PositionText(first->second) + ".");
      continue;
    }
    // Imports are analysed one level deeper and before this file's package and definitions, so
    // their definitions are in scope when this file's are analysed.
    Result<FileEntry*> entry = Analyse(bundle, loader, import.path, depth + 1);
    if (!entry) {
      AddError(diagnostics, import.position,
               "...while processing imported file '" + import.path + "'.");
      // The diagnostic just added makes FormatDiagnostics fail, so its error holds this file's
      // text; the combined message puts the imported file's error first and returns at once,
      // leaving later imports unanalysed.
      Result<> formatted = FormatDiagnostics(diagnostics);
      std::string text(entry.Error().message);
      text.push_back('\n');
      text.append(formatted.Error().message);
      return ErrorT<>(std::string_view(text));
    }
    const FileEntry& imported_entry = *entry.Value();
    resolved.imports.push_back(ResolvedImport{import.position, &imported_entry.resolved});
    // The imported file's definitions become visible in this file's scope.
    scope.AddDefinitionsOf(imported_entry.resolved.position.file, imported_entry.scope);
  }

  // Without a package definition the package is "_" and analysis continues, so further errors in
  // the file are still reported.
  std::string package = "_";
  if (tree.packages.empty()) {
    AddError(diagnostics, tree.position,
             "No package definition in this file. Add a line of the form: 'package "
             "\"example.package\";'.");
  } else {
    // Only the first package definition is used.
    const ast::Package& definition = tree.packages.front();
    resolved.package_position = definition.position;
    package = definition.name;
    // One leading dot is dropped before validation: ".a.b" becomes "a.b".
    if (!package.empty() && package.front() == '.') package.erase(0, 1);
    if (!IsValidPackageName(package)) {
      AddError(diagnostics, definition.position,
               "Package name '" + package + "' is not valid. Package names should use lower.case.");
    }
  }
  resolved.package = package;
  NameCounts counts;
  for (const auto& node : tree.enums) counts.Add(*node);
  for (const auto& node : tree.types) counts.Add(*node);
  for (const auto& node : tree.components) counts.Add(node);
  // The reserves size the tables' first allocation from NameCounts; the bundle's table also takes
  // room for the fields' underscore forms.
  scope.Reserve(counts.names);
  bundle.symbols().Reserve(counts.names + counts.fields);
  const FileContext context{package, &bundle.symbols(), &scope};
  AnalyseDefinitions(context, tree, resolved, diagnostics);
  // Errors from the imports, the package and the definitions come out together here.
  return FormatDiagnostics(diagnostics);
}

Result<FileEntry*> Analyse(SchemaBundle& bundle, AstLoader& loader, const std::string& path,
                           int depth) {
  auto& files = bundle.files();
  auto found = files.find(path);
  if (found != files.end()) {
    FileEntry& entry = found->second;
    // A path seen before returns its recorded outcome: InProgress means the import chain led back
    // to a file still being analysed, Failed gives a short error, and Analysed returns the entry.
    switch (entry.state) {
      case FileState::InProgress:
        return ErrorT<>(std::string_view(PositionText(entry.resolved.position) +
                                         ": error: File imported recursively."));
      case FileState::Failed:
        return ErrorT<>(std::string_view(PositionText(entry.resolved.position) +
                                         ": error: Analysis aborted due to preceding errors."));
      case FileState::Analysed:
        return &entry;
    }
  }
  // The depth limit is checked only for files not seen before.
  if (depth > kMaxImportDepth) {
    return ErrorT<>(std::string_view(path + ":0:0: error: Imports nested more than " +
                                     std::to_string(kMaxImportDepth) + " levels deep."));
  }
  AstLoadResult loaded = loader.LoadFile(path);
  // A load failure creates no entry, so a later request for the same path tries to load it again.
  if (!loaded) return ErrorT<>(std::move(loaded).Error());
  // The entry is in the map before AnalyseFile runs, so a recursive import of this path finds it.
  FileEntry& entry = files.try_emplace(path).first->second;
  entry.tree = std::move(loaded.Value().file);
  entry.resolved.canonical_path = std::move(loaded.Value().canonical_path);
  entry.resolved.requested_path = path;
  entry.resolved.position = entry.tree.position;

  Result<> analysed =
      AnalyseFile(entry.tree, bundle, loader, entry.resolved, entry.scope, depth);
  if (!analysed) {
    entry.state = FileState::Failed;
    return ErrorT<>(std::move(analysed).Error());
  }
  // Validation runs only after analysis succeeded, and either failure marks the entry Failed.
  Result<> validated = ValidateAll(entry.resolved);
  if (!validated) {
    entry.state = FileState::Failed;
    return ErrorT<>(std::move(validated).Error());
  }
  entry.state = FileState::Analysed;
  return &entry;
}

// --- Loading -------------------------------------------------------------------

BundleLoadResult LoadSchemaBundle(std::span<const std::uint8_t> bytes) {
  BundleLoadResult result;
  // Any failure discards what was built and returns only the error text.
  auto fail = [&](std::string text) {
    result = BundleLoadResult{};
    result.has_error = true;
    result.error = std::move(text);
    return std::move(result);
  };
  if (bytes.empty()) {
    return fail("could not load schema bundle as the byte buffer provided was empty");
  }
  PbioArenaPtr arena = PbioMakeArena();
  Schema_Object* root = Arena::RootObject(arena.get());
  // The whole buffer is parsed into an arena-owned root object; field 1 of the root holds one
  // object per file, and field 1 of each file holds its canonical path.
  Result<> parsed = PbioParseObject(root, bytes);
  if (!parsed) return fail(std::string(parsed.Error().message));

  auto bundle = std::make_unique<SchemaBundle>();
  std::string errors;
  auto add_error = [&](std::string_view text) {
    if (!errors.empty()) errors.push_back('\n');
    errors.append(text);
  };
  std::vector<std::string> paths;
  const std::uint32_t file_count = pbio::GetObjectCount(root, 1);
  for (std::uint32_t i = 0; i < file_count; ++i) {
    Schema_Object* file = pbio::IndexObject(root, 1, i);
    // A file without a path is reported and skipped, and the remaining paths are still gathered.
    if (pbio::GetBytesCount(file, 1) == 0) {
      add_error(":0:0: error: schema bundle contains a file with no canonical path.");
      continue;
    }
    const pbio::BytesView path = pbio::GetBytes(file, 1);
    paths.emplace_back(reinterpret_cast<const char*>(path.data), path.length);
  }
  {
    // The loader reads file trees from the parsed root, and its block ends before the index is
    // built.
    SchemaBundleAstLoader loader(root);
    for (const std::string& path : paths) {
      // Every path is analysed even after a failure, so all errors are joined one per line; a file
      // already analysed as an import returns its cached entry.
      Result<FileEntry*> analysed = Analyse(*bundle, loader, path);
      if (!analysed) add_error(analysed.Error().message);
    }
  }
  // Any error fails the whole load, and no index is built.
  if (!errors.empty()) return fail(std::move(errors));
  bundle->BuildIndex();
  result.loaded = true;
  result.bundle = std::move(bundle);
  return result;
}

}  // namespace schema
