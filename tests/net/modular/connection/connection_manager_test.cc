// The connection layer over two session managers on the in-memory datagram
// pipe: establishment, negotiation, data, heartbeats, the graceful shutdown
// both ways and every failure text, with a fake clock.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "metrics/catalogue.h"
#include "net/modular/connection/connection_manager_fixture.h"
#include "support/fake_clock.h"

namespace {

using namespace connection_test;
namespace m = metric_handles::connection_manager;

class DatagramManagersTest : public testing::Test {
 public:
  // Delivers and ticks on both endpoints until neither has anything left to do. Time moves only
  // through clock_.
  void Run() { RunUntilQuiet({&client_.endpoint, &server_.endpoint}); }
  // Moving the fake clock first lets any timer that falls due fire during the following run.
  void AdvanceAndRun(std::uint64_t ms) {
    clock_.AdvanceMs(ms);
    Run();
  }
  // The default 30000 ms timeout matches the two 30001 ms advances in the failure test. Those
  // advances let anything left over expire.
  std::shared_ptr<shunt::connection::ConnectionImpl> Register(const std::string& token,
                                                              std::uint64_t timeout_ms = 30000) {
    return registry_.Register(ServerParameters(token, timeout_ms), &server_.callbacks(),
                              server_.log.shared_logger(), usl::MakeShared<InternalMetrics>(), {});
  }
  std::shared_ptr<shunt::connection::ConnectionImpl> Connect(const std::string& token,
                                                             bool tcp = false) {
    // The request goes to the server endpoint's local address. A true tcp asks for a transport
    // kind this side has no source for.
    return client_.Connect(ConnectRequestFor(token, tcp), server_.endpoint.layer.local());
  }

