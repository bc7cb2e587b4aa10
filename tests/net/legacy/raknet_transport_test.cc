/*
 * Tests the RakNet transport at two levels: against a scripted peer that replays queued packets
 * and records every call, and as two real transports talking over UDP on loopback.
 * ScriptedTransport owns a ScriptedPeer and hands it to the transport through a handle that never
 * deletes it. The tests queue packets and outcomes on the peer, drive Connect, Listen, Accept,
 * Send, Receive and Shutdown, then check the peer's records, the log and the gauges. LoopbackPair
 * builds a listener and a connector on one free port; its Connect must run before any send or
 * receive.
 */
#include "net/legacy/transport/raknet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/instances.h"
#include "net/legacy/raknet/rak_peer.h"
#include "support/datagram_pipe.h"
#include "support/log_capture.h"
#include "support/lossy_udp_relay.h"
#include "support/metric_value.h"

namespace shunt::transport {
namespace {

namespace rk = ::RakNet;

// ---------------------------------------------------------------------------
// Scripted peer: answers each call from the script and records what the
// transport asked of it.

class ScriptedPeer : public rk::RakPeerInterface {
 public:
  // One SendList call as the peer saw it: the RakNet channel and all pieces joined into one
  // string.
  struct Sent {
    int channel;
    std::string bytes;
  };

  // Keeps the first descriptor so tests can check the port, host and family the transport asked
  // for; a connecting transport passes port 0.
  rk::StartupResult Startup(unsigned int, rk::SocketDescriptor* descriptors, unsigned,
                            int) override {
    std::lock_guard lock(mutex);
    // Copies descriptors[0] only; callers must pass at least one descriptor.
    descriptor = descriptors[0];
    return startup_result;
  }
  void SetMaximumIncomingConnections(unsigned short) override {}
  // Records host, port, attempt count and retry interval; the connect tests expect 3 attempts 1000
  // ms apart.
  rk::ConnectionAttemptStarted Connect(const char* host, unsigned short port, const char*, int,
                                       void*, unsigned, unsigned attempts, unsigned interval,
                                       std::uint32_t) override {
    std::lock_guard lock(mutex);
    connect_host = host;
    connect_port = port;
    connect_attempts = attempts;
    connect_interval = interval;
    return connect_result;
  }
  rk::Packet* Receive() override {
    std::lock_guard lock(mutex);
    if (packets.empty()) return nullptr;
    auto* packet = new rk::Packet();
    packet->systemAddress = rk::SystemAddress("10.0.0.1", 7000);
    std::string bytes = std::move(packets.front());
    packets.pop_front();
    packet->length = static_cast<unsigned>(bytes.size());
    // A zero-length packet has no bytes to read at all.
    packet->data = bytes.empty() ? nullptr : new unsigned char[bytes.size()];
    if (!bytes.empty()) std::memcpy(packet->data, bytes.data(), bytes.size());
    // Counts packets handed out but not yet given back; tests expect 0 at the end, so the
    // transport must deallocate every packet it takes, even on error paths.
    ++outstanding;
    return packet;
  }
  // Frees what Receive allocated; delete[] on a null data pointer is a no-op, so zero-length
  // packets are fine here.
  void DeallocatePacket(rk::Packet* packet) override {
    std::lock_guard lock(mutex);
    delete[] packet->data;
    delete packet;
    --outstanding;
  }
  // Every send must be RELIABLE_ORDERED; the pieces are joined so tests compare one flat byte
  // string per call.
  std::uint32_t SendList(const char** data, const int* lengths, int count, rk::PacketPriority,
                         rk::PacketReliability reliability, char channel,
                         const rk::AddressOrGUID, bool, std::uint32_t) override {
    std::lock_guard lock(mutex);
    EXPECT_EQ(reliability, rk::RELIABLE_ORDERED);
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes.append(data[i], static_cast<std::size_t>(lengths[i]));
    sent.push_back({channel, bytes});
    // A result of 0 is how the tests make a send fail.
    return send_result;
  }
  void SetTimeoutTime(std::uint32_t ms, const rk::SystemAddress) override { timeout_ms = ms; }
  void SetOccasionalPing(bool ping) override { pinging = ping; }
  // Counts every read so tests can wait for the statistics thread; with has_statistics false it
  // reports no figures, as for an unknown address.
  rk::RakNetStatistics* GetStatistics(const rk::SystemAddress,
                                      rk::RakNetStatistics* rns) override {
    std::lock_guard lock(mutex);
    ++statistics_reads;
    if (!has_statistics) return nullptr;
    *rns = statistics;
    return rns;
  }
  // Fixed values the gauge test expects back: 7 packets, and a 25 ms ping published as 0.025 s.
  unsigned int GetReceiveBufferSize() override { return 7; }
  int GetLastPing(const rk::AddressOrGUID) const override { return 25; }
  // Logs only the block time; the tests expect 0 after a failed connect and 1000 after a local
  // shutdown.
  void Shutdown(unsigned int block, unsigned char, rk::PacketPriority) override {
    std::lock_guard lock(mutex);
    shutdowns.push_back(block);
  }

