/*
 * Frames each datagram with a header whose first four bytes are a big-endian sequence number and a
 * checksum; the payload is not encrypted. Sequence 0 carries the handshake: a client repeats empty
 * hellos on an interval, the server answers with a stateless cookie, the client echoes it, and the
 * server then marks the session verified and acknowledges with another empty datagram. Data uses
 * sequences 1 to 65535, wrapping, and passes through a replay window before delivery.
 */
#include "net/datagram/insecure_session.h"

#include "foundation/clock.h"
#include "net/datagram/session_cookie.h"

namespace shunt::datagram {
namespace {

// The sum of the four 16-bit pieces of a 64-bit value, modulo 2^16.
std::uint16_t FoldPieces(std::uint64_t x) {
  return static_cast<std::uint16_t>((x & 0xFFFF) + ((x >> 16) & 0xFFFF) + ((x >> 32) & 0xFFFF) +
                                    (x >> 48));
}

// Room for the insecure header and the largest session header in front.
constexpr std::size_t kFrontRoom = kInsecureHeaderSize + kMaxSessionHeaderSize;

}  // namespace

// Sums the even-indexed and odd-indexed bytes separately. `written` adds only the even sum to the
// base, while `word` also adds the odd sum shifted left by 8. Unprotect accepts either value. For
// payload {1,2,3}, even is 4 and odd is 2, so written is base+4 and word is base+516.
InsecureChecksums InsecureChecksum(std::uint16_t sequence, std::uint64_t session_id,
                                   std::span<const unsigned char> payload) {
  std::uint32_t even = 0;
  std::uint32_t odd = 0;
  const std::size_t size = payload.size();
  std::size_t i = 0;
  for (; i + 1 < size; i += 2) {
    even += payload[i];
    odd += payload[i + 1];
  }
  if (i < size) even += payload[i];
  const auto base =
      static_cast<std::uint16_t>(sequence + FoldPieces(session_id) + FoldPieces(size));
  return {static_cast<std::uint16_t>(base + even),
          static_cast<std::uint16_t>(base + even + (odd << 8))};
}

bool ReplayWindow::Accept(std::uint16_t s) {
  const auto d = static_cast<std::uint16_t>(s - base_);
  // A distance that is negative as a signed 16-bit value is behind the window and is rejected.
  if (static_cast<std::int16_t>(d) < 0) return false;
  if (d < 256) {
    if (Test(s)) return false;
    Set(s);
    return true;
  }
  // For example, with base 100 and s 400, d is 300: the loop clears 356..399 and base becomes 145,
  // leaving s as the window's highest number.
  if (d < 511) {
    // The numbers old base + 256 .. s - 1 enter the window below s; their
    // bits still hold the numbers that leave it.
    for (auto n = static_cast<std::uint16_t>(base_ + 256); n != s; ++n) Clear(n);
  } else {
    bits_[0] = bits_[1] = bits_[2] = bits_[3] = 0;
  }
  base_ = static_cast<std::uint16_t>(s - 255);
  Set(s);
  return true;
}

std::size_t InsecureSessionInstance::MaxPayloadSize() {
  const std::size_t capacity = MaxDatagramSize();
  return capacity > kInsecureHeaderSize ? capacity - kInsecureHeaderSize : 0;
}

Result<bool, ErrorCode> InsecureSessionInstance::Handshake() {
  // Only a client sends hellos. An established session just reports true.
  if (!client_ || established_) return established_;
  const std::uint64_t now = SteadyNowNs();
  // Hellos are rate-limited so that repeated Handshake calls do not flood the peer.
  if (hello_sent_ && now - last_hello_ns_ < kInsecureHelloIntervalNs) return false;
  last_hello_ns_ = now;
  hello_sent_ = true;
  SendEmptyHandshake();
  return false;
}

void InsecureSessionInstance::Unprotect(DatagramBuffer& datagram) {
  if (datagram.size() < kInsecureHeaderSize) return;
  const unsigned char* header = datagram.data();
  const auto sequence = static_cast<std::uint16_t>((header[0] << 8) | header[1]);
  const auto checksum = static_cast<std::uint16_t>((header[2] << 8) | header[3]);
  datagram.drop_front(kInsecureHeaderSize);

  const InsecureChecksums expected = InsecureChecksum(sequence, SessionId(), datagram.span());
  // A datagram with a bad checksum is dropped silently and is not marked accepted.
  if (checksum != expected.written && checksum != expected.word) return;

  // Protect never uses sequence 0, so that value is reserved for the handshake.
  if (sequence == 0) {
    const std::size_t length = datagram.size();
    if (!client_) {
      if (established_) {
        SendEmptyHandshake();  // the client may have missed our acknowledgement
      } else if (length == 0) {
        // The server keeps no state for an empty hello; it only sends back a cookie.
        DatagramBuffer cookie =
            DatagramBuffer::with_capacity(kFrontRoom + kSessionCookieSize, kFrontRoom);
        GenerateCookie(std::span(cookie.extend_back(kSessionCookieSize), kSessionCookieSize));
        SendFramed(0, std::move(cookie));
      } else if (length == kSessionCookieSize && VerifyCookie(datagram.span())) {
        established_ = true;
        MarkVerified();
        SendEmptyHandshake();
      } else {
        return;
      }
      MarkDatagramAccepted();
      return;
    }
    if (established_) return;
    if (length == 0) {
      established_ = true;
    } else if (length == kSessionCookieSize) {
      SendFramed(0, std::move(datagram));  // echo the cookie
    } else {
      return;
    }
    MarkDatagramAccepted();
    return;
  }

  if (!established_) {
    if (!client_) return;
    // Sequences above 0 only arrive here after the server has verified the cookie.
    established_ = true;  // data stands in for a lost acknowledgement
  }
  if (replay_window_.Accept(sequence)) {
    MarkDatagramAccepted();
    DeliverPayload(std::move(datagram));
  }
}

void InsecureSessionInstance::Protect(DatagramBuffer& payload) {
  // The counter wraps from 65535 to 1, skipping the handshake value 0.
  send_sequence_ = static_cast<std::uint16_t>(send_sequence_ == 65535 ? 1 : send_sequence_ + 1);
  SendFramed(send_sequence_, std::move(payload));
}

void InsecureSessionInstance::SendFramed(std::uint16_t sequence, DatagramBuffer&& buffer) {
  // The checksum covers only the payload, and it is computed before the header is prepended.
  const std::uint16_t checksum = InsecureChecksum(sequence, SessionId(), buffer.span()).written;
  unsigned char* header = buffer.extend_front(kInsecureHeaderSize);
  header[0] = static_cast<unsigned char>(sequence >> 8);
  header[1] = static_cast<unsigned char>(sequence);
  header[2] = static_cast<unsigned char>(checksum >> 8);
  header[3] = static_cast<unsigned char>(checksum);
  QueueDatagram(std::move(buffer));
}

void InsecureSessionInstance::SendEmptyHandshake() {
  // All of the capacity is front room, so the payload is empty.
  SendFramed(0, DatagramBuffer::with_capacity(kFrontRoom, kFrontRoom));
}

SessionImplResult InsecureSessionFactory::CreateClient(Session& session,
                                                       const std::optional<usl::string>&) {
  return SessionImplPtr(usl::MakeUnique<InsecureSessionInstance>(&session, true));
}

SessionImplResult InsecureSessionFactory::CreateServer(Session& session) {
  return SessionImplPtr(usl::MakeUnique<InsecureSessionInstance>(&session, false));
}

}  // namespace shunt::datagram
