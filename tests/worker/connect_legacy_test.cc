// The connect flow's legacy route: the legacy client's configuration built
// from the connection parameters and the bridge details, and the test connect
// over TCP, RakNet, KCP (insecure and DTLS) and the in-process link against
// a bridge of the test's own, through to a ping answered by the pipeline.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "net/legacy/legacy_bridge.h"
#include "protocol/messages.h"
#include "support/self_signed.h"
#include "support/wire_bytes.h"
#include "worker/connect_flow.h"
#include "worker_sdk/worker.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;
using shunt::LegacyClientConfig;

// Views the string's bytes as a span without copying, so the string must outlive every use of the
// span.
PbioByteSpan Span(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The link settings of a configuration, one group per link.
struct Links {
  // Holds no-delay, multiplex level, and send and receive buffer sizes, in the order LinksOf fills
  // them.
  std::tuple<std::uint8_t, std::uint8_t, std::uint32_t, std::uint32_t> tcp;
  std::uint32_t raknet;
  // Holds fast and early retransmission, the congestion-control switch, multiplex level, flush
  // interval, minimum RTO, send and receive windows, heartbeat interval and timeout, and security
  // type.
  std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint32_t, std::uint32_t, std::uint32_t,
             std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint8_t>
      kcp;
  // Defaulted equality lets one EXPECT compare a configuration's whole set of link settings.
  bool operator==(const Links&) const = default;
};

Links LinksOf(const LegacyClientConfig& c) {
  return {{c.tcp_no_delay, c.tcp_multiplex_level, c.tcp_send_buffer_size, c.tcp_receive_buffer_size},
          c.raknet_timeout_millis,
          {c.kcp_fast_retransmission, c.kcp_early_retransmission, c.kcp_disable_congestion_control,
           c.kcp_multiplex_level, c.kcp_flush_interval_millis, c.kcp_min_rto_millis,
           c.kcp_send_window_size, c.kcp_receive_window_size, c.kcp_heartbeat_interval_millis,
           c.kcp_heartbeat_timeout_millis, c.kcp_security_type}};
}

// Each connection type must copy only its own link's settings into the configuration. The other
// links keep LegacyClientConfig's defaults, and an unknown type copies none.
TEST(LegacyConfig, EachTypeTakesItsOwnLinksSettingsOnly) {
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  Worker_NetworkParameters& network = parameters.network;
  // The parameter order is multiplex level, send buffer, receive buffer, no-delay; the expected
  // TCP tuple below reorders them to 1, 7, 1000, 2000.
  network.tcp = {7, 1000, 2000, 1};
  network.raknet.link_timeout_millis = 1234;
  // The ninth value, 0, leaves the erasure codec off, so its {10, 2, 16} settings only show up
  // once it is enabled below. {111, 222} become the heartbeat interval and timeout.
  network.kcp = {0, 1, 0, 9, 20, 30, 600, 700, 0, {10, 2, 16}, {111, 222}, 0};
  network.connection_timeout_millis = 4321;
  network.use_external_ip = 1;
  parameters.thread_affinity = {1, 2, 4};

  const LegacyClientConfig defaults;
  Links tcp = LinksOf(defaults);
  std::get<0>(tcp.tcp) = 1;
  std::get<1>(tcp.tcp) = 7;
  std::get<2>(tcp.tcp) = 1000;
  std::get<3>(tcp.tcp) = 2000;
  Links raknet = LinksOf(defaults);
  raknet.raknet = 1234;
  Links kcp = LinksOf(defaults);
  kcp.kcp = {0, 1, 0, 9, 20, 30, 600, 700, 111, 222, 0};
  // Each case pairs a worker connection type with the link number the configuration must carry:
  // TCP gives 2, RakNet 1 and KCP 3, while type 7 gives 0 with default links only.
  struct Case {
    std::uint8_t type;
    std::uint8_t link;
    Links links;
  } cases[] = {
      {WORKER_NETWORK_CONNECTION_TYPE_TCP, 2, tcp},
      {WORKER_NETWORK_CONNECTION_TYPE_RAKNET, 1, raknet},
      {WORKER_NETWORK_CONNECTION_TYPE_KCP, 3, kcp},
      {7, 0, LinksOf(defaults)},
  };
  // Empty bridge details, with no session and no certificate, for the whole loop.
  auto details = CreateOwnedPbioMessage<proto::BridgeConnectionDetails>();
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    network.connection_type = c.type;
    const LegacyClientConfig config = connect_flow::BuildLegacyClientConfig(parameters, details.Root());
    EXPECT_EQ(config.connection_type, c.link);
    EXPECT_TRUE(LinksOf(config) == c.links);
    EXPECT_FALSE(config.kcp_erasure_codec);  // not enabled
    // The connection timeout, the external-IP flag and the three thread affinity masks pass
    // through unchanged for every case, including the unknown type.
    EXPECT_EQ(config.connect_timeout_millis, 4321u);
    EXPECT_TRUE(config.use_external_ip);
    EXPECT_EQ(config.thread_affinity_masks.first, 1u);
    EXPECT_EQ(config.thread_affinity_masks.second, 2u);
    EXPECT_EQ(config.thread_affinity_masks.third, 4u);
    // No session and no certificate in the details: neither is given.
    EXPECT_EQ(config.session_token, nullptr);
    EXPECT_EQ(config.trusted_certificate, nullptr);
    // Every other field keeps the record's default.
    EXPECT_EQ(config.in_process_multiplex_level, defaults.in_process_multiplex_level);
    EXPECT_EQ(config.in_process_queue_capacity, defaults.in_process_queue_capacity);
    EXPECT_EQ(config.raknet_poll_interval_millis, defaults.raknet_poll_interval_millis);
    EXPECT_EQ(config.server_certificate, nullptr);
    EXPECT_EQ(config.server_private_key, nullptr);
  }

  // Second round: KCP with the erasure codec switched on, a non-zero security type, and details
  // that now carry a session token and a deployment certificate.
  network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_KCP;
  network.kcp.enable_erasure_codec = 1;
  network.kcp.security_type = 5;
  const std::string token = "tok";
  const std::string certificate = "PEM";
  details.Root().mutable_session().set_token(Span(token));
  details.Root().set_deployment_certificate(Span(certificate));
  const LegacyClientConfig config = connect_flow::BuildLegacyClientConfig(parameters, details.Root());
  ASSERT_TRUE(config.kcp_erasure_codec);
  EXPECT_EQ(config.kcp_erasure_codec->original_packets, 10);
  EXPECT_EQ(config.kcp_erasure_codec->recovery_packets, 2);
  EXPECT_EQ(config.kcp_erasure_codec->window, 16);
  EXPECT_EQ(config.kcp_security_type, 1);  // any non-zero type is DTLS
  // Token and certificate come back as a pointer and a length; comparing as strings checks the
  // bytes as well as the length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(config.session_token),
                        config.session_token_length),
            token);
  EXPECT_EQ(std::string(config.trusted_certificate, config.trusted_certificate_length), certificate);

  // A session with an empty token still gives a (non-null) token.
  details.Root().mutable_session().set_token(PbioByteSpan());
  const LegacyClientConfig empty = connect_flow::BuildLegacyClientConfig(parameters, details.Root());
  // A null token means no session, so an empty one must be told apart by a non-null pointer with
  // length 0.
  EXPECT_NE(empty.session_token, nullptr);
  EXPECT_EQ(empty.session_token_length, 0u);
}

