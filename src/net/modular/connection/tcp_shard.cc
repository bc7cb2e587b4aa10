/*
 * Runs the client and adopted server connections of one shard thread. Connect builds an attempt
 * and its streams on the caller's thread and queues it under the mutex; BeginTick moves activated
 * attempts and adopted connections into the shard's stream set; Tick polls that set, advances
 * pending attempts through handshake responses and TLS to established, and delivers frames from
 * established connections. Failed attempts and lost connections move to closed_ after their
 * callback, and a connection is destroyed only once its owner has released it. Writes that
 * callbacks queue during delivery are batched and flushed on frame and byte bounds.
 */
#include "net/modular/connection/tcp_shard.h"

#include <openssl/rand.h>

#include <algorithm>
#include <optional>

#include "logging/escape.h"
#include "net/modular/connection/tcp_tls.h"

namespace shunt::connection {
namespace {

// Passed as both keep-alive timing arguments of each client socket, in milliseconds.
constexpr std::uint32_t kKeepAliveMs = 60000;
// Frames, or frame bytes, delivered between two writes of what their
// callbacks queued.
constexpr std::uint32_t kFramesPerWriteBatch = 8;
// Whichever bound comes first flushes: frames of 100 bytes flush after the 8th, frames of 4096
// bytes after the 4th.
constexpr std::size_t kBytesPerWriteBatch = 16384;
// Reads after delivery of one stream in one pass, so that a peer that keeps
// the socket full does not hold the shard's other connections back.
constexpr std::uint32_t kReadOnRounds = 8;

// An error for a log line: a peer's refusal text is escaped there.
usl::string DescribeErrorForLog(const TransportError& error) {
  // Unlike DescribeError, the message passes through EscapePeerText, since a REMOTE_SHUTDOWN
  // message carries the refusal text the server sent.
  usl::string text(ErrorCodeName(error.code));
  text.append(": ").append(logging::EscapePeerText(error.message));
  return text;
}

}  // namespace

TransportError ConvertSocketError(const netcore::NetError& error, std::string_view context) {
  // The netcore code is mapped, and ComposeErrorMessage puts the context in front of the socket's
  // message.
  return TransportError(ConvertNetcoreErrorCode(error.code),
                        ComposeErrorMessage(context, error.message));
}

// A client connection on its way to being established. setup holds the result of OpenStreams,
// reported once the attempt is taken; responded is set once every stream's handshake response has
// been read and dropped, after which a timeout is reported as a TLS one; deadline covers the whole
// establishment.
struct TcpShard::Attempt {
  std::uint64_t connection_id = 0;
  bool responded = false;
  TcpSecurityLayer security_layer = TcpSecurityLayer::kInsecure;
  std::uint8_t multiplex_level = 1;
  usl::string trusted_certificate;
  TransportResult setup;
  Deadline deadline;
  netcore::Address address;
  TcpShardConnectionPtr connection;
};

// ---- TcpShardConnection ----

TcpShardConnection::~TcpShardConnection() = default;

// The slot keeps a raw pointer, which stays valid whether the connection still owns the stream or
// RegisterStreams has moved it into a set. A TLS stream gets its own mutex and plaintext buffer;
// slots_ and owned_streams_ grow in the same order.
void TcpShardConnection::AddStream(TcpStreamPtr stream, UniqueSsl tls) {
  TcpStreamSlot slot;
  slot.stream = stream.get();
  if (tls) {
    slot.tls = std::move(tls);
    slot.tls_mutex = usl::MakeUnique<std::mutex>();
    slot.plaintext.emplace();
  }
  slots_.push_back(std::move(slot));
  owned_streams_.push_back(std::move(stream));
}

void TcpShardConnection::Send(ByteBuffer& payload, std::uint64_t stream_index) {
  // A connection whose OpenStreams failed has no slots, so sends to it are dropped.
  if (slots_.empty()) [[unlikely]] return;
  // For example, index 5 on a 3-stream connection goes to stream 2.
  TcpStreamSlot& slot = slots_[stream_index % slots_.size()];
  if (payload.size() > kMaxFrameLength) [[unlikely]] {
    // The stream is failed rather than the call: the shard's next pass sees the failed stream and
    // ends the connection.
    slot.stream->Fail(TransportError(ErrorCode::PAYLOAD, "serialized message too large"));
    return;
  }
  if (slot.tls) {
    TlsSend(slot, payload);
  } else {
    QueueMessage(*slot.stream, payload.span());
  }
}

void TcpShardConnection::SendParts(std::span<const ByteSpan> parts, std::uint64_t stream_index) {
  if (slots_.empty()) [[unlikely]] return;
  TcpStreamSlot& slot = slots_[stream_index % slots_.size()];
  std::uint64_t size = 0;
  // Sizes are summed in 64 bits so the limit check sees the whole payload.
  for (const ByteSpan part : parts) size += part.size();
  if (size > kMaxFrameLength) [[unlikely]] {
    slot.stream->Fail(TransportError(ErrorCode::PAYLOAD, "serialized message too large"));
    return;
  }
  if (!slot.tls) {
    QueueMessageParts(*slot.stream, parts);
    return;
  }
  // The prefix goes in front of the joined payload.
  ByteBuffer payload = ByteBuffer::with_capacity(5 + size, 5);
  for (const ByteSpan part : parts) payload.append(part.begin(), part.end());
  TlsSend(slot, payload);
}

void TcpShardConnection::SetSocketBufferSizes(std::uint32_t send_bytes,
                                              std::uint32_t receive_bytes) {
  for (TcpStreamSlot& slot : slots_) {
    (void)slot.stream->Socket().SetSendBufferSize(static_cast<std::int32_t>(send_bytes));
    (void)slot.stream->Socket().SetReceiveBufferSize(static_cast<std::int32_t>(receive_bytes));
  }
}

// The slots' stream pointers in slot order, usable whether or not the streams are registered.
TcpStreamRefs TcpShardConnection::SlotStreams() const {
  TcpStreamRefs streams;
  streams.reserve(slots_.size());
  for (const TcpStreamSlot& slot : slots_) streams.push_back(slot.stream);
  return streams;
}

usl::string TcpShardConnection::LocalAddresses() const {
  return DescribeStreamAddresses(SlotStreams(), true);
}

void TcpShardConnection::RegisterStreams(TcpStreamSet& set) {
  // Ownership passes to the set; registered_streams_ keeps the raw pointers so UnregisterStreams
  // can ask for them back.
  for (TcpStreamPtr& stream : owned_streams_) registered_streams_.push_back(set.Add(std::move(stream)));
  owned_streams_.clear();
}

void TcpShardConnection::UnregisterStreams(TcpStreamSet& set) {
  // Streams the set no longer holds are skipped; the rest return to owned_streams_ and are
  // destroyed with the connection. A second call finds the list empty and does nothing.
  for (TcpStream* stream : registered_streams_) {
    if (TcpStreamPtr owned = set.Remove(stream)) owned_streams_.push_back(std::move(owned));
  }
  registered_streams_.clear();
}

void TcpShardConnection::ShutDownStreams() {
  for (TcpStreamSlot& slot : slots_) {
    // Reading stops first so that the poll no longer asks for readability on a stream being shut
    // down.
    slot.stream->SetReading(false);
    (void)slot.stream->Socket().Shutdown(netcore::ShutdownType::Both);
  }
}

// ---- TcpShard ----

TcpShard::TcpShard(logging::Logger& logger, InternalMetrics& metrics,
                   std::uint64_t max_message_size)
    : logger_(logger), metrics_(metrics), max_message_size_(max_message_size) {
  // OpenSSL is set up and the shard metrics enabled before any connection or TLS context is made.
  InitOpenSsl();
  EnableTcpShardMetrics(metrics_);
}

TcpShard::~TcpShard() = default;

TcpShardConnection* TcpShard::Connect(const netcore::Address& address,
                                      const TcpConnectSettings& settings) {
  // The attempt and its streams are built on the caller's thread; only queueing takes the mutex,
  // and a set-up failure is kept in setup instead of being returned.
  auto attempt = usl::MakeUnique<Attempt>();
  attempt->security_layer = settings.security_layer;
  // A multiplex level of 0 becomes 1.
  attempt->multiplex_level = std::max<std::uint8_t>(1, settings.multiplex_level);
  attempt->trusted_certificate = settings.trusted_certificate;
  attempt->deadline = Deadline(settings.timeout_ms);
  attempt->address = address;
  attempt->connection = usl::MakeUnique<TcpShardConnection>();
  attempt->setup = OpenStreams(*attempt);
  // Initiations are counted even when OpenStreams failed.
  TcpEstablishmentInitiations(metrics_).Add(1);
  TcpShardConnection* connection = attempt->connection.get();
  std::lock_guard lock(mutex_);
  queued_.push_back(std::move(attempt));
  // The pointer stays valid after the unique pointer moves into queued_, since the connection
  // object itself does not move.
  return connection;
}

TransportResult TcpShard::OpenStreams(Attempt& attempt) {
  // The eight random bytes form the identifier big-endian: bytes 01 02 03 04 05 06 07 08 give
  // 0x0102030405060708.
  unsigned char id_bytes[8];
  if (RAND_bytes(id_bytes, sizeof(id_bytes)) != 1) {
    return TransportError(ErrorCode::TRANSPORT, "OpenSSL unable to generate strong random numbers");
  }
  for (unsigned char byte : id_bytes) attempt.connection_id = attempt.connection_id << 8 | byte;

  // A value outside the two enumerators fails the attempt here.
  if (attempt.security_layer != TcpSecurityLayer::kInsecure &&
      attempt.security_layer != TcpSecurityLayer::kTls) {
    return TransportError(ErrorCode::INVALID_ARGUMENT, "unknown security layer");
  }
  // The same request, with the stream count and identifier, goes on every stream so the server can
  // group them into one connection.
  TcpHandshakeRequest request;
  request.tls = attempt.security_layer == TcpSecurityLayer::kTls;
  request.stream_count = attempt.multiplex_level;
  request.connection_id = attempt.connection_id;

  TcpStreamList streams;
  // A failure on any stream returns at once; the streams opened so far are destroyed with the
  // local list and the connection keeps no slots.
  for (unsigned i = 0; i < attempt.multiplex_level; ++i) {
    // The socket's family follows the address, so IPv6 peers connect too.
    auto socket = netcore::TcpSocket::Create(attempt.address.Family());
    if (!socket) return ConvertSocketError(socket.Error(), "couldn't create TCP socket");
    netcore::TcpSocket& s = socket.Value();
    (void)s.SetReusePort(true);
    (void)s.SetNoDelay(true);
    (void)s.SetKeepAlive(true, kKeepAliveMs, kKeepAliveMs);
    (void)s.SetBlockingMode(netcore::BlockingMode::NonBlocking);
    // The non-blocking connect only begins here; its completion shows as writability in the
    // shard's poll, which also writes the queued request.
    if (auto connected = s.Connect(attempt.address, 0); !connected) {
      return ConvertSocketError(connected.Error(), "couldn't begin TCP socket connection");
    }
    auto stream = usl::MakeUnique<TcpStream>(std::move(s), metrics_);
    stream->SetReading(true);
    stream->SetWriting(true);
    // The request waits in the outgoing buffer; writing is set so the first writable poll sends
    // it.
    if (auto written = WriteHandshakeRequest(stream->OutgoingBuffer(), request); !written) {
      return TransportError(ErrorCode::PAYLOAD, written.Error().message);
    }
    streams.push_back(std::move(stream));
  }
  // Streams join the connection only once all of them have opened.
  for (TcpStreamPtr& stream : streams) attempt.connection->AddStream(std::move(stream));
  return {};
}

// Only queued here; BeginTick registers the connection on the shard thread.
void TcpShard::Adopt(TcpShardConnectionPtr connection) {
  std::lock_guard lock(mutex_);
  adopted_.push_back(std::move(connection));
}

void TcpShard::BeginTick() {
  // Both lists are taken under the mutex and processed after it is released, so callbacks may call
  // Connect or Adopt.
  ConnectionList adopted;
  AttemptList taken;
  {
    std::lock_guard lock(mutex_);
    adopted.swap(adopted_);
    for (auto it = queued_.begin(); it != queued_.end();) {
      auto next = std::next(it);
      // Attempts not yet activated stay in queued_ for a later tick.
      if ((*it)->connection->started_.load()) taken.splice(taken.end(), queued_, it);
      it = next;
    }
  }
  for (TcpShardConnectionPtr& connection : adopted) {
    // An adopted connection that does not fit the set is destroyed with its streams, and no
    // callback is made for it.
    if (connection->owned_streams_.size() > streams_.room()) [[unlikely]] {
      // A set beyond its capacity could poll none of its sockets.
      if (full_.Due()) {
        LogNetStatus(logger_, logging::Level::kWarn, [&] {
          usl::string line = "TCP shard full (";
          line.append(std::to_string(TcpStreamSet::kCapacity));
          line.append(" sockets): closing an incoming TCP connection");
          return line;
        });
      }
      connection.reset();
      continue;
    }
    // Adopted connections arrive established: they skip pending_ and go straight to established_
    // and newly_established_.
    TcpActiveConnections(metrics_).Add(1);
    connection->RegisterStreams(streams_);
    callbacks_->OnConnectionEstablished(connection.get());
    newly_established_.insert(connection.get());
    established_.push_back(std::move(connection));
  }
  for (AttemptPtr& attempt : taken) {
    // A set-up failure is reported through OnConnectionClosed; the connection, which has no
    // streams, waits in closed_ for its release.
    if (!attempt->setup) {
      const TransportError& error = attempt->setup.Error();
      LogNetStatus(logger_, logging::Level::kDebug, [&] {
        usl::string line = "couldn't initiate TCP connection to ";
        line.append(attempt->address.ToString()).append(": ").append(DescribeError(error));
        return line;
      });
      TcpEstablishmentFailures(metrics_).Add(1);
      callbacks_->OnConnectionClosed(attempt->connection.get(), error);
      closed_.push_back(std::move(attempt->connection));
      continue;
    }
    // Registration puts the streams in the poll set, so from here on the handshake request is sent
    // and the response read.
    attempt->connection->RegisterStreams(streams_);
    LogNetStatus(logger_, logging::Level::kInfo, [&] {
      usl::string line = "establishing ";
      line.append(DescribeConnectionKind(static_cast<std::uint8_t>(attempt->security_layer),
                                         attempt->multiplex_level))
          .append(" TCP connection to ")
          .append(attempt->address.ToString())
          .append(" using identifier ")
          .append(FormatConnectionId(attempt->connection_id))
          .append(" and local address(es): ")
          .append(DescribeStreamAddresses(attempt->connection->registered_streams_, true));
      return line;
    });
    pending_.push_back(std::move(attempt));
  }
  callbacks_->OnTick();
}

void TcpShard::Tick(std::uint64_t budget_ms, bool wait) {
  RunPollLoop(streams_, logger_, poll_failures_, budget_ms, wait, [this] {
    ProcessPending();
    ProcessEstablished();
  });
}

// A released attempt is destroyed without a callback; the others are removed once ProcessAttempt
// reports them finished.
void TcpShard::ProcessPending() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    Attempt& attempt = **it;
    if (attempt.connection->released_.load()) {
      DestroyConnection(std::move(attempt.connection));
      it = pending_.erase(it);
      continue;
    }
    it = ProcessAttempt(attempt) ? pending_.erase(it) : std::next(it);
  }
}

