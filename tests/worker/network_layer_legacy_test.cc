// The network layer over the legacy client: the configuration read from the
// runtime's first message, the connect against an in-process bridge of the
// test's own, traffic through the send and receive threads, and the end of
// the connection from either side.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/legacy/legacy_bridge.h"
#include "protocol/messages.h"
#include "support/log_capture.h"
#include "support/metric_value.h"
#include "support/wire_bytes.h"
#include "worker/network_layer.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;
using shunt::ErrorCode;

constexpr std::uint64_t kLongTimeoutMs = 60000;

std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

WireBytes Flag(const std::string& name, const std::string& value) {
  return WireBytes().Bytes(1, name).Bytes(2, value);
}

// ToWorker{13: {3: "w1", flags a=1, b=x, a=2, 4: {physics, gpu}}}.
std::string FullConfiguration() {
  return WireBytes()
      .Message(13, WireBytes()
                       .Message(2, Flag("a", "1"))
                       .Bytes(3, "w1")
                       .Message(2, Flag("b", "x"))
                       .Message(4, WireBytes().Bytes(1, "physics").Bytes(1, "gpu"))
                       .Message(2, Flag("a", "2")))
      .str();
}

std::map<std::string, std::string> Flags(const WorkerConfiguration& configuration) {
  std::map<std::string, std::string> flags;
  for (const auto& [name, value] : configuration.worker_flags) flags.emplace(name, value);
  return flags;
}

std::vector<std::string> Attributes(const WorkerConfiguration& configuration) {
  return {configuration.attributes.begin(), configuration.attributes.end()};
}

void ExpectError(const NetworkLayer::ConnectResult& result, ErrorCode code,
                 const std::string& text) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.Error().code, code);
  EXPECT_EQ(std::string(result.Error().message), text);
}

TEST(LegacyInitialConfiguration, ReadsIdFlagsAndAttributesOnly) {
  const NetworkLayer::ConnectResult full =
      NetworkLayer::ParseLegacyInitialConfiguration(Bytes(FullConfiguration()));
  ASSERT_TRUE(full) << full.Error().message;
  EXPECT_EQ(full.Value().worker_id, usl::string("w1"));
  EXPECT_EQ(full.Value().worker_entity_id, 0);
  EXPECT_EQ(Flags(full.Value()), (std::map<std::string, std::string>{{"a", "2"}, {"b", "x"}}));
  // No "workerId:" attribute on this stack.
  EXPECT_EQ(Attributes(full.Value()), (std::vector<std::string>{"physics", "gpu"}));

  const NetworkLayer::ConnectResult bare = NetworkLayer::ParseLegacyInitialConfiguration(
      Bytes(WireBytes().Message(13, WireBytes()).str()));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare.Value().worker_id.empty());
  EXPECT_TRUE(bare.Value().attributes.empty());
  EXPECT_TRUE(bare.Value().worker_flags.empty());
}

TEST(LegacyInitialConfiguration, BytesWithoutAConfigurationUpdateArePayloadErrors) {
  const std::string kText = "failed to parse initial configuration received on client";
  const std::string cases[] = {
      "",                                              // no field 13
      WireBytes().Message(1, WireBytes().Varint(1, 5)).str(),  // a ping
      std::string("\x6a\x05\x1a\x01", 4),              // field 13 cut short
      std::string("\xff\xff\xff", 3),                  // not a message at all
      WireBytes().Varint(13, 1).str(),                 // field 13 with the wrong wire type
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(testing::PrintToString(bytes));
    ExpectError(NetworkLayer::ParseLegacyInitialConfiguration(Bytes(bytes)), ErrorCode::PAYLOAD,
                kText);
  }
}

// A message that becomes a pong carrying the entity id.
class PongMessage : public OutgoingMessage {
 public:
  explicit PongMessage(std::int64_t entity_id) : OutgoingMessage(entity_id) {}
  Result<FromWorkerMessage> Serialize() override {
    FromWorkerMessage message = CreateOwnedPbioMessage<proto::FromWorker>();
    message.Root().mutable_pong().set_timestamp(GetEntityId());
    return message;
  }
};

class LegacyLayerTest : public ::testing::Test {
 protected:
  static shunt::LegacyClientConfig InProcess() {
    shunt::LegacyClientConfig config;
    config.connection_type = 0;
    return config;
  }
  NetworkLayer::ConnectResult Connect(NetworkLayer& layer, std::uint16_t port) {
    return layer.ConnectLegacy("ignored by the in-process link", port, InProcess(),
                               Deadline(kLongTimeoutMs), log.shared_logger());
  }
  double Metric(const char* name) { return test_support::MetricValue(*metrics, name); }

  std::shared_ptr<InternalMetrics> metrics = usl::MakeShared<InternalMetrics>();
  test_support::LogCapture log;
};

TEST_F(LegacyLayerTest, ConnectReturnsTheConfigurationAndTheClientsOwnChecksUnchanged) {
  struct Case {
    const char* name;
    std::string first;
    std::optional<std::string> error;  // PAYLOAD with this text
  } cases[] = {
      {"configuration", FullConfiguration(), std::nullopt},
      {"unparsable first message", std::string("\x6a\x05\x1a", 3),
       "couldn't parse ToWorker message"},
      {"no configuration update", WireBytes().Message(1, WireBytes()).str(),
       "missing configuration update"},
  };
  std::uint16_t port = 46100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    legacy_bridge::Bridge bridge(InProcess(), c.first, ++port);
    ASSERT_NE(bridge.port(), 0);
    NetworkLayer layer(*metrics, 16, 16);
    const NetworkLayer::ConnectResult connected = Connect(layer, port);
    if (c.error) {
      ExpectError(connected, ErrorCode::PAYLOAD, *c.error);
      // Not running: the status stays as before any connect.
      EXPECT_TRUE(layer.GetStatus().connected);
      EXPECT_FALSE(layer.GetStatus().final_error);
      continue;
    }
    ASSERT_TRUE(connected) << connected.Error().message;
    EXPECT_EQ(connected.Value().worker_id, usl::string("w1"));
    EXPECT_EQ(Flags(connected.Value()),
              (std::map<std::string, std::string>{{"a", "2"}, {"b", "x"}}));
    EXPECT_EQ(Attributes(connected.Value()), (std::vector<std::string>{"physics", "gpu"}));
    EXPECT_EQ(bridge.WorkerReady(), std::string("\x12\x00", 2));  // worker-ready, no token
  }
}

