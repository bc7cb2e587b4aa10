// Arbitrary packets from the reliable-UDP peer into the RakNet transport's
// Receive, with the extract function the legacy client gives it: user
// messages of any bytes, notices, end-of-stream markers, empty packets and
// polls that find nothing. The peer is a script behind the transport's peer
// seam; the transport is connected through it (as listener or connector)
// before the packets come.
//
// Input: [mode][records...]. Mode bit 0: connect as the connector (else
// accept as the listener). A record is a length byte and that many bytes,
// one packet; length 255 is a poll that finds no packet (no bytes follow).
// After the records the peer reports the connection lost.
//
// Every message Receive returns is the bytes after the first of a packet
// whose first byte is the user identifier (134), never a marker.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "logging/logger.h"
#include "net/legacy/framing.h"
#include "net/legacy/raknet/rak_peer_interface.h"
#include "net/legacy/transport/raknet.h"
#include "support/datagram_pipe.h"

namespace {

namespace rk = ::RakNet;
using RakNetTransport = shunt::transport::RakNet;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "raknet_transport_receive_fuzz: %s\n", what);
  std::abort();
}

// Hands out the scripted packets (nullopt: no packet) one per Receive, then
// the connection's loss, then nothing.
class ScriptPeer final : public rk::RakPeerInterface {
 public:
  std::deque<std::optional<std::vector<std::uint8_t>>> packets;
  std::vector<std::uint8_t> last;  // the bytes of the last packet handed out
  bool exhausted = false;

  rk::StartupResult Startup(unsigned, rk::SocketDescriptor*, unsigned, int) override {
    return rk::RAKNET_STARTED;
  }
  void SetMaximumIncomingConnections(unsigned short) override {}
  rk::ConnectionAttemptStarted Connect(const char*, unsigned short, const char*, int, void*,
                                       unsigned, unsigned, unsigned, std::uint32_t) override {
    return rk::CONNECTION_ATTEMPT_STARTED;
  }
  rk::Packet* Receive() override {
    if (packets.empty()) {
      if (exhausted) return nullptr;
      exhausted = true;
      packets.push_back(std::vector<std::uint8_t>{rk::ID_CONNECTION_LOST});
    }
    std::optional<std::vector<std::uint8_t>> next = std::move(packets.front());
    packets.pop_front();
    if (!next) return nullptr;
    last = *next;
    auto* packet = new rk::Packet;
    packet->systemAddress = rk::SystemAddress("10.0.0.2", 40000);
    packet->length = static_cast<unsigned>(next->size());
    packet->data = new unsigned char[next->size() + 1];
    if (!next->empty()) std::memcpy(packet->data, next->data(), next->size());
    return packet;
  }
  void DeallocatePacket(rk::Packet* packet) override {
    if (packet == nullptr) return;
    delete[] packet->data;
    delete packet;
  }
  std::uint32_t SendList(const char**, const int*, int, rk::PacketPriority, rk::PacketReliability,
                         char, const rk::AddressOrGUID, bool, std::uint32_t) override {
    return 1;
  }
  void SetTimeoutTime(std::uint32_t, const rk::SystemAddress) override {}
  void SetOccasionalPing(bool) override {}
  rk::RakNetStatistics* GetStatistics(const rk::SystemAddress, rk::RakNetStatistics* rns) override {
    if (rns != nullptr) *rns = rk::RakNetStatistics{};
    return rns;
  }
  unsigned int GetReceiveBufferSize() override { return 0; }
  int GetLastPing(const rk::AddressOrGUID) const override { return 0; }
  void Shutdown(unsigned int, unsigned char, rk::PacketPriority) override {}
};

void DestroyScriptPeer(rk::RakPeerInterface* peer) { delete static_cast<ScriptPeer*>(peer); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::shared_ptr<logging::Logger> logger =
      std::make_shared<logging::Logger>();
  const bool connector = (data[0] & 1) != 0;
  auto* peer = new ScriptPeer;
  peer->packets.push_back(std::vector<std::uint8_t>{
      connector ? rk::ID_CONNECTION_REQUEST_ACCEPTED : rk::ID_NEW_INCOMING_CONNECTION});
  for (std::size_t offset = 1; offset < size;) {
    const std::size_t length = data[offset++];
    if (length == 255) {
      peer->packets.emplace_back(std::nullopt);
      continue;
    }
    const std::size_t taken = std::min(length, size - offset);
    peer->packets.emplace_back(std::vector<std::uint8_t>(data + offset, data + offset + taken));
    offset += taken;
  }

  RakNetTransport transport({60000, 0}, {}, logger, nullptr, shunt::transport::InsertPassThrough,
                   shunt::transport::ExtractChannelId, {peer, &DestroyScriptPeer});
  static const shunt::netcore::Address address = MakeTestAddress("10.0.0.1", 7000);
  if (connector) {
    if (!transport.Connect(address, 1000)) Fail("connect failed");
  } else {
    if (!transport.Listen(address) || !transport.Accept(1000)) Fail("accept failed");
  }
  while (true) {
    auto received = transport.Receive();
    if (!received) {
      if (peer->exhausted) break;
      continue;
    }
    const shunt::transport::Message& message = received.Value();
    if (message.stream == RakNetTransport::kMarkerStream) Fail("a marker was delivered");
    if (peer->last.empty() || peer->last[0] != rk::ID_USER_PACKET_ENUM ||
        message.data.size() != peer->last.size() - 1 ||
        !std::equal(message.data.begin(), message.data.end(), peer->last.begin() + 1)) {
      Fail("a message that is not its packet's bytes after the identifier");
    }
  }
  return 0;
}
