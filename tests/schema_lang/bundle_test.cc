// Whole bundle loads through Schema_Bundle_*: the driver's file states and
// imports, annotations and literals, validation, recursion chains and the
// index.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "schema_lang/bundle_fixture.h"
#include "schema_lang/schema_bundle.h"
#include "worker_sdk/schema.h"

namespace {

using schema_test::BytesField;
using schema_test::EncodeBundle;
using schema_test::FileText;
using schema_test::Position;
using schema_test::VarintField;

// Lets unique_ptr release bundles through Schema_Bundle_Destroy, which the tests below also call
// with nullptr.
struct BundleDeleter {
  void operator()(Schema_Bundle* bundle) const { Schema_Bundle_Destroy(bundle); }
};
using BundlePtr = std::unique_ptr<Schema_Bundle, BundleDeleter>;

// The length is narrowed to the uint32 the C API takes. The returned bundle is owned even when the
// load failed, so the error can be read from it.
BundlePtr LoadBytes(const std::string& bytes) {
  return BundlePtr(Schema_Bundle_Load(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      static_cast<std::uint32_t>(bytes.size())));
}

// The error text of loading the bundle, "" when it loaded.
std::string LoadErrorOf(const std::string& bytes) {
  // Schema_Bundle_GetError returns null for a bundle that loaded, and mapping that to "" lets
  // every test compare a whole error text, with "" meaning success.
  BundlePtr bundle = LoadBytes(bytes);
  const char* error = Schema_Bundle_GetError(bundle.get());
  return error != nullptr ? error : "";
}

// When protoc refuses the text, EncodeBundle returns "" and this then reports the empty-buffer
// error alongside the test failure already recorded.
std::string LoadError(const std::string& text) { return LoadErrorOf(EncodeBundle(text)); }

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the tests on this fixture need protoc; those declared with TEST build their bytes by
    // hand and run regardless.
    if (!schema_test::HaveProtoc()) GTEST_SKIP() << "protoc is missing";
  }
};

// The messages in the tests below name primitive 1 as int32.
const std::string kInt32 = "singular { type { primitive: 1 } }";

// Places the field at column 3 of `line`, so its diagnostics read "line:3". `extra` appends
// further text-format fields, such as transient.
std::string Field(int line, const std::string& name, int id, const std::string& type = kInt32,
                  const std::string& extra = "") {
  return "fields { " + Position(line, 3) + " name: \"" + name + "\" field_id: " +
         std::to_string(id) + " " + type + " " + extra + " }";
}
std::string TypeOf(const std::string& reference) {
  return "singular { type { " + reference + " } }";
}
// The qualified name is package + "." + name, so Type(2, "a", "T") defines a.T at 2:1.
std::string Type(int line, const std::string& package, const std::string& name,
                 const std::string& body = "") {
  return "types { " + Position(line, 1) + " qualified_name: \"" + package + "." + name +
         "\" name: \"" + name + "\" " + body + " }";
}
// Like Type, with a component_id added.
std::string Component(int line, const std::string& package, const std::string& name,
                      std::uint64_t id, const std::string& body = "") {
  return "components { " + Position(line, 1) + " qualified_name: \"" + package + "." + name +
         "\" name: \"" + name + "\" component_id: " + std::to_string(id) + " " + body + " }";
}
std::string Import(int line, const std::string& path) {
  return "imports { " + Position(line, 1) + " path: \"" + path + "\" }";
}

// A null, empty buffer still yields a bundle that carries an error. A byte string the parser
// rejects gives a non-empty error. Destroy accepts null. The last part calls LoadSchemaBundle
// directly, skipping the C wrapper.
TEST(BundleLoadTest, EmptyUnparsableAndNull) {
  BundlePtr empty(Schema_Bundle_Load(nullptr, 0));
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(Schema_Bundle_GetError(empty.get()),
               "could not load schema bundle as the byte buffer provided was empty");
  EXPECT_NE(LoadErrorOf(std::string("\x0a\x05\x01", 3)), "");
  Schema_Bundle_Destroy(nullptr);
  // A root without files loads; its lookups find nothing.
  schema::BundleLoadResult loaded =
      schema::LoadSchemaBundle(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>("\x10\x01"), 2));
  ASSERT_TRUE(loaded.loaded) << loaded.error;
  EXPECT_FALSE(loaded.bundle->FindComponentById(0).found);
  EXPECT_FALSE(loaded.bundle->FindTypeByName("a.T").found);
}

