/*
 * Listen binds one listening socket; Accept takes multiplex_level connections from it, or Connect
 * creates that many sockets and connects them on parallel threads. Either way the sockets are
 * installed under the mutex as the streams, each with a selector entry and a StreamBuffer at its
 * index, before connected_ is set. Send writes a length prefix and the insert function's pieces on
 * the stream its channel maps to. Receive hands out buffered whole messages round-robin and
 * otherwise reads what the selector reports ready. Shutdown sets direction flags and shuts down
 * the sockets it reaches.
 */
#include "net/legacy/transport/tcp.h"

#include <span>
#include <thread>
#include <utility>

#include "foundation/clock.h"
#include "foundation/thread.h"
#include "net/legacy/log_net_status.h"

namespace shunt::transport {

namespace {

// Both timing arguments of SetKeepAlive on every stream.
constexpr std::uint32_t kKeepAliveMs = 60000;

std::string_view FamilyName(netcore::AddressFamily family) {
  switch (family) {
    case netcore::AddressFamily::IPv4:
      return "ipv4";
    case netcore::AddressFamily::IPv6:
      return "ipv6";
    case netcore::AddressFamily::Unspecified:
      return "unspec";
  }
  return "unknown";
}

// Keeps the netcore error and the context with the converted code; nothing is logged here.
TransportError Converted(const netcore::NetError& error, std::string_view context) {
  return TransportError::WithContext(ConvertNetcoreErrorCode(error.code), error, context);
}

// Any value other than send or receive, kShutdownBoth included, maps to Both.
netcore::ShutdownType SocketDirection(ShutdownType type) {
  switch (type) {
    case kShutdownSend:
      return netcore::ShutdownType::Send;
    case kShutdownReceive:
      return netcore::ShutdownType::Receive;
    default:
      return netcore::ShutdownType::Both;
  }
}

// The local address of a socket for an error text; "[invalid address]" when
// it has none (a connect interrupted before the socket was bound).
usl::string LocalAddressText(const netcore::TcpSocket& socket) {
  netcore::NetResult<netcore::Address> local = socket.LocalAddress();
  if (!local) return usl::string("[invalid address]");
  return local.Value().ToString();
}

}  // namespace

Tcp::Tcp(const TcpSettings& settings, const ThreadAffinityMasks& masks,
         std::uint64_t max_message_size, std::shared_ptr<logging::Logger> logger,
         InsertFunction insert)
    : settings_(settings),
      masks_(masks),
      max_message_size_(max_message_size),
      logger_(std::move(logger)),
      insert_(std::move(insert)) {}

Tcp::~Tcp() { Shutdown(kShutdownBoth); }

// The public methods return each error through here once, which logs it; InstallStreams and
// RefreshSelector return theirs unlogged for their callers to pass here.
TransportError Tcp::Fail(TransportError error) {
  return LogNetStatusError(*logger_, std::move(error));
}

void Tcp::Info(std::string_view text) { LogNetStatusInfo(*logger_, text); }

// The mutex is released while the socket is created and bound, so the state is checked again
// before the socket is stored; a socket refused then is dropped.
TransportResult Tcp::Listen(const netcore::Address& address) {
  Info(NetText("Tcp::Listen on ", address.ToString()));
  {
    std::lock_guard lock(mutex_);
    if (!streams_.empty()) return Fail(AlreadyInUseError());
    if (listener_) return Fail(AlreadyListeningError());
  }
  Info(NetText("creating TCP socket with family ", FamilyName(address.Family())));
  netcore::NetResult<netcore::TcpSocket> created = netcore::TcpSocket::Create(address.Family());
  if (!created) return Fail(Converted(created.Error(), "TCP socket creation failed"));
  netcore::TcpSocket socket = std::move(created).Value();
  (void)socket.SetReusePort(true);
  Info("binding TCP socket");
  if (netcore::NetResult<> bound = socket.Bind(address); !bound) {
    return Fail(Converted(bound.Error(), "TCP bind failed"));
  }
  if (netcore::NetResult<> listening = socket.Listen(settings_.multiplex_level); !listening) {
    return Fail(Converted(listening.Error(), "TCP listen failed"));
  }
  {
    std::lock_guard lock(mutex_);
    if (!streams_.empty()) return Fail(AlreadyInUseError());
    if (listener_) return Fail(AlreadyListeningError());
    listener_.emplace(std::move(socket));
  }
  Info("Tcp::Listen successful");
  return {};
}

// Fails with INVALID before Listen and also after a successful Accept, which resets the listener.
netcore::NetResult<netcore::Address> Tcp::ListenAddress() {
  std::lock_guard lock(mutex_);
  if (!listener_) {
    return netcore::NetError(netcore::ErrorCode::INVALID, "transport not listening");
  }
  return listener_->LocalAddress();
}

TransportResult Tcp::Accept(std::uint64_t timeout_ms) {
  Info(NetText("Tcp::Accept with timeout ", timeout_ms, " ms"));
  netcore::TcpSocket* listener = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!streams_.empty()) return Fail(AlreadyInUseError());
    if (!listener_) return Fail(NotListeningError());
    listener = &*listener_;
  }
  const std::uint32_t count = settings_.multiplex_level;
  if (count == 0) return Fail(InvalidMultiplexLevelError());
  // One Deadline built from timeout_ms serves every accept through RemainingMs, rather than
  // timeout_ms for each.
  const Deadline deadline(timeout_ms);
  SocketList accepted;
  accepted.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t left = deadline.RemainingMs();
    Info(NetText("accepting on TCP stream ", i, " with timeout ", left, " ms"));
    // The listener stays in place until this thread installs the streams:
    // only Accept removes it, and Shutdown only shuts it down.
    netcore::NetResult<netcore::TcpSocket> socket = listener->Accept(left);
    // The connections accepted so far are dropped with the local list and the listener stays, so
    // Accept may be called again.
    if (!socket) {
      return Fail(Converted(socket.Error(), NetText("TCP stream ", i, " failed to accept")));
    }
    ApplyStreamOptions(socket.Value());
    accepted.push_back(std::move(socket).Value());
  }
  {
    std::lock_guard lock(mutex_);
    if (!streams_.empty()) return Fail(AlreadyInUseError());
    if (!listener_) return Fail(NotListeningError());
    if (TransportResult installed = InstallStreams(std::move(accepted)); !installed) {
      return Fail(std::move(installed).Error());
    }
    // Reset only after the streams are installed; a refused install keeps the listener.
    listener_.reset();
  }
  // The release store pairs with the acquire loads in Send and Receive, so a thread that sees true
  // also sees what was installed under the mutex.
  connected_.store(true, std::memory_order_release);
  Info("Tcp::Accept successful");
  return {};
}

