#include "schema_lang/symbols.h"

namespace schema {
namespace {

constexpr std::string_view kPrimitiveNames[] = {
    "double",  "float",    "int32",    "int64", "uint32", "uint64", "sint32",   "sint64", "fixed32",
    "fixed64", "sfixed32", "sfixed64", "bool",  "string", "bytes",  "EntityId", "Entity"};

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAcceptedLookupKind(SymbolKind kind) {
  return kind == SymbolKind::UserType || kind == SymbolKind::Component ||
         kind == SymbolKind::EnumValue;
}

}  // namespace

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

bool PrimitiveIsPackable(std::int32_t code) {
  return code >= 0 && code < kPrimitiveNone && code != kPrimitiveString &&
         code != kPrimitiveBytes && code != kPrimitiveEntity;
}

std::string SymbolDescription::Text() const {
  std::string text;
  text.reserve(lead.size() + subject.size() + link.size() + (context ? context->size() : 0));
  text.append(lead).append(subject).append(link);
  if (context) text.append(*context);
  return text;
}

const Symbol& NotFoundSymbol() {
  static const Symbol not_found;
  return not_found;
}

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

const Symbol& Scope::Find(std::string_view name) const {
  auto found = symbols_.find(name);
  return found == symbols_.end() ? NotFoundSymbol() : *found->second;
}

void Scope::Insert(std::string_view name, Symbol symbol) {
  TryInsert(name, std::move(symbol));
}

void Scope::Insert(std::string_view name, Record record) { TryInsert(name, std::move(record)); }

std::pair<const Symbol*, bool> Scope::TryInsert(std::string_view name, Symbol symbol) {
  auto [entry, entered] = symbols_.try_emplace(std::string(name));
  if (entered) entry->second = std::make_shared<const Symbol>(std::move(symbol));
  return {entry->second.get(), entered};  // an existing entry stays
}

std::pair<const Symbol*, bool> Scope::TryInsert(std::string_view name, Record record) {
  const auto [entry, entered] = symbols_.try_emplace(std::string(name), std::move(record));
  return {entry->second.get(), entered};  // an existing entry stays
}

const Symbol& Scope::Lookup(std::string_view prefix, std::string_view name) const {
  if (!name.empty() && name.front() == '.') return Find(name.substr(1));
  const Symbol& builtin = GetBuiltinTypes().Find(name);
  if (builtin.kind != SymbolKind::Undefined) return builtin;
  std::string candidate;
  while (!prefix.empty()) {
    candidate.assign(prefix).append(".").append(name);
    const Symbol& found = Find(candidate);
    if (IsAcceptedLookupKind(found.kind)) return found;
    const std::size_t dot = prefix.rfind('.');
    prefix = dot == std::string_view::npos ? std::string_view() : prefix.substr(0, dot);
  }
  return Find(name);
}

void Scope::AddDefinitionsOf(std::string_view file_path, const Scope& other) {
  for (const auto& [name, record] : other.symbols_) {
    if (record->position.file == file_path) Insert(name, record);
  }
}

bool IsUpperCamelCase(std::string_view text) {
  if (text.empty()) return true;
  if (!IsUpper(text.front())) return false;
  for (const char c : text.substr(1)) {
    if (!IsUpper(c) && !IsLower(c) && !IsDigit(c)) return false;
  }
  return true;
}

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

bool IsLowerUnderscoreCase(std::string_view text) {
  return HasNoDots(text) && IsValidPackageName(text);
}

bool HasNoDots(std::string_view text) { return text.find('.') == std::string_view::npos; }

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
