#pragma once
// The KCP connection protocol: the protocol of a connection over a datagram
// transport that may lose, duplicate or reorder. Messages go onto KCP
// streams by routing key (reliable and ordered per stream), with flow
// control through a ReceiveWindow, per-stream batching and optional
// compression through a StreamPacker, chunking of large payloads, packing
// of the streams' KCP datagrams into transport datagrams (optionally
// compressed) and optional forward error correction of those.
//
// The negotiated KCP version decides the framing: versions 0 and 1 add a
// control stream (level + 1 streams) and an untyped packer, version 1 packs
// the transport datagrams (compressed in a direction that has compression
// settings), version 2 types every packed payload with a leading byte.
// Stream 0 carries the standalone window updates in every version. KCP runs
// only in the flushes: per message with an update interval of 0, else every
// update interval (and at once for the fullest stream once the packer holds
// a quarter of the peer's window).
//
// Owned by its ConnectionImpl; every call comes with the connection's mutex
// held, and the protocol has no lock of its own.

#include <cstdint>
#include <optional>

#include "net/modular/connection/connection_protocol.h"
#include "net/modular/connection/protocol_settings.h"
#include "net/modular/protocol/fec_codec.h"
#include "net/modular/protocol/kcp_fragmentation.h"
#include "net/modular/protocol/kcp_packetizer.h"
#include "net/modular/protocol/kcp_stream_multiplexer.h"
#include "net/modular/protocol/passkey.h"
#include "net/modular/protocol/receive_window.h"
#include "net/modular/protocol/stream_packer.h"

namespace shunt::protocol {

// Forward error correction of the transport datagrams: an encoder for what
// this side sends and a decoder for what it receives, each present when that
// direction has erasure-codec settings; without one, datagrams pass as they
// are.
class KcpFecHolder {
 public:
  using VoidResult = Result<result_detail::PlaceholderT, ErrorCode>;

  // INVALID_ARGUMENT with the codec's message (the encoder's first).
  static Result<KcpFecHolder, ErrorCode> Create(const std::optional<ErasureCodecSettings>& encoder,
                                                const std::optional<ErasureCodecSettings>& decoder,
                                                InternalMetrics& metrics);

  // PAYLOAD with the codec's message.
  VoidResult Encode(FecBuffer& datagram, const FecOutput& output);
  VoidResult Decode(FecBuffer& datagram, const FecPayloadOutput& output);
  // What encoding adds to each datagram.
  std::uint64_t Overhead() const { return encoder_ ? FecEncoder::Overhead() : 0; }
  bool has_decoder() const { return decoder_.has_value(); }

 private:
  std::optional<FecEncoder> encoder_;
  std::optional<FecDecoder> decoder_;
};

class KcpProtocol : public connection::ConnectionProtocol, public passkey_enabled<KcpProtocol> {
 public:
  // Builds the protocol for this side (the owner's IsServer) from settings
  // that carry kcp_settings. Errors: INVALID_ARGUMENT "invalid receive
  // window size" for a window that rounds to 0, the FEC holder's and the
  // multiplexer's creation errors.
  static connection::ConnectionProtocolResult Create(connection::ConnectionOwnerLink owner,
                                                     const ProtocolSettings& settings,
                                                     const ProtocolSupport& support);

  KcpProtocol(passkey, connection::ConnectionOwnerLink owner, const KcpDirectionSettings& direction,
              std::uint32_t remote_window, std::uint32_t max_message_size);
  ~KcpProtocol() override;

  void OnReceive(Buffer& buffer, std::uint64_t stream_index, connection::PayloadType type) override;
  bool Send(const connection::ProtocolMessage& message) override;
  void Flush() override;
  void Tick() override;
  std::uint64_t ReceivedCount() override { return window_->ReceivedCount(); }
  std::optional<Buffer> PopReceived() override;

  const KcpStreamMultiplexer& multiplexer() const { return *multiplexer_; }

 private:
  // Creates the parts, in the order each needs the one before.
  Result<result_detail::PlaceholderT, ErrorCode> Init(const ProtocolSettings& settings,
                                                      const ProtocolSupport& support,
                                                      const KcpDirectionSettings& direction,
                                                      std::uint32_t local_window);
  void OnPacked(Buffer payload, std::uint64_t stream, StreamPacker::PayloadType type);
  void OnPacket(Buffer datagram);
  void OnStreamData(Buffer message, std::uint64_t stream);
  void FlushStream(std::uint64_t stream);
  void DisconnectOnError(const Result<result_detail::PlaceholderT, ErrorCode>& result);

  // Declared so that destruction runs FEC, packetizer, multiplexer,
  // fragmentation, packer, window.
  std::optional<ReceiveWindow> window_;
  std::optional<StreamPacker> packer_;
  std::optional<KcpFragmentation> fragmentation_;
  usl::UniquePtr<KcpStreamMultiplexer> multiplexer_;
  std::optional<KcpPacketizer> packetizer_;
  std::optional<KcpFecHolder> fec_;
  bool typed_ = false;
  // The stream count (at least 1), and its divider for the routing keys that
  // are not stream indices already.
  std::uint64_t stream_count_ = 1;
  libdivide::libdivide_u64_t stream_divider_ = libdivide::libdivide_u64_gen(1);
  std::uint64_t update_interval_ms_;
  std::int64_t last_flush_time_ns_ = 0;
  std::uint32_t remote_window_bytes_;
  std::uint32_t max_message_size_;
};

}  // namespace shunt::protocol
