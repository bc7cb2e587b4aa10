#include "net/legacy/raknet/rak_peer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "net/modular/protocol/kcp_core.h"
#include "support/counting_allocator.h"
#include "support/datagram_pipe.h"
#include "support/fake_clock.h"
#include "support/pipe_datagram_layer.h"

namespace RakNet {
namespace {

using shunt::netcore::Address;

// Two peers without threads on one pipe and one fake clock: a listens on
// 10.0.0.1:7000, b binds nothing until it connects.
class PeerPair {
 public:
  explicit PeerPair(std::uint64_t seed, DatagramPipe::Faults faults = {})
      : pipe(seed, faults), a(Environment(seed * 2 + 1, b)), b(Environment(seed * 2 + 2, a)) {}

  PeerEnvironment Environment(std::uint64_t seed, RakPeer& other) {
    PeerEnvironment environment;
    environment.run_thread = false;
    environment.seed = seed;
    environment.open_layer = [this](const Address& bind) -> PeerEnvironment::LayerResult {
      Address local = bind;
      if (bind.Port() == 0) local = MakeTestAddress("10.0.0.2", next_port++);
      usl::UniquePtr<shunt::datagram::DatagramLayer> layer =
          usl::MakeUnique<ReceivingPipeDatagramLayer>(pipe, local);
      return layer;
    };
    environment.sleep = [this, &other](std::uint32_t ms) {
      clock.AdvanceMs(ms);
      other.Step();
    };
    return environment;
  }

  void Listen(unsigned short incoming = 1) {
    SocketDescriptor descriptor(7000, "10.0.0.1");
    ASSERT_EQ(a.Startup(1, &descriptor, 1, -99999), RAKNET_STARTED);
    a.SetMaximumIncomingConnections(incoming);
  }

  // Connects b to a and takes both notices.
  void Connect() {
    Listen();
    SocketDescriptor any;
    ASSERT_EQ(b.Startup(1, &any, 1, -99999), RAKNET_STARTED);
    ASSERT_EQ(b.Connect("10.0.0.1", 7000, "", 0, nullptr, 0, 3, 1000, 10000),
              CONNECTION_ATTEMPT_STARTED);
    EXPECT_EQ(NextNotice(b), ID_CONNECTION_REQUEST_ACCEPTED);
    EXPECT_EQ(NextNotice(a), ID_NEW_INCOMING_CONNECTION);
    a_to_b = AddressOrGUID(b.GetLocalAddress());
    b_to_a = AddressOrGUID(SystemAddress("10.0.0.1", 7000));
  }

  void Run(std::uint64_t ms) {
    for (std::uint64_t i = 0; i < ms; ++i) Tick();
  }
  void Tick() {
    clock.AdvanceMs(1);
    a.Step();
    b.Step();
  }

  // Steps until the peer has a packet (at most limit_ms of fake time).
  Packet* Next(RakPeer& peer, std::uint64_t limit_ms = 60000) {
    for (std::uint64_t i = 0; i < limit_ms; ++i) {
      if (Packet* packet = peer.Receive()) return packet;
      Tick();
    }
    return peer.Receive();
  }
  int NextNotice(RakPeer& peer, std::uint64_t limit_ms = 60000) {
    Packet* packet = Next(peer, limit_ms);
    if (packet == nullptr) return -1;
    const int id = packet->length == 1 ? packet->data[0] : 1000 + static_cast<int>(packet->length);
    peer.DeallocatePacket(packet);
    return id;
  }

  std::uint32_t Send(RakPeer& from, const AddressOrGUID& to, const std::string& bytes,
                     unsigned channel, PacketPriority priority = MEDIUM_PRIORITY) {
    const char* pieces[] = {bytes.data()};
    const int lengths[] = {static_cast<int>(bytes.size())};
    return from.SendList(pieces, lengths, 1, priority, RELIABLE_ORDERED,
                         static_cast<char>(channel), to, false, 0);
  }