// Lets unique_ptr free op lists with Worker_OpList_Destroy, so a list is released on every exit
// path, including a failed ASSERT.
struct OpListDeleter {
  void operator()(Worker_OpList* list) const { Worker_OpList_Destroy(list); }
};
using OpListPtr = std::unique_ptr<Worker_OpList, OpListDeleter>;

// ToWorker{13: {3: "legacy-worker", flag speed=fast, 4: {physics}}}.
std::string Configuration() {
  // The bridge sends this as its first message; the connect test reads back the worker id, the
  // flag and the single attribute from it.
  return WireBytes()
      .Message(13, WireBytes()
                       .Bytes(3, "legacy-worker")
                       .Message(2, WireBytes().Bytes(1, "speed").Bytes(2, "fast"))
                       .Message(4, WireBytes().Bytes(1, "physics")))
      .str();
}

// One connect run: the worker's connection type, whether KCP uses DTLS, and an in_process_port
// that is passed to the bridge when non-zero.
struct ConnectCase {
  const char* name;
  std::uint8_t type;  // the worker's connection type
  bool secure;
  std::uint16_t in_process_port = 0;
};

// For each link, a bridge is built from the worker's own legacy configuration plus a self-signed
// server certificate, and the worker connects to it on loopback. The test then checks the
// handshake, the configuration's effects, a ping round trip and the disconnect.
TEST(LegacyConnect, ConnectsOverEveryLegacyLinkAndAnswersAPing) {
  const ConnectCase cases[] = {
      {"TCP", WORKER_NETWORK_CONNECTION_TYPE_TCP, false},
      {"RakNet", WORKER_NETWORK_CONNECTION_TYPE_RAKNET, false},
      {"KCP insecure", WORKER_NETWORK_CONNECTION_TYPE_KCP, false},
      {"KCP DTLS", WORKER_NETWORK_CONNECTION_TYPE_KCP, true},
      {"in-process", 9, false, 46301},
  };
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.network.connection_type = c.type;
    // The security type only matters for KCP; the DTLS case uses 1, the value the configuration
    // reduces any non-zero type to.
    parameters.network.kcp.security_type = c.secure ? 1 : 0;
    parameters.network.connection_timeout_millis = 30000;
    // No built-in metrics report: on a slow machine it could come before the pong.
    parameters.built_in_metrics_report_period_millis = 0;
    auto details = CreateOwnedPbioMessage<proto::BridgeConnectionDetails>();
    // The bridge runs from the same configuration the worker builds from these parameters, so both
    // ends agree on link and settings. The server certificate and key are added on the bridge's
    // side only.
    LegacyClientConfig server = connect_flow::BuildLegacyClientConfig(parameters, details.Root());
    const std::string_view certificate = test_support::SelfSigned().certificate;
    const std::string_view key = test_support::SelfSigned().key;
    server.server_certificate = certificate.data();
    server.server_certificate_length = certificate.size();
    server.server_private_key = key.data();
    server.server_private_key_length = key.size();
    legacy_bridge::Bridge bridge(server, Configuration(), c.in_process_port);
    ASSERT_NE(bridge.port(), 0);

    // Only the DTLS case gives the worker a certificate to trust; the other cases pass a null
    // pointer and length 0.
    const std::string deployment_certificate = c.secure ? std::string(certificate) : std::string();
    Worker_ConnectionFuture* future = Worker_Test_ConnectDirectAsync(
        "127.0.0.1", bridge.port(), "tok",
        c.secure ? reinterpret_cast<const std::uint8_t*>(deployment_certificate.data()) : nullptr,
        deployment_certificate.size(), &parameters);
    // A connection comes back even when connecting fails, so its status is checked before anything
    // else uses it.
    Worker_Connection* connection = Worker_ConnectionFuture_Get(future, nullptr);
    Worker_ConnectionFuture_Destroy(future);
    ASSERT_NE(connection, nullptr);
    // On failure the detail string is printed to show why the handshake went wrong.
    ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection),
              WORKER_CONNECTION_STATUS_CODE_SUCCESS)
        << Worker_Connection_GetConnectionStatusDetailString(connection);
    // The worker-ready answer carries the token: {2: {1: {1: "tok"}}}.
    EXPECT_EQ(bridge.WorkerReady(), std::string("\x12\x07\x0a\x05\x0a\x03tok", 9));
    EXPECT_STREQ(Worker_Connection_GetWorkerId(connection), "legacy-worker");
    const Worker_WorkerAttributes* attributes = Worker_Connection_GetWorkerAttributes(connection);
    ASSERT_EQ(attributes->attribute_count, 1u);  // no "workerId:" on this stack
    EXPECT_STREQ(attributes->attributes[0], "physics");
    // The first op list must already hold the flag update the configuration set.
    OpListPtr list(Worker_Connection_GetOpList(connection, 0));
    bool flag_seen = false;
    for (std::uint32_t i = 0; i < list->op_count; ++i) {
      const Worker_Op& op = list->ops[i];
      if (op.op_type == WORKER_OP_TYPE_FLAG_UPDATE && std::string(op.op.flag_update.name) == "speed") {
        EXPECT_STREQ(op.op.flag_update.value, "fast");
        flag_seen = true;
      }
    }
    EXPECT_TRUE(flag_seen);
    list.reset();

    // A ping from the runtime comes back as a pong with its timestamp.
    ASSERT_TRUE(bridge.Send(WireBytes().Message(1, WireBytes().Varint(1, 99)).str(), 0));
    auto pong = bridge.Receive();
    ASSERT_TRUE(pong);
    // The pong must echo the ping's message unchanged, value 99 included.
    EXPECT_EQ(legacy_bridge::Text(pong->data), WireBytes().Message(1, WireBytes().Varint(1, 99)).str());

    // The bridge ends the connection: the worker reports it.
    bridge.Shutdown();
    // Up to 600 polls, each fetching and at once destroying an op list, give the worker time to
    // notice the closed link. The loop stops as soon as the worker reports it is disconnected.
    for (int i = 0; i < 600 && Worker_Connection_IsConnected(connection); ++i) {
      OpListPtr drained(Worker_Connection_GetOpList(connection, 100));
    }
    EXPECT_FALSE(Worker_Connection_IsConnected(connection));
    Worker_Connection_Destroy(connection);
  }
}