TransportResult Tcp::Connect(const netcore::Address& address, std::uint64_t timeout_ms) {
  Info(NetText("Tcp::Connect to ", address.ToString(), " with timeout ", timeout_ms, " ms"));
  {
    std::lock_guard lock(mutex_);
    if (!streams_.empty()) return Fail(AlreadyInUseError());
    if (listener_) return Fail(AlreadyListeningError());
  }
  const std::uint32_t count = settings_.multiplex_level;
  if (count == 0) return Fail(InvalidMultiplexLevelError());
  const Deadline deadline(timeout_ms);
  Info(NetText("creating ", count, " TCP streams with family ", FamilyName(address.Family())));
  SocketList sockets;
  sockets.reserve(count);
  // All sockets exist before any connect starts, so Shutdown can reach the whole list through
  // connecting_.
  for (std::uint32_t i = 0; i < count; ++i) {
    netcore::NetResult<netcore::TcpSocket> created = netcore::TcpSocket::Create(address.Family());
    if (!created) return Fail(Converted(created.Error(), "TCP socket creation failed"));
    (void)created.Value().SetReusePort(true);
    sockets.push_back(std::move(created).Value());
  }
  {
    std::lock_guard lock(mutex_);
    // Only an earlier shutdown of both directions stops Connect here; later ones reach the sockets
    // through connecting_.
    if (send_shut_down_.load() && receive_shut_down_.load()) {
      return Fail(TransportError(ErrorCode::LOCAL_SHUTDOWN,
                                 "Tcp::Connect was interrupted by local Tcp::Shutdown"));
    }
    connecting_ = &sockets;
  }
  Info(NetText("connecting ", count, " TCP streams with timeout ", deadline.RemainingMs(), " ms"));
  // Slot i is written only by thread i, and all threads are joined before the results are read.
  List<netcore::NetResult<>> results(count);
  {
    List<std::thread> threads;
    threads.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      // The captured references and pointers stay valid because every thread is joined inside this
      // function, and sockets is not resized while they run.
      threads.push_back(detail::ThreadAffinityThunk(
          masks_.third, [&address, &deadline, socket = &sockets[i], result = &results[i]] {
            *result = socket->Connect(address, deadline.RemainingMs());
          }));
    }
    for (std::thread& thread : threads) thread.join();
  }
  {
    std::lock_guard lock(mutex_);
    // Cleared before any return, so Shutdown never touches the local list after this call.
    connecting_ = nullptr;
  }
  // The first failing stream in index order is reported, with its socket's local address.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!results[i]) {
      return Fail(Converted(results[i].Error(),
                            NetText("TCP stream ", i, " failed to connect from ",
                                    LocalAddressText(sockets[i]), " to ", address.ToString())));
    }
  }
  for (netcore::TcpSocket& socket : sockets) ApplyStreamOptions(socket);
  {
    std::lock_guard lock(mutex_);
    // Checked again because the mutex was released during the connects.
    if (!streams_.empty()) return Fail(AlreadyInUseError());
    if (listener_) return Fail(AlreadyListeningError());
    if (TransportResult installed = InstallStreams(std::move(sockets)); !installed) {
      return Fail(std::move(installed).Error());
    }
  }
  connected_.store(true, std::memory_order_release);
  Info("Tcp::Connect successful");
  return {};
}

