// Feeds arbitrary datagrams to the receive path of datagram session managers:
// a manager with headers that accepts insecure and DTLS sessions and already
// has an established insecure session, the client manager of that session,
// and a headerless DTLS manager.
//
// Input: records of [control byte][length byte][length bytes]. Control bits
// 0-1 pick the sender address, bits 2-3 the receiving manager, bit 4 asks for
// a tick of every manager afterwards, bit 5 for delivering what the managers
// sent each other.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/datagram/session_manager.h"
#include "support/datagram_pipe.h"
#include "support/pipe_datagram_layer.h"

namespace {

using shunt::datagram::DatagramBuffer;
using shunt::datagram::SessionManager;
using shunt::datagram::SessionRegistry;
using shunt::netcore::Address;

class NoCallbacks : public SessionManager::Callbacks {
 public:
  void OnSessionEstablished(shunt::datagram::Session*) override {}
  void OnSessionClosed(shunt::datagram::Session* session,
                       const ErrorT<shunt::ErrorCode>&) override {
    if (manager != nullptr && session != nullptr) manager->ReleaseSession(session);
  }
  void OnSessionData(shunt::datagram::Session*, DatagramBuffer&) override {}
  void OnSessionRemoved(shunt::datagram::Session*) override {}
  void OnTick() override {}
  SessionManager* manager = nullptr;
};

struct Node {
  Node(DatagramPipe& pipe, logging::Logger& logger, Address address,
       SessionManager::Settings settings)
      : layer(pipe, std::move(address)),
        registry(layer, logger, metrics),
        manager(std::move(settings), registry, layer, logger, metrics) {
    callbacks.manager = &manager;
    manager.SetCallbacks(&callbacks);
    manager.SetAccepting(true, 60000);
  }
  void Deliver(DatagramPipe& pipe) {
    for (int i = 0; i < 64; ++i) {
      auto datagram = pipe.Receive(layer.local());
      if (!datagram) return;
      manager.OnDatagram(datagram->from,
                         DatagramBuffer(datagram->bytes.begin(), datagram->bytes.end()));
    }
  }

  PipeDatagramLayer layer;
  InternalMetrics metrics;
  SessionRegistry registry;
  NoCallbacks callbacks;
  SessionManager manager;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static logging::Logger logger;  // no sinks: nothing is formatted
  DatagramPipe pipe(size);
  const Address addresses[4] = {MakeTestAddress("10.0.0.1", 1000),
                                MakeTestAddress("10.0.0.2", 2000),
                                MakeTestAddress("10.0.0.3", 3000), MakeTestAddress("::1", 4000)};
  SessionManager::Settings limited;
  limited.max_sessions = 8;
  limited.max_new_sessions_per_second_per_peer = 50.0;
  Node client(pipe, logger, addresses[0], {});
  Node server(pipe, logger, addresses[1], limited);
  SessionManager::Settings headerless;
  headerless.headerless_security_protocol = shunt::datagram::kDtlsProtocol;
  Node raw(pipe, logger, addresses[2], headerless);

  auto* session = client.manager.OpenClientSession(addresses[1], std::nullopt,
                                                   shunt::datagram::kInsecureProtocol, 60000);
  client.manager.ActivateSession(session);
  for (int round = 0; round < 4; ++round) {
    client.manager.Tick();
    server.Deliver(pipe);
    client.Deliver(pipe);
  }

  Node* targets[4] = {&server, &client, &raw, &server};
  std::size_t offset = 0;
  while (offset + 2 <= size) {
    const std::uint8_t control = data[offset];
    const std::size_t length = std::min<std::size_t>(data[offset + 1], size - offset - 2);
    offset += 2;
    Node& target = *targets[(control >> 2) & 3];
    target.manager.OnDatagram(addresses[control & 3],
                              DatagramBuffer(data + offset, data + offset + length));
    offset += length;
    if (control & 0x10) {
      client.manager.Tick();
      server.manager.Tick();
      raw.manager.Tick();
    }
    if (control & 0x20) {
      server.Deliver(pipe);
      client.Deliver(pipe);
      raw.Deliver(pipe);
    }
  }
  return 0;
}
