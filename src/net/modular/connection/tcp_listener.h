#pragma once
// The server side of the TCP shards. A `TcpShardListener` listens on one
// address, accepts streams, reads the connection handshake each client
// stream sends first, groups the streams of one client connection by their
// identifier until all have arrived, answers them, runs TLS when the client
// asked for it, and hands each finished connection to the next of its shards
// in turn (`TcpShard::Adopt`). It makes no callback of its own.
//
// Threads: everything runs on the listener's thread; the hand-over takes the
// receiving shard's mutex. The shards, logger and metrics outlive the
// listener.

#include <cstdint>
#include <list>
#include <span>
#include <unordered_map>

#include "foundation/clock.h"
#include "net/modular/connection/tcp_shard.h"
#include "net/modular/connection/tcp_tls.h"

namespace shunt::connection {

struct TcpListenerSettings {
  usl::string certificate;  // PEM; may be empty
  usl::string private_key;  // PEM; may be empty
  // How long an accepted stream may take to deliver its handshake, and a
  // connection from its first stream to being established.
  std::uint64_t handshake_timeout_ms = 30000;
};

class TcpShardListener {
 public:
  using ShardList = std::vector<TcpShard*, usl::allocator<TcpShard*>>;

  // Listens on the address; set-up failures are logged and returned.
  // shards holds at least one shard.
  static Result<usl::UniquePtr<TcpShardListener>, ErrorCode> Create(
      const TcpListenerSettings& settings, const netcore::Address& address,
      std::span<TcpShard* const> shards, logging::Logger& logger, InternalMetrics& metrics,
      std::uint64_t max_message_size);

  // Drops every connection not handed over yet, closing its streams.
  ~TcpShardListener();
  TcpShardListener(const TcpShardListener&) = delete;
  TcpShardListener& operator=(const TcpShardListener&) = delete;

  // Polls, accepts and processes for about budget_ms; waits up to 1 ms per
  // poll when wait is set.
  void Tick(std::uint64_t budget_ms, bool wait);

  // Public for the allocator's construction only.
  TcpShardListener(const TcpListenerSettings& settings, std::span<TcpShard* const> shards,
                   logging::Logger& logger, InternalMetrics& metrics,
                   std::uint64_t max_message_size);

 private:
  struct IncomingStream {
    TcpStream* stream;
    bool answered = false;
    Deadline timer;
  };
  struct IncomingConnection {
    std::uint64_t connection_id = 0;
    bool responded = false;
    bool tls = false;
    std::uint8_t stream_count = 0;
    Deadline timer;
    TcpStreamRefs streams;
    TlsSessions sessions;
  };
  using IncomingList = std::list<IncomingStream, usl::allocator<IncomingStream>>;
  using PendingMap =
      std::unordered_map<std::uint64_t, IncomingConnection, std::hash<std::uint64_t>,
                         std::equal_to<std::uint64_t>,
                         usl::allocator<std::pair<const std::uint64_t, IncomingConnection>>>;

  TransportResult Listen(const netcore::Address& address);
  void Accept();
  void ProcessIncoming();
  // Returns true when the record is done with (the stream closed or taken).
  bool ProcessIncomingStream(IncomingStream& record);
  void ProcessPending();
  // Returns true when the connection is finished (handed over or failed).
  bool ProcessConnection(IncomingConnection& connection);
  void HandOver(IncomingConnection& connection);
  // Queues a refusal on the stream and counts the rejection.
  void Refuse(IncomingStream& record, std::string_view text);
  void CloseStream(TcpStream* stream);

  TcpListenerSettings settings_;
  ShardList shards_;
  std::size_t next_shard_ = 0;
  logging::Logger& logger_;
  InternalMetrics& metrics_;
  std::uint64_t max_message_size_;
  TcpStreamSet streams_;
  LogInterval poll_failures_{kRepeatedWarnIntervalMs};
  LogInterval full_{kRepeatedWarnIntervalMs};
  TcpStream* listening_ = nullptr;
  UniqueSslCtx tls_context_;
  IncomingList incoming_;
  PendingMap pending_;
};

}  // namespace shunt::connection
