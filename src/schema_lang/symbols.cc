/*
 * Implements the symbol tables used to resolve schema names. A Scope maps qualified names to
 * Symbol records through an open-addressed slot array, and its SymbolStore holds the copied names
 * and records in fixed blocks, so views and pointers handed out stay put. Every insertion goes
 * through SlotFor, which grows the table first, and then Place; a name already present always
 * wins. A table that takes entries from other tables keeps their stores alive through Keep, and a
 * table without a store adopts the first one it takes from. Lookup layers built-in types and
 * enclosing prefixes over Find.
 */
#include "schema_lang/symbols.h"

#include <algorithm>
#include <cstring>

namespace schema {
namespace {

// Indexed by primitive code, so the order must match the PrimitiveType enum values 0 to 16.
constexpr std::string_view kPrimitiveNames[] = {
    "double",  "float",    "int32",    "int64", "uint32", "uint64", "sint32",   "sint64", "fixed32",
    "fixed64", "sfixed32", "sfixed64", "bool",  "string", "bytes",  "EntityId", "Entity"};

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Only these kinds end Lookup's walk over prefixes, so a Reserved or BuiltinType entry under a
// prefixed name is passed over.
bool IsAcceptedLookupKind(SymbolKind kind) {
  return kind == SymbolKind::UserType || kind == SymbolKind::Component ||
         kind == SymbolKind::EnumValue;
}

}  // namespace

// Scans the seventeen names in code order; an empty or unknown name yields kPrimitiveNone.
std::int32_t PrimitiveTypeFromName(std::string_view name) {
  for (std::int32_t code = 0; code < kPrimitiveNone; ++code) {
    if (kPrimitiveNames[code] == name) return code;
  }
  return kPrimitiveNone;
}

std::string_view PrimitiveTypeName(std::int32_t code) {
  if (code < 0 || code >= kPrimitiveNone) return "_";
  return kPrimitiveNames[code];
}

// Every code in range except string, bytes and Entity counts as packable; EntityId, for example,
// is packable.
bool PrimitiveIsPackable(std::int32_t code) {
  return code >= 0 && code < kPrimitiveNone && code != kPrimitiveString &&
         code != kPrimitiveBytes && code != kPrimitiveEntity;
}

// Reserves the joined length once, then appends the parts in order; a null context adds nothing.
std::string SymbolDescription::Text() const {
  std::string text;
  text.reserve(lead.size() + subject.size() + link.size() + (context ? context->size() : 0));
  text.append(lead).append(subject).append(link);
  if (context) text.append(*context);
  return text;
}

// A function-local static, so it is built once even when first reached from several threads, and
// every failed lookup returns this same object.
const Symbol& NotFoundSymbol() {
  static const Symbol not_found;
  return not_found;
}

// Built once on first use: one BuiltinType symbol per code, with a default position and empty
// description, keyed by PrimitiveTypeName.
const Scope& GetBuiltinTypes() {
  static const Scope builtins = [] {
    Scope scope;
    for (std::int32_t code = 0; code < kPrimitiveNone; ++code) {
      Symbol symbol(SymbolKind::BuiltinType, SourcePosition{}, {});
      symbol.type.primitive = code;
      symbol.type.is_packable = PrimitiveIsPackable(code);
      scope.Insert(PrimitiveTypeName(code), std::move(symbol));
    }
    return scope;
  }();
  return builtins;
}

// Bump allocation. A name that does not fit the current block's remainder starts a new block of at
// least 16384 characters, or larger for a longer name, and the old remainder is abandoned. Blocks
// are never moved or freed one by one, so returned views last as long as the store. An empty name
// copies nothing.
std::string_view SymbolStore::CopyName(std::string_view name) {
  if (name.empty()) return {};
  if (name.size() > left_) {
    const std::size_t size = std::max(kNameBlock, name.size());
    name_blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = name_blocks_.back().get();
    left_ = size;
  }
  char* copy = free_;
  std::memcpy(copy, name.data(), name.size());
  free_ += name.size();
  left_ -= name.size();
  return {copy, name.size()};
}

const Symbol* SymbolStore::MakeRecord(Symbol&& symbol) {
  // Each inner vector is reserved to 256 records and never filled past that, so emplace_back never
  // reallocates it. When the outer vector grows, moving an inner vector keeps its buffer, so
  // record pointers stay stable.
  if (record_blocks_.empty() || record_blocks_.back().size() == kRecordBlock) {
    record_blocks_.emplace_back().reserve(kRecordBlock);
  }
  return &record_blocks_.back().emplace_back(std::move(symbol));
}

// Same block rule as MakeRecord; the whole symbol is copied first and only its kind replaced.
const Symbol* SymbolStore::CopyRecord(const Symbol& symbol, SymbolKind kind) {
  if (record_blocks_.empty() || record_blocks_.back().size() == kRecordBlock) {
    record_blocks_.emplace_back().reserve(kRecordBlock);
  }
  Symbol& copy = record_blocks_.back().emplace_back(symbol);
  copy.kind = kind;
  return &copy;
}

// Seeded with the length, the hash mixes full 8-byte words while more than eight bytes remain. It
// then always mixes one tail word of up to 8 bytes, packed first byte lowest, which is zero for an
// empty name. A 10-byte name mixes one word and a 2-byte tail; an 8-byte name mixes only the tail.
// The 64-bit state is folded to 32 bits.
std::uint32_t Scope::Hash(std::string_view name) noexcept {
  constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
  auto mix = [](std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * kMultiplier;
    return h ^ (h >> 29);
  };
  const char* bytes = name.data();
  std::size_t left = name.size();
  std::uint64_t h = 0xcbf29ce484222325ull ^ left;
  std::uint64_t word = 0;
  for (; left > 8; left -= 8, bytes += 8) {
    std::memcpy(&word, bytes, 8);
    h = mix(h, word);
  }
  word = 0;
  for (std::size_t i = 0; i < left; ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  }
  h = mix(h, word);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Probes from hash & mask up to a free slot; SlotFor keeps the table at most half full, so a free
// slot always ends the probe. The stored hash is compared first, so names are compared only when
// the hashes match.
const Scope::Entry* Scope::FindEntry(std::string_view name, std::uint32_t hash) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0) return nullptr;
    if (slot.hash == hash) {
      const Entry& entry = EntryAt(slot.entry);
      if (entry.name == name) return &entry;
    }
  }
}

