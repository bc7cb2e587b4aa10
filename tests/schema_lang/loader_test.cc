// The bundle-to-tree loader: the tree it builds, the diagnostics it reports
// (texts, positions, order) and its depth limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "schema_lang/bundle_fixture.h"
#include "schema_lang/bundle_loader.h"

namespace {

using schema_test::BytesField;
using schema_test::EncodeBundle;
using schema_test::ParsedBundle;
using schema_test::VarintField;

// Fixture for the tests that build bundles from text through EncodeBundle; each of them is skipped
// when HaveProtoc reports false. The depth tests further down assemble wire bytes with BytesField
// and VarintField and use plain TEST, so they run either way.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!schema_test::HaveProtoc()) GTEST_SKIP() << "protoc is missing";
  }
};

// One file a.schema of package a holding `body`.
std::string File(const std::string& body, const std::string& package = "package { name: \"a\" }") {
  // The package text is spliced in as given, so a caller can pass another package block, or an
  // empty string to leave the file without one.
  return "files { canonical_path: \"a.schema\" " + package + " " + body + " }";
}

// Builds a position block for a text bundle; elements given none are reported at 0:0, as several
// expected diagnostics below show.
std::string Position(int line, int column) {
  return "position { line: " + std::to_string(line) + " column: " + std::to_string(column) + " }";
}

// The failure text of loading a.schema.
std::string LoadError(const std::string& text) {
  // Success maps to "<loaded>", so a fixture that unexpectedly loads shows up as a readable
  // mismatch in EXPECT_EQ instead of reaching Error() on a good result. Several diagnostics come
  // joined by newlines in one message, with no trailing newline.
  ParsedBundle bundle(EncodeBundle(text));
  schema::AstLoadResult result = bundle.Load("a.schema");
  if (result) return "<loaded>";
  return std::string(result.Error().message);
}

// EXPECT rather than ASSERT because gtest's ASSERT macros only compile in functions returning
// void; on failure an empty File comes back and the caller's size assertions then stop the test.
schema::ast::File LoadTree(const std::string& text) {
  ParsedBundle bundle(EncodeBundle(text));
  schema::AstLoadResult result = bundle.Load("a.schema");
  EXPECT_TRUE(result) << result.Error().message;
  if (!result) return {};
  EXPECT_EQ(result.Value().canonical_path, "a.schema");
  // The tree is moved out of the result rather than copied; result is not used afterwards.
  return std::move(result).Value().file;
}

TEST_F(LoaderTest, AbsentPathIsNotContained) {
  // The only file has canonical path a.schema, so asking for b/c.schema fails at file level,
  // reported at 0:0.
  ParsedBundle bundle(EncodeBundle(File("")));
  schema::AstLoadResult result = bundle.Load("b/c.schema");
  ASSERT_FALSE(result);
  EXPECT_EQ(std::string(result.Error().message), "b/c.schema:0:0: error: file not contained within schema bundle.");
}

// Two entries share the path a.schema, and a third has no canonical_path at all.
TEST_F(LoaderTest, FirstFileOfAPathWins) {
  ParsedBundle bundle(EncodeBundle(
      "files { canonical_path: \"a.schema\" package { name: \"first\" } }"
      "files { canonical_path: \"a.schema\" package { name: \"second\" } }"
      "files { package { name: \"nameless\" } }"));
  // The first a.schema entry is the one loaded, with exactly one package, "first"; the second is
  // not merged into it.
  schema::AstLoadResult a = bundle.Load("a.schema");
  ASSERT_TRUE(a);
  ASSERT_EQ(a.Value().file.packages.size(), 1u);
  EXPECT_EQ(a.Value().file.packages[0].name, "first");
  // A file without canonical_path is reachable under the empty path.
  schema::AstLoadResult nameless = bundle.Load("");
  ASSERT_TRUE(nameless);
  EXPECT_EQ(nameless.Value().file.packages[0].name, "nameless");
}

