/*
 * Moves datagram sessions through their stages. Client sessions wait in pending_clients_ until
 * they are activated. Incoming ones start in a shared per-protocol pending server session until
 * the security layer verifies them. Both kinds then enter live_ and the registry. Datagrams are
 * stripped of their header and go to DispatchDatagram, while Tick handshakes, times out and
 * removes live sessions. Work on a session runs under its own mutex and is gathered into a
 * StepResult; sending, metrics, logs and callbacks then happen in ProcessStepResult after the lock
 * is released.
 */
#include "net/datagram/session_manager.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "foundation/clock.h"
#include "net/datagram/dtls_session.h"
#include "net/datagram/insecure_session.h"
#include "net/datagram/openssl_setup.h"

namespace shunt::datagram {
namespace {

using logging::Level;

constexpr std::uint64_t kBucketSweepIntervalNs = 1000000000;

usl::string Concat(std::initializer_list<std::string_view> parts) {
  usl::string text;
  for (std::string_view part : parts) text.append(part);
  return text;
}

// 24 bytes hold the 20 digits of the largest 64-bit value plus the terminating NUL.
usl::string Decimal(std::uint64_t value) {
  char digits[24];
  const int length =
      std::snprintf(digits, sizeof(digits), "%llu", static_cast<unsigned long long>(value));
  return usl::string(digits, static_cast<std::size_t>(length));
}

}  // namespace

SessionManager::SessionManager(Settings settings, SessionRegistry& registry, DatagramLayer& layer,
                               logging::Logger& logger, InternalMetrics& metrics)
    : settings_(std::move(settings)),
      registry_(registry),
      layer_(layer),
      logger_(logger),
      metrics_(metrics) {
  EnableMetricGroup(std::span<MetricInstance>(metrics.data(), metrics.size()), metric_groups::udp);
  // Factories sit in a table indexed by protocol number, and FactoryFor bounds-checks that index.
  factories_[kInsecureProtocol] = usl::MakeUnique<InsecureSessionFactory>();
  factories_[kDtlsProtocol] =
      usl::MakeUnique<DtlsSessionFactory>(settings_.certificate, settings_.private_key);
}

SessionManager::~SessionManager() {
  // Live sessions are registered; the registry must not see them once they
  // are gone.
  for (auto& [id, session] : live_)
    registry_.UpdateSession(*session, &session->peer_address, nullptr);
  {
    std::lock_guard lock(mutex_);
    pending_clients_.clear();
  }
  conflicts_.clear();
  live_.clear();
  for (SessionPtr& pending : pending_server_) pending.reset();
  // Factories are released only after every session has been destroyed.
  for (auto& factory : factories_) factory.reset();
}

// This is the room left for a payload after the largest header. A layer maximum of 1200 leaves
// 1191; a maximum of 9 or less leaves 0.
std::size_t SessionManager::SessionDatagramCapacity() const {
  const std::size_t header = headerless() ? 0 : kMaxSessionHeaderSize;
  const std::size_t size = layer_.MaxDatagramSize();
  return size > header ? size - header : 0;
}

// Returns null for a protocol past the table or for an empty slot, and callers treat that as
// unsupported.
SessionFactory* SessionManager::FactoryFor(std::uint8_t protocol) const {
  return protocol < std::size(factories_) ? factories_[protocol].get() : nullptr;
}

SessionManager::SessionPtr SessionManager::MakeSession(std::uint64_t id, std::uint8_t protocol,
                                                       bool server) {
  return usl::MakeUnique<Session>(this, id, protocol, server, headerless(),
                                  SessionDatagramCapacity());
}

// Draws until it gets a nonzero value. With sharding, the value drops to the number whose
// remainder by shard_count is shard_index: count 4, index 1 and draw 1002 give 1000 + 1 = 1001. A
// failure of the random source is returned as an error and is not retried.
Result<std::uint64_t, ErrorCode> SessionManager::GenerateSessionId() {
  InitOpenSsl();
  for (;;) {
    std::uint64_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value)) != 1) {
      return ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT,
                               "OpenSSL unable to generate strong random numbers");
    }
    if (value == 0) continue;
    if (settings_.shard_count && settings_.shard_index && *settings_.shard_count != 0) {
      value = value - value % *settings_.shard_count + *settings_.shard_index;
    }
    // Shaping can land on 0 (a draw below the shard count); draw again.
    if (value != 0) return value;
  }
}