Scope::Slot& Scope::SlotFor(std::string_view name, std::uint32_t hash) {
  // Grows when one more entry would pass half the slots. With 32 slots and 16 entries, 2*17 = 34 >
  // 32, so the table doubles to 64 before probing, and the returned slot belongs to the current
  // array.
  if (2 * (size_ + 1) > slots_.size()) Grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.entry == 0 || (slot.hash == hash && EntryAt(slot.entry).name == name)) return slot;
  }
}

// The new entry's index is size_ before the increment, and the slot records size_ after it, so
// index 0 is stored as 1 and 0 keeps meaning free. A new block of 4096 entries starts whenever
// size_ is a multiple of 4096.
const Scope::Entry& Scope::Place(Slot& slot, std::uint32_t hash, Entry entry) {
  if (size_ % kEntryBlock == 0) entry_blocks_.push_back(std::make_unique<Entry[]>(kEntryBlock));
  Entry& placed = entry_blocks_.back()[size_ % kEntryBlock];
  placed = entry;
  ++size_;
  slot = Slot{hash, static_cast<std::uint32_t>(size_)};
  return placed;
}

void Scope::Reserve(std::size_t more) {
  // Doubles from the current count, or 32 when there are no slots, until the count is at least
  // twice the final size. For example, size 20 with 30 more and 64 slots gives 128.
  std::size_t wanted = slots_.empty() ? 32 : slots_.size();
  while (wanted < 2 * (size_ + more)) wanted *= 2;
  if (wanted > slots_.size()) Grow(wanted);
}

