// The test runtime's legacy links, with the legacy client as the worker: the
// initial configuration first, worker_ready with the token, the day's first
// messages, and the record of what the worker sent.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "net/legacy/client.h"
#include "protocol/messages.h"
#include "schema/pbio_message.h"
#include "support/log_capture.h"
#include "support/lossy_udp_relay.h"
#include "support/test_runtime.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;
using test_runtime::RuntimeOptions;
using test_runtime::TestRuntime;

// Parses the bytes as a ToWorker and renders it as JSON, so the tests compare whole messages as
// strings; a failed parse is a non-fatal failure, and the text is still rendered from the message
// as it stands.
std::string Render(const shunt::legacy::ByteVector& bytes) {
  auto message = CreateOwnedPbioMessage<proto::ToWorker>();
  EXPECT_TRUE(PbioParseMessage(message.Root(), PbioByteSpan(bytes.data(), bytes.size())));
  usl::string text;
  ToWorkerToJsonString(message.Root(), text);
  return std::string(text.data(), text.size());
}

// The worker's answer to the runtime's ping: timestamp 1 matches the ping the start of the day
// expects, and the serialized bytes are copied into the client's byte vector type for Send.
shunt::legacy::ByteVector Pong() {
  auto message = CreateOwnedPbioMessage<proto::FromWorker>();
  message.Root().mutable_pong().set_timestamp(1);
  auto bytes = PbioSerializeMessage(message.Root());
  return shunt::legacy::ByteVector(bytes.Value().begin(), bytes.Value().end());
}

// One legacy link. The pointer to member picks this link's port field out of RuntimePorts, so the
// same table serves both the runtime's own ports and a relay placed in front of them.
struct LinkCase {
  const char* name;  // as the runtime's record names it
  std::uint8_t type;
  bool dtls;
  std::uint16_t test_runtime::RuntimePorts::*port;
};

// One worker's start of the day over the link, connecting to `port`: the
// configuration, the first three messages, the pong recorded, the shutdown
// recorded.
void PlayTheStart(TestRuntime& runtime, const LinkCase& c, std::uint16_t port) {
  // One runtime's record is shared by every link and round, so this worker's lines are found by
  // offset from the size at entry: before is the connect, before + 1 the pong, before + 2 the
  // disconnect. No other worker may write to the record meanwhile.
  const std::size_t before = runtime.Record().size();
  test_support::LogCapture log;
  shunt::LegacyClient client(log.shared_logger());
  shunt::LegacyClientConfig config;
  config.connection_type = c.type;
  config.tcp_multiplex_level = 32;
  config.kcp_multiplex_level = 1;
  config.kcp_security_type = c.dtls ? 1 : 0;
  // The certificate and token come from this runtime; without the right token the runtime turns
  // the worker away (see AWorkerWithoutTheTokenIsTurnedAway).
  config.trusted_certificate = runtime.certificate().data();
  config.trusted_certificate_length = runtime.certificate().size();
  config.session_token = reinterpret_cast<const std::uint8_t*>(runtime.token().data());
  config.session_token_length = runtime.token().size();
  // Connect hands back the first message, the initial configuration, which is compared in full;
  // InitialConfigurationCarriesWorkerIdAttributesAndFlags expects the same text from the script.
  auto configuration = client.Connect(config, "127.0.0.1", port, 20000);
  ASSERT_TRUE(configuration) << configuration.Error().message;
  EXPECT_EQ(Render(configuration.Value()),
            R"({"configuration_update":{"attribute_set":{"attribute":["day","worker"]},"is_complete_list":true,"worker_entity_id":1,"worker_flag":[{"name":"a","value":"1"},{"name":"b","value":"2"}],"worker_id":"day-worker-1"}})");
  std::vector<std::string> received;
  for (int i = 0; i < 3; ++i) {
    auto message = client.Recv();
    ASSERT_TRUE(message) << message.Error().message;
    received.push_back(Render(message.Value()));
  }
  // The batch and the delegation are checked only by their start here, since DayScriptTest checks
  // their bodies.
  EXPECT_EQ(received[0].rfind(R"({"op_codes":)", 0), 0u) << received[0];
  EXPECT_EQ(received[1].rfind(R"({"delegate_component":)", 0), 0u) << received[1];
  EXPECT_EQ(received[2], R"({"ping":{"timestamp":1}})");
  const auto pong = Pong();
  ASSERT_TRUE(client.Send(pong.data(), pong.size(), 0));
  // The ASSERT_GE below stops the test if the wait comes back with fewer lines, so the indexing
  // after it stays inside the record.
  auto record = runtime.WaitForRecord(
      [&](const std::vector<std::string>& lines) { return lines.size() >= before + 2; });
  ASSERT_GE(record.size(), before + 2);
  EXPECT_EQ(record[before], "connected legacy " + std::string(c.name));
  EXPECT_EQ(record[before + 1], R"({"pong":{"timestamp":1}})");
  client.Shutdown();
  record = runtime.WaitForRecord(
      [&](const std::vector<std::string>& lines) { return lines.size() >= before + 3; });
  ASSERT_GE(record.size(), before + 3);
  // Only the start of the disconnect line is fixed; the text after the link name is not checked.
  EXPECT_EQ(record[before + 2].rfind("disconnected legacy " + std::string(c.name) + " ", 0), 0u)
      << record[before + 2];
}

