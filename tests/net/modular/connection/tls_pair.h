#pragma once
// A TLS client stream and server stream over one loopback TCP pair, both in
// one stream set, for the TLS tests: the sessions, and a pump that polls and
// runs handshake steps.

#include <gtest/gtest.h>

#include <string>

#include "foundation/clock.h"
#include "net/core/loopback.h"
#include "net/modular/connection/tcp_tls.h"

namespace shunt::connection::tls_test {

struct TlsPair {
  TlsPair(InternalMetrics& metrics, const std::string& trusted, const std::string& certificate,
          const std::string& key) {
    loopback::TcpPair pair = loopback::ConnectedPair(loopback::AddressFamily::IPv4);
    client.stream = set.Add(usl::MakeUnique<TcpStream>(std::move(pair.client), metrics));
    server.stream = set.Add(usl::MakeUnique<TcpStream>(std::move(pair.server), metrics));
    client.stream->SetReading(true);
    server.stream->SetReading(true);
    auto client_context = CreateClientTlsContext(trusted);
    auto server_context = CreateServerTlsContext(certificate, key);
    EXPECT_TRUE(client_context && server_context);
    client.tls = std::move(CreateTlsSessions(client_context.Value().get(), false, 1).Value()[0]);
    server.tls = std::move(CreateTlsSessions(server_context.Value().get(), true, 1).Value()[0]);
    for (TcpStreamSlot* slot : {&client, &server}) {
      slot->tls_mutex = usl::MakeUnique<std::mutex>();
      slot->plaintext.emplace();
    }
  }

  // Runs handshake steps on both sides until both finish, one fails, or two
  // seconds pass; the failure of a side lands in its error.
  bool Handshake() {
    bool client_done = false, server_done = false;
    const std::uint64_t end = SteadyNowMs() + 2000;
    while (SteadyNowMs() < end) {
      auto c = TlsHandshakeStep(*client.stream, client.tls.get());
      if (!c) client_error = c.Error();
      auto s = TlsHandshakeStep(*server.stream, server.tls.get());
      if (!s) server_error = s.Error();
      if (!c || !s) return false;
      client_done = c.Value();
      server_done = s.Value();
      if (client_done && server_done) return true;
      (void)set.Poll(1);
    }
    return false;
  }

  TcpStreamSet set;
  TcpStreamSlot client, server;
  std::optional<TransportError> client_error, server_error;
};

}  // namespace shunt::connection::tls_test
