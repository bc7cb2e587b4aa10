#pragma once
// Runs the definition and member passes over files of a bundle, one symbol
// table for all of them and one scope per file, as the analysis driver does
// for files without imports.

#include <deque>
#include <string>

#include "schema_lang/analyse_definitions.h"
#include "schema_lang/bundle_fixture.h"

namespace schema_test {

class TwoPassAnalysis {
 public:
  struct Entry {
    schema::ast::File tree;
    schema::Scope scope;
    schema::ResolvedFile resolved;
    schema::Diagnostics diagnostics;
  };

  // Analyses the file; returns its diagnostics formatted, "" when none.
  std::string Run(ParsedBundle& bundle, const std::string& path);

  const schema::Scope& symbols() const { return symbols_; }
  Entry& last() { return entries_.back(); }

 private:
  schema::Scope symbols_;
  std::deque<Entry> entries_;
};

}  // namespace schema_test
