// The connect entry points and their futures against the server side of the
// connection-manager runtime on loopback: the test connect over ModularTcp
// and ModularKcp, plain and secure, through a lossy relay, its failures, and
// the future's get and destroy.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/modular/runtime/runtime_test_util.h"
#include "support/log_capture.h"
#include "support/lossy_udp_relay.h"
#include "support/self_signed.h"
#include "worker/connect_flow.h"
#include "worker_sdk/worker.h"

namespace {

using runtime_test::ServerSide;

struct Server {
  explicit Server(bool secure) {
    shunt::ServerSettings settings = runtime_test::Server();
    if (secure) {
      settings.certificate_pem = test_support::SelfSigned().certificate;
      settings.private_key_pem = test_support::SelfSigned().key;
    }
    runtime = runtime_test::StartServer(log, runtime_test::ServerRuntimeSettings(), settings);
    // If StartServer gives nothing back, the constructor returns with runtime empty, so each test
    // checks server.runtime before it touches port().
    if (!runtime) return;
    auto parameters = connection_test::ServerParameters("good");
    parameters.initial_configuration.worker_entity_id = 42;
    parameters.initial_configuration.worker_layer.push_back("physics");
    parameters.initial_configuration.worker_flags.emplace("speed", "fast");
    // The registration passes the address of this Server's side. The speed=fast flag set above is
    // the one that ConnectsOverEveryModularTransport looks for as a flag-update op in the first op
    // list.
    side.link = runtime->impl().RegisterServerConnection(parameters, &side, log.shared_logger(), {});
  }
  // This dereferences runtime, so call it only after runtime has been checked to hold a value.
  std::uint16_t port() { return runtime->impl().udp_port(); }

  test_support::LogCapture log;
  ServerSide side;  // outlives the runtime, which calls it
  // It is optional so that a failed StartServer leaves it empty. It is declared after side, so it
  // is destroyed before side.
  std::optional<shunt::ConnectionManager> runtime;
};

// Security is written to both modular blocks, so whichever connection type is selected sees the
// same setting: 1 when secure, 0 otherwise. The 30000 ms default timeout is cut to 3000 and 1500
// ms by the tests that expect a connect to fail, so that they end quickly.
Worker_ConnectionParameters Parameters(std::uint8_t type, bool secure,
                                       std::uint64_t timeout_ms = 30000) {
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  parameters.network.connection_type = type;
  parameters.network.modular_kcp.security_type = secure ? 1 : 0;
  parameters.network.modular_tcp.security_type = secure ? 1 : 0;
  parameters.network.connection_timeout_millis = timeout_ms;
  return parameters;
}

// This blocks in Get with a null timeout pointer, which the callers rely on to return the finished
// connection, and then destroys the future. The caller owns the returned connection. An empty
// certificate passes size 0.
Worker_Connection* ConnectDirect(std::uint16_t port, const char* token,
                                 const Worker_ConnectionParameters& parameters,
                                 const std::string& certificate = "") {
  Worker_ConnectionFuture* future = Worker_Test_ConnectDirectAsync(
      "127.0.0.1", port, token, reinterpret_cast<const std::uint8_t*>(certificate.data()),
      certificate.size(), &parameters);
  Worker_Connection* connection = Worker_ConnectionFuture_Get(future, nullptr);
  Worker_ConnectionFuture_Destroy(future);
  return connection;
}

// This lets OpListPtr free a list through Worker_OpList_Destroy when it leaves scope, including
// when an ASSERT returns early from the function.
struct OpListDeleter {
  void operator()(Worker_OpList* list) const { Worker_OpList_Destroy(list); }
};
using OpListPtr = std::unique_ptr<Worker_OpList, OpListDeleter>;

// The first op list of a failed connection: the level-5 detail, the
// disconnect report and the Disconnect op, all with the same code and text.
void ExpectFailedConnection(Worker_Connection* connection, std::uint8_t code,
                            const std::string& detail_start, const std::string& detail_part = "") {
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection), code);
  const std::string detail = Worker_Connection_GetConnectionStatusDetailString(connection);
  // rfind(x, 0) == 0 holds only when detail begins with detail_start.
  EXPECT_EQ(detail.rfind(detail_start, 0), 0u) << detail;
  // The default empty detail_part is found at position 0, so this check passes whenever no part is
  // given.
  EXPECT_NE(detail.find(detail_part), std::string::npos) << detail;
  OpListPtr list(Worker_Connection_GetOpList(connection, 0));
  // Without vtables the list starts with the level-3 warning about them.
  ASSERT_EQ(list->op_count, 4u);
  // This skips op 0, the vtable warning, so ops[0] to ops[2] are the three ops checked below.
  const Worker_Op* ops = list->ops + 1;
  EXPECT_EQ(ops[0].op_type, WORKER_OP_TYPE_LOG_MESSAGE);
  EXPECT_EQ(ops[0].op.log_message.level, 5);
  EXPECT_EQ(std::string(ops[0].op.log_message.message), detail);
  EXPECT_EQ(ops[1].op_type, WORKER_OP_TYPE_LOG_MESSAGE);
  EXPECT_EQ(ops[1].op.log_message.level, 5);
  EXPECT_EQ(ops[2].op_type, WORKER_OP_TYPE_DISCONNECT);
  EXPECT_EQ(ops[2].op.disconnect.connection_status_code, code);
  EXPECT_EQ(std::string(ops[2].op.disconnect.reason), detail);
  list.reset();
  Worker_Connection_Destroy(connection);
}

