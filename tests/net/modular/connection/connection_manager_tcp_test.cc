// A client and a server connection manager over TCP shards and a listener on
// loopback, plain and under TLS: negotiation with a registered token, data,
// heartbeats rotating over two streams, and the graceful shutdown both ways.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/datagram/datagram_test_util.h"
#include "net/modular/connection/connection_manager_fixture.h"
#include "net/modular/connection/shard_fixture.h"
#include "net/modular/connection/tcp_listener.h"

namespace {

using namespace connection_test;
using shunt::connection::TcpShard;
using shunt::connection::shard_test::ListeningAddress;
using shunt::connection::shard_test::PumpUntil;

// One manager over one TCP shard, with its own log, metrics and factory.
struct TcpSide {
  // The members are declared in the order log, metrics, factory, callbacks, shard, manager. That
  // order lets this initializer list hand the shard the log and metrics, and hand the manager the
  // factory and shard, after each has been built.
  TcpSide(ServerConnectionRegistry& registry, const shunt::NegotiationLimits* limits)
      : shard(log.logger(), *metrics, shunt::connection::kUnlimitedMessageSize),
        manager(factory, limits, registry, nullptr, &shard, log.shared_logger(), metrics) {}
  // One step runs BeginTick and then Tick on this side's shard, in that order.
  void Step() {
    shard.BeginTick();
    shard.Tick(0, true);
  }
  // Heartbeats this side logged as sent or as received.
  std::size_t Heartbeats(logging::Category direction) {
    // Each matching record adds 1, because the bool converts to 0 or 1. A record counts only if
    // its category bit for the given direction is set and its text ends with "[heartbeat]".
    std::size_t count = 0;
    for (const auto& record : log.Records())
      count += record.categories.test(direction) && record.message.ends_with("[heartbeat]");
    return count;
  }

  test_support::LogCapture log;
  // The manager gets this metrics object, so its counters stay apart from the other side's and
  // from the registry's.
  std::shared_ptr<InternalMetrics> metrics = usl::MakeShared<InternalMetrics>();
  PassThroughFactory factory;
  RecordingCallbacks callbacks;
  TcpShard shard;
  ConnectionManager manager;
};

// The bool parameter picks TLS. When it is true, Open asks for security layer 1 and trusts the
// server certificate, and the suite names that instance "Tls".
class TcpManagersTest : public testing::TestWithParam<bool> {
 protected:
  // The listener always gets the server certificate and key. Whether TLS is actually used depends
  // only on what the client requests in Open.
  TcpManagersTest() {
    limits_.heartbeat_interval_ms = 50;
    server_.manager.SetAccepting(true, 5000);
    shunt::connection::TcpListenerSettings settings;
    settings.certificate = datagram_test::Certificates().server_cert;
    settings.private_key = datagram_test::Certificates().server_key;
    // Connections accepted by the listener go only to the server's shard, so the server manager
    // sees each incoming connection.
    TcpShard* shards[] = {&server_.shard};
    // Binding to port 0 lets the system choose a free port. The address actually bound is then
    // read back from the listener's log into address_.
    auto created = shunt::connection::TcpShardListener::Create(
        settings, loopback::LoopbackAddress(loopback::AddressFamily::IPv4, 0), shards,
        listener_log_.logger(), *registry_metrics_, shunt::connection::kUnlimitedMessageSize);
    EXPECT_TRUE(created);
    listener_ = std::move(created).Value();
    address_ = ListeningAddress(listener_log_, loopback::AddressFamily::IPv4);
  }
  // One round steps the client shard, then the listener, then the server shard. A client packet
  // can therefore be accepted and handled by the server in the same round.
  void Step() {
    client_.Step();
    listener_->Tick(0, true);
    server_.Step();
  }
  bool PumpUntil(const std::function<bool()>& done) {
    return shunt::connection::shard_test::PumpUntil([&] { Step(); }, done, 20000);
  }
  // A connection pair under the token: client and server ends.
  std::pair<std::shared_ptr<shunt::connection::ConnectionImpl>,
            std::shared_ptr<shunt::connection::ConnectionImpl>>
  Open(const std::string& token) {
    // The server end is registered before the client connects. Negotiation looks the token up in
    // the shared registry.
    auto server = registry_.Register(ServerParameters(token), &server_.callbacks,
                                     server_.log.shared_logger(),
                                     usl::MakeShared<InternalMetrics>(), {});
    ConnectParameters request = ConnectRequestFor(token, /*tcp=*/true);
    request.requested_settings = RequestedSettings(/*tcp=*/true, /*level=*/2);
    // Both directions ask for heartbeats every 50 ms with a 60000 ms timeout. An idle connection
    // sends heartbeats well before it times out.
    request.requested_settings.heartbeating_upstream = shunt::HeartbeatingSettings{50, 60000};
    request.requested_settings.heartbeating_downstream = shunt::HeartbeatingSettings{50, 60000};
    if (GetParam()) {
      request.security_layer = 1;
      request.trusted_certificate = usl::string(datagram_test::Certificates().server_cert.c_str());
    }
    auto client = client_.manager.Connect(address_, request, &client_.callbacks,
                                          client_.log.shared_logger(),
                                          usl::MakeShared<InternalMetrics>(), {});
    // The client end comes first, which is the order the structured bindings in the test expect.
    return {client, server};
  }

