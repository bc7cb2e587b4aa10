#pragma once
// Protocol-like benchmark input: JSON-ish field names, numbers and repeats,
// which compress about as well as the messages a worker sends.

#include <random>
#include <span>
#include <string>

namespace bench_text {

inline std::string ProtocolText(std::size_t size, unsigned seed) {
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

// The bytes of `text`, as the protocol cores take them.
inline std::span<const unsigned char> Bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace bench_text