// Each expected value is the whole diagnostics text, one line per message in emitted order.
TEST_F(BundleTest, DriverTexts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // In the first case, the two files without a path are reported with an empty path at 0:0. The
  // C++ literal "a\\\\b" is a\\b in text format, which protoc turns into one backslash. In each
  // import cycle, the cycle is reported on the file reached again, every importer on the way adds
  // a "...while processing" line, and the file still open is aborted. A repeated import points
  // back to the first one's position.
  const std::vector<Case> cases = {
      {FileText("a.schema", "a", "") + "files { } files { }" +
           FileText("b.schema", "b", Import(2, "a\\\\b.schema")),
       ":0:0: error: schema bundle contains a file with no canonical path.\n"
       ":0:0: error: schema bundle contains a file with no canonical path.\n"
       "b.schema:2:1: error: Import path 'a\\b.schema' should use forward slashes instead of "
       "backslashes."},
      {FileText("a.schema", "a", Import(2, "b.schema")) +
           FileText("b.schema", "b", Import(3, "a.schema")),
       "a.schema:0:0: error: File imported recursively.\n"
       "b.schema:3:1: error: ...while processing imported file 'a.schema'.\n"
       "a.schema:2:1: error: ...while processing imported file 'b.schema'.\n"
       "b.schema:0:0: error: Analysis aborted due to preceding errors."},
      {FileText("p", "p", Import(2, "p")) + FileText("q", "q", Import(3, "p")),
       "p:0:0: error: File imported recursively.\n"
       "p:2:1: error: ...while processing imported file 'p'.\n"
       "p:0:0: error: Analysis aborted due to preceding errors.\n"
       "q:3:1: error: ...while processing imported file 'p'."},
      {FileText("a.schema", "a", Import(2, "b.schema") + Import(3, "b.schema")) +
           FileText("b.schema", "b", ""),
       "a.schema:3:1: error: File 'b.schema' was already imported at a.schema:2:1."},
      {"files { canonical_path: \"a.schema\" }",
       "a.schema:0:0: error: No package definition in this file. Add a line of the form: 'package "
       "\"example.package\";'."},
      {FileText("a.schema", "A.b", ""),
       "a.schema:1:1: error: Package name 'A.b' is not valid. Package names should use "
       "lower.case."},
      // One leading "." of the package is dropped.
      {FileText("a.schema", ".a.b", Type(2, ".a.b", "T")), ""},
      {FileText("a.schema", "a", Import(2, "gone.schema")),
       "gone.schema:0:0: error: file not contained within schema bundle.\n"
       "a.schema:2:1: error: ...while processing imported file 'gone.schema'."},
      // Imports are not transitive.
      {FileText("a.schema", "a", Import(2, "b.schema") +
                                     Type(3, "a", "T", Field(4, "c", 1, TypeOf("type_name: \"c.C\"")))) +
           FileText("b.schema", "b", Import(2, "c.schema")) + FileText("c.schema", "c", Type(2, "c", "C")),
       "a.schema:4:3: error: Reference to undefined type 'c.C'."},
  };
  // The text is streamed on failure so a failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(LoadError(c.text), c.expected) << c.text;
}