void Scope::Grow() { Grow(slots_.empty() ? 32 : 2 * slots_.size()); }

// Rehashes using the hash kept in each slot rather than the names; entries stay where they are, so
// only slots move.
void Scope::Grow(std::size_t slot_count) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slot_count, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.entry == 0) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

// The store is created lazily, so a table that only takes other tables' entries adopts their store
// instead (see Keep).
SymbolStore& Scope::Store() {
  if (!store_) store_ = std::make_shared<SymbolStore>();
  return *store_;
}

// There is nothing to record if the owner is this table, or if it shares this store and keeps
// nothing else. Otherwise each store is adopted when this table has none yet, and else added to
// kept_ once.
void Scope::Keep(const Scope& owner) {
  if (&owner == this || (owner.store_ == store_ && owner.kept_.empty())) return;
  auto keep = [this](const std::shared_ptr<SymbolStore>& store) {
    if (!store || store == store_) return;
    if (!store_) {
      store_ = store;
      return;
    }
    for (const auto& kept : kept_) {
      if (kept == store) return;
    }
    kept_.push_back(store);
  };
  keep(owner.store_);
  // The owner's entries may point into what it keeps as well.
  for (const auto& kept : owner.kept_) keep(kept);
}

// A miss returns the shared not-found symbol, never a null reference.
const Symbol& Scope::Find(std::string_view name) const {
  const Entry* entry = FindEntry(name, Hash(name));
  return entry == nullptr ? NotFoundSymbol() : *entry->symbol;
}

void Scope::Insert(std::string_view name, Symbol symbol) {
  TryInsert(name, std::move(symbol));
}

// SlotFor runs before the store is touched, so a duplicate name copies neither name nor record.
std::pair<const Symbol*, bool> Scope::TryInsert(std::string_view name, Symbol symbol) {
  const std::uint32_t hash = Hash(name);
  Slot& slot = SlotFor(name, hash);
  if (slot.entry != 0) return {EntryAt(slot.entry).symbol, false};  // an existing entry stays
  SymbolStore& store = Store();
  return {Place(slot, hash, Entry{store.CopyName(name), store.MakeRecord(std::move(symbol))}).symbol,
          true};
}

std::pair<const Symbol*, bool> Scope::TryInsertCopy(std::string_view name, const Symbol& symbol,
                                                    SymbolKind kind) {
  const std::uint32_t hash = Hash(name);
  Slot& slot = SlotFor(name, hash);
  if (slot.entry != 0) return {EntryAt(slot.entry).symbol, false};  // an existing entry stays
  SymbolStore& store = Store();
  return {Place(slot, hash, Entry{store.CopyName(name), store.CopyRecord(symbol, kind)}).symbol,
          true};
}

const Symbol* Scope::MakeRecord(Symbol&& symbol) { return Store().MakeRecord(std::move(symbol)); }

std::pair<Scope::Entry, bool> Scope::TryInsert(std::string_view name, const Symbol* record,
                                               const Scope& owner) {
  return TryInsert(name, Hash(name), record, owner);
}

std::pair<Scope::Entry, bool> Scope::TryInsert(std::string_view name, std::uint32_t hash,
                                               const Symbol* record, const Scope& owner) {
  Slot& slot = SlotFor(name, hash);
  if (slot.entry != 0) return {EntryAt(slot.entry), false};
  // Keep runs before Store(): a table without a store adopts the owner's, so the name copy lands
  // in the shared store instead of a new one.
  Keep(owner);
  return {Place(slot, hash, Entry{Store().CopyName(name), record}), true};
}

void Scope::Insert(Entry entry, const Scope& owner) { Insert(entry, Hash(entry.name), owner); }

// The entry's name view is reused as is; keeping the owner's store keeps both that name and the
// record alive.
void Scope::Insert(Entry entry, std::uint32_t hash, const Scope& owner) {
  Slot& slot = SlotFor(entry.name, hash);
  if (slot.entry != 0) return;  // an existing entry stays
  Keep(owner);
  Place(slot, hash, entry);
}

