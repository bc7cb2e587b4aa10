// Two legacy KCP transports on loopback UDP with their real threads: insecure
// and DTLS sessions, FEC off and on, one and 32 streams; the state errors;
// every way a shutdown ends the operations in progress; keep-alive and
// shutdown time-outs through the seeded lossy relay; and whole, ordered
// delivery through loss, duplication and reordering.

#include "net/legacy/transport/kcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metrics/catalogue.h"
#include "net/datagram/datagram_test_util.h"
#include "support/datagram_pipe.h"
#include "support/log_capture.h"
#include "support/lossy_udp_relay.h"

namespace kcp_legacy_test {
namespace {

using namespace shunt::transport;
using shunt::ErrorCode;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A loopback port that was free a moment ago.
std::uint16_t FreeUdpPort() {
  // Binding to port 0 makes the kernel pick a free loopback port, and getsockname reads it back.
  // The socket is closed before returning, so only the number is kept.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Like Bytes in the message tests, but seeded by tag, so the messages of different rounds differ
// in content as well as size.
std::vector<std::uint8_t> Payload(std::size_t size, std::uint32_t tag) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(tag * 31 + i * 13);
  return bytes;
}

KcpTransportSettings Settings(std::uint32_t level) {
  KcpTransportSettings settings;
  settings.fast_retransmission = 1;
  settings.early_retransmission = 1;
  settings.multiplex_level = level;
  settings.flush_interval_millis = 10;
  settings.send_window_size = 128;
  settings.receive_window_size = 128;
  settings.shutdown_timeout_millis = 10000;
  settings.insecure = 1;
  return settings;
}

// A fresh metrics set per transport, so each side's values and use_count can be checked on their
// own.
std::shared_ptr<InternalMetrics> Metrics() { return usl::MakeShared<InternalMetrics>(); }

// Copies with an explicit length, so embedded zero bytes in certificate text survive.
usl::string U(const std::string& text) { return usl::string(text.data(), text.size()); }

// A listening and a connecting transport; Connect goes to `connect_port`
// (the server's own, or a relay's).
struct TransportPair {
  // Without client settings, the client uses the server's. The port is chosen here, and the server
  // binds it only in Listen.
  explicit TransportPair(const KcpTransportSettings& server_settings,
                         std::optional<KcpTransportSettings> client_settings = std::nullopt)
      : server_metrics(Metrics()),
        client_metrics(Metrics()),
        server(server_settings, {}, server_log.logger(), server_metrics),
        client(client_settings.value_or(server_settings), {}, client_log.logger(), client_metrics),
        port(FreeUdpPort()) {}

  TransportResult Listen() { return server.Listen(MakeTestAddress("127.0.0.1", port)); }

  // Accepts on a thread while the client connects; both results.
  std::pair<TransportResult, TransportResult> Connect(std::uint16_t connect_port = 0,
                                                                    std::uint64_t timeout_ms = 20000) {
    // Connect blocks until the handshake ends, so Accept must run on its own thread. Its 20000 ms
    // limit does not follow timeout_ms.
    auto accepted = std::async(std::launch::async, [&] { return server.Accept(20000); });
    auto connected =
        client.Connect(MakeTestAddress("127.0.0.1", connect_port != 0 ? connect_port : port),
                       timeout_ms);
    // get() waits for the accept thread, so both results are final when this returns.
    return {accepted.get(), std::move(connected)};
  }