// Each row selects a transport and its security. lossy sends the traffic through a fault-injecting
// UDP relay.
struct ConnectCase {
  const char* name;
  std::uint8_t type;
  bool secure;
  bool lossy;
};

TEST(TestConnect, ConnectsOverEveryModularTransport) {
  const ConnectCase cases[] = {
      {"ModularTcp insecure", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, false, false},
      {"ModularTcp TLS", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, true, false},
      {"ModularKcp insecure", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, false, false},
      {"ModularKcp DTLS", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, true, false},
      {"ModularKcp lossy", WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, false, true},
  };
  // Each case starts its own Server, so a secure case gets a runtime built with the certificate.
  // The trace names the case that failed.
  for (const ConnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.secure);
    ASSERT_TRUE(server.runtime);
    // Only the lossy case builds a relay. Its port then replaces the server port, so all worker
    // traffic passes through it.
    std::optional<LossyUdpRelay> relay;
    std::uint16_t port = server.port();
    if (c.lossy) {
      // Three fault rates of 0.05 are given to DatagramPipe::Faults; the KCP connect has to
      // succeed despite them.
      relay.emplace(port, 23, DatagramPipe::Faults{0.05, 0.05, 0.05});
      // A relay port of 0 stops the case before any connect is attempted.
      ASSERT_NE(relay->port(), 0);
      port = relay->port();
    }
    // Secure cases hand the worker the same self-signed certificate that the Server was configured
    // with.
    Worker_Connection* connection =
        ConnectDirect(port, "good", Parameters(c.type, c.secure),
                      c.secure ? std::string(test_support::SelfSigned().certificate) : std::string());
    ASSERT_NE(connection, nullptr);
    // ASSERT, not EXPECT, because the worker ID and op checks below mean nothing without a
    // successful connect. The detail string is printed on failure.
    ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection),
              WORKER_CONNECTION_STATUS_CODE_SUCCESS)
        << Worker_Connection_GetConnectionStatusDetailString(connection);
    EXPECT_STREQ(Worker_Connection_GetWorkerId(connection), "worker-7");
    const Worker_WorkerAttributes* attributes = Worker_Connection_GetWorkerAttributes(connection);
    ASSERT_GE(attributes->attribute_count, 1u);
    // The check reads the last attribute, attribute_count - 1, after asserting there is at least
    // one, and expects it to be workerId:<worker id>.
    EXPECT_STREQ(attributes->attributes[attributes->attribute_count - 1], "workerId:worker-7");
    OpListPtr list(Worker_Connection_GetOpList(connection, 0));
    bool flag_seen = false;
    // This scans the whole first op list, because the flag update for speed can sit anywhere among
    // the other ops.
    for (std::uint32_t i = 0; i < list->op_count; ++i) {
      const Worker_Op& op = list->ops[i];
      if (op.op_type == WORKER_OP_TYPE_FLAG_UPDATE && std::string(op.op.flag_update.name) == "speed") {
        EXPECT_STREQ(op.op.flag_update.value, "fast");
        flag_seen = true;
      }
    }
    EXPECT_TRUE(flag_seen);
    list.reset();
    Worker_Connection_Destroy(connection);
  }
}

