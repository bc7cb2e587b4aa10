#pragma once
// Runs many datagram sessions over one datagram layer (one UDP socket, or one
// shard of it): puts the session header in front of what it sends, routes
// each received datagram to its session, admits sessions that remote clients
// open (session limits, token-bucket rate limits, a pending server session per
// protocol that answers new peers until one proves its address), opens client
// sessions, drives handshakes with their establishment deadlines, follows a
// peer to a new address, and reports every event to its owner.
//
// Ownership: the manager owns its sessions (owners hold plain pointers until
// OnSessionRemoved) and its security factories; the registry, the datagram
// layer, the logger and the metric set are the owner's and outlive it.
//
// Threads: a manager belongs to the one thread that calls OnDatagram,
// OnShardDatagram and Tick; every callback runs there, never under one of the
// manager's or a session's locks. OpenClientSession, ActivateSession,
// ReleaseSession, Send and MaxPayloadSize may be called from any thread. A
// session's security layer runs only under the session's mutex. Lock order:
// the manager's mutex, then a session's mutex, then the registry's.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/hash.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/address.h"
#include "net/datagram/datagram_layer.h"
#include "net/datagram/security.h"
#include "net/datagram/session.h"
#include "net/datagram/session_events.h"
#include "net/datagram/session_registry.h"
#include "net/datagram/token_bucket.h"

namespace shunt::datagram {

class SessionManager {
 public:
  struct Settings {
    std::optional<usl::string> certificate;  // PEM of the DTLS server certificate
    std::optional<usl::string> private_key;  // PEM of its private key
    // When present: no headers, no rejections, every datagram belongs to
    // session 0 under this protocol.
    std::optional<std::uint8_t> headerless_security_protocol;
    std::optional<std::uint64_t> shard_count;
    std::optional<std::uint64_t> shard_index;
    bool disable_id_truncation = false;
    std::optional<std::uint64_t> max_sessions;
    std::optional<std::uint64_t> max_sessions_per_peer;
    std::optional<double> max_new_sessions_per_second;
    std::optional<double> max_new_sessions_per_second_per_peer;
  };

  // The owner's side. All calls come on the manager's thread.
  class Callbacks {
   public:
    virtual ~Callbacks() = default;
    virtual void OnSessionEstablished(Session* session) = 0;
    // Once per failed session; also with no session when a pending server
    // session cannot be created.
    virtual void OnSessionClosed(Session* session, const ErrorT<ErrorCode>& error) = 0;
    // Each unprotected payload in arrival order; the owner may take it.
    virtual void OnSessionData(Session* session, DatagramBuffer& payload) = 0;
    // A released session, just before it is destroyed.
    virtual void OnSessionRemoved(Session* session) = 0;
    virtual void OnTick() = 0;
  };

  SessionManager(Settings settings, SessionRegistry& registry, DatagramLayer& layer,
                 logging::Logger& logger, InternalMetrics& metrics);
  // Unregisters the live sessions and destroys every session; calls nothing.
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Set before the first datagram or tick.
  void SetCallbacks(Callbacks* callbacks) { callbacks_ = callbacks; }
  // Accepting needs a non-zero establishment timeout as well.
  void SetAccepting(bool accept, std::uint64_t timeout_ms) {
    incoming_timeout_ms_.store(accept ? timeout_ms : 0, std::memory_order_relaxed);
  }

  // A new client session, never null; it starts when activated. Any thread.
  Session* OpenClientSession(const netcore::Address& address,
                             const std::optional<usl::string>& trusted_certificate,
                             std::uint8_t security_protocol, std::uint64_t timeout_ms);
  // Sets the activated flag and returns its previous value. Any thread.
  bool ActivateSession(Session* session) {
    return session->activated.exchange(1, std::memory_order_acq_rel) != 0;
  }
  // The next tick removes the session. Any thread; null is ignored.
  void ReleaseSession(Session* session) {
    if (session != nullptr) session->released.store(1, std::memory_order_release);
  }
  // Protects and sends one payload on an established session; anything else
  // (not established, failed, too large) is dropped. Any thread.
  void Send(Session* session, DatagramBuffer payload);
  // The largest payload of an established session that has not failed, else
  // 0. Any thread.
  std::uint64_t MaxPayloadSize(Session* session);

