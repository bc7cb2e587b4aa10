#pragma once
// Two (or more) session managers joined by an in-memory datagram pipe, driven
// on the test's thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datagram_test_util.h"
#include "net/datagram/session_manager.h"

namespace datagram_test {

using shunt::datagram::Session;
using shunt::datagram::SessionManager;

inline usl::string U(const std::string& text) { return usl::string(text.data(), text.size()); }

// One endpoint: a datagram layer on the pipe, its own registry, logger,
// metrics, manager and recorded callbacks.
struct Endpoint {
  Endpoint(DatagramPipe& pipe, Address address, SessionManager::Settings settings = {},
           std::size_t max_datagram_size = 1200)
      : pipe(pipe),
        layer(pipe, std::move(address), max_datagram_size),
        registry(layer, log.logger(), metrics),
        manager(std::make_unique<SessionManager>(std::move(settings), registry, layer, log.logger(),
                                                 metrics)) {
    manager->SetCallbacks(&callbacks);
  }

  // Hands every datagram queued for this endpoint to its manager.
  std::size_t Deliver() {
    std::size_t count = 0;
    while (auto datagram = pipe.Receive(layer.local())) {
      ++count;
      manager->OnDatagram(datagram->from,
                          DatagramBuffer(datagram->bytes.begin(), datagram->bytes.end()));
    }
    return count;
  }

  Session* Open(const Endpoint& server, std::uint8_t protocol, std::uint64_t timeout_ms = 5000,
                std::optional<usl::string> trusted = std::nullopt) {
    Session* session =
        manager->OpenClientSession(server.layer.local(), trusted, protocol, timeout_ms);
    manager->ActivateSession(session);
    return session;
  }

  std::uint64_t counter(const CounterAndRateHandle& handle) { return Counter(metrics, handle); }
  std::uint64_t gauge(const IntegerHandle& handle) { return Gauge(metrics, handle); }

  DatagramPipe& pipe;
  PipeDatagramLayer layer;
  test_support::LogCapture log;
  InternalMetrics metrics;
  shunt::datagram::SessionRegistry registry;
  RecordingCallbacks callbacks;
  std::unique_ptr<SessionManager> manager;
};

// Delivers and ticks the endpoints until nothing moves (or the round limit).
inline void RunAll(std::initializer_list<Endpoint*> endpoints, int rounds = 20) {
  for (int round = 0; round < rounds; ++round) {
    std::size_t moved = 0;
    for (Endpoint* endpoint : endpoints) moved += endpoint->Deliver();
    for (Endpoint* endpoint : endpoints) endpoint->manager->Tick();
    if (moved == 0) {
      bool pending = false;
      for (Endpoint* endpoint : endpoints)
        pending = pending || endpoint->pipe.Pending(endpoint->layer.local()) != 0;
      if (!pending) return;
    }
  }
}

inline SessionManager::Settings ServerSettings() {
  SessionManager::Settings settings;
  settings.certificate = U(Certificates().server_cert);
  settings.private_key = U(Certificates().server_key);
  return settings;
}

}  // namespace datagram_test