  std::shared_ptr<InternalMetrics> registry_metrics_ = usl::MakeShared<InternalMetrics>();
  ServerConnectionRegistry registry_{registry_metrics_};
  shunt::NegotiationLimits limits_ = TestLimits();
  // The client gets no negotiation limits. Only the server side gets limits_.
  TcpSide client_{registry_, nullptr};
  // client_ is declared before server_, so its manager is created first and gets number 0 in the
  // shared registry. The server's manager gets 1, and that is where "connected 0" and "connected
  // 1" come from.
  TcpSide server_{registry_, &limits_};
  test_support::LogCapture listener_log_;
  usl::UniquePtr<shunt::connection::TcpShardListener> listener_;
  shunt::netcore::Address address_;
};

TEST_P(TcpManagersTest, NegotiateMoveDataHeartbeatAndShutDownBothWays) {
  auto [client_a, server_a] = Open("token-a");
  // The server event is awaited first, then the client event. Each side reports "connected" once
  // negotiation completes.
  ASSERT_TRUE(PumpUntil([&] { return server_.callbacks.Events().size() == 1; }));
  ASSERT_TRUE(PumpUntil([&] { return client_.callbacks.Events().size() == 1; }));
  EXPECT_EQ(client_.callbacks.Events(), std::vector<std::string>{"connected 0"});
  EXPECT_EQ(server_.callbacks.Events(), std::vector<std::string>{"connected 1"});
  EXPECT_TRUE(client_.log.Contains(") negotiation successful on client"));
  EXPECT_TRUE(client_.log.Contains("Info worker worker-7 (TCP "));

  // The ping crosses client to server and the pong crosses back. Each wait is on the callbacks'
  // message counter, not on the event list.
  client_a->Send(Span("ping"), 0, false);
  ASSERT_TRUE(PumpUntil([&] { return server_.callbacks.messages.load() == 1; }));
  EXPECT_EQ(Text(server_a->PopReceived()), "ping");
  server_a->Send(Span("pong"), 1, false);
  ASSERT_TRUE(PumpUntil([&] { return client_.callbacks.messages.load() == 1; }));
  EXPECT_EQ(Text(client_a->PopReceived()), "pong");

  // Idle: heartbeats leave every 50 ms on both sides and keep the 60 s
  // timeout at bay.
  ASSERT_TRUE(PumpUntil([&] {
    // Both sides must log at least three received heartbeats, which proves heartbeats flow both
    // ways, not just that they are sent.
    return client_.Heartbeats(logging::Category::kReceive) >= 3 &&
           server_.Heartbeats(logging::Category::kReceive) >= 3;
  }));

  // The client closes this one...
  client_a->RequestShutdown(ErrorT<shunt::ErrorCode>(shunt::ErrorCode::LOCAL_SHUTDOWN, "done"));
  // The peer's text wraps the code name and the closer's message in "the client shutdown with
  // message: ...".
  ASSERT_TRUE(PumpUntil([&] { return server_.callbacks.Events().size() == 2; }));
  EXPECT_EQ(server_.callbacks.Events()[1], "disconnected the client shutdown with message: LOCAL_SHUTDOWN: done");
  // The client's own "disconnected" event is checked only after its record is gone, once the
  // shutdown exchange has finished.
  ASSERT_TRUE(PumpUntil([&] { return client_.manager.RecordCount() == 0; }));
  EXPECT_EQ(client_.callbacks.Events()[1], "disconnected done");

  // ...and the server a second one.
  RecordingCallbacks& client_events = client_.callbacks;
  // The client callbacks keep the events of the first connection too. The waits below are counted
  // from this snapshot.
  const std::size_t client_before = client_events.Events().size();
  auto [client_b, server_b] = Open("token-b");
  ASSERT_TRUE(PumpUntil([&] { return client_events.Events().size() == client_before + 1; }));
  // The server callbacks also span both connections: connected, disconnected, then this second
  // "connected" as the third event.
  ASSERT_TRUE(PumpUntil([&] { return server_.callbacks.Events().size() == 3; }));
  server_b->RequestShutdown(ErrorT<shunt::ErrorCode>(shunt::ErrorCode::LOCAL_SHUTDOWN, "later"));
  ASSERT_TRUE(PumpUntil([&] { return client_events.Events().size() == client_before + 2; }));
  EXPECT_EQ(client_events.Events().back(),
            "disconnected the server shutdown with message: LOCAL_SHUTDOWN: later");
  // Both managers must drop their records before the final event counts are checked.
  ASSERT_TRUE(PumpUntil([&] {
    return server_.manager.RecordCount() == 0 && client_.manager.RecordCount() == 0;
  }));
  EXPECT_EQ(server_.callbacks.Events().back(), "disconnected later");
  EXPECT_EQ(server_.callbacks.Events().size(), 4u);
  EXPECT_EQ(client_events.Events().size(), 4u);
  // On TCP the graceful shutdown goes once.
  EXPECT_EQ(client_.log.Count("[graceful shutdown]"), 2u);  // sent once, received once
}

// testing::Bool runs the suite twice, once with false and once with true.
INSTANTIATE_TEST_SUITE_P(Security, TcpManagersTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Insecure";
                         });

}  // namespace
