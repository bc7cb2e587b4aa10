/*
 * Fixed version numbers of the SDK.
 */
#pragma once

#include <cstdint>

namespace worker_sdk {
inline constexpr std::uint32_t kVersionMajor = 14;
inline constexpr std::uint32_t kVersionMinor = 6;
inline constexpr std::uint32_t kVersionPatch = 1;
// Packs major, minor and patch by byte: 14, 6, 1 give 0x0E0601.
inline constexpr std::uint32_t kVersion = kVersionMajor << 16 | kVersionMinor << 8 | kVersionPatch;
inline constexpr char kVersionText[] = "14.6.1";
}  // namespace worker_sdk
