#pragma once
// A loaded schema bundle: the analysis state of every file (syntax tree,
// scope and resolved definitions, by requested path), the bundle's symbol
// table, and the index of components and types. The analysis driver fills
// it on the loading thread; once loaded it is read-only, and any number of
// threads may look things up in it at once. Definitions it hands out live as
// long as the bundle.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/hash.h"
#include "foundation/result.h"
#include "schema_lang/ast.h"
#include "schema_lang/bundle_loader.h"
#include "schema_lang/definitions.h"
#include "schema_lang/registration.h"

namespace schema {

enum class FileState { InProgress, Analysed, Failed };

// One requested path. Entries never move once made: other files' records,
// imports and the index point into them.
struct FileEntry {
  FileState state = FileState::InProgress;
  ast::File tree;
  Scope scope;
  ResolvedFile resolved;
};

template <class Definition>
struct Found {
  bool found = false;
  const Definition* definition = nullptr;
};

class SchemaBundle {
 public:
  SchemaBundle() = default;
  SchemaBundle(const SchemaBundle&) = delete;
  SchemaBundle& operator=(const SchemaBundle&) = delete;

  Found<ComponentDefinition> FindComponentById(std::uint32_t id) const;
  Found<ComponentDefinition> FindComponentByName(std::string_view qualified_name) const;
  Found<TypeDefinition> FindTypeByName(std::string_view qualified_name) const;

  // Fills the lookup tables from the analysed files, in path order.
  void BuildIndex();

  // The analysis state (for the driver).
  Scope& symbols() { return symbols_; }
  // Ordered by requested path, byte by byte, shorter first.
  std::map<std::string, FileEntry, std::less<>>& files() { return files_; }
  const std::map<std::string, FileEntry, std::less<>>& files() const { return files_; }

 private:
  // 64-bit FNV-1a over the ID's four bytes, least significant first.
  struct IdHash {
    std::size_t operator()(std::uint32_t id) const noexcept {
      std::uint64_t hash = 0xcbf29ce484222325ull;
      for (int i = 0; i < 4; ++i) {
        hash ^= (id >> (8 * i)) & 0xff;
        hash *= 0x100000001b3ull;
      }
      return hash;
    }
  };
  template <class Definition>
  using ByName =
      std::unordered_map<std::string, const Definition*, usl::StringHash, std::equal_to<>>;

  std::map<std::string, FileEntry, std::less<>> files_;
  Scope symbols_;
  ByName<TypeDefinition> types_by_name_;
  std::unordered_map<std::uint32_t, const ComponentDefinition*, IdHash> components_by_id_;
  ByName<ComponentDefinition> components_by_name_;
};

// How deep imports may nest: each level analyses its import before itself,
// on the stack.
inline constexpr int kMaxImportDepth = 256;

// Analyses the file named by `path` and everything it imports, once per
// bundle: the file's entry, or the error text. `depth` counts the importing
// files above it; a file deeper than kMaxImportDepth fails with
// "<path>:0:0: error: Imports nested more than 256 levels deep." and, like a
// file the loader cannot supply, gets no entry.
Result<FileEntry*> Analyse(SchemaBundle& bundle, AstLoader& loader, const std::string& path,
                           int depth = 0);
// The imports, package and definitions of one loaded file.
Result<> AnalyseFile(const ast::File& tree, SchemaBundle& bundle, AstLoader& loader,
                     ResolvedFile& resolved, Scope& scope, int depth = 0);
// The three passes over one file: definitions, members, annotations.
void AnalyseDefinitions(const FileContext& context, const ast::File& tree, ResolvedFile& resolved,
                        Diagnostics& diagnostics);

// What a bundle load yields: the loaded bundle, or the error text.
struct BundleLoadResult {
  bool loaded = false;
  std::unique_ptr<SchemaBundle> bundle;
  bool has_error = false;
  std::string error;
};

BundleLoadResult LoadSchemaBundle(std::span<const std::uint8_t> bytes);

}  // namespace schema

// The C handle: a load's result, never changed after the load.
struct Schema_Bundle {
  schema::BundleLoadResult result;
};