  test_support::LogCapture server_log, client_log;
  std::shared_ptr<InternalMetrics> server_metrics, client_metrics;
  Kcp server;
  Kcp client;
  std::uint16_t port;
};

std::string Text(const TransportResult& result) {
  return result ? "ok" : std::string(result.Error().message);
}

struct LoopbackCase {
  const char* name;
  bool dtls;
  bool fec;
  std::uint32_t level;
};

class KcpLoopback : public testing::TestWithParam<LoopbackCase> {};

TEST_P(KcpLoopback, CarriesMessagesBothWaysAndShutsDown) {
  const LoopbackCase& c = GetParam();
  KcpTransportSettings settings = Settings(c.level);
  if (c.fec) settings.erasure_codec = KcpErasureCodec{10, 2, 16};
  if (c.dtls) {
    const auto& certificates = datagram_test::Certificates();
    settings.insecure = 0;
    settings.certificate = U(certificates.server_cert);
    settings.private_key = U(certificates.server_key);
    settings.trusted_certificate = U(certificates.server_cert);
  }
  TransportPair pair(settings);
  // StreamCount reports the multiplex level; the connection has one more stream, the control
  // stream 0.
  EXPECT_EQ(pair.client.StreamCount(), c.level);
  ASSERT_TRUE(pair.Listen());
  auto [accepted, connected] = pair.Connect();
  ASSERT_TRUE(accepted) << Text(accepted);
  ASSERT_TRUE(connected) << Text(connected);
  EXPECT_EQ(pair.client.connection()->stream_count(), c.level + 1);

  // 40000 and 200000 exceed one fragment's payload at this MTU, so both are sent as several
  // fragments.
  const std::size_t sizes[] = {0, 1, 1000, 40000, 200000};
  // Each direction is tested in turn: client to server, then server to client.
  Kcp* ends[2][2] = {{&pair.client, &pair.server}, {&pair.server, &pair.client}};
  for (auto& [from, to] : ends) {
    // The init-capture copies the pointer for the thread.
    std::thread sender([&, from = from] {
      std::uint32_t tag = 0;
      for (std::size_t size : sizes) {
        for (std::size_t channel = 0; channel < 3; ++channel)
          ASSERT_TRUE(from->Send(Payload(size, tag).data(), size, channel * 31 + 1));
        ++tag;
      }
    });
    std::map<std::uint64_t, std::vector<std::size_t>> per_stream;
    // Exactly three messages per size are expected; a missing one would block here.
    for (std::size_t i = 0; i < 3 * std::size(sizes); ++i) {
      auto message = to->Receive();
      ASSERT_TRUE(message) << message.Error().message;
      per_stream[message.Value().stream].push_back(message.Value().data.size());
    }
    sender.join();
    for (std::size_t channel = 0; channel < 3; ++channel) {
      const std::uint64_t stream = (channel * 31 + 1) % c.level;
      // Only at level 32 does each channel get a stream of its own; at level 1, stream 0 holds all
      // 15 sizes, so the five-size sequence would not match.
      if (c.level >= 32) {
        EXPECT_EQ(per_stream[stream], std::vector<std::size_t>(std::begin(sizes), std::end(sizes)));
      }
    }
  }
  pair.client.Shutdown(kShutdownBoth);
  auto end = pair.server.Receive();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.Error().message, "transport remote peer closed the connection");
  pair.server.Shutdown(kShutdownBoth);
  // The server shuts down after the peer has already closed, and it logs no marker line.
  EXPECT_FALSE(pair.server_log.Contains("sending shutdown message"));
  EXPECT_EQ(pair.client_log.Count("sending shutdown message on stream "), c.level);
  EXPECT_FALSE(pair.client_log.Contains("KCP shutdown timed out"));
  EXPECT_FALSE(pair.server_log.Contains("KCP shutdown timed out"));
  EXPECT_TRUE(pair.client_log.Contains("Kcp::Connect successful"));
  EXPECT_TRUE(pair.server_log.Contains("Kcp::Accept successful"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KcpLoopback,
    testing::Values(LoopbackCase{"insecure_level1", false, false, 1},
                    LoopbackCase{"insecure_level32", false, false, 32},
                    LoopbackCase{"insecure_fec_level1", false, true, 1},
                    LoopbackCase{"insecure_fec_level32", false, true, 32},
                    LoopbackCase{"dtls_level1", true, false, 1},
                    LoopbackCase{"dtls_level32", true, false, 32},
                    LoopbackCase{"dtls_fec_level1", true, true, 1},
                    LoopbackCase{"dtls_fec_level32", true, true, 32}),
    [](const testing::TestParamInfo<LoopbackCase>& info) { return std::string(info.param.name); });

// The client trusts a different certificate than the server presents, so the handshake must fail
// and the client falls back to idle.
TEST(KcpTransportTest, DtlsClientRefusesAnUntrustedCertificate) {
  const auto& certificates = datagram_test::Certificates();
  KcpTransportSettings server = Settings(1);
  server.insecure = 0;
  server.certificate = U(certificates.server_cert);
  server.private_key = U(certificates.server_key);
  KcpTransportSettings client = server;
  client.trusted_certificate = U(certificates.other_cert);
  TransportPair pair(server, client);
  ASSERT_TRUE(pair.Listen());
  auto connected = pair.client.Connect(MakeTestAddress("127.0.0.1", pair.port), 3000);
  ASSERT_FALSE(connected);
  EXPECT_EQ(pair.client.state(), Kcp::kIdle);
  EXPECT_TRUE(pair.client_log.Contains("Error "));
  // An insecure client does not get into a DTLS server either.
  KcpTransportSettings insecure = Settings(1);
  insecure.shutdown_timeout_millis = 300;
  Kcp other(insecure, {}, pair.client_log.logger(), Metrics());
  (void)other.Connect(MakeTestAddress("127.0.0.1", pair.port), 1000);
  auto accepted = pair.server.Accept(0);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.Error().message, "accept timed out");
}

// Send and Receive before any connection, and Accept without Listen, each fail with their own
// message.
TEST(KcpTransportTest, StateErrors) {
  TransportPair pair(Settings(2));
  const std::uint8_t byte = 0;
  auto sent = pair.client.Send(&byte, 1, 0);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.Error().message, "transport not connected");
  auto received = pair.client.Receive();
  ASSERT_FALSE(received);
  EXPECT_EQ(received.Error().message, "transport not connected");
  auto not_listening = pair.server.Accept(0);
  ASSERT_FALSE(not_listening);
  EXPECT_EQ(not_listening.Error().message, "transport not listening");

