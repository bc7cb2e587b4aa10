#include "protocol/json.h"

#include <charconv>
#include <iterator>

#include <utf8.h>

PbioJson PbioJsonText(std::string_view bytes) {
  if (utf8::find_invalid(bytes.begin(), bytes.end()) == bytes.end()) [[likely]] {
    return PbioJson(usl::string(bytes));
  }
  usl::string text;
  text.reserve(bytes.size() + 8);
  utf8::replace_invalid(bytes.begin(), bytes.end(), std::back_inserter(text));
  return PbioJson(std::move(text));
}

usl::string& PbioWriteJsonText(const PbioJson& value, usl::string& text) {
  // Every string went through PbioJsonText; the replacing handler is only
  // the writer's own guarantee that it never throws on content.
  text = value.dump(-1, ' ', /*ensure_ascii=*/true, PbioJson::error_handler_t::replace);
  return text;
}

usl::string PbioDecimalKey(std::uint32_t number) {
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof(digits), number).ptr;
  return usl::string(digits, end);
}