  // Guards the script and the records, because the transport's own threads call into the peer
  // while the test reads it.
  std::mutex mutex;
  // The scripted outcomes, set before a call; the defaults let startup, connect and send succeed.
  rk::StartupResult startup_result = rk::RAKNET_STARTED;
  rk::ConnectionAttemptStarted connect_result = rk::CONNECTION_ATTEMPT_STARTED;
  std::deque<std::string> packets;
  std::uint32_t send_result = 1;
  bool has_statistics = true;
  rk::RakNetStatistics statistics;

  // What the transport asked of the peer, filled in by the overrides above.
  rk::SocketDescriptor descriptor;
  std::string connect_host;
  unsigned connect_port = 0, connect_attempts = 0, connect_interval = 0;
  std::vector<Sent> sent;
  std::vector<unsigned> shutdowns;
  std::uint32_t timeout_ms = 0;
  bool pinging = false;
  int outstanding = 0;
  int statistics_reads = 0;
};

// Framing for the scripted tests: one stream byte, then the payload as a second piece that points
// at the caller's bytes.
InsertResult Insert(const std::uint8_t* data, std::size_t size, std::uint8_t stream) {
  InsertResult result;
  // Storage is filled before its data() is taken, so the first piece points at the stream byte
  // held inside the result.
  result.storage.push_back(stream);
  result.pieces.push_back(result.storage.data());
  result.sizes.push_back(1);
  result.pieces.push_back(data);
  result.sizes.push_back(size);
  return result;
}

// The first byte is the stream.
ExtractResult Extract(const std::uint8_t* data, std::size_t size) {
  // An empty packet gives stream 0 and an empty piece, so a zero-length input never reads data[0].
  ExtractResult result;
  result.stream = size == 0 ? 0 : data[0];
  result.pieces.push_back(data + (size == 0 ? 0 : 1));
  result.sizes.push_back(size == 0 ? 0 : size - 1);
  return result;
}

// Declares peer, log and metrics before transport so they are built first and outlive it; the
// transport's threads use all three until it is destroyed.
struct ScriptedTransport {
  // Settings {5000, 0}: the 5000 reaches the peer as its time-out, which the connect tests check.
  explicit ScriptedTransport(InsertFunction insert = &Insert, ExtractFunction extract = &Extract)
      : transport(RakNetSettings{5000, 0}, ThreadAffinityMasks{}, log.shared_logger(), &metrics,
                  std::move(insert), std::move(extract),
                  RakNet::PeerHandle{&peer, [](rk::RakPeerInterface*) {}}) {}

  // Queues the accept notice before connecting, because the transport reads the first packet
  // during Connect.
  TransportResult Connect() {
    peer.packets.push_back(std::string(1, rk::ID_CONNECTION_REQUEST_ACCEPTED));
    return transport.Connect(MakeTestAddress("10.0.0.1", 7000), 1000);
  }

