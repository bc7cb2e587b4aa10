/*
 * Drives SessionManager end to end over an in-memory DatagramPipe with a FakeClock. Endpoints
 * exchange datagrams through RunAll, Deliver and Tick, and the tests read callbacks, logs,
 * counters and gauges to check establishment, data flow, identifier truncation, admission limits
 * and rate buckets, rejections, timeouts, migration, sharding and headerless mode. The fixture's
 * server accepts new sessions from construction on. Several tests hand-build hellos, rejections or
 * forged records and feed them straight to OnDatagram or OnShardDatagram, reaching paths a
 * well-behaved peer would not take. Time moves only when a test advances clock_, so deadlines and
 * token buckets are checked at exact millisecond values.
 */
#include "net/datagram/session_manager.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <set>

#include "net/datagram/dtls_session.h"

#include "manager_fixture.h"
#include "support/fake_clock.h"

namespace datagram_test {
namespace {

using shunt::ErrorCode;
using shunt::datagram::kDtlsProtocol;
using shunt::datagram::kInsecureProtocol;
using shunt::datagram::SessionIdToString;
namespace udp = metric_handles::udp;

class ManagerTest : public testing::Test {
 protected:
  // clock_ and pipe_ are declared before the endpoints, so they are built first. Both endpoints
  // use pipe_ from their own construction on.
  ManagerTest()
      : client_(pipe_, MakeTestAddress("10.0.0.1", 1000)),
        server_(pipe_, MakeTestAddress("10.0.0.2", 2000), ServerSettings()) {
    // Accepting with a 5000 ms establishment timeout.
    server_.manager->SetAccepting(true, 5000);
  }

  // The only session the server has accepted so far.
  Session* ServerSession() {
    // Returns the most recently established session, or null if there is none.
    auto established = server_.callbacks.established();
    return established.empty() ? nullptr : established.back();
  }

  // The header byte 0 and length of the next datagram queued for an endpoint,
  // without taking it.
  std::vector<std::uint8_t> Peek(Endpoint& to) {
    // Takes the next datagram and queues it again with the same source. The test can read byte
    // zero while the datagram still reaches the manager on the next delivery.
    auto datagram = pipe_.Receive(to.layer.local());
    if (!datagram) return {};
    pipe_.Send(datagram->from, to.layer.local(), datagram->bytes);
    return datagram->bytes;
  }

  FakeClock clock_;
  DatagramPipe pipe_;
  Endpoint client_;
  Endpoint server_;
};

// Runs each test once for the insecure protocol and once for DTLS.
class BothProtocols : public ManagerTest, public testing::WithParamInterface<std::uint8_t> {
 protected:
  Session* OpenClient(Endpoint& from, std::uint64_t timeout_ms = 5000) {
    std::optional<usl::string> trusted;
    // DTLS clients need a trusted certificate, while insecure clients pass none. A DTLS session
    // opened without one fails at its first tick.
    if (GetParam() == kDtlsProtocol) trusted = U(Certificates().server_cert);
    return from.Open(server_, GetParam(), timeout_ms, trusted);
  }
};

TEST_P(BothProtocols, SessionsEstablishAndCarryDataBothWays) {
  Session* session = OpenClient(client_);
  RunAll({&client_, &server_});
  ASSERT_TRUE(client_.callbacks.IsEstablished(session));
  Session* accepted = ServerSession();
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->id, session->id);
  EXPECT_TRUE(accepted->server);

  // 1200 bytes of datagram, minus a full 9-byte header (byte zero plus eight identifier bytes),
  // minus the protocol's overhead. That leaves 1162 bytes for DTLS and 1187 for insecure.
  const std::uint64_t overhead = GetParam() == kDtlsProtocol ? 29 : 4;
  EXPECT_EQ(client_.manager->MaxPayloadSize(session), 1200 - 9 - overhead);

  client_.manager->Send(session, Bytes("ping"));
  // An established session alone between two addresses sends no identifier.
  const std::vector<std::uint8_t> sent = Peek(server_);
  ASSERT_FALSE(sent.empty());
  // With no identifier carried, byte zero differs between the protocols only in the protocol bit:
  // 0x20 for DTLS and 0x00 for insecure.
  EXPECT_EQ(sent[0], GetParam() == kDtlsProtocol ? 0x20 : 0x00);
  RunAll({&client_, &server_});
  server_.manager->Send(accepted, Bytes("pong"));
  RunAll({&client_, &server_});

  ASSERT_EQ(server_.callbacks.data().size(), 1u);
  EXPECT_EQ(server_.callbacks.data()[0].bytes, "ping");
  ASSERT_EQ(client_.callbacks.data().size(), 1u);
  EXPECT_EQ(client_.callbacks.data()[0].bytes, "pong");

  const std::string name = GetParam() == kDtlsProtocol ? "DTLS" : "insecure";
  const std::string client_id = std::string(SessionIdToString(session).c_str());
  EXPECT_TRUE(client_.log.Contains("Info " + client_id + " establishing " + name +
                                   " client connection to 10.0.0.2:2000"));
  EXPECT_TRUE(client_.log.Contains("Info " + client_id + " " + name +
                                   " connection to 10.0.0.2:2000 established successfully"));
  EXPECT_TRUE(server_.log.Contains("Debug " + client_id + " new incoming " + name +
                                   " connection from 10.0.0.1:1000"));
  EXPECT_TRUE(server_.log.Contains("Info " + client_id + " " + name +
                                   " connection from 10.0.0.1:1000 established successfully"));

