// Negotiation and the graceful shutdown through the in-memory pipe with 5%
// loss, 5% duplication and 5% reordering, over several seeds, with a fake
// clock: each side's callbacks come once each, and every record goes.

#include <gtest/gtest.h>

#include <string>

#include "net/modular/connection/connection_manager_fixture.h"
#include "support/fake_clock.h"

namespace {

using namespace connection_test;

// Runs a client and a server connection manager through a faulty datagram pipe under a fake clock,
// for seeds 1 to 8. Each round delivers to both endpoints, ticks both managers and advances the
// clock 10 ms. The test negotiates, shuts the client down gracefully, then checks that both
// managers dropped every record and that each side reported connected and then disconnected,
// exactly once each.
TEST(LossyDatagramManagers, NegotiateAndShutDownWithEachCallbackOnce) {
  for (std::uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE(seed);
    FakeClock clock;
    // Loss, duplication and reordering each at 5%, seeded so a failing seed replays the same way.
    DatagramPipe pipe(seed, DatagramPipe::Faults{0.05, 0.05, 0.05});
    auto registry_metrics = usl::MakeShared<InternalMetrics>();
    ServerConnectionRegistry registry(registry_metrics);
    const shunt::NegotiationLimits limits = TestLimits();
    DatagramSide client(pipe, MakeTestAddress("10.0.0.1", 1000), registry, nullptr);
    DatagramSide server(pipe, MakeTestAddress("10.0.0.2", 2000), registry, &limits);
    // Only the server accepts incoming connections.
    server.manager.SetAccepting(true, 10000);
    const auto step = [&](int rounds) {
      for (int i = 0; i < rounds; ++i) {
        client.endpoint.Deliver();
        server.endpoint.Deliver();
        client.endpoint.manager->Tick();
        server.endpoint.manager->Tick();
        clock.AdvanceMs(10);
      }
    };
    // The server's connection is registered under the token before the client connects with the
    // same token.
    auto server_connection =
        registry.Register(ServerParameters("token"), &server.callbacks(),
                          server.log.shared_logger(), usl::MakeShared<InternalMetrics>(), {});
    auto client_connection = client.Connect(ConnectRequestFor("token"), server.endpoint.layer.local());
    // Waits at most 3000 rounds, 30 s of fake time, for the client's first event.
    for (int i = 0; i < 3000 && client.callbacks().Events().empty(); ++i) step(1);
    ASSERT_EQ(client.callbacks().Events(), std::vector<std::string>{"connected 0"});
    // Gives the server 1 s of fake time to report that it is connected too.
    step(100);
    ASSERT_EQ(server.callbacks().Events(), std::vector<std::string>{"connected 1"});

    client_connection->RequestShutdown(
        ErrorT<shunt::ErrorCode>(shunt::ErrorCode::LOCAL_SHUTDOWN, "bye"));
    // Past the 5000 ms shutdown timeout, the peer's linger and its 60 s
    // heartbeat timeout.
    step(7000);
    EXPECT_EQ(client.manager.RecordCount(), 0u);
    EXPECT_EQ(server.manager.RecordCount(), 0u);
    EXPECT_EQ(client.callbacks().Events(),
              (std::vector<std::string>{"connected 0", "disconnected bye"}));
    const auto server_events = server.callbacks().Events();
    ASSERT_EQ(server_events.size(), 2u);
    // Under loss, the server may never get the client's shutdown and then ends on its heartbeat
    // timeout instead.
    EXPECT_TRUE(server_events[1] ==
                    "disconnected the client shutdown with message: LOCAL_SHUTDOWN: bye" ||
                server_events[1] == "disconnected heartbeat timeout after 60000 ms")
        << server_events[1];
  }
}

}  // namespace
