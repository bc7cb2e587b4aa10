// Two session managers over real loopback UDP sockets, each driven by its own
// thread as an owner would drive it, with sends from the test's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "udp_endpoint.h"

namespace datagram_test {
namespace {

using shunt::ErrorCode;
using shunt::datagram::kDtlsProtocol;
using shunt::datagram::kInsecureProtocol;
using shunt::datagram::SessionRegistry;
using namespace std::chrono_literals;
namespace udp = metric_handles::udp;

// One case gives the instance name, the loopback host both endpoints bind, and the security
// protocol its sessions use.
struct LoopbackCase {
  const char* name;
  const char* host;
  std::uint8_t protocol;
};

class Loopback : public testing::TestWithParam<LoopbackCase> {};

// Three client sessions establish with an echoing server, each carries 20 payloads and gets their
// echoes back. After release the client holds no sessions, while the logs and metrics record three
// establishments.
TEST_P(Loopback, SessionsEstablishExchangeDataAndAreReleased) {
  const LoopbackCase& c = GetParam();
  {
    // Skip a family the machine cannot bind.
    UdpDatagramLayer probe(c.host);
    // GTEST_SKIP returns from the test, so nothing below runs on such a machine. The probe goes
    // out of scope before the endpoints bind.
    if (!probe.ok()) GTEST_SKIP() << "no loopback for " << c.host;
  }
  UdpEndpoint server(c.host, ServerSettings());
  UdpEndpoint client(c.host);
  server.manager().SetAccepting(true, 10000);
  // The server answers every payload with the same bytes.
  server.callbacks.on_data = [&server](Session* session, const std::string& bytes) {
    server.manager().Send(session, Bytes("echo " + bytes));
  };
  server.Start();
  client.Start();

  // Only DTLS sessions get the server certificate to trust; insecure sessions open with none.
  std::optional<usl::string> trusted;
  if (c.protocol == kDtlsProtocol) trusted = U(Certificates().server_cert);
  std::vector<Session*> sessions;
  for (int i = 0; i < 3; ++i) {
    Session* session =
        client.manager().OpenClientSession(server.address(), trusted, c.protocol, 10000);
    // Opening and activating are separate calls, as in the fixture's Open.
    client.manager().ActivateSession(session);
    sessions.push_back(session);
  }
  // On failure, the streamed count of closed sessions shows how many gave up.
  ASSERT_TRUE(WaitFor([&] { return client.callbacks.established().size() == 3; }))
      << client.callbacks.closed().size();
  ASSERT_TRUE(WaitFor([&] { return server.callbacks.established().size() == 3; }));
  // The payload limit is the endpoint's datagram size less 9 bytes and the security layer's own
  // overhead: 29 for DTLS, or 4 for the insecure header. A 1200-byte datagram would leave 1187 for
  // the insecure protocol.
  EXPECT_EQ(client.manager().MaxPayloadSize(sessions[0]),
            client.max_datagram_size() - 9 - (c.protocol == kDtlsProtocol ? 29 : 4));
  // Three sessions between two addresses carry truncated identifiers.
  EXPECT_LT(sessions[0]->own_width.load(), shunt::datagram::kIdWidthFull);

  constexpr int kMessages = 20;
  // Payloads interleave across sessions, "0:0", "1:0", "2:0", then "0:1" and so on, and each names
  // its session's index.
  for (int m = 0; m < kMessages; ++m) {
    for (std::size_t s = 0; s < sessions.size(); ++s) {
      client.manager().Send(sessions[s], Bytes(std::to_string(s) + ":" + std::to_string(m)));
    }
  }
  // Loopback does not lose datagrams in practice; wait for all echoes.
  ASSERT_TRUE(WaitFor([&] {
    // 20 messages times 3 sessions is 60 echoes.
    return client.callbacks.data().size() == kMessages * sessions.size();
  })) << client.callbacks.data().size();
  for (const auto& data : client.callbacks.data()) {
    // Maps each echo's session pointer back to its index. The echo must then start with "echo
    // <index>:", and rfind at position 0 is a prefix test.
    const auto index = std::find(sessions.begin(), sessions.end(), data.session) - sessions.begin();
    EXPECT_EQ(data.bytes.rfind("echo " + std::to_string(index) + ":", 0), 0u) << data.bytes;
  }

  // Release finishes on the manager's own thread, so the test waits first for the removed
  // callbacks and then for the registry to drop to zero.
  for (Session* session : sessions) client.manager().ReleaseSession(session);
  ASSERT_TRUE(WaitFor([&] { return client.callbacks.removed().size() == sessions.size(); }));
  EXPECT_TRUE(WaitFor([&] { return client.registry().TotalSessionCount() == 0; }));
  client.Stop();
  server.Stop();
  // Only the client released its sessions, so its established gauge is back to 0 while the
  // server's still shows 3.
  EXPECT_EQ(Gauge(client.metrics(), udp::udp_active_established_sessions), 0u);
  EXPECT_EQ(Gauge(server.metrics(), udp::udp_active_established_sessions), 3u);
  EXPECT_EQ(Counter(server.metrics(), udp::udp_session_establishment_successes), 3u);
  EXPECT_EQ(client.log().Count("established successfully"), 3u);
  EXPECT_EQ(client.log().Count("cleaned up"), 3u);
}

// Each instance is named by its case name, and the IPv6 case skips where ::1 cannot be bound.
INSTANTIATE_TEST_SUITE_P(Protocols, Loopback,
                         testing::Values(LoopbackCase{"InsecureIpv4", "127.0.0.1",
                                                      kInsecureProtocol},
                                         LoopbackCase{"DtlsIpv4", "127.0.0.1", kDtlsProtocol},
                                         LoopbackCase{"DtlsIpv6", "::1", kDtlsProtocol}),
                         [](const auto& info) { return std::string(info.param.name); });

// The silent socket is bound but never read, so the hello is never answered and the 200 ms
// establishment timeout fires. The closed callback reports TIMEOUT with that duration in its
// message, and releasing afterwards yields one removed event after it.
TEST(LoopbackTimeout, SessionToASilentPortTimesOut) {
  UdpDatagramLayer silent("127.0.0.1");  // bound, never read
  ASSERT_TRUE(silent.ok());
  UdpEndpoint client("127.0.0.1");
  client.Start();
  Session* session =
      client.manager().OpenClientSession(silent.local(), std::nullopt, kInsecureProtocol, 200);
  client.manager().ActivateSession(session);
  ASSERT_TRUE(WaitFor([&] { return !client.callbacks.closed().empty(); }));
  const auto closed = client.callbacks.closed();
  EXPECT_EQ(closed[0].session, session);
  EXPECT_EQ(closed[0].code, ErrorCode::TIMEOUT);
  EXPECT_EQ(closed[0].message, "timeout during session establishment (after 200ms)");
  client.manager().ReleaseSession(session);
  ASSERT_TRUE(WaitFor([&] { return client.callbacks.removed().size() == 1; }));
  EXPECT_EQ(client.callbacks.events(), (std::vector<std::string>{"closed", "removed"}));
}

}  // namespace
}  // namespace datagram_test
