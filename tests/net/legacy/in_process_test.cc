/*
 * Exercises the InProcess transport, which pairs a listener and a connector on a loopback port
 * inside one process and carries messages between them. The tests cover the rendezvous rules:
 * refused connects, port reuse, level mismatch, accept time-outs and state checks. They also cover
 * send order, queue capacity, half and full shutdown, how long a connection outlives a destroyed
 * side, and the log lines each call writes. Every test takes a fresh port from g_next_port so that
 * no two tests meet on one port. Pair performs the usual Listen, Connect, Accept order.
 */
#include "net/legacy/transport/in_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/core/loopback.h"
#include "support/log_capture.h"

namespace shunt::transport {
namespace {

// Atomic so that ports drawn from different threads stay distinct; each draw consumes a port that
// is never reused.
std::atomic<std::uint16_t> g_next_port{100};

netcore::Address PortAddress(std::uint16_t port) {
  return loopback::LoopbackAddress(netcore::AddressFamily::IPv4, port);
}

// Every transport shares the capture's logger, so one LogCapture sees the lines of both sides.
// Level must match between peers or Connect fails, as RendezvousCases shows.
std::unique_ptr<InProcess> Make(test_support::LogCapture& log, std::uint8_t level = 1,
                                std::uint64_t capacity = 1024) {
  return std::make_unique<InProcess>(InProcessSettings{level, capacity}, log.shared_logger());
}

// Works for both TransportResult and ReceiveResult; the message must match in full, not as a
// substring.
void ExpectError(const auto& result, ErrorCode code, const std::string& message) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.Error().code, code);
  EXPECT_EQ(std::string(result.Error().message), message);
}

TransportResult SendText(Transport& transport, const std::string& text, std::size_t channel = 0) {
  return transport.Send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), channel);
}

// Turns a failure into "error: " plus its message, so one string comparison checks both data and
// errors. It also requires stream 0 on every message, since InProcess ignores channels.
std::string ReceiveText(Transport& transport) {
  ReceiveResult received = transport.Receive();
  if (!received) return "error: " + std::string(received.Error().message);
  EXPECT_EQ(received.Value().stream, 0u);
  return std::string(received.Value().data.begin(), received.Value().data.end());
}

// Members are declared so that log and port are ready before the transports are built, and on
// destruction connector and listener go before log.
struct Pair {
  test_support::LogCapture log;
  std::uint16_t port = g_next_port++;
  std::unique_ptr<InProcess> listener;
  std::unique_ptr<InProcess> connector;

  // Connect with time-out 0 succeeds because the listener is already in place, and Accept(0) then
  // finds that connector without waiting.
  explicit Pair(std::uint64_t listener_capacity = 1024, std::uint64_t connector_capacity = 1024)
      : listener(Make(log, 1, listener_capacity)), connector(Make(log, 1, connector_capacity)) {
    EXPECT_TRUE(listener->Listen(PortAddress(port)));
    EXPECT_TRUE(connector->Connect(PortAddress(port), 0));
    EXPECT_TRUE(listener->Accept(0));
  }
};

// Sends take turns between two threads (never overlapping, as a connection's
// sends and its migration thread's end markers): the receiver sees them in
// the order they were made.
TEST(InProcessTest, SendsFromTakingTurnsThreadsArriveInTheirOrder) {
  Pair pair;
  constexpr int kMessages = 2000;
  std::mutex mutex;
  std::condition_variable turn_changed;
  int next = 0;
  // Thread i may send only when next equals i, and it sends while holding the mutex, so sends
  // alternate and never overlap. The receiver must therefore see 0 to 1999 in order.
  auto take_turns = [&](int parity) {
    for (int i = parity; i < kMessages; i += 2) {
      std::unique_lock lock(mutex);
      turn_changed.wait(lock, [&] { return next == i; });
      EXPECT_TRUE(SendText(*pair.connector, std::to_string(i)));
      ++next;
      turn_changed.notify_all();
    }
  };
  std::thread even(take_turns, 0);
  std::thread odd(take_turns, 1);
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(ReceiveText(*pair.listener), std::to_string(i));
  even.join();
  odd.join();
}

