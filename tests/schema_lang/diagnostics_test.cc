/*
 * Checks two kinds of text. FormatDiagnostics turns a list of diagnostics into a Result that
 * succeeds only when the list is empty; otherwise its error message joins one "path:line:column:
 * error: text" line per diagnostic. DescribeDefinition, DescribeField and DescribeFieldType render
 * schema definitions, fields and field types by hand-built structs, with no bundle involved.
 */
#include <gtest/gtest.h>

#include "schema_lang/describe.h"
#include "schema_lang/diagnostics.h"

namespace {

using schema::Diagnostic;
using schema::Diagnostics;
using schema::FormatDiagnostics;
using schema::SourcePosition;

TEST(DiagnosticsTest, TextsJoinWithoutTrailingNewline) {
  // An empty list formats to success, so a caller sees an error only when there is something to
  // report.
  EXPECT_TRUE(FormatDiagnostics({}));

  Diagnostics one{Diagnostic(SourcePosition{"a/b.schema", 3, 7},
                             "type reference has more than one entry.")};
  Result<> formatted = FormatDiagnostics(one);
  ASSERT_FALSE(formatted);
  EXPECT_EQ(std::string(formatted.Error().message),
            "a/b.schema:3:7: error: type reference has more than one entry.");

  Diagnostics three = one;
  // Texts are not escaped: an embedded newline passes straight into the joined message.
  three.emplace_back(SourcePosition{"a/b.schema", 0, 0}, "line\nbreak.");
  // An empty path still keeps its colon, and the line prints in full as an unsigned 64-bit value,
  // here its maximum.
  three.emplace_back(SourcePosition{"", 18446744073709551615u, 0}, "last.");
  formatted = FormatDiagnostics(three);
  ASSERT_FALSE(formatted);
  // Newlines come only between entries; the last entry ends the message with no trailing newline.
  EXPECT_EQ(std::string(formatted.Error().message),
            "a/b.schema:3:7: error: type reference has more than one entry.\n"
            "a/b.schema:0:0: error: line\nbreak.\n"
            ":18446744073709551615:0: error: last.");
  // A Diagnostic built from only a position and a text carries severity 1.
  EXPECT_EQ(three[0].severity, 1);
}

TEST(DescribeTest, DefinitionsFieldsAndTypes) {
  schema::ComponentDefinition component;
  component.name = "Inventory";
  component.qualified_name = "a.b.Inventory";
  // The short name is used even when a qualified name is set, with the kind word in front and the
  // whole quoted.
  EXPECT_EQ(schema::DescribeDefinition(component), "'component Inventory'");
  schema::TypeDefinition type;
  type.name = "T";
  EXPECT_EQ(schema::DescribeDefinition(type), "'type T'");
  schema::EnumDefinition color;
  color.name = "Color";
  color.qualified_name = "a.b.Color";
  EXPECT_EQ(schema::DescribeDefinition(color), "'enum Color'");
  schema::EventDefinition event;
  event.name = "hit";
  EXPECT_EQ(schema::DescribeDefinition(event), "'event hit'");
  schema::CommandDefinition command;
  command.name = "go";
  EXPECT_EQ(schema::DescribeDefinition(command), "'command go'");

  schema::FieldDefinition count;
  count.name = "count";
  count.id = 3;
  count.value_type.primitive = 4;
  // In this numbering 4 names uint32, unlike the bundle codes in json_fixture.h, where 4 is
  // uint64.
  EXPECT_EQ(schema::DescribeField(count), "'uint32 count = 3'");

  schema::FieldDefinition map;
  map.is_map = true;
  map.key_type.primitive = 13;
  map.value_type.enum_definition = &color;
  // A bare field type has no quotes, and an enumeration value type prints by its qualified name.
  EXPECT_EQ(schema::DescribeFieldType(map), "map<string, a.b.Color>");

  schema::FieldDefinition option;
  option.is_option = true;
  // A missing inner or value type prints as "_".
  EXPECT_EQ(schema::DescribeFieldType(option), "option<_>");
  schema::FieldDefinition unresolved;
  EXPECT_EQ(schema::DescribeFieldType(unresolved), "_");

  schema::FieldDefinition array;
  array.name = "pos";
  array.id = 4294967295u;
  array.is_field_array = true;
  array.field_array_size = 3;
  array.is_list = true;
  type.qualified_name = "a.T";
  array.value_type.type_definition = &type;
  // A field array that is also a list prints as its list type, with no size; the id prints as the
  // full unsigned 32-bit maximum.
  EXPECT_EQ(schema::DescribeField(array), "'list<a.T> pos = 4294967295'");
}

}  // namespace
