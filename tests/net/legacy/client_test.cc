// The legacy client: its connect cases against an in-process bridge of the
// test's own, the transport factories and the KCP settings they build.

#include "net/legacy/client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "net/core/loopback.h"
#include "net/legacy/framing.h"
#include "net/legacy/transport/in_process.h"
#include "net/legacy/transport/tcp.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/wire_bytes.h"

namespace legacy_client_test {
namespace {

using shunt::ErrorCode;
using shunt::LegacyClient;
using shunt::LegacyClientConfig;
using shunt::transport::ByteVector;
using shunt::transport::InProcess;
using shunt::transport::InProcessSettings;
using test_support::Hex;

constexpr std::uint64_t kLongTimeoutMs = 60000;

// Checks a failed result's code and message together. ASSERT_FALSE returns only from this helper,
// so a caller keeps running its later expectations even when the result unexpectedly succeeded.
void ExpectError(const auto& result, ErrorCode code, const std::string& message) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.Error().code, code);
  EXPECT_EQ(std::string(result.Error().message), message);
}

// ToWorker{13: configuration{3: 0}}: the runtime's first message.
std::string Configuration() {
  // Field 13 wraps a message holding only varint field 3 set to 0, so the configuration is present
  // but carries no diff settings. A successful Connect must hand back exactly these bytes.
  return WireBytes().Message(13, WireBytes().Varint(3, 0)).str();
}

// An in-process bridge on a port: accepts one worker, sends the initial
// configuration and keeps what the worker answered.
struct Bridge {
  // Each bridge captures its own transport's log, apart from the client's capture in the test.
  test_support::LogCapture log;
  // Built in the member initializer so the transport exists before the constructor body calls
  // Listen on it.
  InProcess transport{InProcessSettings{1, 1024}, log.shared_logger()};
  std::thread thread;
  std::string worker_ready;

  // Listens before the thread starts, so a Connect issued right after construction finds the port
  // open. The thread accepts once, sends the configuration with third argument 0 and reads a
  // single reply. Any failing step ends the thread quietly and leaves worker_ready empty, which
  // then shows up as a mismatch in the test.
  explicit Bridge(std::uint16_t port) {
    EXPECT_TRUE(transport.Listen(loopback::LoopbackAddress(shunt::netcore::AddressFamily::IPv4, port)));
    thread = std::thread([this] {
      if (!transport.Accept(kLongTimeoutMs)) return;
      const std::string configuration = Configuration();
      if (!transport.Send(reinterpret_cast<const std::uint8_t*>(configuration.data()),
                          configuration.size(), 0)) {
        return;
      }
      auto ready = transport.Receive();
      if (ready) worker_ready.assign(ready.Value().data.begin(), ready.Value().data.end());
    });
  }
  // Shuts the transport down before joining, so a thread still waiting in Accept or Receive can
  // end instead of holding the join for up to kLongTimeoutMs.
  ~Bridge() {
    transport.Shutdown(2);
    if (thread.joinable()) thread.join();
  }
  // Joins first, so worker_ready is read only after the thread has stored it or given up.
  std::string Ready() {
    if (thread.joinable()) thread.join();
    return worker_ready;
  }
};