const Symbol& Scope::Lookup(std::string_view prefix, std::string_view name) const {
  // A leading dot marks an absolute name, which skips both the built-ins and the prefixes.
  if (!name.empty() && name.front() == '.') return Find(name.substr(1));
  const Symbol& builtin = GetBuiltinTypes().Find(name);
  // Built-ins are checked before any prefixed candidate, so an unqualified name spelled like a
  // primitive never reaches a user type.
  if (builtin.kind != SymbolKind::Undefined) return builtin;
  // prefix.name for the longest prefix; each shorter one reuses its start.
  char short_text[128];
  std::string long_text;
  char* text = short_text;
  // Candidates up to 128 characters are built on the stack; longer ones use the string.
  if (prefix.size() + 1 + name.size() > sizeof short_text) {
    long_text.resize(prefix.size() + 1 + name.size());
    text = long_text.data();
  }
  // The prefix is copied once, and each pass writes the dot and the name after a shorter prefix.
  // For prefix "a.b" and name "C" the candidates are "a.b.C", then "a.C", then Find("C").
  if (!prefix.empty()) std::memcpy(text, prefix.data(), prefix.size());
  while (!prefix.empty()) {
    text[prefix.size()] = '.';
    if (!name.empty()) std::memcpy(text + prefix.size() + 1, name.data(), name.size());
    const Symbol& found = Find(std::string_view(text, prefix.size() + 1 + name.size()));
    if (IsAcceptedLookupKind(found.kind)) return found;
    const std::size_t dot = prefix.rfind('.');
    prefix = dot == std::string_view::npos ? std::string_view() : prefix.substr(0, dot);
  }
  // This last step accepts any kind, including Reserved or Undefined.
  return Find(name);
}

// Walks the other table's entries in the order entered and takes those whose symbol is positioned
// in file_path; names already present here are kept.
void Scope::AddDefinitionsOf(std::string_view file_path, const Scope& other) {
  for (std::size_t i = 0; i < other.size_; ++i) {
    const Entry& entry = other.entry_blocks_[i / kEntryBlock][i % kEntryBlock];
    if (entry.symbol->position.file == file_path) Insert(entry, other);
  }
}

// An empty text passes; otherwise the text needs an upper-case first letter, followed only by
// ASCII letters and digits.
bool IsUpperCamelCase(std::string_view text) {
  if (text.empty()) return true;
  if (!IsUpper(text.front())) return false;
  for (const char c : text.substr(1)) {
    if (!IsUpper(c) && !IsLower(c) && !IsDigit(c)) return false;
  }
  return true;
}

// Accepts lower-case letters and digits in runs separated by a single '_' or '.'. For example,
// "a_b.c" passes, while "_a", "a__b" and "a." fail; an empty text passes.
bool IsValidPackageName(std::string_view text) {
  bool after_separator = true;  // the first character may not be one
  for (const char c : text) {
    if (c == '_' || c == '.') {
      if (after_separator) return false;
      after_separator = true;
    } else if (IsLower(c) || IsDigit(c)) {
      after_separator = false;
    } else {
      return false;
    }
  }
  return text.empty() || !after_separator;
}

// A package name with no dots, so "a_b" passes and "a.b" fails.
bool IsLowerUnderscoreCase(std::string_view text) {
  return HasNoDots(text) && IsValidPackageName(text);
}

bool HasNoDots(std::string_view text) { return text.find('.') == std::string_view::npos; }

// Only boundaries between a lower-case letter and a digit get a separator: "vec3d" becomes
// "vec_3_d" and "Vec3" becomes "Vec_3". Upper-case letters never trigger one.
std::string ToUnderscoreSeparated(std::string_view text) {
  std::string result;
  result.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != 0) {
      const char before = text[i - 1];
      const char c = text[i];
      if ((IsLower(before) && IsDigit(c)) || (IsDigit(before) && IsLower(c))) result.push_back('_');
    }
    result.push_back(text[i]);
  }
  return result;
}

}  // namespace schema