  ASSERT_TRUE(pair.Listen());
  auto again = pair.server.Listen(MakeTestAddress("127.0.0.1", FreeUdpPort()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.Error().message, "transport already in use");
  // The listening transport refuses at once, so port 9 is never contacted.
  auto connect = pair.server.Connect(MakeTestAddress("127.0.0.1", 9), 100);
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.Error().message, "transport already listening");
  // A timed-out Accept keeps the transport listening, so it can be retried, and the time-out is
  // also logged.
  for (int i = 0; i < 2; ++i) {
    auto timed_out = pair.server.Accept(0);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.Error().code, ErrorCode::TIMEOUT);
    EXPECT_EQ(timed_out.Error().message, "accept timed out");
    EXPECT_EQ(pair.server.state(), Kcp::kListening);
  }
  EXPECT_TRUE(pair.server_log.Contains("TIMEOUT: accept timed out"));
  auto [accepted, connected] = pair.Connect();
  ASSERT_TRUE(accepted && connected);
  // Once connected, a transport refuses both a new Connect and an Accept.
  auto in_use = pair.client.Connect(MakeTestAddress("127.0.0.1", pair.port), 100);
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.Error().message, "transport already in use");
  auto accept_in_use = pair.server.Accept(0);
  ASSERT_FALSE(accept_in_use);
  EXPECT_EQ(accept_in_use.Error().message, "transport already in use");
}

// Level 0 is refused on both ends during the handshake, and both transports return to idle instead
// of staying half set up.
TEST(KcpTransportTest, MultiplexLevelZeroFailsConnectAndAccept) {
  TransportPair pair(Settings(0));
  ASSERT_TRUE(pair.Listen());
  auto [accepted, connected] = pair.Connect();
  ASSERT_FALSE(accepted);
  ASSERT_FALSE(connected);
  EXPECT_EQ(accepted.Error().message, "invalid multiplex level");
  EXPECT_EQ(connected.Error().message, "invalid multiplex level");
  EXPECT_EQ(pair.server.state(), Kcp::kIdle);
  EXPECT_EQ(pair.client.state(), Kcp::kIdle);
}