// z.schema is listed first but sorts after c.schema; its component's data type lives in the
// imported file.
TEST_F(BundleTest, LoadedBundleAndIndex) {
  BundlePtr bundle = LoadBytes(EncodeBundle(
      FileText("z.schema", "a.b",
               Import(2, "c.schema") + Type(3, "a.b", "Outer") +
                   "types { qualified_name: \"a.b.Outer.Middle\" name: \"Middle\" outer_type: "
                   "\"a.b.Outer\" }"
                   "types { qualified_name: \"a.b.Outer.Middle.Inner\" name: \"Inner\" "
                   "outer_type: \"a.b.Outer.Middle\" }"
                   "enums { qualified_name: \"a.b.E\" name: \"E\" values { name: \"V\" } }" +
                   Component(4, "a.b", "Thing", 1000, "data_type: \"c.D\"")) +
      FileText("c.schema", "c", Type(2, "c", "D", Field(3, "x", 1)))));
  ASSERT_EQ(Schema_Bundle_GetError(bundle.get()), nullptr);
  // Reads the loaded C++ bundle held inside the C handle.
  const schema::SchemaBundle& loaded = *bundle->result.bundle;
  // Lookups need the exact qualified name: short or partial names and a leading dot are not found,
  // and enums are not in the type index.
  EXPECT_TRUE(loaded.FindTypeByName("a.b.Outer.Middle.Inner").found);
  EXPECT_FALSE(loaded.FindTypeByName("Inner").found);
  EXPECT_FALSE(loaded.FindTypeByName("Middle.Inner").found);
  EXPECT_FALSE(loaded.FindTypeByName(".a.b.Outer").found);
  EXPECT_FALSE(loaded.FindTypeByName("a.b.E").found);
  const auto thing = loaded.FindComponentById(1000);
  ASSERT_TRUE(thing.found);
  EXPECT_EQ(thing.definition, loaded.FindComponentByName("a.b.Thing").definition);
  // The component's data type resolves to the same definition that the type index holds for c.D.
  EXPECT_EQ(thing.definition->data_type.type_definition, loaded.FindTypeByName("c.D").definition);
  EXPECT_FALSE(loaded.FindComponentById(0).found);
  // The file table is ordered by requested path; the import is one entry.
  std::vector<std::string> paths;
  // files() iterates in requested-path order.
  for (const auto& [path, entry] : loaded.files()) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"c.schema", "z.schema"}));
  const schema::ResolvedFile& z = loaded.files().at("z.schema").resolved;
  ASSERT_EQ(z.imports.size(), 1u);
  // The import points at the imported file's ResolvedFile inside the same file table.
  EXPECT_EQ(z.imports[0].imported, &loaded.files().at("c.schema").resolved);
  EXPECT_EQ(z.package, "a.b");
}

// --- Annotations and literals ------------------------------------------------

// A file of package a with type T holding `fields`, enum E (values A = 1,
// B = 3), an annotation on an enumeration Marked writing T with `arguments`.
std::string Annotated(const std::string& fields, const std::string& arguments) {
  return FileText("a.schema", "a",
                  "enums { " + Position(2, 1) +
                      " qualified_name: \"a.E\" name: \"E\" values { name: \"A\" value: 1 } "
                      "values { name: \"B\" value: 3 } }"
                      "enums { " + Position(3, 1) +
                      " qualified_name: \"a.Marked\" name: \"Marked\" values { name: \"M\" } "
                      "annotations { " + Position(5, 1) + " value { type: \"a.T\" " + arguments +
                      " } } }" + Type(4, "a", "T", fields));
}

// The argument's name sits at column 2 and its value at column 9 of `line`, so literal errors read
// line:9 and per-field errors read line:2.
std::string Argument(const std::string& name, const std::string& value, int line = 6) {
  return "fields { " + Position(line, 2) + " name: \"" + name + "\" value { " + Position(line, 9) +
         " " + value + " } }";
}