// --- client sessions ---

Session* SessionManager::OpenClientSession(const netcore::Address& address,
                                           const std::optional<usl::string>& trusted_certificate,
                                           std::uint8_t security_protocol,
                                           std::uint64_t timeout_ms) {
  // Headerless sessions have no identifier, so they all use 0. Failures below go into the
  // session's status, not the return value, so the session is still queued and returned. An id
  // error overrides a factory error.
  auto id = headerless() ? Result<std::uint64_t, ErrorCode>(std::uint64_t{0}) : GenerateSessionId();
  SessionPtr session = MakeSession(id ? id.Value() : 0, security_protocol, false);
  // Marked verified up front so that DispatchDatagram handshakes on the first reply; incoming
  // sessions start unverified.
  session->verified = 1;
  // Tick restarts this deadline on activation, so the timeout counts from then.
  session->establishment_deadline = Deadline(timeout_ms);
  session->peer_address = address;
  if (SessionFactory* factory = FactoryFor(security_protocol)) {
    auto impl = factory->CreateClient(*session, trusted_certificate);
    if (impl) {
      session->impl = std::move(impl).Value();
    } else {
      session->status = impl.Error();
    }
  } else {
    session->status =
        ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT, "unsupported security protocol");
  }
  if (!id) session->status = id.Error();
  if (!session->status) {
    LogSessionEvent(logger_, Level::kDebug, session->id, "couldn't create client session",
                    &session->status.Error());
  }
  Session* raw = session.get();
  std::lock_guard lock(mutex_);
  // The returned pointer stays valid because the object does not move. Tick picks the session up
  // once its activated flag is set.
  pending_clients_.push_back(std::move(session));
  return raw;
}

// --- sending ---

void SessionManager::Send(Session* session, DatagramBuffer payload) {
  DatagramList datagrams;
  netcore::Address peer;
  {
    std::lock_guard lock(session->mutex);
    // The payload is dropped silently if the session is unestablished, has failed, has no security
    // layer, or the payload is too large for it.
    if (!session->established || !session->status || !session->impl ||
        payload.size() > session->impl->MaxPayloadSize()) {
      return;
    }
    session->impl->Protect(payload);
    // Protect leaves its output in session->outgoing. That output is taken under the lock and sent
    // after the lock is released.
    datagrams.swap(session->outgoing);
    peer = session->peer_address;
  }
  if (datagrams.empty()) return;
  // Send only gets here for an established session, so truncation depends only on the setting.
  SendDatagrams(session->BuildHeader(!settings_.disable_id_truncation), layer_, peer, datagrams,
                metrics_);
}

std::uint64_t SessionManager::MaxPayloadSize(Session* session) {
  std::lock_guard lock(session->mutex);
  return session->established && session->status && session->impl ? session->impl->MaxPayloadSize()
                                                                  : 0;
}

void SessionManager::SendRejection(const netcore::Address& address, std::uint64_t session_id,
                                   std::string_view reason) {
  // Without headers there is no rejection format, so nothing is sent.
  if (headerless()) return;
  SendDatagram(layer_, address, BuildRejectionDatagram(session_id, reason), metrics_);
}

// --- receiving ---

bool SessionManager::CountIngress(const DatagramBuffer& datagram) {
  // Every datagram is counted, including oversized ones that are dropped next.
  metrics_.udp_ingress_datagrams.Add(1);
  metrics_.udp_ingress_bytes.Add(datagram.size());
  // No session sends or takes a datagram larger than the layer's: such a one
  // is no session's traffic (and a security layer could not read it).
  return datagram.size() <= layer_.MaxDatagramSize();
}

void SessionManager::OnDatagram(const netcore::Address& sender, DatagramBuffer datagram) {
  if (!CountIngress(datagram)) return;
  // Every datagram belongs to session 0, under a made-up header with the configured protocol, so
  // admission and dispatch run as they do with headers.
  if (headerless()) {
    SessionHeader header;
    header.security_protocol = *settings_.headerless_security_protocol;
    header.advertised_width = kIdWidthFull;
    DispatchDatagram(0, header, sender, datagram);
    return;
  }
  // Routing uses the sender and the raw bytes before the header is stripped. The id it returns is
  // used, not the header's id, which may carry only 0-2 bytes.
  const SessionLookup route = registry_.RouteDatagram(sender, datagram.span());
  if (!route.found) return;
  auto header = SessionHeader::Parse(datagram);
  if (!header) return;
  DispatchDatagram(route.session_id, header.Value(), sender, datagram);
}

