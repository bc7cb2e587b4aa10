// Connecting by host name resolves on a resolver thread while Connect waits;
// the root certificate list is built once by concurrent first callers.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "grpc/channel.h"
#include "grpc/root_certificates.h"
#include "grpc/transport.h"
#include "net/core/resolve.h"

namespace {

namespace netcore = shunt::netcore;

// The listener only listens; Connect by the name "localhost" must still resolve and reach this
// port, and the new channel starts with no calls.
TEST(GrpcThreaded, ConnectsByHostName) {
  netcore::TcpSocket listener = netcore::TcpSocket::Create(netcore::AddressFamily::IPv4).Value();
  ASSERT_TRUE(listener.Bind(netcore::Resolve(netcore::AddressFamily::IPv4, "127.0.0.1", 0, 1000).Value().front()));
  ASSERT_TRUE(listener.Listen(4));
  const std::uint16_t port = listener.LocalAddress().Value().Port();
  auto channel = ngrpc::ProtocolChannel::Connect("localhost", port, ngrpc::MakeTcpTransport(5000));
  ASSERT_TRUE(channel) << channel.Error().message;
  EXPECT_EQ(channel.Value()->CallCount(), 0u);
}

TEST(GrpcThreaded, ConcurrentFirstCallersShareOneRootCertificateList) {
  constexpr int kThreads = 8;
  std::vector<const ngrpc::StringList*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&seen, i] { seen[i] = &ngrpc::GetRootCertificates(); });
  for (std::thread& thread : threads) thread.join();
  for (const ngrpc::StringList* list : seen) {
    // Every thread must get the same address as the first, so the list is built once; its first
    // entry must equal the library's exported root constant.
    EXPECT_EQ(list, seen.front());
    EXPECT_EQ(list->front(), ngrpc::kSolvenmarkRootCertificate);
  }
}

}  // namespace
