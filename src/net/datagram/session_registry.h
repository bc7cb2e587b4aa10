#pragma once
// The table of the sessions of one UDP socket by remote address, shared by
// every session manager of that socket (one per shard thread) and by the
// socket thread that routes incoming datagrams to the shards.
//
// It knows, for each remote address, which sessions of any manager are
// registered with it, and keeps each registered session's own identifier
// width (how many identifier bytes its established datagrams carry) in step
// with that set. An address's sessions are kept in the order of their
// bit-reversed identifiers, so that a registration or removal recomputes only
// its neighbours' widths and a truncated identifier resolves by binary search. It does not own the
// sessions: their managers register them while they are live and unregister them before destroying
// them.
//
// Threads: every operation may run on any thread. The mutex guards the peer
// map and is held for the whole routing step, which reads the identifiers and
// flags of other shards' sessions and writes their peer widths; no other lock
// is ever taken while it is held (it is the innermost lock of the datagram
// path). The total count is atomic and read without the lock. Log lines and
// datagrams of the routing step leave after the mutex is released.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "foundation/allocator.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/address.h"
#include "net/datagram/datagram_layer.h"
#include "net/datagram/session.h"
#include "net/datagram/session_events.h"
#include "net/datagram/session_header.h"

namespace shunt::datagram {

using SessionList = std::vector<Session*, usl::allocator<Session*>>;

// Whether a datagram names a known session, and its full identifier.
struct SessionLookup {
  bool found = false;
  std::uint64_t session_id = 0;
};

class SessionRegistry {
 public:
  // None of the three is owned; all must outlive the registry.
  SessionRegistry(DatagramLayer& layer, logging::Logger& logger, InternalMetrics& metrics);
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // Unregisters the session from the old address (when given and registered
  // there) and registers it with the new one (when given), recomputing the
  // identifier widths of the sessions at both.
  void UpdateSession(Session& session, const netcore::Address* old_address,
                     const netcore::Address* new_address);

  // A copy of the sessions registered with the address.
  SessionList SessionsOfPeer(const netcore::Address& address) const;
  std::uint64_t PeerSessionCount(const netcore::Address& address) const;
  std::uint64_t TotalSessionCount() const { return total_.load(std::memory_order_relaxed); }

  // The full identifier that a header names for a datagram from the address:
  // a full identifier as it is, a truncated one when exactly one session of
  // the address matches it.
  SessionLookup ResolveSessionId(const SessionHeader& header, const netcore::Address& peer) const;

  // Routes one incoming datagram. Found: the identifier of its session (which
  // the caller dispatches, to the shard of identifier modulo shard count).
  // Not found: the datagram does not parse (dropped), names no single known
  // session (a truncation reset request goes back to the sender), or is a
  // truncation reset request itself (the peer widths of the sender's sessions
  // rise to what it advertises).
  SessionLookup RouteDatagram(const netcore::Address& sender,
                              std::span<const unsigned char> datagram);

 private:
  using PeerMap =
      std::unordered_map<netcore::Address, SessionList, std::hash<netcore::Address>,
                         std::equal_to<>,
                         usl::allocator<std::pair<const netcore::Address, SessionList>>>;

  SessionLookup ResolveLocked(const SessionHeader& header, const netcore::Address& peer) const;
  // Sets the own widths of the sessions that a change of the list at
  // positions [first, last) (an insertion, or an empty range where a session
  // was removed) can have altered.
  static void RecomputeIdWidths(SessionList& sessions, std::size_t first, std::size_t last);

  DatagramLayer& layer_;
  logging::Logger& logger_;
  UdpMetrics metrics_;
  mutable std::mutex mutex_;
  PeerMap peers_;
  std::atomic<std::uint64_t> total_{0};
};

}  // namespace shunt::datagram
