// Feeds arbitrary datagrams to the reliable-UDP peer under the RakNet
// transport: to both ends of an established connection and to a listening
// peer without one. After the input, unless it forged a datagram that
// carries the connection's own id from the other end's own address (which
// this protocol, having no security, must take as the peer's), the
// connection still carries a message each way and nobody saw it end.
//
// Input: records of [control byte][length byte][length bytes]. Control bits
// 0-1 pick the receiver and sender: 0 the listening end from the connector's
// address, 1 the connector from the listener's address, 2 the listening end
// from a stranger, 3 the idle listener from a stranger. Bit 2 keeps the
// bytes as they are; otherwise a datagram from a connected address gets the
// connection's id with its lowest bit flipped in bytes 1 to 4. Bits 3-7
// advance the fake clock by that many milliseconds, stepping every peer each
// millisecond.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/legacy/raknet/rak_peer.h"
#include "support/datagram_pipe.h"
#include "support/fake_clock.h"
#include "support/pipe_datagram_layer.h"

namespace {

using shunt::netcore::Address;

FakeClock& Clock() {
  static FakeClock clock;
  return clock;
}

RakNet::PeerEnvironment Environment(DatagramPipe& pipe, std::uint64_t seed) {
  RakNet::PeerEnvironment environment;
  environment.run_thread = false;
  environment.seed = seed;
  environment.open_layer = [&pipe](const Address& bind) -> RakNet::PeerEnvironment::LayerResult {
    Address local = bind.Port() == 0 ? MakeTestAddress("10.0.0.2", 40000) : bind;
    usl::UniquePtr<shunt::datagram::DatagramLayer> layer =
        usl::MakeUnique<ReceivingPipeDatagramLayer>(pipe, local);
    return layer;
  };
  return environment;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "raknet_peer_input_fuzz: %s\n", what);
  std::abort();
}

struct World {
  World()
      : listener(Environment(pipe, 1)), connector(Environment(pipe, 2)), idle(Environment(pipe, 3)) {
    RakNet::SocketDescriptor at_listener(7000, "10.0.0.1");
    RakNet::SocketDescriptor at_idle(7000, "10.0.0.3");
    RakNet::SocketDescriptor any;
    if (listener.Startup(1, &at_listener, 1, 0) != RakNet::RAKNET_STARTED ||
        idle.Startup(1, &at_idle, 1, 0) != RakNet::RAKNET_STARTED ||
        connector.Startup(1, &any, 1, 0) != RakNet::RAKNET_STARTED) {
      Fail("start-up failed");
    }
    listener.SetMaximumIncomingConnections(1);
    idle.SetMaximumIncomingConnections(1);
    if (connector.Connect("10.0.0.1", 7000, "", 0, nullptr, 0, 3, 1000, 0) !=
        RakNet::CONNECTION_ATTEMPT_STARTED) {
      Fail("connect failed");
    }
    for (int i = 0; i < 10; ++i) Tick();
    if (Take(listener) != std::string(1, RakNet::ID_NEW_INCOMING_CONNECTION) ||
        Take(connector) != std::string(1, RakNet::ID_CONNECTION_REQUEST_ACCEPTED)) {
      Fail("no connection");
    }
    // The id is in every datagram the connector sends.
    const char* piece = "x";
    const int length = 1;
    connector.SendList(&piece, &length, 1, RakNet::MEDIUM_PRIORITY, RakNet::RELIABLE_ORDERED, 0,
                       to_listener, false, 0);
    auto datagram = pipe.Receive(MakeTestAddress("10.0.0.1", 7000));
    if (!datagram || datagram->bytes.size() < 5) Fail("no data datagram");
    std::memcpy(&id, datagram->bytes.data() + 1, 4);
    pipe.Send(datagram->from, MakeTestAddress("10.0.0.1", 7000), datagram->bytes);
    for (int i = 0; i < 20; ++i) Tick();
    if (Take(listener) != "x") Fail("no first message");
  }

  void Tick() {
    Clock().AdvanceMs(1);
    listener.Step();
    connector.Step();
    idle.Step();
  }

  // The bytes of the next packet, or an empty string.
  static std::string Take(RakNet::RakPeer& peer) {
    RakNet::Packet* packet = peer.Receive();
    if (packet == nullptr) return {};
    std::string bytes(reinterpret_cast<char*>(packet->data), packet->length);
    peer.DeallocatePacket(packet);
    return bytes;
  }

  DatagramPipe pipe{1};
  RakNet::RakPeer listener;
  RakNet::RakPeer connector;
  RakNet::RakPeer idle;
  RakNet::AddressOrGUID to_listener{RakNet::SystemAddress("10.0.0.1", 7000)};
  RakNet::AddressOrGUID to_connector{RakNet::SystemAddress("10.0.0.2", 40000)};
  std::uint32_t id = 0;
};

bool RoundTrip(World& world, RakNet::RakPeer& from, const RakNet::AddressOrGUID& to,
               RakNet::RakPeer& receiver, const std::string& text) {
  const char* piece = text.data();
  const int length = static_cast<int>(text.size());
  if (from.SendList(&piece, &length, 1, RakNet::MEDIUM_PRIORITY, RakNet::RELIABLE_ORDERED, 3, to,
                    false, 0) == 0) {
    return false;
  }
  for (int i = 0; i < 3000; ++i) {
    world.Tick();
    while (RakNet::Packet* packet = receiver.Receive()) {
      const std::string bytes(reinterpret_cast<char*>(packet->data), packet->length);
      receiver.DeallocatePacket(packet);
      if (bytes == text) return true;
      if (bytes.size() == 1) return false;  // a notice: the link ended
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World world;
  const Address listener_address = MakeTestAddress("10.0.0.1", 7000);
  const Address connector_address = MakeTestAddress("10.0.0.2", 40000);
  const Address idle_address = MakeTestAddress("10.0.0.3", 7000);
  const Address stranger = MakeTestAddress("10.0.0.9", 5555);
  bool forged = false;
  std::size_t offset = 0;
  while (offset + 2 <= size) {
    const std::uint8_t control = data[offset];
    std::size_t length = data[offset + 1];
    offset += 2;
    length = std::min(length, size - offset);
    std::vector<std::uint8_t> bytes(data + offset, data + offset + length);
    offset += length;
    const int route = control & 3;
    const Address& from = route == 0 ? connector_address : route == 1 ? listener_address : stranger;
    const Address& to = route == 1 ? connector_address : route == 3 ? idle_address : listener_address;
    if (route < 2 && bytes.size() >= 5) {
      std::uint32_t id;
      std::memcpy(&id, bytes.data() + 1, 4);
      if ((control & 4) == 0 && id == world.id) {
        id ^= 1;
        std::memcpy(bytes.data() + 1, &id, 4);
      }
      forged |= id == world.id;
    }
    world.pipe.Send(from, to, bytes);
    const int ms = control >> 3;
    if (ms == 0) {
      world.listener.Step();
      world.connector.Step();
      world.idle.Step();
    }
    for (int i = 0; i < ms; ++i) world.Tick();
  }
  // Whatever came, the link carries data both ways when nothing was forged.
  const bool there = RoundTrip(world, world.connector, world.to_listener, world.listener, "ping!");
  const bool back = RoundTrip(world, world.listener, world.to_connector, world.connector, "pong!");
  if (!forged && !(there && back)) Fail("the connection did not survive datagrams from outside");
  while (RakNet::Packet* packet = world.idle.Receive()) world.idle.DeallocatePacket(packet);
  return 0;
}