// The messages name primitive 3 as uint32, 12 as float and 13 as double, and they name the enum
// field type a.E.
TEST_F(BundleTest, Literals) {
  const std::string uint32 = "singular { type { primitive: 3 } }";
  const std::string float_type = "singular { type { primitive: 12 } }";
  const std::string double_type = "singular { type { primitive: 13 } }";
  const std::string enum_type = "singular { type { enum_name: \"a.E\" } }";
  const std::string option = "option { inner_type { primitive: 1 } }";
  const std::string list = "list { inner_type { primitive: 1 } }";
  struct Case {
    std::string type;
    std::string value;
    std::string expected;  // the message at a.schema:6:9, "" when accepted
  };
  // The boundaries are -2^31 accepted for int32, 2^31 rejected for int32 and 2^32 rejected for
  // uint32. 1e-40 lies below float's smallest normal value of about 1.18e-38, and 1e39 lies above
  // float's maximum of about 3.4e38. 3 is E's value B and 2 matches no value. An enum value naming
  // a different enum gets the scoping hint.
  const std::vector<Case> cases = {
      {kInt32, "int32_value: -2147483648", ""},
      {kInt32, "int64_value: 2147483648", "Given value not representable for int32 for field x in a.T."},
      {uint32, "int32_value: -1", "Negative integer literal value given for uint32 for field x in a.T."},
      {uint32, "uint64_value: 4294967296", "Given value not representable for uint32 for field x in a.T."},
      {uint32, "int64_value: -4294967296", "Given value not representable for uint32 for field x in a.T."},
      {float_type, "double_value: 1e-40", "Denormal values are not accepted for float for field x in a.T."},
      {double_type, "double_value: 1e-320", "Denormal values are not accepted for double for field x in a.T."},
      {float_type, "double_value: 1e39", "Given value not representable for float for field x in a.T."},
      {float_type, "double_value: 0", ""},
      {double_type, "double_value: -0.5", ""},
      {enum_type, "uint32_value: 3", ""},
      {enum_type, "uint64_value: 4294967296", "Enum value 4294967296 exceeds 32 bit limit."},
      {enum_type, "uint32_value: 2",
       "Expected a value of type a.E for field x in a.T, 2 is not a valid enum value in a.E."},
      {enum_type, "enum_value { enum_type: \"a.Marked\" value_name: \"M\" }",
       "Expected a value of type a.E for field x in a.T. Scoping rules apply, for example "
       "Enum.ValueName."},
      {kInt32, "enum_value { enum_type: \"a.E\" value_name: \"A\" }",
       "Expected a value of type int32 for field x in a.T, got an enum value."},
      {kInt32, "enum_value { enum_type: \"a\" value_name: \"nothing\" }",
       "Expected a value of type int32 for field x in a.T, got a undefined identifier."},
      {option, "option_value { }", ""},
      {kInt32, "option_value { }", "Expected a value of type int32 for field x in a.T, got an empty option."},
      {kInt32, "bool_value: true", "Expected a value of type int32 for field x in a.T, got a bool literal."},
      {kInt32, "string_value: \"s\"", "Expected a value of type int32 for field x in a.T, got a string literal."},
      {kInt32, "double_value: 1", "Expected a value of type int32 for field x in a.T, got a floating point literal."},
      {uint32, "list_value { }", "Expected a value of type uint32 for field x in a.T, got a list literal."},
      // A scalar for a list field is checked against the element type.
      {list, "int32_value: 1", ""},
      {list, "string_value: \"s\"",
       "Expected a value of type list<int32> for field x in a.T, got a string literal."},
  };
  for (const Case& c : cases) {
    const std::string text = Annotated(Field(9, "x", 1, c.type), Argument("x", c.value));
    EXPECT_EQ(LoadError(text), c.expected.empty() ? "" : "a.schema:6:9: error: " + c.expected)
        << c.type << " / " << c.value;
  }
}