  FakeClock clock;
  DatagramPipe pipe;
  std::uint16_t next_port = 40000;
  RakPeer a;
  RakPeer b;
  AddressOrGUID a_to_b;
  AddressOrGUID b_to_a;
};

// Random bytes; from 5 bytes on, the channel and index first.
std::string Body(unsigned channel, std::uint32_t index, std::size_t size) {
  std::string body(size, '\0');
  std::mt19937 random(channel * 100003u + index);
  for (char& c : body) c = static_cast<char>(random());
  if (size >= 5) {
    body[0] = static_cast<char>(channel);
    std::memcpy(body.data() + 1, &index, 4);
  }
  return body;
}

struct LossCase {
  const char* name;
  DatagramPipe::Faults faults;
};

class PeerDeliveryTest : public ::testing::TestWithParam<std::tuple<LossCase, std::uint64_t>> {};

// Messages of 0 B to several MiB on all 32 channels arrive once each and in
// order per channel.
TEST_P(PeerDeliveryTest, EveryMessageArrivesOnceAndInOrderPerChannel) {
  const auto& [loss, seed] = GetParam();
  PeerPair pair(seed);
  pair.Connect();
  pair.pipe.SetFaults(loss.faults);

  std::mt19937_64 random(seed);
  std::vector<std::vector<std::string>> sent(kOrderingChannels);
  // Messages too short for the header go on channels 30 and 31 only (one
  // per direction), so that the receiver can tell their channel.
  const std::size_t sizes[] = {17, 1170, 1171, 1172, 5000, 150000};
  const std::size_t short_sizes[] = {0, 2};
  for (std::uint32_t index = 0; index < 8; ++index) {
    for (unsigned channel = 0; channel < kOrderingChannels; ++channel) {
      std::size_t size = channel >= 30 ? short_sizes[random() % 2] : sizes[random() % std::size(sizes)];
      if (channel == 5 && index == 3) size = 3 * 1024 * 1024 + 7;
      sent[channel].push_back(Body(channel, index, size));
      ASSERT_NE(pair.Send(channel % 2 == 0 ? pair.b : pair.a,
                          channel % 2 == 0 ? pair.b_to_a : pair.a_to_b, sent[channel].back(),
                          channel),
                0u);
    }
  }

  std::vector<std::size_t> next(kOrderingChannels, 0);
  std::size_t expected = 0;
  for (const auto& list : sent) expected += list.size();
  std::size_t got = 0;
  for (std::uint64_t ms = 0; got < expected && ms < 600000; ++ms) {
    for (RakPeer* peer : {&pair.a, &pair.b}) {
      while (Packet* packet = peer->Receive()) {
        ASSERT_NE(packet->length, 1u) << "a notice during traffic: " << int(packet->data[0]);
        const std::string bytes(reinterpret_cast<char*>(packet->data), packet->length);
        peer->DeallocatePacket(packet);
        bool matched = false;
        if (bytes.size() >= 5) {
          const auto channel = static_cast<unsigned char>(bytes[0]);
          ASSERT_LT(channel, kOrderingChannels);
          ASSERT_LT(next[channel], sent[channel].size()) << "channel " << int(channel);
          ASSERT_EQ(bytes, sent[channel][next[channel]])
              << "channel " << int(channel) << " message " << next[channel];
          ++next[channel];
          matched = true;
        }
        // A message too short for the header: channel 30 or 31.
        for (unsigned channel = 30; channel < kOrderingChannels && !matched; ++channel) {
          if (next[channel] < sent[channel].size() && sent[channel][next[channel]] == bytes &&
              (channel % 2 == 0) == (peer == &pair.a)) {
            ++next[channel];
            matched = true;
          }
        }
        ASSERT_TRUE(matched) << "unexpected or reordered message of " << bytes.size() << " B";
        ++got;
      }
    }
    pair.Tick();
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(pair.a.GetReceiveBufferSize() + pair.b.GetReceiveBufferSize(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Loss, PeerDeliveryTest,
    ::testing::Combine(::testing::Values(LossCase{"clean", {}},
                                         LossCase{"five_percent", {0.05, 0.05, 0.05}},
                                         LossCase{"twenty_percent_loss", {0.20, 0.0, 0.0}}),
                       ::testing::Values(1u, 2u)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_seed" +
             std::to_string(std::get<1>(info.param));
    });


TEST(PeerConnectTest, WithoutAListenerTheAttemptFailsAfterTheLastInterval) {
  PeerPair pair(3);
  SocketDescriptor any;
  ASSERT_EQ(pair.b.Startup(1, &any, 1, -99999), RAKNET_STARTED);
  ASSERT_EQ(pair.b.Connect("10.0.0.1", 7000, "", 0, nullptr, 0, 3, 1000, 10000),
            CONNECTION_ATTEMPT_STARTED);
  std::uint64_t elapsed = 0;
  Packet* packet = nullptr;
  while ((packet = pair.b.Receive()) == nullptr && elapsed < 20000) {
    pair.Tick();
    ++elapsed;
  }
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->length, 1u);
  EXPECT_EQ(packet->data[0], ID_CONNECTION_ATTEMPT_FAILED);
  EXPECT_EQ(packet->systemAddress, SystemAddress("10.0.0.1", 7000));
  pair.b.DeallocatePacket(packet);
  EXPECT_EQ(elapsed, 3000u);
  EXPECT_EQ(pair.pipe.sent(), 3u);  // one request per attempt

  // The time-out cuts the attempts short.
  ASSERT_EQ(pair.b.Connect("10.0.0.1", 7000, "", 0, nullptr, 0, 3, 1000, 1500),
            CONNECTION_ATTEMPT_STARTED);
  elapsed = 0;
  while ((packet = pair.b.Receive()) == nullptr && elapsed < 20000) {
    pair.Tick();
    ++elapsed;
  }
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->data[0], ID_CONNECTION_ATTEMPT_FAILED);
  pair.b.DeallocatePacket(packet);
  EXPECT_EQ(elapsed, 1500u);
}

TEST(PeerConnectTest, AListenerWithItsOneConnectionRejectsASecondConnector) {
  PeerPair pair(4);
  pair.Connect();
  // A third peer on the same pipe.
  PeerEnvironment environment = pair.Environment(99, pair.a);
  RakPeer c(std::move(environment));
  SocketDescriptor any;
  ASSERT_EQ(c.Startup(1, &any, 1, -99999), RAKNET_STARTED);
  ASSERT_EQ(c.Connect("10.0.0.1", 7000, "", 0, nullptr, 0, 3, 1000, 10000),
            CONNECTION_ATTEMPT_STARTED);
  Packet* packet = nullptr;
  for (int i = 0; i < 5000 && packet == nullptr; ++i) {
    pair.Tick();
    c.Step();
    packet = c.Receive();
  }
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->length, 1u);
  EXPECT_EQ(packet->data[0], ID_NO_FREE_INCOMING_CONNECTIONS);
  c.DeallocatePacket(packet);
  // The listener gave its one notice and nothing for the refused peer.
  EXPECT_EQ(pair.a.GetReceiveBufferSize(), 0u);
}

TEST(PeerConnectTest, RepeatedRequestsAreAnsweredAndNoticedOnce) {
  // Every answer from the listener is lost until the third request.
  PeerPair pair(5);
  pair.Listen();
  SocketDescriptor any;
  ASSERT_EQ(pair.b.Startup(1, &any, 1, -99999), RAKNET_STARTED);
  pair.pipe.SetFaults({1.0, 0.0, 0.0});
  ASSERT_EQ(pair.b.Connect("10.0.0.1", 7000, "", 0, nullptr, 0, 3, 1000, 10000),
            CONNECTION_ATTEMPT_STARTED);
  // The first request is lost as well; let the second reach the listener.
  pair.Run(999);
  pair.pipe.SetFaults({});
  pair.Tick();
  // The second request reached a, but a's answer is lost.
  pair.pipe.SetFaults({1.0, 0.0, 0.0});
  pair.a.Step();
  pair.pipe.SetFaults({});
  EXPECT_EQ(pair.NextNotice(pair.a), ID_NEW_INCOMING_CONNECTION);
  EXPECT_EQ(pair.NextNotice(pair.b), ID_CONNECTION_REQUEST_ACCEPTED);
  pair.Run(3000);
  EXPECT_EQ(pair.a.GetReceiveBufferSize(), 0u);
  EXPECT_EQ(pair.b.GetReceiveBufferSize(), 0u);
}

TEST(PeerLinkTest, ASilentPeerIsLostAfterTheTimeout) {
  PeerPair pair(6);
  pair.Connect();
  pair.b.SetTimeoutTime(2000, pair.b_to_a.systemAddress);
  // a goes silent: b keeps stepping, a does not.
  std::uint64_t elapsed = 0;
  Packet* packet = nullptr;
  while ((packet = pair.b.Receive()) == nullptr && elapsed < 20000) {
    pair.clock.AdvanceMs(1);
    pair.b.Step();
    ++elapsed;
  }
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->data[0], ID_CONNECTION_LOST);
  pair.b.DeallocatePacket(packet);
  EXPECT_GE(elapsed, 1999u);
  EXPECT_LE(elapsed, 2001u);
  EXPECT_EQ(pair.Send(pair.b, pair.b_to_a, "late", 1), 0u);
}

TEST(PeerLinkTest, OccasionalPingsKeepAnIdleLinkUpAndMeasureTheRoundTrip) {
  PeerPair pair(7);
  pair.Connect();
  EXPECT_EQ(pair.b.GetLastPing(pair.b_to_a), -1);
  pair.a.SetTimeoutTime(2000, pair.a_to_b.systemAddress);
  pair.b.SetTimeoutTime(2000, pair.b_to_a.systemAddress);
  pair.a.SetOccasionalPing(true);
  pair.b.SetOccasionalPing(true);
  pair.Run(10000);
  EXPECT_EQ(pair.a.GetReceiveBufferSize(), 0u);
  EXPECT_EQ(pair.b.GetReceiveBufferSize(), 0u);
  EXPECT_GE(pair.b.GetLastPing(pair.b_to_a), 0);
  EXPECT_LE(pair.b.GetLastPing(pair.b_to_a), 3);
  EXPECT_NE(pair.Send(pair.b, pair.b_to_a, "still up", 1), 0u);
  // Without pings the idle link times out.
  pair.a.SetOccasionalPing(false);
  pair.b.SetOccasionalPing(false);
  EXPECT_EQ(pair.NextNotice(pair.a, 5000), 1000 + 8);
  EXPECT_EQ(pair.NextNotice(pair.a, 5000), ID_CONNECTION_LOST);
}

class PeerShutdownTest : public ::testing::TestWithParam<DatagramPipe::Faults> {};

// The closing peer waits for everything to be acknowledged, then tells the
// other, which notices only after the last message.
TEST_P(PeerShutdownTest, BlockingShutdownDeliversEverythingThenTheNotice) {
  PeerPair pair(8, {});
  pair.Connect();
  pair.pipe.SetFaults(GetParam());
  std::vector<std::string> sent;
  for (std::uint32_t i = 0; i < 200; ++i) {
    sent.push_back(Body(i % 32, i, 5 + (i * 7919) % 3000));
    ASSERT_NE(pair.Send(pair.b, pair.b_to_a, sent.back(), i % 32), 0u);
  }
  pair.b.Shutdown(1000, 0, LOW_PRIORITY);
  EXPECT_EQ(pair.b.GetReceiveBufferSize(), 0u);
  std::size_t got = 0;
  int notice = -1;
  for (int ms = 0; ms < 20000 && notice < 0; ++ms) {
    while (Packet* packet = pair.a.Receive()) {
      if (packet->length == 1) {
        notice = packet->data[0];
      } else {
        EXPECT_EQ(notice, -1) << "a message after the notice";
        ++got;
      }
      pair.a.DeallocatePacket(packet);
    }
    pair.Tick();
  }
  EXPECT_EQ(got, sent.size());
  EXPECT_EQ(notice, ID_DISCONNECTION_NOTIFICATION);
  // The closed peer is gone from a's side and b may start again.
  EXPECT_EQ(pair.a.GetLastPing(pair.a_to_b), -1);
  SocketDescriptor any;
  EXPECT_EQ(pair.b.Startup(1, &any, 1, -99999), RAKNET_STARTED);
}

INSTANTIATE_TEST_SUITE_P(Loss, PeerShutdownTest,
                         ::testing::Values(DatagramPipe::Faults{},
                                           DatagramPipe::Faults{0.05, 0.05, 0.05}));

TEST(PeerStatisticsTest, CountsQueuedUnacknowledgedAndRetransmittedSegments) {
  PeerPair pair(9);
  pair.Connect();
  RakNetStatistics stats;
  EXPECT_EQ(pair.b.GetStatistics(SystemAddress("10.9.9.9", 1), &stats), nullptr);

  // Without loss nothing is sent twice.
  for (int i = 0; i < 50; ++i) pair.Send(pair.b, pair.b_to_a, Body(1, i, 3000), 1);
  pair.Run(2000);
  ASSERT_NE(pair.b.GetStatistics(pair.b_to_a.systemAddress, &stats), nullptr);
  EXPECT_EQ(stats.packetlossTotal, 0.0f);
  EXPECT_EQ(stats.messagesInResendBuffer, 0u);
  EXPECT_EQ(stats.bytesInResendBuffer, 0u);

  // A big message waits in the send buffer by priority while nothing gets
  // through; its first segments wait for acknowledgement.
  pair.pipe.SetFaults({1.0, 0.0, 0.0});
  ASSERT_NE(pair.Send(pair.b, pair.b_to_a, Body(2, 0, 2000000), 2, HIGH_PRIORITY), 0u);
  ASSERT_NE(pair.Send(pair.b, pair.b_to_a, Body(2, 1, 100), 2, LOW_PRIORITY), 0u);
  pair.Run(5);
  ASSERT_NE(pair.b.GetStatistics(pair.b_to_a.systemAddress, &stats), nullptr);
  EXPECT_EQ(stats.messageInSendBuffer[HIGH_PRIORITY], 1u);
  EXPECT_EQ(stats.bytesInSendBuffer[HIGH_PRIORITY], 2000000.0);
  EXPECT_EQ(stats.messageInSendBuffer[LOW_PRIORITY], 1u);
  EXPECT_EQ(stats.bytesInSendBuffer[LOW_PRIORITY], 100.0);
  EXPECT_EQ(stats.messageInSendBuffer[MEDIUM_PRIORITY], 0u);
  EXPECT_GT(stats.messagesInResendBuffer, 0u);
  EXPECT_GT(stats.bytesInResendBuffer, 0u);
  EXPECT_EQ(stats.BPSLimitByCongestionControl, 0u);
  EXPECT_EQ(stats.BPSLimitByOutgoingBandwidthLimit, 0u);

  // With loss, segments go out again: both ratios rise; idle, the
  // last-second ratio and the resend buffer fall back to 0.
  pair.pipe.SetFaults({0.2, 0.0, 0.0});
  pair.Run(1500);
  ASSERT_NE(pair.b.GetStatistics(pair.b_to_a.systemAddress, &stats), nullptr);
  EXPECT_GT(stats.packetlossLastSecond, 0.0f);
  EXPECT_GT(stats.packetlossTotal, 0.0f);
  pair.pipe.SetFaults({});
  pair.a.SetOccasionalPing(true);
  pair.b.SetOccasionalPing(true);
  pair.Run(10000);
  while (Packet* packet = pair.a.Receive()) pair.a.DeallocatePacket(packet);
  ASSERT_NE(pair.b.GetStatistics(pair.b_to_a.systemAddress, &stats), nullptr);
  EXPECT_EQ(stats.messageInSendBuffer[HIGH_PRIORITY], 0u);
  EXPECT_EQ(stats.messageInSendBuffer[LOW_PRIORITY], 0u);
  EXPECT_EQ(stats.messagesInResendBuffer, 0u);
  EXPECT_EQ(stats.bytesInResendBuffer, 0u);
  EXPECT_EQ(stats.packetlossLastSecond, 0.0f);
  EXPECT_GT(stats.packetlossTotal, 0.0f);
}

TEST(PeerStartupTest, ResultCodes) {
  PeerPair pair(10);
  struct Case {
    const char* name;
    SocketDescriptor descriptor;
    unsigned count;
    unsigned max_connections;
    StartupResult expected;
  };
  SocketDescriptor family_7(7000, "10.0.0.1");
  family_7.socketFamily = 7;
  SocketDescriptor v6_host_in_v4(7000, "::1");
  SocketDescriptor name_host(7000, "localhost");
  SocketDescriptor v6(7000, "::1");
  v6.socketFamily = kFamilyIPv6;
  const Case cases[] = {
      {"unknown family", family_7, 1, 1, SOCKET_FAMILY_NOT_SUPPORTED},
      {"IPv6 host in IPv4", v6_host_in_v4, 1, 1, SOCKET_FAMILY_NOT_SUPPORTED},
      {"host name", name_host, 1, 1, SOCKET_FAMILY_NOT_SUPPORTED},
      {"two descriptors", SocketDescriptor(), 2, 1, INVALID_SOCKET_DESCRIPTOR_COUNT},
      {"no descriptor", SocketDescriptor(), 0, 1, INVALID_SOCKET_DESCRIPTOR_COUNT},
      {"no connections", SocketDescriptor(), 1, 0, INVALID_MAX_CONNECTIONS},
      {"IPv6", v6, 1, 1, RAKNET_STARTED},
  };
  for (const Case& c : cases) {
    SocketDescriptor descriptors[2] = {c.descriptor, c.descriptor};
    EXPECT_EQ(pair.a.Startup(c.max_connections, descriptors, c.count, -99999), c.expected)
        << c.name;
  }
  SocketDescriptor any;
  EXPECT_EQ(pair.a.Startup(1, &any, 1, -99999), RAKNET_ALREADY_STARTED);
  // A long host text is cut to 31 characters.
  SocketDescriptor long_host(1, "0123456789012345678901234567890123456789");
  EXPECT_EQ(std::string(long_host.hostAddress), "0123456789012345678901234567890");
}

TEST(PeerConnectTest, ConnectResultCodes) {
  PeerPair pair(11);
  EXPECT_EQ(pair.b.Connect("10.0.0.1", 7000, "", 0, nullptr, 0, 3, 1000, 0), PEER_NOT_STARTED);
  SocketDescriptor any;
  ASSERT_EQ(pair.b.Startup(2, &any, 1, -99999), RAKNET_STARTED);
  EXPECT_EQ(pair.b.Connect("", 7000, "", 0, nullptr, 0, 3, 1000, 0), INVALID_PARAMETER);
  EXPECT_EQ(pair.b.Connect("10.0.0.1", 0, "", 0, nullptr, 0, 3, 1000, 0), INVALID_PARAMETER);
  EXPECT_EQ(pair.b.Connect("no-such-host.invalid", 7000, "", 0, nullptr, 0, 3, 1000, 1000),
            CANNOT_RESOLVE_DOMAIN_NAME);
  EXPECT_EQ(pair.b.Connect("10.0.0.1", 7000, "", 0, nullptr, 0, 3, 1000, 0),
            CONNECTION_ATTEMPT_STARTED);
  EXPECT_EQ(pair.b.Connect("10.0.0.1", 7000, "", 0, nullptr, 0, 3, 1000, 0),
            CONNECTION_ATTEMPT_ALREADY_IN_PROGRESS);
  // The open socket is IPv4.
  EXPECT_EQ(pair.b.Connect("::1", 7000, "", 0, nullptr, 0, 3, 1000, 0), SOCKET_FAILED);
  EXPECT_EQ(pair.b.Connect("10.0.0.3", 7000, "", 0, nullptr, 0, 3, 1000, 0),
            CONNECTION_ATTEMPT_STARTED);
  EXPECT_EQ(pair.b.Connect("10.0.0.4", 7000, "", 0, nullptr, 0, 3, 1000, 0), NO_FREE_CONNECTIONS);
}

TEST(PeerSendTest, RefusesWhatItDoesNotCarry) {
  PeerPair pair(12);
  pair.Connect();
  const char* pieces[] = {"ab", "cd"};
  const int lengths[] = {2, 2};
  auto send = [&](PacketReliability reliability, int channel, const AddressOrGUID& to,
                  const int* sizes = nullptr, PacketPriority priority = MEDIUM_PRIORITY) {
    return pair.b.SendList(pieces, sizes != nullptr ? sizes : lengths, 2, priority, reliability, static_cast<char>(channel),
                           to, false, 0);
  };
  EXPECT_EQ(send(RELIABLE, 1, pair.b_to_a), 0u);
  EXPECT_EQ(send(UNRELIABLE, 1, pair.b_to_a), 0u);
  EXPECT_EQ(send(RELIABLE_ORDERED, 32, pair.b_to_a), 0u);
  EXPECT_EQ(send(RELIABLE_ORDERED, -1, pair.b_to_a), 0u);
  EXPECT_EQ(send(RELIABLE_ORDERED, 1, AddressOrGUID(SystemAddress("10.0.0.9", 7000))), 0u);
  EXPECT_EQ(send(RELIABLE_ORDERED, 1, pair.b_to_a, lengths, NUMBER_OF_PRIORITIES), 0u);
  // Beyond the largest message: refused before a byte is read.
  const int huge[] = {0x7FFFFFFF, 0x7FFFFFFF};
  EXPECT_EQ(send(RELIABLE_ORDERED, 1, pair.b_to_a, huge), 0u);
  const int negative[] = {2, -1};
  EXPECT_EQ(send(RELIABLE_ORDERED, 1, pair.b_to_a, negative), 0u);
  // Channel 0 carries messages too; pieces arrive joined.
  EXPECT_NE(send(RELIABLE_ORDERED, 0, pair.b_to_a), 0u);
  Packet* packet = pair.Next(pair.a);
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(packet->data), packet->length), "abcd");
  EXPECT_EQ(packet->systemAddress, pair.a_to_b.systemAddress);
  pair.a.DeallocatePacket(packet);
}