// One runtime serves both failures: first an unknown token over TCP, then a KCP connect to a port
// with no listener.
TEST(TestConnect, FailuresYieldAConnectionWithTheirStatus) {
  Server server(false);
  ASSERT_TRUE(server.runtime);
  // The lambda starts a second server and returns its UDP port. That server is destroyed when the
  // lambda returns, so nothing listens on the port afterwards. If the start fails, port 1 is used
  // instead.
  const std::uint16_t closed_port = [] {
    // A port that was just free: nothing listens on it.
    test_support::LogCapture log;
    auto other = runtime_test::StartServer(log);
    return other ? other->impl().udp_port() : std::uint16_t{1};
  }();

  // Destroys the connection before an assertion can return.
  ExpectFailedConnection(
      ConnectDirect(server.port(), "unknown",
                    Parameters(WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, false)),
      WORKER_CONNECTION_STATUS_CODE_REJECTED, "Connection failed: ", "unknown session token");

  // With a 3000 ms timeout, either a network error or a timeout is accepted as the outcome for a
  // port with nothing listening.
  Worker_Connection* closed = ConnectDirect(
      closed_port, "good", Parameters(WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, false, 3000));
  ASSERT_NE(closed, nullptr);
  const std::uint8_t code = Worker_Connection_GetConnectionStatusCode(closed);
  EXPECT_TRUE(code == WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR ||
              code == WORKER_CONNECTION_STATUS_CODE_TIMEOUT)
      << int{code} << " " << Worker_Connection_GetConnectionStatusDetailString(closed);
  // The code read above is passed on, so ExpectFailedConnection checks that the ops agree with
  // whichever of the two failures happened.
  ExpectFailedConnection(closed, code, "Connection failed: ");
}

// The details carry only internal_host and no session, so building fails with an internal-error
// status and this exact message.
TEST(ConnectFlow, ModularDetailsWithoutSessionFail) {
  auto details = CreateOwnedPbioMessage<pbio_temporary::solvenmark::protocol::BridgeConnectionDetails>();
  details.Root().set_internal_host("127.0.0.1");
  const auto built = connect_flow::BuildModularConnectionParameters(
      Parameters(WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, true), details.Root(), Deadline(1000));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.Error().code, WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
  EXPECT_EQ(built.Error().message, "The new network stack requires a session token.");
}

TEST(ConnectFlow, ModularSettingsFollowTheSelectedBlock) {
  auto details = CreateOwnedPbioMessage<pbio_temporary::solvenmark::protocol::BridgeConnectionDetails>();
  details.Root().mutable_session().set_token({reinterpret_cast<const unsigned char*>("t"), 1});
  Worker_ConnectionParameters kcp = Parameters(WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, true);
  // The codec is passed by pointer and comes back as ErasureCodecSettings{4, 2, 8} upstream. The
  // downstream codec is left at its null default and stays absent.
  const Worker_ErasureCodecParameters codec{4, 2, 8};
  kcp.network.modular_kcp.upstream_erasure_codec = &codec;
  // Multiplex level 3 shows up both inside the client direction settings and as
  // server.multiplex_level.
  kcp.network.modular_kcp.multiplex_level = 3;
  const auto k = connect_flow::BuildModularConnectionParameters(kcp, details.Root(), Deadline(1000));
  ASSERT_TRUE(k);
  const shunt::ProtocolSettings& ks = k.Value().requested_settings;
  EXPECT_EQ(k.Value().security_layer, 1);
  EXPECT_EQ(k.Value().session_token, "t");
  EXPECT_EQ(k.Value().retry_interval_ms, 500u);
  // The timeout is taken from Deadline(1000) and may already be below 1000, hence LE rather than
  // EQ.
  EXPECT_LE(k.Value().timeout_ms, 1000u);
  // No deployment certificate has been set yet, so none is trusted. The TCP half below sets one
  // before it builds.
  EXPECT_FALSE(k.Value().trusted_certificate);
  ASSERT_TRUE(ks.kcp_settings);
  EXPECT_FALSE(ks.tcp_settings);
  EXPECT_EQ(ks.kcp_settings->client, (shunt::KcpDirectionSettings{true, true, true, 3, 1, 10}));
  EXPECT_EQ(ks.kcp_settings->server.multiplex_level, 3u);
  EXPECT_EQ(ks.erasure_codec_upstream, (shunt::ErasureCodecSettings{4, 2, 8}));
  EXPECT_FALSE(ks.erasure_codec_downstream);
  // These match the default records: a heartbeat timeout of 60000 and a flow-control window of
  // 262144.
  EXPECT_EQ(ks.heartbeating_upstream, (shunt::HeartbeatingSettings{10000, 60000}));
  EXPECT_EQ(ks.flow_control, (shunt::FlowControlSettings{262144, 262144}));
  EXPECT_FALSE(ks.compression_upstream);

  Worker_ConnectionParameters tcp = Parameters(WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, false);
  // A default-constructed compression block yields CompressionSettings{0, 4194304}, so the builder
  // supplies the second value.
  const Worker_CompressionParameters compression{};
  tcp.network.modular_tcp.downstream_compression = &compression;
  // The flush delay of 7 appears as the second value of the first pair in TcpSettings{{1, 7}, {1,
  // 1}}.
  tcp.network.modular_tcp.upstream_flush_delay_millis = 7;
  // A null downstream heartbeat yields no downstream heartbeating settings.
  tcp.network.modular_tcp.downstream_heartbeat = nullptr;
  // This is set on the shared details after the KCP build, so only the TCP result sees "pem".
  details.Root().set_deployment_certificate({reinterpret_cast<const unsigned char*>("pem"), 3});
  const auto t = connect_flow::BuildModularConnectionParameters(tcp, details.Root(), Deadline(1000));
  ASSERT_TRUE(t);
  const shunt::ProtocolSettings& ts = t.Value().requested_settings;
  EXPECT_EQ(t.Value().security_layer, 0);
  EXPECT_EQ(t.Value().trusted_certificate, "pem");
  EXPECT_FALSE(ts.kcp_settings);
  EXPECT_EQ(ts.tcp_settings, (shunt::TcpSettings{{1, 7}, {1, 1}}));
  EXPECT_EQ(ts.compression_downstream, (shunt::CompressionSettings{0, 4194304}));
  EXPECT_FALSE(ts.compression_upstream);
  EXPECT_FALSE(ts.heartbeating_downstream);
}

