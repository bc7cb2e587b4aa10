#pragma once
// Texts that stress a suffix sorter: random bytes from a range, Fibonacci
// words and periodic repeats.

#include <cstddef>
#include <random>
#include <string>

namespace suffix_texts {

inline std::string Random(std::mt19937& random, std::size_t length, int low, int high) {
  std::uniform_int_distribution<int> byte(low, high);
  std::string text(length, '\0');
  for (char& c : text) c = static_cast<char>(byte(random));
  return text;
}

inline std::string Fibonacci(std::size_t length) {
  std::string a = "a", b = "ab";
  while (b.size() < length) {
    std::string next = b + a;
    a = std::move(b);
    b = std::move(next);
  }
  return b.substr(0, length);
}

inline std::string Periodic(std::size_t length, const std::string& period) {
  std::string text;
  text.reserve(length + period.size());
  while (text.size() < length) text += period;
  return text.substr(0, length);
}

}  // namespace suffix_texts
