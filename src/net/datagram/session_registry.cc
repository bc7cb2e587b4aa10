#include "net/datagram/session_registry.h"

#include <algorithm>
#include <bit>

namespace shunt::datagram {

SessionRegistry::SessionRegistry(DatagramLayer& layer, logging::Logger& logger,
                                 InternalMetrics& metrics)
    : layer_(layer), logger_(logger), metrics_(metrics) {}

void SessionRegistry::UpdateSession(Session& session, const netcore::Address* old_address,
                                    const netcore::Address* new_address) {
  std::lock_guard lock(mutex_);
  if (old_address != nullptr) {
    auto entry = peers_.find(*old_address);
    if (entry != peers_.end()) {
      SessionList& sessions = entry->second;
      auto found = std::find(sessions.begin(), sessions.end(), &session);
      if (found != sessions.end()) {
        sessions.erase(found);
        total_.fetch_sub(1, std::memory_order_relaxed);
      }
      if (sessions.empty()) {
        peers_.erase(entry);
      } else {
        RecomputeIdWidths(sessions);
      }
    }
  }
  if (new_address != nullptr) {
    SessionList& sessions = peers_[*new_address];
    if (std::find(sessions.begin(), sessions.end(), &session) == sessions.end()) {
      sessions.push_back(&session);
      total_.fetch_add(1, std::memory_order_relaxed);
    }
    RecomputeIdWidths(sessions);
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
  const unsigned bits =
      width == kIdWidthNone ? 0 : 8u * static_cast<unsigned>(kIdWidthBytes[width]);
  const std::uint64_t mask = bits == 0 ? 0 : (std::uint64_t{1} << bits) - 1;
  const std::uint64_t carried = header.CarriedId();
  SessionLookup result;
  for (const Session* session : entry->second) {
    if ((session->id & mask) != carried) continue;
    if (result.found) return {};  // ambiguous
    result = {true, session->id};
  }
  return result;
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
    if (result.found && result.session_id == 0) {
      // Identifier 0: the peer asks for full identifiers from now on.
      reset_request = true;
      result = {};
      const SessionIdWidth advertised = header.Value().advertised_width;
      auto entry = peers_.find(sender);
      if (entry != peers_.end()) {
        for (Session* session : entry->second) {
          if (session->failure_reported.load(std::memory_order_relaxed)) continue;
          reset_sessions.push_back(session->id);
          if (advertised > session->peer_width.load(std::memory_order_relaxed)) {
            session->peer_width.store(advertised, std::memory_order_relaxed);
            ++widths_raised;
          }
        }
      }
    }
  }

  if (reset_request) {
    if (widths_raised != 0) metrics_.truncation_resets.Add(widths_raised);
    if (!reset_sessions.empty()) {
      usl::string message = "reset ID truncation as requested by ";
      message.append(sender.ToString());
      for (std::uint64_t id : reset_sessions)
        LogSessionEvent(logger_, logging::Level::kDebug, id, message);
    }
    return result;
  }
  if (!result.found) {
    metrics_.truncation_resets_requested.Add(1);
    SendDatagram(layer_, sender, BuildTruncationResetDatagram(), metrics_);
  }
  return result;
}

void SessionRegistry::RecomputeIdWidths(SessionList& sessions) {
  if (sessions.size() == 1) {
    sessions.front()->own_width.store(kIdWidthNone, std::memory_order_relaxed);
    return;
  }
  for (Session* s : sessions) {
    int shared_bits = 0;
    for (const Session* t : sessions) {
      if (t->id == s->id) continue;
      shared_bits = std::max(shared_bits, std::countr_zero(s->id ^ t->id));
    }
    const int bytes = (shared_bits + 1 + 7) / 8;
    s->own_width.store(bytes <= 2 ? static_cast<SessionIdWidth>(bytes) : kIdWidthFull,
                       std::memory_order_relaxed);
  }
}

}  // namespace shunt::datagram
