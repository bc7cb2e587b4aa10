/*
 * Implements the send, receive and timer paths of the TCP connection protocol. An outgoing message
 * goes through the ReceiveWindow's TrySend, which hands its flow-control header and body to the
 * StreamPacker on the stream chosen by routing key. The packer's output returns through OnPacked,
 * or through the parts callback for an immediate flush, and goes to the transport. Incoming
 * payloads are unpacked per stream and each message is offered to the window, and PopReceived
 * drains the window while sending window-update headers on stream 0. With a nonzero flush delay,
 * Send arms the update timer and Tick flushes overdue streams, then rearms it.
 */
#include "net/modular/protocol/tcp_protocol.h"

#include "foundation/clock.h"
#include "net/modular/connection/connection_impl.h"
#include "net/modular/protocol/decimal_text.h"
#include "net/modular/protocol/message_size.h"

namespace shunt::protocol {
namespace {

using VoidResult = Result<result_detail::PlaceholderT, ErrorCode>;

// Converts the flush delay in milliseconds to the nanosecond scale of the packer's message
// timestamps.
constexpr std::int64_t kNanosPerMilli = 1000000;

// Signed so that Tick can subtract it from the packer's first-message times without unsigned
// wraparound.
std::int64_t NowNs() { return static_cast<std::int64_t>(SteadyNowNs()); }

}  // namespace

connection::ConnectionProtocolResult TcpProtocol::Create(connection::ConnectionOwnerLink owner,
                                                         const ProtocolSettings& settings,
                                                         const ProtocolSupport& support) {
  const bool is_server = (*owner)->is_server();
  // Without tcp_settings a default-constructed TcpDirectionSettings is used, which the level check
  // below rejects if its multiplex_level is 0.
  const TcpDirectionSettings direction =
      settings.tcp_settings
          ? (is_server ? settings.tcp_settings->server : settings.tcp_settings->client)
          : TcpDirectionSettings{};
  // Any error from the window selection is returned unchanged, before the multiplex level is
  // checked.
  auto windows = SelectReceiveWindowSizes(settings, is_server);
  if (windows.HasError()) return windows.Error();
  // A level of 0 would make the routing_key % multiplex_level_ in Send divide by zero, and would
  // make OnReceive reject every stream.
  if (direction.multiplex_level == 0) {
    return ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT, "invalid TCP multiplex level");
  }
  const std::uint32_t local_window = windows.Value().local;
  const std::uint32_t remote_window = windows.Value().remote;
  // The passkey lets the public constructor be called here while keeping outside code from
  // building the protocol directly.
  return connection::ConnectionProtocolPtr(usl::MakeUnique<TcpProtocol>(
      passkey(), owner, settings, support, direction.multiplex_level, direction.flush_delay_ms,
      local_window, remote_window));
}

// The two compression settings are swapped by side, so that each side's outgoing direction pairs
// with the peer's incoming one. Compression is enabled only when the support reports a nonzero
// compression version.
TcpProtocol::TcpProtocol(passkey, connection::ConnectionOwnerLink owner,
                         const ProtocolSettings& settings, const ProtocolSupport& support,
                         std::uint8_t multiplex_level, std::uint32_t flush_delay_ms,
                         std::uint32_t local_window, std::uint32_t remote_window)
    : ConnectionProtocol(owner),
      multiplex_level_(multiplex_level),
      window_(local_window, remote_window, Metrics()),
      packer_(false, support.supported_compression_version != 0,
              IsServer() ? settings.compression_upstream : settings.compression_downstream,
              IsServer() ? settings.compression_downstream : settings.compression_upstream,
              Metrics(),
              [this](Buffer payload, std::uint64_t stream, StreamPacker::PayloadType type) {
                OnPacked(std::move(payload), stream, type);
              },
              multiplex_level, support.max_message_size_bytes),
      remote_window_bytes_(remote_window),
      flush_delay_ms_(flush_delay_ms),
      max_message_size_(support.max_message_size_bytes) {
  // A message sent at once reaches the transport as its two parts, so that
  // a TCP shard writes it to the socket without copying it first.
  packer_.SetPartsOutput([this](std::span<const std::span<const unsigned char>> parts,
                                std::uint64_t stream, StreamPacker::PayloadType type) {
    SendPartsToTransport(parts, static_cast<connection::PayloadType>(type), stream);
  });
  // The log line is built only when Debug is enabled for this category. For example, a delay of 5
  // and a level of 4 give {"tcp_flush_delay_millis":5,"tcp_new_multiplex_level":4}.
  const logging::Categories category(logging::Category::kProtocolSettings);
  const std::shared_ptr<logging::Logger>& logger = Logger();
  if (logger && logger->ShouldLog(category, logging::Level::kDebug)) {
    usl::string line("{\"tcp_flush_delay_millis\":");
    AppendDecimal(line, flush_delay_ms_);
    line.append(",\"tcp_new_multiplex_level\":");
    AppendDecimal(line, multiplex_level_);
    line.append("}");
    logger->Write(category, logging::Level::kDebug, line);
  }
}

TcpProtocol::~TcpProtocol() = default;

