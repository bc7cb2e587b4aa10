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
#include <utility>
#include <vector>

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

// What a symbol denotes as a type: a TypeReference without a position (a
// reference takes the position where it is written).
struct SymbolType {
  std::int32_t primitive = kPrimitiveNone;
  const EnumDefinition* enum_definition = nullptr;
  const TypeDefinition* type_definition = nullptr;
  bool is_packable = false;

  bool IsResolved() const {
    return primitive != kPrimitiveNone || enum_definition != nullptr ||
           type_definition != nullptr;
  }
  TypeReference At(const SourcePosition& position) const {
    return TypeReference{position, primitive, enum_definition, type_definition, is_packable};
  }
};

struct Symbol {
  SymbolKind kind = SymbolKind::Undefined;
  SourcePosition position;
  SymbolDescription description;
  SymbolType type;  // what the symbol denotes as a type; unresolved otherwise
  const ComponentDefinition* component = nullptr;
  const EnumValueDefinition* enum_value = nullptr;

  Symbol() = default;
  Symbol(SymbolKind kind_in, SourcePosition position_in, SymbolDescription description_in)
      : kind(kind_in), position(std::move(position_in)), description(std::move(description_in)) {}
};

// The one symbol every lookup returns when it finds nothing (kind Undefined).
const Symbol& NotFoundSymbol();

// The names and records of symbol tables: names are copied into blocks of
// characters and records into blocks of symbols, so that neither moves nor is
// freed one by one. Tables of one bundle share one store.
class SymbolStore {
 public:
  SymbolStore() = default;
  SymbolStore(const SymbolStore&) = delete;
  SymbolStore& operator=(const SymbolStore&) = delete;

  std::string_view CopyName(std::string_view name);
  const Symbol* MakeRecord(Symbol&& symbol);
  // A copy of the symbol with another kind.
  const Symbol* CopyRecord(const Symbol& symbol, SymbolKind kind);

 private:
  static constexpr std::size_t kNameBlock = 16384;
  static constexpr std::size_t kRecordBlock = 256;

  std::vector<std::unique_ptr<char[]>> name_blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
  std::vector<std::vector<Symbol>> record_blocks_;
};

// A table from qualified name to symbol; a name is entered once and kept.
// Entries are shared records: a symbol entered in several tables (the
// bundle's and a file's) is made once. A table keeps alive the store of
// every table it took an entry from; a table without a store of its own
// takes the store of the first table it takes an entry from, so that the
// tables of one bundle share one.
class Scope {
 public:
  // An entry as the table holds it: both views point into a store the table
  // keeps.
  struct Entry {
    std::string_view name;
    const Symbol* symbol = nullptr;
  };

  // The entry under exactly that name, or NotFoundSymbol().
  const Symbol& Find(std::string_view name) const;
  // Enters the symbol unless the name is present (the existing entry stays).
  void Insert(std::string_view name, Symbol symbol);
  // The same, telling whether it entered the symbol; the entry under the
  // name either way.
  std::pair<const Symbol*, bool> TryInsert(std::string_view name, Symbol symbol);
  // The same for a copy of `symbol` with the kind `kind`, made only when
  // entered.
  std::pair<const Symbol*, bool> TryInsertCopy(std::string_view name, const Symbol& symbol,
                                               SymbolKind kind);
  // A record in this table's store, entered nowhere yet.
  const Symbol* MakeRecord(Symbol&& symbol);
  // Enters a record of `owner` (this table or another) under the name,
  // unless the name is present: the entry under the name, and whether it
  // entered the record.
  std::pair<Entry, bool> TryInsert(std::string_view name, const Symbol* record, const Scope& owner);
  // Enters an entry of `owner` under its own name unless the name is present.
  void Insert(Entry entry, const Scope& owner);
  // The same two with the name's hash (NameHash) worked out once for both.
  static std::uint32_t NameHash(std::string_view name) noexcept { return Hash(name); }
  std::pair<Entry, bool> TryInsert(std::string_view name, std::uint32_t hash, const Symbol* record,
                                   const Scope& owner);
  void Insert(Entry entry, std::uint32_t hash, const Scope& owner);
  // What a type name written inside the scope `prefix` denotes: an absolute
  // name (leading ".") by Find alone; else a built-in type; else the first of
  // prefix.name, each shorter prefix.name and name itself whose kind is
  // UserType, Component or EnumValue, and finally Find(name).
  const Symbol& Lookup(std::string_view prefix, std::string_view name) const;
  // Enters every entry of `other` defined in the file `file_path`.
  void AddDefinitionsOf(std::string_view file_path, const Scope& other);
  // Makes room for `more` entries beyond the present ones, so that entering
  // them grows the table at most once.
  void Reserve(std::size_t more);

  std::size_t size() const { return size_; }
  bool Contains(std::string_view name) const { return FindEntry(name, Hash(name)) != nullptr; }

 private:
  // Open addressing with linear probing over a power-of-two array of small
  // slots, at most half full; the entries lie in blocks in the order entered.
  // A slot keeps its name's hash, so that growing hashes nothing, and the
  // table allocates nothing large but its slots.
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t entry = 0;  // the entry's index + 1; 0: the slot is free
  };
  static constexpr std::size_t kEntryBlock = 4096;

  // Eight bytes at a time, multiplied and folded.
  static std::uint32_t Hash(std::string_view name) noexcept;
  const Entry& EntryAt(std::uint32_t slot_entry) const {
    const std::size_t index = slot_entry - 1;
    return entry_blocks_[index / kEntryBlock][index % kEntryBlock];
  }
  const Entry* FindEntry(std::string_view name, std::uint32_t hash) const;
  // The slot holding the name, or the free slot where it belongs (the table
  // grown first when it would become more than half full).
  Slot& SlotFor(std::string_view name, std::uint32_t hash);
  // Fills the free slot with a new entry.
  const Entry& Place(Slot& slot, std::uint32_t hash, Entry entry);
  // Doubles the slots (32 at first), or makes them `slot_count` (a power of
  // two no smaller than now).
  void Grow();
  void Grow(std::size_t slot_count);
  SymbolStore& Store();
  void Keep(const Scope& owner);

  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<Entry[]>> entry_blocks_;
  std::size_t size_ = 0;
  std::shared_ptr<SymbolStore> store_;
  std::vector<std::shared_ptr<SymbolStore>> kept_;  // other tables' stores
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