TEST(InProcessTest, RendezvousCases) {
  test_support::LogCapture log;
  {
    SCOPED_TRACE("a connect to a port nobody listens on is refused at once, then pairs later");
    const std::uint16_t port = g_next_port++;
    auto connector = Make(log);
    const auto start = std::chrono::steady_clock::now();
    // The refusal must come well under the 20 s bound despite a 60000 ms time-out, so Connect does
    // not wait for a listener. The same object may then connect again once one appears.
    ExpectError(connector->Connect(PortAddress(port), 60000), ErrorCode::REMOTE_SHUTDOWN,
                "in-process connection rejected");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    auto listener = Make(log);
    ASSERT_TRUE(listener->Listen(PortAddress(port)));
    ASSERT_TRUE(connector->Connect(PortAddress(port), 0));
    ASSERT_TRUE(listener->Accept(0));
  }
  {
    SCOPED_TRACE("a second listener is refused until a connector attaches to the first");
    const std::uint16_t port = g_next_port++;
    auto first = Make(log);
    auto second = Make(log);
    ASSERT_TRUE(first->Listen(PortAddress(port)));
    ExpectError(second->Listen(PortAddress(port)), ErrorCode::TRANSPORT,
                "in-process port already in use");
    auto connector = Make(log);
    ASSERT_TRUE(connector->Connect(PortAddress(port), 0));
    // Once a connector has attached, the port takes a new listener even though the first has not
    // yet accepted. Each listener then receives only its own connector's message.
    ASSERT_TRUE(second->Listen(PortAddress(port)));
    auto next_connector = Make(log);
    ASSERT_TRUE(next_connector->Connect(PortAddress(port), 0));
    ASSERT_TRUE(second->Accept(0));
    ASSERT_TRUE(first->Accept(0));
    ASSERT_TRUE(SendText(*next_connector, "to second"));
    ASSERT_TRUE(SendText(*connector, "to first"));
    EXPECT_EQ(ReceiveText(*second), "to second");
    EXPECT_EQ(ReceiveText(*first), "to first");
  }
  {
    SCOPED_TRACE("a level mismatch leaves the listener free");
    const std::uint16_t port = g_next_port++;
    auto listener = Make(log, 1);
    ASSERT_TRUE(listener->Listen(PortAddress(port)));
    auto wrong = Make(log, 2);
    // The mismatch fails with TRANSPORT, and the listener still accepts the next connector of the
    // right level.
    ExpectError(wrong->Connect(PortAddress(port), 0), ErrorCode::TRANSPORT,
                "in-process multiplex level does not match peer");
    auto right = Make(log, 1);
    ASSERT_TRUE(right->Connect(PortAddress(port), 0));
    ASSERT_TRUE(listener->Accept(0));
  }
  {
    SCOPED_TRACE("accept with time-out 0 fails at once without a connector");
    const std::uint16_t port = g_next_port++;
    auto listener = Make(log);
    ASSERT_TRUE(listener->Listen(PortAddress(port)));
    ExpectError(listener->Accept(0), ErrorCode::TIMEOUT, "in-process accept timed out");
    // A transport that never listened gets INVALID_ARGUMENT rather than a time-out.
    ExpectError(Make(log)->Accept(0), ErrorCode::INVALID_ARGUMENT, "transport not listening");
  }
  {
    SCOPED_TRACE("state checks");
    Pair pair;
    // Once paired, either side refuses Listen, Accept and Connect with one message; the state
    // check comes before port 1 is ever looked at.
    for (InProcess* side : {pair.listener.get(), pair.connector.get()}) {
      ExpectError(side->Listen(PortAddress(1)), ErrorCode::INVALID_ARGUMENT, "transport already in use");
      ExpectError(side->Accept(0), ErrorCode::INVALID_ARGUMENT, "transport already in use");
      ExpectError(side->Connect(PortAddress(1), 0), ErrorCode::INVALID_ARGUMENT,
                  "transport already in use");
    }
    auto listening = Make(log);
    ASSERT_TRUE(listening->Listen(PortAddress(g_next_port++)));
    ExpectError(listening->Listen(PortAddress(1)), ErrorCode::INVALID_ARGUMENT,
                "transport already listening");
    ExpectError(listening->Connect(PortAddress(1), 0), ErrorCode::INVALID_ARGUMENT,
                "transport already listening");
    auto idle = Make(log);
    // Shutdown on a transport that never connected is accepted. Send and Receive then report it as
    // not connected, and StreamCount still gives 1.
    idle->Shutdown(kShutdownBoth);
    ExpectError(SendText(*idle, "x"), ErrorCode::INVALID_ARGUMENT, "transport not connected");
    ExpectError(idle->Receive(), ErrorCode::INVALID_ARGUMENT, "transport not connected");
    EXPECT_EQ(idle->StreamCount(), 1u);
  }
}