  // Both sides see one initiation and one success and hold one established session. Each side's
  // ingress equals the other's egress, because the pipe loses nothing.
  for (Endpoint* side : {&client_, &server_}) {
    EXPECT_EQ(side->counter(udp::udp_session_establishment_initiations), 1u);
    EXPECT_EQ(side->counter(udp::udp_session_establishment_successes), 1u);
    EXPECT_EQ(side->gauge(udp::udp_active_established_sessions), 1u);
    EXPECT_EQ(side->gauge(udp::udp_active_unestablished_sessions), 0u);
    EXPECT_EQ(side->registry.TotalSessionCount(), 1u);
    EXPECT_EQ(side->counter(udp::udp_ingress_datagrams),
              side == &client_ ? server_.counter(udp::udp_egress_datagrams)
                               : client_.counter(udp::udp_egress_datagrams));
  }
  // The server counts two requests, the first hello and the hello carrying the cookie, with one
  // verification request answered in between.
  EXPECT_EQ(server_.counter(udp::udp_session_establishment_requests), 2u);
  EXPECT_EQ(server_.counter(udp::udp_session_establishment_verifications_requested), 1u);
}

TEST_P(BothProtocols, TwoSessionsBetweenTheSameAddressesTruncateTheirIdentifiers) {
  Session* first = OpenClient(client_);
  Session* second = OpenClient(client_);
  RunAll({&client_, &server_});
  ASSERT_TRUE(client_.callbacks.IsEstablished(first));
  ASSERT_TRUE(client_.callbacks.IsEstablished(second));
  // Two sessions between the same pair of addresses must carry at least one identifier byte to be
  // told apart, and both use the same width.
  const auto width = first->own_width.load();
  EXPECT_EQ(width, second->own_width.load());
  EXPECT_GE(width, 1);

  client_.manager->Send(second, Bytes("to second"));
  const std::vector<std::uint8_t> sent = Peek(server_);
  ASSERT_FALSE(sent.empty());
  // The low two bits of byte zero carry the identifier width.
  EXPECT_EQ(sent[0] & 3, width);
  RunAll({&client_, &server_});
  auto data = server_.callbacks.data();
  ASSERT_EQ(data.size(), 1u);
  // The truncated identifier alone routes the data to the second session and not the first.
  EXPECT_EQ(data[0].session->id, second->id);
}

INSTANTIATE_TEST_SUITE_P(Protocols, BothProtocols,
                         testing::Values(kInsecureProtocol, kDtlsProtocol), [](const auto& info) {
                           // Names each instance Dtls or Insecure instead of by its numeric
                           // parameter.
                           return info.param == kDtlsProtocol ? "Dtls" : "Insecure";
                         });

TEST_F(ManagerTest, ReleasedSessionIsCleanedUpAtTheNextTick) {
  Session* session = client_.Open(server_, kInsecureProtocol);
  RunAll({&client_, &server_});
  Session* accepted = ServerSession();
  ASSERT_NE(accepted, nullptr);
  const std::string id_text = SessionIdToString(session).c_str();
  // Releasing null is tolerated. Cleanup waits for the next Tick, which reports the session as
  // removed, logs it, and zeroes the gauge and the registry count.
  client_.manager->ReleaseSession(session);
  client_.manager->ReleaseSession(nullptr);
  client_.manager->Tick();
  EXPECT_EQ(client_.callbacks.removed(), std::vector<Session*>{session});
  EXPECT_TRUE(client_.log.Contains("Debug " + id_text + " cleaned up"));
  EXPECT_EQ(client_.gauge(udp::udp_active_established_sessions), 0u);
  EXPECT_EQ(client_.registry.TotalSessionCount(), 0u);

  // The server's next datagram finds nobody and is refused; the established
  // server session ignores the refusal.
  server_.manager->Send(accepted, Bytes("late"));
  RunAll({&client_, &server_});
  // The client has no session for the identifier, so it refuses and counts the datagram as a
  // rejection.
  EXPECT_EQ(client_.counter(udp::udp_session_establishment_rejections), 1u);
  EXPECT_TRUE(server_.callbacks.closed().empty());
  EXPECT_TRUE(client_.callbacks.data().empty());
}

// Admission: sessions opened one after another from the given addresses
// against a server with the given switch and limits; each is established or
// refused with the case's reason, and the server logs the case's line.
TEST_F(ManagerTest, AdmissionAdmitsOrRefusesByItsSwitchAndLimits) {
  struct Open {
    const char* host;
    std::uint16_t port;
    std::uint64_t after_ms;  // clock advance before opening
    bool admitted;
  };
  struct Case {
    const char* name;
    // Mutates default settings to set the case's limit. The none lambda keeps the defaults.
    std::function<void(SessionManager::Settings&)> limit;
    bool accept;
    std::uint64_t timeout_ms;
    std::vector<Open> opens;
    std::string reason;  // of every refusal
    std::string log_line;
    std::size_t log_count;
  };
  const auto none = [](SessionManager::Settings&) {};
  const Case cases[] = {
      {"not accepting", none, false, 5000, {{"10.0.0.3", 1000, 0, false}},
       "new connections explicitly disabled", "", 0},
      {"accepting with timeout 0", none, true, 0, {{"10.0.0.3", 1000, 0, false}},
       "new connections explicitly disabled", "", 0},
      {"session limit over the shared registry",
       [](auto& s) { s.max_sessions = 2; }, true, 5000,
       {{"10.0.0.3", 1000, 0, true}, {"10.0.0.4", 1000, 0, true}, {"10.0.0.5", 1000, 0, false}},
       "session limit exceeded", "new incoming session rejected, there are already 2 active sessions",
       1},
      {"per-peer limit counts each port",
       [](auto& s) { s.max_sessions_per_peer = 1; }, true, 5000,
       {{"10.0.0.3", 1000, 0, true}, {"10.0.0.3", 1001, 0, true}, {"10.0.0.3", 1000, 0, false}},
       "session limit exceeded",
       "new incoming session rejected, peer 10.0.0.3:1000 already has 1 active sessions", 1},
      // A new host bucket holds 0.5 tokens; one second later it holds its
      // capacity of 1, which the commit takes, and the host's other port
      // shares the bucket.
      {"per-host rate below 1",
       [](auto& s) { s.max_new_sessions_per_second_per_peer = 0.5; }, true, 60000,
       {{"10.0.0.3", 1000, 0, false}, {"10.0.0.3", 1000, 1000, true}, {"10.0.0.3", 1001, 0, false},
        {"10.0.0.4", 1000, 0, false}},
       "session limit exceeded", "new incoming session above rate limit for peer 10.0.0.", 3},
      // The global bucket starts full (its first refill credits the time since
      // the clock's epoch); the commit takes its one token.
      {"global rate",
       [](auto& s) { s.max_new_sessions_per_second = 0.5; }, true, 60000,
       {{"10.0.0.3", 1000, 0, true}, {"10.0.0.4", 1000, 0, false}, {"10.0.0.4", 1000, 2000, true}},
       "session limit exceeded", "new incoming session above global rate limit", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own pipe and server, so its counters, buckets and sessions start empty.
    // clock_ is shared and only moves forward.
    DatagramPipe pipe;
    SessionManager::Settings settings;
    c.limit(settings);
    Endpoint server(pipe, MakeTestAddress("10.0.0.2", 2000), settings);
    server.manager->SetAccepting(c.accept, c.timeout_ms);
    std::vector<std::unique_ptr<Endpoint>> clients;
    for (const Open& open : c.opens) {
      // The advance is relative, so a step with after_ms 0 opens at the same instant as the one
      // before.
      clock_.AdvanceMs(open.after_ms);
      auto client = std::make_unique<Endpoint>(pipe, MakeTestAddress(open.host, open.port));
      // Read before the open, to check that each refusal adds exactly one request and one
      // rejection.
      const std::uint64_t requests = server.counter(udp::udp_session_establishment_requests);
      const std::uint64_t rejections = server.counter(udp::udp_session_establishment_rejections);
      Session* session = client->Open(server, kInsecureProtocol);
      RunAll({client.get(), &server});
      const std::string where = std::string(open.host) + ":" + std::to_string(open.port);
      if (open.admitted) {
        EXPECT_TRUE(client->callbacks.IsEstablished(session)) << where;
      } else {
        auto closed = client->callbacks.closed();
        ASSERT_EQ(closed.size(), 1u) << where;
        EXPECT_EQ(closed[0].session, session);
        // The client sees the server's refusal as a remote shutdown whose message is the server's
        // reason.
        EXPECT_EQ(closed[0].code, ErrorCode::REMOTE_SHUTDOWN);
        EXPECT_EQ(closed[0].message, c.reason);
        EXPECT_EQ(client->log.Count("establishment failed: REMOTE_SHUTDOWN: " + c.reason), 1u);
        EXPECT_EQ(server.counter(udp::udp_session_establishment_requests), requests + 1) << where;
        EXPECT_EQ(server.counter(udp::udp_session_establishment_rejections), rejections + 1)
            << where;
      }
      // Clients stay: their sessions count against the limits.
      clients.push_back(std::move(client));
    }
    // Cases with an empty log_line skip the log check.
    if (!c.log_line.empty()) {
      EXPECT_EQ(server.log.Count(c.log_line), c.log_count);
    }
  }
}

// An insecure hello (no cookie) carrying the full identifier.
DatagramBuffer Hello(std::uint64_t id) {
  // Thirteen bytes: 0x03 for a full-width identifier, eight identifier bytes most significant
  // first, two zero bytes, then the 16-bit checksum. For example, id 0x0001000200030004 sums the
  // pieces 4 + 3 + 2 + 1 = 10, so bytes 11 and 12 are 0x00 and 0x0A. The sum wraps modulo 65536
  // through the uint16 addition.
  DatagramBuffer hello = {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) hello[1 + i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
  std::uint16_t checksum = 0;  // S(id) + S(0): the identifier's 16-bit pieces
  for (int shift = 0; shift < 64; shift += 16) checksum += static_cast<std::uint16_t>(id >> shift);
  hello[11] = static_cast<std::uint8_t>(checksum >> 8);
  hello[12] = static_cast<std::uint8_t>(checksum);
  return hello;
}

// Hellos from hosts at a per-host rate, with the server's ticks (each one
// sweeping its buckets) in between: a sweep never turns away a host that its
// bucket admits.
TEST_F(ManagerTest, BucketSweepsNeverRefuseAHostItsBucketAdmits) {
  struct Step {
    std::uint64_t at_ms;
    // Only 't', 'a' and 'b' are handled: 't' ticks the server, and any other value sends a hello
    // from host 'b' unless it is 'a'.
    char what;  // 't': the server ticks; 'a', 'b': a hello from that host
    bool admitted = false;
  };
  struct Case {
    const char* name;
    double rate;
    std::vector<Step> steps;
  };
  // In "bucket filling between sweeps", the new bucket's 0.5 tokens grow by 0.9 s × 0.5 = 0.45 to
  // 0.95 at 900 ms, still short of a token. By 1200 ms they reach the capacity of 1. The refusals
  // take nothing from the bucket.
  const Case cases[] = {
      {"one second after a refusal", 0.5, {{0, 'a', false}, {1000, 't'}, {1000, 'a', true}}},
      {"full bucket over several sweeps", 0.5,
       {{0, 'a', false}, {1000, 'a', true}, {2000, 't'}, {3000, 't'}, {3500, 'a', true}}},
      {"bucket filling between sweeps", 0.5,
       {{0, 'a', false}, {100, 't'}, {900, 'a', false}, {1100, 't'}, {1200, 'a', true}}},
      {"two hosts", 0.5,
       {{0, 'a', false},
        {1500, 't'},
        {1500, 'b', false},
        {1500, 'a', true},
        {2500, 't'},
        {2600, 'b', true}}},
      {"rate above 1", 3.0, {{0, 'a', true}, {1000, 't'}, {1000, 'a', true}}},
  };
  // Shared across cases, so every hello carries an identifier the server has not seen.
  std::uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramPipe pipe;
    SessionManager::Settings settings;
    settings.max_new_sessions_per_second_per_peer = c.rate;
    Endpoint server(pipe, MakeTestAddress("10.0.0.2", 2000), settings);
    server.manager->SetAccepting(true, 60000);
    std::uint64_t now_ms = 0;
    for (const Step& step : c.steps) {
      // at_ms is absolute, so the clock is advanced by the gap since the previous step.
      clock_.AdvanceMs(step.at_ms - now_ms);
      now_ms = step.at_ms;
      if (step.what == 't') {
        server.manager->Tick();
        continue;
      }
      // An admitted hello is answered with a verification request, which raises this counter by
      // one. A refused hello leaves it unchanged.
      const std::uint64_t answered =
          server.counter(udp::udp_session_establishment_verifications_requested);
      const Address host = MakeTestAddress(step.what == 'a' ? "10.1.0.1" : "10.1.0.2", 1000);
      server.manager->OnDatagram(host, Hello(++id));
      EXPECT_EQ(server.counter(udp::udp_session_establishment_verifications_requested),
                answered + (step.admitted ? 1 : 0))
          << step.what << " at " << step.at_ms;
    }
  }
}

TEST_F(ManagerTest, HostBucketsStayBoundedUnderSpoofedSources) {
  // A high rate, where each host's first hello passes, and a rate below 1, where each is refused.
  // Both must be swept the same way.
  for (const double rate : {10000.0, 0.5}) {
    SCOPED_TRACE(rate);
    DatagramPipe pipe;
    SessionManager::Settings settings;
    settings.max_new_sessions_per_second_per_peer = rate;
    Endpoint server(pipe, MakeTestAddress("10.0.0.2", 2000), settings);
    server.manager->SetAccepting(true, 60000);
    // Beyond kHostBucketLimit. Before any tick every host keeps a bucket, so the count equals
    // hosts. One second later a single Tick drops them all.
    const std::size_t hosts = SessionManager::kHostBucketLimit + 100;
    const auto spoofed = [](std::size_t n) {
      return MakeTestAddress("10.3." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1),
                             1000);
    };
    for (std::size_t n = 0; n < hosts; ++n)
      server.manager->OnDatagram(spoofed(n), Hello(1000 + n));
    EXPECT_EQ(server.manager->HostBucketCount(), hosts);
    clock_.AdvanceMs(1000);
    server.manager->Tick();
    EXPECT_EQ(server.manager->HostBucketCount(), 0u);
    // A forgotten host is admitted as its full bucket would admit it.
    const std::uint64_t answered =
        server.counter(udp::udp_session_establishment_verifications_requested);
    // The forgotten host is treated as having a full bucket, so its hello is answered even at rate
    // 0.5.
    server.manager->OnDatagram(spoofed(7), Hello(7));
    EXPECT_EQ(server.counter(udp::udp_session_establishment_verifications_requested),
              answered + 1);
  }
}

TEST_F(ManagerTest, DatagramLargerThanAnySessionsIsCountedAndDropped) {
  const std::size_t largest = server_.layer.MaxDatagramSize();
  struct Case {
    std::size_t size;
    std::uint64_t reaches_admission;
  };
  // Exactly the layer maximum, one byte over it, and a size well past 65535.
  for (const Case& c : {Case{largest, 1}, Case{largest + 1, 0}, Case{70000, 0}}) {
    // An insecure hello for a new identifier, padded to the size.
    std::vector<std::uint8_t> hello = {0x03, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0};
    hello.resize(c.size, 0);
    const std::uint64_t requests = server_.counter(udp::udp_session_establishment_requests);
    const std::uint64_t ingress = server_.counter(udp::udp_ingress_datagrams);
    server_.manager->OnDatagram(client_.layer.local(), DatagramBuffer(hello.begin(), hello.end()));
    server_.manager->OnShardDatagram(7, client_.layer.local(),
                                     DatagramBuffer(hello.begin(), hello.end()));
    // Both paths count every datagram as ingress. Only the one at the maximum size goes on to
    // admission, once per path.
    EXPECT_EQ(server_.counter(udp::udp_ingress_datagrams), ingress + 2) << c.size;
    EXPECT_EQ(server_.counter(udp::udp_session_establishment_requests),
              requests + 2 * c.reaches_admission)
        << c.size;
  }
}

TEST_F(ManagerTest, ForgedShortDtlsRecordLeavesTheSessionCarryingData) {
  Session* session = client_.Open(server_, kDtlsProtocol, 5000, U(Certificates().server_cert));
  RunAll({&client_, &server_});
  ASSERT_TRUE(client_.callbacks.IsEstablished(session));
  Session* accepted = ServerSession();
  // Header with the full identifier, then an application-data record of epoch
  // 1 with one byte of body.
  std::vector<std::uint8_t> forged = {0x23, 0, 0, 0, 0, 0, 0, 0, 0,
                                      23,   0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 1, 0x42};
  // Writes the session's identifier into bytes 1 to 8, most significant first.
  for (int i = 0; i < 8; ++i)
    forged[1 + i] = static_cast<std::uint8_t>(session->id >> (56 - 8 * i));
  // The same forged datagram goes to both sides from the peer's address, and each side must drop
  // it without closing.
  server_.manager->OnDatagram(client_.layer.local(), DatagramBuffer(forged.begin(), forged.end()));
  client_.manager->OnDatagram(server_.layer.local(), DatagramBuffer(forged.begin(), forged.end()));

  client_.manager->Send(session, Bytes("up"));
  server_.manager->Send(accepted, Bytes("down"));
  RunAll({&client_, &server_});
  ASSERT_EQ(server_.callbacks.data().size(), 1u);
  EXPECT_EQ(server_.callbacks.data()[0].bytes, "up");
  ASSERT_EQ(client_.callbacks.data().size(), 1u);
  EXPECT_EQ(client_.callbacks.data()[0].bytes, "down");
  EXPECT_TRUE(client_.callbacks.closed().empty());
  EXPECT_TRUE(server_.callbacks.closed().empty());
}

TEST_F(ManagerTest, EstablishedSessionWhoseDtlsConnectionFailsIsClosed) {
  Session* session = client_.Open(server_, kDtlsProtocol, 5000, U(Certificates().server_cert));
  RunAll({&client_, &server_});
  ASSERT_TRUE(client_.callbacks.IsEstablished(session));
  Session* accepted = ServerSession();
  ASSERT_NE(accepted, nullptr);

  // The server's OpenSSL is made to fail (a short record handed to it past
  // the session's filter) and sends the client a fatal alert.
  auto* layer = static_cast<shunt::datagram::DtlsSessionInstance*>(accepted->impl.get());
  auto* state = static_cast<shunt::datagram::DatagramMemoryBioState*>(
      BIO_get_data(SSL_get_rbio(layer->ssl())));
  // Queued straight into the BIO, so the record skips the session's own filtering and reaches
  // OpenSSL.
  state->queue.push_back(DatagramBuffer{23, 0xFE, 0xFD, 0, 1, 0, 0, 0, 0, 0, 9, 0, 1, 0x42});
  char buffer[16];
  // SSL_read returns 0 or less when OpenSSL fails on the record.
  ASSERT_LT(SSL_read(layer->ssl(), buffer, sizeof(buffer)), 1);
  // Empties this thread's OpenSSL error queue, so the failure does not leak into later OpenSSL
  // calls in the test.
  ERR_clear_error();
  // Collects what OpenSSL wrote, expected to hold the fatal alert. SendDatagrams then sends the
  // session's outgoing data to the client under a header built by the session, without a server
  // Tick.
  layer->FlushWrites();
  shunt::datagram::UdpMetrics metrics(server_.metrics);
  shunt::datagram::SendDatagrams(accepted->BuildHeader(true), server_.layer,
                                 client_.layer.local(), accepted->outgoing, metrics);
  client_.Deliver();

  auto closed = client_.callbacks.closed();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].session, session);
  EXPECT_EQ(closed[0].code, ErrorCode::TRANSPORT);
  EXPECT_EQ(closed[0].message.rfind("DTLS session failed", 0), 0u) << closed[0].message;
  // A closed session has no room for payload.
  EXPECT_EQ(client_.manager->MaxPayloadSize(session), 0u);
  EXPECT_EQ(client_.log.Count("establishment failed: TRANSPORT: DTLS session failed"), 1u);
  // A later Tick does not report the close a second time.
  client_.manager->Tick();
  EXPECT_EQ(client_.callbacks.closed().size(), 1u);
}

