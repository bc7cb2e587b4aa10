// The plain TCP transport over loopback.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "grpc/transport.h"
#include "net/core/address.h"
#include "net/core/resolve.h"
#include "net/core/socket.h"

namespace {

namespace netcore = shunt::netcore;
using ngrpc::ErrorCode;

// A listening loopback socket; Accept hands out the next connection.
struct Listener {
  netcore::TcpSocket socket = netcore::TcpSocket::Create(netcore::AddressFamily::IPv4).Value();
  std::uint16_t port = 0;
  Listener() {
    // Binding to port 0 lets the system pick a free loopback port; the constructor reads the
    // chosen one back into port, which each test connects to.
    EXPECT_TRUE(socket.Bind(netcore::Resolve(netcore::AddressFamily::IPv4, "127.0.0.1", 0, 1000).Value().front()));
    EXPECT_TRUE(socket.Listen(8));
    port = socket.LocalAddress().Value().Port();
  }
  // Waits for the next pending connection with a timeout of 5000 passed to the socket, and unwraps
  // the result.
  netcore::TcpSocket Accept() { return socket.Accept(5000).Value(); }
};

// Returns a port that was bound a moment ago but has no listener: the Listener is destroyed on
// return, so a connect to it is refused.
std::uint16_t ClosedPort() {
  Listener listener;
  return listener.port;  // closed when the listener goes
}

TEST(TcpTransport, ConnectsReadsWritesAndShutsDown) {
  Listener listener;
  ngrpc::TransportCallbacks transport = ngrpc::MakeTcpTransport(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(transport.scheme(), "http");
  EXPECT_TRUE(transport.shutdown());  // never connected: nothing to do
  ASSERT_TRUE(transport.connect("127.0.0.1", listener.port, {}));
  netcore::TcpSocket peer = listener.Accept();

  std::uint8_t buffer[16];
  // Nothing has been sent yet, so the read reports TRANSPORT_WOULD_BLOCK instead of waiting: reads
  // on this transport do not block.
  ngrpc::GrpcResult<std::uint64_t> nothing = transport.read(buffer, sizeof buffer);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.Error().code, ErrorCode::TRANSPORT_WOULD_BLOCK);
  // A zero-length read succeeds with 0 even though no data is pending.
  EXPECT_EQ(transport.read(buffer, 0).Value(), 0u);

  const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(transport.write(hello, 5).Value(), 5u);
  std::uint8_t received[5];
  // The peer sends five bytes and then receives the five the transport wrote, confirming the write
  // arrived whole.
  ASSERT_TRUE(peer.SendFully(std::span<const std::uint8_t>(hello, 5)));
  ASSERT_EQ(peer.Receive(std::span(received, 5)).Value(), 5u);
  // The peer's bytes may not be readable yet: poll up to 1000 times, 1 ms apart; the first
  // successful read must carry all 5 bytes, since the 16-byte buffer has room for them.
  for (int spin = 0; spin < 1000; ++spin) {
    ngrpc::GrpcResult<std::uint64_t> read = transport.read(buffer, sizeof buffer);
    if (read) {
      EXPECT_EQ(read.Value(), 5u);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  peer = netcore::TcpSocket();  // the peer closes
  ngrpc::GrpcResult<std::uint64_t> closed = transport.read(buffer, sizeof buffer);
  // Keep reading while the result is still would-block, for about a second at most, until the end
  // of stream becomes visible.
  for (int spin = 0; spin < 1000 && !closed && closed.Error().code == ErrorCode::TRANSPORT_WOULD_BLOCK; ++spin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    closed = transport.read(buffer, sizeof buffer);
  }
  ASSERT_FALSE(closed);
  // An orderly close by the peer maps to TRANSPORT_CLOSED with this fixed message, not to
  // would-block or a general failure.
  EXPECT_EQ(closed.Error().code, ErrorCode::TRANSPORT_CLOSED);
  EXPECT_EQ(closed.Error().message, "connection closed by remote peer");
  EXPECT_TRUE(transport.shutdown());
}

TEST(TcpTransport, ConnectFailuresCarryTheirContext) {
  ngrpc::TransportCallbacks transport = ngrpc::MakeTcpTransport(2000);
  const std::uint16_t port = ClosedPort();
  ngrpc::GrpcResult<> refused = transport.connect("127.0.0.1", port, {});
  ASSERT_FALSE(refused);
  // rfind(prefix, 0) == 0 checks that the message starts with the prefix; the cause after it is
  // left unchecked.
  EXPECT_EQ(refused.Error().message.rfind("failed to connect TCP socket: ", 0), 0u) << refused.Error().message;

  // The IPv6 loopback fails at the resolve step rather than at connect, and the message names host
  // and port joined by a colon before the cause.
  ngrpc::GrpcResult<> ipv6 = transport.connect("::1", port, {});
  ASSERT_FALSE(ipv6);
  const std::string expected = "failed to resolve address ::1:" + std::to_string(port) + ": ";
  EXPECT_EQ(ipv6.Error().message.rfind(expected, 0), 0u) << ipv6.Error().message;
}

// A failed connect on an already connected transport leaves the first socket in place: a byte
// written after the failure still reaches the first peer.
TEST(TcpTransport, FailedReconnectKeepsTheConnectedSocket) {
  Listener listener;
  ngrpc::TransportCallbacks transport = ngrpc::MakeTcpTransport(2000);
  ASSERT_TRUE(transport.connect("127.0.0.1", listener.port, {}));
  netcore::TcpSocket peer = listener.Accept();
  ASSERT_FALSE(transport.connect("127.0.0.1", ClosedPort(), {}));
  const std::uint8_t byte[] = {42};
  ASSERT_EQ(transport.write(byte, 1).Value(), 1u);
  std::uint8_t received[1] = {0};
  ASSERT_EQ(peer.Receive(std::span(received, 1)).Value(), 1u);
  EXPECT_EQ(received[0], 42);
}

TEST(TcpTransport, NetcoreCodesMapToTransportCodes) {
  using N = netcore::ErrorCode;
  // WOULD_BLOCK, CONNECTION_CLOSED and TIMED_OUT each get their own transport code, while ADDRESS
  // and UNREACHABLE both become TRANSPORT_UNAVAILABLE; the five codes in the loop below fall back
  // to TRANSPORT_FAILED.
  EXPECT_EQ(ngrpc::NetcoreErrorToErrorCode(N::WOULD_BLOCK), ErrorCode::TRANSPORT_WOULD_BLOCK);
  EXPECT_EQ(ngrpc::NetcoreErrorToErrorCode(N::CONNECTION_CLOSED), ErrorCode::TRANSPORT_CLOSED);
  EXPECT_EQ(ngrpc::NetcoreErrorToErrorCode(N::ADDRESS), ErrorCode::TRANSPORT_UNAVAILABLE);
  EXPECT_EQ(ngrpc::NetcoreErrorToErrorCode(N::UNREACHABLE), ErrorCode::TRANSPORT_UNAVAILABLE);
  EXPECT_EQ(ngrpc::NetcoreErrorToErrorCode(N::TIMED_OUT), ErrorCode::TRANSPORT_TIMED_OUT);
  for (N code : {N::MESSAGE_SIZE, N::INVALID, N::UNKNOWN, N::CONNECT_FAILED, N::SHUTDOWN})
    EXPECT_EQ(ngrpc::NetcoreErrorToErrorCode(code), ErrorCode::TRANSPORT_FAILED);
}

}  // namespace