// A connection that fails still comes back non-null, carrying its status code and detail text.
TEST(LegacyConnect, FailuresComeBackWithTheirStatus) {
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_TCP;
  parameters.network.connection_timeout_millis = 5000;
  // A bridge whose first message holds no configuration: the legacy
  // connection's own PAYLOAD error, status 2.
  parameters.network.connection_type = 8;
  auto details = CreateOwnedPbioMessage<proto::BridgeConnectionDetails>();
  // The bridge's only prepared message is an empty field-1 message, so the worker's handshake
  // finds no configuration in it.
  legacy_bridge::Bridge bridge(connect_flow::BuildLegacyClientConfig(parameters, details.Root()),
                               WireBytes().Message(1, WireBytes()).str(), 46302);
  Worker_ConnectionFuture* future = Worker_Test_ConnectDirectAsync(
      "127.0.0.1", 46302, "tok", nullptr, 0, &parameters);
  Worker_Connection* connection = Worker_ConnectionFuture_Get(future, nullptr);
  Worker_ConnectionFuture_Destroy(future);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection),
            WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
  EXPECT_STREQ(Worker_Connection_GetConnectionStatusDetailString(connection),
               "Connection failed: missing configuration update");
  Worker_Connection_Destroy(connection);
}

}  // namespace
