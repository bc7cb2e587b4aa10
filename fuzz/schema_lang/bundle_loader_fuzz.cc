// Run: sh scripts/fuzz.sh bundle_loader_fuzz 300
//
// Parses arbitrary bytes as a schema bundle, converts every file it names
// into a syntax tree (each path once; a path loads the first file of that
// name, so loading duplicates again would only repeat the work) and runs the
// definition and member passes over each tree, all files into one symbol
// table.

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
  return 0;
}
