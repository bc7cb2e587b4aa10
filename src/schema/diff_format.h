#pragma once
// The per-component format of component delta compression, as its number
// travels in the runtime's settings and the negotiated protocol settings.

#include <cstdint>

enum class DiffFormat : std::uint32_t {
  UNKNOWN = 0,
  NOT_DELTA_ENCODED = 1,
  MYERS = 2,
  PREFIX_OVERLAP = 3,
  SUFFIX_ARRAY = 4,
};

namespace diff {

// 1 to 4 map to themselves; every other number is UNKNOWN.
inline constexpr DiffFormat ToDiffFormat(std::int32_t number) {
  return number >= 1 && number <= 4 ? static_cast<DiffFormat>(number) : DiffFormat::UNKNOWN;
}

}  // namespace diff