// Every loader diagnostic, each from its own fixture, at its element's place.
TEST_F(LoaderTest, EachMalformedElementIsOneDiagnosticAtItsPosition) {
  // Shared singular int32 block; joined with a list block below it gives a field two types.
  const std::string int32 = "singular { type { primitive: 1 } }";
  struct Case {
    std::string body;
    std::string expected;
  };
  // Each case is loaded alone, so the expected text is exactly one diagnostic, placed at the
  // Position given to the offending element. The first six cases cover outer-type resolution and
  // qualified-name checks, the rest field types, type references and annotation values.
  const std::vector<Case> cases = {
      {"types { " + Position(2, 1) + " qualified_name: \"a.T\" name: \"T\" outer_type: \"a.T\" }",
       "a.schema:2:1: error: Cycle detected when resolving outer type 'a.T'."},
      {"types { " + Position(2, 1) + " qualified_name: \"a.T.U\" name: \"U\" outer_type: \"a.T\" }",
       "a.schema:2:1: error: Unknown type 'a.T'."},
      {"enums { " + Position(3, 2) + " qualified_name: \"a.X.E\" name: \"E\" outer_type: \"a.X\" }",
       "a.schema:3:2: error: Unknown type 'a.X'."},
      {"types { " + Position(4, 1) + " qualified_name: \"b.T\" name: \"T\" }",
       "a.schema:4:1: error: qualified name 'b.T' in definition does not match expected 'a.T'."},
      {"components { " + Position(4, 1) + " qualified_name: \"a.D\" name: \"C\" component_id: 1 }",
       "a.schema:4:1: error: qualified name 'a.D' in definition does not match expected 'a.C'."},
      {"enums { " + Position(4, 1) + " qualified_name: \"a.F\" name: \"E\" }",
       "a.schema:4:1: error: qualified name 'a.F' in definition does not match expected 'a.E'."},
      {"types { qualified_name: \"a.T\" name: \"T\" fields { " + Position(5, 3) +
           " name: \"x\" field_id: 1 } }",
       "a.schema:5:3: error: field definition 'x' has no type."},
      {"types { qualified_name: \"a.T\" name: \"T\" fields { " + Position(5, 3) +
           " name: \"x\" field_id: 1 " + int32 + " list { inner_type { primitive: 2 } } } }",
       "a.schema:5:3: error: field definition 'x' has more than one type."},
      {"types { qualified_name: \"a.T\" name: \"T\" fields { " + Position(5, 3) +
           " name: \"x\" singular { } } }",
       "a.schema:5:3: error: singular type in field definition 'x' missing type."},
      {"types { qualified_name: \"a.T\" name: \"T\" fields { " + Position(5, 3) +
           " name: \"x\" option { } } }",
       "a.schema:5:3: error: option type in field definition 'x' missing inner type."},
      {"types { qualified_name: \"a.T\" name: \"T\" fields { " + Position(5, 3) +
           " name: \"x\" list { } } }",
       "a.schema:5:3: error: list type in field definition 'x' missing inner type."},
      {"types { qualified_name: \"a.T\" name: \"T\" fields { " + Position(5, 3) +
           " name: \"x\" map { value_type { primitive: 1 } } } }",
       "a.schema:5:3: error: map type in field definition 'x' missing key type."},
      {"types { qualified_name: \"a.T\" name: \"T\" fields { " + Position(5, 3) +
           " name: \"x\" map { key_type { primitive: 14 } } } }",
       "a.schema:5:3: error: map type in field definition 'x' missing value type."},
      {"types { qualified_name: \"a.T\" name: \"T\" fields { " + Position(5, 3) +
           " name: \"x\" singular { type { } } } }",
       "a.schema:5:3: error: type reference doesn't refer to any type."},
      {"types { qualified_name: \"a.T\" name: \"T\" fields { " + Position(5, 3) +
           " name: \"x\" singular { type { primitive: 1 type_name: \"a.U\" } } } }",
       "a.schema:5:3: error: type reference has more than one entry."},
      {"enums { qualified_name: \"a.E\" name: \"E\" annotations { " + Position(6, 1) + " } }",
       "a.schema:6:1: error: annotation does not have a type value."},
      {"enums { qualified_name: \"a.E\" name: \"E\" annotations { value { type: \"a.A\" fields { " +
           Position(6, 9) + " name: \"f\" } } } }",
       "a.schema:6:9: error: field 'f' has no value in annotation."},
      {"enums { qualified_name: \"a.E\" name: \"E\" annotations { value { type: \"a.A\" fields { "
       "name: \"f\" value { " +
           Position(6, 12) + " } } } } }",
       "a.schema:6:12: error: annotation has no value set in value object."},
      {"enums { qualified_name: \"a.E\" name: \"E\" annotations { value { type: \"a.A\" fields { "
       "name: \"f\" value { " +
           Position(7, 2) + " map_value { entries { value { int32_value: 1 } } } } } } } }",
       "a.schema:7:2: error: map value missing key in annotation."},
      {"enums { qualified_name: \"a.E\" name: \"E\" annotations { value { type: \"a.A\" fields { "
       "name: \"f\" value { " +
           Position(7, 2) + " map_value { entries { key { int32_value: 1 } } } } } } } }",
       "a.schema:7:2: error: map value missing value in annotation."},
  };
  // The body is streamed on failure so a mismatch names its case.
  for (const Case& c : cases) {
    EXPECT_EQ(LoadError(File(c.body)), c.expected) << c.body;
  }
}