TEST(InProcessTest, AConnectorThatCameAndWentBeforeAcceptIsStillAccepted) {
  test_support::LogCapture log;
  const std::uint16_t port = g_next_port++;
  auto listener = Make(log);
  ASSERT_TRUE(listener->Listen(PortAddress(port)));
  {
    auto connector = Make(log);
    ASSERT_TRUE(connector->Connect(PortAddress(port), 0));
    // The connector is destroyed before Accept runs; its queued message must still reach the
    // listener, followed by the remote close.
    ASSERT_TRUE(SendText(*connector, "left behind"));
  }
  ASSERT_TRUE(listener->Accept(0));
  EXPECT_EQ(ReceiveText(*listener), "left behind");
  EXPECT_EQ(ReceiveText(*listener), "error: transport remote peer closed the connection");
}

TEST(InProcessTest, AcceptWithAnUnrepresentableDeadlineWaitsForTheConnector) {
  test_support::LogCapture log;
  const std::uint16_t port = g_next_port++;
  auto listener = Make(log);
  ASSERT_TRUE(listener->Listen(PortAddress(port)));
  std::thread connect([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto connector = Make(log);
    EXPECT_TRUE(connector->Connect(PortAddress(port), 0));
    EXPECT_TRUE(SendText(*connector, "late"));
  });
  // A UINT64_MAX time-out cannot become a finite deadline. Accept must still wait for the
  // connector that arrives about 50 ms later rather than fail at once.
  ASSERT_TRUE(listener->Accept(UINT64_MAX));
  connect.join();
  EXPECT_EQ(ReceiveText(*listener), "late");
}

TEST(InProcessTest, QueueCapacityHoldsTheNextSendAndZeroActsAsOne) {
  // Only the listener's capacity is set, and the connector's sends toward it are what block. With
  // 0 and with 1 alike, "first" is taken and "second" waits until the listener receives.
  for (std::uint64_t capacity : {0u, 1u}) {
    SCOPED_TRACE(capacity);
    Pair pair(capacity);
    ASSERT_TRUE(SendText(*pair.connector, "first"));
    std::atomic<bool> second_sent{false};
    std::thread sender([&] {
      EXPECT_TRUE(SendText(*pair.connector, "second"));
      second_sent = true;
    });
    // Gives the sender time to finish if it were not blocked, so the false below is meaningful.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(second_sent.load());
    EXPECT_EQ(ReceiveText(*pair.listener), "first");
    EXPECT_EQ(ReceiveText(*pair.listener), "second");
    sender.join();
    EXPECT_TRUE(second_sent.load());
  }
}

TEST(InProcessTest, SendShutdownLetsThePeerDrainAndThenReportsTheClose) {
  Pair pair;
  // The empty message is a real message: it arrives as "", distinct from the close error that
  // follows it.
  for (const char* text : {"one", "two", ""}) ASSERT_TRUE(SendText(*pair.connector, text));
  pair.connector->Shutdown(kShutdownSend);
  // After a send shutdown, local sends fail at once, yet messages already queued still reach the
  // peer before it sees the close.
  ExpectError(SendText(*pair.connector, "four"), ErrorCode::LOCAL_SHUTDOWN,
              "transport was shut down locally");
  EXPECT_EQ(ReceiveText(*pair.listener), "one");
  EXPECT_EQ(ReceiveText(*pair.listener), "two");
  EXPECT_EQ(ReceiveText(*pair.listener), "");
  EXPECT_EQ(ReceiveText(*pair.listener), "error: transport remote peer closed the connection");
  EXPECT_TRUE(pair.log.Contains("Info shutting down upstream"));
  // The other direction still works.
  ASSERT_TRUE(SendText(*pair.listener, "back"));
  EXPECT_EQ(ReceiveText(*pair.connector), "back");
}

TEST(InProcessTest, ReceiveShutdownDrainsLocallyAndRefusesThePeersSends) {
  Pair pair;
  ASSERT_TRUE(SendText(*pair.listener, "queued"));
  // Shutting down the connector's receive side makes the listener's sends fail as REMOTE_SHUTDOWN.
  // The connector still gets what was queued earlier, then LOCAL_SHUTDOWN, logged exactly once.
  pair.connector->Shutdown(kShutdownReceive);
  ExpectError(SendText(*pair.listener, "refused"), ErrorCode::REMOTE_SHUTDOWN,
              "transport remote peer closed the connection");
  EXPECT_EQ(ReceiveText(*pair.connector), "queued");
  EXPECT_EQ(ReceiveText(*pair.connector), "error: transport was shut down locally");
  EXPECT_EQ(pair.log.Count("LOCAL_SHUTDOWN: transport was shut down locally"), 1u);
}