// After one mismatched element is reported, the elements after it are not checked.
TEST_F(BundleTest, AnnotationArguments) {
  const std::string list = "list { inner_type { primitive: 1 } }";
  // The second element is reported, the third is accepted unchecked.
  EXPECT_EQ(LoadError(Annotated(Field(9, "x", 1, list),
                                Argument("x", "list_value { values { int32_value: 1 } values { " +
                                                  Position(7, 1) + " string_value: \"a\" } values { " +
                                                  Position(8, 1) + " string_value: \"b\" } }"))),
            "a.schema:7:1: error: Expected a list value of type int32 for field x in a.T, got a "
            "string literal.");
  // An annotation whose type is an enum is rejected; without a position it is reported at 0:0.
  EXPECT_EQ(LoadError(FileText("a.schema", "a",
                               "enums { qualified_name: \"a.E\" name: \"E\" values { name: \"V\" } "
                               "annotations { value { " "type: \"a.E\" } } }")),
            "a.schema:0:0: error: 'a.E' is not a schema-defined type.");
  // Missing arguments are counted against T's fields and reported at the annotation's position,
  // 5:1.
  EXPECT_EQ(LoadError(Annotated(Field(9, "x", 1) + Field(10, "y", 2), "")),
            "a.schema:5:1: error: Expected 2 fields, given only 0 in a.T.");
  // A type with no fields takes an annotation with no arguments.
  EXPECT_EQ(LoadError(Annotated("", "")), "");
  // The duplicate is reported at the second argument's position.
  EXPECT_EQ(LoadError(Annotated(Field(9, "x", 1), Argument("x", "int32_value: 1") +
                                                     Argument("x", "int32_value: 2", 7))),
            "a.schema:7:2: error: Multiple values given for field 'x' in 'a.T'.");
  // An unknown name is reported at its argument. Field y still needs a value even though its type
  // is an option.
  EXPECT_EQ(LoadError(Annotated(Field(9, "x", 1) + Field(10, "y", 2, "option { inner_type { "
                                                                     "primitive: 14 } }"),
                                Argument("z", "int32_value: 1") + Argument("x", "int32_value: 2", 7))),
            "a.schema:6:2: error: 'a.T' has no field named 'z'.\n"
            "a.schema:5:1: error: Value missing for field 'y' of type 'option<string>' in 'a.T'.");
  // Field arrays are matched element by element.
  const std::string array =
      "fields { name: \"p_0\" field_id: 1 " + kInt32 + " array { name: \"p\" size: 2 } }"
      "fields { name: \"p_1\" field_id: 2 " + kInt32 + " array { name: \"p\" size: 2 } }";
  // The array's element fields are named p_0 and p_1, and each takes its own argument.
  EXPECT_EQ(LoadError(Annotated(array, Argument("p_0", "int32_value: 1") +
                                           Argument("p_1", "int32_value: 2"))),
            "");
}

// --- Validation --------------------------------------------------------------

