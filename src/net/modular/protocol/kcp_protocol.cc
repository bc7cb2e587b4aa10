/*
 * Joins the KCP protocol's parts into one send path and one receive path. On sending, Send picks a
 * stream, the receive window frames the message and the packer batches it. OnPacked types and
 * fragments the packed payloads for the multiplexer, whose KCP datagrams pass through the
 * packetizer to OnPacket, the optional FEC encoder and the transport. Receiving runs the other
 * way: OnReceive goes through the FEC decoder to the multiplexer, and OnStreamData defragments,
 * unpacks and feeds the window, from which PopReceived takes messages. Init builds the parts in
 * order because each is handed the one before, and Tick and Flush drive KCP on the update
 * interval.
 */
#include "net/modular/protocol/kcp_protocol.h"

#include <zstd.h>

#include "foundation/clock.h"
#include "net/modular/connection/connection_impl.h"
#include "net/modular/protocol/decimal_text.h"
#include "net/modular/protocol/message_size.h"
#include "net/modular/protocol/flow_control.h"

namespace shunt::protocol {
namespace {

using VoidResult = Result<result_detail::PlaceholderT, ErrorCode>;
using Mode = KcpPacketizer::Mode;

constexpr std::int64_t kNanosPerMilli = 1000000;

std::int64_t NowNs() { return static_cast<std::int64_t>(SteadyNowNs()); }

// The packetizer packs from version 1 on, except at version 2.
Mode PacketizerMode(std::uint8_t version, const std::optional<CompressionSettings>& compression) {
  // Masking bit 1 maps version 2 to 0, so versions 0 and 2 give kSingle and every other version
  // packs.
  if ((version & 0xFD) == 0) return Mode::kSingle;
  return compression ? Mode::kCompressed : Mode::kPacked;
}

}  // namespace

// The encoder is built first. Its error is returned before the decoder is tried.
Result<KcpFecHolder, ErrorCode> KcpFecHolder::Create(
    const std::optional<ErasureCodecSettings>& encoder,
    const std::optional<ErasureCodecSettings>& decoder, InternalMetrics& metrics) {
  KcpFecHolder holder;
  if (encoder) {
    auto created = FecEncoder::Create({encoder->original_packets, encoder->recovery_packets});
    if (created.HasError()) {
      return ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT, created.Error().message);
    }
    holder.encoder_.emplace(std::move(created).Value());
  }
  if (decoder) {
    auto created = FecDecoder::Create(
        {decoder->original_packets, decoder->recovery_packets, decoder->window_size},
        std::span<MetricInstance>(metrics.data(), metrics.size()));
    if (created.HasError()) {
      return ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT, created.Error().message);
    }
    holder.decoder_.emplace(std::move(created).Value());
  }
  return holder;
}

namespace {

// Codec errors keep their message and become PAYLOAD.
VoidResult CodecResult(Result<> result) {
  if (result.HasError()) [[unlikely]] {
    return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, result.Error().message);
  }
  return {};
}

}  // namespace

VoidResult KcpFecHolder::Encode(FecBuffer& datagram, const FecOutput& output) {
  if (!encoder_) {
    // Without an encoder, the datagram goes to output unchanged.
    output(datagram);
    return {};
  }
  return CodecResult(encoder_->Encode(datagram, output));
}

VoidResult KcpFecHolder::Decode(FecBuffer& datagram, const FecPayloadOutput& output) {
  if (!decoder_) {
    output(datagram.span());
    return {};
  }
  return CodecResult(decoder_->Decode(datagram, output));
}