std::string Text(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Type 0 is in-process, 1 RakNet, 2 TCP and 3 KCP, going by the case names. Cases with a port
// succeed against a bridge. The others fail either on an empty host or on an unknown type.
TEST(LegacyClientTest, ConnectCases) {
  const std::string token = "tok";
  struct Case {
    const char* name;
    std::uint8_t type;
    const char* host;
    std::uint64_t timeout_ms;
    const std::string* token;
    std::uint16_t port;                   // an in-process bridge listens here when not 0
    const char* error;                    // null: Connect succeeds
    ErrorCode code = ErrorCode::INVALID_ARGUMENT;
    bool built = false;                   // a connection was built and destroyed
    const char* worker_ready = nullptr;   // hex
  } cases[] = {
      {"in-process ignores the host", 0, "not a host at all", kLongTimeoutMs, nullptr, 45001,
       nullptr, {}, false, "12 00"},
      {"longest time-out acts as seven days", 0, "", std::numeric_limits<std::uint64_t>::max(),
       &token, 45002, nullptr, {}, false, "12 07 0a 05 0a 03 74 6f 6b"},
      {"RakNet without a host", 1, "", kLongTimeoutMs, nullptr, 0,
       "address of host to connect to must not be empty", ErrorCode::INVALID_ARGUMENT, true},
      {"TCP without a host", 2, "", kLongTimeoutMs, nullptr, 0,
       "address of host to connect to must not be empty", ErrorCode::INVALID_ARGUMENT, true},
      {"KCP without a host", 3, "", kLongTimeoutMs, nullptr, 0,
       "address of host to connect to must not be empty", ErrorCode::INVALID_ARGUMENT, true},
      {"unknown type", 4, "localhost", kLongTimeoutMs, nullptr, 0,
       "unknown legacy connection type 4"},
      {"unknown type 255", 255, "localhost", kLongTimeoutMs, nullptr, 0,
       "unknown legacy connection type 255"},
  };
  // Each case gets a fresh client and log. The bridge is built before Connect so its port is
  // already listening.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::LogCapture log;
    LegacyClient client(log.shared_logger());
    // Declared after the client, so the bridge is destroyed before the client at the end of each
    // iteration.
    std::optional<Bridge> bridge;
    if (c.port != 0) bridge.emplace(c.port);
    LegacyClientConfig config;
    config.connection_type = c.type;
    // Security type 0 maps to insecure KCP settings, as KcpSettingsFromTheConfiguration checks.
    config.kcp_security_type = 0;
    if (c.token != nullptr) {
      // The config only points at the token's bytes. The token is declared outside the loop, so
      // the pointer stays valid through every Connect.
      config.session_token = reinterpret_cast<const std::uint8_t*>(c.token->data());
      config.session_token_length = c.token->size();
    }
    // The case's port goes to Connect too. For type 0 the host is ignored, so the port alone leads
    // to the bridge.
    auto connected = client.Connect(config, c.host, c.port, c.timeout_ms);
    if (c.error == nullptr) {
      ASSERT_TRUE(connected) << connected.Error().message;
      EXPECT_EQ(Text(connected.Value()), Configuration());
      // The bridge stored the worker-ready that the client wrote after receiving the
      // configuration. The case with a token expects longer bytes than the one without.
      EXPECT_EQ(Hex(bridge->Ready()), c.worker_ready);
      // A second Connect is refused and keeps the stored configuration.
      LegacyClientConfig other;
      // Type 2 differs from the stored type 0, so the check below can tell whether the refused
      // call replaced the stored configuration.
      other.connection_type = 2;
      ExpectError(client.Connect(other, "localhost", 1, 0), ErrorCode::INVALID_ARGUMENT,
                  "client already connected");
      EXPECT_EQ(client.config().connection_type, 0);
      continue;
    }
    // The log shows whether a connection was built and then shut down. The empty-host cases for
    // types 1 to 3 build one, while unknown types fail before any is built.
    ExpectError(connected, c.code, c.error);
    EXPECT_EQ(log.Contains("shutting down connection"), c.built);
    // After any failed Connect, the client stays unconnected: Recv and Send both return the
    // not-connected error.
    ExpectError(client.Recv(), ErrorCode::INVALID_ARGUMENT, "Recv() called before connected");
    ExpectError(client.Send(nullptr, 0, 0), ErrorCode::INVALID_ARGUMENT,
                "Send() called before connected");
  }
}

TEST(LegacyClientTest, FailedResolutionLeavesTheClientUnconnectedAndMayBeRetried) {
  test_support::LogCapture log;
  LegacyClient client(log.shared_logger());
  LegacyClientConfig config;
  config.connection_type = 2;
  // A label longer than 63 bytes fails without a query.
  const std::string host = std::string(64, 'a') + ".invalid";
  auto connected = client.Connect(config, host, 1, kLongTimeoutMs);
  ASSERT_FALSE(connected);
  // A connection object existed before resolution failed, and it was shut down, as the log line
  // shows.
  EXPECT_TRUE(log.Contains("shutting down connection"));
  ExpectError(client.Recv(), ErrorCode::INVALID_ARGUMENT, "Recv() called before connected");
  ExpectError(client.Send(nullptr, 0, 0), ErrorCode::INVALID_ARGUMENT,
              "Send() called before connected");

  // Retrying on the same client succeeds, so the failed attempt left no state that blocks a later
  // Connect. The stored type is the one from this second call.
  Bridge bridge(45003);
  config.connection_type = 0;
  ASSERT_TRUE(client.Connect(config, "", 45003, kLongTimeoutMs));
  EXPECT_EQ(client.config().connection_type, 0);
}

// Names are matched by prefix, so "connection_egress_bytes" also matches
// "connection_egress_bytes_rate".
bool HasGauge(const MetricsSnapshot& snapshot, std::string_view prefix) {
  for (const auto& reading : snapshot.gauges) {
    if (std::string_view(reading.name).starts_with(prefix)) return true;
  }
  return false;
}

