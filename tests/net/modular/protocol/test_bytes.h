#pragma once
// Byte helpers shared by the protocol layer's tests.

#include <random>
#include <span>
#include <string>

namespace protocol_test {

inline std::span<const unsigned char> Bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

inline std::string Text(std::span<const unsigned char> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The message of a failed result, or "(no error)".
template <class R>
std::string ErrorText(const R& result) {
  return result.HasError() ? std::string(result.Error().message) : "(no error)";
}

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 engine(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(engine());
  return bytes;
}

}  // namespace protocol_test