TEST_F(BundleTest, Validation) {
  // Both ID error messages end with this range text.
  const std::string range =
      "User-defined component IDs must be between 100 and 18999, or 20000 and 536870911, "
      "inclusive.";
  struct Case {
    std::string text;
    std::string expected;
  };
  auto component = [](const std::string& package, std::uint64_t id) {
    return FileText("a.schema", package, Component(2, package, "Foo", id));
  };
  std::vector<Case> cases;
  // These are the edge values of both user ranges, all accepted.
  for (std::uint64_t id : {100u, 18999u, 20000u, 536870911u}) cases.push_back({component("a", id), ""});
  // These lie just outside each range, plus 55, which only the other package accepts.
  for (std::uint64_t id : {0u, 99u, 19000u, 19999u, 55u}) {
    cases.push_back({component("a", id),
                     "a.schema:2:1: error: Invalid component ID for 'component Foo'. " + range});
  }
  // One above the maximum gets its own message instead of the invalid-ID one.
  cases.push_back({component("a", 536870912),
                   "a.schema:2:1: error: Component ID 536870912 is greater than the maximum "
                   "allowed ID (536870911). " + range});
  // For package solvenmark, IDs are checked against 50 to 99 instead.
  cases.push_back({component("solvenmark", 55), ""});
  cases.push_back({component("solvenmark", 49),
                   "a.schema:2:1: error: Invalid component ID for 'component Foo'. Well-known "
                   "component IDs must be between 50 and 99, inclusive."});
  // At most three element fields are written, whatever the declared size, so size 10001 stays
  // small. Element IDs run from `id` upwards. Size 0 gets a single field named p instead.
  auto array = [](std::uint32_t size, std::uint32_t id) {
    std::string fields;
    for (std::uint32_t i = 0; i < size && i < 3; ++i) {
      fields += "fields { " + Position(3, 3) + " name: \"p_" + std::to_string(i) +
                "\" field_id: " + std::to_string(id + i) + " " + kInt32 +
                " array { name: \"p\" size: " + std::to_string(size) + " } }";
    }
    if (size == 0) {
      fields = "fields { " + Position(3, 3) + " name: \"p\" field_id: " + std::to_string(id) +
               " " + kInt32 + " array { name: \"p\" size: 0 } }";
    }
    return FileText("a.schema", "a", Type(2, "a", "T", fields));
  };
  // Starting at 536870909, the third element's ID is 536870911, the maximum. Starting one higher,
  // the third element would be 536870912.
  cases.push_back({array(3, 536870909), ""});
  cases.push_back({array(3, 536870910),
                   "a.schema:3:3: error: Field IDs for fields generated by field array 'p' in "
                   "'type T' will exceed the maximum allowed ID (536870911)."});
  // Only three element fields exist here; the declared size alone triggers the error.
  cases.push_back({array(10001, 1),
                   "a.schema:3:3: error: Field array size 10001 for 'p' in 'type T' is greater "
                   "than the maximum allowed field array size (10000)."});
  // Size 0 and start ID 0 give two errors for the same array.
  cases.push_back({array(0, 0),
                   "a.schema:3:3: error: Field array 'p' in 'type T' should have a non-zero "
                   "size.\n"
                   "a.schema:3:3: error: Invalid start field ID 0 for field array 'p' in 'type "
                   "T'."});
  cases.push_back({FileText("a.schema", "a", Type(2, "a", "T", Field(3, "x", 0))),
                   "a.schema:3:3: error: Invalid field ID 0 for 'int32 x = 0'."});
  cases.push_back({FileText("a.schema", "a", Type(2, "a", "T", Field(3, "x", 536870912))),
                   "a.schema:3:3: error: Field ID 536870912 is greater than the maximum allowed "
                   "ID (536870911)."});
  // E's first value is 1, so the map field is rejected. The list field of the same enum is not
  // reported, so the rule covers only map values.
  cases.push_back(
      {FileText("a.schema", "a",
                "enums { " + Position(2, 1) +
                    " qualified_name: \"a.E\" name: \"E\" values { name: \"A\" value: 1 } "
                    "values { name: \"Z\" value: 0 } }" +
                    Type(3, "a", "T",
                         Field(4, "m", 1,
                               "map { key_type { primitive: 14 } value_type { enum_name: "
                               "\"a.E\" } }") +
                             Field(5, "l", 2, "list { inner_type { enum_name: \"a.E\" } }"))),
       "a.schema:4:3: error: Map field 'map<string, a.E> m = 1' has enumeration value type 'a.E' "
       "which does not define 0 as its first value. Enumerations used in map values must define 0 "
       "as their first value."});
  // Only the int32 field is reported; transient on the list field is accepted.
  cases.push_back({FileText("a.schema", "a",
                            Type(2, "a", "T",
                                 Field(3, "x", 1, kInt32, "transient: true") +
                                     Field(4, "y", 2, "list { inner_type { primitive: 1 } }",
                                           "transient: true"))),
                   "a.schema:3:3: error: 'transient' modifier is only permitted for non-singular "
                   "fields."});
  // Three rules are broken here: an enum with no values, an event of enum type, and a command
  // whose request is a primitive. The response type a.D passes.
  cases.push_back(
      {FileText("a.schema", "a",
                "enums { " + Position(2, 1) + " qualified_name: \"a.E\" name: \"E\" }" +
                    Type(3, "a", "D") +
                    Component(4, "a", "C", 100,
                              "events { " + Position(5, 3) +
                                  " name: \"e\" type: \"a.E\" index: 1 } commands { " +
                                  Position(6, 3) +
                                  " name: \"c\" request_type: \"int32\" response_type: \"a.D\" "
                                  "index: 1 }")),
       "a.schema:2:1: error: No values defined in 'enum E'. Enumerations must define at least one "
       "value.\n"
       "a.schema:5:3: error: Type of 'event e' in 'component C' should be a non-primitive type.\n"
       "a.schema:6:3: error: Request type of 'command c' in 'component C' should be a "
       "non-primitive type."});
  for (const Case& c : cases) EXPECT_EQ(LoadError(c.text), c.expected) << c.text;
}