TEST(PeerInputTest, DatagramsThatDoNotBelongAreDroppedAndTheLinkStays) {
  PeerPair pair(13);
  pair.Connect();
  const Address a_address = MakeTestAddress("10.0.0.1", 7000);
  const Address b_address = pair.b.GetLocalAddress().address;
  auto inject = [&](const Address& from, std::vector<std::uint8_t> bytes) {
    pair.pipe.Send(from, a_address, bytes);
  };
  inject(b_address, {});
  inject(b_address, {4});
  inject(b_address, {4, 1, 2, 3, 4, 0, 0, 0, 0});           // another connection's data
  inject(b_address, {9, 0, 0, 0, 0});                        // unknown kind
  inject(MakeTestAddress("10.0.0.7", 1), {4, 0, 0, 0, 0, 1});  // a stranger
  inject(MakeTestAddress("10.0.0.7", 1), std::vector<std::uint8_t>(200, 7));
  pair.Run(10);
  EXPECT_EQ(pair.a.GetReceiveBufferSize(), 0u);
  ASSERT_NE(pair.Send(pair.b, pair.b_to_a, "after", 3), 0u);
  EXPECT_EQ(pair.NextNotice(pair.a), 1000 + 5);
}

// Acknowledgements that echo made-up send times give round-trip samples of
// up to 2^31 - 1 ms; the estimate takes them without overflow and the link
// stays.
TEST(PeerInputTest, ForgedAcknowledgementTimesLeaveTheLinkUp) {
  PeerPair pair(15);
  pair.Connect();
  const Address a_address = MakeTestAddress("10.0.0.1", 7000);
  // The connection's id, from b's first data datagram, which then goes on.
  ASSERT_NE(pair.Send(pair.b, pair.b_to_a, "first", 2), 0u);
  auto first = pair.pipe.Receive(a_address);
  ASSERT_TRUE(first.has_value());
  ASSERT_GT(first->bytes.size(), 5u);
  const std::vector<std::uint8_t> id(first->bytes.begin() + 1, first->bytes.begin() + 5);
  pair.pipe.Send(first->from, a_address, first->bytes);
  EXPECT_EQ(pair.NextNotice(pair.a), 1000 + 5);

  // Each sample comes twice, so that the smoothing adds it to an average.
  const std::uint32_t samples[] = {0x7FFFFFFF, 0x7FFFFFFF, 1499475176, 749737588, 0, 1, 0x7FFFFFFF};
  for (const std::uint32_t rtt : samples) {
    const auto now = static_cast<std::uint32_t>(SteadyNowMs());
    std::vector<std::uint8_t> ack = {4, id[0], id[1], id[2], id[3]};
    auto put32 = [&ack](std::uint32_t value) {
      for (int shift = 0; shift < 32; shift += 8) ack.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    put32(2);  // conversation: channel 2
    ack.push_back(static_cast<std::uint8_t>(shunt::protocol::kKcpCommandAck));
    ack.push_back(0);  // fragment
    ack.push_back(0);  // window 512, little-endian
    ack.push_back(2);
    put32(now - rtt);  // the echoed send time
    put32(0);          // sequence number
    put32(0);          // una
    put32(0);          // length
    pair.pipe.Send(first->from, a_address, ack);
    pair.a.Step();
  }
  ASSERT_NE(pair.Send(pair.a, pair.a_to_b, "there", 2), 0u);
  EXPECT_EQ(pair.NextNotice(pair.b), 1000 + 5);
  ASSERT_NE(pair.Send(pair.b, pair.b_to_a, "back!", 2), 0u);
  EXPECT_EQ(pair.NextNotice(pair.a), 1000 + 5);
}

// Nobody reads at either end while both offer up to 1 GiB of 64 KiB messages
// on one channel. Each receiver leaves what exceeds its packet queue's window
// in KCP, whose closed window stops the other's sends; each sender's unsent
// bytes stay within its window, after which SendList waits (stepping, as a
// peer without a thread does) until the silent link is lost.
TEST(PeerWindowTest, PeersThatNeverReadHoldAFewWindowsAndTheSendersWaitUntilTheLinkIsLost) {
  CountingAllocator counting;
  PeerPair pair(16);
  pair.Connect();
  pair.a.SetTimeoutTime(2000, pair.a_to_b.systemAddress);
  pair.b.SetTimeoutTime(2000, pair.b_to_a.systemAddress);
  const std::string message = Body(1, 0, 64 * 1024);
  const std::uint64_t kOffered = std::uint64_t{1} << 30;
  const std::uint64_t start_ms = SteadyNowMs();

  struct End {
    RakPeer& peer;
    AddressOrGUID& to;
    std::uint64_t accepted = 0;
    bool refused = false;
  };
  End ends[] = {{pair.a, pair.a_to_b}, {pair.b, pair.b_to_a}};
  while (!ends[0].refused || !ends[1].refused) {
    for (End& end : ends) {
      if (end.refused || end.accepted >= kOffered) continue;
      if (pair.Send(end.peer, end.to, message, 1) == 0) {
        end.refused = true;
        continue;
      }
      end.accepted += message.size();
      // What the other end holds for its reader, and this end's bytes not
      // yet sent.
      RakPeer& other = &end.peer == &pair.a ? pair.b : pair.a;
      ASSERT_LE(other.GetReceiveBufferSize() * message.size(), kReceiveWindowBytes + message.size());
      RakNetStatistics stats;
      if (end.peer.GetStatistics(end.to.systemAddress, &stats) != nullptr) {
        ASSERT_LE(stats.bytesInSendBuffer[MEDIUM_PRIORITY], double(kSendWindowBytes + message.size()));
      }
    }
    pair.Tick();
  }
  // The senders waited until the link was lost: 2 s without a datagram,
  // once the receive windows had closed.
  EXPECT_GE(SteadyNowMs() - start_ms, 2000u);
  for (const End& end : ends) {
    EXPECT_GT(end.accepted, kReceiveWindowBytes + kSendWindowBytes);
    EXPECT_LT(end.accepted, 4 * kSendWindowBytes);
  }
  // Everything the peers held at once, KCP's segments included, within a
  // few windows for both directions together.
  EXPECT_LT(counting.peak_live_bytes(), 8 * kSendWindowBytes);
  // The queued packets, then the loss.
  for (RakPeer* peer : {&pair.a, &pair.b}) {
    int last = -1;
    while (Packet* packet = peer->Receive()) {
      last = packet->length == 1 ? packet->data[0] : -2;
      peer->DeallocatePacket(packet);
    }
    EXPECT_EQ(last, ID_CONNECTION_LOST);
  }
}

}  // namespace
}  // namespace RakNet
