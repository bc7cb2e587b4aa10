// Client shard connections against raw loopback peers that play the
// listener byte by byte.
#include "net/modular/connection/tcp_shard.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/modular/connection/shard_fixture.h"
#include "support/hex.h"

namespace shunt::connection {
namespace {

using namespace shard_test;
using loopback::AddressFamily;
using netcore::TcpSocket;
using test_support::FromHex;
using test_support::Hex;

// A listening socket whose accepted streams the test reads and writes raw.
struct RawListener {
  // The listener is non-blocking so that Accept(0) and Receive return at once when nothing waits,
  // which lets every test step poll it next to the client without stalling.
  RawListener() : socket(loopback::Listener(AddressFamily::IPv4)) {
    (void)socket.SetBlockingMode(netcore::BlockingMode::NonBlocking);
  }
  netcore::Address Address() { return socket.LocalAddress().Value(); }

  // Accepts whatever waits; the streams in accept order.
  void AcceptWaiting() {
    // Accepts until Accept reports nothing more. Each accepted stream is made non-blocking and
    // gets an empty entry in received, so peers[i] and received[i] always belong together.
    for (;;) {
      auto accepted = socket.Accept(0);
      if (!accepted) return;
      (void)accepted.Value().SetBlockingMode(netcore::BlockingMode::NonBlocking);
      peers.push_back(std::move(accepted).Value());
      received.emplace_back();
    }
  }
  // Reads what waits on every accepted stream.
  void ReadWaiting() {
    // Each stream gets one Receive per call, so a stream with more than 65536 bytes waiting is
    // drained over several calls; an empty or failed Receive leaves that stream's bytes unchanged.
    std::vector<std::uint8_t> chunk(65536);
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (peers[i].NativeHandle() < 0) continue;  // closed by the test
      auto got = peers[i].Receive(chunk);
      if (got) received[i].append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got.Value()));
    }
  }
  // A failed write makes ASSERT_TRUE return from this helper only; the calling test goes on and
  // then fails in a later wait.
  void Send(std::size_t peer, const std::string& bytes) {
    ASSERT_TRUE(peers[peer].SendFully(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                bytes.size())));
  }
  // The accepted stream whose client port is the slot's.
  std::size_t PeerOfPort(std::uint16_t port) {
    // The accepted stream's remote port is the client stream's local port, which is what SlotPorts
    // returns.
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (peers[i].PeerAddress().Value().Port() == port) return i;
    }
    // An unmatched port records a non-fatal failure and falls back to stream 0, so the test goes
    // on against the wrong stream instead of stopping.
    ADD_FAILURE() << "no peer for port " << port;
    return 0;
  }

  TcpSocket socket;
  // Accepted streams in accept order. A test closes one by assigning an empty TcpSocket, which
  // ReadWaiting then skips.
  std::vector<TcpSocket> peers;
  // Everything read from peers[i] is appended to received[i], with the client's 11-byte request
  // first.
  std::vector<std::string> received;
};

// Ports of the connection's streams, in slot order, from its address text.
std::vector<std::uint16_t> SlotPorts(TcpShardConnection* connection) {
  std::string text(connection->LocalAddresses());
  std::vector<std::uint16_t> ports;
  const std::size_t open = text.find('{');
  if (open == std::string::npos) {
    // Without braces, the port is whatever follows the last colon.
    ports.push_back(static_cast<std::uint16_t>(std::stoi(text.substr(text.rfind(':') + 1))));
    return ports;
  }
  std::size_t at = open + 1;
  while (at < text.size()) {
    // Each port ends at the next comma or at the closing brace. Stepping past the brace leaves at
    // equal to text.size(), which ends the loop.
    const std::size_t end = text.find_first_of(",}", at);
    ports.push_back(static_cast<std::uint16_t>(std::stoi(text.substr(at, end - at))));
    at = end + 1;
  }
  return ports;
}

