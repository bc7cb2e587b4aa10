#pragma once
// The session header in front of every datagram of a datagram session
// manager that uses headers, and the two datagrams that are a header alone:
// the rejection (a reason instead of a payload) and the truncation reset
// request.
//
// Byte 0, most significant bit first: version (2 bits, sent as 0, ignored on
// receipt), security protocol (1 bit), rejection (1 bit), advertised width
// (2 bits), id width (2 bits). Then 0, 1, 2 or 8 low-order bytes of the
// session identifier, big-endian; with a rejection a reserved byte and the
// reason text follow. Pure functions of their inputs; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "foundation/small_devector.h"
#include "net/core/error_codes.h"

namespace shunt::datagram {

using DatagramBuffer = usl::small_devector<unsigned char, 0>;

// How many low-order bytes of an identifier a header carries.
using SessionIdWidth = std::uint8_t;
inline constexpr SessionIdWidth kIdWidthNone = 0;  // no bytes
inline constexpr SessionIdWidth kIdWidthOne = 1;   // bits 0-7
inline constexpr SessionIdWidth kIdWidthTwo = 2;   // bits 0-15
inline constexpr SessionIdWidth kIdWidthFull = 3;  // all 8 bytes

// Identifier bytes carried at each width.
inline constexpr std::size_t kIdWidthBytes[4] = {0, 1, 2, 8};

// The largest header in front of a payload: byte 0 and a full identifier.
inline constexpr std::size_t kMaxSessionHeaderSize = 9;

inline constexpr std::string_view kHeaderParseError = "failed to deserialize: invalid data";

struct SessionRejection {
  std::uint8_t reserved = 0;
  std::vector<unsigned char, usl::allocator<unsigned char>> reason;
};

// The carried identifier; the alternative's index is the id width.
using SessionIdValue = std::variant<std::monostate, std::uint8_t, std::uint16_t, std::uint64_t>;

struct SessionHeader {
  std::uint8_t security_protocol = 0;
  SessionIdWidth advertised_width = kIdWidthFull;
  std::optional<SessionIdValue> session_id;
  std::optional<SessionRejection> rejection;

  SessionIdWidth IdWidth() const {
    return session_id ? static_cast<SessionIdWidth>(session_id->index()) : kIdWidthNone;
  }
  // The carried value widened to 64 bits (0 for width 0 or no identifier).
  std::uint64_t CarriedId() const;

  // Bytes that Serialize writes.
  std::size_t SerializedSize() const;
  // Writes the header into out (at least SerializedSize() bytes). Returns
  // false, having written only what comes before the id width, when there is
  // no identifier value.
  bool Serialize(std::span<unsigned char> out) const;

  // Reads a header from the front of the bytes; *consumed (when given) is set
  // to the header's length (the whole datagram for a rejection).
  static Result<SessionHeader, ErrorCode> Parse(std::span<const unsigned char> datagram,
                                                std::size_t* consumed = nullptr);
  // Reads a header and removes it from the front of the buffer, which then
  // holds the payload (nothing, for a rejection). The buffer is unchanged when
  // the header does not parse.
  static Result<SessionHeader, ErrorCode> Parse(DatagramBuffer& datagram);
};

// The identifier's low-order bytes at a width.
SessionIdValue TruncateSessionId(std::uint64_t id, SessionIdWidth width);

// A rejection of the identifier with the reason: 0x1F, the 8 identifier
// bytes, the reserved byte 0, the reason.
DatagramBuffer BuildRejectionDatagram(std::uint64_t rejected_id, std::string_view reason);

// The truncation reset request: 0x0F and eight 0 bytes.
DatagramBuffer BuildTruncationResetDatagram();

}  // namespace shunt::datagram
