#pragma once
// The insecure security layer (protocol 0): no secrecy and no authenticity,
// only framing that keeps stray and replayed datagrams out and a cookie
// exchange that makes the client prove its address before the server counts
// it as a session.
//
// Every datagram starts with a 4-byte header, big-endian: a sequence number
// (0 for handshake datagrams, 1 to 65535 for data) and a 16-bit checksum.
// Establishment: the client's empty hello (repeated at most every 500 ms), the
// server's 16-byte cookie, the client's echo of it and the server's empty
// acknowledgement. Data numbers pass a 256-entry replay window.
//
// An instance is used under its session's mutex only.

#include <cstddef>
#include <cstdint>
#include <span>

#include "net/datagram/security.h"

namespace shunt::datagram {

inline constexpr std::size_t kInsecureHeaderSize = 4;
inline constexpr std::uint64_t kInsecureHelloIntervalNs = 500000000;

// The checksum as written (bytes at even offsets summed), and the word form
// (bytes at odd offsets counted times 256) that receivers also accept.
struct InsecureChecksums {
  std::uint16_t written;
  std::uint16_t word;
};
InsecureChecksums InsecureChecksum(std::uint16_t sequence, std::uint64_t session_id,
                                   std::span<const unsigned char> payload);

// Which data sequence numbers have been seen among the 256 ending at the
// newest; differences are taken modulo 2^16.
class ReplayWindow {
 public:
  // True (and marks s) when s is new and not too old.
  bool Accept(std::uint16_t s);
  std::uint16_t base() const { return base_; }

 private:
  bool Test(std::uint16_t s) const { return (bits_[(s & 255) >> 6] >> (s & 63)) & 1; }
  void Set(std::uint16_t s) { bits_[(s & 255) >> 6] |= std::uint64_t{1} << (s & 63); }
  void Clear(std::uint16_t s) { bits_[(s & 255) >> 6] &= ~(std::uint64_t{1} << (s & 63)); }

  std::uint16_t base_ = 0;
  std::uint64_t bits_[4] = {0, 0, 0, 0};
};

class InsecureSessionInstance : public SessionImpl {
 public:
  InsecureSessionInstance(Session* session, bool client) noexcept
      : SessionImpl(session), client_(client) {}

  std::size_t MaxPayloadSize() override;
  Result<bool, ErrorCode> Handshake() override;
  void Unprotect(DatagramBuffer& datagram) override;
  void Protect(DatagramBuffer& payload) override;

 private:
  // Writes the header in front of the buffer's bytes and queues it.
  void SendFramed(std::uint16_t sequence, DatagramBuffer&& buffer);
  void SendEmptyHandshake();

  bool client_;
  bool hello_sent_ = false;
  std::uint64_t last_hello_ns_ = 0;
  bool established_ = false;
  std::uint16_t send_sequence_ = 0;
  ReplayWindow replay_window_;
};

class InsecureSessionFactory : public SessionFactory {
 public:
  SessionImplResult CreateClient(Session& session,
                                 const std::optional<usl::string>& trusted_certificate) override;
  SessionImplResult CreateServer(Session& session) override;
};

}  // namespace shunt::datagram