TEST(KcpTransportTest, ShutdownEndsAPeerlessAcceptAndAConnectMidHandshake) {
  TransportPair pair(Settings(1));
  ASSERT_TRUE(pair.Listen());
  const auto start = Clock::now();
  // Shutdown of a listener with no peer must not wait out the 10000 ms shutdown time-out; under
  // one second is expected.
  pair.server.Shutdown(kShutdownBoth);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(pair.server.state(), Kcp::kShutDown);
  auto accepted = pair.server.Accept(0);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.Error().message, "transport was shut down locally");
  // A second shutdown logs only its first line.
  const std::size_t successes = pair.server_log.Count("Kcp::Shutdown successful");
  pair.server.Shutdown(kShutdownBoth);
  EXPECT_EQ(pair.server_log.Count("Kcp::Shutdown with type both"), 2u);
  EXPECT_EQ(pair.server_log.Count("Kcp::Shutdown successful"), successes);

  // Nobody answers the handshake at this port.
  auto connect = std::async(std::launch::async, [&] {
    return pair.client.Connect(MakeTestAddress("127.0.0.1", FreeUdpPort()), 30000);
  });
  std::this_thread::sleep_for(100ms);
  pair.client.Shutdown(kShutdownBoth);
  auto connected = connect.get();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.Error().code, ErrorCode::LOCAL_SHUTDOWN);
  EXPECT_EQ(connected.Error().message, "transport was shut down locally");
  EXPECT_EQ(pair.client.state(), Kcp::kShutDown);
}

// The accept thread fails (level 0) and the transport goes away at once: the
// thread has let go of everything before the promise.
TEST(KcpTransportTest, FailingAcceptThreadAndDestruction) {
  // Three rounds of the failing level-0 handshake, each in its own scope. A use_count of 1
  // afterwards shows the server and its accept thread have released every copy of the metrics.
  for (int i = 0; i < 3; ++i) {
    auto metrics = Metrics();
    test_support::LogCapture log;
    const std::uint16_t port = FreeUdpPort();
    {
      Kcp server(Settings(0), {}, log.logger(), metrics);
      ASSERT_TRUE(server.Listen(MakeTestAddress("127.0.0.1", port)));
      Kcp client(Settings(0), {}, log.logger(), Metrics());
      (void)client.Connect(MakeTestAddress("127.0.0.1", port), 5000);
    }
    EXPECT_EQ(metrics.use_count(), 1);
  }
}

TEST(KcpTransportTest, SendShutdownLogsOneMarkerLinePerDataStream) {
  // The markers name the data streams 1 to level, never the control stream 0.
  for (std::uint32_t level : {1u, 32u}) {
    TransportPair pair(Settings(level));
    ASSERT_TRUE(pair.Listen());
    auto [accepted, connected] = pair.Connect();
    ASSERT_TRUE(accepted && connected);
    pair.client.Shutdown(kShutdownSend);
    EXPECT_EQ(pair.client_log.Count("sending shutdown message on stream "), level);
    for (std::uint32_t i = 1; i <= level; ++i)
      EXPECT_TRUE(pair.client_log.Contains("sending shutdown message on stream " + std::to_string(i)));
    auto end = pair.server.Receive();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.Error().message, "transport remote peer closed the connection");
    // A send shutdown closes only the client's sending side; the server can still send, and the
    // client still receives.
    const std::uint8_t byte = 0;
    auto sent = pair.client.Send(&byte, 1, 0);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.Error().message, "transport was shut down locally");
    // The other direction still works.
    ASSERT_TRUE(pair.server.Send(&byte, 1, 0));
    auto back = pair.client.Receive();
    ASSERT_TRUE(back);
  }
}

