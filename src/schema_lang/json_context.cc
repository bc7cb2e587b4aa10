/*
 * Renders JsonPath chains as text, and formats and joins the messages that the JSON reader and
 * writer collect.
 */
#include "schema_lang/json_context.h"

namespace schema::json {

std::string JsonPath::ToString() const {
  // Segments only point up to their parent, so the chain is gathered leaf first and then read
  // backwards from the outermost segment. Root segments add nothing.
  std::vector<const JsonPath*> segments;
  for (const JsonPath* segment = this; segment != nullptr; segment = segment->parent_) {
    if (segment->kind_ != kRoot) segments.push_back(segment);
  }
  std::string text;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    const JsonPath& segment = **it;
    switch (segment.kind_) {
      case kMember:
        // A member only gets a dot when text already precedes it. Index and key segments attach in
        // brackets with no dot, so root, member events, index 0, member target gives
        // events[0].target.
        if (!text.empty()) text += '.';
        text += segment.name_;
        break;
      case kIndex:
        text += '[';
        text += std::to_string(segment.index_);
        text += ']';
        break;
      case kKey:
        text += '[';
        text += segment.name_;
        text += ']';
        break;
      case kRoot:
        break;
    }
  }
  return text;
}

void AddErrorContext(std::vector<std::string>& list, const JsonPath& path,
                     std::string_view message) {
  std::string where = path.ToString();
  if (where.empty()) {
    list.emplace_back(message);
    return;
  }
  std::string entry = "While processing ";
  entry += where;
  entry += ": ";
  entry += message;
  list.push_back(std::move(entry));
}

std::string JoinLines(const std::vector<std::string>& list) {
  std::string text;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) text += '\n';
    text += list[i];
  }
  return text;
}

}  // namespace schema::json
