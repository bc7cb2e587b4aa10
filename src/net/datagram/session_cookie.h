#pragma once
// Session cookies: 16-byte tokens with which a server session makes its peer
// prove that it receives datagrams at the address it claims, before the server
// keeps any state for it. A cookie is a digest of a process-wide random secret,
// the peer's address text, the session identifier and a 4-second epoch of the
// steady clock; it verifies for at least 16 and at most 20 seconds.
//
// The secret is made on first use and shared by every session of every
// manager in the process; each computation makes and frees its own digest
// context. All functions may run on any thread.

#include <cstdint>
#include <span>
#include <string_view>

namespace shunt::datagram {

inline constexpr std::size_t kSessionCookieSize = 16;

// Steady-clock seconds shifted right by 2: one epoch lasts 4 seconds.
std::uint64_t SessionCookieEpoch();

// Writes the cookie of (address, id, epoch) into out: the first out.size()
// bytes of SHA-256 (up to 32 bytes) or SHA-512 (longer outputs). The output is
// all zero when no digest could be made.
void ComputeSessionCookie(std::string_view address_text, std::uint64_t session_id,
                          std::uint64_t epoch, std::span<unsigned char> out);

// ComputeSessionCookie for the current epoch.
void GenerateSessionCookie(std::string_view address_text, std::uint64_t session_id,
                           std::span<unsigned char> out);

// True when the cookie (its first 64 bytes at most) matches one made for the
// current epoch or one of the four before it. Always false when the random
// secret is missing or no digest could be made.
bool VerifySessionCookie(std::string_view address_text, std::uint64_t session_id,
                         std::span<const unsigned char> cookie);

}  // namespace shunt::datagram
