// The network layer's modular connect against the server side of the
// connection-manager runtime on loopback: TCP, KCP, KCP through a lossy
// relay, and a refused connect.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/catalogue.h"
#include "net/modular/runtime/runtime_test_util.h"
#include "support/log_capture.h"
#include "support/lossy_udp_relay.h"
#include "worker/network_layer.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;
using runtime_test::ServerSide;

// Runs once with the KCP choice and once with TCP. Only the two thread counts depend on the flag;
// each other field checked here has the same value in both runs.
TEST(NetworkLayerModularTest, ManagerSettingsFollowTheConnectionType) {
  for (const bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "ModularTcp" : "ModularKcp");
    const shunt::ConnectionManagerSettings s = NetworkLayer::ModularManagerSettings(tcp);
    EXPECT_EQ(s.thread_affinity_mask, 0u);
    EXPECT_EQ(s.udp_thread_count, tcp ? 0u : 1u);
    EXPECT_EQ(s.udp_max_wait_ms, 1u);
    EXPECT_EQ(s.tcp_thread_count, tcp ? 1u : 0u);
    EXPECT_EQ(s.tcp_max_wait_ms, 1u);
    EXPECT_FALSE(s.single_network_thread || s.inline_callbacks || s.external_task_runner ||
                 s.busy_poll);
    EXPECT_EQ(s.shard_queue_capacity, 1024u);
    EXPECT_EQ(s.bind_host, "0.0.0.0");
    EXPECT_EQ(s.bind_port, 0);
    EXPECT_EQ(s.udp_send_buffer_size, 0u);
    EXPECT_EQ(s.udp_receive_buffer_size, 0u);
    EXPECT_EQ(s.shutdown_timeout_ms, 5000u);
  }
}

// Builds the wire bytes of a FromWorker pong, which is the text the server log records after
// "message ". The expected lines can then be compared byte for byte with what the layer sent.
std::string PongBytes(std::int64_t timestamp) {
  auto message = CreateOwnedPbioMessage<proto::FromWorker>();
  message.Root().mutable_pong().set_timestamp(timestamp);
  auto bytes = PbioSerializeMessage(message.Root());
  return std::string(bytes.Value().begin(), bytes.Value().end());
}

// One transport case. tcp picks TCP over KCP, and lossy puts a fault-injecting UDP relay between
// the layer and the server.
struct ModularCase {
  const char* name;
  bool tcp;
  bool lossy;
};

// Connects a layer to a server-side runtime, exchanges messages both ways and
// shuts down locally.
void RunConnectedCase(const ModularCase& c) {
  test_support::LogCapture server_log;
  test_support::LogCapture worker_log;
  ServerSide server_side;  // outlives the server runtime
  std::optional<shunt::ConnectionManager> server = runtime_test::StartServer(server_log);
  ASSERT_TRUE(server);
  // Readies the server for a client named "good", the name ConnectRequestFor uses below. The
  // refused-connect test uses "nobody" and gets "unknown session token".
  server_side.AwaitClient(*server, "good", server_log);
  std::optional<LossyUdpRelay> relay;
  // The layer is pointed at the server's UDP port in every case. In the lossy case it gets the
  // relay's port instead, so all traffic passes through the relay.
  std::uint16_t port = server->impl().udp_port();
  if (c.lossy) {
    relay.emplace(port, 17, DatagramPipe::Faults{0.05, 0.05, 0.05});
    // A zero relay port ends the case before any connect is tried.
    ASSERT_NE(relay->port(), 0);
    port = relay->port();
  }

  auto metrics = usl::MakeShared<InternalMetrics>();
  {
    // The two 64s are the send and receive queue capacities.
    NetworkLayer layer(*metrics, 64, 64);
    // Connects and completes the login before returning. On success the result holds the
    // WorkerConfiguration the server sent, whose last attribute is built from the worker id.
    const auto result =
        layer.ConnectModular("127.0.0.1", port, connection_test::ConnectRequestFor("good", c.tcp),
                             worker_log.shared_logger(), {});
    ASSERT_TRUE(result) << runtime_test::Describe(result.Error());
    const WorkerConfiguration& configuration = result.Value();
    EXPECT_EQ(configuration.worker_id, "worker-7");
    ASSERT_FALSE(configuration.attributes.empty());
    EXPECT_EQ(configuration.attributes.back(), "workerId:worker-7");
    EXPECT_TRUE(layer.GetStatus().connected);
    // The send thread only starts here, after a successful connect. Messages sent before this
    // would stay in the queue.
    layer.StartThreads({});

    // Up: each message through the send thread, then a flush.
    for (int i = 1; i <= 3; ++i) {
      auto pong = usl::MakeUnique<StoredOutgoingMessage>(i);
      pong->message().mutable_pong().set_timestamp(i);
      layer.Send(std::move(pong));
    }
    layer.Flush();
    std::vector<std::string> expected = {"connected"};
    for (int i = 1; i <= 3; ++i) expected.push_back("message " + PongBytes(i));
    // Four lines are expected: the "connected" line, then one line for each pong.
    auto got = server_side.log.WaitFor(expected.size());
    std::sort(got.begin() + 1, got.end());  // each entity id may take its own stream
    EXPECT_EQ(got, expected);

    // Down: parsed and queued for the pipeline, in order.
    const std::string add_entity("\x12\x02\x08\x2a", 4);
    // The server sends the same bytes three times and then flushes. Each copy must come out of
    // ReceiveNext parsed, with entity id 42.
    for (int i = 0; i < 3; ++i) server_side.link->Send(runtime_test::Bytes(add_entity), 0, true);
    server_side.link->Flush();
    for (int i = 0; i < 3; ++i) {
      auto item = layer.ReceiveNext();
      ASSERT_TRUE(item);
      EXPECT_TRUE(item->parse_result);
      EXPECT_EQ(item->view().add_entity().second.entity_id(), 42);
    }
    // The gauges come from the live transport. An unconnected layer returns none.
    const MetricsSnapshot transport = layer.GetTransportMetrics();
    EXPECT_FALSE(transport.gauges.empty());

    layer.ShutdownLocally();  // returns once the graceful shutdown is over
    const auto status = layer.GetStatus();
    // The local shutdown is the first final status, so it is the one kept. The receive queue is
    // closed and drained, so ReceiveNext then returns nothing.
    ASSERT_TRUE(status.final_error);
    EXPECT_EQ(status.final_error->code, shunt::ErrorCode::LOCAL_SHUTDOWN);
    EXPECT_FALSE(layer.ReceiveNext());
  }
  // Five lines means "connected", the three pongs and the disconnect. The server sees the client's
  // local shutdown as REMOTE_SHUTDOWN, with the client's code and text inside the message.
  EXPECT_EQ(server_side.log.WaitFor(5).back(),
            "disconnected REMOTE_SHUTDOWN: the client shutdown with message: LOCAL_SHUTDOWN: "
            "connection shut down locally");
  // LOCAL_SHUTDOWN is logged at Info level; other codes are logged as Error.
  EXPECT_TRUE(worker_log.Contains(
      "Info shutting down with code LOCAL_SHUTDOWN: connection shut down locally"));
}

