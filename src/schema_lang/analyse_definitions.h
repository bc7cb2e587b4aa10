#pragma once
// The first two passes over one schema file's tree: the definitions
// (enumerations, types with everything nested in them, components: names,
// qualified names, symbols) and then their members (fields with their
// numbers and types, and each component's data type, in-line fields, events
// and commands). Every refusal is one diagnostic; the passes always run to
// their end.
//
// Runs on the loading thread over records of one bundle (definitions.h for
// the rule that keeps pointed-to records from moving).

#include <string_view>
#include <vector>

#include "schema_lang/ast.h"
#include "schema_lang/definitions.h"
#include "schema_lang/registration.h"

namespace schema {

// Largest field-array size and field number, and the component-ID scope name.
inline constexpr std::uint32_t kMaxFieldArraySize = 10000;
inline constexpr std::uint64_t kMaxFieldNumber = 536870911;
inline constexpr std::string_view kComponentIdScope = "<component id>";

// Pass 1 (Part of the analysis driver): the file's top-level enumerations,
// then types, then components, each given its record and symbols.
void AnalyseDefinitionsPass(const FileContext& context, const ast::File& tree, ResolvedFile& file,
                            Diagnostics& diagnostics);
// Pass 2: the fields of every type in file order, then every component's
// members.
void AnalyseMembersPass(const FileContext& context, const ast::File& tree, ResolvedFile& file,
                        Diagnostics& diagnostics);

bool AnalyseEnum(const FileContext& context, const ast::Enum& node, EnumDefinition& definition,
                 Diagnostics& diagnostics);
bool AnalyseType(const FileContext& context, const ast::Type& node, TypeDefinition& definition,
                 Diagnostics& diagnostics);
bool AnalyseComponent(const FileContext& context, const ast::Component& node,
                      ComponentDefinition& definition, Diagnostics& diagnostics);

void AnalyseFields(const FileContext& context, const ast::Type& node, TypeDefinition& definition,
                   Diagnostics& diagnostics);
void AnalyseFieldType(const Scope& file_scope, std::string_view context_name,
                      const ast::Field& node, FieldDefinition& field, Diagnostics& diagnostics);
// Reserves a field's name and number; a field array reserves its name and,
// when it expands (FieldArrayExpands), the name and number of each element.
bool RegisterField(const FileContext& context, std::string_view scope_name,
                   std::string_view description_context, const FieldDefinition& field,
                   Diagnostics& diagnostics);
// The same with a description context that the field's symbols share.
bool RegisterField(const FileContext& context, std::string_view scope_name,
                   const std::shared_ptr<const std::string>& description_context,
                   const FieldDefinition& field, Diagnostics& diagnostics);
bool RegisterFieldNumber(const FileContext& context, std::string_view scope_name,
                         std::string_view description_context, const FieldDefinition& field,
                         Diagnostics& diagnostics);
void AnalyseComponentMembers(const FileContext& context, const ast::Component& node,
                             ComponentDefinition& definition, Diagnostics& diagnostics);

// Whether a field array is expanded into its elements: its size is at most
// kMaxFieldArraySize, its last number (computed in 64 bits) at most
// kMaxFieldNumber, and the bundle carried a field for every element. Other
// arrays keep only their name; validation reports the size or range. So the
// symbols made grow with the fields a bundle holds, not with the sizes it
// claims.
bool FieldArrayExpands(const FieldDefinition& field);
// The fields a field stands for: itself, or the elements name_i numbered
// id + i of a field array that expands (none for one that does not).
std::vector<FieldDefinition> ExpandFieldArray(const FieldDefinition& field);
std::vector<FieldDefinition> ExpandFieldArrays(const std::vector<FieldDefinition>& fields);

}  // namespace schema