connection::ConnectionProtocolResult KcpProtocol::Create(connection::ConnectionOwnerLink owner,
                                                         const ProtocolSettings& settings,
                                                         const ProtocolSupport& support) {
  // Each side takes its own half of kcp_settings. Without kcp_settings, the defaults apply.
  const bool is_server = (*owner)->is_server();
  const KcpDirectionSettings direction =
      settings.kcp_settings
          ? (is_server ? settings.kcp_settings->server : settings.kcp_settings->client)
          : KcpDirectionSettings{};
  // local is the window this side grants and remote is the peer's window. A selection error ends
  // creation.
  auto windows = SelectReceiveWindowSizes(settings, is_server);
  if (windows.HasError()) return windows.Error();
  const std::uint32_t local_window = windows.Value().local;
  const std::uint32_t remote_window = windows.Value().remote;
  auto protocol = usl::MakeUnique<KcpProtocol>(passkey(), owner, direction, remote_window,
                                               support.max_message_size_bytes);
  // Init runs on the heap object, so the callbacks that capture this stay valid after the pointer
  // moves into the result.
  VoidResult initialised = protocol->Init(settings, support, direction, local_window);
  if (initialised.HasError()) return initialised.Error();
  return connection::ConnectionProtocolPtr(std::move(protocol));
}

KcpProtocol::KcpProtocol(passkey, connection::ConnectionOwnerLink owner,
                         const KcpDirectionSettings& direction, std::uint32_t remote_window,
                         std::uint32_t max_message_size)
    : ConnectionProtocol(owner),
      update_interval_ms_(direction.update_interval_ms),
      remote_window_bytes_(remote_window),
      max_message_size_(max_message_size) {}

KcpProtocol::~KcpProtocol() = default;

VoidResult KcpProtocol::Init(const ProtocolSettings& settings, const ProtocolSupport& support,
                             const KcpDirectionSettings& direction, std::uint32_t local_window) {
  const bool is_server = IsServer();
  // The server sends downstream and receives upstream; the client does the reverse. The same
  // choice is made for compression below.
  const auto& send_fec = is_server ? settings.erasure_codec_downstream : settings.erasure_codec_upstream;
  const auto& receive_fec =
      is_server ? settings.erasure_codec_upstream : settings.erasure_codec_downstream;
  const auto& send_compression =
      is_server ? settings.compression_downstream : settings.compression_upstream;
  const auto& receive_compression =
      is_server ? settings.compression_upstream : settings.compression_downstream;
  const std::uint8_t version = support.supported_kcp_version;

  std::uint64_t budget = MaxPayloadSize();
  if (send_fec || receive_fec) {
    auto created = KcpFecHolder::Create(send_fec, receive_fec, Metrics());
    if (created.HasError()) return created.Error();
    fec_.emplace(std::move(created).Value());
    // The budget is reduced by the encoder's overhead and clamped at 0 rather than wrapping.
    budget = budget > fec_->Overhead() ? budget - fec_->Overhead() : 0;
  }
  // The receive mode comes from the compression of the direction this side receives, so it matches
  // the peer's send mode.
  packetizer_.emplace(PacketizerMode(version, receive_compression),
                      PacketizerMode(version, send_compression), Metrics(), budget,
                      max_message_size_, [this](Buffer datagram) { OnPacket(std::move(datagram)); });
  const std::uint64_t flag = packetizer_->CompressedFlagSize();
  // KCP's MTU leaves room for the flag byte, so one KCP datagram plus the flag fits the budget.
  const std::uint64_t mtu = budget > flag ? budget - flag : 0;
  auto multiplexer = KcpStreamMultiplexer::Create(
      version, direction, Metrics(), mtu, local_window, *packetizer_,
      [this](Buffer message, std::uint64_t stream) { OnStreamData(std::move(message), stream); },
      Logger());
  if (multiplexer.HasError()) return multiplexer.Error();
  multiplexer_ = std::move(multiplexer).Value();
  const std::uint64_t streams = multiplexer_->StreamCount();
  stream_count_ = streams;
  // This divider serves Send's reduction of routing keys to stream indices.
  stream_divider_ = libdivide::libdivide_u64_gen(streams);
  typed_ = version == 2;
  // The largest message arrives with its flow-control header and, typed,
  // its type byte; compressed, it may have grown by what zstd adds to data
  // that does not compress.
  const std::uint64_t largest_unit = std::uint64_t{max_message_size_} + kLongFlowControlHeaderSize;
  // With max_message_size M and flow-control header H, an untyped payload may reach M + H. A
  // typed, compressed payload may reach ZSTD_compressBound(M + H) + 1. The difference from M is
  // the defragmenters' allowance.
  const std::uint64_t largest_payload =
      (typed_ && receive_compression ? ZSTD_compressBound(largest_unit) : largest_unit) +
      (typed_ ? 1 : 0);
  // The chunk size is the largest message the multiplexer accepts.
  fragmentation_.emplace(multiplexer_->MaxMessageBytes(), max_message_size_,
                         largest_payload - max_message_size_, streams);
  // The packer is untyped for every version except 2.
  packer_.emplace(
      !typed_, support.supported_compression_version != 0, receive_compression,
      send_compression, Metrics(),
      [this](Buffer payload, std::uint64_t stream, StreamPacker::PayloadType type) {
        OnPacked(std::move(payload), stream, type);
      },
      streams, max_message_size_);
  window_.emplace(local_window, remote_window_bytes_, Metrics());
  // Starting the flush clock now makes the first Tick wait a full interval.
  last_flush_time_ns_ = NowNs();
  ScheduleUpdate(update_interval_ms_);
  return {};
}