// Failures are ignored. A buffer size of 0 skips its call; larger ones are clamped so the int32
// cast stays positive, e.g. 0xFFFFFFFF becomes 2147483647.
void Tcp::ApplyStreamOptions(netcore::TcpSocket& socket) const {
  (void)socket.SetKeepAlive(true, kKeepAliveMs, kKeepAliveMs);
  (void)socket.SetNoDelay(settings_.no_delay != 0);
  if (settings_.send_buffer_size != 0) {
    (void)socket.SetSendBufferSize(static_cast<std::int32_t>(
        std::min<std::uint32_t>(settings_.send_buffer_size, INT32_MAX)));
  }
  if (settings_.receive_buffer_size != 0) {
    (void)socket.SetReceiveBufferSize(static_cast<std::int32_t>(
        std::min<std::uint32_t>(settings_.receive_buffer_size, INT32_MAX)));
  }
}

TransportResult Tcp::InstallStreams(SocketList sockets) {
  List<netcore::SelectorEntry> entries(sockets.size());
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    entries[i].tcp_socket = &sockets[i];
    entries[i].wanted = netcore::SelectFlag::Readable;
  }
  List<StreamBuffer> buffers(sockets.size());
  netcore::NetResult<netcore::SocketSelector> selector = netcore::SocketSelector::Create(entries);
  // On failure no member changes and the sockets are dropped with the argument.
  if (!selector) return Converted(selector.Error(), "TCP select setup failed");
  // Moving the lists keeps their elements in place, so the selector's view
  // of the entries and the entries' socket pointers stay valid.
  entries_ = std::move(entries);
  buffers_ = std::move(buffers);
  selector_.emplace(std::move(selector).Value());
  streams_ = std::move(sockets);
  return {};
}