// KcpThroughALossyRelay takes entries 1 and 2 by index as the two KCP links, so reordering this
// table changes that test.
const LinkCase kCases[] = {
    {"tcp", 2, false, &test_runtime::RuntimePorts::legacy_tcp},
    {"kcp", 3, true, &test_runtime::RuntimePorts::legacy_kcp},
    {"kcp-insecure", 3, false, &test_runtime::RuntimePorts::legacy_kcp_insecure},
    {"raknet", 1, false, &test_runtime::RuntimePorts::legacy_raknet},
    {"in-process", 0, false, &test_runtime::RuntimePorts::legacy_in_process},
};

TEST(DayLegacyRuntimeTest, EachLinkPlaysTheStartOfTheDay) {
  RuntimeOptions options;
  // The port is spread by process id over 40000 to 59999, so test processes running at once are
  // unlikely to collide: pid 12345 gives 52345, and pid 65432 gives 40000 + 5432 = 45432.
  options.in_process_port = static_cast<std::uint16_t>(40000 + getpid() % 20000);
  std::string error;
  auto runtime = TestRuntime::Start(options, error);
  ASSERT_TRUE(runtime) << error;
  // Twice over: each listener takes a new worker after the first.
  for (int round = 0; round < 2; ++round) {
    for (const LinkCase& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      // Each round connects a new client to every listener, so the second round shows that a
      // listener accepts a new worker after the first one shut down.
      PlayTheStart(*runtime, c, runtime->ports().*c.port);
    }
  }
}

TEST(DayLegacyRuntimeTest, KcpThroughALossyRelay) {
  std::string error;
  auto runtime = TestRuntime::Start({}, error);
  ASSERT_TRUE(runtime) << error;
  // Seeds 61 and 62, one per relay, make the loss pattern the same on every run.
  std::uint64_t seed = 61;
  for (const LinkCase& c : {kCases[1], kCases[2]}) {
    SCOPED_TRACE(c.name);
    // 5% of the datagrams each way lost, 5% doubled and 5% reordered.
    LossyUdpRelay relay(runtime->ports().*c.port, seed++, DatagramPipe::Faults{0.05, 0.05, 0.05});
    // A port of 0 means the relay has no port to offer.
    ASSERT_NE(relay.port(), 0);
    PlayTheStart(*runtime, c, relay.port());
    // A nonzero count shows the datagrams really went through the relay rather than straight to
    // the runtime.
    EXPECT_GT(relay.received(), 0u);
  }
}

TEST(DayLegacyRuntimeTest, AWorkerWithoutTheTokenIsTurnedAway) {
  std::string error;
  auto runtime = TestRuntime::Start({}, error);
  ASSERT_TRUE(runtime) << error;
  test_support::LogCapture log;
  shunt::LegacyClient client(log.shared_logger());
  shunt::LegacyClientConfig config;
  // This is the same connection type as the "tcp" entry of kCases; only the token is wrong.
  config.connection_type = 2;
  config.tcp_multiplex_level = 32;
  const std::string wrong = "not-the-token";
  config.session_token = reinterpret_cast<const std::uint8_t*>(wrong.data());
  config.session_token_length = wrong.size();
  // The connection itself is accepted. The refusal shows up as a failed Recv and as a record
  // holding a single "failed" line, with no "connected" line before it.
  ASSERT_TRUE(client.Connect(config, "127.0.0.1", runtime->ports().legacy_tcp, 20000));
  EXPECT_FALSE(client.Recv());
  const auto record = runtime->WaitForRecord(
      [](const std::vector<std::string>& lines) { return !lines.empty(); });
  EXPECT_EQ(record, std::vector<std::string>{
                        "failed legacy tcp no worker_ready with the session token"});
}

}  // namespace
