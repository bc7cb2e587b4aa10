// Two session managers over an in-memory pipe that loses, duplicates and
// reorders 5% of the datagrams each. Sessions still establish, and every
// payload that a security layer accepts reaches its owner exactly once.
// Bounded by a wall-clock budget and a fixed number of sessions and payloads.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "manager_fixture.h"

namespace datagram_test {
namespace {

using shunt::datagram::kDtlsProtocol;
using shunt::datagram::kInsecureProtocol;
using namespace std::chrono_literals;

constexpr int kSessionsPerProtocol = 8;
constexpr int kPayloadsPerSession = 50;

void Step(Endpoint& a, Endpoint& b) {
  a.Deliver();
  b.Deliver();
  a.manager->Tick();
  b.manager->Tick();
}

class LossyPipe : public testing::TestWithParam<std::uint64_t> {};

TEST_P(LossyPipe, SessionsEstablishAndPayloadsArriveAtMostOnce) {
  DatagramPipe pipe(GetParam(), DatagramPipe::Faults{0.05, 0.05, 0.05});
  Endpoint client(pipe, MakeTestAddress("10.0.0.1", 1000));
  Endpoint server(pipe, MakeTestAddress("10.0.0.2", 2000), ServerSettings());
  server.manager->SetAccepting(true, 30000);
  // The server echoes each payload it receives.
  server.callbacks.on_data = [&server](Session* session, const std::string& bytes) {
    server.manager->Send(session, Bytes("echo " + bytes));
  };

  std::vector<Session*> sessions;
  for (int i = 0; i < kSessionsPerProtocol; ++i) {
    sessions.push_back(client.Open(server, kInsecureProtocol, 30000));
    sessions.push_back(client.Open(server, kDtlsProtocol, 30000, U(Certificates().server_cert)));
  }

  const auto budget = std::chrono::steady_clock::now() + 40s;
  while (client.callbacks.established().size() + client.callbacks.closed().size() <
             sessions.size() &&
         std::chrono::steady_clock::now() < budget) {
    Step(client, server);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(client.callbacks.established().size(), sessions.size())
      << "failed: " << client.callbacks.closed().size();
  EXPECT_TRUE(client.callbacks.closed().empty());

  std::map<std::string, int> sent;
  for (int m = 0; m < kPayloadsPerSession; ++m) {
    for (std::size_t s = 0; s < sessions.size(); ++s) {
      const std::string payload = std::to_string(sessions[s]->id) + "/" + std::to_string(m);
      client.manager->Send(sessions[s], Bytes(payload));
      sent[payload] = 0;
    }
    Step(client, server);
  }
  for (int i = 0; i < 200 && std::chrono::steady_clock::now() < budget; ++i) {
    Step(client, server);
    std::this_thread::sleep_for(1ms);
  }

  // At the server: each delivered payload is one that was sent, once, on the
  // session that sent it.
  std::map<std::string, int> at_server;
  for (const auto& data : server.callbacks.data()) {
    ASSERT_TRUE(sent.contains(data.bytes)) << data.bytes;
    EXPECT_EQ(data.bytes.rfind(std::to_string(data.session->id) + "/", 0), 0u);
    EXPECT_EQ(++at_server[data.bytes], 1) << "delivered twice: " << data.bytes;
  }
  std::map<std::string, int> at_client;
  for (const auto& data : client.callbacks.data()) {
    ASSERT_EQ(data.bytes.rfind("echo ", 0), 0u);
    ASSERT_TRUE(at_server.contains(data.bytes.substr(5))) << data.bytes;
    EXPECT_EQ(++at_client[data.bytes], 1) << "delivered twice: " << data.bytes;
  }
  // With 5% loss most payloads make it (a loose bound; the point is above).
  EXPECT_GT(at_server.size(), sent.size() * 8 / 10);
  EXPECT_GT(at_client.size(), at_server.size() * 8 / 10);
  EXPECT_GT(pipe.dropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LossyPipe, testing::Values(20240531u, 7u, 99991u));

}  // namespace
}  // namespace datagram_test