// Each test gets fresh metrics, a recorded client shard that reports into them, and a raw
// listener. Connect points the shard at that listener.
class TcpShardClient : public testing::Test {
 protected:
  // The returned attempt does nothing visible until the test calls Activate, as
  // ClosedPortFailsThroughCallbacksOnlyAfterActivate shows.
  TcpShardConnection* Connect(std::uint8_t streams, std::uint64_t timeout_ms = 5000,
                              TcpSecurityLayer layer = TcpSecurityLayer::kInsecure,
                              std::string certificate = "") {
    TcpConnectSettings settings;
    settings.security_layer = layer;
    settings.multiplex_level = streams;
    settings.timeout_ms = timeout_ms;
    settings.trusted_certificate = certificate;
    return client.shard.Connect(peer.Address(), settings);
  }
  // One step is a client tick, followed by the listener accepting new streams and reading what the
  // client wrote; tests repeat it through PumpUntil.
  void Step() {
    client.Tick();
    peer.AcceptWaiting();
    peer.ReadWaiting();
  }
  // Waits until every stream delivered its request; returns the requests.
  void AwaitRequests(std::size_t count) {
    // A stream counts once 11 bytes, the request's length, have arrived. count is the number of
    // accepted streams required across all attempts, not per connection.
    ASSERT_TRUE(PumpUntil([&] { Step(); }, [&] {
      if (peer.received.size() < count) return false;
      for (const std::string& bytes : peer.received) {
        if (bytes.size() < 11) return false;
      }
      return true;
    }));
  }
  std::vector<std::string> Events(TcpShardConnection* connection) {
    return client.callbacks.Of(connection);
  }
  bool Has(TcpShardConnection* connection, std::size_t count) {
    // At least count events, so a wait ends as soon as the expected number of callbacks exists;
    // later checks compare the full list.
    return Events(connection).size() >= count;
  }

  // Declared before client, so it is constructed first; the client shard takes it by reference.
  InternalMetrics metrics;
  RecordedShard client{metrics};
  RawListener peer;
};

TEST_F(TcpShardClient, SendsOneRequestPerStreamAndEstablishesWhenAllAccept) {
  TcpShardConnection* connection = Connect(3);
  connection->Activate();
  AwaitRequests(3);
  // All three requests must be identical, so stream 0's first 11 bytes serve as the reference.
  const std::string request = peer.received[0].substr(0, 11);
  EXPECT_EQ(Hex(request.substr(0, 3)), "0a 00 03");
  for (const std::string& bytes : peer.received) EXPECT_EQ(bytes, request);

  // With only two of three streams answered, twenty steps give no event, because establishment
  // waits for every stream.
  peer.Send(0, FromHex("01 00"));
  peer.Send(1, FromHex("01 00"));
  for (int i = 0; i < 20; ++i) Step();
  EXPECT_TRUE(Events(connection).empty());
  peer.Send(2, FromHex("01 00"));
  ASSERT_TRUE(PumpUntil([&] { Step(); }, [&] { return Has(connection, 1); }));
  EXPECT_EQ(Events(connection), std::vector<std::string>{"established"});

  // Stream index 7 of 3 streams is stream 1.
  const std::vector<std::uint16_t> ports = SlotPorts(connection);
  ASSERT_EQ(ports.size(), 3u);
  // Stream 1 is found by port because accept order need not match slot order.
  const std::size_t stream1 = peer.PeerOfPort(ports[1]);
  ByteBuffer message = Message("seven");
  connection->Send(message, 7);
  // The stream already holds its 11-byte request, so the frame brings it to 11 + 6: the length
  // byte 05 and the five bytes of "seven".
  ASSERT_TRUE(PumpUntil([&] { Step(); }, [&] { return peer.received[stream1].size() == 11 + 6; }));
  EXPECT_EQ(peer.received[stream1].substr(11), FromHex("05") + "seven");

  // And data from the peer arrives with its stream's index.
  peer.Send(peer.PeerOfPort(ports[2]), FromHex("02") + "hi");
  // The peer's frame, length 02 and "hi", is reported as data on slot 2.
  ASSERT_TRUE(PumpUntil([&] { Step(); }, [&] { return Has(connection, 2); }));
  EXPECT_EQ(Events(connection).back(), "data 2: hi");

  // One attempt, one success, one active connection, and exactly one message in each direction.
  EXPECT_EQ(Count(TcpEstablishmentInitiations(metrics)), 1u);
  EXPECT_EQ(Count(TcpEstablishmentSuccesses(metrics)), 1u);
  EXPECT_EQ(TcpActiveConnections(metrics).value(), 1u);
  EXPECT_EQ(Count(TcpEgressMessages(metrics)), 1u);
  EXPECT_EQ(Count(TcpIngressMessages(metrics)), 1u);
  EXPECT_TRUE(client.log.Contains("Info establishing 3-multiplexed insecure TCP connection to "));
  EXPECT_TRUE(client.log.Contains("Info established 3-multiplexed insecure TCP client connection to "));
  connection->Release();
}