  FakeClock clock_;
  DatagramPipe pipe_;
  std::shared_ptr<InternalMetrics> registry_metrics_ = usl::MakeShared<InternalMetrics>();
  ServerConnectionRegistry registry_{registry_metrics_};
  shunt::NegotiationLimits limits_ = TestLimits();
  // The client side is built before the server side, so its manager gets number 0.
  DatagramSide client_{pipe_, MakeTestAddress("10.0.0.1", 1000), registry_, nullptr};
  DatagramSide server_{pipe_, MakeTestAddress("10.0.0.2", 2000), registry_, &limits_};
};

TEST_F(DatagramManagersTest, NegotiateMoveDataAndShutDownGracefullyFromEitherSide) {
  // The same two managers serve both rounds. Manager numbers stay 0 and 1, and only the callbacks
  // are reset between rounds.
  for (const bool client_closes : {true, false}) {
    SCOPED_TRACE(client_closes ? "client closes" : "server closes");
    server_.manager.SetAccepting(true, 5000);
    auto server = Register("token-1");
    auto client = Connect("token-1");
    Run();
    // Managers are numbered in creation order over the shared registry.
    EXPECT_EQ(client_.manager.manager_number(), 0u);
    EXPECT_EQ(server_.manager.manager_number(), 1u);
    ASSERT_EQ(client_.callbacks().Events(), std::vector<std::string>{"connected 0"});
    ASSERT_EQ(server_.callbacks().Events(), std::vector<std::string>{"connected 1"});
    // With negotiation done, each side counts one active connection and none negotiating, in both
    // its own and the registry's metrics.
    EXPECT_EQ(GaugeValue(*client_.metrics, m::connection_active_connections), 1u);
    EXPECT_EQ(GaugeValue(*server_.metrics, m::connection_active_connections), 1u);
    EXPECT_EQ(GaugeValue(*client_.metrics, m::connection_negotiating_connections), 0u);
    EXPECT_EQ(GaugeValue(*registry_metrics_, m::connection_negotiating_connections), 0u);

    // The two sends go out before a single Run, so data flows both ways in the same round.
    client->Send(Span("up"), 1, false);
    server->Send(Span("down"), 2, false);
    Run();
    EXPECT_EQ(Text(server->PopReceived()), "up");
    EXPECT_EQ(Text(client->PopReceived()), "down");

    auto& closer = client_closes ? client_ : server_;
    auto& peer = client_closes ? server_ : client_;
    (client_closes ? client : server)
        ->RequestShutdown(ErrorT<shunt::ErrorCode>(shunt::ErrorCode::LOCAL_SHUTDOWN,
                                                   "connection shut down locally"));
    Run();
    // The closer's event carries only its own message. The peer's event wraps the code name as
    // well.
    EXPECT_EQ(closer.callbacks().Events().back(), "disconnected connection shut down locally");
    EXPECT_EQ(peer.callbacks().Events().back(),
              std::string("disconnected the ") + (client_closes ? "client" : "server") +
                  " shutdown with message: LOCAL_SHUTDOWN: connection shut down locally");
    // The acknowledgement removed the closer's record; the peer lingers.
    EXPECT_EQ(closer.manager.RecordCount(), 0u);
    // After the acknowledgement, the peer keeps its record in the terminating state until time
    // passes.
    EXPECT_EQ(peer.manager.RecordCount(), 1u);
    EXPECT_EQ(GaugeValue(*peer.metrics, m::connection_terminating_connections), 1u);
    // 5001 ms of fake time lets the peer's lingering record expire. Afterwards every gauge is back
    // to zero on both sides.
    AdvanceAndRun(5001);
    EXPECT_EQ(peer.manager.RecordCount(), 0u);
    for (auto* side : {&client_, &server_}) {
      EXPECT_EQ(side->callbacks().Events().size(), 2u);
      EXPECT_EQ(GaugeValue(*side->metrics, m::connection_active_connections), 0u);
      EXPECT_EQ(GaugeValue(*side->metrics, m::connection_terminating_connections), 0u);
    }
    // Clearing both event lists lets the next round expect exactly its own two events per side.
    client_.ResetCallbacks();
    server_.ResetCallbacks();
  }
}

// Each row sets a failure up and names the one event of each side.
TEST_F(DatagramManagersTest, FailuresReachEachSideOnceWithTheirTexts) {
  // Each case carries a name for the trace, a setup that runs against the fixture, and the full
  // event list each side must end with.
  struct Case {
    const char* name;
    std::function<void(DatagramManagersTest&)> run;
    std::vector<std::string> client_events;
    std::vector<std::string> server_events;
  };
  const Case cases[] = {
      {"transport kind without a source",
       [](DatagramManagersTest& t) {
         // Each side here has only a datagram endpoint, so a TCP request has no source, and the
         // client's record goes at once.
         t.Connect("t", /*tcp=*/true);
         t.Run();
         EXPECT_EQ(t.client_.manager.RecordCount(), 0u);
       },
       {"connect failed unsupported transport"}, {}},
      {"unknown token",
       [](DatagramManagersTest& t) {
         // No server connection is registered for "nobody", so only the client sees the failure.
         t.Connect("nobody");
         t.Run();
       },
       {"connect failed INVALID_ARGUMENT: unknown session token"}, {}},
      {"cancelled before the first tick",
       [](DatagramManagersTest& t) {
         // The shutdown is requested before any Run, so the attempt is cancelled before anything
         // is sent.
         t.Connect("t")->RequestShutdown(
             ErrorT<shunt::ErrorCode>(shunt::ErrorCode::LOCAL_SHUTDOWN, "bye"));
         t.Run();
       },
       {"connect failed connection attempt cancelled"}, {}},
      {"client never appears",
       [](DatagramManagersTest& t) {
         // A 1000 ms timeout and a 1000 ms advance: the server end gives up without a client ever
         // connecting.
         t.Register("t", 1000);
         t.AdvanceAndRun(1000);
       },
       {}, {"connect failed timed out waiting for client to appear"}},
      {"server connection cancelled",
       [](DatagramManagersTest& t) {
         t.Register("t")->RequestShutdown(
             ErrorT<shunt::ErrorCode>(shunt::ErrorCode::LOCAL_SHUTDOWN, "bye"));
         t.Run();
       },
       {}, {"connect failed server connection cancelled"}},
      {"client cannot instantiate",
       [](DatagramManagersTest& t) {
         // Only the client's factory fails. The server has already connected when it receives the
         // client's shutdown, whose text carries INVALID_ARGUMENT.
         t.client_.factory.fail = true;
         t.Register("t");
         t.Connect("t");
         t.Run();
       },
       {"connect failed protocol instantiation failed: Unsupported protocol"},
       {"connected 1",
        "disconnected the client shutdown with message: INVALID_ARGUMENT: protocol instantiation "
        "failed: Unsupported protocol"}},
      {"server cannot instantiate",
       [](DatagramManagersTest& t) {
         // Here the server's factory fails. The server reports a local connect failure, and the
         // client gets the server's error with its code name in front.
         t.server_.factory.fail = true;
         t.Register("t");
         t.Connect("t");
         t.Run();
       },
       {"connect failed INVALID_ARGUMENT: protocol instantiation failed: Unsupported protocol"},
       {"connect failed protocol instantiation failed: Unsupported protocol"}},
  };
  // All cases share one fixture, so each one must leave no records, pending entries or tokens
  // behind for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case setups take the fixture by reference, so each one reaches the sides' factories and
    // members directly.
    DatagramManagersTest& t = *this;
    t.server_.manager.SetAccepting(true, 5000);
    c.run(t);
    EXPECT_EQ(client_.callbacks().Events(), c.client_events);
    EXPECT_EQ(server_.callbacks().Events(), c.server_events);
    // Whatever is left lingers out and is removed.
    AdvanceAndRun(30001);
    // Two advances of 30001 ms cover a timeout followed by a shutdown linger, both started during
    // the case.
    AdvanceAndRun(30001);
    EXPECT_EQ(client_.manager.RecordCount(), 0u);
    EXPECT_EQ(server_.manager.RecordCount(), 0u);
    EXPECT_EQ(server_.manager.PendingCount(), 0u);
    // The registry must have dropped every token, registered or failed.
    EXPECT_TRUE(registry_.by_token.empty());
    client_.ResetCallbacks();
    server_.ResetCallbacks();
    // Both factories are reset, because one case sets only one of them.
    client_.factory.fail = server_.factory.fail = false;
  }
  // The client log is never cleared, so these checks cover what all the cases logged together.
  EXPECT_TRUE(client_.log.Contains("Error unknown worker (UDP "));
  EXPECT_TRUE(client_.log.Contains(") negotiation failed on client: TIMEOUT: ") ||
              client_.log.Contains("negotiation failed on client: LOCAL_SHUTDOWN"));
}

