#pragma once
// Syntax trees of schema files by canonical path. An AstLoader supplies the
// tree of a file; the SchemaBundleAstLoader builds it from the file's message
// in a parsed schema bundle, checking the message's structure and reporting
// what is missing as diagnostics of that file.
//
// The loader reads the bundle's schema object, which it does not own (it must
// outlive the loader); reading decodes nested messages in place, so a loader
// and its bundle object are used by one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/hash.h"
#include "foundation/result.h"
#include "schema/object.h"
#include "schema_lang/ast.h"

namespace schema {

// How deep annotation values may nest, and types within types.
inline constexpr int kMaxNestingDepth = 64;

struct LoadedFile {
  ast::File file;
  std::string canonical_path;
};

// The tree with its canonical path, or a failure text: for a path not in the
// bundle "<path>:0:0: error: file not contained within schema bundle.", for a
// malformed file its diagnostics formatted.
using AstLoadResult = Result<LoadedFile>;

class AstLoader {
 public:
  virtual ~AstLoader() = default;
  virtual AstLoadResult LoadFile(std::string_view canonical_path) = 0;
};

class SchemaBundleAstLoader final : public AstLoader {
 public:
  // Indexes the files of the BundleRoot object by canonical path (absent: the
  // empty path); of two files with one path the first stays.
  explicit SchemaBundleAstLoader(Schema_Object* bundle_root);

  // Converts the file anew on every call; never throws for bad input.
  AstLoadResult LoadFile(std::string_view canonical_path) override;

 private:
  std::unordered_map<std::string, Schema_Object*, usl::StringHash, std::equal_to<>> files_;
};

}  // namespace schema
