#pragma once
// The per-session security layer and its factory.
//
// A SessionImpl turns outgoing payloads into datagrams and received datagrams
// into payloads, and runs the session's establishment exchange. It belongs to
// one Session, which owns it; the session manager calls its virtual operations
// only with the session's mutex held, and the services of this base class act
// on the owning session without taking any lock. A layer never fails a
// session for a bad datagram from Unprotect or Protect (bad datagrams are
// dropped), only when its connection cannot carry anything any more.
//
// A SessionFactory makes the layers of one security protocol; each session
// manager owns one factory per protocol for its whole life.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "net/core/error_codes.h"
#include "net/datagram/session_header.h"

namespace shunt::datagram {

struct Session;

// The one-byte protocol id carried in the session header.
enum SecurityProtocol : std::uint8_t {
  kInsecureProtocol = 0,
  kDtlsProtocol = 1,
};

// "insecure", "DTLS", or "[unknown security layer]".
std::string_view SecurityProtocolName(std::uint8_t protocol) noexcept;

class SessionImpl {
 public:
  explicit SessionImpl(Session* session) noexcept : session_(session) {}
  virtual ~SessionImpl() = default;
  SessionImpl(const SessionImpl&) = delete;
  SessionImpl& operator=(const SessionImpl&) = delete;

  // The largest payload that Protect carries in one datagram.
  virtual std::size_t MaxPayloadSize() = 0;
  // One establishment step: true once established, or an error that fails
  // the session.
  virtual Result<bool, ErrorCode> Handshake() = 0;
  // Consumes one received datagram (the session header already removed);
  // payloads leave through DeliverPayload, replies through QueueDatagram.
  virtual void Unprotect(DatagramBuffer& datagram) = 0;
  // Turns one payload into datagrams on the session's outgoing list.
  virtual void Protect(DatagramBuffer& payload) = 0;

  // Services of the owning session, for the layer's own use.
  std::uint64_t SessionId() const noexcept;
  // The datagram layer's largest datagram less the largest session header
  // (less nothing for a headerless manager).
  std::size_t MaxDatagramSize() const noexcept;
  void QueueDatagram(DatagramBuffer&& datagram);
  void DeliverPayload(DatagramBuffer&& payload);
  void MarkVerified() noexcept;
  // Fails the session with the error (unless it failed already); the manager
  // reports it to the owner. For a layer whose connection broke for good.
  void Fail(ErrorT<ErrorCode> error);
  // The session cookie of the peer's address text and the session identifier.
  void GenerateCookie(std::span<unsigned char> out) const;
  bool VerifyCookie(std::span<const unsigned char> cookie) const;

  // Set by the layer when the datagram given to Unprotect was genuine
  // traffic of the session (it advanced the exchange or carried a payload),
  // as opposed to one it discarded. Only such datagrams may move a session to
  // a new peer address.
  void MarkDatagramAccepted() noexcept { datagram_accepted_ = true; }
  void ResetDatagramAccepted() noexcept { datagram_accepted_ = false; }
  bool DatagramAccepted() const noexcept { return datagram_accepted_; }

  Session* session() const noexcept { return session_; }

 private:
  Session* session_;
  bool datagram_accepted_ = false;
};

using SessionImplPtr = usl::UniquePtr<SessionImpl>;
using SessionImplResult = Result<SessionImplPtr, ErrorCode>;

class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  // The layer of a session that this side opens; the trusted certificate is
  // PEM text that the peer's certificate must chain to (used by DTLS).
  virtual SessionImplResult CreateClient(Session& session,
                                         const std::optional<usl::string>& trusted_certificate) = 0;
  // The layer of a session that a peer opened.
  virtual SessionImplResult CreateServer(Session& session) = 0;
};

}  // namespace shunt::datagram
