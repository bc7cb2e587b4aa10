// Feeds arbitrary datagrams to the receive path of datagram session managers
// and checks, after each input, that the established DTLS sessions still carry
// data both ways: no datagram from anyone without the keys may break them.
//
// The managers: a server with headers that accepts insecure and DTLS
// sessions, the client manager that has one established session of each kind
// with it, a headerless DTLS server and the headerless client of its one
// established session. They are made once per process (see World).
//
// Input: records of [control byte][length byte][length bytes]. Control bits
// 0-1 pick the sender address (client, server, headerless client, a
// stranger), bits 2-3 the receiving manager (server, client, headerless
// server, headerless client), bit 4 asks for a tick of every manager
// afterwards, bit 5 for delivering what the managers sent each other (a
// record that would reach a manager from its own address is skipped). After
// the input, both DTLS pairs must still carry data both ways.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/datagram/session_manager.h"
#include "support/datagram_pipe.h"
#include "support/pipe_datagram_layer.h"
#include "support/self_signed.h"

namespace {

using shunt::datagram::DatagramBuffer;
using shunt::datagram::Session;
using shunt::datagram::SessionManager;
using shunt::datagram::SessionRegistry;
using shunt::netcore::Address;

// Remembers the sessions that became established and the last payload of
// each; releases a session that fails.
class Recorder : public SessionManager::Callbacks {
 public:
  void OnSessionEstablished(Session* session) override { established.push_back(session); }
  void OnSessionClosed(Session* session, const ErrorT<shunt::ErrorCode>&) override {
    if (manager != nullptr && session != nullptr) manager->ReleaseSession(session);
  }
  void OnSessionData(Session* session, DatagramBuffer& payload) override {
    last_session = session;
    last_payload.assign(payload.begin(), payload.end());
  }
  void OnSessionRemoved(Session*) override {}
  void OnTick() override {}

  SessionManager* manager = nullptr;
  std::vector<Session*> established;
  Session* last_session = nullptr;
  std::string last_payload;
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
  Recorder callbacks;
  SessionManager manager;
};

// One established DTLS session seen from both of its managers.
struct Pair {
  Node* client_node;
  Session* client;
  Node* server_node;
  Session* server;
};

void Exchange(DatagramPipe& pipe, std::initializer_list<Node*> nodes, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    for (Node* node : nodes) node->Deliver(pipe);
  }
}

// True when a payload sent on `from` reaches `to`. A truncation reset costs
// the datagram that provoked it, so a payload may be sent again.
bool Carries(DatagramPipe& pipe, std::initializer_list<Node*> nodes, Node& from_node, Session* from,
             Node& to_node, Session* to) {
  static std::uint64_t probe = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string text = "probe " + std::to_string(++probe);
    from_node.manager.Send(from, DatagramBuffer(text.begin(), text.end()));
    Exchange(pipe, nodes, 3);
    if (to_node.callbacks.last_session == to && to_node.callbacks.last_payload == text) return true;
  }
  return false;
}

void CheckCarries(DatagramPipe& pipe, std::initializer_list<Node*> nodes, const Pair& pair,
                  const char* name) {
  if (Carries(pipe, nodes, *pair.client_node, pair.client, *pair.server_node, pair.server) &&
      Carries(pipe, nodes, *pair.server_node, pair.server, *pair.client_node, pair.client)) {
    return;
  }
  std::fprintf(stderr, "the established %s DTLS pair no longer carries data\n", name);
  std::abort();
}