bool TcpShard::ProcessAttempt(Attempt& attempt) {
  TcpShardConnection& connection = *attempt.connection;
  TcpStreamSlots& slots = connection.slots_;
  std::optional<TransportError> error;
  // A later error replaces an earlier one: cancellation, then the deadline, then the last failed
  // stream.
  if (connection.closed_locally_.load()) {
    error.emplace(ErrorCode::LOCAL_SHUTDOWN, "connection attempt cancelled");
  }
  if (attempt.deadline.HasExpired()) {
    error.emplace(ErrorCode::TIMEOUT, attempt.responded
                                          ? "timed out during TLS handshake"
                                          : "timed out during TCP connection negotiation");
  }
  // Readiness bits of all streams combined; with none set nothing is read this pass, though a
  // cancellation, timeout or failure still ends the attempt.
  std::uint8_t activity = 0;
  for (TcpStreamSlot& slot : slots) {
    if (slot.stream->Failed()) error = slot.stream->Error().Error();
    activity |= slot.stream->Readiness();
  }

  bool ready = false;
  if (activity != 0) {
    if (!attempt.responded) {
      // Each stream must hold a whole response, and a read size of 0 means more bytes are needed.
      // Nothing is dropped until every stream has one and none is invalid or a refusal, so a later
      // pass parses all of them again from the start.
      bool all_in = true;
      std::vector<std::size_t, usl::allocator<std::size_t>> sizes(slots.size(), 0);
      for (std::size_t i = 0; i < slots.size(); ++i) {
        std::optional<TcpHandshakeResponse> response;
        FrameSize read =
            ReadHandshakeResponse(slots[i].stream->Incoming().span(), max_message_size_, response);
        if (!read) {
          error.emplace(ErrorCode::PAYLOAD, "server returned invalid handshake response");
        } else if (read.Value() == 0) {
          all_in = false;
        } else if (response->error) {
          const ByteSpan text = response->error->text;
          // A refusal from the server ends the attempt with its text, which DescribeErrorForLog
          // escapes for the log.
          error.emplace(ErrorCode::REMOTE_SHUTDOWN,
                        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
        }
        if (read) sizes[i] = read.Value();
      }
      if (!error && all_in) {
        for (std::size_t i = 0; i < slots.size(); ++i) slots[i].stream->Incoming().drop_front(sizes[i]);
        // Set before the TLS set-up, so the responses are never read again and a later timeout
        // names the TLS handshake.
        attempt.responded = true;
        if (attempt.security_layer == TcpSecurityLayer::kInsecure) {
          ready = true;
        } else {
          LogNetStatus(logger_, logging::Level::kDebug, [&] {
            usl::string line = "TCP connection using identifier ";
            line.append(FormatConnectionId(attempt.connection_id))
                .append(" established, performing TLS handshake");
            return line;
          });
          // The context and one session per stream are made once, on the pass that reads the
          // responses.
          auto context = CreateClientTlsContext(attempt.trusted_certificate);
          if (!context) {
            error = context.Error();
          } else if (auto sessions = CreateTlsSessions(context.Value().get(), false, slots.size());
                     !sessions) {
            error = sessions.Error();
          } else {
            for (std::size_t i = 0; i < slots.size(); ++i) {
              slots[i].tls = std::move(sessions.Value()[i]);
              slots[i].tls_mutex = usl::MakeUnique<std::mutex>();
              slots[i].plaintext.emplace();
            }
          }
        }
      }
    }
    // Runs on the same pass as the TLS set-up and on each later pass with activity, until the
    // steps report every handshake done.
    if (attempt.responded && !error && attempt.security_layer == TcpSecurityLayer::kTls) {
      auto steps = TlsHandshakeSteps(
          slots.size(), [&](std::size_t i) -> TcpStream& { return *slots[i].stream; },
          [&](std::size_t i) { return slots[i].tls.get(); });
      if (!steps) {
        error = steps.Error();
      } else {
        ready = steps.Value();
      }
    }
  }

  if (error) {
    FailAttempt(attempt, *error);
    return true;
  }
  // Not finished: the attempt stays pending for the next pass.
  if (!ready) return false;
  LogNetStatus(logger_, logging::Level::kInfo, [&] {
    usl::string line = "established ";
    line.append(DescribeConnectionKind(static_cast<std::uint8_t>(attempt.security_layer),
                                       attempt.multiplex_level))
        .append(" TCP client connection to ")
        .append(attempt.address.ToString())
        .append(" using identifier ")
        .append(FormatConnectionId(attempt.connection_id))
        .append(" and local address(es): ")
        .append(DescribeStreamAddresses(connection.registered_streams_, true));
    return line;
  });
  // The connection goes into newly_established_ so ProcessEstablished reads it on its next pass
  // even without readability.
  TcpEstablishmentSuccesses(metrics_).Add(1);
  TcpActiveConnections(metrics_).Add(1);
  callbacks_->OnConnectionEstablished(&connection);
  newly_established_.insert(&connection);
  established_.push_back(std::move(attempt.connection));
  return true;
}

// The callback comes first, then the streams are shut down and taken back from the set; the
// connection waits in closed_ until its owner releases it.
void TcpShard::FailAttempt(Attempt& attempt, const TransportError& error) {
  LogNetStatus(logger_, logging::Level::kDebug, [&] {
    usl::string line = "TCP client connection to ";
    line.append(attempt.address.ToString())
        .append(" using identifier ")
        .append(FormatConnectionId(attempt.connection_id))
        .append(" failed: ")
        .append(DescribeErrorForLog(error));
    return line;
  });
  TcpEstablishmentFailures(metrics_).Add(1);
  callbacks_->OnConnectionClosed(attempt.connection.get(), error);
  attempt.connection->ShutDownStreams();
  attempt.connection->UnregisterStreams(streams_);
  closed_.push_back(std::move(attempt.connection));
}

void TcpShard::ProcessEstablished() {
  for (auto it = established_.begin(); it != established_.end();) {
    TcpShardConnection& connection = **it;
    // A released connection is destroyed without a callback.
    if (connection.released_.load()) {
      TcpActiveConnections(metrics_).Subtract(1);
      DestroyConnection(std::move(*it));
      it = established_.erase(it);
      continue;
    }
    std::optional<TransportError> error;
    // A cancelled connection skips delivery, since the loop below runs only while no error is set.
    if (connection.closed_locally_.load()) error.emplace(ErrorCode::LOCAL_SHUTDOWN, "shut down locally");
    // On its first pass every stream of a connection is processed even when no poll reported it
    // readable, so bytes already in its incoming buffer, such as those behind the handshake
    // response, are delivered.
    const bool newly = newly_established_.contains(&connection);
    {
      // What the callbacks send from this thread leaves once per stream
      // every few frames or bytes and after the delivery, before any failure
      // below shuts the streams down. The bounds keep window updates from
      // waiting behind a long run of frames, small or large.
      TcpStreamSet::WriteBatch batch(streams_);
      std::uint32_t batched_frames = 0;
      std::size_t delivered_bytes = 0;
      // The loop stops at the first stream that produces an error; later streams are not read and
      // the connection ends below.
      for (std::size_t i = 0; !error && i < connection.slots_.size(); ++i) {
        TcpStreamSlot& slot = connection.slots_[i];
        TcpStream& stream = *slot.stream;
        const std::uint8_t readiness = stream.Readiness();
        const bool failed = (readiness & (TcpStream::kError | TcpStream::kHungUp)) != 0;
        if (!newly && !failed && (readiness & TcpStream::kReadable) == 0) continue;
        const auto deliver = [&](ByteBuffer& payload) {
          delivered_bytes += payload.size();  // the callee may take the buffer
          callbacks_->OnConnectionData(&connection, payload, i);
          if (++batched_frames == kFramesPerWriteBatch || delivered_bytes >= kBytesPerWriteBatch) {
            batched_frames = 0;
            delivered_bytes = 0;
            batch.Flush();
          }
        };
        // Frames that arrived whole before a failure are delivered before the
        // failure ends the connection.
        TransportResult decrypted;
        TransportResult delivered;
        if (slot.tls) {
          TlsReceived received = TlsReceive(slot, max_message_size_, metrics_, deliver);
          decrypted = std::move(received.decrypted);
          delivered = std::move(received.delivered);
        } else {
          // EnableOwnFrames is called once, on the connection's first pass.
          if (newly) stream.Frames().EnableOwnFrames(max_message_size_);
          delivered = stream.Frames().Deliver(max_message_size_, metrics_, deliver);
          // A read that stopped at a whole frame of its own left the bytes
          // behind it in the socket: read on once the frame is delivered,
          // instead of polling for what is known to wait.
          for (std::uint32_t round = 0; round < kReadOnRounds && delivered && !failed &&
                                        stream.StoppedAtFrame() && !connection.released_.load() &&
                                        !connection.closed_locally_.load();
               ++round) {
            stream.ReadAvailable();
            delivered = stream.Frames().Deliver(max_message_size_, metrics_, deliver);
          }
        }
        // A TLS close explains a closed socket better than the socket does.
        if (!decrypted) {
          error = decrypted.Error();
        } else if (failed || stream.Failed()) {  // reading on may fail it
          error = stream.Failed() ? stream.Error().Error()
                                  : TransportError(ErrorCode::TRANSPORT, "unknown TCP socket error");
        } else if (!delivered) {
          error = delivered.Error();
        }
      }
    }
    if (!error) {
      ++it;
      continue;
    }
    // The batch scope has ended, so the queued writes have left before the streams are shut down.
    LogNetStatus(logger_, logging::Level::kDebug, [&] {
      usl::string line = "TCP connection to ";
      line.append(DescribeStreamAddresses(connection.registered_streams_, false))
          .append(" disconnected: ")
          .append(DescribeErrorForLog(*error));
      return line;
    });
    TcpDisconnections(metrics_).Add(1);
    // The callback runs before shut-down and unregistration; the connection then waits in closed_
    // for its release.
    callbacks_->OnConnectionLost(&connection, *error);
    connection.ShutDownStreams();
    connection.UnregisterStreams(streams_);
    closed_.push_back(std::move(*it));
    it = established_.erase(it);
    TcpActiveConnections(metrics_).Subtract(1);
  }
  // Cleared once per pass, since every connection in it has now had its first pass.
  newly_established_.clear();
  DestroyReleasedClosed();
}

void TcpShard::DestroyReleasedClosed() {
  // Closed connections are destroyed only after Release, so the owner's pointer stays valid until
  // then.
  for (auto it = closed_.begin(); it != closed_.end();) {
    if ((*it)->released_.load()) {
      DestroyConnection(std::move(*it));
      it = closed_.erase(it);
    } else {
      ++it;
    }
  }
}

void TcpShard::DestroyConnection(TcpShardConnectionPtr connection) {
  // Streams still in the set are taken back first, so none stays in the poll set after its
  // connection is gone.
  connection->UnregisterStreams(streams_);
  connection.reset();
}

}  // namespace shunt::connection
