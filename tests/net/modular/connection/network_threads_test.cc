// The loop runner, the tick-duration gauge, the dispatcher pass and the
// socket drivers: budgets, waits, stopping, affinity and bounded shard queues.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "metrics/catalogue.h"
#include "net/core/loopback.h"
#include "net/datagram/udp_datagram_layer.h"
#include "net/modular/connection/connection_handle.h"
#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/loop_runner.h"
#include "net/modular/connection/pass_through_protocol.h"
#include "net/modular/connection/socket_drivers.h"
#include "net/modular/connection/tcp_shard.h"
#include "support/log_capture.h"

namespace {

using Clock = std::chrono::steady_clock;
using concurrency::LoopRunner;
using shunt::datagram::ReceiveOptions;
using shunt::datagram::SessionManager;
using shunt::datagram::SessionRegistry;
using shunt::datagram::SocketDriver;
using shunt::datagram::TickDurationGauge;
using shunt::netcore::ErrorCode;

// duration_cast truncates, so 1.9 ms reads as 1 ms. The results are used only against loose
// bounds.
std::chrono::milliseconds ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Reads the summed tick-duration metric. Tests compare it with the last report of each live gauge
// or driver.
std::uint64_t TotalTickDuration(InternalMetrics& metrics) {
  return metrics.Resolve(metric_handles::tick_duration::total_tick_duration_ms).value();
}

// --- runner ---

TEST(LoopRunnerTest, TasksLoopUntilStopOrUntilTheyReturnFalse) {
  LoopRunner runner;
  std::atomic<int> counted{0}, looped{0};
  // The task returns counted + 1 < 3, so passes one and two return true and the third returns
  // false. It stops after exactly three passes, which the test checks after Stop.
  runner.Run(0, concurrency::MakeLoopTask([&] { return counted.fetch_add(1) + 1 < 3; }));
  runner.Run(0, concurrency::MakeLoopTask([&] {
    looped.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }));
  // Two is expected even though the counting task may already have returned false, so a finished
  // task's thread still counts until Stop.
  EXPECT_EQ(runner.thread_count(), 2u);
  while (looped.load() < 5) std::this_thread::yield();
  runner.Stop();
  EXPECT_EQ(counted.load(), 3);
  // The count is taken after Stop and checked again 5 ms later. An unchanged value shows that no
  // pass runs once Stop has returned.
  const int after_stop = looped.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(looped.load(), after_stop);
  EXPECT_EQ(runner.thread_count(), 0u);
}

TEST(LoopRunnerTest, StopWaitsForThePassUnderWayAndResetLeavesAnEmptyRunner) {
  LoopRunner runner;
  std::atomic<bool> in_pass{false};
  runner.Run(0, concurrency::MakeLoopTask([&] {
    in_pass = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }));
  while (!in_pass.load()) std::this_thread::yield();
  const auto start = Clock::now();
  runner.Reset();
  EXPECT_LT(ElapsedMs(start), std::chrono::seconds(20));  // only stops a hang
  EXPECT_EQ(runner.thread_count(), 0u);
  runner.Stop();  // finds nothing

  // After Reset the runner runs new tasks.
  LoopRunner fresh;
  // Reset on a runner that never ran is allowed, and the runner still starts threads for later Run
  // calls.
  fresh.Reset();
  std::atomic<int> passes{0};
  fresh.Run(0, concurrency::MakeLoopTask([&] { passes.fetch_add(1); }));
  while (passes.load() == 0) std::this_thread::yield();
  fresh.Stop();
}

TEST(LoopRunnerTest, WithoutThreadsTheTasksAreKept) {
  // Without threads, Run stores each task, and a caller runs it one pass at a time through
  // kept_task.
  LoopRunner runner(/*threaded=*/false);
  int calls = 0;
  runner.Run(0, concurrency::MakeLoopTask([&] { ++calls; }));
  EXPECT_EQ(runner.thread_count(), 0u);
  ASSERT_EQ(runner.kept_task_count(), 1u);
  // The lambda returns nothing, and kept_task(0)() still yields true, so MakeLoopTask turns a void
  // task into one that continues.
  EXPECT_TRUE(runner.kept_task(0)());
  EXPECT_EQ(calls, 1);

  // Temporary threads run the kept tasks, one pass per call.
  LoopRunner temporary;
  std::atomic<bool> running_again{false};
  runner.Run(0, concurrency::MakeLoopTask([&] {
    running_again = true;
    return false;  // a kept task's result does not stop its temporary thread
  }));
  // Index 1 is the task added just above, run repeatedly on `temporary`'s thread.
  temporary.Run(0, concurrency::MakeKeptTaskPass(runner, 1));
  while (!running_again.load()) std::this_thread::yield();
  // `temporary` is stopped first because runner.Stop empties the kept list that its passes read
  // from.
  temporary.Stop();
  runner.Stop();
  EXPECT_EQ(runner.kept_task_count(), 0u);
}

TEST(LoopRunnerTest, AffinityMaskZeroLeavesTheThreadAloneAndOneProcessorPinsIt) {
  cpu_set_t process;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(process), &process), 0);
  int first = -1;
  // The scan stops at 64 because the runner takes its mask as a 64-bit word, one bit per
  // processor.
  for (int cpu = 0; cpu < 64 && first < 0; ++cpu)
    if (CPU_ISSET(cpu, &process)) first = cpu;
  ASSERT_GE(first, 0);

  // Two masks are tried. Mask 0 leaves the thread with the process's set. The other has one bit
  // set: with first = 2 it is 4, which pins the thread to processor 2.
  for (const std::uint64_t mask : {std::uint64_t{0}, std::uint64_t{1} << first}) {
    SCOPED_TRACE(mask);
    LoopRunner runner;
    std::atomic<bool> read{false};
    cpu_set_t seen;
    CPU_ZERO(&seen);
    // The task reads its own thread's affinity once and returns false, so exactly one pass runs.
    runner.Run(mask, concurrency::MakeLoopTask([&] {
      pthread_getaffinity_np(pthread_self(), sizeof(seen), &seen);
      read = true;
      return false;
    }));
    while (!read.load()) std::this_thread::yield();
    runner.Stop();
    if (mask == 0) {
      EXPECT_TRUE(CPU_EQUAL(&seen, &process));
    } else {
      EXPECT_EQ(CPU_COUNT(&seen), 1);
      EXPECT_TRUE(CPU_ISSET(first, &seen));
    }
  }
}

