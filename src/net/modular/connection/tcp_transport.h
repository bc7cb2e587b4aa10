#pragma once
// A transport over one connection of a TCP shard. The shard keeps the
// connection until the transport releases it (destructor), and makes no
// callback for it afterwards. Threads as for every Transport.

#include <cstdint>

#include "net/modular/connection/tcp_shard.h"
#include "net/modular/connection/transport.h"

namespace shunt::connection {

// The socket buffer sizes that the negotiated receive windows give one side:
// send = the peer's window, receive = this side's own.
struct SocketBufferSizes {
  std::uint32_t send_bytes;
  std::uint32_t receive_bytes;

  friend bool operator==(const SocketBufferSizes&, const SocketBufferSizes&) = default;
};
// Both windows are 262144 bytes when the settings carry no flow control.
SocketBufferSizes FlowControlBufferSizes(bool is_server, const ProtocolSettings& settings);

class TcpTransport : public Transport {
 public:
  static constexpr std::uint64_t kMaxPayloadSize = 0x200000;

  explicit TcpTransport(TcpShardConnection* connection) : connection_(connection) {}
  // Releases the connection to the shard.
  ~TcpTransport() override { connection_->Release(); }
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  // The connection's address.
  std::uint64_t Id() override { return reinterpret_cast<std::uintptr_t>(connection_); }
  // "TCP " and the local addresses of the connection's streams.
  usl::string Describe() override;
  std::uint64_t MaxPayloadSize() override { return kMaxPayloadSize; }
  bool IsReliable() override { return true; }
  bool Activate() override { return connection_->Activate(); }
  // The shard ends the connection at its next pass (LOCAL_SHUTDOWN).
  void Cancel() override { connection_->Cancel(); }
  // Sets every stream's socket buffers from the negotiated receive windows.
  void ApplyFlowControl(bool is_server, const ProtocolSettings& settings) override;
  // On stream index mod the stream count.
  void Send(Payload payload, std::uint64_t stream_index) override {
    connection_->Send(payload, stream_index);
  }
  // The parts go to the socket without being joined (under TLS they are).
  void SendParts(std::span<const std::span<const unsigned char>> parts,
                 std::uint64_t stream_index) override {
    connection_->SendParts(parts, stream_index);
  }

  TcpShardConnection* connection() const { return connection_; }

 private:
  TcpShardConnection* const connection_;
};

}  // namespace shunt::connection
