#pragma once
// Positions and diagnostics of schema files: every problem the bundle loader
// or the analysis finds is one error at a place in a file, collected per file
// in the order found and turned into one compiler-style text at the end of a
// stage. Plain values; no state is shared.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/result.h"

namespace schema {

struct SourcePosition {
  std::string file;  // the canonical path of the file
  std::uint64_t line = 0;
  std::uint64_t column = 0;
};

inline constexpr std::int32_t kSeverityError = 1;

struct Diagnostic {
  SourcePosition position;
  std::string message;
  std::int32_t severity = kSeverityError;

  Diagnostic() = default;
  Diagnostic(SourcePosition position_in, std::string message_in,
             std::int32_t severity_in = kSeverityError)
      : position(std::move(position_in)), message(std::move(message_in)), severity(severity_in) {}
};

using Diagnostics = std::vector<Diagnostic>;

// "file:line:column".
std::string PositionText(const SourcePosition& position);
// "file:line:column: error: message".
std::string DiagnosticText(const Diagnostic& diagnostic);

// Success for an empty list; otherwise a failure whose message is every
// diagnostic's text in order, joined by "\n".
Result<> FormatDiagnostics(const Diagnostics& diagnostics);

// Appends an error diagnostic.
inline void AddError(Diagnostics& diagnostics, const SourcePosition& position,
                     std::string message) {
  diagnostics.emplace_back(position, std::move(message));
}

}  // namespace schema
