#include "logging/escape.h"

#include <cstddef>
#include <cstdint>

namespace logging {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

void AppendHexByte(std::string& out, unsigned char byte) {
  out.push_back('\\');
  out.push_back('x');
  out.push_back(kDigits[byte >> 4]);
  out.push_back(kDigits[byte & 15]);
}

// The length of the well-formed UTF-8 sequence at the start of `text`
// (which starts with a byte of 0x80 or above), or 0 when it is not one or
// encodes a C1 control character (U+0080..U+009F).
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t code = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    min = 0xa0;  // U+0080..U+009F are C1 controls
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    min = 0x800;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    min = 0x10000;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = code << 6 | (byte(i) & 0x3f);
  }
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') [[likely]] {
      out.push_back(text[i++]);
      continue;
    }
    if (byte >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text.substr(i));
      if (length != 0) {
        out.append(text.substr(i, length));
        i += length;
      } else {
        AppendHexByte(out, byte);
        ++i;
      }
      continue;
    }
    ++i;
    switch (byte) {
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: AppendHexByte(out, byte);
    }
  }
}

}  // namespace logging