// The four managers and their established pairs, made once per process: the
// handshakes cost far more than an input. Inputs only add datagrams, and
// every input ends with the pairs carrying data, so the next one finds them
// as the first did.
struct World {
  World()
      : client(pipe, logger, addresses[0], {}),
        server(pipe, logger, addresses[1], ServerSettings(false)),
        raw(pipe, logger, MakeTestAddress("10.0.0.3", 3000), ServerSettings(true)),
        raw_client(pipe, logger, addresses[2], HeaderlessClient()) {
    const auto& credentials = test_support::SelfSigned();
    const auto everyone = {&client, &server, &raw, &raw_client};
    for (std::uint8_t protocol :
         {shunt::datagram::kInsecureProtocol, shunt::datagram::kDtlsProtocol}) {
      Session* session =
          client.manager.OpenClientSession(addresses[1], credentials.certificate, protocol, 60000);
      client.manager.ActivateSession(session);
    }
    Session* raw_session = raw_client.manager.OpenClientSession(
        raw.layer.local(), credentials.certificate, shunt::datagram::kDtlsProtocol, 60000);
    raw_client.manager.ActivateSession(raw_session);
    for (int round = 0; round < 8; ++round) {
      for (Node* node : everyone) node->manager.Tick();
      Exchange(pipe, everyone, 1);
    }
    for (Session* session : client.callbacks.established) {
      if (session->security_protocol == shunt::datagram::kDtlsProtocol)
        pairs[0] = {&client, session, &server, nullptr};
    }
    for (Session* session : server.callbacks.established) {
      if (session->security_protocol == shunt::datagram::kDtlsProtocol) pairs[0].server = session;
    }
    if (!raw_client.callbacks.established.empty() && !raw.callbacks.established.empty()) {
      pairs[1] = {&raw_client, raw_session, &raw, raw.callbacks.established.front()};
    }
    if (pairs[0].client == nullptr || pairs[0].server == nullptr || pairs[1].server == nullptr) {
      std::fprintf(stderr, "the DTLS pairs did not establish\n");
      std::abort();
    }
  }

  static SessionManager::Settings ServerSettings(bool headerless) {
    const auto& credentials = test_support::SelfSigned();
    SessionManager::Settings settings;
    settings.certificate = credentials.certificate;
    settings.private_key = credentials.key;
    settings.max_sessions = 8;
    settings.max_new_sessions_per_second_per_peer = 50.0;
    if (headerless) settings.headerless_security_protocol = shunt::datagram::kDtlsProtocol;
    return settings;
  }
  static SessionManager::Settings HeaderlessClient() {
    SessionManager::Settings settings;
    settings.headerless_security_protocol = shunt::datagram::kDtlsProtocol;
    return settings;
  }

  logging::Logger logger;  // no sinks: nothing is formatted
  DatagramPipe pipe;
  const Address addresses[4] = {MakeTestAddress("10.0.0.1", 1000), MakeTestAddress("10.0.0.2", 2000),
                                MakeTestAddress("10.0.0.4", 4000), MakeTestAddress("::1", 5000)};
  Node client;
  Node server;
  Node raw;
  Node raw_client;
  Pair pairs[2] = {};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* const world = new World;  // lives to process exit
  DatagramPipe& pipe = world->pipe;
  const auto everyone = {&world->client, &world->server, &world->raw, &world->raw_client};
  Node* targets[4] = {&world->server, &world->client, &world->raw, &world->raw_client};
  std::size_t offset = 0;
  while (offset + 2 <= size) {
    const std::uint8_t control = data[offset];
    const std::size_t length = std::min<std::size_t>(data[offset + 1], size - offset - 2);
    offset += 2;
    Node& target = *targets[(control >> 2) & 3];
    const Address& sender = world->addresses[control & 3];
    // A network does not hand a socket datagrams from its own address: one
    // that seemed to come from the receiver itself would have it answer
    // itself, and an established insecure server answers every handshake.
    if (!(sender == target.layer.local())) {
      target.manager.OnDatagram(sender, DatagramBuffer(data + offset, data + offset + length));
    }
    offset += length;
    if (control & 0x10) {
      for (Node* node : everyone) node->manager.Tick();
    }
    if (control & 0x20) Exchange(pipe, everyone, 1);
  }
  // A pair that a datagram broke stays broken: one check at the end finds it.
  CheckCarries(pipe, everyone, world->pairs[0], "header");
  CheckCarries(pipe, everyone, world->pairs[1], "headerless");
  // What went to the stranger is never read: dropped, so that the pipe holds
  // nothing from one input to the next.
  while (pipe.Receive(world->addresses[3])) {
  }
  return 0;
}
