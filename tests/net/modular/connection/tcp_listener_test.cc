// Client shards and the listener against each other over loopback, and the
// listener against raw clients.
#include "net/modular/connection/tcp_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "net/datagram/datagram_test_util.h"
#include "net/modular/connection/shard_fixture.h"
#include "support/hex.h"

namespace shunt::connection {
namespace {

using namespace shard_test;
using loopback::AddressFamily;
using netcore::TcpSocket;
using test_support::FromHex;
using test_support::Hex;

// A client shard, a listener on the loopback address and its server shards,
// all ticked by Step on the test thread.
struct Network {
  // Each RecordedShard sits behind a unique_ptr, so the addresses handed to the listener stay
  // valid while the vector grows. The listener binds loopback port 0, and the port that was picked
  // is read back from what it logged.
  explicit Network(AddressFamily family, std::size_t server_shards = 1,
                   TcpListenerSettings settings = DefaultSettings())
      : family(family) {
    std::vector<TcpShard*> shards;
    for (std::size_t i = 0; i < server_shards; ++i) {
      servers.push_back(std::make_unique<RecordedShard>(metrics));
      shards.push_back(&servers.back()->shard);
    }
    // All server shards and the client share one InternalMetrics, so the metric checks below add
    // up both sides of every connection.
    auto created = TcpShardListener::Create(settings, loopback::LoopbackAddress(family, 0),
                                            shards, listener_log.logger(), metrics,
                                            kUnlimitedMessageSize);
    EXPECT_TRUE(created) << created.Error().message;
    listener = std::move(created).Value();
    address = ListeningAddress(listener_log, family);
  }

  // These are the listener settings with the test server certificate and key, so it can accept TLS
  // clients. Tests that need a listener without a certificate pass TcpListenerSettings{} instead.
  static TcpListenerSettings DefaultSettings() {
    TcpListenerSettings settings;
    settings.certificate = datagram_test::Certificates().server_cert;
    settings.private_key = datagram_test::Certificates().server_key;
    return settings;
  }

  // The trusted certificate defaults to the one the listener presents, so TLS verification
  // succeeds unless a test passes another. The returned connection belongs to the client shard and
  // is handed back with Release.
  TcpShardConnection* Connect(std::uint8_t streams, bool tls,
                              std::string trusted = datagram_test::Certificates().server_cert) {
    TcpConnectSettings settings;
    settings.multiplex_level = streams;
    settings.security_layer = tls ? TcpSecurityLayer::kTls : TcpSecurityLayer::kInsecure;
    settings.trusted_certificate = trusted;
    settings.timeout_ms = 120000;  // a loaded machine may take long
    TcpShardConnection* connection = client.shard.Connect(address, settings);
    connection->Activate();
    return connection;
  }

  // Nothing in these tests runs on another thread, so every wait loop makes progress only through
  // Step. It ticks the client, then the listener, then each server shard once.
  void Step() {
    client.Tick();
    listener->Tick(0, true);
    for (auto& server : servers) server->Tick();
  }

  // Counts established callbacks across all server shards, so it is independent of which shard the
  // listener chose.
  std::size_t ServerConnections() {
    std::size_t count = 0;
    for (auto& server : servers) count += server->callbacks.established.size();
    return count;
  }

