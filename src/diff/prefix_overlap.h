#pragma once
// Diff format 3: the longest tail of the old value that begins the new value
// is copied, the rest of the new value inserted. Pays off when a value grows
// at its end or scrolls; a pure function.

#include <cstdint>

#include "foundation/result.h"

namespace diff {

Result<std::uint32_t> EncodePrefixOverlapDiff(const unsigned char* old_bytes,
                                              std::uint32_t old_length,
                                              const unsigned char* new_bytes,
                                              std::uint32_t new_length, unsigned char* output,
                                              std::uint32_t capacity);

}  // namespace diff