TEST_F(ManagerTest, SpoofedRejectionDoesNotStopAdmission) {
  // A rejection naming an identifier nobody knows must not poison the
  // pending server session that answers new peers.
  DatagramBuffer rejection = shunt::datagram::BuildRejectionDatagram(42, "go away");
  // Comes from an address no session uses.
  server_.manager->OnDatagram(MakeTestAddress("10.6.6.6", 1), std::move(rejection));
  Session* session = client_.Open(server_, kInsecureProtocol);
  RunAll({&client_, &server_});
  EXPECT_TRUE(client_.callbacks.IsEstablished(session));
  EXPECT_TRUE(server_.callbacks.closed().empty());
}

TEST_F(ManagerTest, RejectionFailsAnEstablishingClientOnly) {
  Session* session = client_.Open(server_, kInsecureProtocol);
  // The Tick sends the hello, so the session is still establishing when the rejection arrives.
  client_.manager->Tick();
  DatagramBuffer rejection = shunt::datagram::BuildRejectionDatagram(session->id, "bye");
  client_.manager->OnDatagram(server_.layer.local(), rejection);
  auto closed = client_.callbacks.closed();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(closed[0].message, "bye");

  Session* other = client_.Open(server_, kInsecureProtocol);
  RunAll({&client_, &server_});
  ASSERT_TRUE(client_.callbacks.IsEstablished(other));
  // The same rejection for an established session is ignored, so the closed count stays at one.
  client_.manager->OnDatagram(server_.layer.local(),
                              shunt::datagram::BuildRejectionDatagram(other->id, "bye"));
  EXPECT_EQ(client_.callbacks.closed().size(), 1u);
}