  AddressFamily family;
  InternalMetrics metrics;
  RecordedShard client{metrics};
  std::vector<std::unique_ptr<RecordedShard>> servers;
  test_support::LogCapture listener_log;
  usl::UniquePtr<TcpShardListener> listener;
  netcore::Address address;
};

using Shape = std::tuple<AddressFamily, bool, int>;  // family, TLS, streams

class TcpListenerLoopback : public testing::TestWithParam<Shape> {};

// Every client stream index carries a message to the server and back; the
// server sees each on one index and a reply on that index comes back on the
// client's index.
TEST_P(TcpListenerLoopback, DataFlowsBothWaysOnEveryStream) {
  // The parameters are the address family, whether TLS is used, and the multiplex level, which is
  // 1, 3 or 255.
  const auto [family, tls, streams] = GetParam();
  SKIP_WITHOUT_FAMILY(family);
  Network net(family);
  TcpShardConnection* connection = net.Connect(static_cast<std::uint8_t>(streams), tls);
  // The bounds only stop a hung test: a loaded machine may take long.
  ASSERT_TRUE(PumpUntil([&] { net.Step(); }, [&] {
    // Waits for exactly one server connection plus any client event, so the next line can tell
    // success from failure.
    return !net.client.callbacks.Of(connection).empty() && net.ServerConnections() == 1;
  }, 240000));
  ASSERT_EQ(net.client.callbacks.Of(connection), std::vector<std::string>{"established"});
  TcpShardConnection* server = net.servers[0]->callbacks.established[0];
  // The server side sees the same number of streams the client asked for.
  EXPECT_EQ(server->StreamCount(), static_cast<std::size_t>(streams));

  // Client stream i carries the text "c<i>".
  for (int i = 0; i < streams; ++i) {
    ByteBuffer message = Message("c" + std::to_string(i));
    connection->Send(message, static_cast<std::uint64_t>(i));
  }
  RecordingCallbacks& server_events = net.servers[0]->callbacks;
  // The server should record established plus one data event per stream; for 3 streams that is 4
  // events.
  ASSERT_TRUE(PumpUntil([&] { net.Step(); },
                        [&] { return server_events.Of(server).size() == 1u + streams; }, 240000));
  // "data <server index>: c<client index>"
  std::map<int, int> client_to_server;
  // Each event reads "data <server index>: c<client index>"; substr(5) skips "data " and stoi
  // stops at the colon. For example, "data 2: c0" gives server 2 and client 0. If emplace fails,
  // two messages claimed the same client index. The reply "s<client index>" goes back on the
  // server index.
  for (const std::string& event : server_events.Of(server)) {
    if (event == "established") continue;
    const int server_index = std::stoi(event.substr(5));
    const int client_index = std::stoi(event.substr(event.find(": c") + 3));
    EXPECT_TRUE(client_to_server.emplace(client_index, server_index).second);
    ByteBuffer reply = Message("s" + std::to_string(client_index));
    server->Send(reply, static_cast<std::uint64_t>(server_index));
  }
  // Every client index was seen exactly once, so the index mapping is one to one.
  ASSERT_EQ(client_to_server.size(), static_cast<std::size_t>(streams));
  ASSERT_TRUE(PumpUntil([&] { net.Step(); }, [&] {
    return net.client.callbacks.Of(connection).size() == 1u + streams;
  }, 240000));
  // A reply sent on the mapped server index must surface on the original client index, giving
  // "data i: si".
  for (const std::string& event : net.client.callbacks.Of(connection)) {
    if (event == "established") continue;
    const int index = std::stoi(event.substr(5));
    EXPECT_EQ(event, "data " + std::to_string(index) + ": s" + std::to_string(index));
  }

  // Each metric counts both ends. One initiation and one success come from the client and one of
  // each from the listener.
  EXPECT_EQ(Count(TcpEstablishmentInitiations(net.metrics)), 2u);  // client and listener
  EXPECT_EQ(Count(TcpEstablishmentSuccesses(net.metrics)), 2u);
  EXPECT_EQ(TcpActiveConnections(net.metrics).value(), 2u);
  // Open streams are the listening socket plus the streams on each side; for 3 streams that is 1 +
  // 6 = 7.
  EXPECT_EQ(TcpOpenStreams(net.metrics).value(), 1u + 2u * streams);  // with the listening one
  // Each side sends streams messages and receives streams messages, so both the ingress and egress
  // totals are 2 * streams.
  EXPECT_EQ(Count(TcpIngressMessages(net.metrics)), 2u * streams);
  EXPECT_EQ(Count(TcpEgressMessages(net.metrics)), 2u * streams);
  EXPECT_TRUE(net.listener_log.Contains(
      "Info " + std::string(DescribeConnectionKind(tls, static_cast<std::uint8_t>(streams))) +
      " TCP server connection established using identifier "));
  // After both ends are released, a single Step brings the gauges back down to only the listening
  // socket.
  connection->Release();
  server->Release();
  net.Step();
  EXPECT_EQ(TcpActiveConnections(net.metrics).value(), 0u);
  EXPECT_EQ(TcpOpenStreams(net.metrics).value(), 1u);
}

// Builds names such as "IPv6Tls255" from letters and digits only, as parameterized test names
// require.
std::string ShapeName(const testing::TestParamInfo<Shape>& info) {
  const auto [family, tls, streams] = info.param;
  return std::string(family == AddressFamily::IPv6 ? "IPv6" : "IPv4") + (tls ? "Tls" : "Insecure") +
         std::to_string(streams);
}

// 255 is the largest multiplex level a std::uint8_t can carry.
INSTANTIATE_TEST_SUITE_P(Shapes, TcpListenerLoopback,
                         testing::Combine(testing::ValuesIn(loopback::Families()),
                                          testing::Bool(), testing::Values(1, 3, 255)),
                         ShapeName);

// The listener spreads connections across three shards. After connection i, shard i % 3 holds i /
// 3 + 1 of them; for i = 4, shard 1 holds 2. The expected 12 successes are six connections, each
// counted by both the client and the listener.
TEST(TcpListener, ConnectionsGoToTheShardsInTurn) {
  Network net(AddressFamily::IPv4, 3);
  for (std::size_t i = 0; i < 6; ++i) {
    TcpShardConnection* connection = net.Connect(1, false);
    ASSERT_TRUE(PumpUntil([&] { net.Step(); }, [&] {
      return net.ServerConnections() == i + 1 && !net.client.callbacks.Of(connection).empty();
    }));
    // Shard 0, 1, 2, 0, 1, 2.
    EXPECT_EQ(net.servers[i % 3]->callbacks.established.size(), i / 3 + 1) << i;
  }
  EXPECT_EQ(Count(TcpEstablishmentSuccesses(net.metrics)), 12u);
}

TEST(TcpListener, TlsClientOfAListenerWithoutCertificateFails) {
  // The listener has no certificate or key, so it can only accept the insecure connection.
  Network net(AddressFamily::IPv4, 1, TcpListenerSettings{});
  TcpShardConnection* insecure = net.Connect(1, false);
  TcpShardConnection* secure = net.Connect(2, true);
  ASSERT_TRUE(PumpUntil([&] { net.Step(); }, [&] {
    // The wait also includes the listener's "failed: " log line, so the server-side failure has
    // happened before the checks run.
    return !net.client.callbacks.Of(insecure).empty() && !net.client.callbacks.Of(secure).empty() &&
           net.listener_log.Contains("failed: ");
  }));
  EXPECT_EQ(net.client.callbacks.Of(insecure), std::vector<std::string>{"established"});
  ASSERT_EQ(net.client.callbacks.Of(secure).size(), 1u);
  // The listener closes the streams of the failed connection; the client sees
  // the close before any TLS alert.
  EXPECT_EQ(net.client.callbacks.Of(secure)[0].rfind("closed ", 0), 0u);
  EXPECT_TRUE(net.listener_log.Contains("Debug TCP server connection using identifier "));
  EXPECT_TRUE(net.listener_log.Contains(" failed: TRANSPORT: "));
  // One failure is counted for the client and one for the listener.
  EXPECT_EQ(Count(TcpEstablishmentFailures(net.metrics)), 2u);  // both sides
}

// Raw clients that speak the handshake byte by byte.
class TcpListenerRaw : public testing::Test {
 protected:
  // A 200 ms handshake timeout keeps the timeout tests short.
  TcpListenerRaw() : net(AddressFamily::IPv4, 1, Settings()) {}
  static TcpListenerSettings Settings() {
    TcpListenerSettings settings = Network::DefaultSettings();
    settings.handshake_timeout_ms = 200;
    return settings;
  }