// --- gauge and dispatcher ---

TEST(TickDurationGaugeTest, HoldsTheSumOfTheLiveDriversLastTicks) {
  auto metrics = usl::MakeShared<InternalMetrics>();
  // The gauges are optional so one can be destroyed mid-test to show its share leaving the total.
  std::vector<std::optional<TickDurationGauge>> gauges(4);
  for (auto& gauge : gauges) gauge.emplace(metrics);
  // Gauge 0 reports 5 and then 1. Only a gauge's last report counts.
  gauges[0]->Report(5);  // replaced by the later report
  const std::uint64_t ticks[] = {1, 2, 0, 3};
  for (int i = 0; i < 4; ++i) gauges[i]->Report(ticks[i]);
  // The reports were 1, 2, 0 and 3, which sum to 6.
  EXPECT_EQ(TotalTickDuration(*metrics), 6u);
  gauges[3].reset();
  // Destroying gauge 3 removes its 3, leaving 1 + 2 + 0.
  EXPECT_EQ(TotalTickDuration(*metrics), 3u);
  gauges[1]->Report(0);
  // Gauge 1 now reports 0, leaving only gauge 0's 1.
  EXPECT_EQ(TotalTickDuration(*metrics), 1u);
}

TEST(DispatcherPassTest, AnEmptyQueueReturnsAtOnceWhenBusyPollingAndAfterAboutOneMsOtherwise) {
  shunt::detail::EventQueue events;
  // Ten thousand busy passes that each waited 0.9 ms would take 9 s; returning
  // at once they take a few milliseconds, and a loaded machine's stalls stay
  // far below the difference.
  auto start = Clock::now();
  // An empty queue with busy polling must return without waiting, so ten thousand calls stay under
  // 9 s.
  for (int i = 0; i < 10000; ++i) shunt::detail::DispatchEvents(events, /*busy_poll=*/true);
  EXPECT_LT(ElapsedMs(start), std::chrono::seconds(9));
  start = Clock::now();
  shunt::detail::DispatchEvents(events, /*busy_poll=*/false);
  // Without busy polling, an empty queue waits at least 0.9 ms before returning.
  EXPECT_GE(Clock::now() - start, std::chrono::microseconds(900));
  EXPECT_LT(ElapsedMs(start), std::chrono::seconds(20));  // only stops a hang
}

// --- socket drivers ---

