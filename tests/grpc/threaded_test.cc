// Connecting by host name resolves on a resolver thread while Connect waits.

#include <gtest/gtest.h>

#include "grpc/channel.h"
#include "grpc/transport.h"
#include "net/core/resolve.h"

namespace {

namespace netcore = shunt::netcore;

TEST(GrpcThreaded, ConnectsByHostName) {
  netcore::TcpSocket listener = netcore::TcpSocket::Create(netcore::AddressFamily::IPv4).Value();
  ASSERT_TRUE(listener.Bind(netcore::Resolve(netcore::AddressFamily::IPv4, "127.0.0.1", 0, 1000).Value().front()));
  ASSERT_TRUE(listener.Listen(4));
  const std::uint16_t port = listener.LocalAddress().Value().Port();
  auto channel = ngrpc::ProtocolChannel::Connect("localhost", port, ngrpc::MakeTcpTransport(5000));
  ASSERT_TRUE(channel) << channel.Error().message;
  EXPECT_EQ(channel.Value()->CallCount(), 0u);
}

}  // namespace