// The flags are set first, so a Send that fails on a socket shut down below reports a local
// shutdown; sockets are shut down here, never removed.
void Tcp::Shutdown(ShutdownType type) {
  Info(NetText("Tcp::Shutdown with type ", ShutdownTypeName(type)));
  if (ShutsDownSend(type)) send_shut_down_.store(true);
  if (ShutsDownReceive(type)) receive_shut_down_.store(true);
  const netcore::ShutdownType direction = SocketDirection(type);
  {
    std::lock_guard lock(mutex_);
    if (connecting_ != nullptr) {
      for (netcore::TcpSocket& socket : *connecting_) (void)socket.Shutdown(direction);
    }
    for (netcore::TcpSocket& socket : streams_) (void)socket.Shutdown(direction);
    if (listener_) (void)listener_->Shutdown(direction);
  }
  Info("Tcp::Shutdown successful");
}

TransportResult Tcp::Send(const std::uint8_t* data, std::size_t length, std::size_t channel) {
  if (!connected_.load(std::memory_order_acquire)) return Fail(NotConnectedError());
  // Channel 5 over 3 streams, for example, uses stream 2.
  const std::size_t stream = channel % streams_.size();
  // The stream index fits the byte because multiplex_level is itself a byte.
  const InsertResult inserted = insert_(data, length, static_cast<std::uint8_t>(stream));
  if (!inserted.Valid()) {
    return Fail(TransportError(ErrorCode::PAYLOAD, "insert function returned invalid result"));
  }
  // Checked after each piece, so the total stays within 32 bits and the cast for the prefix keeps
  // its value.
  std::uint64_t total = 0;
  for (std::size_t size : inserted.sizes) {
    total += size;
    if (total > kMaxFramedMessageBytes) return Fail(MessageTooLargeError());
  }
  if (send_shut_down_.load()) return Fail(ShutDownLocallyError());

  std::uint8_t prefix[kMaxLengthPrefixBytes];
  const std::size_t prefix_size = EncodeLengthPrefix(static_cast<std::uint32_t>(total), prefix);
  // The prefix and up to seven pieces fit the stack array; more spill to the heap, e.g. 10 pieces
  // need 11 spans.
  constexpr std::size_t kInlineSpans = 8;
  std::span<const std::uint8_t> inline_spans[kInlineSpans];
  List<std::span<const std::uint8_t>> spilled;
  const std::size_t span_count = inserted.pieces.size() + 1;
  std::span<std::span<const std::uint8_t>> spans(inline_spans, kInlineSpans);
  if (span_count > kInlineSpans) {
    spilled.resize(span_count);
    spans = spilled;
  }
  spans[0] = std::span<const std::uint8_t>(prefix, prefix_size);
  for (std::size_t i = 0; i < inserted.pieces.size(); ++i) {
    spans[i + 1] = std::span<const std::uint8_t>(inserted.pieces[i], inserted.sizes[i]);
  }
  netcore::NetResult<> sent = streams_[stream].SendAll(spans.first(span_count));
  if (sent) return {};
  // A failure after a local send shutdown is reported as that shutdown.
  if (send_shut_down_.load()) return Fail(ShutDownLocallyError());
  if (sent.Error().code == netcore::ErrorCode::INVALID) {
    return Fail(TransportError::WithContext(ErrorCode::PAYLOAD, sent.Error(),
                                            NetText("TCP stream ", stream, " sent too-large message")));
  }
  return Fail(Converted(sent.Error(), NetText("TCP stream ", stream, " write failed")));
}

ReceiveResult Tcp::Receive() {
  if (!connected_.load(std::memory_order_acquire)) return Fail(NotConnectedError());
  if (receive_shut_down_.load()) return Fail(ShutDownLocallyError());
  for (;;) {
    // Buffered whole messages go out before the shutdown and peer-close checks, so what arrived
    // before every stream ended is still delivered.
    if (std::optional<ReceiveResult> taken = TakeBuffered()) return std::move(*taken);
    if (receive_shut_down_.load()) return Fail(ShutDownLocallyError());
    // The peer counts as gone only when all streams have ended; the rest keep being read.
    if (closed_streams_ >= streams_.size()) return Fail(RemotePeerClosedError());
    if (std::optional<TransportError> failed = ReadReadyStreams()) return Fail(std::move(*failed));
  }
}

