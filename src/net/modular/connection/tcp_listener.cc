/*
 * Accepts TCP streams, reads each one's handshake request, groups the streams by connection
 * identifier and hands each complete connection to a shard. Tick drives one poll pass. Accept adds
 * new sockets to streams_ and incoming_. ProcessIncoming moves each stream with a valid request
 * out of incoming_ into the pending_ record for its identifier. ProcessPending answers a record
 * once all its declared streams are in, runs TLS handshakes when asked, and passes finished
 * connections to the shards in turn. Every socket stays owned by streams_ until HandOver removes
 * it for a shard or CloseStream destroys it.
 */
#include "net/modular/connection/tcp_listener.h"

#include <string>

namespace shunt::connection {
namespace {

// Passed as both timing arguments of SetKeepAlive on each accepted socket.
constexpr std::uint32_t kKeepAliveMs = 60000;

// Joins the parts in order into one string, used for log lines and refusal texts.
usl::string Concat(std::initializer_list<std::string_view> parts) {
  usl::string text;
  for (std::string_view part : parts) text.append(part);
  return text;
}

}  // namespace

// Returns the listener only after Listen succeeded. On failure the error is logged here and only
// its code is returned; the half-built listener is destroyed with its unique pointer.
Result<usl::UniquePtr<TcpShardListener>, ErrorCode> TcpShardListener::Create(
    const TcpListenerSettings& settings, const netcore::Address& address,
    std::span<TcpShard* const> shards, logging::Logger& logger, InternalMetrics& metrics,
    std::uint64_t max_message_size) {
  auto listener =
      usl::MakeUnique<TcpShardListener>(settings, shards, logger, metrics, max_message_size);
  if (TransportResult listening = listener->Listen(address); !listening) {
    LogNetStatus(logger, logging::Level::kError, [&] { return DescribeError(listening.Error()); });
    return listening.Error();
  }
  return listener;
}

TcpShardListener::TcpShardListener(const TcpListenerSettings& settings,
                                   std::span<TcpShard* const> shards, logging::Logger& logger,
                                   InternalMetrics& metrics, std::uint64_t max_message_size)
    : settings_(settings),
      shards_(shards.begin(), shards.end()),
      logger_(logger),
      metrics_(metrics),
      max_message_size_(max_message_size) {
  InitOpenSsl();
  // The listener enables both TCP metric groups itself, before any stream exists; stream and shard
  // counters are updated from Accept onward.
  EnableTcpShardMetrics(metrics_);
  EnableTcpStreamMetrics(metrics_);
}

TcpShardListener::~TcpShardListener() = default;

TransportResult TcpShardListener::Listen(const netcore::Address& address) {
  // The socket's family follows the address, so IPv6 hosts can listen too.
  auto created = netcore::TcpSocket::Create(address.Family());
  if (!created) return ConvertSocketError(created.Error(), "couldn't create TCP server socket");
  netcore::TcpSocket socket = std::move(created).Value();
  if (auto reuse = socket.SetReusePort(true); !reuse) {
    return ConvertSocketError(reuse.Error(), "couldn't set SO_REUSEPORT on TCP socket");
  }
  if (auto bound = socket.Bind(address); !bound) {
    return ConvertSocketError(
        bound.Error(),
        Concat({"couldn't bind TCP server socket to local address ", address.ToString()}));
  }
  // The TLS context is built before the socket joins streams_ or listens. A bad certificate or key
  // therefore fails Listen while the socket is still local and is discarded with it.
  auto context = CreateServerTlsContext(settings_.certificate, settings_.private_key);
  if (!context) return context.Error();
  listening_ = streams_.Add(usl::MakeUnique<TcpStream>(std::move(socket), metrics_));
  if (auto listened = listening_->Socket().Listen(0); !listened) {
    return ConvertSocketError(listened.Error());
  }
  listening_->SetAccepting(true);
  tls_context_ = std::move(context).Value();
  auto local = listening_->Socket().LocalAddress();
  if (!local) return ConvertSocketError(local.Error(), "couldn't determine local address");
  LogNetStatus(logger_, logging::Level::kInfo, [&] {
    return Concat({"listening for incoming TCP connections on ", local.Value().ToString()});
  });
  return {};
}

void TcpShardListener::Tick(std::uint64_t budget_ms, bool wait) {
  // ProcessIncoming runs before ProcessPending, so a stream that joins its connection in this pass
  // counts toward that connection's stream total at once.
  RunPollLoop(streams_, logger_, poll_failures_, budget_ms, wait, [this] {
    if (listening_ != nullptr) Accept();
    ProcessIncoming();
    ProcessPending();
  });
}

void TcpShardListener::Accept() {
  // A failure on the listening socket is only logged; the readiness check below still decides
  // whether to accept.
  if (listening_->Failed()) {
    LogNetStatus(logger_, logging::Level::kWarn, [&] {
      return WithError("error on listening TCP socket", &listening_->Error().Error());
    });
  }
  if ((listening_->Readiness() & TcpStream::kReadable) == 0) return;
  // Accepts until WOULD_BLOCK or another error, so one readable event drains the queue of waiting
  // connections.
  for (;;) {
    auto accepted = listening_->Socket().Accept(0);
    if (!accepted) {
      if (accepted.Error().code != netcore::ErrorCode::WOULD_BLOCK) {
        const TransportError error = ConvertSocketError(accepted.Error());
        LogNetStatus(logger_, logging::Level::kWarn,
                     [&] { return WithError("TCP accept failed", &error); });
      }
      return;
    }
    netcore::TcpSocket& socket = accepted.Value();
    if (streams_.room() == 0) [[unlikely]] {
      // Refused at once (the socket closes here), rather than added to a set
      // that could then poll none of its sockets.
      TcpStreamRejections(metrics_).Add(1);
      // full_ limits how often this warning is logged; the rejection itself is counted for every
      // refused socket.
      if (full_.Due()) {
        LogNetStatus(logger_, logging::Level::kWarn, [&] {
          usl::string line = "TCP listener full (";
          line.append(std::to_string(TcpStreamSet::kCapacity));
          line.append(" sockets): refusing incoming TCP streams");
          return line;
        });
      }
      continue;
    }
    (void)socket.SetNoDelay(true);
    (void)socket.SetKeepAlive(true, kKeepAliveMs, kKeepAliveMs);
    TcpStream* stream =
        streams_.Add(usl::MakeUnique<TcpStream>(std::move(socket), metrics_));
    LogNetStatus(logger_, logging::Level::kDebug,
                 [&] { return WithPeer(*stream, "new incoming TCP stream"); });
    stream->SetReading(true);
    // Each accepted stream starts unanswered, and its handshake_timeout_ms deadline runs from
    // acceptance.
    incoming_.push_back(IncomingStream{stream, false, Deadline(settings_.handshake_timeout_ms)});
  }
}

void TcpShardListener::ProcessIncoming() {
  // An entry is erased when ProcessIncomingStream returns true: its stream was either closed or
  // now belongs to a pending connection.
  for (auto it = incoming_.begin(); it != incoming_.end();) {
    it = ProcessIncomingStream(*it) ? incoming_.erase(it) : std::next(it);
  }
}

// The stream is not closed here. The refusal waits in its outgoing buffer to be written, and the
// stream is closed once its timer expires again. A failed write is ignored.
void TcpShardListener::Refuse(IncomingStream& record, std::string_view text) {
  (void)WriteHandshakeResponse(record.stream->OutgoingBuffer(), RefusalResponse(text));
  TcpStreamRejections(metrics_).Add(1);
  record.answered = true;
}

bool TcpShardListener::ProcessIncomingStream(IncomingStream& record) {
  TcpStream& stream = *record.stream;
  // An expired, unanswered stream gets a timeout refusal and a fresh deadline. It is closed only
  // after a second handshake_timeout_ms, which gives the refusal time to be sent.
  if (record.timer.HasExpired()) {
    if (record.answered) {
      CloseStream(&stream);
      return true;
    }
    Refuse(record, "timed out during handshake");
    LogNetStatus(logger_, logging::Level::kDebug,
                 [&] { return WithPeer(stream, "incoming TCP stream timed out during handshake"); });
    record.timer.Restart();
    return false;
  }
  if (!stream.Failed() && stream.Readiness() == 0) return false;
  if (stream.Failed()) {
    LogNetStatus(logger_, logging::Level::kDebug, [&] {
      return WithPeer(stream, Concat({"incoming TCP stream failed during handshake: ",
                                      DescribeError(stream.Error().Error())}));
    });
    CloseStream(&stream);
    return true;
  }
  // An answered stream has been refused; its further bytes are ignored until the timer closes it.
  if (record.answered) return false;

  std::optional<TcpHandshakeRequest> request;
  FrameSize read = ReadHandshakeRequest(stream.Incoming().span(), max_message_size_, request);
  // A size of 0 means the request is still incomplete, so the stream waits for more bytes.
  if (read && read.Value() == 0) return false;
  // A zero stream_count is refused like a malformed request.
  if (!read || request->stream_count == 0) {
    Refuse(record, "invalid handshake");
    LogNetStatus(logger_, logging::Level::kDebug,
                 [&] { return WithPeer(stream, "incoming TCP stream provided invalid handshake"); });
    return false;
  }
  // Only the request is consumed; any bytes after it stay in the incoming buffer.
  stream.Incoming().drop_front(read.Value());
  const usl::string id = FormatConnectionId(request->connection_id);
  // The first stream with an identifier creates the record and counts an initiation. It also sets
  // the record's TLS flag, stream count and deadline, so the connection's timeout runs from that
  // stream's acceptance.
  auto [found, inserted] = pending_.try_emplace(request->connection_id);
  IncomingConnection& connection = found->second;
  if (inserted) {
    TcpEstablishmentInitiations(metrics_).Add(1);
    connection.connection_id = request->connection_id;
    connection.tls = request->tls;
    connection.stream_count = request->stream_count;
    connection.timer = record.timer;
  }
  // A later stream must match the first on tls and stream_count, and must arrive before the
  // response was sent. Otherwise only this stream is refused, and the connection is left as it
  // was.
  if (connection.responded || connection.tls != request->tls ||
      connection.stream_count != request->stream_count) {
    const usl::string text = Concat({"mismatched handshake for identifier ", id});
    Refuse(record, text);
    LogNetStatus(logger_, logging::Level::kDebug,
                 [&] { return WithPeer(stream, Concat({"incoming TCP stream provided ", text})); });
    return false;
  }
  LogNetStatus(logger_, logging::Level::kDebug, [&] {
    return WithPeer(stream, Concat({"incoming TCP stream provided handshake with identifier ", id}));
  });
  connection.streams.push_back(&stream);
  // Returning true removes the stream from incoming_; from now on it is handled through its
  // connection.
  return true;
}

void TcpShardListener::ProcessPending() {
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = ProcessConnection(it->second) ? pending_.erase(it) : std::next(it);
  }
}

