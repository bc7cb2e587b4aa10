#pragma once
// The TCP transport of the modular stack. A `TcpShard` is one polling
// thread's worth of TCP shard connections; each `TcpShardConnection` runs
// over 1 to 255 streams to one peer, optionally under TLS. The shard opens a
// client connection's streams, sends the connection handshake on each, waits
// for the answers, runs TLS, and reports the outcome; it also adopts
// connections a listener has established. It reads frames from established
// connections and hands each message to its callbacks, and reports the loss
// of a connection.
//
// Threads: `BeginTick`, `Tick` and every callback run on the shard thread.
// `Connect`, `Adopt` and the connection's `Activate`, `Cancel`, `Release`,
// `Send` and `SetSocketBufferSizes` may run on any thread. Callbacks run with
// no shard lock held, so they may call those; they must not destroy the
// shard. The logger and the metrics outlive the shard.

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "foundation/clock.h"
#include "logging/logger.h"
#include "net/core/address.h"
#include "net/modular/connection/tcp_stream.h"

namespace shunt::connection {

enum class TcpSecurityLayer : std::uint8_t {
  kInsecure = 0,
  kTls = 1,
};

struct TcpConnectSettings {
  TcpSecurityLayer security_layer = TcpSecurityLayer::kInsecure;
  usl::string trusted_certificate;  // PEM; TLS only
  std::uint8_t multiplex_level = 1;  // 0 counts as 1
  std::uint64_t timeout_ms = 0;      // the whole establishment, TLS included
};

// One connection of a shard. Its address is its identity. Made by the shard
// (client) or the listener (server); the owner above releases it with
// `Release`, after which the shard destroys it.
class TcpShardConnection {
 public:
  TcpShardConnection() = default;
  ~TcpShardConnection();
  TcpShardConnection(const TcpShardConnection&) = delete;
  TcpShardConnection& operator=(const TcpShardConnection&) = delete;

  // Each sets its flag and returns the previous value. Until Activate, a
  // client attempt stays queued; Cancel fails an attempt or ends an
  // established connection on the shard's next pass; after Release the
  // shard makes no further callback and destroys the connection.
  bool Activate() noexcept { return started_.exchange(true); }
  bool Cancel() noexcept { return closed_locally_.exchange(true); }
  bool Release() noexcept { return released_.exchange(true); }

  // Sends one message on stream index mod the stream count. The payload's
  // head-room may be used. Failures end the connection on the next pass.
  void Send(ByteBuffer& payload, std::uint64_t stream_index);
  // Send for the payload that is the concatenation of parts. Without TLS the
  // parts go to the socket as they are; under TLS they are joined first.
  void SendParts(std::span<const ByteSpan> parts, std::uint64_t stream_index);
  // Failures are ignored.
  void SetSocketBufferSizes(std::uint32_t send_bytes, std::uint32_t receive_bytes);
  // The streams' local addresses (DescribeStreamAddresses).
  usl::string LocalAddresses() const;

  std::size_t StreamCount() const noexcept { return slots_.size(); }

  // Building a connection: appends a stream that no set owns, with its slot.
  void AddStream(TcpStreamPtr stream, UniqueSsl tls = nullptr);

 private:
  friend class TcpShard;

  TcpStreamRefs SlotStreams() const;
  // Moves the owned streams into the set / the registered ones back.
  void RegisterStreams(TcpStreamSet& set);
  void UnregisterStreams(TcpStreamSet& set);
  // Stops reading and shuts every stream down.
  void ShutDownStreams();

  TcpStreamList owned_streams_;
  TcpStreamRefs registered_streams_;
  TcpStreamSlots slots_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_locally_{false};
  std::atomic<bool> released_{false};
};

using TcpShardConnectionPtr = usl::UniquePtr<TcpShardConnection>;

class TcpShard {
 public:
  // The receiver of the shard's events, on the shard thread.
  class Callbacks {
   public:
    virtual ~Callbacks() = default;
    virtual void OnConnectionEstablished(TcpShardConnection* connection) = 0;
    // Establishment failed.
    virtual void OnConnectionClosed(TcpShardConnection* connection,
                                    const ErrorT<ErrorCode>& error) = 0;
    // One message, in a buffer of its own that the callee may take.
    virtual void OnConnectionData(TcpShardConnection* connection, ByteBuffer& payload,
                                  std::uint64_t stream_index) = 0;
    // An established connection ended.
    virtual void OnConnectionLost(TcpShardConnection* connection,
                                  const ErrorT<ErrorCode>& error) = 0;
    // Once per BeginTick.
    virtual void OnTick() = 0;
  };

  // max_message_size: the largest payload accepted from a peer;
  // kUnlimitedMessageSize for no limit.
  TcpShard(logging::Logger& logger, InternalMetrics& metrics, std::uint64_t max_message_size);
  // Destroys every connection and stream, without callbacks.
  ~TcpShard();
  TcpShard(const TcpShard&) = delete;
  TcpShard& operator=(const TcpShard&) = delete;

  // Once, before the first tick.
  void SetCallbacks(Callbacks* callbacks) noexcept { callbacks_ = callbacks; }

  // Starts a client connection; never fails here: failures arrive through
  // OnConnectionClosed once the connection is activated. The pointer stays
  // valid until the caller releases it. Any thread.
  TcpShardConnection* Connect(const netcore::Address& address, const TcpConnectSettings& settings);
  // Takes an established connection from a listener. Any thread.
  void Adopt(TcpShardConnectionPtr connection);

  // Takes activated attempts and adopted connections, then calls OnTick.
  void BeginTick();
  // Polls and processes for about budget_ms; waits up to 1 ms per poll when
  // wait is set.
  void Tick(std::uint64_t budget_ms, bool wait);

 private:
  struct Attempt;
  using AttemptPtr = usl::UniquePtr<Attempt>;
  using AttemptList = std::list<AttemptPtr, usl::allocator<AttemptPtr>>;
  using ConnectionList = std::list<TcpShardConnectionPtr, usl::allocator<TcpShardConnectionPtr>>;

  // Draws the identifier and opens the streams with their handshake requests.
  TransportResult OpenStreams(Attempt& attempt);
  void ProcessPending();
  void ProcessEstablished();
  // Returns true when the attempt is finished (established or failed).
  bool ProcessAttempt(Attempt& attempt);
  void FailAttempt(Attempt& attempt, const TransportError& error);
  void DestroyReleasedClosed();
  void DestroyConnection(TcpShardConnectionPtr connection);

  logging::Logger& logger_;
  InternalMetrics& metrics_;
  std::uint64_t max_message_size_;
  Callbacks* callbacks_ = nullptr;
  TcpStreamSet streams_;
  LogInterval poll_failures_{kRepeatedWarnIntervalMs};
  LogInterval full_{kRepeatedWarnIntervalMs};
  AttemptList pending_;
  ConnectionList established_;
  ConnectionList closed_;
  std::unordered_set<TcpShardConnection*, std::hash<TcpShardConnection*>,
                     std::equal_to<TcpShardConnection*>, usl::allocator<TcpShardConnection*>>
      newly_established_;

  std::mutex mutex_;  // guards queued_ and adopted_
  AttemptList queued_;
  ConnectionList adopted_;
};

// Maps a socket failure onto the transport code, with a context in front.
TransportError ConvertSocketError(const netcore::NetError& error, std::string_view context = {});

}  // namespace shunt::connection
