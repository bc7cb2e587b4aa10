// The runtimes under load: hundreds of TCP clients across the server's
// shards, and the largest messages over KCP through a lossy relay.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime_test_util.h"
#include "support/log_capture.h"
#include "support/lossy_udp_relay.h"

namespace runtime_test {
namespace {

// A state that callbacks on other threads change, with a wait for a
// condition on it bounded only to stop a hung test.
template <class State>
class Shared {
 public:
  void Change(const std::function<void(State&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(state_);
    changed_.notify_all();
  }
  bool WaitUntil(const std::function<bool(const State&)>& done, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return done(state_); });
  }
  State Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_{};
};

// Raises the soft descriptor limit to at least `wanted`; false when the hard
// limit is below it.
bool AllowDescriptors(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

struct Totals {
  std::size_t connected = 0;
  std::size_t messages = 0;
  std::size_t out_of_order = 0;
  std::vector<std::string> failures;
};

// The server's side of one client: counts its messages and checks they come
// in the order sent.
class CountingServerSide : public shunt::connection::ConnectionManager::Callbacks {
 public:
  CountingServerSide(Shared<Totals>& totals, std::size_t client) : totals_(totals), client_(client) {}
  void OnConnected(const shunt::InitialConfiguration&, std::uint64_t) override {
    totals_.Change([](Totals& t) { ++t.connected; });
  }
  void OnConnectFailed(const ErrorT<shunt::ErrorCode>& reason) override {
    totals_.Change([&](Totals& t) { t.failures.push_back("server: " + Describe(reason)); });
  }
  void OnMessages() override {
    while (auto message = link->PopReceived()) {
      const std::string text(message->begin(), message->end());
      const bool in_order = text == Expected(client_, next_++);
      totals_.Change([&](Totals& t) {
        ++t.messages;
        t.out_of_order += !in_order;
      });
    }
  }
  void OnDisconnected(const ErrorT<shunt::ErrorCode>&) override {}

  static std::string Expected(std::size_t client, std::size_t index) {
    return "client " + std::to_string(client) + " message " + std::to_string(index);
  }

  std::shared_ptr<shunt::connection::ConnectionImpl> link;

 private:
  Shared<Totals>& totals_;
  std::size_t client_;
  std::size_t next_ = 0;  // the dispatcher's alone
};

// More clients than half a poll set holds, all on one worker-side TCP shard
// and spread over four server shards: every client connects and every
// message arrives, both ways.
TEST(RuntimeLoadTest, FiveHundredTwentyTcpClientsOverFourShardsAllDeliver) {
  constexpr std::size_t kClients = 520;
  constexpr std::size_t kMessages = 10;
  // Both ends of every stream with their wake-up signals, and the rest.
  ASSERT_TRUE(AllowDescriptors(4 * kClients + 512)) << "descriptor limit too low";

  test_support::LogCapture server_log;
  test_support::LogCapture worker_log;
  Shared<Totals> server_totals;
  Shared<Totals> worker_totals;
  std::vector<std::unique_ptr<CountingServerSide>> server_sides;  // outlive the server runtime
  ConnectionManagerSettings server_settings = ServerRuntimeSettings();
  server_settings.tcp_thread_count = 8;  // a network thread and a dispatcher per shard
  std::optional<shunt::ConnectionManager> server = StartServer(server_log, server_settings);
  ASSERT_TRUE(server);
  ASSERT_EQ(server->impl().tcp_shard_count(), 4u);
  for (std::size_t i = 0; i < kClients; ++i) {
    server_sides.push_back(std::make_unique<CountingServerSide>(server_totals, i));
    server_sides.back()->link = server->impl().RegisterServerConnection(
        connection_test::ServerParameters("client " + std::to_string(i), 120000),
        server_sides.back().get(), server_log.shared_logger(), {});
  }

  // One worker-side runtime, one TCP shard: the clients cost no thread each.
  auto worker = shunt::ConnectionManager::Create(WorkerSettings(true), worker_log.shared_logger());
  ASSERT_TRUE(worker) << Describe(worker.Error());
  std::mutex connections_mutex;
  std::vector<shunt::Connection> connections(kClients);
  // In batches, so that a loaded machine does not time handshakes out.
  constexpr std::size_t kBatch = 65;
  for (std::size_t first = 0; first < kClients; first += kBatch) {
    for (std::size_t i = first; i < first + kBatch && i < kClients; ++i) {
      shunt::detail::MessageCallbacks callbacks;
      callbacks.on_message = [&, i](shunt::detail::MessageBytes&& bytes) {
        const bool expected =
            std::string(bytes.begin(), bytes.end()) == "to client " + std::to_string(i);
        worker_totals.Change([&](Totals& t) {
          ++t.messages;
          t.out_of_order += !expected;
        });
      };
      auto pending = worker.Value().Connect(
          "127.0.0.1", server->impl().udp_port(),
          connection_test::ConnectRequestFor("client " + std::to_string(i), true),
          worker_log.shared_logger(), std::move(callbacks), {});
      pending.SetCallback([&, i](Result<shunt::Connection, shunt::ErrorCode> result) {
        if (!result) {
          worker_totals.Change([&](Totals& t) { t.failures.push_back(Describe(result.Error())); });
          return;
        }
        {
          std::lock_guard<std::mutex> lock(connections_mutex);
          connections[i] = std::move(result).Value();
        }
        worker_totals.Change([](Totals& t) { ++t.connected; });
      });
    }
    const std::size_t want = std::min(first + kBatch, kClients);
    ASSERT_TRUE(worker_totals.WaitUntil(
        [&](const Totals& t) { return t.connected == want || !t.failures.empty(); },
        std::chrono::seconds(60)));
    ASSERT_EQ(worker_totals.Get().failures, std::vector<std::string>{});
  }
  ASSERT_TRUE(server_totals.WaitUntil([&](const Totals& t) { return t.connected == kClients; },
                                      std::chrono::seconds(60)));

  {
    std::lock_guard<std::mutex> lock(connections_mutex);
    for (std::size_t i = 0; i < kClients; ++i) {
      for (std::size_t m = 0; m < kMessages; ++m) {
        connections[i].Send(Bytes(CountingServerSide::Expected(i, m)), m, true);
      }
      connections[i].Flush();
    }
  }
  for (std::size_t i = 0; i < kClients; ++i) {
    server_sides[i]->link->Send(Bytes("to client " + std::to_string(i)), 0, true);
    server_sides[i]->link->Flush();
  }
  EXPECT_TRUE(server_totals.WaitUntil(
      [&](const Totals& t) { return t.messages == kClients * kMessages; }, std::chrono::seconds(120)))
      << server_totals.Get().messages << " of " << kClients * kMessages;
  EXPECT_TRUE(worker_totals.WaitUntil([&](const Totals& t) { return t.messages == kClients; },
                                      std::chrono::seconds(120)))
      << worker_totals.Get().messages << " of " << kClients;
  EXPECT_EQ(server_totals.Get().out_of_order, 0u);
  EXPECT_EQ(worker_totals.Get().out_of_order, 0u);
  EXPECT_EQ(server_totals.Get().failures, std::vector<std::string>{});
  EXPECT_FALSE(server_log.Contains("TCP socket poll failed"));
  EXPECT_FALSE(worker_log.Contains("TCP socket poll failed"));
  EXPECT_FALSE(server_log.Contains("full ("));

  std::lock_guard<std::mutex> lock(connections_mutex);
  for (auto& connection : connections) connection = shunt::Connection();
}

// The largest message the server admits, once each way over KCP through the
// seeded lossy relay, without loss and with 5% of the datagrams lost. The
// bound only stops a hung run; the messages arrive in seconds.
TEST(RuntimeLoadTest, SixteenMebibytesEachWayOverKcpThroughALossyRelay) {
  constexpr std::size_t kSize = 16 << 20;
  const std::string up = [] {
    std::string text(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) text[i] = static_cast<char>((i * 7 + i / 4093) & 0xff);
    return text;
  }();
  const std::string down(up.rbegin(), up.rend());
  for (const double loss : {0.0, 0.05}) {
    SCOPED_TRACE("loss " + std::to_string(loss));
    test_support::LogCapture server_log;
    test_support::LogCapture worker_log;
    ServerSide server_side;  // outlives the server runtime, which calls it
    shunt::ServerSettings server_only = Server();
    server_only.negotiation_limits.max_message_size_bytes = kSize;
    ConnectionManagerSettings server_settings = ServerRuntimeSettings();
    server_settings.tcp_thread_count = 0;
    std::optional<shunt::ConnectionManager> server =
        StartServer(server_log, server_settings, server_only);
    ASSERT_TRUE(server);
    server_side.AwaitClient(*server, "large", server_log);
    LossyUdpRelay relay(server->impl().udp_port(), 34, DatagramPipe::Faults{loss, 0, 0});
    ASSERT_NE(relay.port(), 0);

    auto worker =
        shunt::ConnectionManager::Create(WorkerSettings(false), worker_log.shared_logger());
    ASSERT_TRUE(worker) << Describe(worker.Error());
    EventLog worker_events;
    Shared<std::optional<std::string>> received;
    shunt::detail::MessageCallbacks callbacks;
    callbacks.on_message = [&](shunt::detail::MessageBytes&& bytes) {
      std::string text(bytes.begin(), bytes.end());
      received.Change([&](std::optional<std::string>& r) { r = std::move(text); });
    };
    std::mutex connection_mutex;
    shunt::Connection connection;
    auto pending = worker.Value().Connect("127.0.0.1", relay.port(),
                                          connection_test::ConnectRequestFor("large"),
                                          worker_log.shared_logger(), std::move(callbacks), {});
    pending.SetCallback([&](Result<shunt::Connection, shunt::ErrorCode> result) {
      const std::string event = result ? "connected" : "failed " + Describe(result.Error());
      if (result) {
        std::lock_guard<std::mutex> lock(connection_mutex);
        connection = std::move(result).Value();
      }
      worker_events.Add(event);
    });
    ASSERT_EQ(worker_events.WaitFor(1), std::vector<std::string>{"connected"});
    ASSERT_EQ(server_side.log.WaitFor(1), std::vector<std::string>{"connected"});

    const auto start = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(connection_mutex);
      connection.Send(Bytes(up), 0, true);
      connection.Flush();
    }
    server_side.link->Send(Bytes(down), 0, true);
    server_side.link->Flush();
    EXPECT_TRUE(received.WaitUntil([](const std::optional<std::string>& r) { return r.has_value(); },
                                   std::chrono::seconds(300)));
    EXPECT_TRUE(received.Get() == down);
    // The server's log waits 10 s at a time.
    std::vector<std::string> got;
    const auto bound = start + std::chrono::seconds(300);
    while ((got = server_side.log.WaitFor(2)).size() < 2 && std::chrono::steady_clock::now() < bound) {
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "message " + Summary(up));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("seconds_at_loss_" + std::to_string(static_cast<int>(loss * 100)),
                   static_cast<int>(seconds.count()));
    if (loss > 0) {
      EXPECT_GT(relay.dropped(), 0u);
    }

    std::lock_guard<std::mutex> lock(connection_mutex);
    connection = shunt::Connection();
  }
}

}  // namespace
}  // namespace runtime_test