bool TcpShardListener::ProcessConnection(IncomingConnection& connection) {
  std::optional<TransportError> error;
  if (connection.timer.HasExpired()) {
    error.emplace(ErrorCode::TIMEOUT, connection.responded
                                          ? "timed out during TLS handshake"
                                          : "timed out during TCP connection negotiation");
  }
  std::uint8_t activity = 0;
  for (TcpStream* stream : connection.streams) {
    activity |= stream->Readiness();
    // A failed stream's error replaces the timeout; when several streams failed, the last one in
    // streams wins.
    if (stream->Failed()) error = stream->Error().Error();
  }
  // When no stream reports readiness, nothing is done this pass, even if the timer has expired.
  if (activity == 0) return false;

  bool ready = false;
  if (!connection.responded && !error) {
    // The accept response goes out only once exactly stream_count streams have joined. For
    // example, with stream_count 3 and two streams in, the record keeps waiting.
    if (connection.streams.size() != connection.stream_count) return false;
    for (TcpStream* stream : connection.streams) {
      // Every stream gets an accepting response. A write failure becomes a PAYLOAD error for the
      // whole connection.
      if (auto written = WriteHandshakeResponse(stream->OutgoingBuffer(), TcpHandshakeResponse{});
          !written) {
        error.emplace(ErrorCode::PAYLOAD, written.Error().message);
        break;
      }
    }
    if (!error) {
      connection.responded = true;
      if (!connection.tls) {
        ready = true;
      } else {
        LogNetStatus(logger_, logging::Level::kDebug, [&] {
          return Concat({"TCP connection using identifier ",
                         FormatConnectionId(connection.connection_id),
                         " established, performing TLS handshake"});
        });
        // One session per stream, indexed like streams, so session i belongs to stream i in the
        // steps and in HandOver.
        auto sessions = CreateTlsSessions(tls_context_.get(), true, connection.streams.size());
        if (sessions) {
          connection.sessions = std::move(sessions).Value();
        } else {
          error = sessions.Error();
        }
      }
    }
  }
  // Runs in the same pass that created the sessions and on each later active pass, until
  // TlsHandshakeSteps returns true or fails.
  if (connection.responded && !error && connection.tls) {
    auto steps = TlsHandshakeSteps(
        connection.streams.size(), [&](std::size_t i) -> TcpStream& { return *connection.streams[i]; },
        [&](std::size_t i) { return connection.sessions[i].get(); });
    if (!steps) {
      error = steps.Error();
    } else {
      ready = steps.Value();
    }
  }
  // Any error closes every stream of the connection and drops its record; the streams get no
  // refusal response.
  if (error) {
    LogNetStatus(logger_, logging::Level::kDebug, [&] {
      return Concat({"TCP server connection using identifier ",
                     FormatConnectionId(connection.connection_id), " failed: ",
                     DescribeError(*error)});
    });
    TcpEstablishmentFailures(metrics_).Add(1);
    for (TcpStream* stream : connection.streams) CloseStream(stream);
    return true;
  }
  if (!ready) return false;
  HandOver(connection);
  return true;
}