TEST(InProcessTest, DestroyedConnectorLeavesTheRecordUntilTheListenerDrainsAndGoes) {
  Pair pair;
  ASSERT_TRUE(SendText(*pair.connector, "a"));
  ASSERT_TRUE(SendText(*pair.connector, "b"));
  // The listener keeps the destroyed connector's queued messages and then reports the close. Only
  // after the listener is also destroyed does the port take a new listener.
  pair.connector.reset();
  EXPECT_EQ(ReceiveText(*pair.listener), "a");
  EXPECT_EQ(ReceiveText(*pair.listener), "b");
  EXPECT_EQ(ReceiveText(*pair.listener), "error: transport remote peer closed the connection");
  ExpectError(SendText(*pair.listener, "x"), ErrorCode::REMOTE_SHUTDOWN,
              "transport remote peer closed the connection");
  pair.listener.reset();
  // The port is free for a new pair.
  auto listener = Make(pair.log);
  ASSERT_TRUE(listener->Listen(PortAddress(pair.port)));
}

TEST(InProcessTest, ChannelsAreIgnoredAndEverythingArrivesOnStreamZeroInOrder) {
  Pair pair;
  ASSERT_TRUE(SendText(*pair.listener, "zero", 0));
  ASSERT_TRUE(SendText(*pair.listener, "seven", 7));
  EXPECT_EQ(ReceiveText(*pair.connector), "zero");
  EXPECT_EQ(ReceiveText(*pair.connector), "seven");
}

TEST(InProcessTest, ShutdownBothEndsAWaitingAcceptAndEveryLaterOne) {
  test_support::LogCapture log;
  auto listener = Make(log);
  ASSERT_TRUE(listener->Listen(PortAddress(g_next_port++)));
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listener->Shutdown(kShutdownBoth);
  });
  // Accept would wait up to 60 s; Shutdown from the other thread must wake it with LOCAL_SHUTDOWN.
  // Later Accepts must fail the same way instead of waiting.
  ExpectError(listener->Accept(60000), ErrorCode::LOCAL_SHUTDOWN, "transport was shut down locally");
  stopper.join();
  ExpectError(listener->Accept(60000), ErrorCode::LOCAL_SHUTDOWN, "transport was shut down locally");
}

TEST(InProcessTest, LogsEachStep) {
  Pair pair;
  pair.connector->Shutdown(kShutdownBoth);
  for (const std::string& line : std::vector<std::string>{
           "Info InProcess::Listen on port " + std::to_string(pair.port), "Info InProcess::Listen successful",
        "Info InProcess::Accept with timeout 0 ms", "Info InProcess::Accept successful",
        "Info InProcess::Connect to 127.0.0.1:" + std::to_string(pair.port) + " with timeout 0 ms",
        "Info InProcess::Connect successful", "Info InProcess::Shutdown with type both",
        "Info shutting down downstream", "Info shutting down upstream",
        "Info InProcess::Shutdown successful"}) {
    EXPECT_EQ(pair.log.Count(line), 1u) << line;
  }
}

TEST(InProcessTest, SendReceiveAcceptAndShutdownOnFourThreads) {
  // The stopper's delay grows by 100 µs a round, from 0 to 1.9 ms, so the shutdown lands at
  // different points of the exchange. Capacity 4 makes the sender block often.
  for (int round = 0; round < 20; ++round) {
    test_support::LogCapture log;
    const std::uint16_t port = g_next_port++;
    auto listener = Make(log, 1, 4);
    auto connector = Make(log, 1, 4);
    ASSERT_TRUE(listener->Listen(PortAddress(port)));
    // Accept runs on its own thread while the main thread connects; its result is not checked
    // here.
    std::thread accept([&] { (void)listener->Accept(60000); });
    ASSERT_TRUE(connector->Connect(PortAddress(port), 0));
    accept.join();
    std::thread sender([&] {
      for (int i = 0; i < 200; ++i) {
        // The sender stops at the first failed send, which happens once a shutdown has landed.
        if (!SendText(*connector, std::to_string(i))) break;
      }
    });
    std::thread receiver([&] {
      int expected = 0;
      for (;;) {
        ReceiveResult received = listener->Receive();
        if (!received) break;
        // The receiver stops at its first error, and whatever it got before must be a gap-free
        // prefix 0, 1, 2 and so on.
        EXPECT_EQ(std::string(received.Value().data.begin(), received.Value().data.end()),
                  std::to_string(expected++));
      }
    });
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
      listener->Shutdown(kShutdownBoth);
      connector->Shutdown(kShutdownBoth);
    });
    sender.join();
    receiver.join();
    stopper.join();
  }
}

}  // namespace
}  // namespace shunt::transport