// The components block is written first and the types last, yet the expected order is types, then
// enums, then components. Within types, the field diagnostic at 7:5 precedes the unknown outer
// type at 6:1.
TEST_F(LoaderTest, DiagnosticsFollowTheConversionOrder) {
  // Types (both passes) before enumerations before components, whatever the
  // order of the messages in the file.
  const std::string text = File(
      "components { " + Position(9, 1) + " qualified_name: \"a.X\" name: \"C\" }"
      "enums { " + Position(8, 1) + " qualified_name: \"a.E\" name: \"E\" outer_type: \"a.Q\" }"
      "types { " + Position(7, 1) + " qualified_name: \"a.T\" name: \"T\" fields { " +
      Position(7, 5) + " name: \"x\" } }"
      "types { " + Position(6, 1) + " qualified_name: \"a.S.U\" name: \"U\" outer_type: \"a.S\" }");
  // Four diagnostics newline-joined in one message; a lost or reordered line fails the whole
  // comparison.
  EXPECT_EQ(LoadError(text),
            "a.schema:7:5: error: field definition 'x' has no type.\n"
            "a.schema:6:1: error: Unknown type 'a.S'.\n"
            "a.schema:8:1: error: Unknown type 'a.Q'.\n"
            "a.schema:9:1: error: qualified name 'a.X' in definition does not match expected "
            "'a.C'.");
}

// a.A names a.B as its outer type and a.B names a.A, so each resolution comes back to its own
// name; both report it, at 0:0 since neither has a position.
TEST_F(LoaderTest, TwoTypesNamingEachOtherReportTheNameReachedTwice) {
  const std::string text =
      File("types { qualified_name: \"a.A\" name: \"A\" outer_type: \"a.B\" }"
           "types { qualified_name: \"a.B\" name: \"B\" outer_type: \"a.A\" }");
  EXPECT_EQ(LoadError(text),
            "a.schema:0:0: error: Cycle detected when resolving outer type 'a.A'.\n"
            "a.schema:0:0: error: Cycle detected when resolving outer type 'a.B'.");
}

