#pragma once
// Hex text of bytes and back, for asserting wire bytes in tests and for
// passing bytes to and from peer programs.
//   Hex("\x0a\x01")       == "0a 01"
//   Hex("\x0a\x01", "")   == "0a01"        (the separator between bytes)
//   FromHex("0A 01")      == "\x0a\x01"     (blanks ignored, either case)
//   FromHex<std::vector<std::uint8_t>>("0a01") for another byte container

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace test_support {

inline std::string Hex(std::span<const std::uint8_t> bytes, std::string_view separator = " ") {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) text += separator;
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 15]);
  }
  return text;
}

inline std::string Hex(std::string_view bytes, std::string_view separator = " ") {
  return Hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size()),
             separator);
}

inline std::string Hex(const void* data, std::size_t size, std::string_view separator = " ") {
  return Hex(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size), separator);
}

template <class Bytes = std::string>
Bytes FromHex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("FromHex: not a hex digit");
  };
  Bytes bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    if (high < 0) {
      high = digit(c);
    } else {
      bytes.push_back(static_cast<typename Bytes::value_type>((high << 4) | digit(c)));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("FromHex: odd number of digits");
  return bytes;
}

}  // namespace test_support
