#pragma once
// What the schema JSON writer and reader share: the conversion context, the
// path from the document's root to the value at hand, and the form of the
// messages they record. Conversions never stop at the first problem; they
// record every error and warning with its path and go on.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "schema_lang/definitions.h"

namespace schema {
class SchemaBundle;
}

namespace schema::json {

// Object, Entity and option values nest at most this deep; deeper input is
// refused with kDepthMessage rather than overflowing the stack.
inline constexpr std::uint32_t kMaxValueDepth = 1000;
inline constexpr std::string_view kDepthMessage = "Value nested more than 1000 levels deep.";

// The fields of a component's data: its data type's when it names one,
// otherwise its own.
inline const std::vector<FieldDefinition>& ComponentDataFields(
    const ComponentDefinition& component) {
  if (component.data_type.type_definition != nullptr) {
    return component.data_type.type_definition->fields;
  }
  return component.fields;
}

// Made by the caller for one conversion and passed through every step.
struct ConversionContext {
  const SchemaBundle& bundle;
  std::vector<std::string>& warnings;  // the writer's; the reader never warns
  std::vector<std::string>& errors;
  std::uint32_t depth = 0;             // object-valued levels entered so far
};

// One segment of a path, made on the stack of the step that descends and
// pointing at its caller's segment; nothing is allocated until a message
// needs the text.
class JsonPath {
 public:
  enum Kind : std::uint8_t { kRoot = 0, kMember = 1, kIndex = 2, kKey = 3 };

  // The root: adds nothing.
  JsonPath() = default;
  // A member name (kMember) or a bracketed key (kKey); `name` outlives the segment.
  JsonPath(const JsonPath* parent, std::string_view name, Kind kind = kMember)
      : parent_(parent), name_(name), kind_(kind) {}
  // An array index.
  JsonPath(const JsonPath* parent, std::uint64_t index)
      : parent_(parent), index_(index), kind_(kIndex) {}

  // "coords[2].x", "[pkg.Health].hp"; "" for the root.
  std::string ToString() const;

 private:
  const JsonPath* parent_ = nullptr;
  std::string_view name_;
  std::uint64_t index_ = 0;
  Kind kind_ = kRoot;
};

// Appends "While processing <path>: <message>", or the message alone at the root.
void AddErrorContext(std::vector<std::string>& list, const JsonPath& path,
                     std::string_view message);

// The entries joined by single line feeds; "" for none.
std::string JoinLines(const std::vector<std::string>& list);

// Enters one object-valued level for the life of the guard; entered() is
// false, with kDepthMessage recorded at the path, when that would pass the
// bound.
class DepthGuard {
 public:
  DepthGuard(ConversionContext& context, const JsonPath& path) : context_(context) {
    entered_ = context_.depth < kMaxValueDepth;
    if (entered_) {
      ++context_.depth;
    } else {
      AddErrorContext(context_.errors, path, kDepthMessage);
    }
  }
  ~DepthGuard() {
    if (entered_) --context_.depth;
  }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool entered() const { return entered_; }

 private:
  ConversionContext& context_;
  bool entered_;
};

}  // namespace schema::json