// Each type on a cycle reports the chain that starts from its own field.
TEST_F(BundleTest, RecursionChains) {
  // A and B hold each other.
  const std::string pair = FileText(
      "a.schema", "a",
      Type(2, "a", "A", Field(3, "b", 1, TypeOf("type_name: \"a.B\""))) +
          Type(5, "a", "B", Field(6, "a", 1, TypeOf("type_name: \"a.A\""))));
  EXPECT_EQ(LoadError(pair),
            "a.schema:2:1: error: 'type A' contains itself recursively via 'a.B b = 1' "
            "(a.schema:3:3) -> 'a.A a = 1' (a.schema:6:3). Introduce an 'option', 'list', or "
            "'map' field to break the chain.\n"
            "a.schema:5:1: error: 'type B' contains itself recursively via 'a.A a = 1' "
            "(a.schema:6:3) -> 'a.B b = 1' (a.schema:3:3). Introduce an 'option', 'list', or "
            "'map' field to break the chain.");
  // A reaches the cycle B-C without being on it.
  const std::string reach = FileText(
      "a.schema", "a",
      Type(2, "a", "A", Field(3, "b", 1, TypeOf("type_name: \"a.B\""))) +
          Type(4, "a", "B", Field(5, "c", 1, TypeOf("type_name: \"a.C\""))) +
          Type(6, "a", "C", Field(7, "b", 1, TypeOf("type_name: \"a.B\""))));
  // A only leads into the cycle, so only B and C are reported.
  const std::string reach_error = LoadError(reach);
  EXPECT_EQ(reach_error.find("'type A'"), std::string::npos) << reach_error;
  EXPECT_NE(reach_error.find("'type B' contains"), std::string::npos);
  EXPECT_NE(reach_error.find("'type C' contains"), std::string::npos);
  // Self, and broken by an option or a list.
  EXPECT_EQ(LoadError(FileText("a.schema", "a",
                               Type(2, "a", "A", Field(3, "a", 1, TypeOf("type_name: \"a.A\""))))),
            "a.schema:2:1: error: 'type A' contains itself recursively via 'a.A a = 1' "
            "(a.schema:3:3). Introduce an 'option', 'list', or 'map' field to break the chain.");
  // A reference through an option or a list breaks the chain, so neither field is an error.
  EXPECT_EQ(LoadError(FileText(
                "a.schema", "a",
                Type(2, "a", "A",
                     Field(3, "a", 1, "option { inner_type { type_name: \"a.A\" } }") +
                         Field(4, "b", 2, "list { inner_type { type_name: \"a.A\" } }")))),
            "");
}

// `count` types T0..T{count-1} of package a, each holding the next through
// `fields` singular fields; the last holds the first when `closed`.
std::string Chain(int count, int fields, bool closed) {
  // Built without protoc. The first nested varint puts type t at line t+1, which is why T0 is
  // reported at 1:0.
  std::string file = BytesField(1, "a.schema") + BytesField(2, BytesField(2, "a"));
  for (int t = 0; t < count; ++t) {
    const std::string name = "T" + std::to_string(t);
    std::string type = BytesField(1, VarintField(1, t + 1)) + BytesField(3, "a." + name) +
                       BytesField(4, name);
    // In an open chain, the last type holds no fields.
    if (t + 1 < count || closed) {
      // The modulo wraps the last type's fields back to T0 when the chain is closed.
      const std::string next = "a.T" + std::to_string((t + 1) % count);
      // Every field is a separate path to the next type, so with two fields per step the number of
      // paths doubles at each step.
      for (int f = 0; f < fields; ++f) {
        type += BytesField(6, BytesField(3, "f" + std::to_string(f)) + VarintField(4, f + 1) +
                                  BytesField(6, BytesField(1, BytesField(3, next))));
      }
    }
    file += BytesField(5, type);
  }
  return BytesField(1, file);
}