  ScriptedPeer peer;
  test_support::LogCapture log;
  InternalMetrics metrics;
  RakNet transport;
};

// Formats an error as "CODE: message" so each test compares one string.
std::string ErrorText(const TransportError& error) {
  return std::string(ErrorCodeName(error.code)) + ": " + std::string(error.message);
}

// Each case scripts a startup result, a connect result and the first packets, then checks the
// error text, that the error is logged once, and whether the peer was shut down with block 0. The
// expected codes show the mapping: startup results 4 and 8 give INVALID_ARGUMENT and 5 gives
// TRANSPORT; connect result 2 gives RESOLUTION and 4 gives TRANSPORT. Notice IDs 20, 23, 24 and 26
// give REMOTE_SHUTDOWN, while 17 and any other ID give TRANSPORT.
TEST(RakNetScriptedTest, StartupAndConnectFailuresCarryTheirCodes) {
  struct Case {
    const char* name;
    rk::StartupResult startup;
    rk::ConnectionAttemptStarted connect;
    std::vector<std::string> packets;
    std::string expected;
    bool peer_stopped;
  };
  const std::string accepted(1, rk::ID_CONNECTION_REQUEST_ACCEPTED);
  const Case cases[] = {
      {"startup 4", rk::SOCKET_FAMILY_NOT_SUPPORTED, rk::CONNECTION_ATTEMPT_STARTED, {},
       "INVALID_ARGUMENT: RakNet startup failed with code: 4", false},
      {"startup 8", rk::INVALID_SOCKET_DESCRIPTOR_COUNT, rk::CONNECTION_ATTEMPT_STARTED, {},
       "INVALID_ARGUMENT: RakNet startup failed with code: 8", false},
      {"startup 5", rk::SOCKET_PORT_ALREADY_IN_USE, rk::CONNECTION_ATTEMPT_STARTED, {},
       "TRANSPORT: RakNet startup failed with code: 5", false},
      {"connect 2", rk::RAKNET_STARTED, rk::CANNOT_RESOLVE_DOMAIN_NAME, {},
       "RESOLUTION: RakNet connection attempt failed with code: 2", false},
      {"connect 4", rk::RAKNET_STARTED, rk::CONNECTION_ATTEMPT_ALREADY_IN_PROGRESS, {},
       "TRANSPORT: RakNet connection attempt failed with code: 4", false},
      {"17", rk::RAKNET_STARTED, rk::CONNECTION_ATTEMPT_STARTED, {std::string(1, 17)},
       "TRANSPORT: failed to establish RakNet connection", true},
      {"20", rk::RAKNET_STARTED, rk::CONNECTION_ATTEMPT_STARTED, {std::string(1, 20)},
       "REMOTE_SHUTDOWN: RakNet connection attempt rejected with message ID 20", true},
      {"23", rk::RAKNET_STARTED, rk::CONNECTION_ATTEMPT_STARTED, {std::string(1, 23)},
       "REMOTE_SHUTDOWN: RakNet connection attempt rejected with message ID 23", true},
      {"24", rk::RAKNET_STARTED, rk::CONNECTION_ATTEMPT_STARTED, {std::string(1, 24)},
       "REMOTE_SHUTDOWN: RakNet connection attempt rejected with message ID 24", true},
      {"26", rk::RAKNET_STARTED, rk::CONNECTION_ATTEMPT_STARTED, {std::string(1, 26)},
       "REMOTE_SHUTDOWN: RakNet connection attempt rejected with message ID 26", true},
      {"134", rk::RAKNET_STARTED, rk::CONNECTION_ATTEMPT_STARTED, {std::string("\x86xy")},
       "TRANSPORT: RakNet connection attempt failed with unexpected packet ID 134", true},
      {"zero-length then 16", rk::RAKNET_STARTED, rk::CONNECTION_ATTEMPT_STARTED,
       {std::string(), accepted}, "", false},
  };
  // The last case succeeds: a zero-length first packet is logged and skipped, then the accept
  // notice connects and sets the 5000 ms time-out and pinging.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport t;
    t.peer.startup_result = c.startup;
    t.peer.connect_result = c.connect;
    for (const auto& packet : c.packets) t.peer.packets.push_back(packet);
    TransportResult result = t.transport.Connect(MakeTestAddress("10.0.0.1", 7000), 1000);
    if (c.expected.empty()) {
      EXPECT_TRUE(result);
      EXPECT_TRUE(t.log.Contains("RakNet::Connect successful"));
      EXPECT_TRUE(t.log.Contains("initial RakPeerInterface::Receive returned zero-length packet"));
      EXPECT_EQ(t.peer.timeout_ms, 5000u);
      EXPECT_TRUE(t.peer.pinging);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(ErrorText(result.Error()), c.expected);
      EXPECT_EQ(t.log.Count(c.expected), 1u);  // logged once, at Error
    }
    // Only failures after a connection attempt has started stop the peer; startup and connect-call
    // failures leave it untouched.
    EXPECT_EQ(t.peer.shutdowns, c.peer_stopped ? std::vector<unsigned>{0} : std::vector<unsigned>{});
    EXPECT_EQ(t.peer.outstanding, 0);
  }
}

// A second Connect, a Listen or an Accept on a connected transport all fail the same way.
TEST(RakNetScriptedTest, ConnectPassesTheAddressAndAttempts) {
  ScriptedTransport t;
  ASSERT_TRUE(t.Connect());
  EXPECT_EQ(t.peer.connect_host, "10.0.0.1");
  EXPECT_EQ(t.peer.connect_port, 7000u);
  EXPECT_EQ(t.peer.connect_attempts, 3u);
  EXPECT_EQ(t.peer.connect_interval, 1000u);
  EXPECT_EQ(t.peer.descriptor.port, 0);
  EXPECT_EQ(ErrorText(t.transport.Connect(MakeTestAddress("10.0.0.1", 7000), 1000).Error()),
            "INVALID_ARGUMENT: transport already in use");
  EXPECT_EQ(ErrorText(t.transport.Listen(MakeTestAddress("10.0.0.1", 7000)).Error()),
            "INVALID_ARGUMENT: transport already in use");
  EXPECT_EQ(ErrorText(t.transport.Accept(0).Error()), "INVALID_ARGUMENT: transport already in use");
}

// Before Listen or Connect, Send and Receive report "not connected" and Accept reports "not
// listening".
TEST(RakNetScriptedTest, ListenDescribesTheAddressAndAcceptTimesOut) {
  ScriptedTransport t;
  EXPECT_EQ(ErrorText(t.transport.Accept(0).Error()), "INVALID_ARGUMENT: transport not listening");
  EXPECT_EQ(ErrorText(t.transport.Send(nullptr, 0, 0).Error()),
            "INVALID_ARGUMENT: transport not connected");
  EXPECT_EQ(ErrorText(t.transport.Receive().Error()), "INVALID_ARGUMENT: transport not connected");
  // An IPv6 literal makes the descriptor IPv6, with the host and port copied unchanged.
  ASSERT_TRUE(t.transport.Listen(MakeTestAddress("::1", 7001)));
  EXPECT_EQ(t.peer.descriptor.port, 7001);
  EXPECT_STREQ(t.peer.descriptor.hostAddress, "::1");
  EXPECT_EQ(t.peer.descriptor.socketFamily, rk::kFamilyIPv6);
  EXPECT_EQ(ErrorText(t.transport.Listen(MakeTestAddress("::1", 7001)).Error()),
            "INVALID_ARGUMENT: transport already in use");
  EXPECT_EQ(ErrorText(t.transport.Connect(MakeTestAddress("::1", 7001), 10).Error()),
            "INVALID_ARGUMENT: transport already in use");
  // Other identifiers are dropped while accepting; then the time-out.
  t.peer.packets.push_back(std::string(1, 22));
  // Accept(0) reads what is queued, drops the other notice (22) and times out; outstanding stays
  // 0, so the dropped packet was freed.
  TransportResult accepted = t.transport.Accept(0);
  EXPECT_EQ(ErrorText(accepted.Error()),
            "TIMEOUT: timed out while waiting for incoming RakNet connection");
  EXPECT_EQ(t.peer.outstanding, 0);
  // 19 connects.
  t.peer.packets.push_back(std::string(1, 19));
  // Notice 19 is what Accept treats as a new connection.
  EXPECT_TRUE(t.transport.Accept(0));
  EXPECT_TRUE(t.log.Contains("RakNet::Accept successful"));
}

// The peer sees 0x86, Insert's stream byte, then the payload, on channel stream + 1. Streams wrap
// modulo 31, so stream 31 becomes 0 on channel 1, and stream 30 keeps its number (0x1e) and goes
// on channel 31.
TEST(RakNetScriptedTest, SendFramesEachMessageOnItsChannelAndReportsFailures) {
  ScriptedTransport t;
  ASSERT_TRUE(t.Connect());
  const std::string text = "hello";
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  ASSERT_TRUE(t.transport.Send(data, text.size(), 0));
  ASSERT_TRUE(t.transport.Send(data, text.size(), 31));  // wraps to stream 0
  ASSERT_TRUE(t.transport.Send(data, text.size(), 30));
  ASSERT_EQ(t.peer.sent.size(), 3u);
  EXPECT_EQ(t.peer.sent[0].channel, 1);
  EXPECT_EQ(t.peer.sent[0].bytes, std::string("\x86\x00hello", 7));
  EXPECT_EQ(t.peer.sent[1].channel, 1);
  EXPECT_EQ(t.peer.sent[1].bytes, std::string("\x86\x00hello", 7));
  EXPECT_EQ(t.peer.sent[2].channel, 31);
  EXPECT_EQ(t.peer.sent[2].bytes, std::string("\x86\x1ehello", 7));

  // A peer that refuses the message turns into a PAYLOAD error.
  t.peer.send_result = 0;
  EXPECT_EQ(ErrorText(t.transport.Send(data, text.size(), 0).Error()),
            "PAYLOAD: failed writing RakNet message");
}

// A bad Insert result fails the Send before anything reaches the peer: a pieces list and sizes
// list of unequal length, or one piece larger than SendList's int lengths can hold (2147483648 is
// one past the int maximum).
TEST(RakNetScriptedTest, InsertAndExtractResultsAreChecked) {
  struct Case {
    const char* name;
    InsertFunction insert;
    std::string expected;
  };
  const Case cases[] = {
      {"unequal lists",
       [](const std::uint8_t* data, std::size_t size, std::uint8_t) {
         InsertResult result;
         result.pieces = {data, data};
         result.sizes = {size};
         return result;
       },
       "PAYLOAD: insert function returned invalid result"},
      {"a piece above 2147483647 bytes",
       // Reports the size only: nothing is read, nothing allocated.
       [](const std::uint8_t* data, std::size_t, std::uint8_t) {
         InsertResult result;
         result.pieces = {data};
         result.sizes = {std::size_t{2147483648u}};
         return result;
       },
       "PAYLOAD: message too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport t(c.insert);
    ASSERT_TRUE(t.Connect());
    const std::uint8_t byte = 1;
    EXPECT_EQ(ErrorText(t.transport.Send(&byte, 1, 0).Error()), c.expected);
    EXPECT_TRUE(t.peer.sent.empty());
  }

  // An Extract that returns a piece without a size is rejected on Receive, and the packet is still
  // freed.
  ScriptedTransport t(&Insert, [](const std::uint8_t* data, std::size_t) {
    ExtractResult result;
    result.pieces = {data};
    return result;
  });
  ASSERT_TRUE(t.Connect());
  t.peer.packets.push_back("\x86" "abc");
  EXPECT_EQ(ErrorText(t.transport.Receive().Error()),
            "PAYLOAD: extract function returned invalid result");
  EXPECT_EQ(t.peer.outstanding, 0);
}

// Each case queues a zero-length packet, notice 19 and "one", then the case's end packets, then
// "two". The test expects both messages before the end error, even though "two" is queued after
// the end packets. Thirty-one markers or notice 21 end with REMOTE_SHUTDOWN. Thirty markers
// followed by a lost connection end with TRANSPORT, so the remote close needs all 31 markers.
TEST(RakNetScriptedTest, ReceiveSkipsNoticesAndEndsAfterEverythingWasDelivered) {
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    std::string expected_end;
  };
  std::vector<std::string> markers;
  // A marker here is 0x86 followed by stream byte 0x64.
  for (int i = 0; i < 31; ++i) markers.push_back(std::string("\x86\x64", 2));
  std::vector<std::string> thirty = markers;
  thirty.pop_back();
  thirty.push_back(std::string(1, rk::ID_CONNECTION_LOST));
  const Case cases[] = {
      {"31 markers", markers, "REMOTE_SHUTDOWN: transport remote peer closed the connection"},
      {"disconnection", {std::string(1, 21)},
       "REMOTE_SHUTDOWN: transport remote peer closed the connection"},
      {"lost", thirty, "TRANSPORT: RakNet connection lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport t;
    ASSERT_TRUE(t.Connect());
    // A zero-length packet (no bytes at all), a notice of another kind and
    // two messages come before the end.
    t.peer.packets.push_back(std::string());
    t.peer.packets.push_back(std::string(1, 19));
    t.peer.packets.push_back(std::string("\x86\x05one", 5));
    for (const auto& packet : c.packets) t.peer.packets.push_back(packet);
    t.peer.packets.push_back(std::string("\x86\x1etwo", 5));
    ReceiveResult first = t.transport.Receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first.Value().stream, 5u);
    EXPECT_EQ(std::string(first.Value().data.begin(), first.Value().data.end()), "one");
    ReceiveResult second = t.transport.Receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second.Value().stream, 30u);
    EXPECT_EQ(std::string(second.Value().data.begin(), second.Value().data.end()), "two");
    ReceiveResult end = t.transport.Receive();
    ASSERT_FALSE(end);
    EXPECT_EQ(ErrorText(end.Error()), c.expected_end);
    EXPECT_EQ(t.peer.outstanding, 0);
  }
}

