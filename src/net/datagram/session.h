#pragma once
// One datagram session: a conversation with one remote address under one
// security protocol. Sessions are made and owned by a SessionManager; owners
// hold plain pointers to them until the manager reports them removed.
//
// Threads: the manager's thread does everything but what the fields below
// say. The mutex guards the security layer, the status, the established flag,
// the peer address and the two lists; Send and MaxPayloadSize take it from any
// thread. `activated` and `released` are set from any thread. The registry
// reads `failure_reported` and writes the two widths from the socket thread,
// under its own mutex, hence the atomics.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/clock.h"
#include "foundation/result.h"
#include "net/core/address.h"
#include "net/core/error_codes.h"
#include "net/datagram/security.h"
#include "net/datagram/session_header.h"

namespace shunt::datagram {

class SessionManager;

using DatagramList = std::vector<DatagramBuffer, usl::allocator<DatagramBuffer>>;
// Success, or the error that failed the session (which never changes back).
using SessionStatus = Result<result_detail::PlaceholderT, ErrorCode>;

struct Session {
  Session(SessionManager* manager_in, std::uint64_t id_in, std::uint8_t security_protocol_in,
          bool server_in, bool headerless_in, std::size_t datagram_capacity_in)
      : id(id_in),
        manager(manager_in),
        security_protocol(security_protocol_in),
        server(server_in),
        headerless(headerless_in),
        datagram_capacity(datagram_capacity_in) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The header of a data datagram of this session; nothing when its manager
  // sends no headers. Truncation is allowed only once the session is
  // established (the caller decides); the width is then the larger of the
  // session's own and its peer's.
  std::optional<SessionHeader> BuildHeader(bool allow_truncation) const;

  std::uint64_t id;  // fixed once the session is live
  SessionManager* manager;
  std::uint8_t security_protocol;
  bool server;
  bool headerless;
  // What the security layer may put in one datagram (behind the header).
  std::size_t datagram_capacity;
  Deadline establishment_deadline;
  SessionImplPtr impl;  // absent when its creation failed
  std::atomic<std::uint8_t> activated{0};
  std::atomic<std::uint8_t> released{0};
  std::uint8_t verified = 0;
  std::atomic<std::uint8_t> failure_reported{0};

  std::mutex mutex;
  std::uint8_t established = 0;
  SessionStatus status;
  netcore::Address peer_address;
  std::atomic<SessionIdWidth> own_width{kIdWidthFull};
  std::atomic<SessionIdWidth> peer_width{kIdWidthFull};
  DatagramList outgoing;  // protected datagrams not yet sent
  DatagramList received;  // unprotected payloads not yet delivered
};

}  // namespace shunt::datagram