void SessionManager::OnShardDatagram(std::uint64_t session_id, const netcore::Address& sender,
                                     DatagramBuffer datagram) {
  if (!CountIngress(datagram)) return;
  auto header = SessionHeader::Parse(datagram);
  if (!header) return;
  DispatchDatagram(session_id, header.Value(), sender, datagram);
}

// Runs one handshake step; the caller holds session.mutex. A failing step records its own error
// before the deadline is looked at. A successful step past the deadline fails with TIMEOUT, e.g.
// "(after 5000ms)". Callers use this only on unestablished sessions, so true means this step
// completed the handshake.
bool SessionManager::HandshakeLocked(Session& session, bool check_deadline) {
  auto step = session.impl->Handshake();
  if (!step) {
    session.status = std::move(step).Error();
    return false;
  }
  if (check_deadline && session.establishment_deadline.HasExpired()) {
    session.status = ErrorT<ErrorCode>(
        ErrorCode::TIMEOUT, Concat({"timeout during session establishment (after ",
                                    Decimal(session.establishment_deadline.timeout_ms), "ms)"}));
    return false;
  }
  session.established = step.Value() ? 1 : 0;
  return step.Value();
}

void SessionManager::DispatchDatagram(std::uint64_t session_id, const SessionHeader& header,
                                      const netcore::Address& sender, DatagramBuffer& payload) {
  Session* session = nullptr;
  bool is_new = false;
  // Known ids are found in live_. Any other id goes through admission, which may hand back the
  // shared pending server session.
  if (auto live = live_.find(session_id); live != live_.end()) {
    session = live->second.get();
  } else {
    // A rejection only concerns a session this side knows; one for any other
    // identifier must not reach the shared pending server session.
    if (header.rejection) return;
    session = AdmitIncomingSession(session_id, header.security_protocol, sender);
    if (session == nullptr) return;
    is_new = true;
  }

  StepResult result;
  bool migrated = false;
  {
    std::lock_guard lock(session->mutex);
    // A session that has already failed ignores further datagrams.
    if (!session->status) return;
    const bool established_before = session->established != 0;
    bool advanced = false;
    if (header.rejection) {
      // An established session ignores rejections. One still establishing fails with
      // REMOTE_SHUTDOWN and the peer's reason.
      if (session->established) return;
      session->status = ErrorT<ErrorCode>(
          ErrorCode::REMOTE_SHUTDOWN,
          std::string_view(reinterpret_cast<const char*>(header.rejection->reason.data()),
                           header.rejection->reason.size()));
    } else if (session->impl) {
      // The accepted flag is reset first, so advanced reflects only this datagram.
      session->impl->ResetDatagramAccepted();
      session->impl->Unprotect(payload);
      advanced = session->impl->DatagramAccepted();
    }
    if (session->status && session->verified && !session->established) {
      // A new session's deadline is not checked, because the pending server session gets its real
      // deadline only in CommitIncomingSession.
      result.became_established = HandshakeLocked(*session, !is_new);
    }
    if (session->status) {
      result.outgoing.swap(session->outgoing);
      result.payloads.swap(session->received);
    } else if (!session->failure_reported.load(std::memory_order_relaxed)) {
      result.failure = session->status.Error();
      session->failure_reported.store(1, std::memory_order_relaxed);
    }
    // Only what the security layer accepted may move a session: a payload, a
    // completed handshake, or (while establishing) a datagram that advanced
    // the exchange. Anything it discarded leaves the address alone.
    if (!is_new && session->status &&
        (result.became_established || !result.payloads.empty() ||
         (!established_before && advanced))) {
      // The peer's advertised width is recorded under the same acceptance rule as the migration.
      session->peer_width.store(header.advertised_width, std::memory_order_relaxed);
      migrated = MigrateSession(*session, sender);
    }
    result.established = session->established != 0;
    result.peer_address = session->peer_address;
  }
  if (migrated) {
    LogSessionEvent(logger_, Level::kInfo, session->id,
                    Concat({"migrated to ", sender.ToString()}));
  }
  if (is_new) {
    // The session's verified state decides whether it joins live_. produced_datagrams only picks
    // the metric for an unverified attempt.
    CommitIncomingSession(session->security_protocol, !result.outgoing.empty());
  }
  ProcessStepResult(*session, result);
}