// Path for batched packer output; the cast relies on the packer's payload type values matching the
// connection's.
void TcpProtocol::OnPacked(Buffer payload, std::uint64_t stream, StreamPacker::PayloadType type) {
  SendToTransport(std::move(payload), static_cast<connection::PayloadType>(type), stream);
}

// Turns any packer or window failure into a disconnect and ignores success.
void TcpProtocol::DisconnectOnError(const VoidResult& result) {
  if (result.HasError()) [[unlikely]] Disconnect(result.Error());
}

void TcpProtocol::FlushStream(std::uint64_t stream) { DisconnectOnError(packer_.FlushStream(stream)); }

void TcpProtocol::OnReceive(Buffer& buffer, std::uint64_t stream_index,
                            connection::PayloadType type) {
  // The peer may send on a stream this side does not have (the level was
  // lowered, or the peer is broken): its per-stream state does not exist.
  if (stream_index >= multiplex_level_) [[unlikely]] {
    // For example, with a level of 4, a payload on stream 7 disconnects with "bad stream ID 7".
    usl::string message("invalid TCP payload received: bad stream ID ");
    AppendDecimal(message, stream_index);
    Disconnect(ErrorT<ErrorCode>(ErrorCode::PAYLOAD, std::move(message)));
    return;
  }
  // The caller's buffer is moved from here, so it cannot be reused after OnReceive returns.
  auto unpacked =
      packer_.Unpack(std::move(buffer), stream_index, static_cast<StreamPacker::PayloadType>(type));
  if (unpacked.HasError()) [[unlikely]] {
    Disconnect(unpacked.Error());
    return;
  }
  // Every message is offered; only the first error given to Disconnect counts.
  std::move(unpacked.Value()).TakeEach(
      [this](Buffer&& message) { DisconnectOnError(window_.Receive(std::move(message))); });
}

// Oversized messages disconnect before anything is packed. For example, routing key 10 at level 4
// goes on stream 2, so messages that share a key always share a stream and keep their order.
bool TcpProtocol::Send(const connection::ProtocolMessage& message) {
  const std::uint64_t size = message.payload.size();
  if (size > max_message_size_) [[unlikely]] {
    Disconnect(MessageTooLargeError(size, max_message_size_));
    return false;
  }
  const std::uint64_t stream = message.routing_key % multiplex_level_;
  // A zero delay packs and flushes each message in one call, so the timer path is never used.
  const bool at_once = flush_delay_ms_ == 0;
  const bool sent = window_.TrySend(
      message.payload, [&](std::span<const unsigned char> header, std::span<const unsigned char> body) {
        DisconnectOnError(at_once ? packer_.PackAndFlush(stream, header, body, NowNs())
                                  : packer_.Pack(stream, header, body, NowNs()));
      });
  // When TrySend reports false, Send returns false with no flush and no timer change.
  if (!sent) return false;
  if (at_once) return true;
  // Size-triggered flush: with a 1048576-byte remote window, the threshold passed is 262144 bytes.
  if (const std::optional<std::uint64_t> fullest = packer_.StreamToFlush(remote_window_bytes_ / 4)) {
    FlushStream(*fullest);
  }
  // The timer is scheduled once per pending period; later Sends leave it alone until Tick clears
  // or rearms it.
  if (!flush_timer_armed_ && packer_.EarliestPendingTime()) {
    flush_timer_armed_ = true;
    ScheduleUpdate(flush_delay_ms_);
  }
  return true;
}

void TcpProtocol::Flush() { DisconnectOnError(packer_.FlushAll()); }

// A stream is flushed only when its oldest message has waited strictly longer than the delay. For
// example, with a delay of 5 ms, a first message at t and now at t+6 ms, the stream is flushed.
// The index into PendingStreams is used as the stream number.
void TcpProtocol::Tick() {
  const std::int64_t now = NowNs();
  const std::int64_t delay_ns = std::int64_t{flush_delay_ms_} * kNanosPerMilli;
  const std::span<const StreamPacker::StreamPending> streams = packer_.PendingStreams();
  for (std::uint64_t i = 0; i < streams.size(); ++i) {
    const std::optional<std::int64_t> first = streams[i].first_message_time_ns;
    if (first && *first + delay_ns < now) FlushStream(i);
  }
  if (const std::optional<std::int64_t> earliest = packer_.EarliestPendingTime()) {
    flush_timer_armed_ = true;
    // The rearm waits for the earliest message still pending to come due. Its first time plus the
    // delay, minus now, is truncated to whole milliseconds: 5 ms delay with the message 2.4 ms old
    // gives 2.
    ScheduleUpdate(static_cast<std::uint64_t>((delay_ns + *earliest - now) / kNanosPerMilli));
  } else {
    // Clearing the flag lets the next Send that leaves data pending arm the timer again.
    flush_timer_armed_ = false;
  }
}

std::optional<connection::ConnectionProtocol::Buffer> TcpProtocol::PopReceived() {
  // The callback receives each window-update header the window wants sent while messages are
  // popped.
  return window_.Pop([this](std::span<const unsigned char> header) {
    // Window updates leave at once on stream 0, with whatever it held.
    (void)packer_.Pack(0, header, {}, NowNs());
    FlushStream(0);
  });
}

}  // namespace shunt::protocol