TEST_F(ManagerTest, RejectionReasonIsEscapedInTheLogAndGivenRawToTheOwner) {
  Session* session = client_.Open(server_, kInsecureProtocol);
  client_.manager->Tick();
  // The reason holds a newline, a fake log line, a terminal escape and a backslash.
  const std::string reason = "bye\nInfo session 0000000000000001 forged\x1b[2J\\";
  client_.manager->OnDatagram(server_.layer.local(),
                              shunt::datagram::BuildRejectionDatagram(session->id, reason));
  auto closed = client_.callbacks.closed();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].message, reason);
  // No log line may contain a raw newline or escape byte.
  for (const std::string& line : client_.log.Lines()) {
    EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
  }
  // In the log the newline becomes \n, the escape becomes \x1b and the backslash is doubled, while
  // the callback above got the raw text.
  EXPECT_EQ(client_.log.Count("establishment failed: REMOTE_SHUTDOWN: "
                              "bye\\nInfo session 0000000000000001 forged\\x1b[2J\\\\"),
            1u);
}

TEST_F(ManagerTest, EstablishmentTimesOutAtTheDeadline) {
  // The silent endpoint is never delivered to or ticked, so the hello is never answered.
  Endpoint silent(pipe_, MakeTestAddress("10.0.0.9", 9));
  Session* session = client_.Open(silent, kInsecureProtocol, 100);
  // The first Tick starts the 100 ms deadline. At 99 ms the session is still alive, and at 100 ms
  // it fails. The second Tick at 100 ms must not report it again.
  client_.manager->Tick();
  clock_.AdvanceMs(99);
  client_.manager->Tick();
  EXPECT_TRUE(client_.callbacks.closed().empty());
  clock_.AdvanceMs(1);
  client_.manager->Tick();
  client_.manager->Tick();
  auto closed = client_.callbacks.closed();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].session, session);
  EXPECT_EQ(closed[0].code, ErrorCode::TIMEOUT);
  EXPECT_EQ(closed[0].message, "timeout during session establishment (after 100ms)");
  EXPECT_EQ(client_.log.Count("establishment failed: TIMEOUT"), 1u);
  EXPECT_EQ(pipe_.Pending(silent.layer.local()), 1u);  // one hello, no repeat within 500 ms
}

