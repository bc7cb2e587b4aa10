#pragma once
// The TCP connection protocol: the protocol of a connection over a TCP
// shard, whose transport already delivers every payload reliably and in
// order on each stream. On top of it this protocol multiplexes messages onto
// the negotiated number of streams by routing key, keeps flow control with a
// ReceiveWindow, batches (and optionally compresses) each stream's messages
// with a StreamPacker, flushes a stream once its oldest message waited the
// flush delay or the streams together hold a quarter of the peer's window,
// and bounds the message size.
//
// Each message travels as one packer message: its flow-control header, then
// its bytes; the packer's payload type is the connection's payload type and
// the stream index its routing key. Owned by its ConnectionImpl; every call
// comes with the connection's mutex held, and the protocol has no lock of
// its own.

#include <cstdint>
#include <optional>

#include "net/modular/connection/connection_protocol.h"
#include "net/modular/connection/protocol_settings.h"
#include "net/modular/protocol/passkey.h"
#include "net/modular/protocol/receive_window.h"
#include "net/modular/protocol/stream_packer.h"

namespace shunt::protocol {

class TcpProtocol : public connection::ConnectionProtocol,
                          public passkey_enabled<TcpProtocol> {
 public:
  // Builds the protocol for this side of the connection (the owner's
  // IsServer) from the negotiated settings, which must carry tcp_settings.
  // Refuses with INVALID_ARGUMENT a receive window that rounds to 0 ("invalid
  // receive window size") and a multiplex level of 0 ("invalid TCP multiplex
  // level"). Logs the settings line (Debug, category 64).
  static connection::ConnectionProtocolResult Create(connection::ConnectionOwnerLink owner,
                                                     const ProtocolSettings& settings,
                                                     const ProtocolSupport& support);

  TcpProtocol(passkey, connection::ConnectionOwnerLink owner, const ProtocolSettings& settings,
              const ProtocolSupport& support, std::uint8_t multiplex_level,
              std::uint32_t flush_delay_ms, std::uint32_t local_window,
              std::uint32_t remote_window);
  ~TcpProtocol() override;

  void OnReceive(Buffer& buffer, std::uint64_t stream_index, connection::PayloadType type) override;
  bool Send(const connection::ProtocolMessage& message) override;
  void Flush() override;
  void Tick() override;
  std::uint64_t ReceivedCount() override { return window_.ReceivedCount(); }
  std::optional<Buffer> PopReceived() override;

 private:
  void OnPacked(Buffer payload, std::uint64_t stream, StreamPacker::PayloadType type);
  void FlushStream(std::uint64_t stream);
  void DisconnectOnError(const Result<result_detail::PlaceholderT, ErrorCode>& result);

  std::uint8_t multiplex_level_;
  ReceiveWindow window_;
  StreamPacker packer_;  // destroyed before the window
  std::uint32_t remote_window_bytes_;
  std::uint32_t flush_delay_ms_;
  std::uint32_t max_message_size_;
  bool flush_timer_armed_ = false;
};

}  // namespace shunt::protocol