bool SessionManager::MigrateSession(Session& session, const netcore::Address& new_address) {
  // An unchanged address is not a migration. Otherwise the registry moves to the new address
  // before the session does.
  if (new_address == session.peer_address) return false;
  registry_.UpdateSession(session, &session.peer_address, &new_address);
  session.peer_address = new_address;
  return true;
}

void SessionManager::ProcessStepResult(Session& session, StepResult& result) {
  if (!result.outgoing.empty()) {
    // Truncation is allowed only for an established session and never when it is disabled.
    SendDatagrams(session.BuildHeader(result.established && !settings_.disable_id_truncation),
                  layer_, result.peer_address, result.outgoing, metrics_);
  }
  // A session moves from the unestablished gauge to the established gauge once, when its handshake
  // completes.
  if (result.became_established) {
    metrics_.udp_session_establishment_successes.Add(1);
    metrics_.udp_active_established_sessions->Add(1);
    metrics_.udp_active_unestablished_sessions->Subtract(1);
    LogSessionEvent(logger_, Level::kInfo, session.id,
                    Concat({SecurityProtocolName(session.security_protocol), " connection ",
                            session.server ? "from " : "to ", result.peer_address.ToString(),
                            " established successfully"}));
    callbacks_->OnSessionEstablished(&session);
  }
  if (result.failure) {
    metrics_.udp_session_establishment_failures.Add(1);
    LogSessionEvent(logger_, Level::kDebug, session.id, "establishment failed", &*result.failure);
    callbacks_->OnSessionClosed(&session, *result.failure);
  }
  for (DatagramBuffer& payload : result.payloads) callbacks_->OnSessionData(&session, payload);
}

// --- admission ---

Session* SessionManager::RefuseAdmission(std::uint64_t session_id, const netcore::Address& sender,
                                         std::string_view reason) {
  SendRejection(sender, session_id, reason);
  metrics_.udp_session_establishment_rejections.Add(1);
  return nullptr;
}

Session* SessionManager::AdmitIncomingSession(std::uint64_t session_id,
                                              std::uint8_t security_protocol,
                                              const netcore::Address& sender) {
  // The checks run in order: disabled, protocol, total and per-peer session counts, then the
  // global and per-host buckets. The first refusal sends a rejection and returns null.
  metrics_.udp_session_establishment_requests.Add(1);
  // A zero incoming timeout disables new incoming sessions.
  if (incoming_timeout_ms_.load(std::memory_order_relaxed) == 0)
    return RefuseAdmission(session_id, sender, "new connections explicitly disabled");
  SessionFactory* factory = FactoryFor(security_protocol);
  if (factory == nullptr)
    return RefuseAdmission(session_id, sender, "unsupported security protocol");

  if (settings_.max_sessions) {
    const std::uint64_t count = registry_.TotalSessionCount();
    if (count >= *settings_.max_sessions) {
      LogSessionEvent(logger_, Level::kInfo, session_id,
                      Concat({"new incoming session rejected, there are already ", Decimal(count),
                              " active sessions"}));
      return RefuseAdmission(session_id, sender, "session limit exceeded");
    }
  }
  if (settings_.max_sessions_per_peer) {
    const std::uint64_t count = registry_.PeerSessionCount(sender);
    if (count >= *settings_.max_sessions_per_peer) {
      LogSessionEvent(logger_, Level::kInfo, session_id,
                      Concat({"new incoming session rejected, peer ", sender.ToString(),
                              " already has ", Decimal(count), " active sessions"}));
      return RefuseAdmission(session_id, sender, "session limit exceeded");
    }
  }
  // Refill returning true means the bucket is over its limit. Tokens are taken only in
  // CommitIncomingSession, so attempts that are never verified cost none.
  if (settings_.max_new_sessions_per_second &&
      global_bucket_.Refill(*settings_.max_new_sessions_per_second)) {
    LogSessionEvent(logger_, Level::kInfo, session_id,
                    "new incoming session above global rate limit");
    return RefuseAdmission(session_id, sender, "session limit exceeded");
  }
  if (settings_.max_new_sessions_per_second_per_peer) {
    const double rate = *settings_.max_new_sessions_per_second_per_peer;
    // Buckets are keyed by host, so all ports of one host share a limit.
    const usl::string host = sender.HostToString();
    auto bucket = host_buckets_.find(std::string_view(host));
    if (bucket == host_buckets_.end()) {
      // A new bucket starts with one second's tokens, or with full capacity once SweepHostBuckets
      // has switched new buckets to full.
      const double tokens = new_host_buckets_full_ ? TokenBucket::Capacity(rate) : rate;
      bucket =
          host_buckets_.emplace(host, TokenBucket{tokens, static_cast<std::int64_t>(SteadyNowNs())})
              .first;
    }
    if (bucket->second.Refill(rate)) {
      LogSessionEvent(
          logger_, Level::kInfo, session_id,
          Concat({"new incoming session above rate limit for peer ", sender.ToString()}));
      return RefuseAdmission(session_id, sender, "session limit exceeded");
    }
  }

  // One pending session per protocol answers every unknown sender. Its id and peer are overwritten
  // on each admission, so it stands for the latest sender.
  SessionPtr& pending = pending_server_[security_protocol];
  // A pending session that failed (it answers no one any more) is replaced.
  if (pending && !pending->status) pending.reset();
  if (!pending) {
    SessionPtr created = MakeSession(0, security_protocol, true);
    // This is a placeholder deadline; CommitIncomingSession sets the real one.
    created->establishment_deadline = Deadline(0);
    auto impl = factory->CreateServer(*created);
    if (!impl) {
      LogSessionEvent(logger_, Level::kWarn, session_id, "couldn't create server session",
                      &impl.Error());
      // No session exists yet, so the close callback receives null.
      callbacks_->OnSessionClosed(nullptr, impl.Error());
      return RefuseAdmission(session_id, sender, "internal error allocating server instance");
    }
    created->impl = std::move(impl).Value();
    created->activated.store(1, std::memory_order_relaxed);
    pending = std::move(created);
  }
  pending->id = session_id;
  pending->peer_address = sender;
  return pending.get();
}