// A layer whose receives fail with a chosen code and record their options.
class ScriptedLayer : public shunt::datagram::DatagramLayer {
 public:
  std::uint64_t MaxDatagramSize() const override { return 1200; }
  Status SendTo(const shunt::netcore::Address&, std::span<const unsigned char>) override {
    return {};
  }
  shunt::netcore::NetResult<shunt::datagram::Datagram> Receive(
      const ReceiveOptions& options) override {
    // Each call's options are recorded before it fails, so tests can see the wait and timeout that
    // the driver asked for.
    options_seen.push_back(options);
    // Every receive fails. The default WOULD_BLOCK stands for no datagram waiting.
    return shunt::netcore::NetError(code, "scripted");
  }
  Status Flush() override { return {}; }

  ErrorCode code = ErrorCode::WOULD_BLOCK;
  std::vector<ReceiveOptions> options_seen;
};

// Session-manager callbacks whose tick takes a set time.
class SlowTick : public SessionManager::Callbacks {
 public:
  void OnSessionEstablished(shunt::datagram::Session*) override {}
  void OnSessionClosed(shunt::datagram::Session*, const ErrorT<shunt::ErrorCode>&) override {}
  void OnSessionData(shunt::datagram::Session*, shunt::datagram::DatagramBuffer&) override {}
  void OnSessionRemoved(shunt::datagram::Session*) override {}
  // The tick sleeps tick_ms, so tests can choose how long a tick takes.
  void OnTick() override { std::this_thread::sleep_for(std::chrono::milliseconds(tick_ms)); }
  int tick_ms = 0;
};

// A session manager (and its registry) over a layer.
struct Sessions {
  // Each Sessions gets its own log and metrics. The manager is built with the given shard count
  // and index over the same layer as its registry.
  explicit Sessions(shunt::datagram::DatagramLayer& layer, std::uint64_t shard_count = 1,
                    std::uint64_t shard_index = 0)
      : registry(layer, log.logger(), *metrics),
        manager(Settings(shard_count, shard_index), registry, layer, log.logger(), *metrics) {
    manager.SetCallbacks(&callbacks);
  }
  static SessionManager::Settings Settings(std::uint64_t count, std::uint64_t index) {
    SessionManager::Settings settings;
    settings.shard_count = count;
    settings.shard_index = index;
    return settings;
  }
  std::uint64_t Ingress() {
    // Counts the datagrams that reached this manager; the routing and size tests compare against
    // it.
    return metrics->Resolve(metric_handles::udp::udp_ingress_datagrams).counter->value();
  }

  // These four members are declared before registry and manager. The constructor's initializers
  // use log and metrics, and members are initialized in declaration order.
  test_support::LogCapture log;
  std::shared_ptr<InternalMetrics> metrics = usl::MakeShared<InternalMetrics>();
  SlowTick callbacks;
  SessionRegistry registry;
  SessionManager manager;
};

TEST(SocketDriverTest, BusyPollingNeverWaitsAndWaitingWaitsOneMsPerStep) {
  for (const bool wait : {false, true}) {
    ScriptedLayer layer;
    Sessions sessions(layer);
    SocketDriver driver(layer, sessions.manager, sessions.metrics);
    // With a budget of one step, a single receive that finds no datagram ends the pass.
    driver.Pass(1, wait);
    ASSERT_EQ(layer.options_seen.size(), 1u) << "no datagram ends the pass";
    EXPECT_EQ(layer.options_seen[0].wait, wait);
    // A waiting pass asks for a 1 ms timeout, and busy polling asks for 0.
    EXPECT_EQ(layer.options_seen[0].timeout_ms, wait ? 1u : 0u);
  }
}

TEST(SocketDriverTest, ASlowTickIsFollowedByAsLongAReceivePhase) {
  // A slow tick of a second sets the two cases far apart: a loaded machine's
  // stalls stay well below it.
  for (const int tick_ms : {0, 1000}) {
    SCOPED_TRACE(tick_ms);
    ScriptedLayer layer;
    layer.code = ErrorCode::UNKNOWN;  // a receive error sleeps out the phase
    Sessions sessions(layer);
    sessions.callbacks.tick_ms = tick_ms;
    SocketDriver driver(layer, sessions.manager, sessions.metrics);
    const auto start = Clock::now();
    driver.Pass(1, true);
    const auto elapsed = ElapsedMs(start);
    if (tick_ms == 0) {
      EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
    } else {
      // A 1000 ms tick followed by an equally long receive phase takes at least 1999 ms. The extra
      // 1 ms allows for truncation in ElapsedMs.
      EXPECT_GE(elapsed, std::chrono::milliseconds(2 * tick_ms - 1));
      EXPECT_LT(elapsed, std::chrono::seconds(20));
      EXPECT_GE(driver.gauge().last_ms(), static_cast<std::uint64_t>(tick_ms));
      // Only this driver reports into these metrics, so the total equals its last tick.
      EXPECT_EQ(TotalTickDuration(*sessions.metrics), driver.gauge().last_ms());
    }
  }
}