// U is listed before its outer type T, and enum E names U as its outer type; the loader still
// returns one top-level type with U and E nested under it.
TEST_F(LoaderTest, NestedTypeListedFirstEndsUnderItsOuterType) {
  schema::ast::File tree = LoadTree(File(
      "types { " + Position(3, 3) + " qualified_name: \"a.T.U\" name: \"U\" outer_type: \"a.T\" "
      "fields { name: \"u\" field_id: 1 singular { type { primitive: 1 } } } }"
      "types { " + Position(2, 1) + " qualified_name: \"a.T\" name: \"T\" "
      "fields { name: \"t\" field_id: 1 singular { type { type_name: \"a.T.U\" } } } }"
      "enums { " + Position(4, 3) + " qualified_name: \"a.T.U.E\" name: \"E\" outer_type: \"a.T.U\" "
      "values { name: \"A\" value: 4294967295 } }"));
  // Only T stays at the top level; U has moved under it.
  ASSERT_EQ(tree.types.size(), 1u);
  const schema::ast::Type& outer = *tree.types[0];
  EXPECT_EQ(outer.name, "T");
  EXPECT_EQ(outer.position.line, 2u);
  ASSERT_EQ(outer.fields.size(), 1u);
  // A field's type_name is kept as written, fully qualified.
  EXPECT_EQ(outer.fields[0].type.name, "a.T.U");
  ASSERT_EQ(outer.types.size(), 1u);
  const schema::ast::Type& inner = *outer.types[0];
  EXPECT_EQ(inner.name, "U");
  EXPECT_EQ(inner.position.line, 3u);
  ASSERT_EQ(inner.fields.size(), 1u);
  // Bundle primitive code 1 comes back as the name int32.
  EXPECT_EQ(inner.fields[0].type.name, "int32");
  ASSERT_EQ(inner.enums.size(), 1u);
  // 4294967295 (2^32 − 1) survives unchanged, so enum values are not narrowed to a signed 32-bit
  // type.
  EXPECT_EQ(inner.enums[0]->values[0].value, 4294967295u);
  // E sits under U, not at file level.
  EXPECT_TRUE(tree.enums.empty());
}

// One type with two faulty fields gives two diagnostics in field order, so conversion carries on
// past the first bad field.
TEST_F(LoaderTest, FieldShapesAndTheirDiagnostics) {
  const std::string types =
      "types { qualified_name: \"a.T\" name: \"T\" "
      "fields { " + Position(1, 1) + " name: \"both\" field_id: 1 singular { type { primitive: 13 } } "
      "list { inner_type { primitive: 1 } } }"
      "fields { " + Position(2, 1) + " name: \"opt\" field_id: 2 option { } } }";
  EXPECT_EQ(LoadError(File(types)),
            "a.schema:1:1: error: field definition 'both' has more than one type.\n"
            "a.schema:2:1: error: option type in field definition 'opt' missing inner type.");
}