TEST(LegacyClientTest, MetricsReportOnlyEnabledInstances) {
  test_support::LogCapture log;
  LegacyClient client(log.shared_logger());
  const MetricsSnapshot before = client.GetMetrics();
  // Before any Connect the client reports no connection gauges.
  EXPECT_FALSE(HasGauge(before, "connection_egress_bytes"));

  Bridge bridge(45004);
  // A default-constructed config reaches the in-process bridge listening on 45004.
  ASSERT_TRUE(client.Connect(LegacyClientConfig{}, "", 45004, kLongTimeoutMs));
  const std::string message = WireBytes().Varint(1, 1).str();
  ASSERT_TRUE(client.Send(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(), 9));
  const MetricsSnapshot first = client.GetMetrics();
  EXPECT_TRUE(HasGauge(first, "connection_egress_bytes"));
  const MetricsSnapshot second = client.GetMetrics();  // the rates over the short interval
  // Two calls in a row report the same set of gauges; only their values may differ.
  EXPECT_EQ(first.gauges.size(), second.gauges.size());
  client.Shutdown();
  const MetricsSnapshot after = client.GetMetrics();
  // After Shutdown the client still reports as many gauges as while connected.
  EXPECT_EQ(after.gauges.size(), first.gauges.size());
  EXPECT_FALSE(client.Recv());
}

TEST(LegacyClientTest, TcpWithThirtyTwoStreamsConnectsAndCarriesMessages) {
  test_support::LogCapture log;
  // A bare Tcp transport acts as the bridge here. Its settings carry the same 32 that the client
  // sets as tcp_multiplex_level.
  shunt::transport::Tcp server(shunt::transport::TcpSettings{0, 32, 0, 0}, {}, 8388608,
                               log.shared_logger(), shunt::transport::InsertPassThrough);
  // Port 0 lets the system pick a free port, which ListenAddress reports for the client's Connect.
  ASSERT_TRUE(server.Listen(loopback::LoopbackAddress(shunt::netcore::AddressFamily::IPv4, 0)));
  auto listening = server.ListenAddress();
  ASSERT_TRUE(listening);
  std::string worker_ready;
  std::string update;
  // Like Bridge, but the thread also keeps a second received message, which is the client's Send.
  std::thread bridge([&] {
    if (!server.Accept(kLongTimeoutMs)) return;
    const std::string configuration = Configuration();
    if (!server.Send(reinterpret_cast<const std::uint8_t*>(configuration.data()),
                     configuration.size(), 0)) {
      return;
    }
    if (auto ready = server.Receive()) worker_ready = Text(ready.Value().data);
    if (auto next = server.Receive()) update = Text(next.Value().data);
  });
  LegacyClient client(log.shared_logger());
  LegacyClientConfig config;
  config.connection_type = 2;
  config.tcp_multiplex_level = 32;
  auto connected = client.Connect(config, "127.0.0.1", listening.Value().Port(), kLongTimeoutMs);
  ASSERT_TRUE(connected) << connected.Error().message;
  EXPECT_EQ(Text(connected.Value()), Configuration());
  const std::string message = WireBytes().Varint(1, 1).str();
  EXPECT_TRUE(client.Send(reinterpret_cast<const std::uint8_t*>(message.data()), message.size(), 77));
  // The join returns once both messages were received or a step failed.
  bridge.join();
  // The two travel on different streams, so either may arrive first.
  if (Hex(worker_ready) != "12 00") std::swap(worker_ready, update);
  EXPECT_EQ(Hex(worker_ready), "12 00");
  EXPECT_EQ(update, message);
  client.Shutdown();
  // The client is shut down before the server that acts as its bridge.
  server.Shutdown(2);
}

