// The RakNet transport's threads together: a sender, a receiver, a shutdown
// from a third thread, the statistics threads and the peers' own threads;
// and the peer alone on its own thread, taking bursts of messages from
// several threads at once, and peers that never read, whose senders wait.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "metrics/instances.h"
#include "net/legacy/raknet/rak_peer.h"
#include "net/legacy/transport/raknet.h"
#include "support/counting_allocator.h"
#include "support/datagram_pipe.h"
#include "support/log_capture.h"
#include "support/lossy_udp_relay.h"

namespace shunt::transport {
namespace {

std::uint16_t FreeUdpPort() {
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

// The stream is the first byte; a marker is an empty message.
InsertResult StreamInsert(const std::uint8_t* data, std::size_t size, std::uint8_t stream) {
  InsertResult result;
  result.storage = {stream};
  result.pieces = {result.storage.data(), data};
  result.sizes = {1, size};
  return result;
}

ExtractResult StreamExtract(const std::uint8_t* data, std::size_t size) {
  ExtractResult result;
  result.stream = size == 0 ? 0 : data[0];
  result.pieces = {size == 0 ? data : data + 1};
  result.sizes = {size == 0 ? 0 : size - 1};
  return result;
}

TEST(RakNetThreadedTest, SendReceiveShutdownAndStatisticsRunTogether) {
  const std::uint16_t port = FreeUdpPort();
  test_support::LogCapture listener_log, connector_log;
  InternalMetrics listener_metrics, connector_metrics;
  RakNet listener({60000, 1}, {}, listener_log.shared_logger(), &listener_metrics, &StreamInsert,
                  &StreamExtract);
  RakNet connector({60000, 1}, {}, connector_log.shared_logger(), &connector_metrics,
                   &StreamInsert, &StreamExtract);
  ASSERT_TRUE(listener.Listen(MakeTestAddress("127.0.0.1", port)));
  TransportResult accepted;
  std::thread accept([&] { accepted = listener.Accept(20000); });
  ASSERT_TRUE(connector.Connect(MakeTestAddress("127.0.0.1", port), 20000));
  accept.join();
  ASSERT_TRUE(accepted);

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, received{0};
  // Both directions carry traffic while the statistics threads read.
  auto sender = [&](RakNet& transport) {
    const std::string bytes(700, 'm');
    for (int i = 0; !stop.load(); ++i) {
      if (!transport.Send(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), i)) {
        return;
      }
      ++sent;
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  auto receiver = [&](RakNet& transport) {
    while (transport.Receive()) ++received;
  };
  std::thread send_a(sender, std::ref(connector));
  std::thread send_b(sender, std::ref(listener));
  std::thread receive_a(receiver, std::ref(connector));
  std::thread receive_b(receiver, std::ref(listener));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The connector closes from another thread in the middle of it all.
  std::thread closer([&] {
    connector.Shutdown(kShutdownSend);
    connector.Shutdown(kShutdownReceive);
  });
  closer.join();
  stop.store(true);
  send_a.join();
  receive_a.join();
  // The listener hears the end and stops its receiver; then its sender.
  receive_b.join();
  listener.Shutdown(kShutdownBoth);
  send_b.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_GT(received.load(), 0);
}

// --- the peer on its own thread ------------------------------------------------

// A message: its channel, its index on the channel, then filler up to size.
std::string Body(unsigned channel, std::uint32_t index, std::size_t size) {
  std::string body(size, static_cast<char>('a' + (index + channel) % 26));
  body[0] = static_cast<char>(channel);
  std::memcpy(body.data() + 1, &index, 4);
  return body;
}

struct PeerDeleter {
  void operator()(::RakNet::RakPeerInterface* peer) const {
    ::RakNet::RakPeerInterface::DestroyInstance(peer);
  }
};
using PeerPtr = std::unique_ptr<::RakNet::RakPeerInterface, PeerDeleter>;

// The next packet of the peer, waiting for it up to 60 s.
::RakNet::Packet* NextPacket(::RakNet::RakPeerInterface& peer) {
  for (int i = 0; i < 60000; ++i) {
    if (::RakNet::Packet* packet = peer.Receive()) return packet;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

// A listener and a connector, each with its own thread and UDP socket; the
// connector reaches the listener through `relay_port` when given.
struct ThreadedPeers {
  explicit ThreadedPeers(std::uint16_t listen_port, std::uint16_t relay_port = 0)
      : listener(::RakNet::RakPeerInterface::GetInstance()),
        connector(::RakNet::RakPeerInterface::GetInstance()) {
    ::RakNet::SocketDescriptor at(listen_port, "127.0.0.1");
    at.socketFamily = ::RakNet::kFamilyIPv4;
    started = listener->Startup(1, &at, 1, -99999) == ::RakNet::RAKNET_STARTED;
    listener->SetMaximumIncomingConnections(1);
    ::RakNet::SocketDescriptor any;
    any.socketFamily = ::RakNet::kFamilyIPv4;
    started = started && connector->Startup(1, &any, 1, -99999) == ::RakNet::RAKNET_STARTED;
    const std::uint16_t target = relay_port != 0 ? relay_port : listen_port;
    started = started && connector->Connect("127.0.0.1", target, "", 0, nullptr, 0, 3, 1000,
                                            20000) == ::RakNet::CONNECTION_ATTEMPT_STARTED;
    to_listener = ::RakNet::AddressOrGUID(::RakNet::SystemAddress("127.0.0.1", target));
  }
  // The first packet of each end: the connection's notice.
  bool Connected() {
    return started && Notice(*connector) == ::RakNet::ID_CONNECTION_REQUEST_ACCEPTED &&
           Notice(*listener, &to_connector) == ::RakNet::ID_NEW_INCOMING_CONNECTION;
  }
  static int Notice(::RakNet::RakPeerInterface& peer, ::RakNet::AddressOrGUID* from = nullptr) {
    ::RakNet::Packet* packet = NextPacket(peer);
    if (packet == nullptr) return -1;
    const int id = packet->length == 1 ? packet->data[0] : -2;
    if (from != nullptr) *from = ::RakNet::AddressOrGUID(packet->systemAddress);
    peer.DeallocatePacket(packet);
    return id;
  }
  // Sends count messages on each of the channels from first to last, one
  // channel after the other in turn, as fast as the calls go.
  void Burst(unsigned first, unsigned last, std::uint32_t count, std::size_t size) {
    for (std::uint32_t i = 0; i < count; ++i) {
      for (unsigned channel = first; channel <= last; ++channel) {
        const std::string body = Body(channel, i, i % 50 == 49 ? 20000 : size);
        const char* pieces[] = {body.data()};
        const int lengths[] = {static_cast<int>(body.size())};
        if (connector->SendList(pieces, lengths, 1, ::RakNet::MEDIUM_PRIORITY,
                                ::RakNet::RELIABLE_ORDERED, static_cast<char>(channel),
                                to_listener, false, 0) == 0) {
          ++refused;
        }
      }
    }
  }
  // Takes count messages on every channel at the listener, checking each
  // channel's order, then gives the listener's next packet id (1000 + the
  // id of a notice that came before the last message).
  int ReceiveAll(std::uint32_t count) {
    std::vector<std::uint32_t> next(::RakNet::kOrderingChannels, 0);
    std::uint32_t left = count * ::RakNet::kOrderingChannels;
    while (left != 0) {
      ::RakNet::Packet* packet = NextPacket(*listener);
      if (packet == nullptr) return -1;
      if (packet->length < 5) {
        const int id = packet->data[0];
        listener->DeallocatePacket(packet);
        return 1000 + id;  // a notice before the last message
      }
      const unsigned channel = packet->data[0];
      std::uint32_t index = 0;
      std::memcpy(&index, packet->data + 1, 4);
      const bool in_order = channel < next.size() && index == next[channel] &&
                            std::string(reinterpret_cast<const char*>(packet->data),
                                        packet->length) ==
                                Body(channel, index, packet->length);
      listener->DeallocatePacket(packet);
      if (!in_order) return -3;
      ++next[channel];
      --left;
    }
    return Notice(*listener);
  }

  PeerPtr listener;
  PeerPtr connector;
  bool started = false;
  ::RakNet::AddressOrGUID to_listener;
  ::RakNet::AddressOrGUID to_connector;
  std::atomic<int> refused{0};
};

// Two threads send bursts on all 32 channels through a lossy relay; every
// message arrives once and in order, and the graceful shutdown's notice comes
// after the last of them.
TEST(RakNetPeerThreadTest, BurstsFromTwoThreadsArriveInOrderThroughALossyRelay) {
  const std::uint16_t port = FreeUdpPort();
  LossyUdpRelay relay(port, 7, {0.05, 0.05, 0.05});
  ASSERT_NE(relay.port(), 0);
  ThreadedPeers peers(port, relay.port());
  ASSERT_TRUE(peers.Connected());
  constexpr std::uint32_t kCount = 120;
  std::thread low([&] { peers.Burst(0, 15, kCount, 64); });
  std::thread high([&] { peers.Burst(16, 31, kCount, 700); });
  low.join();
  high.join();
  EXPECT_EQ(peers.refused.load(), 0);
  // The shutdown waits until everything sent is acknowledged (it returns as
  // soon as it is), as long as NextPacket waits for a packet: a loaded
  // machine can take far longer than usual to get the bursts through the
  // relay's losses.
  std::thread closer([&] { peers.connector->Shutdown(60000, 0, ::RakNet::LOW_PRIORITY); });
  EXPECT_EQ(peers.ReceiveAll(kCount), ::RakNet::ID_DISCONNECTION_NOTIFICATION);
  closer.join();
  EXPECT_GT(relay.dropped(), 0u);
}

// A shutdown that does not wait still sends, once, what a burst left queued
// for the peer's thread: on a loopback that loses nothing it all arrives.
TEST(RakNetPeerThreadTest, ShutdownWithoutWaitingSendsTheQueuedBurstFirst) {
  ThreadedPeers peers(FreeUdpPort());
  ASSERT_TRUE(peers.Connected());
  constexpr std::uint32_t kCount = 40;
  peers.Burst(0, 31, kCount, 64);
  peers.connector->Shutdown(0, 0, ::RakNet::LOW_PRIORITY);
  EXPECT_EQ(peers.ReceiveAll(kCount), ::RakNet::ID_DISCONNECTION_NOTIFICATION);
}

// Neither end reads while each offers up to 1 GiB of 64 KiB messages. Once
// both receivers hold their packet queue's window and both senders their
// unsent window, the senders wait, the peers hold a few windows in all, and
// a Shutdown of each peer from another thread ends its sender's wait.
TEST(RakNetPeerThreadTest, PeersThatNeverReadMakeTheSendersWaitUntilAShutdown) {
  CountingAllocator counting;
  ThreadedPeers peers(FreeUdpPort());
  ASSERT_TRUE(peers.Connected());
  const std::string message(64 * 1024, 'w');
  constexpr std::uint64_t kOffered = std::uint64_t{1} << 30;
  std::atomic<bool> shutting{false};
  struct Side {
    ::RakNet::RakPeerInterface* peer;
    ::RakNet::AddressOrGUID to;
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<bool> refused_early{false};
  };
  Side sides[] = {{peers.connector.get(), peers.to_listener}, {peers.listener.get(), peers.to_connector}};
  auto send = [&](Side& side) {
    const char* pieces[] = {message.data()};
    const int lengths[] = {static_cast<int>(message.size())};
    while (side.accepted.load() < kOffered) {
      if (side.peer->SendList(pieces, lengths, 1, ::RakNet::MEDIUM_PRIORITY,
                              ::RakNet::RELIABLE_ORDERED, 1, side.to, false, 0) == 0) {
        if (!shutting.load()) side.refused_early.store(true);
        return;
      }
      side.accepted += message.size();
    }
  };
  std::thread first(send, std::ref(sides[0]));
  std::thread second(send, std::ref(sides[1]));

  // Until each receiver holds more than its window and each sender more
  // than its window unsent (a loaded machine only takes longer).
  auto full = [&](Side& side, ::RakNet::RakPeerInterface& receiver) {
    ::RakNet::RakNetStatistics stats;
    return receiver.GetReceiveBufferSize() * message.size() > ::RakNet::kReceiveWindowBytes &&
           side.peer->GetStatistics(side.to.systemAddress, &stats) != nullptr &&
           stats.bytesInSendBuffer[::RakNet::MEDIUM_PRIORITY] > double(::RakNet::kSendWindowBytes);
  };
  for (int i = 0; i < 60000 && !(full(sides[0], *peers.listener) && full(sides[1], *peers.connector)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(full(sides[0], *peers.listener) && full(sides[1], *peers.connector));
  // Time for a sender that would not wait to run far past its window.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  shutting.store(true);
  peers.connector->Shutdown(0, 0, ::RakNet::LOW_PRIORITY);
  first.join();
  peers.listener->Shutdown(0, 0, ::RakNet::LOW_PRIORITY);
  second.join();
  for (const Side& side : sides) {
    EXPECT_FALSE(side.refused_early.load());
    EXPECT_GT(side.accepted.load(), ::RakNet::kReceiveWindowBytes + ::RakNet::kSendWindowBytes);
    EXPECT_LT(side.accepted.load(), 4 * ::RakNet::kSendWindowBytes);
  }
  EXPECT_LT(counting.peak_live_bytes(), 8 * ::RakNet::kSendWindowBytes);
}

}  // namespace
}  // namespace shunt::transport