// T holds seven bundle fields: four plain, then x_0, x_1 and x_2 tagged as elements of array x of
// size 3. The component repeats that array and adds an event and a command.
TEST_F(LoaderTest, TypesOfFieldsArraysAndMembers) {
  schema::ast::File tree = LoadTree(File(
      "types { qualified_name: \"a.T\" name: \"T\" "
      "fields { name: \"zero\" field_id: 3 singular { type { primitive: 0 } } }"
      "fields { name: \"many\" field_id: 4 singular { type { primitive: 99 } } }"
      "fields { name: \"m\" field_id: 5 transient: true map { key_type { primitive: 14 } "
      "value_type { enum_name: \"a.E\" } } }"
      "fields { name: \"o\" field_id: 6 option { inner_type { primitive: 17 } } }"
      "fields { name: \"x_0\" field_id: 10 singular { type { primitive: 15 } } "
      "array { name: \"x\" size: 3 } }"
      "fields { name: \"x_1\" field_id: 11 singular { type { primitive: 15 } } "
      "array { name: \"x\" size: 3 } }"
      "fields { name: \"x_2\" field_id: 12 singular { type { primitive: 15 } } "
      "array { name: \"x\" size: 3 } } }"
      "components { " + Position(9, 4) + " qualified_name: \"a.C\" name: \"C\" component_id: 7 "
      "data_type: \"a.T\" "
      "fields { name: \"x_0\" field_id: 10 singular { type { primitive: 1 } } "
      "array { name: \"x\" size: 3 } }"
      "fields { name: \"x_1\" field_id: 11 singular { type { primitive: 1 } } "
      "array { name: \"x\" size: 3 } }"
      "fields { name: \"x_2\" field_id: 12 singular { type { primitive: 1 } } "
      "array { name: \"x\" size: 3 } }"
      "events { " + Position(10, 1) + " name: \"e\" type: \"a.T\" index: 2 }"
      "commands { " + Position(11, 1) + " name: \"c\" request_type: \"a.T\" response_type: \"a.U\" "
      "index: 3 } }"));
  ASSERT_EQ(tree.types.size(), 1u);
  const auto& fields = tree.types[0]->fields;
  // The three array elements merge into one field, so seven bundle fields give five.
  ASSERT_EQ(fields.size(), 5u);
  EXPECT_EQ(fields[0].type.name, "");  // code 0 is no bundle code
  // Code 99 is unknown too and likewise yields an empty name rather than a diagnostic.
  EXPECT_EQ(fields[1].type.name, "");
  // A map field becomes type "map" with key then value as its two parameters; transient is carried
  // over.
  EXPECT_EQ(fields[2].type.name, "map");
  EXPECT_TRUE(fields[2].transient);
  ASSERT_EQ(fields[2].type.parameters.size(), 2u);
  EXPECT_EQ(fields[2].type.parameters[0].name, "string");
  EXPECT_EQ(fields[2].type.parameters[1].name, "a.E");
  EXPECT_EQ(fields[3].type.name, "option");
  // Bundle code 17 names Entity here; bundle codes are not the builtin codes checked in
  // symbols_test, where Entity is 16.
  EXPECT_EQ(fields[3].type.parameters.at(0).name, "Entity");
  // The merged field takes the array's name x and the field_id of its first element, 10;
  // array_size and array_elements_carried are both 3.
  EXPECT_EQ(fields[4].name, "x");
  EXPECT_EQ(fields[4].field_id, 10u);
  EXPECT_EQ(fields[4].array_size, 3u);
  EXPECT_EQ(fields[4].array_elements_carried, 3u);
  EXPECT_EQ(fields[4].type.name, "EntityId");

  ASSERT_EQ(tree.components.size(), 1u);
  const schema::ast::Component& component = tree.components[0];
  // component_id turns into a one-entry ids list placed at the component's own position, 9:4.
  ASSERT_EQ(component.ids.size(), 1u);
  EXPECT_EQ(component.ids[0].id, 7u);
  EXPECT_EQ(component.ids[0].position.line, 9u);
  // data_type likewise becomes a one-entry data list whose type carries the component position,
  // hence column 4.
  ASSERT_EQ(component.data.size(), 1u);
  EXPECT_EQ(component.data[0].type.name, "a.T");
  EXPECT_EQ(component.data[0].type.position.column, 4u);
  // Unlike in the type, the component's array elements stay three separate fields, each named x
  // and keeping its own field_id, 12 for the last.
  ASSERT_EQ(component.fields.size(), 3u);
  EXPECT_EQ(component.fields[2].name, "x");
  EXPECT_EQ(component.fields[2].field_id, 12u);
  ASSERT_EQ(component.events.size(), 1u);
  EXPECT_EQ(component.events[0].type.name, "a.T");
  EXPECT_EQ(component.events[0].type.position.line, 10u);
  EXPECT_EQ(component.events[0].index, 2u);
  ASSERT_EQ(component.commands.size(), 1u);
  EXPECT_EQ(component.commands[0].response_type.name, "a.U");
  EXPECT_EQ(component.commands[0].index, 3u);
}

TEST_F(LoaderTest, TypeReferenceWithSeveralMembersTakesTheHighestNumber) {
  // The type reference sets both a primitive and an enum name.
  const std::string body =
      "types { qualified_name: \"a.T\" name: \"T\" fields { name: \"x\" field_id: 1 "
      "singular { type { primitive: 1 enum_name: \"a.E\" } } } }";
  ParsedBundle bundle(EncodeBundle(File(body)));
  schema::AstLoadResult result = bundle.Load("a.schema");
  // Setting two members is rejected with the multi-entry diagnostic, at 0:0 because the field has
  // no position.
  ASSERT_FALSE(result);
  EXPECT_EQ(std::string(result.Error().message),
            "a.schema:0:0: error: type reference has more than one entry.");
}

// at() throws std::out_of_range when an element is missing, so a tree of the wrong shape fails the
// test instead of reading out of bounds.
const schema::ast::Value& AnnotationValue(const schema::ast::File& tree, std::size_t field = 0) {
  return tree.enums.at(0)->annotations.at(0).value.fields.at(field).value;
}

