/*
 * Derives each side's socket buffer sizes from the negotiated receive windows, applies them to the
 * shard connection, and builds the transport's log text from the connection's local addresses.
 */
#include "net/modular/connection/tcp_transport.h"

#include "net/modular/connection/protocol_settings.h"

namespace shunt::connection {
namespace {

constexpr std::uint32_t kDefaultWindowBytes = 0x40000;

}  // namespace

SocketBufferSizes FlowControlBufferSizes(bool is_server, const ProtocolSettings& settings) {
  std::uint32_t client_window = kDefaultWindowBytes;
  std::uint32_t server_window = kDefaultWindowBytes;
  if (settings.flow_control) {
    client_window = settings.flow_control->client_receive_window_size_bytes;
    server_window = settings.flow_control->server_receive_window_size_bytes;
  }
  // Each side sends into the peer's window and receives into its own: with a client window of
  // 65536 and a server window of 131072, a server gets {65536, 131072} and a client {131072,
  // 65536}.
  return is_server ? SocketBufferSizes{client_window, server_window}
                   : SocketBufferSizes{server_window, client_window};
}

usl::string TcpTransport::Describe() {
  usl::string text = "TCP ";
  text += connection_->LocalAddresses();
  return text;
}

void TcpTransport::ApplyFlowControl(bool is_server, const ProtocolSettings& settings) {
  const SocketBufferSizes sizes = FlowControlBufferSizes(is_server, settings);
  connection_->SetSocketBufferSizes(sizes.send_bytes, sizes.receive_bytes);
}

}  // namespace shunt::connection