TEST_F(ManagerTest, CommittedServerSessionTimesOut) {
  // A 10 ms establishment timeout for sessions the server accepts from now on.
  server_.manager->SetAccepting(true, 10);
  Session* session = client_.Open(server_, kDtlsProtocol, 5000, U(Certificates().server_cert));
  // Hello, verify request, hello with cookie: the server commits.
  client_.manager->Tick();
  // The server gets the hello, the client gets the verification request, and the server gets the
  // hello with the cookie and commits a session.
  server_.Deliver();
  client_.Deliver();
  server_.Deliver();
  ASSERT_EQ(server_.registry.TotalSessionCount(), 1u);
  // 11 ms is past the 10 ms timeout, because the client never completes.
  clock_.AdvanceMs(11);
  server_.manager->Tick();
  auto closed = server_.callbacks.closed();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].session->id, session->id);
  EXPECT_EQ(closed[0].message, "timeout during session establishment (after 10ms)");
}

TEST_F(ManagerTest, ServerThatCannotMakeASessionRefusesAndReportsIt) {
  DatagramPipe pipe;
  SessionManager::Settings broken;
  // Text that is not PEM, so the server's DTLS context cannot be built.
  broken.certificate = usl::string("not a certificate");
  Endpoint server(pipe, MakeTestAddress("10.0.0.2", 2000), broken);
  server.manager->SetAccepting(true, 5000);
  Endpoint client(pipe, MakeTestAddress("10.0.0.1", 1000));
  Session* session = client.Open(server, kDtlsProtocol, 5000, U(Certificates().server_cert));
  RunAll({&client, &server});
  auto server_closed = server.callbacks.closed();
  ASSERT_EQ(server_closed.size(), 1u);
  // The failure is reported through the closed callback with no session attached.
  EXPECT_EQ(server_closed[0].session, nullptr);
  EXPECT_EQ(server_closed[0].code, ErrorCode::PAYLOAD);
  EXPECT_EQ(server_closed[0].message,
            "SSL server context not configured correctly: failed to read X509 certificate");
  EXPECT_TRUE(server.log.Contains("Warn " + std::string(SessionIdToString(session).c_str()) +
                                  " couldn't create server session: PAYLOAD: SSL server context"));
  auto client_closed = client.callbacks.closed();
  ASSERT_EQ(client_closed.size(), 1u);
  // The client only learns that the server hit an internal error.
  EXPECT_EQ(client_closed[0].message, "internal error allocating server instance");
  // An insecure session is still admitted.
  Session* insecure = client.Open(server, kInsecureProtocol);
  RunAll({&client, &server});
  EXPECT_TRUE(client.callbacks.IsEstablished(insecure));
}

