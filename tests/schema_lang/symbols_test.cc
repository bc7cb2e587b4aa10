// Built-in types, scope lookups and the identifier rules.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema_lang/symbols.h"

namespace {

using schema::Scope;
using schema::Symbol;
using schema::SymbolKind;

// Names map to codes by exact match only: other casing, an alias, the empty string and a trailing
// space all give 17.
TEST(BuiltinTypesTest, NamesAndCodes) {
  struct Case {
    const char* name;
    std::int32_t code;
  };
  for (const Case& c : std::vector<Case>{{"double", 0},
                                         {"float", 1},
                                         {"int32", 2},
                                         {"bool", 12},
                                         {"string", 13},
                                         {"bytes", 14},
                                         {"EntityId", 15},
                                         {"Entity", 16},
                                         {"Double", 17},
                                         {"int", 17},
                                         {"", 17},
                                         {"int32 ", 17}}) {
    EXPECT_EQ(schema::PrimitiveTypeFromName(c.name), c.code) << c.name;
  }
  // 17, 200 and -1 all name back as "_".
  EXPECT_EQ(schema::PrimitiveTypeName(17), "_");
  EXPECT_EQ(schema::PrimitiveTypeName(200), "_");
  EXPECT_EQ(schema::PrimitiveTypeName(-1), "_");
  EXPECT_EQ(schema::PrimitiveTypeName(0), "double");

  // The builtin scope holds the 17 codes 0 through 16, each found under its own name.
  const Scope& builtins = schema::GetBuiltinTypes();
  EXPECT_EQ(builtins.size(), 17u);
  for (std::int32_t code = 0; code < 17; ++code) {
    const Symbol& symbol = builtins.Find(schema::PrimitiveTypeName(code));
    EXPECT_EQ(symbol.kind, SymbolKind::BuiltinType);
    EXPECT_EQ(symbol.type.primitive, code);
    // Every builtin except codes 13, 14 and 16 (string, bytes and Entity in the table above) is
    // packable.
    const bool packable = code != 13 && code != 14 && code != 16;
    EXPECT_EQ(symbol.type.is_packable, packable) << code;
    // Builtins carry no source file and no type definition.
    EXPECT_EQ(symbol.position.file, "");
    EXPECT_EQ(symbol.type.type_definition, nullptr);
  }
  // A miss returns a reference to the shared NotFoundSymbol, Undefined with primitive 17, so
  // callers can compare addresses.
  const Symbol& missing = builtins.Find("nothing");
  EXPECT_EQ(&missing, &schema::NotFoundSymbol());
  EXPECT_EQ(missing.kind, SymbolKind::Undefined);
  EXPECT_EQ(missing.type.primitive, 17);
}

// A symbol at 1:1 of `file`; the file decides what AddDefinitionsOf copies below.
Symbol Entry(SymbolKind kind, const std::string& file = "a.schema") {
  return Symbol(kind, schema::SourcePosition{file, 1, 1}, "entry");
}

TEST(ScopeTest, LookupOrder) {
  Scope scope;
  scope.Insert("a.b.EntityId", Entry(SymbolKind::UserType));
  scope.Insert("a.X", Entry(SymbolKind::UserType));
  scope.Insert("a.b.X", Entry(SymbolKind::Reserved));
  scope.Insert("a.b.T.Inner", Entry(SymbolKind::UserType));
  scope.Insert("Top", Entry(SymbolKind::Reserved));
  scope.Insert("a.C", Entry(SymbolKind::Component));
  scope.Insert("C", Entry(SymbolKind::UserType));

  // A builtin name wins over a user entry of the same name in the current scope.
  EXPECT_EQ(scope.Lookup("a.b", "EntityId").kind, SymbolKind::BuiltinType);
  // A leading dot makes the name absolute: looked up as written, it doesn't reach the builtins, so
  // .int32 is Undefined.
  EXPECT_EQ(&scope.Lookup("a.b", ".a.b.EntityId"), &scope.Find("a.b.EntityId"));
  EXPECT_EQ(scope.Lookup("a.b", ".int32").kind, SymbolKind::Undefined);
  // Relative names are tried from the given scope outward: a.b.X is Reserved and skipped, so a.X
  // is found.
  EXPECT_EQ(&scope.Lookup("a.b", "X"), &scope.Find("a.X"));  // Reserved a.b.X is passed over
  EXPECT_EQ(&scope.Lookup("a.b.T", "Inner"), &scope.Find("a.b.T.Inner"));
  // A dotted relative name resolves the same way as a simple one.
  EXPECT_EQ(&scope.Lookup("a.b", "T.Inner"), &scope.Find("a.b.T.Inner"));
  EXPECT_EQ(&scope.Lookup("a.b", "C"), &scope.Find("a.C"));  // the component shadows C
  // From the empty scope only the top-level C is tried.
  EXPECT_EQ(&scope.Lookup("", "C"), &scope.Find("C"));
  // Only the last step returns another kind.
  EXPECT_EQ(scope.Lookup("a.b", "Top").kind, SymbolKind::Reserved);
  // A name found at no level returns the shared NotFoundSymbol.
  EXPECT_EQ(&scope.Lookup("a", "Nothing"), &schema::NotFoundSymbol());
}

TEST(ScopeTest, InsertKeepsTheFirstAndDefinitionsOfCopiesOneFile) {
  // Inserting a name already present keeps the first entry; the second, a Component from another
  // file, is dropped.
  Scope scope;
  scope.Insert("a.T", Entry(SymbolKind::UserType, "first.schema"));
  scope.Insert("a.T", Entry(SymbolKind::Component, "second.schema"));
  EXPECT_EQ(scope.Find("a.T").kind, SymbolKind::UserType);

  Scope imported;
  imported.Insert("b.Own", Entry(SymbolKind::UserType, "b.schema"));
  imported.Insert("c.Passed", Entry(SymbolKind::UserType, "c.schema"));
  imported.Insert("a.T", Entry(SymbolKind::Component, "b.schema"));
  // Copies only entries whose position file is b.schema: c.Passed stays out, and a.T, already
  // present, keeps its UserType.
  scope.AddDefinitionsOf("b.schema", imported);
  EXPECT_EQ(scope.Find("b.Own").kind, SymbolKind::UserType);
  EXPECT_EQ(scope.Find("c.Passed").kind, SymbolKind::Undefined);
  EXPECT_EQ(scope.Find("a.T").kind, SymbolKind::UserType);
}

// Entries stay reachable through a reservation and the growth after it; a
// name entered in one table under a ready-made hash is found by name in both.
TEST(ScopeTest, ReserveAndHashedInsertKeepEveryEntry) {
  Scope scope;
  // Forty entries before the reservations show that Reserve, even Reserve(0), keeps what is
  // already there.
  for (int i = 0; i < 40; ++i) scope.Insert("a.T" + std::to_string(i), Entry(SymbolKind::UserType));
  scope.Reserve(0);
  scope.Reserve(3000);
  // 4960 more inserts go past the reserved 3000, forcing further growth.
  for (int i = 40; i < 5000; ++i) scope.Insert("a.T" + std::to_string(i), Entry(SymbolKind::UserType));
  ASSERT_EQ(scope.size(), 5000u);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(scope.Contains("a.T" + std::to_string(i))) << i;

  // TryInsert with a precomputed NameHash returns the entry and whether it was newly entered.
  const Symbol* record = scope.MakeRecord(Entry(SymbolKind::Component));
  const std::uint32_t hash = Scope::NameHash("b.C");
  const auto [entry, entered] = scope.TryInsert("b.C", hash, record, scope);
  EXPECT_TRUE(entered);
  // A second TryInsert of the same name enters nothing.
  EXPECT_FALSE(scope.TryInsert("b.C", hash, record, scope).second);
  Scope file;
  // The entry from scope goes into another Scope under the same hash; both find the same record by
  // name.
  file.Insert(entry, hash, scope);
  EXPECT_EQ(&file.Find("b.C"), record);
  EXPECT_EQ(&scope.Find("b.C"), record);
}

TEST(IdentifierRulesTest, OneTable) {
  struct Case {
    const char* text;
    bool upper_camel;
    bool lower_underscore;
    bool package;
  };
  // UpperCamelCase: leading capital, then letters and digits, no underscore. lower_underscore:
  // lowercase letters and digits, a leading digit allowed, single underscores only between
  // characters. Package names: dot-separated lower_underscore parts, none empty.
  for (const Case& c : std::vector<Case>{
           {"Foo2Bar", true, false, false},
           {"F", true, false, false},
           {"fooBar", false, false, false},
           {"Foo_Bar", false, false, false},
           {"foo_bar2", false, true, true},
           {"2foo", false, true, true},
           {"_foo", false, false, false},
           {"foo_", false, false, false},
           {"foo__bar", false, false, false},
           {"foo.bar", false, false, true},
           {"a.b_c", false, false, true},
           {"a..b", false, false, false},
           {"a._b", false, false, false},
           {".a", false, false, false},
           {"a.b.", false, false, false},
           {"A.b", false, false, false},
           {"", true, true, true},
       }) {
    // The empty string passes all three checks.
    EXPECT_EQ(schema::IsUpperCamelCase(c.text), c.upper_camel) << c.text;
    EXPECT_EQ(schema::IsLowerUnderscoreCase(c.text), c.lower_underscore) << c.text;
    EXPECT_EQ(schema::IsValidPackageName(c.text), c.package) << c.text;
  }
  EXPECT_TRUE(schema::HasNoDots("abc"));
  EXPECT_FALSE(schema::HasNoDots("a.b"));
  // An underscore goes in at each boundary between a lowercase letter and a digit, either way
  // round; none is added after uppercase letters, as ABC123 shows, and an existing underscore is
  // not doubled.
  EXPECT_EQ(schema::ToUnderscoreSeparated("abc123def"), "abc_123_def");
  EXPECT_EQ(schema::ToUnderscoreSeparated("ABC123"), "ABC123");
  EXPECT_EQ(schema::ToUnderscoreSeparated("a1"), "a_1");
  EXPECT_EQ(schema::ToUnderscoreSeparated("x_1"), "x_1");
  EXPECT_EQ(schema::ToUnderscoreSeparated(""), "");
}

}  // namespace
