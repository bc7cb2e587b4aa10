// Connection managers on their own network threads, sharing one registry,
// while other threads register server connections, connect, send and shut
// down, and the runtime's shutdown waits for the graceful exchanges.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "net/modular/connection/connection_manager_fixture.h"

namespace {

using namespace connection_test;

// Runs a side's deliveries and ticks on a thread of its own.
class NetworkThread {
 public:
  // Each network thread loops over delivery and a manager tick, yielding between passes, until
  // stop_ is set.
  explicit NetworkThread(DatagramSide& side)
      : thread_([this, &side] {
          while (!stop_.load()) {
            side.endpoint.Deliver();
            side.endpoint.manager->Tick();
            std::this_thread::yield();
          }
        }) {}
  // Setting the flag and joining means the side is no longer touched once the thread object is
  // destroyed.
  ~NetworkThread() {
    stop_.store(true);
    thread_.join();
  }

 private:
  // stop_ is declared before thread_, so it is initialized before the thread starts and reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Polls done every 1 ms on the steady clock. It returns false once timeout_ms has passed without
// done becoming true.
bool WaitFor(const std::function<bool()>& done, std::uint64_t timeout_ms = 20000) {
  const std::uint64_t end = SteadyNowMs() + timeout_ms;
  while (!done()) {
    if (SteadyNowMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(ThreadedConnectionManagers, ConnectSendAndShutDownFromOtherThreadsDuringTicks) {
  DatagramPipe pipe;
  auto registry_metrics = usl::MakeShared<InternalMetrics>();
  ServerConnectionRegistry registry(registry_metrics);
  const shunt::NegotiationLimits limits = TestLimits();
  DatagramSide client(pipe, MakeTestAddress("10.0.0.1", 1000), registry, nullptr);
  DatagramSide server_a(pipe, MakeTestAddress("10.0.0.2", 2000), registry, &limits);
  DatagramSide server_b(pipe, MakeTestAddress("10.0.0.3", 3000), registry, &limits);
  server_a.manager.SetAccepting(true, 10000);
  server_b.manager.SetAccepting(true, 10000);
  // Callbacks of every connection, both ends, made up front.
  constexpr int kPerThread = 6;
  // Two user threads each handle six connections, numbered 0 to 11.
  constexpr int kThreads = 2;
  // Every callback object exists before any thread starts. The vectors are never resized while
  // threads hold pointers into them.
  std::vector<std::unique_ptr<RecordingCallbacks>> client_events, server_events;
  for (int i = 0; i < kPerThread * kThreads; ++i) {
    client_events.push_back(std::make_unique<RecordingCallbacks>());
    server_events.push_back(std::make_unique<RecordingCallbacks>());
  }
  {
    // All three sides tick on their own threads for the whole block. The threads stop and join at
    // the closing brace, before the final checks.
    NetworkThread client_thread(client), a_thread(server_a), b_thread(server_b);
    std::vector<std::thread> users;
    for (int t = 0; t < kThreads; ++t) {
      users.emplace_back([&, t] {
        // Thread t takes indexes t × 6 to t × 6 + 5, so the two user threads never share a token
        // or a callback object.
        for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
          const std::string token = "token-" + std::to_string(i);
          auto server = registry.Register(ServerParameters(token), server_events[i].get(),
                                          server_a.log.shared_logger(),
                                          usl::MakeShared<InternalMetrics>(), {});
          // Even indexes connect to server_a and odd ones to server_b. That is why the final check
          // expects "connected 1" or "connected 2".
          DatagramSide& target = i % 2 == 0 ? server_a : server_b;
          auto connection = client.manager.Connect(
              target.endpoint.layer.local(), ConnectRequestFor(token), client_events[i].get(),
              client.log.shared_logger(), usl::MakeShared<InternalMetrics>(), {});
          // Every client end reports manager number 0, because the one client manager was created
          // first.
          ASSERT_TRUE(WaitFor([&] { return !client_events[i]->Events().empty(); }));
          EXPECT_EQ(client_events[i]->Events()[0], "connected 0");
          // Each connection sends one message, and the thread waits for the server end to report
          // it before reading it.
          connection->Send(Span("hello"), 0, false);
          ASSERT_TRUE(WaitFor([&] { return server_events[i]->messages.load() == 1; }));
          EXPECT_EQ(Text(server->PopReceived()), "hello");
          // Alternate which end shuts down.
          (i % 3 == 0 ? server : connection)
              ->RequestShutdown(ErrorT<shunt::ErrorCode>(shunt::ErrorCode::LOCAL_SHUTDOWN, "bye"));
        }
      });
    }
    // Shutdowns were only requested. The managers' WaitForShutdowns below waits up to 20000 for
    // the graceful exchanges to finish.
    for (std::thread& user : users) user.join();
    EXPECT_TRUE(client.manager.WaitForShutdowns(20000));
    EXPECT_TRUE(server_a.manager.WaitForShutdowns(20000));
    EXPECT_TRUE(server_b.manager.WaitForShutdowns(20000));
    // Each connection must end with exactly two events per side, connected then disconnected,
    // whichever end closed.
    for (int i = 0; i < kPerThread * kThreads; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(WaitFor([&] { return client_events[i]->Events().size() == 2; }));
      EXPECT_TRUE(WaitFor([&] { return server_events[i]->Events().size() == 2; }));
    }
  }
  // The network threads are joined by now, so these reads race with nothing.
  for (int i = 0; i < kPerThread * kThreads; ++i) {
    EXPECT_EQ(client_events[i]->Events().size(), 2u);
    EXPECT_EQ(server_events[i]->Events().size(), 2u);
    EXPECT_EQ(server_events[i]->Events()[0], i % 2 == 0 ? "connected 1" : "connected 2");
  }
  // Every token registered by the user threads must be gone from the shared registry.
  EXPECT_TRUE(registry.by_token.empty());
}

}  // namespace
