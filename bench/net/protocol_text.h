#pragma once
// Message bodies for the protocol benchmarks.

#include <random>
#include <span>
#include <string>

namespace bench_text {

// Protocol-like text: field names, numbers and repeats.
inline std::string Message(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {"\"entity_id\":", "\"position\":{", "\"x\":", "\"y\":",
                                       "\"component\":", "}", ","};
  std::mt19937 engine(seed);
  std::string text;
  while (text.size() < size) {
    text += kWords[engine() % 7];
    text += std::to_string(engine() % 5000);
  }
  text.resize(size);
  return text;
}

inline std::span<const unsigned char> Bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace bench_text