// Shutdowns of either half before a connection, and the unknown type 7, are logged but do not
// block a later connect or transfer.
TEST(KcpTransportTest, ReceiveAndSendShutdownBeforeConnectChangeNothing) {
  TransportPair pair(Settings(1));
  pair.client.Shutdown(kShutdownSend);
  pair.client.Shutdown(kShutdownReceive);
  pair.client.Shutdown(7);
  EXPECT_TRUE(pair.client_log.Contains("Kcp::Shutdown with type unknown"));
  ASSERT_TRUE(pair.Listen());
  auto [accepted, connected] = pair.Connect();
  ASSERT_TRUE(accepted && connected);
  const auto payload = Payload(5000, 1);
  ASSERT_TRUE(pair.client.Send(payload.data(), payload.size(), 0));
  auto message = pair.server.Receive();
  ASSERT_TRUE(message);
  EXPECT_EQ(message.Value().data.size(), 5000u);
}

TEST(KcpTransportTest, SilentPeerTimesOutAndShutdownIsBounded) {
  KcpTransportSettings settings = Settings(2);
  settings.heartbeat = KcpHeartbeat{100, 500};
  settings.shutdown_timeout_millis = 300;
  TransportPair pair(settings);
  ASSERT_TRUE(pair.Listen());
  // The client connects through the relay. Once the handshake is done, its faults are set to {1.0,
  // 0, 0}, and the peer goes silent.
  LossyUdpRelay relay(pair.port, 1, {});
  ASSERT_NE(relay.port(), 0);
  auto [accepted, connected] = pair.Connect(relay.port());
  ASSERT_TRUE(accepted && connected) << Text(accepted) << " " << Text(connected);
  relay.SetFaults({1.0, 0, 0});
  // With the heartbeat on, Receive ends with a TRANSPORT error for the timed-out peer, and Send
  // afterwards reports the same.
  auto received = pair.client.Receive();
  ASSERT_FALSE(received);
  EXPECT_EQ(received.Error().code, ErrorCode::TRANSPORT);
  EXPECT_EQ(received.Error().message, "transport remote peer timed out");
  const std::uint8_t byte = 0;
  auto sent = pair.client.Send(&byte, 1, 0);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.Error().message, "transport remote peer timed out");

  // The server side with the heartbeat off, so that only the shutdown
  // time-out ends its wait.
  KcpTransportSettings quiet = Settings(2);
  quiet.shutdown_timeout_millis = 300;
  TransportPair second(quiet);
  ASSERT_TRUE(second.Listen());
  LossyUdpRelay silent(second.port, 2, {});
  auto [accepted2, connected2] = second.Connect(silent.port());
  ASSERT_TRUE(accepted2 && connected2);
  silent.SetFaults({1.0, 0, 0});
  const auto start = Clock::now();
  second.client.Shutdown(kShutdownBoth);
  // The 300 ms shutdown time-out is what ends this wait; 20 s is only an outer bound for the
  // check.
  EXPECT_LT(Clock::now() - start, 20s);
  // On failure, the whole client log is printed with the check.
  EXPECT_TRUE(second.client_log.Contains("TIMEOUT: KCP shutdown timed out")) << [&] {
    std::string lines;
    for (const std::string& line : second.client_log.Lines()) lines += line + "\n";
    return lines;
  }();
}

struct RelayCase {
  const char* name;
  DatagramPipe::Faults faults;
  bool fec;
};

class KcpRelayTransfer : public testing::TestWithParam<RelayCase> {};