TEST_F(TcpShardClient, BytesBehindTheResponseAreDeliveredInTheEstablishingPass) {
  TcpShardConnection* connection = Connect(1);
  connection->Activate();
  AwaitRequests(1);
  // The response and two frames arrive in a single write: "early" with length 5, and an empty
  // frame with length 0 that is delivered as "data 0: " with no body.
  peer.Send(0, FromHex("01 00 05") + "early" + FromHex("00"));
  // Waiting for the first event is enough, because the next line expects all three already: they
  // are delivered in the same pass that establishes.
  ASSERT_TRUE(PumpUntil([&] { Step(); }, [&] { return Has(connection, 1); }));
  EXPECT_EQ(Events(connection), (std::vector<std::string>{"established", "data 0: early", "data 0: "}));
  connection->Release();
}

TEST_F(TcpShardClient, LargeFramesWaitingTogetherAreDeliveredInOnePass) {
  // Frames this large are read into buffers of their own, one at a time;
  // the pass reads on after each instead of leaving the rest to later polls.
  TcpShardConnection* connection = Connect(1);
  connection->Activate();
  AwaitRequests(1);
  peer.Send(0, FromHex("01 00"));
  ASSERT_TRUE(PumpUntil([&] { Step(); }, [&] { return Has(connection, 1); }));
  // The length is written in 7-bit groups, lowest first, with 0x80 set on every byte but the last.
  // For 33000 the groups are 104, 1 and 2, giving e8 81 02 before the body.
  const auto frame = [](const std::string& body) {
    std::string prefix;
    for (std::uint32_t left = static_cast<std::uint32_t>(body.size());; left >>= 7) {
      prefix.push_back(static_cast<char>((left & 0x7F) | (left > 0x7F ? 0x80 : 0)));
      if (left <= 0x7F) break;
    }
    return prefix + body;
  };
  const std::string first(33000, 'a');
  const std::string second(40000, 'b');
  peer.Send(0, frame(first) + frame(second) + frame("tail"));
  // Everything sits in the client's socket before the one pass: the peer's
  // kernel holds nothing the client's has not acknowledged.
  ASSERT_TRUE(PumpUntil([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, [&] {
    // Starts at -1 so that a failed ioctl, which returns non-zero, never counts as drained.
    int unacknowledged = -1;
    return ioctl(peer.peers[0].NativeHandle(), SIOCOUTQ, &unacknowledged) == 0 &&
           unacknowledged == 0;
  }));
  // One direct shard tick, with no Step around it, must deliver all three frames for the next
  // expectation to hold.
  client.shard.Tick(0, false);
  EXPECT_EQ(Events(connection), (std::vector<std::string>{"established", "data 0: " + first,
                                                          "data 0: " + second, "data 0: tail"}));
  // Three ingress messages, one per data frame; the handshake response is not among them.
  EXPECT_EQ(Count(TcpIngressMessages(metrics)), 3u);
  connection->Release();
}

TEST_F(TcpShardClient, RefusalsAndBadResponsesFailTheAttempt) {
  struct Case {
    const char* name;
    std::string stream1_answer;
    const char* expected;
  };
  // In each case streams 0 and 2 are answered normally and stream 1 gets the case's answer, so a
  // single bad stream must fail the whole attempt.
  const Case cases[] = {
      {"refusal on stream 1", FromHex("13 01 00") + "invalid handshake",
       "closed REMOTE_SHUTDOWN: invalid handshake"},
      {"unreadable response", FromHex("02 00 00"),
       "closed PAYLOAD: server returned invalid handshake response"},
  };
  for (const Case& c : cases) {
    RawListener raw;
    // Each case swaps in a fresh listening socket and forgets the previous case's streams, so
    // indices restart at 0; the old listener closes when raw goes out of scope.
    std::swap(peer.socket, raw.socket);
    peer.peers.clear();
    peer.received.clear();
    TcpShardConnection* connection = Connect(3);
    connection->Activate();
    AwaitRequests(3);
    const std::vector<std::uint16_t> ports = SlotPorts(connection);
    peer.Send(peer.PeerOfPort(ports[0]), FromHex("01 00"));
    peer.Send(peer.PeerOfPort(ports[1]), c.stream1_answer);
    peer.Send(peer.PeerOfPort(ports[2]), FromHex("01 00"));
    ASSERT_TRUE(PumpUntil([&] { Step(); }, [&] { return Has(connection, 1); })) << c.name;
    EXPECT_EQ(Events(connection), std::vector<std::string>{c.expected}) << c.name;
    connection->Release();
  }
  // Both cases count as establishment failures, and the refusal's text reaches the log.
  EXPECT_EQ(Count(TcpEstablishmentFailures(metrics)), 2u);
  EXPECT_TRUE(client.log.Contains("failed: REMOTE_SHUTDOWN: invalid handshake"));
}

TEST_F(TcpShardClient, DeadlinesNameTheStageTheyExpiredIn) {
  // Both attempts get a 150 ms deadline; only the TLS one will be answered.
  TcpShardConnection* negotiating = Connect(1, 150);
  TcpShardConnection* securing =
      Connect(1, 150, TcpSecurityLayer::kTls, "unused until the response arrives");
  negotiating->Activate();
  securing->Activate();
  // Each attempt has one stream, so two requests arrive in no fixed order; the loop below picks
  // the TLS one by its byte.
  AwaitRequests(2);
  // Answer only the TLS attempt (its request has the TLS bit).
  for (std::size_t i = 0; i < 2; ++i) {
    if (peer.received[i][1] == 1) peer.Send(i, FromHex("01 00"));
  }
  // The unanswered attempt runs out its deadline while negotiating. The answered one gets past
  // negotiation and then fails when its certificate text is parsed.
  ASSERT_TRUE(PumpUntil([&] { Step(); }, [&] { return Has(negotiating, 1) && Has(securing, 1); }));
  EXPECT_EQ(Events(negotiating),
            std::vector<std::string>{"closed TIMEOUT: timed out during TCP connection negotiation"});
  // The certificate text is read when TLS starts; it is not PEM.
  EXPECT_EQ(Events(securing),
            std::vector<std::string>{"closed PAYLOAD: failed to read X509 certificate"});
}

TEST_F(TcpShardClient, EmptyTrustedCertificateFailsBeforeAnyTlsByte) {
  TcpShardConnection* connection = Connect(1, 5000, TcpSecurityLayer::kTls, "");
  connection->Activate();
  AwaitRequests(1);
  // The request's second byte is 01, the TLS byte that DeadlinesNameTheStageTheyExpiredIn tests.
  EXPECT_EQ(Hex(peer.received[0].substr(0, 3)), "0a 01 01");
  peer.Send(0, FromHex("01 00"));
  ASSERT_TRUE(PumpUntil([&] { Step(); }, [&] { return Has(connection, 1); }));
  EXPECT_EQ(Events(connection),
            std::vector<std::string>{"closed PAYLOAD: failed to read X509 certificate"});
  // Later steps leave the peer with only the 11-byte request, so the failure comes before anything
  // else is written on the stream.
  for (int i = 0; i < 5; ++i) Step();
  EXPECT_EQ(peer.received[0].size(), 11u);
}

TEST_F(TcpShardClient, ClosedPortFailsThroughCallbacksOnlyAfterActivate) {
  const netcore::Address closed = peer.Address();
  // Replacing the listener with an empty socket closes it while the test keeps its address for the
  // connect.
  peer.socket = TcpSocket();  // nothing listens there any more
  TcpConnectSettings settings;
  settings.timeout_ms = 5000;
  TcpShardConnection* connection = client.shard.Connect(closed, settings);
  // No matter how the connect turns out, no callback may come before Activate.
  for (int i = 0; i < 20; ++i) client.Tick();
  EXPECT_TRUE(Events(connection).empty());
  connection->Activate();
  // Only client ticks are needed, since there is nothing left to accept.
  ASSERT_TRUE(PumpUntil([&] { client.Tick(); }, [&] { return Has(connection, 1); }));
  // The refused connect surfaces as the stream's error.
  EXPECT_EQ(Events(connection), std::vector<std::string>{"closed REMOTE_SHUTDOWN: Connection refused"});
  EXPECT_EQ(Count(TcpEstablishmentFailures(metrics)), 1u);
  connection->Release();
}

TEST_F(TcpShardClient, UnknownSecurityLayerIsReportedAfterActivate) {
  // The value 2 is cast to TcpSecurityLayer, and the expected error shows the shard treats it as
  // unknown.
  TcpShardConnection* connection = Connect(1, 5000, static_cast<TcpSecurityLayer>(2));
  client.Tick();
  EXPECT_TRUE(Events(connection).empty());
  connection->Activate();
  // After Activate, a single tick is enough to report the error and log that the connection could
  // not be started.
  client.Tick();
  EXPECT_EQ(Events(connection),
            std::vector<std::string>{"closed INVALID_ARGUMENT: unknown security layer"});
  EXPECT_TRUE(client.log.Contains("couldn't initiate TCP connection to "));
  connection->Release();
}

// Cancel and Release in each state: which callback comes, and what is left.
TEST_F(TcpShardClient, CancelAndReleaseInEachState) {
  // Records, for each accepted stream index, whether establish() has already answered it, so that
  // a later call never answers the same stream twice.
  std::vector<bool> answered;
  auto establish = [&] {
    TcpShardConnection* connection = Connect(1);
    connection->Activate();
    // Answer the one stream whose request has come and is not answered yet
    // (the never started attempt's stream is accepted too, but stays silent).
    std::size_t index = 0;
    ASSERT_TRUE(PumpUntil([&] { Step(); }, [&] {
      answered.resize(peer.peers.size());
      for (index = 0; index < peer.peers.size(); ++index) {
        // Exactly 11 bytes means a request with nothing after it. Returning from inside the loop
        // leaves index at the matching stream.
        if (!answered[index] && peer.received[index].size() == 11) return true;
      }
      return false;
    }));
    answered[index] = true;
    peer.Send(index, FromHex("01 00"));
    // The wait is for this attempt's "established", which also adds the connection to
    // client.callbacks.established.
    ASSERT_TRUE(PumpUntil([&] { Step(); }, [&] { return Has(connection, 1); }));
  };

  // Never activated and never touched again; it is what remains at the end of the test.
  TcpShardConnection* never_started = Connect(1);
  TcpShardConnection* cancelled_pending = Connect(1);
  cancelled_pending->Activate();
  // One tick after Activate starts the attempt. Cancel before any response then gives a
  // LOCAL_SHUTDOWN close on the next tick.
  client.Tick();
  cancelled_pending->Cancel();
  client.Tick();
  EXPECT_EQ(Events(cancelled_pending),
            std::vector<std::string>{"closed LOCAL_SHUTDOWN: connection attempt cancelled"});
  cancelled_pending->Release();

  TcpShardConnection* released_pending = Connect(1);
  released_pending->Activate();
  client.Tick();
  // Releasing a pending attempt, unlike cancelling it, gives no callback at all.
  released_pending->Release();
  client.Tick();
  EXPECT_TRUE(Events(released_pending).empty());

  // The streams so far belong to the attempts above.
  for (int i = 0; i < 5; ++i) Step();
  // Every stream accepted so far belongs to the three attempts above, so establish() must never
  // answer one of them.
  answered.assign(peer.peers.size(), true);
  establish();
  ASSERT_EQ(client.callbacks.established.size(), 1u);
  // established lists connections in the order they were established, so back() is the newest one.
  TcpShardConnection* cancelled = client.callbacks.established.back();
  establish();
  TcpShardConnection* released = client.callbacks.established.back();
  EXPECT_EQ(TcpActiveConnections(metrics).value(), 2u);
  // Cancel on an established connection reports "lost", while Release reports nothing. Both leave
  // the active count, but only the cancelled one counts as a disconnection.
  cancelled->Cancel();
  released->Release();
  client.Tick();
  EXPECT_EQ(Events(cancelled),
            (std::vector<std::string>{"established", "lost LOCAL_SHUTDOWN: shut down locally"}));
  EXPECT_EQ(Events(released), std::vector<std::string>{"established"});
  EXPECT_EQ(TcpActiveConnections(metrics).value(), 0u);
  EXPECT_EQ(Count(TcpDisconnections(metrics)), 1u);
  // Cancel does not free the connection; the test still releases it.
  cancelled->Release();
  client.Tick();

  // What is left is the attempt that was never started: its stream is open
  // and its request waits unsent.
  EXPECT_TRUE(Events(never_started).empty());
  // The one open stream left is never_started's.
  EXPECT_EQ(TcpOpenStreams(metrics).value(), 1u);
}

TEST_F(TcpShardClient, EstablishedConnectionsEndOnPeerCloseAndOversizedFrames) {
  // This shard is built with 8, which the expected error shows as the maximum message size; it
  // shares the fixture's metrics and listener.
  RecordedShard limited(metrics, 8);
  struct Case {
    const char* name;
    std::string bytes;  // sent after the response
    bool close;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"peer close after a frame", FromHex("04") + "last", true,
       {"established", "data 0: last", "lost REMOTE_SHUTDOWN: connection closed by remote peer"}},
      {"frame above the maximum", FromHex("09") + "123456789", false,
       {"established",
        "lost PAYLOAD: TCP message of size 9B exceeds the maximum message size of 8B"}},
  };
  for (const Case& c : cases) {
    TcpConnectSettings settings;
    settings.timeout_ms = 5000;
    TcpShardConnection* connection = limited.shard.Connect(peer.Address(), settings);
    connection->Activate();
    // The listener keeps the streams from earlier cases, so this attempt's stream takes the next
    // index.
    const std::size_t index = peer.peers.size();
    auto step = [&] {
      limited.Tick();
      peer.AcceptWaiting();
      peer.ReadWaiting();
    };
    ASSERT_TRUE(PumpUntil(step, [&] {
      // The request has arrived with nothing after it.
      return peer.received.size() > index && peer.received[index].size() == 11;
    }));
    peer.Send(index, FromHex("01 00"));
    // The single event is "established".
    ASSERT_TRUE(PumpUntil(step, [&] { return limited.callbacks.Of(connection).size() == 1; }));
    peer.Send(index, c.bytes);
    // The peer closes right after sending, and the frame must still be delivered before the loss
    // is reported.
    if (c.close) peer.peers[index] = TcpSocket();
    ASSERT_TRUE(PumpUntil(step, [&] {
      return limited.callbacks.Of(connection).size() == c.expected.size();
    })) << c.name;
    EXPECT_EQ(limited.callbacks.Of(connection), c.expected) << c.name;
    connection->Release();
  }
  // The lost connections are logged at Debug level.
  EXPECT_TRUE(limited.log.Contains("Debug TCP connection to "));
}

}  // namespace
}  // namespace shunt::connection