TEST(SocketDriverTest, StepHandsEachDatagramOnceAndSkipsOversizedOnes) {
  auto layer = shunt::datagram::UdpDatagramLayer::Create(
                   loopback::BoundUdp(shunt::netcore::AddressFamily::IPv4), false)
                   .Value();
  Sessions sessions(layer);
  SocketDriver driver(layer, sessions.manager, sessions.metrics);
  auto peer = loopback::BoundUdp(shunt::netcore::AddressFamily::IPv4);
  const auto to = layer.LocalAddress().Value();
  // Both datagrams are sent to the layer's own bound address. The 3000-byte one is expected to be
  // skipped for its size.
  const std::vector<std::uint8_t> big(3000, 1), small = {3, 0, 0, 0, 0, 0, 0, 0, 7, 'x'};
  ASSERT_TRUE(peer.SendTo(to, small));
  ASSERT_TRUE(peer.SendTo(to, big));
  ASSERT_TRUE(peer.SendTo(to, small));
  // Each waiting step allows up to 1000 ms, so slow loopback delivery does not make a step come
  // back empty.
  const ReceiveOptions wait{true, 1000};
  EXPECT_TRUE(driver.Step(wait).Value());
  // The second step reads past the oversized datagram to the next small one. The final non-waiting
  // step finds nothing, and ingress counts only 2.
  EXPECT_TRUE(driver.Step(wait).Value());
  EXPECT_FALSE(driver.Step(ReceiveOptions{false, 0}).Value());
  EXPECT_EQ(sessions.Ingress(), 2u);
}

TEST(ShardedSocketDriverTest, AFullShardQueueDropsTheDatagram) {
  auto layer = shunt::datagram::UdpDatagramLayer::Create(
                   loopback::BoundUdp(shunt::netcore::AddressFamily::IPv4), false)
                   .Value();
  Sessions shard0(layer, 2, 0), shard1(layer, 2, 1);
  SessionManager* shards[] = {&shard0.manager, &shard1.manager};
  // Each shard queue holds at most 1024 datagrams.
  shunt::datagram::ShardedSocketDriver driver(layer, shard0.registry, shards, shard0.metrics,
                                              1024);
  auto peer = loopback::BoundUdp(shunt::netcore::AddressFamily::IPv4);
  const auto to = layer.LocalAddress().Value();
  // A full identifier routes as it is; 4 goes to shard 0.
  const std::vector<std::uint8_t> datagram = {3, 0, 0, 0, 0, 0, 0, 0, 4, 'x'};
  auto& queue = driver.queue(0);
  auto send_and_route = [&] {
    ASSERT_TRUE(peer.SendTo(to, datagram));
    // SocketPass reads the datagram and routes it into a shard queue. It does not hand it to the
    // shard's manager.
    driver.SocketPass(100, true);
  };
  for (int i = 0; i < 1024; ++i) send_and_route();
  // Exactly 1024 datagrams fill shard 0's queue.
  EXPECT_EQ(queue.queue.size_approx(), 1024u);
  send_and_route();  // the 1025th
  // The 1025th finds the queue full and is dropped, so the size stays at 1024.
  EXPECT_EQ(queue.queue.size_approx(), 1024u);
  EXPECT_EQ(driver.queue(1).queue.size_approx(), 0u);

  // The shard takes them off; then there is room again.
  while (queue.queue.size_approx() != 0) driver.ShardPass(0, 1, false);
  // The count is 1024, not 1025, so the dropped datagram never reached the shard.
  EXPECT_EQ(shard0.Ingress(), 1024u);
  send_and_route();
  EXPECT_EQ(queue.queue.size_approx(), 1u);
}

