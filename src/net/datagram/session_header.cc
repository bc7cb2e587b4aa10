/*
 * Encodes and decodes the header layout described in session_header.h and builds the two datagrams
 * that are only a header. Serialize packs the flags and widths into byte 0, then writes the
 * identifier's low-order bytes big-endian. Parse reverses this, checking the length before each
 * read. The id width is the index of the SessionIdValue alternative, so TruncateSessionId and
 * IdWidth agree without a separate field.
 */
#include "net/datagram/session_header.h"

namespace shunt::datagram {
namespace {

// The security protocol flag is bit 5 and the rejection flag is bit 4. The advertised width sits
// in bits 2-3 and the id width in bits 0-1, and the top two version bits are left 0.
constexpr unsigned kProtocolBit = 0x20;
constexpr unsigned kRejectionBit = 0x10;

// Folds the bytes most significant first: {0x01, 0x02} gives 0x0102. The count is at most 8, so
// nothing is shifted out.
std::uint64_t ReadBigEndian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Writes only the low-order count bytes: 0x1234 with a count of 2 gives 0x12 0x34. Higher bits are
// dropped, and a count of 0 writes nothing.
void WriteBigEndian(unsigned char* out, std::uint64_t value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<unsigned char>(value >> (8 * (count - 1 - i)));
}

ErrorT<ErrorCode> ParseError() { return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, kHeaderParseError); }

}  // namespace

std::uint64_t SessionHeader::CarriedId() const {
  if (!session_id) return 0;
  return std::visit(
      [](auto value) -> std::uint64_t {
        if constexpr (std::is_same_v<decltype(value), std::monostate>) {
          return 0;
        } else {
          return value;
        }
      },
      *session_id);
}

std::size_t SessionHeader::SerializedSize() const {
  std::size_t size = 1 + kIdWidthBytes[IdWidth()];
  if (rejection) size += 1 + rejection->reason.size();
  return size;
}

bool SessionHeader::Serialize(std::span<unsigned char> out) const {
  // Any nonzero security_protocol sets the same single bit, and only the low two bits of
  // advertised_width are kept.
  unsigned byte0 = (security_protocol != 0 ? kProtocolBit : 0u) | (rejection ? kRejectionBit : 0u) |
                   ((advertised_width & 3u) << 2);
  if (!session_id) {
    out[0] = static_cast<unsigned char>(byte0);
    return false;
  }
  const SessionIdWidth width = IdWidth();
  out[0] = static_cast<unsigned char>(byte0 | width);
  std::size_t offset = 1;
  WriteBigEndian(out.data() + offset, CarriedId(), kIdWidthBytes[width]);
  offset += kIdWidthBytes[width];
  if (rejection) {
    // The reserved byte is always written as 0, whatever rejection->reserved holds.
    out[offset++] = 0;
    std::copy(rejection->reason.begin(), rejection->reason.end(), out.begin() + offset);
  }
  return true;
}

Result<SessionHeader, ErrorCode> SessionHeader::Parse(std::span<const unsigned char> datagram,
                                                      std::size_t* consumed) {
  if (datagram.empty()) return ParseError();
  const unsigned byte0 = datagram[0];
  SessionHeader header;
  // The two version bits are never read, so any version is accepted.
  header.security_protocol = (byte0 & kProtocolBit) ? 1 : 0;
  header.advertised_width = static_cast<SessionIdWidth>((byte0 >> 2) & 3u);
  const auto width = static_cast<SessionIdWidth>(byte0 & 3u);
  const std::size_t id_bytes = kIdWidthBytes[width];
  if (datagram.size() < 1 + id_bytes) return ParseError();
  header.session_id = TruncateSessionId(ReadBigEndian(datagram.data() + 1, id_bytes), width);
  std::size_t offset = 1 + id_bytes;
  // Everything after the reserved byte is the reason. Offset then becomes the full size, so a
  // rejection leaves no payload.
  if (byte0 & kRejectionBit) {
    if (datagram.size() < offset + 1) return ParseError();
    SessionRejection rejection;
    rejection.reserved = datagram[offset++];
    rejection.reason.assign(datagram.begin() + offset, datagram.end());
    header.rejection = std::move(rejection);
    offset = datagram.size();
  }
  if (consumed != nullptr) *consumed = offset;
  return header;
}

Result<SessionHeader, ErrorCode> SessionHeader::Parse(DatagramBuffer& datagram) {
  std::size_t consumed = 0;
  auto header = Parse(datagram.span(), &consumed);
  // The header is dropped only when it parsed, so a failed parse leaves the buffer intact.
  if (header) datagram.drop_front(consumed);
  return header;
}

SessionIdValue TruncateSessionId(std::uint64_t id, SessionIdWidth width) {
  switch (width) {
    case kIdWidthNone:
      return std::monostate{};
    case kIdWidthOne:
      return static_cast<std::uint8_t>(id);
    case kIdWidthTwo:
      return static_cast<std::uint16_t>(id);
    default:
      return id;
  }
}

namespace {

// The capacity is exactly the header size. Serialize's result is ignored because both callers set
// an identifier.
DatagramBuffer SerializeAlone(const SessionHeader& header) {
  const std::size_t size = header.SerializedSize();
  DatagramBuffer datagram = DatagramBuffer::with_capacity(size, 0);
  header.Serialize(std::span(datagram.extend_back(size), size));
  return datagram;
}

}  // namespace

DatagramBuffer BuildRejectionDatagram(std::uint64_t rejected_id, std::string_view reason) {
  SessionHeader header;
  header.security_protocol = 0;
  header.advertised_width = kIdWidthFull;
  header.session_id = rejected_id;
  header.rejection.emplace();
  header.rejection->reason.assign(reason.begin(), reason.end());
  return SerializeAlone(header);
}

DatagramBuffer BuildTruncationResetDatagram() {
  SessionHeader header;
  header.security_protocol = 0;
  header.advertised_width = kIdWidthFull;
  // A 64-bit 0 selects the full-width alternative, so the request carries eight zero bytes, not
  // none.
  header.session_id = std::uint64_t{0};
  return SerializeAlone(header);
}

}  // namespace shunt::datagram
