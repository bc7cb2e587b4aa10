#pragma once
// Entering names and numbers as symbols. Registration checks the naming rule
// of the simple name and detects a clash in the bundle's symbol table, where
// every file analysed so far is entered; the file's scope, which lookups
// read, receives the symbol too. A refusal becomes one diagnostic, worded by
// the caller's renderer. The first registration of a qualified name wins.
//
// Runs on the loading thread; the tables belong to one bundle's analysis.

#include <optional>
#include <string>
#include <string_view>

#include "foundation/function.h"
#include "schema_lang/diagnostics.h"
#include "schema_lang/symbols.h"

namespace schema {

// What the per-definition analyses of one file work in: the scope name (the
// package, or the qualified name of the enclosing type), the bundle's symbol
// table and the file's scope.
struct FileContext {
  std::string scope_name;
  Scope* symbols = nullptr;  // the bundle's symbol table
  Scope* scope = nullptr;    // the file's scope

  FileContext Nested(std::string nested_scope_name) const {
    return FileContext{std::move(nested_scope_name), symbols, scope};
  }
};

enum class NameStyle { None, TypeName, FieldName, NoDots };

inline constexpr std::string_view kClashMessage = "unknown";

// A refused registration.
struct SymbolError {
  std::string qualified_name;
  Symbol symbol;    // what was to be entered
  Symbol existing;  // what the bundle's table held (Undefined when nothing)
  std::string message;  // the naming-rule text, or "unknown" for a clash
};

// Nothing on success.
using RegistrationResult = std::optional<SymbolError>;
using SymbolErrorRenderer = usl::function<std::string(const SymbolError&)>;

// "<Description> (<qualified name>) conflicts with <existing description>
// defined at <position>."
std::string ConflictsWithMessage(const SymbolError& error);
// "<Description> conflicts with definition at <position>."
std::string ConflictsWithDefinitionMessage(const SymbolError& error);
// "<description> was already used at <position>"
std::string AlreadyUsedMessage(const SymbolError& error);

std::optional<std::string> CheckNameStyle(std::string_view name, NameStyle style,
                                          std::string_view description);

RegistrationResult RegisterSymbol(const FileContext& context, std::string_view scope_name,
                                  std::string_view name, Symbol&& symbol, NameStyle style);

// True on success; otherwise adds one diagnostic at the refused symbol's
// position and returns false.
bool ReportSymbolError(const RegistrationResult& result, Diagnostics& diagnostics,
                       const SymbolErrorRenderer& renderer);

// The kind of the symbol in words ("built-in type", "component", ...).
std::string_view SymbolKindText(const Symbol& symbol);

// scope_name + "." + name, or the name alone for an empty scope name.
std::string QualifyName(std::string_view scope_name, std::string_view name);

}  // namespace schema