  // The connect blocks for up to 2000 ms. The socket is then made nonblocking so that Receive can
  // poll it between Steps without stalling the listener.
  TcpSocket Open() {
    TcpSocket socket = std::move(TcpSocket::Create(AddressFamily::IPv4)).Value();
    EXPECT_TRUE(socket.Connect(net.address, 2000));
    (void)socket.SetBlockingMode(netcore::BlockingMode::NonBlocking);
    return socket;
  }
  static void Send(TcpSocket& socket, const std::string& bytes) {
    ASSERT_TRUE(socket.SendFully(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  }
  // Steps until the socket has received want bytes (or closed); returns them.
  std::string Receive(TcpSocket& socket, std::size_t want, bool* closed = nullptr) {
    // Bytes pile up across predicate calls, because each call reads only what is available at that
    // moment.
    std::string received;
    std::vector<std::uint8_t> chunk(4096);
    PumpUntil([&] { net.Step(); }, [&] {
      auto got = socket.Receive(chunk);
      if (got) received.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got.Value()));
      // A closed peer ends the wait at once; any other failed read falls through to the size
      // check.
      if (!got && got.Error().code == netcore::ErrorCode::CONNECTION_CLOSED) {
        if (closed != nullptr) *closed = true;
        return true;
      }
      return received.size() >= want;
    }, 3000);
    return received;
  }
  // Builds a request with WriteHandshakeRequest, using 0 as its first field and the given TLS
  // flag, stream count and identifier.
  static std::string Request(bool tls, int streams, std::uint64_t id) {
    ByteBuffer frame;
    TcpHandshakeRequest request{0, tls, static_cast<std::uint8_t>(streams), id};
    EXPECT_TRUE(WriteHandshakeRequest(frame, request));
    return std::string(frame.begin(), frame.end());
  }
  static std::string Refusal(const std::string& text) {
    // The first byte is the text length plus 2, followed by the bytes 01 00 and then the text. For
    // "invalid handshake" (17 characters) the first byte is 19, and the whole refusal is 20 bytes.
    return std::string(1, static_cast<char>(text.size() + 2)) + FromHex("01 00") + text;
  }