void SessionManager::CommitIncomingSession(std::uint8_t security_protocol,
                                           bool produced_datagrams) {
  // This is the pending session that AdmitIncomingSession just returned for this protocol.
  SessionPtr& pending = pending_server_[security_protocol];
  if (!pending) return;
  // An unverified attempt that got an answer counts as a verification request; one that got none
  // counts as a rejection.
  if (!pending->verified) {
    (produced_datagrams ? metrics_.udp_session_establishment_verifications_requested
                        : metrics_.udp_session_establishment_rejections)
        .Add(1);
    return;
  }
  Session& session = *pending;
  LogSessionEvent(logger_, Level::kDebug, session.id,
                  Concat({"new incoming ", SecurityProtocolName(security_protocol),
                          " connection from ", session.peer_address.ToString()}));
  metrics_.udp_session_establishment_initiations.Add(1);
  metrics_.udp_active_unestablished_sessions->Add(1);
  session.establishment_deadline = Deadline(incoming_timeout_ms_.load(std::memory_order_relaxed));
  registry_.UpdateSession(session, nullptr, &session.peer_address);
  const std::uint64_t id = session.id;
  // Moving out of the slot leaves it empty, so the next unknown sender gets a new pending session.
  live_.emplace(id, std::move(pending));
  // Tokens are charged only for verified sessions, and a bucket may go below zero. A missing
  // bucket is created empty and ends at -1.
  if (settings_.max_new_sessions_per_second) global_bucket_.tokens -= 1.0;
  if (settings_.max_new_sessions_per_second_per_peer) {
    const usl::string host = session.peer_address.HostToString();
    auto bucket = host_buckets_.find(std::string_view(host));
    if (bucket == host_buckets_.end()) {
      bucket =
          host_buckets_.emplace(host, TokenBucket{0.0, static_cast<std::int64_t>(SteadyNowNs())})
              .first;
    }
    bucket->second.tokens -= 1.0;
  }
}

