#pragma once
// Decimal numbers in error and log texts.

#include <charconv>
#include <concepts>

#include "foundation/allocator.h"

namespace shunt::protocol {

template <std::integral T>
void AppendDecimal(usl::string& text, T value) {
  char digits[24] = {};
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  text.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace shunt::protocol
