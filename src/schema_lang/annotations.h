#pragma once
// The third pass: annotations and the literals in them, checked against the
// types they instantiate and the fields they give values for.
//
// An AnnotationChecker belongs to one file's analysis on the loading thread.
// It keeps, per annotated type, the type's fields with field arrays expanded
// and indexed by name, shared by every instance of the type.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "schema_lang/ast.h"
#include "schema_lang/definitions.h"
#include "schema_lang/symbols.h"

namespace schema {

// Where a literal stands, for the messages.
enum class LiteralPosition { Value, ListValue, MapKey, MapValue };

struct LiteralContext {
  LiteralPosition position = LiteralPosition::Value;
  const FieldDefinition* field = nullptr;  // none: accepted unchecked, nothing stored
};

class AnnotationChecker {
 public:
  AnnotationChecker(const Scope& file_scope, Diagnostics& diagnostics)
      : scope_(file_scope), diagnostics_(diagnostics) {}

  // Appends one checked annotation per node.
  void AnalyseAnnotations(std::string_view scope_name, const ast::Annotations& nodes,
                          std::vector<Annotation>& annotations);
  // Resolves the instance's type and checks its arguments; true when nothing
  // was reported.
  bool AnalyseTypeValue(std::string_view scope_name, const ast::TypeValue& node, TypeValue& value);
  bool AnalyseAnnotationArguments(std::string_view scope_name, const ast::TypeValue& node,
                                  TypeValue& value);
  // Checks one literal and stores it; true when it was accepted.
  bool CheckLiteralType(std::string_view scope_name, const ast::Value& node, Value& value,
                        const LiteralContext& context);

 private:
  struct ExpandedFields {
    std::shared_ptr<const std::vector<FieldDefinition>> fields;
    std::unordered_map<std::string_view, std::size_t> by_name;  // the later of equal names
  };
  const ExpandedFields& FieldsOf(const TypeDefinition& type);

  const Scope& scope_;
  Diagnostics& diagnostics_;
  std::unordered_map<const TypeDefinition*, ExpandedFields> expanded_;
};

}  // namespace schema