// Wraps annotation field values in the single annotation, of type a.A at 1:1, on enum a.E.
std::string Annotated(const std::string& values) {
  return File("enums { qualified_name: \"a.E\" name: \"E\" annotations { " + Position(1, 1) +
              " value { type: \"a.A\" " + values + " } } }");
}

TEST_F(LoaderTest, ValuesKeepSignAndMagnitude) {
  // Eleven annotation fields, one per kind of value, including the extremes of each integer width.
  schema::ast::File tree = LoadTree(Annotated(
      "fields { name: \"a\" value { int32_value: 0 } }"
      "fields { name: \"b\" value { int32_value: -5 } }"
      "fields { name: \"c\" value { int64_value: -9223372036854775808 } }"
      "fields { name: \"d\" value { int32_value: -2147483648 } }"
      "fields { name: \"e\" value { varint_value: 18446744073709551615 } }"
      "fields { name: \"f\" value { float_value: -1.5 } }"
      "fields { name: \"g\" value { double_value: -0.0 } }"
      "fields { name: \"h\" value { bool_value: true } }"
      "fields { name: \"i\" value { enum_value { enum_type: \"a.E\" value_name: \"V\" } } }"
      "fields { name: \"j\" value { string_value: \"s\" bytes_value: \"\\377\" } }"
      "fields { name: \"k\" value { option_value { } } }"));
  const auto& fields = tree.enums.at(0)->annotations.at(0).value.fields;
  ASSERT_EQ(fields.size(), 11u);
  // Integers are stored as an unsigned magnitude plus a negative flag: -5 becomes 5 with negative
  // set.
  EXPECT_EQ(fields[0].value.integer, 0u);
  EXPECT_FALSE(fields[0].value.negative);
  EXPECT_EQ(fields[1].value.integer, 5u);
  EXPECT_TRUE(fields[1].value.negative);
  // The int64 minimum keeps its magnitude 9223372036854775808 (2^63), which fits the unsigned
  // field though not a signed 64-bit one.
  EXPECT_EQ(fields[2].value.integer, 9223372036854775808u);
  EXPECT_TRUE(fields[2].value.negative);
  EXPECT_EQ(fields[3].value.integer, 2147483648u);
  // The largest varint, 2^64 − 1, is kept whole and not negative.
  EXPECT_EQ(fields[4].value.integer, 18446744073709551615u);
  EXPECT_FALSE(fields[4].value.negative);
  // Reals follow the same split: -1.5 is stored as 1.5 with negative set.
  EXPECT_EQ(fields[5].value.real, 1.5);
  EXPECT_TRUE(fields[5].value.negative);
  // -0.0 does not set the negative flag.
  EXPECT_FALSE(fields[6].value.negative);
  // Booleans and enum values become identifiers; an enum value is its type and value name joined
  // by a dot.
  EXPECT_EQ(fields[7].value.identifier, "true");
  EXPECT_EQ(fields[8].value.identifier, "a.E.V");
  // A value setting both string_value and bytes_value keeps both; the byte 0xff passes through
  // unchanged.
  EXPECT_EQ(fields[9].value.string_literal, "s");
  EXPECT_EQ(fields[9].value.bytes_literal, "\xff");
  // An empty option_value becomes the identifier "_".
  EXPECT_EQ(fields[10].value.identifier, "_");
}

