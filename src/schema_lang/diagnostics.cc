/*
 * Turns source positions and diagnostics into compiler-style text. The public functions all build
 * on the same private appenders, so a position, one diagnostic and a joined list share one format.
 * FormatDiagnostics is the only one that turns a non-empty list into a failed Result.
 */
#include "schema_lang/diagnostics.h"

#include <charconv>

namespace schema {
namespace {

void AppendNumber(std::string& out, std::uint64_t value) {
  // 24 bytes hold the 20 digits of the largest uint64 value, so to_chars cannot run out of room.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  out.append(digits, result.ptr);
}

void AppendPosition(std::string& out, const SourcePosition& position) {
  out.append(position.file);
  out.push_back(':');
  AppendNumber(out, position.line);
  out.push_back(':');
  AppendNumber(out, position.column);
}

void AppendDiagnostic(std::string& out, const Diagnostic& diagnostic) {
  AppendPosition(out, diagnostic.position);
  out.append(": error: ");
  out.append(diagnostic.message);
}

}  // namespace

std::string PositionText(const SourcePosition& position) {
  std::string text;
  AppendPosition(text, position);
  return text;
}

std::string DiagnosticText(const Diagnostic& diagnostic) {
  std::string text;
  AppendDiagnostic(text, diagnostic);
  return text;
}

Result<> FormatDiagnostics(const Diagnostics& diagnostics) {
  if (diagnostics.empty()) return {};
  std::string text;
  for (std::size_t i = 0; i < diagnostics.size(); ++i) {
    if (i != 0) text.push_back('\n');
    AppendDiagnostic(text, diagnostics[i]);
  }
  return ErrorT<>(std::string_view(text));
}

}  // namespace schema
