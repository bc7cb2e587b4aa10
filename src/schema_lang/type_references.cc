/*
 * Turns a looked-up symbol into a TypeReference at the place it is written, adding an error to the
 * diagnostics when the symbol does not denote a usable type; type parameters get one more rule.
 */
#include "schema_lang/type_references.h"

#include <string>

#include "schema_lang/registration.h"

namespace schema {

// target is set from the symbol before any check, so it holds the symbol's type even on failure.
// NotFoundSymbol, whose kind is Undefined, has an unresolved type and so reports an undefined
// type; Component, Reserved and EnumValue symbols report an unexpected reference.
bool ResolveTypeReference(const SourcePosition& position, std::string_view name,
                          const Symbol& symbol, TypeReference& target, Diagnostics& diagnostics) {
  target = symbol.type.At(position);
  switch (symbol.kind) {
    case SymbolKind::BuiltinType:
    case SymbolKind::UserType:
    case SymbolKind::Undefined:
      if (!symbol.type.IsResolved()) {
        AddError(diagnostics, position, "Reference to undefined type '" + std::string(name) + "'.");
        return false;
      }
      return true;
    default:
      AddError(diagnostics, position,
               "Unexpected reference to " + std::string(SymbolKindText(symbol)) + " '" +
                   std::string(name) + "'. Expected a type.");
      return false;
  }
}

bool ResolveTypeParameter(const SourcePosition& position, std::string_view name,
                          const Symbol& symbol, TypeReference& target, Diagnostics& diagnostics) {
  if (!ResolveTypeReference(position, name, symbol, target, diagnostics)) return false;
  // The written name is tested only after it resolved to a type, so "option", "list" or "map"
  // fails here only when that name reaches a type.
  if (name == "option" || name == "list" || name == "map") {
    AddError(diagnostics, position,
             "Invalid type parameter '" + std::string(name) +
                 "'. Type parameters cannot themselves be generic.");
    return false;
  }
  return true;
}

}  // namespace schema