// Each case runs the full connect, exchange and shutdown. SCOPED_TRACE tags any failure with the
// case name.
TEST(NetworkLayerModularTest, ConnectsExchangesAndShutsDownOverEachTransport) {
  const ModularCase cases[] = {
      {"ModularTcp", true, false},
      {"ModularKcp", false, false},
      {"ModularKcp through a lossy relay", false, true},
  };
  for (const ModularCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunConnectedCase(c);
  }
}

// The session token is refused, so the connect fails. The layer's connection manager and its
// threads must still stay alive until the layer is destroyed.
TEST(NetworkLayerModularTest, RefusedConnectReturnsItsErrorAndKeepsTheManagerUntilDestruction) {
  test_support::LogCapture server_log;
  test_support::LogCapture worker_log;
  ServerSide server_side;
  std::optional<shunt::ConnectionManager> server = runtime_test::StartServer(server_log);
  ASSERT_TRUE(server);
  server_side.AwaitClient(*server, "good", server_log);
  // Counted before the layer exists, so the manager's threads can be seen appearing with the
  // connect and going with the layer.
  const std::size_t threads_before = runtime_test::ProcessThreads();
  std::size_t threads_with_manager = 0;
  auto metrics = usl::MakeShared<InternalMetrics>();
  {
    NetworkLayer layer(*metrics, 4, 4);
    const auto result = layer.ConnectModular("127.0.0.1", server->impl().udp_port(),
                                             connection_test::ConnectRequestFor("nobody", true),
                                             worker_log.shared_logger(), {});
    ASSERT_FALSE(result);
    // The server's refusal reaches the client as REMOTE_SHUTDOWN, with the server's own code as a
    // prefix of the message.
    EXPECT_EQ(result.Error().code, shunt::ErrorCode::REMOTE_SHUTDOWN);
    EXPECT_EQ(result.Error().message, "INVALID_ARGUMENT: unknown session token");
    // Not running: connected, no error, and starting threads does nothing.
    EXPECT_TRUE(layer.GetStatus().connected);
    EXPECT_FALSE(layer.GetStatus().final_error);
    layer.StartThreads({});
    EXPECT_FALSE(layer.GetStatus().final_error);
    threads_with_manager = runtime_test::ProcessThreads();
    EXPECT_GT(threads_with_manager, threads_before);  // the manager's threads
  }
  // Gone with the layer (a short-lived thread of the server may have ended too).
  EXPECT_LT(runtime_test::ProcessThreads(), threads_with_manager);
  EXPECT_LE(runtime_test::ProcessThreads(), threads_before);
}

}  // namespace
