/*
 * Registers names in a bundle's symbol table and a file's scope, and words the refusals.
 * RegisterSymbol first checks the simple name against its NameStyle. It then builds the qualified
 * name in a QualifiedName buffer and enters the symbol in the bundle's table under one hash; for
 * fields it also reserves the underscore form there. The file's scope receives the record
 * afterwards. ReportSymbolError turns a refusal into one diagnostic: clashes are worded by the
 * caller's renderer, such as the message helpers here, and naming-rule refusals by their stored
 * rule text.
 */
#include "schema_lang/registration.h"

#include <cstring>

namespace schema {
namespace {

// Appended to a rendered clash only when the two positions' file paths differ only by ASCII case.
constexpr std::string_view kCaseOnlyNote =
    " The conflict spans two files whose path differs only by case. The schema compiler is "
    "case-sensitive and might be processing the same file twice with different casings; if you "
    "are on a case-insensitive filesystem, please make sure to import the file by its exact name "
    "as it appears on disk.";

// The first byte upper-cased as the C locale does it (ASCII letters only).
std::string Capitalised(const std::string& text) {
  std::string result = text;
  // Only a-z is raised, by the fixed distance between the two ASCII ranges: "component" becomes
  // "Component", while an empty string or one starting with a digit or a non-ASCII byte comes back
  // unchanged.
  if (!result.empty() && result[0] >= 'a' && result[0] <= 'z') result[0] -= 'a' - 'A';
  return result;
}

char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool DifferOnlyByCase(const std::string& a, const std::string& b) {
  // Equal paths are not a case-only difference, and paths of different lengths cannot be one;
  // "a/Foo.schema" against "a/foo.schema" passes both tests and then matches byte by byte once
  // folded.
  if (a.size() != b.size() || a == b) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

// Whether CheckNameStyle accepts the name, without describing anything.
bool FitsStyle(std::string_view name, NameStyle style) {
  // Mirrors CheckNameStyle case for case, so a passing name costs no string building, and a
  // refusal here means CheckNameStyle is sure to return a text.
  switch (style) {
    case NameStyle::None:
      return true;
    case NameStyle::TypeName:
      return IsUpperCamelCase(name);
    case NameStyle::FieldName:
      return IsLowerUnderscoreCase(name);
    case NameStyle::NoDots:
      return HasNoDots(name);
  }
  // Reached only for a value outside the enumeration, which is accepted, as CheckNameStyle also
  // does.
  return true;
}

// scope_name + "." + name (or the name alone) in a buffer of its own: on
// the stack when it is short, so that entering a name allocates nothing.
class QualifiedName {
 public:
  QualifiedName(std::string_view scope_name, std::string_view name) {
    // The dot is counted only when there is a scope: scope "a.b" and name "C" give 5 bytes,
    // "a.b.C"; anything over the 112 inline bytes is written to long_ instead.
    const std::size_t size = scope_name.empty() ? name.size() : scope_name.size() + 1 + name.size();
    char* out = inline_;
    if (size > sizeof inline_) {
      long_.resize(size);
      out = long_.data();
    }
    view_ = {out, size};
    if (!scope_name.empty()) {
      std::memcpy(out, scope_name.data(), scope_name.size());
      out += scope_name.size();
      *out++ = '.';
    }
    // The guard keeps memcpy from receiving an empty view's pointer, which may be null.
    if (!name.empty()) std::memcpy(out, name.data(), name.size());
  }
  // A copy would keep view_ pointing into the source's inline_ buffer, so copying is refused.
  QualifiedName(const QualifiedName&) = delete;
  QualifiedName& operator=(const QualifiedName&) = delete;

  std::string_view view() const { return view_; }
  std::string str() const { return std::string(view_); }

 private:
  char inline_[112];
  std::string long_;
  std::string_view view_;
};

}  // namespace

std::string QualifyName(std::string_view scope_name, std::string_view name) {
  std::string qualified;
  if (!scope_name.empty()) {
    // Room is reserved only when a dot and scope are added; otherwise append sizes the string
    // itself.
    qualified.reserve(scope_name.size() + 1 + name.size());
    qualified.append(scope_name).push_back('.');
  }
  qualified.append(name);
  return qualified;
}

std::string ConflictsWithMessage(const SymbolError& error) {
  return Capitalised(error.symbol.description.Text()) + " (" + error.qualified_name + ") conflicts with " +
         error.existing.description.Text() + " defined at " + PositionText(error.existing.position) + ".";
}

std::string ConflictsWithDefinitionMessage(const SymbolError& error) {
  return Capitalised(error.symbol.description.Text()) + " conflicts with definition at " +
         PositionText(error.existing.position) + ".";
}

std::string AlreadyUsedMessage(const SymbolError& error) {
  return error.symbol.description.Text() + " was already used at " + PositionText(error.existing.position);
}

std::optional<std::string> CheckNameStyle(std::string_view name, NameStyle style,
                                          std::string_view description) {
  auto refusal = [&](std::string_view rule) {
    std::string text = "Name '";
    text.append(name).append("' for ").append(description).append(" is invalid.").append(rule);
    return text;
  };
  switch (style) {
    case NameStyle::None:
      return std::nullopt;
    case NameStyle::TypeName:
      if (IsUpperCamelCase(name)) return std::nullopt;
      return refusal(" Type names must use UpperCamelCase.");
    case NameStyle::FieldName:
      if (IsLowerUnderscoreCase(name)) return std::nullopt;
      return refusal(" Field names must use lower_underscore_case.");
    case NameStyle::NoDots:
      if (HasNoDots(name)) return std::nullopt;
      // NoDots adds no rule text, so its message ends at "is invalid."
      return refusal("");
  }
  return std::nullopt;
}

RegistrationResult RegisterSymbol(const FileContext& context, std::string_view scope_name,
                                  std::string_view name, Symbol&& symbol, NameStyle style) {
  const QualifiedName qualified(scope_name, name);
  // A style refusal returns before anything enters either table; the bundle's current holder of
  // the qualified name is looked up only to fill the error.
  if (!FitsStyle(name, style)) {
    std::optional<std::string> refusal = CheckNameStyle(name, style, symbol.description.Text());
    const Symbol& existing = context.symbols->Find(qualified.view());
    return SymbolError{qualified.str(), std::move(symbol), existing, std::move(*refusal)};
  }
  RegistrationResult result;
  Scope& symbols = *context.symbols;
  const Symbol* record = symbols.MakeRecord(std::move(symbol));
  // The bundle's table and the file's scope file the name under one hash.
  const std::uint32_t hash = Scope::NameHash(qualified.view());
  const auto [entry, entered] = symbols.TryInsert(qualified.view(), hash, record, symbols);
  // A clash keeps the holder already in the table, so the first registration of a qualified name
  // wins and the error names both symbols.
  if (!entered) {
    result = SymbolError{qualified.str(), *record, *entry.symbol, std::string(kClashMessage)};
  } else if (style == NameStyle::FieldName) {
    // The underscore form enters the bundle's table only.
    const std::string underscored = ToUnderscoreSeparated(name);
    // A field whose underscore form equals its name reserves nothing extra; otherwise any entry
    // already holding the reserved form is reported as a clash against the field.
    if (underscored != name) {
      const QualifiedName reserved(scope_name, underscored);
      const auto [holder, reserved_entered] =
          symbols.TryInsertCopy(reserved.view(), *record, SymbolKind::Reserved);
      if (!reserved_entered) {
        result = SymbolError{qualified.str(), *record, *holder, std::string(kClashMessage)};
      }
    }
  }
  // Runs after a clash too, so the file's scope gets the record either way; it reuses the hash and
  // takes the name from the bundle's table entry rather than from the local buffer, which ends
  // with this call.
  context.scope->Insert(Scope::Entry{entry.name, record}, hash, symbols);
  return result;
}

bool ReportSymbolError(const RegistrationResult& result, Diagnostics& diagnostics,
                       const SymbolErrorRenderer& renderer) {
  if (!result) return true;
  const SymbolError& error = *result;
  std::string text;
  // Only clashes go through the renderer; a naming-rule refusal already holds its full text.
  if (error.message == kClashMessage) {
    text = renderer(error);
    if (DifferOnlyByCase(error.symbol.position.file, error.existing.position.file)) {
      text.append(kCaseOnlyNote);
    }
  } else {
    text = error.message;
  }
  AddError(diagnostics, error.symbol.position, std::move(text));
  return false;
}

std::string_view SymbolKindText(const Symbol& symbol) {
  switch (symbol.kind) {
    case SymbolKind::BuiltinType:
      return "built-in type";
    case SymbolKind::UserType:
      if (symbol.type.type_definition != nullptr) return "user-defined type";
      if (symbol.type.enum_definition != nullptr) return "user-defined enum type";
      // A user type with neither a type nor an enum definition attached is described as undefined.
      return "undefined identifier";
    case SymbolKind::Component:
      return "component";
    case SymbolKind::EnumValue:
      return "enum value";
    default:
      return "undefined identifier";
  }
}

}  // namespace schema