// A send shutdown first sends one marker on each of channels 1 to 31 and leaves the peer running;
// the later receive shutdown then stops the peer with a 1000 ms block and sends no more markers.
TEST(RakNetScriptedTest, ShutdownSendsMarkersOnlyWhenTheSendSideGoesFirst) {
  {
    ScriptedTransport t;
    ASSERT_TRUE(t.Connect());
    t.transport.Shutdown(kShutdownSend);
    ASSERT_EQ(t.peer.sent.size(), 31u);
    for (int i = 0; i < 31; ++i) {
      EXPECT_EQ(t.peer.sent[i].channel, i + 1);
      EXPECT_EQ(t.peer.sent[i].bytes, std::string("\x86\x64", 2));
    }
    EXPECT_TRUE(t.log.Contains("sending empty shutdown message on stream 30"));
    EXPECT_TRUE(t.peer.shutdowns.empty());
    const std::uint8_t byte = 1;
    EXPECT_EQ(ErrorText(t.transport.Send(&byte, 1, 0).Error()),
              "LOCAL_SHUTDOWN: transport was shut down locally");
    t.transport.Shutdown(kShutdownReceive);
    EXPECT_EQ(t.peer.shutdowns, std::vector<unsigned>{1000});
    EXPECT_EQ(t.peer.sent.size(), 31u);
    EXPECT_EQ(ErrorText(t.transport.Receive().Error()),
              "LOCAL_SHUTDOWN: transport was shut down locally");
    EXPECT_TRUE(t.log.Contains("calling RakPeerInterface::Shutdown with timeout 1000 ms"));
  }
  {
    // A shutdown of both halves at once sends no markers and stops the peer directly; a later
    // unknown type is only logged.
    ScriptedTransport t;
    ASSERT_TRUE(t.Connect());
    t.transport.Shutdown(kShutdownBoth);
    EXPECT_TRUE(t.peer.sent.empty());
    EXPECT_EQ(t.peer.shutdowns, std::vector<unsigned>{1000});
    t.transport.Shutdown(7);
    EXPECT_TRUE(t.log.Contains("RakNet::Shutdown with type unknown"));
  }
  {
    // An unknown type counts as a receive-side request only.
    ScriptedTransport t;
    ASSERT_TRUE(t.Connect());
    t.transport.Shutdown(7);
    EXPECT_TRUE(t.peer.shutdowns.empty());
    const std::uint8_t byte = 1;
    EXPECT_TRUE(t.transport.Send(&byte, 1, 0));
    t.transport.Shutdown(kShutdownSend);  // receive side requested before: no markers
    EXPECT_EQ(t.peer.sent.size(), 1u);
    EXPECT_EQ(t.peer.shutdowns, std::vector<unsigned>{1000});
  }
}