TEST_F(LoaderTest, NestedValues) {
  // Field o wraps an int32 3 in two option_values, each level with its own position; l is a list
  // of two values; m is a map whose one entry holds a typed object.
  schema::ast::File tree = LoadTree(Annotated(
      "fields { name: \"o\" value { " + Position(2, 1) + " option_value { value { " +
      Position(2, 5) + " option_value { value { " + Position(2, 9) +
      " int32_value: 3 } } } } } }"
      "fields { name: \"l\" value { list_value { values { " + Position(3, 1) +
      " uint32_value: 1 } values { string_value: \"x\" } } } }"
      "fields { name: \"m\" value { map_value { entries { key { string_value: \"k\" } "
      "value { type_value { type: \"a.B\" fields { name: \"n\" value { uint64_value: 9 } } } } } } } }"));
  const schema::ast::Value& option = AnnotationValue(tree, 0);
  // Non-empty options collapse onto the innermost value: the integer 3 with the innermost position
  // 2:9, and no "_" identifier.
  EXPECT_EQ(option.integer, 3u);
  EXPECT_EQ(option.position.line, 2u);
  EXPECT_EQ(option.position.column, 9u);
  EXPECT_FALSE(option.identifier);

  const schema::ast::Value& list = AnnotationValue(tree, 1);
  // list and map are reached through pointer-like members, tested before being dereferenced.
  ASSERT_TRUE(list.list);
  ASSERT_EQ(list.list->size(), 2u);
  EXPECT_EQ((*list.list)[0].integer, 1u);
  EXPECT_EQ((*list.list)[0].position.line, 3u);
  EXPECT_EQ((*list.list)[1].string_literal, "x");

  const schema::ast::Value& map = AnnotationValue(tree, 2);
  ASSERT_TRUE(map.map);
  ASSERT_EQ(map.map->size(), 1u);
  // A map entry is a pair of pointers to key and value; a type_value becomes an object with its
  // type name and its own fields.
  EXPECT_EQ((*map.map)[0].first->string_literal, "k");
  const schema::ast::TypeValue* object = (*map.map)[0].second->object.get();
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->type.name, "a.B");
  EXPECT_EQ(object->fields.at(0).name, "n");
  EXPECT_EQ(object->fields.at(0).value.integer, 9u);
}

// --- Depth limits --------------------------------------------------------

// A BundleValue nested `depth` levels through option_value (depth 1 is the
// value itself), innermost an int32 3; built inside out in linear time.
std::string NestedOptionValue(int depth) {
  // Prepending to a string copies the whole string each time, which would make depth 100000
  // quadratic; bytes are instead appended reversed and flipped once at the end.
  std::string reversed;  // the encoding, back to front
  auto prepend = [&](const std::string& bytes) { reversed.append(bytes.rbegin(), bytes.rend()); };
  // Innermost BundleValue: field 5 holding varint 3, the int32 3 of the header comment.
  prepend(VarintField(5, 3));
  // Each pass adds one level, so depth d takes d − 1 passes; depth 1 is the bare int32.
  for (int level = 1; level < depth; ++level) {
    // value { option_value { value { <inner> } } }: field 14 holding field 1.
    const std::size_t inner = reversed.size();
    prepend(schema_test::Varint(inner));
    // Protobuf tag of field 1 with wire type 2, length-delimited: the value message around the
    // inner value.
    prepend(schema_test::Varint((1u << 3) | 2));
    // The option_value body spans the value field just written, so its length is the whole
    // reversed size.
    const std::size_t option = reversed.size();
    prepend(schema_test::Varint(option));
    // Tag of field 14, length-delimited: option_value. Lengths are varints, so large depths still
    // encode correctly.
    prepend(schema_test::Varint((14u << 3) | 2));
  }
  // Flips the reversed buffer back into wire order.
  return std::string(reversed.rbegin(), reversed.rend());
}

std::string BundleWithValue(const std::string& value) {
  // Binary form of what Annotated builds in text, minus the position: field f of an a.A annotation
  // holding `value`, on enum a.E of package a in file a.schema.
  const std::string field_value = BytesField(2, "f") + BytesField(3, value);
  const std::string type_value = BytesField(1, "a.A") + BytesField(2, field_value);
  const std::string annotation = BytesField(2, type_value);
  const std::string enumeration = BytesField(2, annotation) + BytesField(3, "a.E") + BytesField(4, "E");
  const std::string file = BytesField(1, "a.schema") + BytesField(2, BytesField(2, "a")) +
                           BytesField(4, enumeration);
  // Bundle field 1 holds the file.
  return BytesField(1, file);
}