TEST_P(KcpRelayTransfer, MessagesArriveOnceWholeAndInOrder) {
  const RelayCase& c = GetParam();
  KcpTransportSettings settings = Settings(3);
  // Congestion control is off for this transfer, and the relay's faults are set only after the
  // handshake.
  settings.disable_congestion_control = 1;
  if (c.fec) settings.erasure_codec = KcpErasureCodec{10, 2, 16};
  TransportPair pair(settings);
  ASSERT_TRUE(pair.Listen());
  LossyUdpRelay relay(pair.port, 5, {});
  auto [accepted, connected] = pair.Connect(relay.port());
  ASSERT_TRUE(accepted && connected);
  relay.SetFaults(c.faults);
  // The fragment limit for stream 1's MTU. The sizes cover an empty message, one byte, exactly one
  // fragment, one byte over, and the 255-fragment maximum.
  const std::uint64_t c_limit = KcpFragmentPayloadLimit(pair.client.connection()->stream(1).mtu);
  const std::vector<std::size_t> sizes = {0, 1, 5000, c_limit, c_limit + 1, 255 * c_limit, 3};
  // The largest message goes on the first stream only.
  auto Size = [&](std::size_t i, std::uint64_t stream) {
    // Channels 1 and 2 send 2 × c_limit + 7 bytes, three fragments each, in place of the largest
    // message.
    return sizes[i] > 2 * c_limit && stream != 0 ? 2 * c_limit + 7 : sizes[i];
  };
  std::thread sender([&] {
    for (std::size_t i = 0; i < sizes.size(); ++i)
      for (std::size_t channel = 0; channel < 3; ++channel)
        ASSERT_TRUE(pair.client.Send(Payload(Size(i, channel), static_cast<std::uint32_t>(i)).data(),
                                     Size(i, channel), channel));
  });
  std::map<std::uint64_t, std::size_t> next;
  for (std::size_t n = 0; n < 3 * sizes.size(); ++n) {
    auto message = pair.server.Receive();
    ASSERT_TRUE(message) << message.Error().message;
    // A per-stream counter gives the index each arriving message must have, so order is checked
    // within each stream, not across streams.
    const std::size_t i = next[message.Value().stream]++;
    ASSERT_LT(i, sizes.size());
    const auto& data = message.Value().data;
    ASSERT_TRUE(std::vector<std::uint8_t>(data.begin(), data.end()) ==
                Payload(Size(i, message.Value().stream), static_cast<std::uint32_t>(i)))
        << c.name << " message " << i << " on stream " << message.Value().stream;
  }
  sender.join();
  // Shows the relay really dropped datagrams during the transfer.
  EXPECT_GT(relay.dropped(), 0u);
  // Budget back at the window once the caller has everything.
  EXPECT_EQ(pair.server.connection()->receive_budget(), 128);
  const std::span<MetricInstance> set(pair.client_metrics->data(), pair.client_metrics->size());
  // A positive smoothed round-trip time on the client shows the estimator took samples.
  EXPECT_GT(ResolveMetric(set, metric_handles::kcp_transport::kcp_smoothed_round_trip_time_seconds)
                .value(),
            0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KcpRelayTransfer,
    testing::Values(RelayCase{"five_percent", {0.05, 0.05, 0.05}, false},
                    RelayCase{"fec_twenty_percent", {0.20, 0.02, 0.05}, true}),
    [](const testing::TestParamInfo<RelayCase>& info) { return std::string(info.param.name); });

// Send, Receive and Shutdown from three threads against the update thread.
TEST(KcpTransportTest, ShutdownRacesSendAndReceive) {
  // The rounds differ in how long traffic runs first (50, 100, 150 ms), and round 1 closes only
  // the server's receive side.
  for (int round = 0; round < 3; ++round) {
    TransportPair pair(Settings(4));
    ASSERT_TRUE(pair.Listen());
    auto [accepted, connected] = pair.Connect();
    ASSERT_TRUE(accepted && connected);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const auto payload = Payload(3000, 1);
      // Each send uses the next channel, and the loop stops on the first failed Send.
      for (std::size_t i = 0; !stop.load(); ++i)
        if (!pair.client.Send(payload.data(), payload.size(), i)) return;
    });
    std::thread receiver([&] {
      while (pair.server.Receive()) {
      }
    });
    std::thread echo([&] {
      while (pair.client.Receive()) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * (round + 1)));
    // Server and client shut down at the same time from two threads.
    std::thread closer([&] { pair.server.Shutdown(round == 1 ? kShutdownReceive : kShutdownBoth); });
    pair.client.Shutdown(kShutdownBoth);
    stop = true;
    closer.join();
    sender.join();
    // In round 1 the server only closed its receive side; this call closes the rest, so both
    // receive loops can end before the joins.
    pair.server.Shutdown(kShutdownBoth);
    receiver.join();
    echo.join();
  }
}

}  // namespace
}  // namespace kcp_legacy_test
