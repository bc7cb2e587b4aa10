#pragma once
// The short texts by which messages name definitions, fields and types:
// 'component Inventory', 'uint32 count = 3', map<string, a.b.Color>.

#include <string>

#include "schema_lang/definitions.h"

namespace schema {

std::string DescribeDefinition(const ComponentDefinition& definition);
std::string DescribeDefinition(const TypeDefinition& definition);
std::string DescribeDefinition(const EnumDefinition& definition);
std::string DescribeDefinition(const EventDefinition& definition);
std::string DescribeDefinition(const CommandDefinition& definition);
std::string DescribeField(const FieldDefinition& field);
std::string DescribeFieldType(const FieldDefinition& field);
std::string DescribeTypeReference(const TypeReference& reference);

}  // namespace schema