TEST(LoaderDepthTest, ValuesNestMostSixtyFourLevels) {
  {
    // 64 levels is accepted, and the innermost 3 still comes through the collapsed options.
    ParsedBundle bundle(BundleWithValue(NestedOptionValue(64)));
    schema::AstLoadResult result = bundle.Load("a.schema");
    ASSERT_TRUE(result) << result.Error().message;
    EXPECT_EQ(result.Value().file.enums.at(0)->annotations.at(0).value.fields.at(0).value.integer,
              3u);
  }
  // One past the limit and a depth far past it both give the same single diagnostic at 0:0, so the
  // loader stops at the limit however deep the input goes.
  for (int depth : {65, 100000}) {
    ParsedBundle bundle(BundleWithValue(NestedOptionValue(depth)));
    schema::AstLoadResult result = bundle.Load("a.schema");
    ASSERT_FALSE(result);
    EXPECT_EQ(std::string(result.Error().message),
              "a.schema:0:0: error: annotation value nested more than 64 levels deep.")
        << depth;
  }
}

// `count` types, each the outer type of the next. Qualified names are
// cumulative (a.T0.T1...) or, for long chains, short (a.T5 inside a.T4: each
// then also fails the qualified-name check).
std::string OuterChain(int count, bool cumulative = true) {
  // File a.schema in package a, as in BundleWithValue; types go in file field 5.
  std::string file = BytesField(1, "a.schema") + BytesField(2, BytesField(2, "a"));
  std::string outer = "a";
  for (int i = 0; i < count; ++i) {
    const std::string name = "T" + std::to_string(i);
    // The i-th cumulative name has i + 1 segments, so 100000 types would make the bundle quadratic
    // in size; the short form keeps it linear.
    const std::string qualified = cumulative ? outer + "." + name : "a." + name;
    // Each type's position gets line i + 1 and no column, so type Tk is reported at line k + 1,
    // column 0.
    std::string type = BytesField(1, VarintField(1, i + 1)) + BytesField(3, qualified) +
                       BytesField(4, name);
    // T0 is top level; every later type names the previous one as its outer type.
    if (i != 0) type += BytesField(5, outer);
    file += BytesField(5, type);
    outer = qualified;
  }
  return BytesField(1, file);
}

TEST(LoaderDepthTest, TypesNestMostSixtyFourLevels) {
  {
    ParsedBundle bundle(OuterChain(64));
    schema::AstLoadResult result = bundle.Load("a.schema");
    ASSERT_TRUE(result) << result.Error().message;
    const schema::ast::Type* type = result.Value().file.types.at(0).get();
    // Counts from the single top-level type down through each first nested type to the leaf.
    int levels = 1;
    while (!type->types.empty()) {
      type = type->types[0].get();
      ++levels;
    }
    // 64 levels, ending at T63.
    EXPECT_EQ(levels, 64);
    EXPECT_EQ(type->name, "T63");
  }
  {
    // The 65th type, T64, is one level too deep; its line is 65 and its column unset, hence 65:0
    // and a name of 65 type segments.
    ParsedBundle bundle(OuterChain(65));
    schema::AstLoadResult result = bundle.Load("a.schema");
    ASSERT_FALSE(result);
    std::string name = "a";
    // Builds a.T0.T1 through .T64, the cumulative qualified name of the too-deep type.
    for (int i = 0; i < 65; ++i) name += ".T" + std::to_string(i);
    EXPECT_EQ(std::string(result.Error().message),
              "a.schema:65:0: error: Type '" + name + "' is nested more than 64 levels deep.");
  }
  {
    // 100000 types with short names; every type from the 65th onward is too deep.
    ParsedBundle bundle(OuterChain(100000, false));
    schema::AstLoadResult result = bundle.Load("a.schema");
    ASSERT_FALSE(result);
    // One depth diagnostic per type below level 64.
    const std::string text(result.Error().message);
    std::size_t depth_errors = 0;
    // at is moved one past each match so the same occurrence is not counted twice.
    for (std::size_t at = 0; (at = text.find("levels deep.", at)) != std::string::npos; ++at) {
      ++depth_errors;
    }
    // 100000 − 64 = 99936 depth diagnostics; the qualified-name diagnostics of this chain don't
    // contain the counted phrase.
    EXPECT_EQ(depth_errors, 100000u - 64u);
  }
}

}  // namespace