void KcpProtocol::DisconnectOnError(const VoidResult& result) {
  if (result.HasError()) [[unlikely]] Disconnect(result.Error());
}

void KcpProtocol::OnPacked(Buffer payload, std::uint64_t stream, StreamPacker::PayloadType type) {
  // The type byte goes in before fragmentation, so it follows the count byte in the first chunk.
  if (typed_) *payload.extend_front(1) = static_cast<unsigned char>(type);
  auto fragments = fragmentation_->Fragment(std::move(payload), stream);
  if (fragments.HasError()) [[unlikely]] {
    Disconnect(fragments.Error());
    return;
  }
  // Every chunk goes onto the payload's own stream, which keeps them in order for the
  // defragmenter.
  DisconnectOnError(multiplexer_->Send(stream, fragments.Value().chunks));
}

void KcpProtocol::OnPacket(Buffer datagram) {
  if (!fec_) {
    // Without FEC, the datagram goes straight to the transport.
    SendToTransport(std::move(datagram), 0, 0);
    return;
  }
  DisconnectOnError(fec_->Encode(datagram, [this](FecBuffer& packet) {
    SendToTransport(std::move(packet), 0, 0);
  }));
}

void KcpProtocol::OnStreamData(Buffer message, std::uint64_t stream) {
  auto added = fragmentation_->Add(std::move(message), stream);
  if (added.HasError()) [[unlikely]] {
    // The defragmenter's error carries only a message, so it is wrapped as PAYLOAD.
    Disconnect(ErrorT<ErrorCode>(ErrorCode::PAYLOAD, added.Error().message));
    return;
  }
  // More chunks are still awaited.
  if (!added.Value()) return;
  auto unpacked = packer_->UnpackWithTypeByte(std::move(*added.Value()), stream);
  if (unpacked.HasError()) [[unlikely]] {
    Disconnect(unpacked.Error());
    return;
  }
  // Every message is offered; only the first error given to Disconnect counts.
  std::move(unpacked.Value()).TakeEach(
      [this](Buffer&& message) { DisconnectOnError(window_->Receive(std::move(message))); });
}

void KcpProtocol::FlushStream(std::uint64_t stream) {
  DisconnectOnError(packer_->FlushStream(stream));
  // KCP emits the packer's output only when the stream is updated, and the drain then sends
  // whatever the packetizer still holds.
  multiplexer_->UpdateStream(stream);
  DisconnectOnError(packetizer_->Drain());
}