TEST_F(ManagerTest, UnverifiedDatagramsWithoutAReplyCountAsRejections) {
  // Data for an identifier nobody knows: the pending insecure session drops it.
  std::vector<std::uint8_t> data = {0x03, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 0, 'x'};
  server_.manager->OnDatagram(client_.layer.local(), DatagramBuffer(data.begin(), data.end()));
  // The datagram counts as a request and as a rejection, but the server sends no verification
  // request and no reply at all.
  EXPECT_EQ(server_.counter(udp::udp_session_establishment_requests), 1u);
  EXPECT_EQ(server_.counter(udp::udp_session_establishment_rejections), 1u);
  EXPECT_EQ(server_.counter(udp::udp_session_establishment_verifications_requested), 0u);
  EXPECT_EQ(pipe_.Pending(client_.layer.local()), 0u);
}

TEST_F(ManagerTest, ClientSessionsThatCannotStartFailAtTheirFirstTick) {
  // Protocol 7 is unsupported, and DTLS without a trusted certificate cannot start. Both failures
  // are logged at open but reported only at the first Tick, in no fixed order, hence the swap.
  Session* unsupported = client_.Open(server_, 7);
  Session* no_certificate = client_.Open(server_, kDtlsProtocol);
  EXPECT_EQ(client_.log.Count("couldn't create client session"), 2u);
  client_.manager->Tick();
  auto closed = client_.callbacks.closed();
  ASSERT_EQ(closed.size(), 2u);
  if (closed[0].session != unsupported) std::swap(closed[0], closed[1]);
  EXPECT_EQ(closed[0].session, unsupported);
  EXPECT_EQ(closed[0].code, ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(closed[0].message, "unsupported security protocol");
  EXPECT_EQ(closed[1].session, no_certificate);
  EXPECT_EQ(closed[1].code, ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(closed[1].message, "trusted certificate required for DTLS");
  EXPECT_TRUE(client_.log.Contains("establishing [unknown security layer] client connection to"));
  // Neither session sent anything.
  EXPECT_EQ(pipe_.Pending(server_.layer.local()), 0u);
}

TEST_F(ManagerTest, UnactivatedClientSessionNeverRuns) {
  // Never activated. Even 10 s past its 1 ms timeout, it has not failed, sent a hello or entered
  // the registry.
  client_.manager->OpenClientSession(server_.layer.local(), std::nullopt, kInsecureProtocol, 1);
  clock_.AdvanceMs(10000);
  client_.manager->Tick();
  EXPECT_TRUE(client_.callbacks.closed().empty());
  EXPECT_EQ(pipe_.Pending(server_.layer.local()), 0u);
  EXPECT_EQ(client_.registry.TotalSessionCount(), 0u);
}

TEST_F(ManagerTest, SendDropsWhatItCannotCarry) {
  Session* session = client_.Open(server_, kInsecureProtocol);
  client_.manager->Tick();
  // Data sent before establishment is dropped, and MaxPayloadSize is 0 until then.
  client_.manager->Send(session, Bytes("too early"));
  EXPECT_EQ(pipe_.Pending(server_.layer.local()), 1u);  // the hello alone
  EXPECT_EQ(client_.manager->MaxPayloadSize(session), 0u);
  RunAll({&client_, &server_});
  const std::uint64_t max = client_.manager->MaxPayloadSize(session);
  // One byte over the maximum is dropped whole. Exactly the maximum is sent.
  client_.manager->Send(session, DatagramBuffer(max + 1));
  EXPECT_EQ(pipe_.Pending(server_.layer.local()), 0u);
  client_.manager->Send(session, DatagramBuffer(max));
  EXPECT_EQ(pipe_.Pending(server_.layer.local()), 1u);
}

TEST_F(ManagerTest, OnlyAcceptedDatagramsMoveASession) {
  Session* session = client_.Open(server_, kInsecureProtocol);
  RunAll({&client_, &server_});
  Session* accepted = ServerSession();
  ASSERT_NE(accepted, nullptr);
  const Address moved = MakeTestAddress("10.0.0.1", 1555);

  // A datagram with the session's identifier that the security layer drops
  // (bad checksum) from a new address moves nothing.
  std::vector<std::uint8_t> forged = {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'x'};
  for (int i = 0; i < 8; ++i)
    forged[1 + i] = static_cast<std::uint8_t>(session->id >> (56 - 8 * i));
  server_.manager->OnDatagram(moved, DatagramBuffer(forged.begin(), forged.end()));
  // The rejected datagram leaves the session at its old address.
  EXPECT_EQ(accepted->peer_address, client_.layer.local());

  // Genuine data from the new address (the client's port changed) moves it.
  // Its first datagram carries no identifier and costs a truncation reset.
  client_.layer.set_local(moved);
  client_.manager->Send(session, Bytes("lost"));
  RunAll({&client_, &server_});
  // The first datagram from the new address carries no identifier, so it cannot be matched. The
  // server asks for a truncation reset, and the client performs it.
  EXPECT_NE(accepted->peer_address, moved);
  EXPECT_EQ(server_.counter(udp::udp_session_id_truncation_resets_requested), 1u);
  EXPECT_EQ(client_.counter(udp::udp_session_id_truncation_resets), 1u);
  EXPECT_TRUE(client_.log.Contains("reset ID truncation as requested by 10.0.0.2:2000"));
  // After the reset the client carries its identifier, so this datagram is matched and moves the
  // session.
  client_.manager->Send(session, Bytes("moved"));
  RunAll({&client_, &server_});
  EXPECT_EQ(accepted->peer_address, moved);
  EXPECT_TRUE(server_.log.Contains("migrated to 10.0.0.1:1555"));
  ASSERT_EQ(server_.callbacks.data().size(), 1u);
  // The registry now counts the session under the new address.
  EXPECT_EQ(server_.registry.PeerSessionCount(moved), 1u);
}

TEST_F(ManagerTest, EstablishingSessionIgnoresDiscardedDatagramsFromElsewhere) {
  Session* session = client_.Open(server_, kInsecureProtocol);
  client_.manager->Tick();  // hello sent, waiting for the cookie
  // A hello-shaped datagram with the session's full identifier and 0xFF checksum bytes, sent from
  // an unknown address.
  std::vector<std::uint8_t> forged = {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  for (int i = 0; i < 8; ++i)
    forged[1 + i] = static_cast<std::uint8_t>(session->id >> (56 - 8 * i));
  client_.manager->OnDatagram(MakeTestAddress("10.6.6.6", 6),
                              DatagramBuffer(forged.begin(), forged.end()));
  EXPECT_EQ(session->peer_address, server_.layer.local());
  RunAll({&client_, &server_});
  EXPECT_TRUE(client_.callbacks.IsEstablished(session));
}

TEST_F(ManagerTest, CommittedSessionSkipsAdmission) {
  Session* session = client_.Open(server_, kInsecureProtocol);
  RunAll({&client_, &server_});
  const std::uint64_t requests = server_.counter(udp::udp_session_establishment_requests);
  // Three datagrams to a committed session bypass admission: all arrive, and the request counter
  // does not move.
  for (int i = 0; i < 3; ++i) client_.manager->Send(session, Bytes("x"));
  RunAll({&client_, &server_});
  EXPECT_EQ(server_.counter(udp::udp_session_establishment_requests), requests);
  EXPECT_EQ(server_.callbacks.data().size(), 3u);
}

TEST_F(ManagerTest, DestroyedManagerLeavesNothingInTheSharedRegistry) {
  Session* session = client_.Open(server_, kInsecureProtocol);
  RunAll({&client_, &server_});
  ASSERT_TRUE(client_.callbacks.IsEstablished(session));
  ASSERT_EQ(client_.registry.TotalSessionCount(), 1u);
  // The registry lives on in the endpoint. The manager's destruction alone must remove its
  // sessions.
  client_.manager.reset();
  EXPECT_EQ(client_.registry.TotalSessionCount(), 0u);
  // Routing a datagram from the old peer no longer touches the session.
  EXPECT_FALSE(
      client_.registry.RouteDatagram(server_.layer.local(), std::vector<std::uint8_t>{0x00, 'x'})
          .found);
}

TEST_F(ManagerTest, ShardedIdentifiersAreCongruentToTheShardIndex) {
  SessionManager::Settings sharded;
  sharded.shard_count = 4;
  sharded.shard_index = 3;
  Endpoint shard(pipe_, MakeTestAddress("10.0.0.7", 7), sharded);
  // Across 200 sessions, each identifier is non-zero and leaves remainder 3 when divided by 4.
  for (int i = 0; i < 200; ++i) {
    Session* session =
        shard.manager->OpenClientSession(server_.layer.local(), std::nullopt, kInsecureProtocol, 1);
    ASSERT_NE(session->id, 0u);
    ASSERT_EQ(session->id % 4, 3u);
  }
}

TEST_F(ManagerTest, ShardDatagramsAreDispatchedByTheGivenIdentifier) {
  Session* session = client_.Open(server_, kInsecureProtocol);
  RunAll({&client_, &server_});
  Session* accepted = ServerSession();
  client_.manager->Send(session, Bytes("routed"));
  auto datagram = pipe_.Receive(server_.layer.local());
  ASSERT_TRUE(datagram);
  // The shared registry finds the session from the source address and datagram bytes.
  // OnShardDatagram then delivers by that identifier.
  const auto route = server_.registry.RouteDatagram(datagram->from, datagram->bytes);
  ASSERT_TRUE(route.found);
  EXPECT_EQ(route.session_id, accepted->id);
  server_.manager->OnShardDatagram(route.session_id, datagram->from,
                                   DatagramBuffer(datagram->bytes.begin(), datagram->bytes.end()));
  ASSERT_EQ(server_.callbacks.data().size(), 1u);
  EXPECT_EQ(server_.callbacks.data()[0].bytes, "routed");
  // A pre-routed datagram that does not parse is dropped.
  server_.manager->OnShardDatagram(accepted->id, datagram->from, Bytes("\x02"));
  EXPECT_EQ(server_.callbacks.data().size(), 1u);
}

TEST_F(ManagerTest, TickReportsAndFlushes) {
  const std::uint64_t flushes = client_.layer.flushes();
  // Each Tick reports through the ticks callback and flushes the layer once.
  client_.manager->Tick();
  EXPECT_EQ(client_.callbacks.ticks(), 1u);
  EXPECT_EQ(client_.layer.flushes(), flushes + 1);
  // A null session prints as "session", and an identifier as 16 lower-case hex digits.
  EXPECT_EQ(SessionIdToString(static_cast<const Session*>(nullptr)), "session");
  EXPECT_EQ(SessionIdToString(std::uint64_t{0xAB}), "session 00000000000000ab");

  // 5 + 2 − 4 leaves the gauge at 3.
  shunt::datagram::IncreaseTotalTickDuration(client_.metrics, 5);
  shunt::datagram::IncreaseTotalTickDuration(client_.metrics, 2);
  shunt::datagram::DecreaseTotalTickDuration(client_.metrics, 4);
  EXPECT_EQ(client_.gauge(metric_handles::tick_duration::total_tick_duration_ms), 3u);
}

TEST(HeaderlessManager, EveryDatagramBelongsToSessionZero) {
  FakeClock clock;
  DatagramPipe pipe;
  SessionManager::Settings headerless;
  headerless.headerless_security_protocol = kInsecureProtocol;
  Endpoint client(pipe, MakeTestAddress("10.0.0.1", 1000), headerless);
  Endpoint server(pipe, MakeTestAddress("10.0.0.2", 2000), headerless);
  server.manager->SetAccepting(true, 60000);
  // With no session header, a session may use the whole 1200-byte datagram.
  EXPECT_EQ(client.manager->SessionDatagramCapacity(), 1200u);

  Session* session = client.Open(server, kInsecureProtocol);
  // Headerless sessions always get identifier 0.
  EXPECT_EQ(session->id, 0u);
  RunAll({&client, &server});
  ASSERT_TRUE(client.callbacks.IsEstablished(session));
  client.manager->Send(session, Bytes("raw"));
  auto datagram = pipe.Receive(server.layer.local());
  ASSERT_TRUE(datagram);
  // The 4-byte insecure overhead plus the 3-byte payload, with no session header.
  EXPECT_EQ(datagram->bytes.size(), 4u + 3u);  // insecure header and payload only
  server.manager->OnDatagram(datagram->from,
                             DatagramBuffer(datagram->bytes.begin(), datagram->bytes.end()));
  ASSERT_EQ(server.callbacks.data().size(), 1u);
  EXPECT_EQ(server.callbacks.data()[0].session->id, 0u);

  // A second client session clashes with session 0.
  Session* second = client.Open(server, kInsecureProtocol);
  // The second session fails at its first Tick because identifier 0 is taken. It stays counted as
  // unestablished until it is released and the next Tick cleans it up.
  client.manager->Tick();
  auto closed = client.callbacks.closed();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].session, second);
  EXPECT_EQ(closed[0].code, ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(closed[0].message, "ID conflict");
  EXPECT_EQ(Gauge(client.metrics, metric_handles::udp::udp_active_unestablished_sessions), 1u);
  client.manager->ReleaseSession(second);
  client.manager->Tick();
  EXPECT_EQ(client.callbacks.removed(), std::vector<Session*>{second});
  EXPECT_EQ(Gauge(client.metrics, metric_handles::udp::udp_active_unestablished_sessions), 0u);

  // A refused datagram sends nothing back.
  server.manager->SetAccepting(false, 0);
  server.manager->ReleaseSession(server.callbacks.established()[0]);
  server.manager->Tick();
  client.manager->Send(session, Bytes("nobody"));
  server.Deliver();
  // The refusal is counted but sends nothing back to the client.
  EXPECT_EQ(pipe.Pending(client.layer.local()), 0u);
  EXPECT_EQ(Counter(server.metrics, metric_handles::udp::udp_session_establishment_rejections), 1u);
}

// Datagrams that OpenSSL would read past a header it discards by itself, or
// that hold a record too short for the tag: an established headerless DTLS
// pair drops each whole, from its peer's address or a stranger's, and
// carries on.
TEST(HeaderlessManager, DtlsDatagramsWhoseRecordsDoNotTileThemAreDropped) {
  DatagramPipe pipe;
  SessionManager::Settings headerless = ServerSettings();
  headerless.headerless_security_protocol = kDtlsProtocol;
  SessionManager::Settings headerless_client;
  headerless_client.headerless_security_protocol = kDtlsProtocol;
  Endpoint client(pipe, MakeTestAddress("10.0.0.1", 1000), headerless_client);
  Endpoint server(pipe, MakeTestAddress("10.0.0.2", 2000), headerless);
  server.manager->SetAccepting(true, 60000);
  Session* session = client.Open(server, kDtlsProtocol, 5000, U(Certificates().server_cert));
  RunAll({&client, &server});
  ASSERT_TRUE(client.callbacks.IsEstablished(session));
  ASSERT_EQ(server.callbacks.established().size(), 1u);
  Session* accepted = server.callbacks.established()[0];

  using Raw = std::vector<std::uint8_t>;
  // A record header: application data, version, epoch 1, sequence 0x99, length.
  const auto header = [](std::uint8_t major, std::uint8_t minor, std::size_t length) {
    return Raw{23, major, minor, 0, 1, 0, 0, 0, 0, 0, 0x99, static_cast<std::uint8_t>(length >> 8),
                 static_cast<std::uint8_t>(length)};
  };
  // A record whose body is length bytes of 0xA5.
  const auto record = [&](std::size_t length) {
    Raw bytes = header(0xFE, 0xFD, length);
    bytes.resize(bytes.size() + length, 0xA5);
    return bytes;
  };
  const auto join = [](Raw a, const Raw& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char* name;
    Raw datagram;
  } cases[] = {
      {"a DTLS 1.0 header, then a short record", join(header(0xFE, 0xFF, 0), record(1))},
      {"a TLS 1.2 header, then a short record", join(header(0x03, 0x03, 0), record(15))},
      {"a header longer than any record, then a short record", join(header(0xFE, 0xFD, 0xFFFF), record(7))},
      {"a short record alone", record(5)},
      {"a short record behind a full one", join(record(40), record(3))},
      {"a record and trailing bytes", join(record(40), Raw{23, 0xFE, 0xFD})},
      {"a truncated header", Raw{23, 0xFE, 0xFD, 0, 1}},
      {"nothing", Raw{}},
  };
  const Address stranger = MakeTestAddress("10.0.0.9", 9000);
  int round = 0;
  for (const auto& c : cases) {
    // Every case reaches both sides, once from the real peer's address and once from a stranger's.
    for (const Address* from : {&client.layer.local(), &stranger})
      server.manager->OnDatagram(*from, DatagramBuffer(c.datagram.begin(), c.datagram.end()));
    for (const Address* from : {&server.layer.local(), &stranger})
      client.manager->OnDatagram(*from, DatagramBuffer(c.datagram.begin(), c.datagram.end()));
    // Each round uses distinct text, so the last delivered payload proves this round's data got
    // through.
    const std::string up = "up " + std::to_string(round), down = "down " + std::to_string(round);
    ++round;
    client.manager->Send(session, Bytes(up));
    server.manager->Send(accepted, Bytes(down));
    RunAll({&client, &server});
    ASSERT_FALSE(server.callbacks.data().empty()) << c.name;
    EXPECT_EQ(server.callbacks.data().back().bytes, up) << c.name;
    ASSERT_FALSE(client.callbacks.data().empty()) << c.name;
    EXPECT_EQ(client.callbacks.data().back().bytes, down) << c.name;
    EXPECT_TRUE(client.callbacks.closed().empty()) << c.name;
    EXPECT_TRUE(server.callbacks.closed().empty()) << c.name;
  }
}

TEST(HeaderlessManager, UnsupportedProtocolIsRefusedWithoutAReply) {
  DatagramPipe pipe;
  SessionManager::Settings headerless;
  // Protocol 9 is not supported, so every datagram is refused and counted as a rejection, and no
  // reply is sent.
  headerless.headerless_security_protocol = 9;
  Endpoint server(pipe, MakeTestAddress("10.0.0.2", 2000), headerless);
  server.manager->SetAccepting(true, 60000);
  server.manager->OnDatagram(MakeTestAddress("10.0.0.1", 1), Bytes("anything"));
  EXPECT_EQ(Counter(server.metrics, metric_handles::udp::udp_session_establishment_rejections), 1u);
  EXPECT_EQ(server.layer.sends(), 0u);
}

}  // namespace
}  // namespace datagram_test
