#pragma once
// Symbols and scopes: the built-in types with their primitive codes, the
// symbol record, the table from qualified name to symbol with its exact and
// scoped lookups, and the character rules for identifiers and packages.
//
// A Scope belongs to one analysis and is used by one thread. The built-in
// table and the not-found symbol are made once per process, on first use from
// any thread, and only read afterwards.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "foundation/hash.h"
#include "schema_lang/definitions.h"

namespace schema {

// Primitive type codes 0 "double" to 16 "Entity" (kPrimitiveNone: none).
enum PrimitiveType : std::int32_t {
  kPrimitiveDouble = 0,
  kPrimitiveFloat = 1,
  kPrimitiveInt32 = 2,
  kPrimitiveInt64 = 3,
  kPrimitiveUint32 = 4,
  kPrimitiveUint64 = 5,
  kPrimitiveSint32 = 6,
  kPrimitiveSint64 = 7,
  kPrimitiveFixed32 = 8,
  kPrimitiveFixed64 = 9,
  kPrimitiveSfixed32 = 10,
  kPrimitiveSfixed64 = 11,
  kPrimitiveBool = 12,
  kPrimitiveString = 13,
  kPrimitiveBytes = 14,
  kPrimitiveEntityId = 15,
  kPrimitiveEntity = 16,
};

// The code whose name is exactly the text; kPrimitiveNone otherwise.
std::int32_t PrimitiveTypeFromName(std::string_view name);
// The name of codes 0 to 16; "_" for any other code.
std::string_view PrimitiveTypeName(std::int32_t code);
// Whether values of the built-in type are single varint or fixed values.
bool PrimitiveIsPackable(std::int32_t code);

enum class SymbolKind : std::int32_t {
  BuiltinType,
  UserType,
  Component,
  Reserved,
  EnumValue,
  Undefined,
};

// What a symbol is called in diagnostics, kept in parts and joined only when
// a diagnostic needs it: lead + subject + link + context. Many symbols of one
// definition share its context.
struct SymbolDescription {
  std::string_view lead;  // a literal
  std::string subject;
  std::string_view link;  // a literal
  std::shared_ptr<const std::string> context;

  SymbolDescription() = default;
  SymbolDescription(std::string text) : subject(std::move(text)) {}  // NOLINT: a whole text
  SymbolDescription(const char* text) : subject(text) {}            // NOLINT: a whole text
  SymbolDescription(std::string_view lead_in, std::string subject_in, std::string_view link_in,
                    std::shared_ptr<const std::string> context_in)
      : lead(lead_in), subject(std::move(subject_in)), link(link_in),
        context(std::move(context_in)) {}

  std::string Text() const;
};

struct Symbol {
  SymbolKind kind = SymbolKind::Undefined;
  SourcePosition position;
  SymbolDescription description;
  TypeReference type;  // what the symbol denotes as a type; unresolved otherwise
  const ComponentDefinition* component = nullptr;
  const EnumValueDefinition* enum_value = nullptr;

  Symbol() = default;
  Symbol(SymbolKind kind_in, SourcePosition position_in, SymbolDescription description_in)
      : kind(kind_in), position(std::move(position_in)), description(std::move(description_in)) {}
};

// The one symbol every lookup returns when it finds nothing (kind Undefined).
const Symbol& NotFoundSymbol();

// A table from qualified name to symbol; a name is entered once and kept.
// Entries are shared records: a symbol entered in several tables (the
// bundle's and a file's) is made once.
class Scope {
 public:
  using Record = std::shared_ptr<const Symbol>;

  // The entry under exactly that name, or NotFoundSymbol().
  const Symbol& Find(std::string_view name) const;
  // Enters the symbol unless the name is present (the existing entry stays).
  void Insert(std::string_view name, Symbol symbol);
  // The same, telling whether it entered the symbol; the entry under the
  // name either way.
  std::pair<const Symbol*, bool> TryInsert(std::string_view name, Symbol symbol);
  // The same for a record that other tables may hold too.
  void Insert(std::string_view name, Record record);
  std::pair<const Symbol*, bool> TryInsert(std::string_view name, Record record);
  // What a type name written inside the scope `prefix` denotes: an absolute
  // name (leading ".") by Find alone; else a built-in type; else the first of
  // prefix.name, each shorter prefix.name and name itself whose kind is
  // UserType, Component or EnumValue, and finally Find(name).
  const Symbol& Lookup(std::string_view prefix, std::string_view name) const;
  // Enters every entry of `other` defined in the file `file_path`.
  void AddDefinitionsOf(std::string_view file_path, const Scope& other);

  std::size_t size() const { return symbols_.size(); }
  bool Contains(std::string_view name) const { return symbols_.find(name) != symbols_.end(); }

 private:
  // Scopes hold every name of a bundle and are built in one pass: a fast
  // byte hash rather than the library's mixing string hash.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };
  std::unordered_map<std::string, Record, NameHash, std::equal_to<>> symbols_;
};

// The seventeen built-in types, keyed by name.
const Scope& GetBuiltinTypes();

bool IsUpperCamelCase(std::string_view text);
bool IsLowerUnderscoreCase(std::string_view text);
bool IsValidPackageName(std::string_view text);
bool HasNoDots(std::string_view text);
// Inserts "_" between a lower-case letter and a digit next to each other.
std::string ToUnderscoreSeparated(std::string_view text);

}  // namespace schema