void KcpProtocol::OnReceive(Buffer& buffer, std::uint64_t, connection::PayloadType) {
  // Datagrams that do not parse, name an unknown stream or fail inside KCP
  // are dropped: they may be stale, duplicated or forged.
  if (fec_ && fec_->has_decoder()) {
    // The decoder may hand over zero or more datagrams per received one. Only its own errors
    // disconnect.
    DisconnectOnError(fec_->Decode(buffer, [this](std::span<const unsigned char> datagram) {
      (void)multiplexer_->Input(datagram);
    }));
    return;
  }
  (void)multiplexer_->Input(buffer.span());
}

bool KcpProtocol::Send(const connection::ProtocolMessage& message) {
  const std::uint64_t size = message.payload.size();
  // Oversized messages disconnect instead of being sent.
  if (size > max_message_size_) [[unlikely]] {
    Disconnect(MessageTooLargeError(size, max_message_size_));
    return false;
  }
  // Most keys are stream indices already, which need no division; the
  // others are divided by a multiplication.
  const std::uint64_t key = message.routing_key;
  // Routing keys reduce modulo the stream count. Key 7 with 3 streams gives 7 − 2 × 3 = 1.
  const std::uint64_t stream =
      key < stream_count_ ? key : key - libdivide::libdivide_u64_do(key, &stream_divider_) * stream_count_;
  // The packer keeps the time of a stream's first waiting message only; the
  // clock is read when there is one to keep.
  const bool first_waiting =
      typed_ && !packer_->PendingStreams()[stream].first_message_time_ns.has_value();
  // Untyped packers and streams that already have a waiting message get 0.
  const std::int64_t now = first_waiting ? NowNs() : 0;
  // TrySend returns false when the peer's window has no room; this returns false without
  // disconnecting.
  const bool sent = window_->TrySend(
      message.payload,
      [&](std::span<const unsigned char> header, std::span<const unsigned char> body) {
        DisconnectOnError(packer_->Pack(stream, header, body, now));
      });
  if (!sent) return false;
  // With interval 0, each message is flushed through KCP at once.
  if (update_interval_ms_ == 0) {
    FlushStream(stream);
  } else if (const std::uint64_t threshold = remote_window_bytes_ / 4;
             packer_->TotalPendingBytes() >= threshold) {
    // StreamToFlush may name no stream, and then nothing is flushed.
    if (const std::optional<std::uint64_t> fullest = packer_->StreamToFlush(threshold)) {
      FlushStream(*fullest);
    }
  }
  return true;
}

void KcpProtocol::Flush() {
  DisconnectOnError(packer_->FlushAll());
  // One reading of the clock serves the blocks' flush and the flush time.
  const std::int64_t now = NowNs();
  // The blocks are updated with the time in milliseconds, cut to 32 bits.
  multiplexer_->UpdateAll(static_cast<std::uint32_t>(now / kNanosPerMilli));
  DisconnectOnError(packetizer_->Drain());
  last_flush_time_ns_ = now;
}

void KcpProtocol::Tick() {
  const std::int64_t now = NowNs();
  // The multiplexer ticks on every call, whether or not a flush is due.
  multiplexer_->Tick();
  const std::int64_t interval_ns = static_cast<std::int64_t>(update_interval_ms_) * kNanosPerMilli;
  std::uint64_t delay_ms = update_interval_ms_;
  // With a 10 ms interval and a flush 4 ms ago, the next update is scheduled in 6 ms. Otherwise
  // Flush runs and a full interval is scheduled.
  if (now - last_flush_time_ns_ < interval_ns) {
    delay_ms = static_cast<std::uint64_t>((last_flush_time_ns_ + interval_ns - now) / kNanosPerMilli);
  } else {
    Flush();
  }
  ScheduleUpdate(delay_ms);
}

std::optional<connection::ConnectionProtocol::Buffer> KcpProtocol::PopReceived() {
  // The window hands over a header whenever taking a message warrants a window update.
  return window_->Pop([this](std::span<const unsigned char> header) {
    // Window updates leave at once on stream 0.
    (void)packer_->Pack(0, header, {}, NowNs());
    FlushStream(0);
  });
}

}  // namespace shunt::protocol
