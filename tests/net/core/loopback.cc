/*
 * Implements the loopback helpers that the socket tests share. It probes IPv6 support once,
 * resolves the loopback literal of a family, and builds listening, bound and connected sockets on
 * port 0 so the system picks free ports. It also reads from a TCP socket with a deadline. The
 * helpers record failures with EXPECT rather than ASSERT, so they still return a value to the
 * calling test.
 */
#include "net/core/loopback.h"

#include "foundation/clock.h"

namespace loopback {

bool HasIPv6() {
  // The function-local static runs the probe at most once per process. It creates an IPv6 UDP
  // socket and binds ::1 on port 0, and any failure along the way gives false.
  static const bool has = [] {
    auto socket = UdpSocket::Create(AddressFamily::IPv6);
    if (!socket) return false;
    auto address = shunt::netcore::Resolve(AddressFamily::IPv6, "::1", 0, 0);
    return address && static_cast<bool>(socket.Value().Bind(address.Value().front()));
  }();
  return has;
}

Address LoopbackAddress(AddressFamily family, std::uint16_t port) {
  // A numeric literal is resolved on the calling thread, so a timeout of 0 does not make this
  // fail.
  auto resolved = shunt::netcore::Resolve(
      family, family == AddressFamily::IPv6 ? "::1" : "127.0.0.1", port, 0);
  EXPECT_TRUE(resolved) << resolved.Error().message;
  return resolved.Value().front();
}

TcpSocket Listener(AddressFamily family) {
  auto socket = TcpSocket::Create(family);
  EXPECT_TRUE(socket);
  TcpSocket listener = std::move(socket).Value();
  // Binding port 0 lets the system choose a free port, which ConnectedPair later reads back
  // through LocalAddress.
  EXPECT_TRUE(listener.Bind(LoopbackAddress(family, 0)));
  EXPECT_TRUE(listener.Listen(0));
  return listener;
}

UdpSocket BoundUdp(AddressFamily family) {
  auto socket = UdpSocket::Create(family);
  EXPECT_TRUE(socket);
  UdpSocket udp = std::move(socket).Value();
  EXPECT_TRUE(udp.Bind(LoopbackAddress(family, 0)));
  return udp;
}

TcpPair ConnectedPair(AddressFamily family) {
  TcpSocket listener = Listener(family);
  // The client is created directly, while the server side stays a default TcpSocket until Accept
  // fills it.
  TcpPair pair{std::move(TcpSocket::Create(family)).Value(), TcpSocket()};
  // Connect and Accept each allow 5000 ms. The listener is destroyed on return, and only the
  // accepted socket is kept.
  auto connected = pair.client.Connect(listener.LocalAddress().Value(), 5000);
  EXPECT_TRUE(connected) << connected.Error().message;
  auto accepted = listener.Accept(5000);
  EXPECT_TRUE(accepted) << accepted.Error().message;
  pair.server = std::move(accepted).Value();
  return pair;
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string ReceiveUpTo(TcpSocket& socket, std::size_t size) {
  (void)socket.SetBlockingMode(shunt::netcore::BlockingMode::NonBlocking);
  std::string received;
  std::vector<std::uint8_t> chunk(4096);
  // Reading stops once size bytes have arrived or 2000 ms have passed, whichever comes first, so a
  // short result means the deadline ran out.
  const std::uint64_t end = SteadyNowMs() + 2000;
  while (received.size() < size && SteadyNowMs() < end) {
    // A failed Receive, such as one that would block, is skipped, and the loop tries again until
    // the deadline.
    auto got = socket.Receive(chunk);
    if (got) received.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got.Value()));
  }
  return received;
}

// Both families are always returned, and an IPv6 case skips itself through SKIP_WITHOUT_FAMILY
// when HasIPv6 is false.
std::vector<AddressFamily> Families() { return {AddressFamily::IPv4, AddressFamily::IPv6}; }

std::string FamilyName(const testing::TestParamInfo<AddressFamily>& info) {
  // Gives each parameterized case a readable suffix, IPv4 or IPv6.
  return info.param == AddressFamily::IPv6 ? "IPv6" : "IPv4";
}

}  // namespace loopback
