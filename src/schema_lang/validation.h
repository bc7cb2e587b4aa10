#pragma once
// The validation pass over one analysed file: ranges of component IDs, field
// numbers and field-array sizes, enumerations without values, modifiers of
// fields, element types of events and commands, and types that contain
// themselves through singular fields. Reads the resolved records only.

#include <string>
#include <vector>

#include "foundation/result.h"
#include "schema_lang/definitions.h"

namespace schema {

inline constexpr std::uint32_t kMaxSchemaId = 536870911;
// Recursion chains reported per type at most, and path steps a type's chain
// search examines at most after its shortest chain is known.
inline constexpr std::size_t kMaxRecursionChains = 100;
inline constexpr std::size_t kRecursionSearchBudget = std::size_t{1} << 16;

// "User-defined component IDs must be between 100 and 18999, or 20000 and
// 536870911, inclusive."
std::string UserComponentIdRangeText();

// Success, or failure with every diagnostic of the pass formatted.
Result<> ValidateAll(const ResolvedFile& file);

// The cycles of the graph of singular fields, found once and shared by the
// recursion checks of one pass.
class RecursionGraph;

void ValidateType(const TypeDefinition& type, Diagnostics& diagnostics);
void ValidateType(const TypeDefinition& type, Diagnostics& diagnostics, RecursionGraph& graph);
void ValidateEnum(const EnumDefinition& enumeration, Diagnostics& diagnostics);
void ValidateFields(const std::vector<FieldDefinition>& fields, Diagnostics& diagnostics);
void ValidateComponent(const ComponentDefinition& component, Diagnostics& diagnostics);

// Reports the chains of singular fields that lead from the type back to it:
// shortest first, then in declaration order along the path, at most
// kMaxRecursionChains. Only types that can reach the type again are searched;
// its shortest chain is always found (one breadth-first pass over types),
// further chains within kRecursionSearchBudget path steps.
void CheckRecursion(const TypeDefinition& type, Diagnostics& diagnostics);
void CheckRecursion(const TypeDefinition& type, Diagnostics& diagnostics, RecursionGraph& graph);

// One step of a chain: the type reached and the field that reached it.
struct RecursionStep {
  const TypeDefinition* type = nullptr;
  const FieldDefinition* field = nullptr;  // null for the first step
};
// "'<field>' (<position>) -> ..." over the steps after the first.
std::string RecursionPathText(const std::vector<RecursionStep>& chain);

}  // namespace schema