TEST(ShardedSocketDriverTest, SocketAndShardThreadsShareTheQueues) {
  auto layer = shunt::datagram::UdpDatagramLayer::Create(
                   loopback::BoundUdp(shunt::netcore::AddressFamily::IPv4), false)
                   .Value();
  Sessions shard0(layer, 2, 0), shard1(layer, 2, 1);
  SessionManager* shards[] = {&shard0.manager, &shard1.manager};
  // Here a queue holds at most 64 datagrams.
  shunt::datagram::ShardedSocketDriver driver(layer, shard0.registry, shards, shard0.metrics, 64);
  const auto to = layer.LocalAddress().Value();
  LoopRunner runner;
  // One thread reads the socket and fills both queues, while the two threads added below each
  // drain one queue.
  runner.Run(0, concurrency::MakeLoopTask([&] { driver.SocketPass(1, true); }));
  for (std::size_t i = 0; i < 2; ++i)
    runner.Run(0, concurrency::MakeLoopTask([&, i] { driver.ShardPass(i, 1, true); }));
  auto peer = loopback::BoundUdp(shunt::netcore::AddressFamily::IPv4);
  for (std::uint8_t id = 1; id <= 40; ++id) {
    ASSERT_TRUE(peer.SendTo(to, std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, id, 'x'}));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto start = Clock::now();
  // Waits at most 5 s for all forty to arrive before stopping the threads.
  while (shard0.Ingress() + shard1.Ingress() < 40 && ElapsedMs(start).count() < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runner.Stop();
  // The identifiers 1 to 40 split twenty to each shard.
  EXPECT_EQ(shard0.Ingress(), 20u);
  EXPECT_EQ(shard1.Ingress(), 20u);
  // Both shard gauges and the tick gauge stay consistent.
  EXPECT_EQ(TotalTickDuration(*shard0.metrics),
            driver.queue(0).gauge.last_ms() + driver.queue(1).gauge.last_ms());
}

// Messages raised on this thread reach on_message on the dispatcher thread
// in order per connection, and each disconnect ends its connection once.
TEST(DispatcherThreadTest, MessagesAndDisconnectsCrossToTheDispatcherThread) {
  constexpr int kConnections = 3;
  constexpr int kMessages = 600;
  test_support::LogCapture log;
  connection_test::PassThroughFactory factory;
  shunt::detail::EventQueue events;
  std::atomic<int> disconnects{0}, delivered{0};
  std::vector<std::vector<int>> seen(kConnections);  // dispatcher thread until joined
  std::vector<std::shared_ptr<shunt::detail::ConnectionImpl>> callers;
  std::vector<std::shared_ptr<shunt::connection::ConnectionImpl>> links;
  for (int c = 0; c < kConnections; ++c) {
    shunt::detail::ConnectionImpl::Parts parts;
    parts.logger = log.shared_logger();
    parts.metrics = usl::MakeShared<InternalMetrics>();
    // Each message carries its number m in two bytes, low byte first. For example, 600 would be
    // 0x58 then 0x02. Here m stays below 600, so two bytes always hold it.
    parts.callbacks.on_message = [&seen, &delivered, c](shunt::detail::MessageBytes&& bytes) {
      seen[c].push_back(bytes[0] | (bytes[1] << 8));
      ++delivered;
    };
    parts.callbacks.on_disconnected = [&](const ErrorT<shunt::ErrorCode>&) { ++disconnects; };
    // The poster ignores its second argument and queues the connection on `events` for the
    // dispatcher thread.
    parts.poster = [&events](shunt::detail::ConnectionImpl* impl, std::uint64_t) {
      shunt::detail::PostConnectionToDispatcher(events, impl);
    };
    callers.push_back(usl::MakeShared<shunt::detail::ConnectionImpl>(std::move(parts)));
    // Each link points back to its caller by raw pointer, and the caller holds the link through
    // SetConnection below.
    links.push_back(usl::MakeShared<shunt::connection::ConnectionImpl>(
        log.shared_logger(), usl::MakeShared<InternalMetrics>(), usl::MakeShared<InternalMetrics>(),
        shunt::connection::ProtocolLogSettings{}, false, callers.back().get(), nullptr));
    ASSERT_TRUE(links.back()->InstantiateProtocol(factory, shunt::ProtocolSettings{},
                                                  shunt::ProtocolSupport{}));
    callers.back()->SetConnection(links.back());
  }
  LoopRunner dispatcher;
  // The dispatcher drains `events` on its own thread, waiting about 1 ms whenever the queue is
  // empty.
  dispatcher.Run(0, concurrency::MakeLoopTask([&] { shunt::detail::DispatchEvents(events, false); }));
  for (int m = 0; m < kMessages; ++m) {
    shunt::connection::ConnectionImpl::Buffer buffer = {static_cast<std::uint8_t>(m & 0xFF),
                                                        static_cast<std::uint8_t>(m >> 8)};
    // Message m goes to connection m % 3, so each connection receives only numbers congruent to
    // its index.
    links[m % kConnections]->OnData(buffer, 0, 0);
  }
  const auto start = Clock::now();
  while (delivered.load() < kMessages && ElapsedMs(start).count() < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Disconnects are raised only after delivery, so no message races the end of its connection.
  for (auto& link : links)
    link->NotifyDisconnected(ErrorT<shunt::ErrorCode>(shunt::ErrorCode::REMOTE_SHUTDOWN, "gone"));
  while (disconnects.load() < kConnections && ElapsedMs(start).count() < 5000)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  dispatcher.Stop();
  EXPECT_EQ(delivered.load(), kMessages);
  EXPECT_EQ(disconnects.load(), kConnections);
  for (auto& caller : callers) EXPECT_TRUE(caller->finished());
  for (int c = 0; c < kConnections; ++c) {
    // Strictly increasing numbers per connection show that the dispatcher kept each connection's
    // order.
    for (std::size_t i = 1; i < seen[c].size(); ++i) EXPECT_LT(seen[c][i - 1], seen[c][i]);
    for (int m : seen[c]) EXPECT_EQ(m % kConnections, c);
  }
}

class TickCounter : public shunt::connection::TcpShard::Callbacks {
 public:
  void OnConnectionEstablished(shunt::connection::TcpShardConnection*) override {}
  void OnConnectionClosed(shunt::connection::TcpShardConnection*,
                          const ErrorT<shunt::ErrorCode>&) override {}
  void OnConnectionData(shunt::connection::TcpShardConnection*, shunt::connection::ByteBuffer&,
                        std::uint64_t) override {}
  void OnConnectionLost(shunt::connection::TcpShardConnection*,
                        const ErrorT<shunt::ErrorCode>&) override {}
  void OnTick() override {
    ++ticks;
    std::this_thread::sleep_for(std::chrono::milliseconds(tick_ms));
  }
  int ticks = 0;
  int tick_ms = 0;
};

TEST(TcpShardRunnerTest, EachPassTicksTheShardAndReportsTheTickDuration) {
  test_support::LogCapture log;
  auto metrics = usl::MakeShared<InternalMetrics>();
  shunt::connection::TcpShard shard(log.logger(), *metrics, ~std::uint64_t{0});
  TickCounter callbacks;
  callbacks.tick_ms = 5;
  shard.SetCallbacks(&callbacks);
  {
    // The runner is scoped so the test can see what its destruction does to the total.
    shunt::connection::TcpShardRunner runner(shard, metrics);
    runner.Pass(1, true);
    runner.Pass(1, false);
    // Both the waiting pass and the busy pass tick the shard once.
    EXPECT_EQ(callbacks.ticks, 2);
    // Each tick sleeps 5 ms, so the reported duration is at least 5.
    EXPECT_GE(TotalTickDuration(*metrics), 5u);
  }
  // Destroying the runner removes its report, so the total falls back to 0.
  EXPECT_EQ(TotalTickDuration(*metrics), 0u);
}

TEST(CombinedNetworkTaskTest, EachPassRunsTheTcpShardThenTheSocketDriver) {
  test_support::LogCapture log;
  ScriptedLayer layer;
  Sessions sessions(layer);
  shunt::connection::TcpShard shard(log.logger(), *sessions.metrics, ~std::uint64_t{0});
  TickCounter callbacks;
  shard.SetCallbacks(&callbacks);
  shunt::connection::CombinedNetworkTask task(
      SocketDriver(layer, sessions.manager, sessions.metrics),
      shunt::connection::TcpShardRunner(shard, sessions.metrics), nullptr,
      shunt::connection::NetworkBudgets{3, 2, /*wait=*/false});
  task.Pass();
  task.Pass();
  EXPECT_EQ(callbacks.ticks, 2);
  // Each pass makes exactly one receive, since WOULD_BLOCK ends the socket phase.
  ASSERT_EQ(layer.options_seen.size(), 2u);
  EXPECT_FALSE(layer.options_seen[0].wait);
}

}  // namespace