void SessionManager::SweepHostBuckets() {
  if (!settings_.max_new_sessions_per_second_per_peer || host_buckets_.empty()) return;
  const std::uint64_t now = SteadyNowNs();
  if (now - last_bucket_sweep_ns_ < kBucketSweepIntervalNs) return;
  last_bucket_sweep_ns_ = now;
  const double rate = *settings_.max_new_sessions_per_second_per_peer;
  // A full bucket limits its host no more than the bucket the host gets when
  // it has none, so it can be forgotten, as long as that new bucket is full
  // too. At a rate of 1 or more it always is. Below 1 a new host's bucket
  // starts below full; only when the buckets would outgrow their limit (many
  // hosts, spoofed ones among them) do hosts without a bucket get a full one
  // from then on: kinder to new hosts, never stricter with known ones.
  if (rate < 1.0 && !new_host_buckets_full_) {
    if (host_buckets_.size() <= kHostBucketLimit) return;
    new_host_buckets_full_ = true;
  }
  std::erase_if(host_buckets_,
                [rate](const auto& entry) { return entry.second.WouldBeFull(rate); });
}

// --- tick ---

void SessionManager::TickSession(Session& session) {
  // A session whose failure was already reported is left alone until it is released.
  if (session.failure_reported.load(std::memory_order_relaxed)) return;
  StepResult result;
  {
    std::lock_guard lock(session.mutex);
    // Establishing sessions are stepped with the deadline checked, so timeouts are found even when
    // no traffic arrives.
    if (session.status && !session.established) {
      result.became_established = HandshakeLocked(session, true);
      if (session.status) result.outgoing.swap(session.outgoing);
    }
    if (!session.status) {
      result.failure = session.status.Error();
      session.failure_reported.store(1, std::memory_order_relaxed);
    }
    result.established = session.established != 0;
    result.peer_address = session.peer_address;
  }
  ProcessStepResult(session, result);
}

void SessionManager::Tick() {
  SessionVector activated;
  {
    std::lock_guard lock(mutex_);
    // The sessions not yet activated stay at the front in order; the activated tail is moved out
    // and erased under the lock.
    auto keep = std::stable_partition(
        pending_clients_.begin(), pending_clients_.end(), [](const SessionPtr& session) {
          return session->activated.load(std::memory_order_acquire) == 0;
        });
    std::move(keep, pending_clients_.end(), std::back_inserter(activated));
    pending_clients_.erase(keep, pending_clients_.end());
  }

  SessionVector conflicting;
  for (SessionPtr& session : activated) {
    // Every activated session counts as unestablished, conflicting ones included. The conflicts
    // loop takes those off the gauge when they are released.
    metrics_.udp_active_unestablished_sessions->Add(1);
    // A client id equal to a live one is closed with an ID conflict and parked in conflicts_ until
    // it is released.
    if (live_.contains(session->id)) {
      LogSessionEvent(logger_, Level::kDebug, session->id, "ID conflict");
      conflicting.push_back(std::move(session));
      continue;
    }
    registry_.UpdateSession(*session, nullptr, &session->peer_address);
    session->establishment_deadline.Restart();
    LogSessionEvent(logger_, Level::kInfo, session->id,
                    Concat({"establishing ", SecurityProtocolName(session->security_protocol),
                            " client connection to ", session->peer_address.ToString()}));
    metrics_.udp_session_establishment_initiations.Add(1);
    const std::uint64_t id = session->id;
    live_.emplace(id, std::move(session));
  }
  for (SessionPtr& session : conflicting) {
    callbacks_->OnSessionClosed(session.get(),
                                ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT, "ID conflict"));
    conflicts_.push_back(std::move(session));
  }

  for (auto it = live_.begin(); it != live_.end();) {
    Session& session = *it->second;
    TickSession(session);
    if (!session.released.load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    // Removal updates the matching gauge and the registry, and calls OnSessionRemoved before erase
    // destroys the session.
    LogSessionEvent(logger_, Level::kDebug, session.id, "cleaned up");
    (session.established ? metrics_.udp_active_established_sessions
                         : metrics_.udp_active_unestablished_sessions)
        ->Subtract(1);
    registry_.UpdateSession(session, &session.peer_address, nullptr);
    callbacks_->OnSessionRemoved(&session);
    it = live_.erase(it);
  }

  for (auto it = conflicts_.begin(); it != conflicts_.end();) {
    if (!(*it)->released.load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    metrics_.udp_active_unestablished_sessions->Subtract(1);
    callbacks_->OnSessionRemoved(it->get());
    it = conflicts_.erase(it);
  }

  // The bucket sweep, OnTick and the layer flush run after all session work, and the flush result
  // is ignored.
  SweepHostBuckets();
  callbacks_->OnTick();
  (void)layer_.Flush();
}

}  // namespace shunt::datagram
