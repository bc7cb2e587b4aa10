/*
 * Keeps, for each remote address, the sessions registered with it in an ordered list and uses that
 * list both to resolve truncated session identifiers in incoming headers and to keep every
 * session's own identifier width up to date. UpdateSession moves a session between addresses and
 * recomputes only the widths near the change. RouteDatagram parses a header, resolves it under the
 * mutex, and either returns the full identifier, answers an unmatched identifier with a truncation
 * reset request, or handles a reset request by raising peer widths. Metrics, log lines and reset
 * datagrams are produced only after the mutex is released.
 */
#include "net/datagram/session_registry.h"

#include <algorithm>
#include <bit>

namespace shunt::datagram {

SessionRegistry::SessionRegistry(DatagramLayer& layer, logging::Logger& logger,
                                 InternalMetrics& metrics)
    : layer_(layer), logger_(logger), metrics_(metrics) {}

namespace {

// Full 64-bit reversal: the three steps swap adjacent bits, then bit pairs, then nibbles, and the
// byte swap finishes it, so bit 0 ends up at bit 63. For example, 0x2A becomes 0x5400000000000000.
std::uint64_t ReverseBits(std::uint64_t v) {
  v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
  v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
  v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
  return __builtin_bswap64(v);
}

// The sessions of an address are kept in the order of their bit-reversed
// identifiers: identifiers that share more low-order bits sit closer together,
// so the session that shares the most with a given one is a neighbour.
struct LowBitsOrder {
  // The two overloads let equal_range, lower_bound and upper_bound compare the stored sessions
  // against an already reversed key without reversing that key again.
  bool operator()(const Session* a, std::uint64_t key) const { return ReverseBits(a->id) < key; }
  bool operator()(std::uint64_t key, const Session* a) const { return key < ReverseBits(a->id); }
};

// The own width of the session at `index`, from its nearest neighbours with
// another identifier (equal identifiers count as the session itself).
SessionIdWidth WidthAt(const SessionList& sessions, std::size_t index) {
  // A lone session has no neighbour to be told apart from.
  if (sessions.size() == 1) return kIdWidthNone;
  const std::uint64_t id = sessions[index]->id;
  int shared_bits = 0;
  // Walks back past sessions with the same identifier to the nearest different one; countr_zero of
  // the XOR is the number of low-order bits the two share.
  for (std::size_t j = index; j-- > 0;) {
    if (sessions[j]->id == id) continue;
    shared_bits = std::countr_zero(id ^ sessions[j]->id);
    break;
  }
  for (std::size_t j = index + 1; j < sessions.size(); ++j) {
    if (sessions[j]->id == id) continue;
    shared_bits = std::max(shared_bits, std::countr_zero(id ^ sessions[j]->id));
    break;
  }
  // Telling the identifiers apart takes one bit more than they share, rounded up to bytes. Sharing
  // 4 bits gives (4+8)/8 = 1 byte, 9 bits gives 2 bytes, and 16 bits gives 3, which becomes full
  // width. When every other session has this identifier, shared_bits stays 0 and the width is 1
  // byte.
  const int bytes = (shared_bits + 1 + 7) / 8;
  return bytes <= 2 ? static_cast<SessionIdWidth>(bytes) : kIdWidthFull;
}

}  // namespace

void SessionRegistry::UpdateSession(Session& session, const netcore::Address* old_address,
                                    const netcore::Address* new_address) {
  // The reversed identifier is the key that places the session in each address's ordered list; it
  // is computed before the lock is taken.
  const std::uint64_t key = ReverseBits(session.id);
  std::lock_guard lock(mutex_);
  if (old_address != nullptr) {
    auto entry = peers_.find(*old_address);
    if (entry != peers_.end()) {
      SessionList& sessions = entry->second;
      // The range is the run of sessions with this identifier. Several sessions can share one
      // identifier, so the exact pointer is searched for inside the run.
      auto [first, last] = std::equal_range(sessions.begin(), sessions.end(), key, LowBitsOrder{});
      auto found = std::find(first, last, &session);
      if (found != last) {
        const auto index = static_cast<std::size_t>(found - sessions.begin());
        sessions.erase(found);
        total_.fetch_sub(1, std::memory_order_relaxed);
        // An address left with no sessions loses its entry, so later lookups and counts find
        // nothing there.
        if (sessions.empty()) {
          peers_.erase(entry);
        } else {
          // The empty range at the removal point recomputes the sessions on either side of the
          // gap.
          RecomputeIdWidths(sessions, index, index);
        }
      }
    }
  }
  if (new_address != nullptr) {
    // operator[] creates an empty list the first time an address is seen.
    SessionList& sessions = peers_[*new_address];
    auto [first, last] = std::equal_range(sessions.begin(), sessions.end(), key, LowBitsOrder{});
    // A session that is already registered here is left alone and the total stays the same, so
    // registering it twice does no harm.
    if (std::find(first, last, &session) == last) {
      // Inserting at the end of the run keeps sessions with equal identifiers in the order they
      // were registered.
      const auto index = static_cast<std::size_t>(last - sessions.begin());
      sessions.insert(last, &session);
      total_.fetch_add(1, std::memory_order_relaxed);
      RecomputeIdWidths(sessions, index, index + 1);
    }
  }
}

SessionList SessionRegistry::SessionsOfPeer(const netcore::Address& address) const {
  std::lock_guard lock(mutex_);
  auto entry = peers_.find(address);
  return entry == peers_.end() ? SessionList() : entry->second;
}

std::uint64_t SessionRegistry::PeerSessionCount(const netcore::Address& address) const {
  std::lock_guard lock(mutex_);
  auto entry = peers_.find(address);
  return entry == peers_.end() ? 0 : entry->second.size();
}

SessionLookup SessionRegistry::ResolveSessionId(const SessionHeader& header,
                                                const netcore::Address& peer) const {
  // A full identifier needs no table lookup, so the mutex is not taken.
  if (header.IdWidth() == kIdWidthFull) return {true, header.CarriedId()};
  std::lock_guard lock(mutex_);
  return ResolveLocked(header, peer);
}

SessionLookup SessionRegistry::ResolveLocked(const SessionHeader& header,
                                             const netcore::Address& peer) const {
  const SessionIdWidth width = header.IdWidth();
  if (width == kIdWidthFull) return {true, header.CarriedId()};
  auto entry = peers_.find(peer);
  if (entry == peers_.end()) return {};
  const SessionList& sessions = entry->second;
  // The sessions whose low bits match are one stretch of the ordered list.
  const unsigned bits =
      width == kIdWidthNone ? 0 : 8u * static_cast<unsigned>(kIdWidthBytes[width]);
  const std::uint64_t low = ReverseBits(header.CarriedId());
  // Every reversed identifier whose top `bits` bits match `low` lies in [low, high]. For a 1-byte
  // width carrying 0x2A, low is 0x5400000000000000 and high is 0x54FFFFFFFFFFFFFF. With no width,
  // the whole list is in range.
  const std::uint64_t high = bits == 0 ? ~std::uint64_t{0} : low | (~std::uint64_t{0} >> bits);
  const auto first = std::lower_bound(sessions.begin(), sessions.end(), low, LowBitsOrder{});
  const auto last = std::upper_bound(first, sessions.end(), high, LowBitsOrder{});
  // Two sessions with the same identifier also count as ambiguous.
  if (last - first != 1) return {};  // none, or ambiguous
  return {true, (*first)->id};
}

SessionLookup SessionRegistry::RouteDatagram(const netcore::Address& sender,
                                             std::span<const unsigned char> datagram) {
  auto header = SessionHeader::Parse(datagram);
  if (!header) return {};

  SessionLookup result;
  bool reset_request = false;
  std::vector<std::uint64_t, usl::allocator<std::uint64_t>> reset_sessions;
  std::uint64_t widths_raised = 0;
  {
    std::lock_guard lock(mutex_);
    result = ResolveLocked(header.Value(), sender);
    // A resolved identifier 0 marks a truncation reset request.
    if (result.found && result.session_id == 0) {
      // Identifier 0: the peer asks for full identifiers from now on.
      reset_request = true;
      result = {};
      const SessionIdWidth advertised = header.Value().advertised_width;
      auto entry = peers_.find(sender);
      if (entry != peers_.end()) {
        for (Session* session : entry->second) {
          // Sessions that have already reported a failure are neither logged nor raised.
          if (session->failure_reported.load(std::memory_order_relaxed)) continue;
          reset_sessions.push_back(session->id);
          // Peer widths only rise; an advertised width at or below the current one changes
          // nothing.
          if (advertised > session->peer_width.load(std::memory_order_relaxed)) {
            session->peer_width.store(advertised, std::memory_order_relaxed);
            ++widths_raised;
          }
        }
      }
    }
  }

  if (reset_request) {
    if (widths_raised != 0) metrics_.udp_session_id_truncation_resets.Add(widths_raised);
    if (!reset_sessions.empty()) {
      usl::string message = "reset ID truncation as requested by ";
      message.append(sender.ToString());
      for (std::uint64_t id : reset_sessions)
        LogSessionEvent(logger_, logging::Level::kDebug, id, message);
    }
    // A reset request returns here without being found, so it never draws a reset request in
    // reply.
    return result;
  }
  // Only a header that parsed but named no single session gets here; a datagram that does not
  // parse returned earlier without any reply.
  if (!result.found) {
    metrics_.udp_session_id_truncation_resets_requested.Add(1);
    SendDatagram(layer_, sender, BuildTruncationResetDatagram(), metrics_);
  }
  return result;
}

void SessionRegistry::RecomputeIdWidths(SessionList& sessions, std::size_t first,
                                        std::size_t last) {
  // A session's width depends on its nearest neighbours with other
  // identifiers only: the widths that a change in [first, last) can touch are
  // those of the identifiers there and of the identifier next to them on
  // either side (each with its run of equal identifiers).
  const std::size_t n = sessions.size();
  const auto same = [&sessions](std::size_t a, std::size_t b) {
    return sessions[a]->id == sessions[b]->id;
  };
  // Clamping keeps a removal at the old end of the list, where first equals the new size, within
  // bounds.
  std::size_t lo = std::min(first, n);
  std::size_t hi = std::min(last, n);
  // For an insertion, the range widens to whole runs of equal identifiers, because sessions with
  // one identifier always share a width.
  if (hi > lo) {
    while (lo > 0 && same(lo - 1, lo)) --lo;
    while (hi < n && same(hi - 1, hi)) ++hi;
  }
  // One neighbouring run is added on each side. Removing index 3 from six distinct identifiers
  // recomputes indices 2 and 3, the sessions that are now adjacent; inserting at 3 recomputes 2, 3
  // and 4.
  if (lo > 0) {
    --lo;
    while (lo > 0 && same(lo - 1, lo)) --lo;
  }
  if (hi < n) {
    ++hi;
    while (hi < n && same(hi - 1, hi)) ++hi;
  }
  for (std::size_t i = lo; i < hi; ++i)
    sessions[i]->own_width.store(WidthAt(sessions, i), std::memory_order_relaxed);
}

}  // namespace shunt::datagram