  // One received datagram, for an owner that reads the socket itself. A
  // datagram larger than the layer's largest is counted and dropped.
  void OnDatagram(const netcore::Address& sender, DatagramBuffer datagram);
  // One datagram that the socket thread already routed to this shard.
  void OnShardDatagram(std::uint64_t session_id, const netcore::Address& sender,
                       DatagramBuffer datagram);
  // Client activations, handshake steps and deadlines, removal of released
  // sessions, OnTick, then a flush of the datagram layer.
  void Tick();

  // Sends a rejection of the identifier with the reason (not when headerless).
  void SendRejection(const netcore::Address& address, std::uint64_t session_id,
                     std::string_view reason);

  bool headerless() const { return settings_.headerless_security_protocol.has_value(); }
  // The datagram capacity that sessions of this manager give their layers.
  std::size_t SessionDatagramCapacity() const;
  // Per-host rate-limit buckets currently kept.
  std::size_t HostBucketCount() const { return host_buckets_.size(); }
  // Below a per-host rate of 1, the number of host buckets beyond which hosts
  // without a bucket are given a full one, so that full ones can be forgotten.
  static constexpr std::size_t kHostBucketLimit = 1024;

 private:
  using SessionPtr = usl::UniquePtr<Session>;
  using SessionMap =
      std::unordered_map<std::uint64_t, SessionPtr, std::hash<std::uint64_t>, std::equal_to<>,
                         usl::allocator<std::pair<const std::uint64_t, SessionPtr>>>;
  using SessionVector = std::vector<SessionPtr, usl::allocator<SessionPtr>>;
  using BucketMap = std::unordered_map<usl::string, TokenBucket, usl::StringHash, std::equal_to<>,
                                       usl::allocator<std::pair<const usl::string, TokenBucket>>>;

  // What one step of a session produced, handled after its mutex is released.
  struct StepResult {
    DatagramList payloads;
    DatagramList outgoing;
    bool established = false;
    bool became_established = false;
    std::optional<ErrorT<ErrorCode>> failure;
    netcore::Address peer_address;
  };

  // Counts a received datagram; false when it is too large for any session.
  bool CountIngress(const DatagramBuffer& datagram);
  void DispatchDatagram(std::uint64_t session_id, const SessionHeader& header,
                        const netcore::Address& sender, DatagramBuffer& payload);
  // Runs a handshake step under the session's mutex; true when the session
  // became established in it.
  bool HandshakeLocked(Session& session, bool check_deadline);
  void TickSession(Session& session);
  void ProcessStepResult(Session& session, StepResult& result);

  Session* AdmitIncomingSession(std::uint64_t session_id, std::uint8_t security_protocol,
                                const netcore::Address& sender);
  Session* RefuseAdmission(std::uint64_t session_id, const netcore::Address& sender,
                           std::string_view reason);
  void CommitIncomingSession(std::uint8_t security_protocol, bool produced_datagrams);
  // Under the session's mutex; true when the address changed.
  bool MigrateSession(Session& session, const netcore::Address& new_address);
  // At most once a second: forgets the per-host buckets whose forgetting
  // cannot make a host's admission stricter.
  void SweepHostBuckets();

  SessionFactory* FactoryFor(std::uint8_t protocol) const;
  SessionPtr MakeSession(std::uint64_t id, std::uint8_t protocol, bool server);
  Result<std::uint64_t, ErrorCode> GenerateSessionId();

  Settings settings_;
  SessionRegistry& registry_;
  DatagramLayer& layer_;
  logging::Logger& logger_;
  UdpMetrics metrics_;
  Callbacks* callbacks_ = nullptr;
  usl::UniquePtr<SessionFactory> factories_[2];
  std::atomic<std::uint64_t> incoming_timeout_ms_{0};

  // Manager thread only.
  SessionMap live_;
  SessionVector conflicts_;
  SessionPtr pending_server_[2];
  TokenBucket global_bucket_;
  BucketMap host_buckets_;
  std::uint64_t last_bucket_sweep_ns_ = 0;
  bool new_host_buckets_full_ = false;

  std::mutex mutex_;
  SessionVector pending_clients_;  // guarded by mutex_
};

}  // namespace shunt::datagram
