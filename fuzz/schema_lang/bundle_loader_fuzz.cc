// Run: sh scripts/fuzz.sh bundle_loader_fuzz 300
//
// Parses arbitrary bytes as a schema bundle, converts every file it names
// into a syntax tree (each path once; a path loads the first file of that
// name, so loading duplicates again would only repeat the work) and runs the
// definition and member passes over each tree, all files into one symbol
// table; then loads the same bytes as a whole (Schema_Bundle_Load: imports,
// annotations, validation and the index) and, when they load, looks up
// every component and type the bundle holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <deque>
#include <unordered_set>

#include "schema/object.h"
#include "schema/fields.h"
#include "schema/wire_format.h"
#include "schema_lang/analyse_definitions.h"
#include "schema_lang/bundle_loader.h"
#include "schema_lang/schema_bundle.h"
#include "worker_sdk/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PbioArena* arena = PbioCreateArena();
  Schema_Object* root = Arena::RootObject(arena);
  if (PbioParseObject(root, {data, size})) {
    schema::SchemaBundleAstLoader loader(root);
    struct Analysed {
      schema::ast::File tree;
      schema::Scope scope;
      schema::ResolvedFile resolved;
    };
    schema::Scope symbols;
    std::deque<Analysed> analysed;  // records stay in place: symbols point at them
    std::unordered_set<std::string> seen;
    const std::uint32_t files = pbio::GetObjectCount(root, 1);
    for (std::uint32_t i = 0; i < files; ++i) {
      Schema_Object* file = pbio::IndexObject(root, 1, i);
      const pbio::BytesView path = pbio::GetBytes(file, 1);
      std::string name = path.data != nullptr
                             ? std::string(reinterpret_cast<const char*>(path.data), path.length)
                             : std::string();
      if (!seen.insert(name).second) continue;
      schema::AstLoadResult result = loader.LoadFile(name);
      if (!result) continue;
      Analysed& entry = analysed.emplace_back();
      entry.tree = std::move(result).Value().file;
      std::string package = entry.tree.packages.empty() ? "_" : entry.tree.packages[0].name;
      const schema::FileContext context{package, &symbols, &entry.scope};
      schema::Diagnostics diagnostics;
      schema::AnalyseDefinitionsPass(context, entry.tree, entry.resolved, diagnostics);
      schema::AnalyseMembersPass(context, entry.tree, entry.resolved, diagnostics);
      (void)schema::FormatDiagnostics(diagnostics);
    }
    (void)loader.LoadFile("not/in/the/bundle.schema");
  }
  PbioDestroyArena(arena);

  Schema_Bundle* bundle = Schema_Bundle_Load(data, static_cast<std::uint32_t>(size));
  if (Schema_Bundle_GetError(bundle) == nullptr) {
    const schema::SchemaBundle& loaded = *bundle->result.bundle;
    for (const auto& [path, entry] : loaded.files()) {
      for (const schema::ComponentDefinition& component : entry.resolved.components) {
        if (!loaded.FindComponentById(component.id).found) __builtin_trap();
        if (!loaded.FindComponentByName(component.qualified_name).found) __builtin_trap();
      }
      for (const schema::TypeDefinition& type : entry.resolved.types) {
        if (!loaded.FindTypeByName(type.qualified_name).found) __builtin_trap();
      }
    }
  }
  Schema_Bundle_Destroy(bundle);
  return 0;
}