// TRANSPORT and RESOLUTION both map to 4. REMOTE_SHUTDOWN gives 7 here, while
// ConnectionStatusCodeOf in the connection tests maps it to 12.
TEST(ConnectFlow, ConnectStatusMap) {
  EXPECT_EQ(connect_flow::MapConnectErrorToStatus(shunt::ErrorCode::REMOTE_SHUTDOWN), 7);
  EXPECT_EQ(connect_flow::MapConnectErrorToStatus(shunt::ErrorCode::LOCAL_SHUTDOWN), 6);
  EXPECT_EQ(connect_flow::MapConnectErrorToStatus(shunt::ErrorCode::TIMEOUT), 5);
  EXPECT_EQ(connect_flow::MapConnectErrorToStatus(shunt::ErrorCode::TRANSPORT), 4);
  EXPECT_EQ(connect_flow::MapConnectErrorToStatus(shunt::ErrorCode::RESOLUTION), 4);
  EXPECT_EQ(connect_flow::MapConnectErrorToStatus(shunt::ErrorCode::INVALID_ARGUMENT), 3);
  EXPECT_EQ(connect_flow::MapConnectErrorToStatus(shunt::ErrorCode::PAYLOAD), 2);
}

TEST(ConnectionFuture, GetHandsTheConnectionOutOnce) {
  // A KCP connect to a port where nothing answers runs until its timeout.
  test_support::LogCapture log;
  std::uint16_t silent_port;
  {
    // The server is destroyed at the end of this block, leaving silent_port with nothing behind
    // it.
    auto other = runtime_test::StartServer(log);
    ASSERT_TRUE(other);
    silent_port = other->impl().udp_port();
  }
  const Worker_ConnectionParameters parameters =
      Parameters(WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP, false, 1500);
  Worker_ConnectionFuture* future =
      Worker_Test_ConnectDirectAsync("127.0.0.1", silent_port, "good", nullptr, 0, &parameters);
  const std::uint32_t zero = 0;
  // With a zero wait, Get returns null while the 1500 ms connect is still running.
  EXPECT_EQ(Worker_ConnectionFuture_Get(future, &zero), nullptr);
  const std::uint32_t long_wait = 60000;
  // The 60000 ms wait only bounds the block. Get returns once the connect fails, well before that.
  Worker_Connection* connection = Worker_ConnectionFuture_Get(future, &long_wait);
  ASSERT_NE(connection, nullptr);
  EXPECT_NE(Worker_Connection_GetConnectionStatusCode(connection),
            WORKER_CONNECTION_STATUS_CODE_SUCCESS);
  // After the connection has been handed out once, later Gets return null whether the wait is null
  // or zero. The caller still owns the connection and destroys it after the future.
  EXPECT_EQ(Worker_ConnectionFuture_Get(future, nullptr), nullptr);
  EXPECT_EQ(Worker_ConnectionFuture_Get(future, &zero), nullptr);
  Worker_ConnectionFuture_Destroy(future);
  Worker_Connection_Destroy(connection);
}

TEST(ConnectionFuture, DestroyingAnUntakenFutureDestroysItsConnection) {
  Server server(false);
  ASSERT_TRUE(server.runtime);
  // The thread count is taken after the server has started, so only the connect thread should be
  // left to end.
  const std::size_t threads_before = runtime_test::ProcessThreads();
  const Worker_ConnectionParameters parameters =
      Parameters(WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP, false);
  // The future is destroyed at once, before the connect can finish. The loop below polls every 10
  // ms, for up to 20 s, until the thread count drops back.
  Worker_ConnectionFuture_Destroy(
      Worker_Test_ConnectDirectAsync("127.0.0.1", server.port(), "good", nullptr, 0, &parameters));
  // The detached connect thread ends just after it handed the connection over.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (runtime_test::ProcessThreads() > threads_before &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(runtime_test::ProcessThreads(), threads_before);
}

}  // namespace