// Expected gauges from the scripted figures: the per-priority send buffer sums give 1 + 2 = 3
// messages and 10.5 + 4.0 = 14.5 bytes, and the 25 ms ping is published as 0.025 s.
TEST(RakNetScriptedTest, StatisticsThreadPublishesTheTenGauges) {
  ScriptedTransport t;
  t.peer.statistics.messageInSendBuffer[0] = 1;
  t.peer.statistics.messageInSendBuffer[3] = 2;
  t.peer.statistics.bytesInSendBuffer[1] = 10.5;
  t.peer.statistics.bytesInSendBuffer[2] = 4.0;
  t.peer.statistics.messagesInResendBuffer = 3;
  t.peer.statistics.bytesInResendBuffer = 300;
  t.peer.statistics.packetlossLastSecond = 0.25f;
  t.peer.statistics.packetlossTotal = 0.5f;
  ASSERT_TRUE(t.Connect());
  // Waits up to about 10 s for the statistics thread's first read, under the peer's lock because
  // that thread increments the counter.
  for (int i = 0; i < 10000; ++i) {
    {
      std::lock_guard lock(t.peer.mutex);
      if (t.peer.statistics_reads >= 1) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The first publication follows the first read right away.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto value = [&](const char* name) { return test_support::MetricValue(t.metrics, name); };
  EXPECT_EQ(value("raknet_receive_buffer_size"), 7);
  EXPECT_EQ(value("raknet_send_buffer_size"), 3);
  EXPECT_EQ(value("raknet_send_buffer_size_bytes"), 14.5);
  EXPECT_EQ(value("raknet_resend_buffer_size"), 3);
  EXPECT_EQ(value("raknet_resend_buffer_size_bytes"), 300);
  EXPECT_EQ(value("raknet_packet_loss_last_second"), 0.25);
  EXPECT_EQ(value("raknet_packet_loss_lifetime"), 0.5);
  EXPECT_EQ(value("raknet_last_ping_seconds"), 0.025);
  EXPECT_EQ(value("raknet_congestion_control_bytes_per_second_limit"), 0);
  EXPECT_EQ(value("raknet_outgoing_bandwidth_bytes_per_second_limit"), 0);

  // Without figures for the address, the previous ones are shown again.
  {
    std::lock_guard lock(t.peer.mutex);
    t.peer.has_statistics = false;
    t.peer.statistics.messagesInResendBuffer = 99;
  }
  // Records the read count so the loop below waits for a read made after figures were withdrawn;
  // the 99 must not show up as a gauge.
  const int reads = [&] {
    std::lock_guard lock(t.peer.mutex);
    return t.peer.statistics_reads;
  }();
  for (int i = 0; i < 10000; ++i) {
    {
      std::lock_guard lock(t.peer.mutex);
      if (t.peer.statistics_reads > reads) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Still 3: a read without figures leaves the previous values in place.
  EXPECT_EQ(value("raknet_resend_buffer_size"), 3);
}

// ---------------------------------------------------------------------------
// Two transports over real UDP on loopback.

std::uint16_t FreeUdpPort() {
  // Binding to port 0 makes the kernel choose a free loopback port; the socket is closed at once
  // and only the number is kept.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The test bridge: field 16 (channel_id) holds the stream, 100 for a
// marker; an empty payload (a marker from a pass-through sender) is 100.
std::atomic<int> g_markers_extracted{0};

// Three header bytes carrying the stream as the third byte, which the loopback test checks at
// message.data[2], then the payload.
InsertResult BridgeInsert(const std::uint8_t* data, std::size_t size, std::uint8_t stream) {
  InsertResult result;
  result.storage = {0x80, 0x01, stream};
  result.pieces = {result.storage.data(), data};
  result.sizes = {3, size};
  return result;
}

// A zero-length payload is treated as a marker. Every marker is counted in g_markers_extracted,
// which tests reset after connecting.
ExtractResult BridgeExtract(const std::uint8_t* data, std::size_t size) {
  ExtractResult result = ExtractChannelId(data, size);
  if (size == 0) result.stream = RakNet::kMarkerStream;
  if (result.stream == RakNet::kMarkerStream) ++g_markers_extracted;
  return result;
}

// Both transports share one port, settings and framing; the logs and metrics are declared before
// the transports that use them.
struct LoopbackPair {
  explicit LoopbackPair(RakNetSettings settings = {60000, 1}, InsertFunction insert = &BridgeInsert,
                        ExtractFunction extract = &BridgeExtract)
      : port(FreeUdpPort()),
        listener(settings, {}, listener_log.shared_logger(), &listener_metrics, insert, extract),
        connector(settings, {}, connector_log.shared_logger(), &connector_metrics, insert,
                  extract) {}

  // Accept runs on its own thread because Connect blocks until the listener answers; both results
  // are checked after the join.
  void Connect() {
    ASSERT_TRUE(listener.Listen(MakeTestAddress("127.0.0.1", port)));
    std::thread accept([&] { accepted = listener.Accept(20000); });
    TransportResult connected = connector.Connect(MakeTestAddress("127.0.0.1", port), 20000);
    accept.join();
    ASSERT_TRUE(connected);
    ASSERT_TRUE(accepted);
  }

  std::uint16_t port;
  test_support::LogCapture listener_log;
  test_support::LogCapture connector_log;
  InternalMetrics listener_metrics;
  InternalMetrics connector_metrics;
  RakNet listener;
  RakNet connector;
  TransportResult accepted;
};

// Builds "s<stream>-<index>-" and pads it with a letter chosen from the index; a size below the
// prefix length keeps the whole prefix. For example, Payload(2, 1, 10) is "s2-1-bbbbb".
std::string Payload(std::size_t stream, int index, std::size_t size) {
  std::string text = "s" + std::to_string(stream) + "-" + std::to_string(index) + "-";
  text.resize(std::max(size, text.size()), static_cast<char>('a' + index % 26));
  return text;
}

// Sends four messages on every stream, then shuts down both halves, send side first. The listener
// must get each stream's messages in order, then the remote-shutdown end once all 31 markers have
// come through.
TEST(RakNetLoopbackTest, AllStreamsCarryMessagesThenTheSendShutdownEndsThem) {
  LoopbackPair pair;
  pair.Connect();
  g_markers_extracted = 0;
  std::vector<std::vector<std::string>> sent(RakNet::kStreamCount);
  for (int index = 0; index < 4; ++index) {
    for (std::size_t stream = 0; stream < RakNet::kStreamCount; ++stream) {
      // Sizes cycle below 4000 bytes: index 1, stream 2 gives (997 + 62) % 4000 = 1059. One
      // 300000-byte message on stream 7 makes the transport carry a message far above a datagram.
      const std::size_t size = index == 3 && stream == 7 ? 300000 : (index * 997 + stream * 31) % 4000;
      sent[stream].push_back(Payload(stream, index, size));
      const std::string& bytes = sent[stream].back();
      // Channels above 30 wrap: stream + 31 lands on the same stream.
      ASSERT_TRUE(pair.connector.Send(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                      bytes.size(), stream + (index % 2) * 31));
    }
  }
  pair.connector.Shutdown(kShutdownSend);
  pair.connector.Shutdown(kShutdownReceive);
  EXPECT_EQ(pair.connector_log.Count("sending empty shutdown message on stream"), 31u);

  // next[s] is the index of the message expected next on stream s.
  std::vector<std::size_t> next(RakNet::kStreamCount, 0);
  std::size_t total = 0;
  while (true) {
    ReceiveResult received = pair.listener.Receive();
    if (!received) {
      EXPECT_EQ(ErrorText(received.Error()),
                "REMOTE_SHUTDOWN: transport remote peer closed the connection");
      break;
    }
    const Message& message = received.Value();
    ASSERT_LT(message.stream, RakNet::kStreamCount);
    // The bridge's three bytes of field 16 come first.
    ASSERT_GE(message.data.size(), 3u);
    EXPECT_EQ(message.data[2], message.stream);
    const std::string bytes(message.data.begin() + 3, message.data.end());
    ASSERT_LT(next[message.stream], sent[message.stream].size());
    EXPECT_EQ(bytes, sent[message.stream][next[message.stream]]);
    ++next[message.stream];
    ++total;
  }
  EXPECT_EQ(total, 4u * RakNet::kStreamCount);
  EXPECT_EQ(g_markers_extracted.load(), 31);
}

// With both halves shut at once no markers go out; the listener still gets the last message, then
// sees the disconnection as a remote shutdown.
TEST(RakNetLoopbackTest, BothAloneSendsNoMarkersAndThePeerSeesTheDisconnection) {
  LoopbackPair pair;
  pair.Connect();
  g_markers_extracted = 0;
  const std::string bytes = "last words";
  ASSERT_TRUE(pair.connector.Send(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                  bytes.size(), 4));
  pair.connector.Shutdown(kShutdownBoth);
  ReceiveResult received = pair.listener.Receive();
  ASSERT_TRUE(received);
  EXPECT_EQ(received.Value().stream, 4u);
  received = pair.listener.Receive();
  ASSERT_FALSE(received);
  EXPECT_EQ(ErrorText(received.Error()),
            "REMOTE_SHUTDOWN: transport remote peer closed the connection");
  EXPECT_EQ(g_markers_extracted.load(), 0);
}

// Pass-through framing has no stream header, so each of the 31 markers comes out as an empty
// message on stream 0 before the end.
TEST(RakNetLoopbackTest, WithPassThroughFramingAMarkerIsAnEmptyMessageOnStreamZero) {
  LoopbackPair pair({60000, 1}, &InsertPassThrough, &ExtractChannelId);
  pair.Connect();
  pair.connector.Shutdown(kShutdownSend);
  pair.connector.Shutdown(kShutdownReceive);
  for (int i = 0; i < 31; ++i) {
    ReceiveResult received = pair.listener.Receive();
    ASSERT_TRUE(received) << i;
    EXPECT_EQ(received.Value().stream, 0u);
    EXPECT_TRUE(received.Value().data.empty());
  }
  EXPECT_EQ(ErrorText(pair.listener.Receive().Error()),
            "REMOTE_SHUTDOWN: transport remote peer closed the connection");
}

// With no listener, three attempts about a second apart take at least 2.9 s before failing.
TEST(RakNetLoopbackTest, ConnectFailures) {
  // Nobody listens: three attempts a second apart.
  {
    test_support::LogCapture log;
    RakNet connector({60000, 1}, {}, log.shared_logger(), nullptr, &BridgeInsert, &BridgeExtract);
    const auto start = std::chrono::steady_clock::now();
    TransportResult result = connector.Connect(MakeTestAddress("127.0.0.1", FreeUdpPort()), 20000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ErrorText(result.Error()), "TRANSPORT: failed to establish RakNet connection");
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
  }
  // A listener with its one connection rejects a second connector.
  {
    // The test expects a third transport connecting to a listener that already has its connection
    // to be rejected with ID 20.
    LoopbackPair pair;
    pair.Connect();
    test_support::LogCapture log;
    RakNet third({60000, 1}, {}, log.shared_logger(), nullptr, &BridgeInsert, &BridgeExtract);
    EXPECT_EQ(ErrorText(third.Connect(MakeTestAddress("127.0.0.1", pair.port), 20000).Error()),
              "REMOTE_SHUTDOWN: RakNet connection attempt rejected with message ID 20");
  }
  // Accept with time-out 0 (on a transport made as the legacy client makes
  // it: through the library allocator, owned as a Transport).
  {
    // Accept(0) on a fresh listener times out at once; the transport is made through
    // usl::MakeUnique and used through Transport.
    test_support::LogCapture log;
    usl::UniquePtr<Transport> listener = usl::MakeUnique<RakNet>(
        RakNetSettings{60000, 1}, ThreadAffinityMasks{}, log.shared_logger(), nullptr,
        InsertFunction(&BridgeInsert), ExtractFunction(&BridgeExtract));
    ASSERT_TRUE(listener->Listen(MakeTestAddress("127.0.0.1", FreeUdpPort())));
    EXPECT_EQ(ErrorText(listener->Accept(0).Error()),
              "TIMEOUT: timed out while waiting for incoming RakNet connection");
  }
  // A port in use.
  {
    // Keeps the socket bound for the whole Listen, so startup fails with code 5; the socket is
    // closed only afterwards.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    test_support::LogCapture log;
    RakNet listener({60000, 1}, {}, log.shared_logger(), nullptr, &BridgeInsert, &BridgeExtract);
    EXPECT_EQ(ErrorText(listener.Listen(MakeTestAddress("127.0.0.1", ntohs(address.sin_port)))
                            .Error()),
              "TRANSPORT: RakNet startup failed with code: 5");
    close(fd);
  }
}

// Settings {1000, 1} give a 1000 ms time-out, so losing the peer is noticed quickly. The connector
// reaches the listener only through the relay.
TEST(RakNetLoopbackTest, AVanishedPeerIsLost) {
  const std::uint16_t port = FreeUdpPort();
  LossyUdpRelay relay(port, 1, {});
  ASSERT_NE(relay.port(), 0);
  test_support::LogCapture listener_log, connector_log;
  RakNet listener({1000, 1}, {}, listener_log.shared_logger(), nullptr, &BridgeInsert,
                  &BridgeExtract);
  RakNet connector({1000, 1}, {}, connector_log.shared_logger(), nullptr, &BridgeInsert,
                   &BridgeExtract);
  ASSERT_TRUE(listener.Listen(MakeTestAddress("127.0.0.1", port)));
  TransportResult accepted;
  std::thread accept([&] { accepted = listener.Accept(20000); });
  ASSERT_TRUE(connector.Connect(MakeTestAddress("127.0.0.1", relay.port()), 20000));
  accept.join();
  ASSERT_TRUE(accepted);
  // After the relay's faults change to {1.0, 0.0, 0.0}, the test expects Receive and Send on the
  // connector, and Receive on the listener, to report the connection lost.
  relay.SetFaults({1.0, 0.0, 0.0});
  EXPECT_EQ(ErrorText(connector.Receive().Error()), "TRANSPORT: RakNet connection lost");
  const std::uint8_t byte = 1;
  EXPECT_EQ(ErrorText(connector.Send(&byte, 1, 0).Error()), "TRANSPORT: RakNet connection lost");
  EXPECT_EQ(ErrorText(listener.Receive().Error()), "TRANSPORT: RakNet connection lost");
}

// Exchanges 20 messages, then polls for up to 10 s until a ping gauge appears; it must be under a
// second, and loopback must show no lifetime loss.
TEST(RakNetLoopbackTest, GaugesFollowTheConnection) {
  LoopbackPair pair;
  pair.Connect();
  const std::string bytes(1000, 'x');
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pair.connector.Send(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size(), i));
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pair.listener.Receive());
  // Pings go once a second; the gauge follows within a few seconds.
  double ping = -1;
  for (int i = 0; i < 200 && ping < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ping = test_support::MetricValue(pair.connector_metrics, "raknet_last_ping_seconds");
  }
  EXPECT_GE(ping, 0.0);
  EXPECT_LT(ping, 1.0);
  EXPECT_EQ(test_support::MetricValue(pair.connector_metrics, "raknet_packet_loss_lifetime"), 0.0);
}

// The listener never reads. The connector's Send waits once its peer holds
// a window of unsent bytes, and a Shutdown of both halves from another
// thread ends the wait with a failure.
TEST(RakNetLoopbackTest, SendWaitsForAReaderUntilAShutdownFromAnotherThread) {
  // The listener never calls Receive, so the connector's unsent bytes only grow.
  LoopbackPair pair;
  pair.Connect();
  const std::string bytes(64 * 1024, 'w');
  constexpr std::uint64_t kOffered = std::uint64_t{1} << 30;
  std::atomic<std::uint64_t> accepted{0};
  TransportResult last;
  // Offers 64 KiB messages up to 1 GiB; last keeps the result of the most recent Send, which the
  // test expects to be the failure caused by Shutdown.
  std::thread sender([&] {
    while (accepted.load() < kOffered) {
      last = pair.connector.Send(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 1);
      if (!last) return;
      accepted += bytes.size();
    }
  });
  // The statistics thread publishes the unsent bytes once a second.
  for (int i = 0; i < 6000; ++i) {
    if (test_support::MetricValue(pair.connector_metrics, "raknet_send_buffer_size_bytes") >
        double(rk::kSendWindowBytes)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Shutdown from this thread has to end the sender's wait inside Send; the join would hang
  // otherwise.
  pair.connector.Shutdown(kShutdownBoth);
  sender.join();
  EXPECT_FALSE(last);
  // Fewer than four windows accepted shows that Send waited instead of queuing everything offered.
  EXPECT_LT(accepted.load(), 4 * rk::kSendWindowBytes);
}

}  // namespace
}  // namespace shunt::transport