// Counts non-overlapping occurrences, because the search resumes after each match.
std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) {
    ++count;
  }
  return count;
}

// Sixty types in a row without a cycle must load with no error, even though the paths multiply at
// every step.
TEST(RecursionBoundsTest, ChainsStayBounded) {
  EXPECT_EQ(LoadErrorOf(Chain(60, 2, false)), "");

  // 2^40 chains per type; each reports its shortest one.
  const std::string forty = LoadErrorOf(Chain(40, 2, true));
  EXPECT_EQ(Count(forty, "contains itself recursively"), 40u);
  const std::string first = forty.substr(0, forty.find('\n'));
  EXPECT_EQ(first.find("a.schema:1:0: error: 'type T0' contains itself recursively via 'a.T1 f0 = 1'"),
            0u)
      << first;
  EXPECT_EQ(Count(first, " -> "), 39u);
  EXPECT_EQ(Count(first, "f1"), 0u);  // the first field at every step

  // 20 types each holding every other one: at most 100 chains each, shortest first.
  std::string file = BytesField(1, "a.schema") + BytesField(2, BytesField(2, "a"));
  for (int t = 0; t < 20; ++t) {
    std::string type = BytesField(1, VarintField(1, t + 1)) +
                       BytesField(3, "a.T" + std::to_string(t)) + BytesField(4, "T" + std::to_string(t));
    int id = 1;
    for (int u = 0; u < 20; ++u) {
      if (u == t) continue;
      type += BytesField(6, BytesField(3, "f" + std::to_string(u)) + VarintField(4, id++) +
                                BytesField(6, BytesField(1, BytesField(3, "a.T" + std::to_string(u)))));
    }
    file += BytesField(5, type);
  }
  const std::string all = LoadErrorOf(BytesField(1, file));
  // The reports are capped at 100 chains per type.
  EXPECT_EQ(Count(all, "contains itself recursively"), 20u * 100u);
  // T0's reports are everything before T1's first one.
  const std::string t0 = all.substr(0, all.find("'type T1' contains"));
  // 19 chains of two steps come first, then chains of three.
  std::size_t line_start = 0;
  // T0 has 19 two-step cycles, through each other type and back. Three-step cycles fill the
  // remaining 81 lines.
  for (int chain = 0; chain < 100; ++chain) {
    const std::size_t end = t0.find('\n', line_start);
    const std::string line = t0.substr(line_start, end - line_start);
    EXPECT_EQ(Count(line, " -> "), chain < 19 ? 1u : 2u) << line;
    line_start = end + 1;
  }
}

// `count` files f0..f{count-1}, each importing the next.
std::string ImportChain(int count) {
  // File f{i} has package p{i}. Every file except the last imports the next one.
  std::string root;
  for (int i = 0; i < count; ++i) {
    std::string file = BytesField(1, "f" + std::to_string(i)) +
                       BytesField(2, BytesField(2, "p" + std::to_string(i)));
    if (i + 1 < count) file += BytesField(3, BytesField(2, "f" + std::to_string(i + 1)));
    root += BytesField(1, file);
  }
  return root;
}

// 257 files make 256 nested imports, which is accepted; 258 files fail at f257.
TEST(ImportDepthTest, ImportsNestAtMost256Levels) {
  EXPECT_EQ(LoadErrorOf(ImportChain(257)), "");
  // The first line names the file that lies past the limit.
  const std::string error = LoadErrorOf(ImportChain(258));
  EXPECT_EQ(error.substr(0, error.find('\n')),
            "f257:0:0: error: Imports nested more than 256 levels deep.");
  // Each importer adds its line; the later requests for f1 to f256 find
  // them failed, and f257 on its own request loads.
  EXPECT_EQ(Count(error, "...while processing imported file"), 257u);
  // f0 to f256 each add a "while processing" line, and of those files, all but the one that loaded
  // first get an abort line.
  EXPECT_EQ(Count(error, "Analysis aborted due to preceding errors."), 256u);
  // A long chain fails without exhausting the stack.
  EXPECT_NE(LoadErrorOf(ImportChain(20000)), "");
}

}  // namespace