void TcpShardListener::HandOver(IncomingConnection& connection) {
  LogNetStatus(logger_, logging::Level::kInfo, [&] {
    return Concat({DescribeConnectionKind(connection.tls ? 1 : 0, connection.stream_count),
                   " TCP server connection established using identifier ",
                   FormatConnectionId(connection.connection_id), " from remote address(es): ",
                   DescribeStreamAddresses(connection.streams, false)});
  });
  TcpEstablishmentSuccesses(metrics_).Add(1);
  auto shard_connection = usl::MakeUnique<TcpShardConnection>();
  // Each stream leaves streams_, with ownership passing to the shard connection. It is paired with
  // its TLS session when tls is set, or with nullptr otherwise.
  for (std::size_t i = 0; i < connection.streams.size(); ++i) {
    shard_connection->AddStream(streams_.Remove(connection.streams[i]),
                                connection.tls ? std::move(connection.sessions[i]) : nullptr);
  }
  shards_[next_shard_]->Adopt(std::move(shard_connection));
  // Shards take connections in turn: with three shards, next_shard_ goes 0, 1, 2, 0.
  next_shard_ = (next_shard_ + 1) % shards_.size();
}

// Remove hands back the stream's owning pointer, and reset destroys the stream.
void TcpShardListener::CloseStream(TcpStream* stream) { streams_.Remove(stream).reset(); }

}  // namespace shunt::connection