TEST_F(LegacyLayerTest, ConnectWithoutBridgeReturnsTheClientsErrorAndKeepsTheClient) {
  NetworkLayer layer(*metrics, 16, 16);
  // Nothing listens on this in-process port.
  const NetworkLayer::ConnectResult connected =
      layer.ConnectLegacy("", 46099, InProcess(), Deadline(2000), log.shared_logger());
  ASSERT_FALSE(connected);
  EXPECT_NE(connected.Error().code, ErrorCode::PAYLOAD);
  // The metrics are the client's now: they come back without a transport.
  (void)layer.GetTransportMetrics();
  layer.StartThreads({});  // not running: nothing starts
  EXPECT_FALSE(layer.GetStatus().final_error);
}

TEST_F(LegacyLayerTest, TrafficFlowsBothWaysUntilTheBridgeEnds) {
  legacy_bridge::Bridge bridge(InProcess(), FullConfiguration(), 46201);
  NetworkLayer layer(*metrics, 16, 16);
  ASSERT_TRUE(Connect(layer, 46201));
  ASSERT_TRUE(bridge.WorkerReady());
  layer.StartThreads({});
  EXPECT_TRUE(layer.GetStatus().connected);

  // Runtime to worker, on two channels.
  ASSERT_TRUE(bridge.Send(WireBytes().Message(2, WireBytes().Varint(1, 7)).str(), 0));
  ASSERT_TRUE(bridge.Send(WireBytes().Message(3, WireBytes().Varint(1, 8)).str(), 5));
  auto first = layer.ReceiveNext();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->parse_result);
  EXPECT_EQ(first->view().add_entity().second.entity_id(), 7);
  auto second = layer.ReceiveNext();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->view().remove_entity().second.entity_id(), 8);

  // Worker to runtime: a flush marker does nothing and holds nothing up.
  layer.Send(usl::MakeUnique<PongMessage>(300));
  layer.Flush();
  layer.Send(usl::MakeUnique<PongMessage>(301));
  for (const char* expected : {"\x0a\x03\x08\xac\x02", "\x0a\x03\x08\xad\x02"}) {
    auto received = bridge.Receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(legacy_bridge::Text(received->data), std::string(expected, 5));
  }
  EXPECT_EQ(Metric("connection_send_queue_fill_rate"), 2);
  EXPECT_EQ(Metric("connection_receive_queue_fill_rate"), 2);

  // The bridge goes away: the receive thread records the client's error.
  bridge.Shutdown();
  EXPECT_FALSE(layer.ReceiveNext());
  const NetworkLayer::Status status = layer.GetStatus();
  EXPECT_FALSE(status.connected);
  ASSERT_TRUE(status.final_error);
  EXPECT_NE(status.final_error->code, ErrorCode::LOCAL_SHUTDOWN);
  // The later local shutdown keeps the first status and joins both threads;
  // the receive thread's status line has left its log batch by then.
  layer.ShutdownLocally();
  EXPECT_EQ(layer.GetStatus().final_error->code, status.final_error->code);
  EXPECT_EQ(log.Count("shutting down with code "), 1u);
}

TEST_F(LegacyLayerTest, LocalShutdownEndsTheReceiveThreadAndTheBridgeSeesTheEnd) {
  legacy_bridge::Bridge bridge(InProcess(), FullConfiguration(), 46202);
  NetworkLayer layer(*metrics, 16, 16);
  ASSERT_TRUE(Connect(layer, 46202));
  layer.StartThreads({});
  layer.ShutdownLocally();  // the receive thread is blocked in Recv until now
  const NetworkLayer::Status status = layer.GetStatus();
  ASSERT_TRUE(status.final_error);
  EXPECT_EQ(status.final_error->code, ErrorCode::LOCAL_SHUTDOWN);
  EXPECT_EQ(std::string(status.final_error->message), "connection shut down locally");
  EXPECT_FALSE(layer.ReceiveNext());
  // The worker-ready answer and then the end.
  ASSERT_TRUE(bridge.WorkerReady());
  EXPECT_FALSE(bridge.Receive());
  EXPECT_FALSE(layer.GetTransportMetrics().gauges.empty());
}

TEST_F(LegacyLayerTest, FullReceiveQueueHoldsTheReceiveThreadAndDestructionReleasesIt) {
  legacy_bridge::Bridge bridge(InProcess(), FullConfiguration(), 46203);
  auto layer = std::make_unique<NetworkLayer>(*metrics, 16, 1);
  ASSERT_TRUE(Connect(*layer, 46203));
  layer->StartThreads({});
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(bridge.Send(WireBytes().Message(2, WireBytes().Varint(1, i)).str(), 0));
  }
  auto first = layer->ReceiveNext();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->view().add_entity().second.entity_id(), 0);
  // The receive thread now waits for a free slot; destruction wakes it.
  layer.reset();
}

}  // namespace