std::optional<ReceiveResult> Tcp::TakeBuffered() {
  const std::size_t count = streams_.size();
  for (std::size_t step = 0; step < count; ++step) {
    // Advanced before each look, so a call starts one past the stream that last delivered; with 3
    // streams and round_robin_ at 0 the order is 1, 2, 0.
    if (++round_robin_ >= count) round_robin_ = 0;
    const std::uint64_t i = round_robin_;
    StreamBuffer& buffer = buffers_[i];
    if (buffer.Empty()) continue;
    Message message;
    message.stream = i;
    const StreamBuffer::Next next = buffer.TakeMessage(max_message_size_, &message.data);
    switch (next.outcome) {
      case StreamBuffer::Outcome::kNeedMore:
        continue;
      case StreamBuffer::Outcome::kMessage:
        return ReceiveResult(std::move(message));
      // The refused bytes stay buffered, so later calls reaching this stream refuse it again.
      case StreamBuffer::Outcome::kTooLargePrefix:
        return ReceiveResult(Fail(TransportError(
            ErrorCode::PAYLOAD, NetText("TCP stream ", i, " received too-large length prefix"))));
      case StreamBuffer::Outcome::kTooLargeMessage:
        return ReceiveResult(Fail(TransportError(
            ErrorCode::PAYLOAD,
            NetText("TCP stream ", i, " received a message of size ", next.declared_length,
                    "B which exceeds the maximum message size of ", max_message_size_, "B"))));
    }
  }
  return std::nullopt;
}

std::optional<TransportError> Tcp::ReadReadyStreams() {
  bool ended = false;
  // A single open stream is first tried without waiting; if it read or ended, the selector is
  // skipped.
  if (entries_.size() == 1 && entries_[0].tcp_socket != nullptr && ReadStream(0, false, &ended)) {
    return ended ? RefreshSelector() : std::nullopt;
  }
  for (;;) {
    // An empty wait is repeated, so kSelectWaitMs bounds only one Select and Receive waits without
    // limit.
    netcore::NetResult<std::size_t> ready = selector_->Select(kSelectWaitMs);
    if (!ready) return Converted(ready.Error(), "TCP select failed");
    if (ready.Value() != 0) break;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    netcore::SelectorEntry& entry = entries_[i];
    if (entry.tcp_socket == nullptr) continue;
    // A readable stream gets one read; an error flag without readable ends the pass with a
    // TRANSPORT error.
    if ((entry.result & netcore::SelectFlag::Readable) != 0) {
      (void)ReadStream(i, true, &ended);
    } else if ((entry.result & netcore::SelectFlag::Error) != 0) {
      return TransportError(ErrorCode::TRANSPORT, NetText("TCP stream ", i, " error"));
    }
  }
  // One refresh per pass, after the ended streams' entries were cleared.
  return ended ? RefreshSelector() : std::nullopt;
}

std::optional<TransportError> Tcp::RefreshSelector() {
  if (netcore::NetResult<> refreshed = selector_->Refresh(); !refreshed) {
    return Converted(refreshed.Error(), "");
  }
  return std::nullopt;
}

bool Tcp::ReadStream(std::size_t i, bool wait, bool* ended) {
  netcore::TcpSocket& socket = *entries_[i].tcp_socket;
  StreamBuffer& buffer = buffers_[i];
  // Room for the rest of a message whose prefix is known, plus kReadChunkBytes.
  const StreamBuffer::Room room = buffer.PrepareRead(kReadChunkBytes);
  netcore::NetResult<std::size_t> received =
      wait ? socket.ScatterReceive(room.Parts()) : socket.TryScatterReceive(room.Parts());
  if (received) {
    buffer.CommitRead(received.Value());
    return true;
  }
  // Each PrepareRead needs one CommitRead, so a failed read commits 0 bytes.
  buffer.CommitRead(0);
  // Only a non-waiting read that would block keeps the stream; any other failure clears its entry
  // so no pass reads it again, while its buffered bytes stay deliverable.
  if (!wait && received.Error().code == netcore::ErrorCode::WOULD_BLOCK) return false;
  entries_[i].tcp_socket = nullptr;
  ++closed_streams_;
  *ended = true;
  return true;
}

}  // namespace shunt::transport
