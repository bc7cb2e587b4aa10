// Shards on their own threads while other threads send: the shard thread
// polls and delivers, senders frame and write, and frames stay whole.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "net/datagram/datagram_test_util.h"
#include "net/modular/connection/shard_fixture.h"
#include "net/modular/connection/tcp_listener.h"

namespace shunt::connection {
namespace {

using namespace shard_test;
using loopback::AddressFamily;

// The parameter selects TLS or an insecure connection; the instantiation names the cases Tls and
// Insecure.
class TcpShardThreads : public testing::TestWithParam<bool> {};

TEST_P(TcpShardThreads, SendersOnOtherThreadsProduceWholeMessages) {
  const bool tls = GetParam();
  InternalMetrics metrics;
  RecordedShard client(metrics);
  RecordedShard server(metrics);
  // The listener is given the server shard, and the test checks that shard's recorded events.
  TcpShard* shards[] = {&server.shard};
  test_support::LogCapture log;
  TcpListenerSettings settings;
  settings.certificate = datagram_test::Certificates().server_cert;
  settings.private_key = datagram_test::Certificates().server_key;
  auto listener = TcpShardListener::Create(settings, loopback::LoopbackAddress(AddressFamily::IPv4, 0),
                                           shards, log.logger(), metrics, kUnlimitedMessageSize);
  ASSERT_TRUE(listener);

  // Two sender threads each send 300 messages of one size, 2000 or 30000 bytes, so the server must
  // see 600 data events.
  constexpr int kPerThread = 300;
  const std::string a(2000, 'a');
  const std::string b(30000, 'b');
  std::atomic<bool> stop{false};
  std::atomic<int> received{0};
  // Only this thread ticks the listener and the server shard. It publishes the event count through
  // an atomic so the main thread can wait on it without touching the event list.
  std::thread server_thread([&] {
    while (!stop.load()) {
      listener.Value()->Tick(0, true);
      server.Tick();
      received.store(static_cast<int>(server.callbacks.events.size()));
    }
  });

  TcpConnectSettings connect;
  connect.security_layer = tls ? TcpSecurityLayer::kTls : TcpSecurityLayer::kInsecure;
  connect.trusted_certificate = datagram_test::Certificates().server_cert;
  connect.multiplex_level = 2;
  connect.timeout_ms = 10000;
  TcpShardConnection* connection =
      client.shard.Connect(ListeningAddress(log, AddressFamily::IPv4), connect);
  connection->Activate();
  std::atomic<bool> established{false};
  // The client shard is likewise ticked only here, while Send is called from the sender threads.
  std::thread client_thread([&] {
    while (!stop.load()) {
      client.Tick();
      if (!client.callbacks.established.empty()) established.store(true);
    }
  });
  // Generous bounds: they only stop a hung test on a loaded machine.
  const std::uint64_t wait_end = SteadyNowMs() + 240000;
  while (!established.load() && SteadyNowMs() < wait_end) std::this_thread::yield();
  ASSERT_TRUE(established.load());

  auto sender = [&](const std::string& text) {
    for (int i = 0; i < kPerThread; ++i) {
      ByteBuffer payload(text.begin(), text.end());
      // Both senders use slot 0, so their frames share one stream and must not interleave.
      connection->Send(payload, 0);
    }
  };
  std::thread first(sender, std::cref(a));
  std::thread second(sender, std::cref(b));
  first.join();
  second.join();
  const std::uint64_t end = SteadyNowMs() + 240000;
  while (received.load() < 1 + 2 * kPerThread && SteadyNowMs() < end) std::this_thread::yield();
  stop = true;
  server_thread.join();
  client_thread.join();

  // The event list is read only after both polling threads have joined.
  ASSERT_EQ(server.callbacks.events.size(), 1u + 2 * kPerThread);
  int as = 0;
  for (std::size_t i = 1; i < server.callbacks.events.size(); ++i) {
    const std::string& event = server.callbacks.events[i].text;
    // Every data event must be a whole a or b message; a frame that the other sender's bytes had
    // cut into would fail here.
    ASSERT_TRUE(event == "data 0: " + a || event == "data 0: " + b) << event.substr(0, 20);
    as += event == "data 0: " + a;
  }
  // Exactly 300 a messages shows that none were lost, merged or counted as b.
  EXPECT_EQ(as, kPerThread);
  connection->Release();
}

INSTANTIATE_TEST_SUITE_P(Security, TcpShardThreads, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Tls" : "Insecure");
                         });

}  // namespace
}  // namespace shunt::connection