TEST_F(DatagramManagersTest, UnansweredRequestIsResentEvery500MsUntilTheDeadline) {
  // A bare session manager accepts the session but never answers.
  datagram_test::Endpoint silent(pipe_, MakeTestAddress("10.0.0.3", 3000));
  // Only a bare session manager accepts here, so the client's negotiation request reaches the
  // silent side's callbacks as data and is never answered.
  silent.manager->SetAccepting(true, 60000);
  auto client = client_.Connect(ConnectRequestFor("t"), silent.layer.local());
  const auto run = [&] { RunUntilQuiet({&client_.endpoint, &silent}); };
  run();
  // Exactly one request is sent at time 0.
  ASSERT_EQ(silent.callbacks.data().size(), 1u);
  // 499 ms is one short of the resend interval, so nothing more is sent.
  clock_.AdvanceMs(499);
  run();
  EXPECT_EQ(silent.callbacks.data().size(), 1u);
  // Each pass adds 1 ms to reach the next multiple of 500, runs, then adds 499 ms. After 59 passes
  // the clock reads 499 + 59 × 500 = 29999 ms.
  for (int i = 0; i < 59; ++i) AdvanceAndRun(1), clock_.AdvanceMs(499), run();
  // 0, 500, ..., 29500: sixty requests; the 30000 ms deadline fails the
  // connection and starts the graceful shutdown.
  EXPECT_EQ(silent.callbacks.data().size(), 60u);
  EXPECT_TRUE(client_.callbacks().Events().empty());
  // The extra 1 ms reaches 30000 ms, the deadline. That fails the connect and sends a graceful
  // shutdown instead of a request.
  clock_.AdvanceMs(1);
  run();
  EXPECT_EQ(client_.callbacks().Events(),
            std::vector<std::string>{"connect failed timed out during protocol negotiation"});
  const auto data = silent.callbacks.data();
  // "\x02\x00" is what the control frame tests expect in front of a graceful shutdown's text. The
  // rest of the packet is the error as "<code name>: <message>".
  EXPECT_EQ(data.back().bytes.substr(0, 2), std::string("\x02\x00", 2));
  EXPECT_EQ(data.back().bytes.substr(2), "TIMEOUT: timed out during protocol negotiation");
}

}  // namespace