  Network net;
};

TEST_F(TcpListenerRaw, MalformedRequestsAreRefused) {
  TcpSocket garbage = Open();
  // Whatever these bytes are, the listener answers them with the invalid-handshake refusal.
  Send(garbage, FromHex("0b 00 01 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(Receive(garbage, 20), Refusal("invalid handshake"));
  TcpSocket no_streams = Open();
  // A request asking for zero streams gets the same refusal.
  Send(no_streams, Request(false, 0, 5));
  EXPECT_EQ(Receive(no_streams, 20), Refusal("invalid handshake"));
  // Both refused streams count as stream rejections.
  EXPECT_EQ(Count(TcpStreamRejections(net.metrics)), 2u);
  EXPECT_TRUE(net.listener_log.Contains(": incoming TCP stream provided invalid handshake"));
}

TEST_F(TcpListenerRaw, StreamsThatDisagreeWithTheirConnectionAreRefused) {
  const std::uint64_t id = 0x1122334455667788;
  // The identifier appears in the refusal text as 16 hex digits.
  const std::string mismatched = Refusal("mismatched handshake for identifier 1122334455667788");
  TcpSocket first = Open();
  // The first stream fixes identifier id to 2 insecure streams; later streams for id must match
  // both values.
  Send(first, Request(false, 2, id));
  TcpSocket other_count = Open();
  Send(other_count, Request(false, 3, id));
  EXPECT_EQ(Receive(other_count, mismatched.size()), mismatched);
  TcpSocket other_tls = Open();
  Send(other_tls, Request(true, 2, id));
  EXPECT_EQ(Receive(other_tls, mismatched.size()), mismatched);

  // A TLS connection whose responses went out refuses further streams.
  TcpSocket tls = Open();
  // A single-stream TLS request under a new identifier is accepted, answered by the two bytes 01
  // 00.
  Send(tls, Request(true, 1, id + 1));
  EXPECT_EQ(Hex(Receive(tls, 2)), "01 00");
  TcpSocket late = Open();
  Send(late, Request(true, 1, id + 1));
  const std::string late_refusal = Refusal("mismatched handshake for identifier 1122334455667789");
  EXPECT_EQ(Receive(late, late_refusal.size()), late_refusal);
  // The three rejections are other_count, other_tls and late. There are two initiations, one per
  // identifier.
  EXPECT_EQ(Count(TcpStreamRejections(net.metrics)), 3u);
  EXPECT_EQ(Count(TcpEstablishmentInitiations(net.metrics)), 2u);
}

TEST_F(TcpListenerRaw, SilentStreamIsRefusedThenClosedOneTimeoutLater) {
  TcpSocket silent = Open();
  const std::uint64_t start = SteadyNowMs();
  // 29 bytes is the 26-character text plus the 3-byte prefix. The refusal comes no sooner than the
  // 200 ms handshake timeout; the 190 ms bound allows for timer slack.
  EXPECT_EQ(Receive(silent, 29), Refusal("timed out during handshake"));
  EXPECT_GE(SteadyNowMs() - start, 190u);
  bool closed = false;
  // The close follows about one more timeout after the refusal, hence at least 390 ms from the
  // start.
  Receive(silent, 1000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_GE(SteadyNowMs() - start, 390u);
  EXPECT_TRUE(net.listener_log.Contains(": incoming TCP stream timed out during handshake"));
}

TEST_F(TcpListenerRaw, ConnectionWithTooManyStreamsTimesOutAtTheNextActivity) {
  const std::uint64_t id = 42;
  // Three streams join an identifier that asked for 2, so the connection never completes.
  TcpSocket a = Open();
  TcpSocket b = Open();
  TcpSocket c = Open();
  Send(a, Request(false, 2, id));
  Send(b, Request(false, 2, id));
  Send(c, Request(false, 2, id));
  for (int i = 0; i < 30; ++i) net.Step();
  EXPECT_EQ(net.ServerConnections(), 0u);
  // Steps for 250 ms, past the 200 ms timeout, before any more bytes are sent.
  const std::uint64_t end = SteadyNowMs() + 250;
  while (SteadyNowMs() < end) net.Step();
  // The expired deadline only takes effect once this stream shows activity again. The log prints
  // identifier 42 as 000000000000002a.
  Send(a, "x");  // activity after the deadline
  bool closed = false;
  Receive(a, 1000, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(net.listener_log.Contains(
      "Debug TCP server connection using identifier 000000000000002a failed: TIMEOUT: timed out "
      "during TCP connection negotiation"));
  EXPECT_EQ(Count(TcpEstablishmentFailures(net.metrics)), 1u);
}

// A descriptor closed under the listener makes every poll of its set fail.
// The listener still runs its handshake time-outs: the stream whose
// descriptor went away is dropped, the set polls again, and a real client
// gets through. Nothing else opens a descriptor on this thread meanwhile, so
// the number cannot be reused before the stream closes it again.
TEST_F(TcpListenerRaw, AFailedPollStillTimesOutHandshakesSoTheSetRecovers) {
  // The client's local address is the peer address the listener sees on its accepted end.
  TcpSocket silent = Open();
  sockaddr_storage client_end{};
  socklen_t client_end_size = sizeof client_end;
  ASSERT_EQ(getsockname(silent.NativeHandle(), reinterpret_cast<sockaddr*>(&client_end),
                        &client_end_size), 0);
  // The listener's end of the silent stream, found by its peer's address.
  int accepted = -1;
  ASSERT_TRUE(PumpUntil([&] { net.Step(); }, [&] {
    // The listener runs in this process, so its accepted descriptor can be found by scanning
    // descriptors 3 to 4095 for one whose peer is the silent client.
    for (int handle = 3; handle < 4096 && accepted < 0; ++handle) {
      sockaddr_storage peer{};
      socklen_t peer_size = sizeof peer;
      if (handle != silent.NativeHandle() &&
          getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 &&
          peer_size == client_end_size && std::memcmp(&peer, &client_end, peer_size) == 0) {
        accepted = handle;
      }
    }
    return accepted >= 0;
  }, 20000));
  // There are two open streams: the listening socket and the silent stream.
  ASSERT_EQ(TcpOpenStreams(net.metrics).value(), 2u);  // with the listening one

  // Closing the descriptor behind the listener's back makes its polls fail. The wait ends once the
  // handshake timeout drops the stream and the count is back to 1.
  ASSERT_EQ(::close(accepted), 0);
  ASSERT_TRUE(PumpUntil([&] { net.Step(); },
                        [&] { return TcpOpenStreams(net.metrics).value() == 1u; }, 20000));
  EXPECT_GE(net.listener_log.Count("TCP socket poll failed"), 1u);

  // After recovery, a full connection and a message on stream 0 get through.
  TcpShardConnection* connection = net.Connect(1, false);
  ASSERT_TRUE(PumpUntil([&] { net.Step(); }, [&] {
    return !net.client.callbacks.Of(connection).empty() && net.ServerConnections() == 1;
  }, 20000));
  ASSERT_EQ(net.client.callbacks.Of(connection), std::vector<std::string>{"established"});
  TcpShardConnection* server = net.servers[0]->callbacks.established[0];
  ByteBuffer ping = Message("ping");
  connection->Send(ping, 0);
  ASSERT_TRUE(PumpUntil([&] { net.Step(); },
                        [&] { return net.servers[0]->callbacks.Of(server).size() == 2; }, 20000));
  EXPECT_EQ(net.servers[0]->callbacks.Of(server)[1], "data 0: ping");
  // Logged once per interval, not once per failed poll.
  EXPECT_LE(net.listener_log.Count("TCP socket poll failed"), 2u);
  connection->Release();
}

// More idle clients than a set polls: the listener refuses those beyond its
// capacity at once (one Warn line), keeps polling the rest, times them out,
// and serves a real client meanwhile and again after the idle ones closed.
TEST(TcpListener, AFloodOfIdleStreamsBeyondTheSetsCapacityLeavesTheListenerWorking) {
  // 1100 idle clients is more than TcpStreamSet::kCapacity.
  constexpr int kIdle = 1100;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // 4 * 1100 + 256 = 4656 descriptors.
  constexpr rlim_t kWanted = 4 * kIdle + 256;  // both ends, wake-up signals, the rest
  // Raises the soft limit up to the hard limit, or skips the test if the hard limit is too low.
  if (limit.rlim_cur < kWanted) {
    if (limit.rlim_max < kWanted) GTEST_SKIP() << "descriptor limit below " << kWanted;
    limit.rlim_cur = kWanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  TcpListenerSettings settings = Network::DefaultSettings();
  // A 1 s handshake timeout lets the idle streams expire well within the 60 s waits.
  settings.handshake_timeout_ms = 1000;
  Network net(AddressFamily::IPv4, 1, settings);

  // Connected without waiting, so that the listener accepts while they come.
  std::vector<int> idle;
  sockaddr_in to{};
  socklen_t to_size = sizeof(to);
  to.sin_family = AF_INET;
  to.sin_port = htons(net.address.Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Raw nonblocking connects return at once or with EINPROGRESS. Stepping after every 64th socket
  // (i = 63, 127, and so on) lets the listener accept while connects keep arriving.
  for (int i = 0; i < kIdle; ++i) {
    const int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(handle, 0);
    idle.push_back(handle);
    const int connected = ::connect(handle, reinterpret_cast<sockaddr*>(&to), to_size);
    ASSERT_TRUE(connected == 0 || errno == EINPROGRESS) << errno;
    if (i % 64 == 63) net.Step();
  }
  const std::uint64_t refused_before = Count(TcpStreamRejections(net.metrics));
  // Waits until at least kIdle - kCapacity + 1 rejections have been counted. On failure, the
  // message shows how many streams this flood got refused.
  ASSERT_TRUE(PumpUntil([&] { net.Step(); }, [&] {
    return Count(TcpStreamRejections(net.metrics)) >= kIdle - TcpStreamSet::kCapacity + 1;
  }, 60000)) << Count(TcpStreamRejections(net.metrics)) - refused_before;

  // A real client that tries again gets through once idle streams time out.
  const auto connect = [&net](std::size_t established_before) -> TcpShardConnection* {
    const std::uint64_t end = SteadyNowMs() + 60000;
    while (SteadyNowMs() < end) {
      TcpShardConnection* connection = net.Connect(1, false);
      PumpUntil([&] { net.Step(); }, [&] { return !net.client.callbacks.Of(connection).empty(); },
                20000);
      if (net.client.callbacks.Of(connection) == std::vector<std::string>{"established"}) {
        PumpUntil([&] { net.Step(); },
                  [&] { return net.ServerConnections() == established_before + 1; });
        return connection;
      }
      connection->Release();
    }
    return nullptr;
  };
  TcpShardConnection* first = connect(0);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(net.ServerConnections(), 1u);
  TcpShardConnection* server = net.servers[0]->callbacks.established[0];
  ByteBuffer ping = Message("ping");
  first->Send(ping, 0);
  ASSERT_TRUE(PumpUntil([&] { net.Step(); },
                        [&] { return net.servers[0]->callbacks.Of(server).size() == 2; }, 20000));
  EXPECT_EQ(net.servers[0]->callbacks.Of(server)[1], "data 0: ping");
  ByteBuffer pong = Message("pong");
  server->Send(pong, 0);
  ASSERT_TRUE(PumpUntil([&] { net.Step(); },
                        [&] { return net.client.callbacks.Of(first).size() == 2; }, 20000));
  EXPECT_EQ(net.client.callbacks.Of(first)[1], "data 0: pong");

  // Closing every idle client frees the set for the second connection.
  for (int handle : idle) ::close(handle);
  TcpShardConnection* second = connect(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(net.ServerConnections(), 2u);
  // The flood fills the set but never makes a poll fail. The full-listener warning shows up at
  // least once and at most 7 times.
  EXPECT_FALSE(net.listener_log.Contains("TCP socket poll failed"));
  EXPECT_GE(net.listener_log.Count("Warn TCP listener full (1023 sockets): refusing incoming TCP streams"), 1u);
  EXPECT_LE(net.listener_log.Count("Warn TCP listener full (1023 sockets): refusing incoming TCP streams"), 7u);
  first->Release();
  second->Release();
}

TEST(TcpListenerCreate, SetUpFailuresAreLoggedAndReturned) {
  InternalMetrics metrics;
  RecordedShard shard(metrics);
  TcpShard* shards[] = {&shard.shard};
  test_support::LogCapture log;
  // taken keeps the address bound, so the listener's bind to it fails with TRANSPORT. The message
  // starts with the prefix built from that address.
  TcpSocket taken = loopback::Listener(AddressFamily::IPv4);
  const netcore::Address address = taken.LocalAddress().Value();
  auto in_use = TcpShardListener::Create({}, address, shards, log.logger(), metrics,
                                         kUnlimitedMessageSize);
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.Error().code, ErrorCode::TRANSPORT);
  const std::string prefix =
      "couldn't bind TCP server socket to local address " + std::string(address.ToString()) + ": ";
  EXPECT_EQ(std::string(in_use.Error().message).rfind(prefix, 0), 0u);
  EXPECT_TRUE(log.Contains("Error TRANSPORT: " + prefix));

  // A certificate without a private key fails creation with PAYLOAD.
  TcpListenerSettings bad_key;
  bad_key.certificate = datagram_test::Certificates().server_cert;
  auto no_key = TcpShardListener::Create(bad_key, loopback::LoopbackAddress(AddressFamily::IPv4, 0),
                                         shards, log.logger(), metrics, kUnlimitedMessageSize);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.Error().code, ErrorCode::PAYLOAD);
  EXPECT_TRUE(log.Contains("Error PAYLOAD: failed to read private key"));
}

}  // namespace
}  // namespace shunt::connection