TEST(LegacyClientTest, FactoriesBuildTheConfiguredTransportEveryCall) {
  test_support::LogCapture log;
  auto metrics = usl::MakeShared<InternalMetrics>();
  // Expected stream counts: type 0 builds 1 and type 1 builds 31 whatever the config says. Type 2
  // takes tcp_multiplex_level (7) and type 3 takes kcp_multiplex_level (5).
  struct Case {
    std::uint8_t type;
    std::uint32_t streams;
  } cases[] = {{0, 1}, {1, 31}, {2, 7}, {3, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    LegacyClientConfig config;
    config.connection_type = c.type;
    // The two levels differ, so each case shows which setting its transport reads.
    config.tcp_multiplex_level = 7;
    config.kcp_multiplex_level = 5;
    auto factory = shunt::MakeLegacyTransportFactory(config, log.shared_logger(), metrics);
    ASSERT_TRUE(factory);
    auto first = factory();
    auto second = factory();
    ASSERT_TRUE(first && second);
    // Distinct pointers show that each call of the factory builds a new transport.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->StreamCount(), c.streams);
  }
  LegacyClientConfig unknown;
  unknown.connection_type = 4;
  // An unknown type yields an empty factory, so the failure shows up before any transport is
  // built.
  EXPECT_FALSE(shunt::MakeLegacyTransportFactory(unknown, log.shared_logger(), metrics));
}

TEST(LegacyClientTest, KcpSettingsFromTheConfiguration) {
  LegacyClientConfig config;
  // A default-constructed config gives these values. A change to any default in
  // MakeKcpTransportSettings must be reflected here.
  const auto defaults = shunt::MakeKcpTransportSettings(config);
  EXPECT_EQ(defaults.fast_retransmission, 1);
  EXPECT_EQ(defaults.early_retransmission, 1);
  EXPECT_EQ(defaults.disable_congestion_control, 1);
  EXPECT_EQ(defaults.multiplex_level, 32u);
  EXPECT_EQ(defaults.flush_interval_millis, 10u);
  EXPECT_EQ(defaults.min_rto_millis, 10u);
  EXPECT_EQ(defaults.send_window_size, 500u);
  EXPECT_EQ(defaults.receive_window_size, 1000u);
  EXPECT_EQ(defaults.send_buffer_size, 0u);
  EXPECT_EQ(defaults.receive_buffer_size, 0u);
  ASSERT_TRUE(defaults.heartbeat);
  EXPECT_EQ(defaults.heartbeat->heartbeat_interval_millis, 3000u);
  EXPECT_EQ(defaults.heartbeat->heartbeat_timeout_millis, 60000u);
  EXPECT_EQ(defaults.shutdown_timeout_millis, 30000u);
  EXPECT_FALSE(defaults.erasure_codec);
  EXPECT_EQ(defaults.insecure, 0);  // type 1: DTLS
  EXPECT_FALSE(defaults.trusted_certificate || defaults.certificate || defaults.private_key);

  struct Case {
    std::uint8_t security_type;
    std::uint8_t insecure;
  } security[] = {{0, 1}, {1, 0}, {2, 1}, {255, 1}};
  // Only security type 1 gives a secure transport. Types 0, 2 and the out-of-range 255 all map to
  // insecure.
  for (const Case& c : security) {
    config.kcp_security_type = c.security_type;
    EXPECT_EQ(shunt::MakeKcpTransportSettings(config).insecure, c.insecure) << int(c.security_type);
  }

  // The codec's first two values pass through, but its third value, 99, does not become the
  // decoder window, which comes out as 16.
  config.kcp_erasure_codec = shunt::LegacyKcpErasureCodec{10, 2, 99};
  // An interval of 0 still yields a heartbeat, with interval 0.
  config.kcp_heartbeat_interval_millis = 0;
  char trusted[] = "trusted PEM";
  char certificate[] = "server PEM";
  // An empty but non-null buffer with length 0, set against the null default to show that presence
  // follows the pointer, not the length.
  char key[] = "";
  config.trusted_certificate = trusted;
  config.trusted_certificate_length = std::strlen(trusted);
  config.server_certificate = certificate;
  config.server_certificate_length = std::strlen(certificate);
  config.server_private_key = key;
  config.server_private_key_length = 0;
  const auto settings = shunt::MakeKcpTransportSettings(config);
  // Overwriting the source buffers after the call shows the settings hold their own copies of the
  // PEM texts.
  std::memset(trusted, 'x', sizeof(trusted));
  std::memset(certificate, 'x', sizeof(certificate));
  ASSERT_TRUE(settings.erasure_codec);
  EXPECT_EQ(settings.erasure_codec->original_packets, 10);
  EXPECT_EQ(settings.erasure_codec->recovery_packets, 2);
  EXPECT_EQ(settings.erasure_codec->decoder_window, 16);
  ASSERT_TRUE(settings.heartbeat);
  EXPECT_EQ(settings.heartbeat->heartbeat_interval_millis, 0u);
  EXPECT_EQ(settings.trusted_certificate, usl::string("trusted PEM"));
  EXPECT_EQ(settings.certificate, usl::string("server PEM"));
  EXPECT_EQ(settings.private_key, usl::string(""));  // a non-null empty text is present
}

}  // namespace
}  // namespace legacy_client_test
