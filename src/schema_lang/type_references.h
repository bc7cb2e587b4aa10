#pragma once
// Checking that a looked-up symbol names a type, and filling the resolved
// reference from it.

#include <string_view>

#include "schema_lang/ast.h"
#include "schema_lang/diagnostics.h"
#include "schema_lang/symbols.h"

namespace schema {

// Copies the symbol's type into the target (at the reference's position);
// true when the symbol is a type. Otherwise reports "Reference to undefined
// type '<name>'." or "Unexpected reference to <kind> '<name>'. Expected a
// type." at the reference.
bool ResolveTypeReference(const SourcePosition& position, std::string_view name,
                          const Symbol& symbol, TypeReference& target, Diagnostics& diagnostics);
// The same, and refuses a type parameter named option, list or map.
bool ResolveTypeParameter(const SourcePosition& position, std::string_view name,
                          const Symbol& symbol, TypeReference& target, Diagnostics& diagnostics);

template <class Reference>  // ast::TypeReference or ast::TypeName
bool ResolveTypeReference(const Reference& reference, const Symbol& symbol, TypeReference& target,
                          Diagnostics& diagnostics) {
  return ResolveTypeReference(reference.position, reference.name, symbol, target, diagnostics);
}
template <class Reference>
bool ResolveTypeParameter(const Reference& reference, const Symbol& symbol, TypeReference& target,
                          Diagnostics& diagnostics) {
  return ResolveTypeParameter(reference.position, reference.name, symbol, target, diagnostics);
}

}  // namespace schema
