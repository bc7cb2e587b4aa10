// Waits that another thread ends: accept, connect and selector waits woken by
// a shutdown, and sends that a slow reader paces.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "net/core/loopback.h"
#include "net/core/selector.h"
#include "net/core/socket.h"

namespace {

using namespace shunt::netcore;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TcpWaitTest : public testing::TestWithParam<AddressFamily> {
 protected:
  void SetUp() override { SKIP_WITHOUT_FAMILY(GetParam()); }
};

// A listener whose accept queue is full and that never accepts: a further
// connection attempt to it stays in progress.
struct UnansweredListener {
  TcpSocket listener;
  std::vector<TcpSocket> fillers;
  Address address;
};

std::optional<UnansweredListener> MakeUnansweredListener(AddressFamily family) {
  UnansweredListener target{loopback::Listener(family), {}, {}};
  // The smallest queue the system has.
  if (::listen(target.listener.NativeHandle(), 0) != 0) return std::nullopt;
  target.address = target.listener.LocalAddress().Value();
  for (int i = 0; i < 16; ++i) {
    TcpSocket filler = std::move(TcpSocket::Create(family)).Value();
    EXPECT_TRUE(filler.SetBlockingMode(BlockingMode::NonBlocking));
    if (!filler.Connect(target.address, 0)) return std::nullopt;
    SelectorEntry entry{nullptr, &filler, nullptr, SelectFlag::Writable, 0};
    const bool completed = Select({&entry, 1}, 200).Value() == 1;
    target.fillers.push_back(std::move(filler));
    if (!completed) return target;
  }
  return std::nullopt;
}

TEST_P(TcpWaitTest, ShutdownEndsAnAcceptWaitNowAndLater) {
  TcpSocket listener = loopback::Listener(GetParam());
  std::promise<void> waiting;
  auto accepted = std::async(std::launch::async, [&] {
    waiting.set_value();
    return listener.Accept(600000);
  });
  waiting.get_future().wait();
  std::this_thread::sleep_for(50ms);
  const auto shut = listener.Shutdown(ShutdownType::Receive);
  (void)shut;  // the listening socket itself may refuse the shutdown

  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto result = accepted.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.Error().code, ErrorCode::SHUTDOWN);
  EXPECT_EQ(result.Error().message, "shutdown called during accept");

  const auto start = Clock::now();
  auto later = listener.Accept(600000);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.Error().message, "shutdown called during accept");
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(listener.Mode(), BlockingMode::Blocking);
}

TEST_P(TcpWaitTest, ShutdownEndsAConnectWait) {
  std::optional<UnansweredListener> target = MakeUnansweredListener(GetParam());
  if (!target) GTEST_SKIP() << "no way to keep a loopback connection attempt pending";

  TcpSocket client = std::move(TcpSocket::Create(GetParam())).Value();
  std::promise<void> waiting;
  auto connected = std::async(std::launch::async, [&] {
    waiting.set_value();
    return client.Connect(target->address, 600000);
  });
  waiting.get_future().wait();
  std::this_thread::sleep_for(50ms);
  (void)client.Shutdown(ShutdownType::Both);

  ASSERT_EQ(connected.wait_for(10s), std::future_status::ready);
  auto result = connected.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.Error().code, ErrorCode::SHUTDOWN);
  EXPECT_EQ(result.Error().message, "shutdown called during connect");
  EXPECT_EQ(client.Mode(), BlockingMode::Blocking);
}

TEST_P(TcpWaitTest, ConnectTimesOut) {
  std::optional<UnansweredListener> target = MakeUnansweredListener(GetParam());
  if (!target) GTEST_SKIP() << "no way to keep a loopback connection attempt pending";
  TcpSocket client = std::move(TcpSocket::Create(GetParam())).Value();
  auto result = client.Connect(target->address, 100);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.Error().code, ErrorCode::TIMED_OUT);
  EXPECT_EQ(result.Error().message, "connection timed out");
}

TEST_P(TcpWaitTest, AcceptTimeoutsBeyondSevenDaysStillWait) {
  // A deadline of now + timeout would wrap around for these and expire at
  // once; clamped to seven days, the accept waits for the client.
  for (const std::uint64_t timeout : {std::uint64_t{604800001}, std::numeric_limits<std::uint64_t>::max()}) {
    TcpSocket listener = loopback::Listener(GetParam());
    const Address address = listener.LocalAddress().Value();
    std::promise<void> waiting;
    auto client = std::async(std::launch::async, [&] {
      waiting.get_future().wait();
      std::this_thread::sleep_for(100ms);
      TcpSocket socket = std::move(TcpSocket::Create(GetParam())).Value();
      EXPECT_TRUE(socket.Connect(address, 10000));
      return socket;
    });
    waiting.set_value();
    auto accepted = listener.Accept(timeout);
    EXPECT_TRUE(accepted) << accepted.Error().message;
    client.get();
  }
}

TEST_P(TcpWaitTest, ShutdownEndsASelectorWait) {
  loopback::TcpPair pair = loopback::ConnectedPair(GetParam());
  SelectorEntry entries[] = {{nullptr, &pair.server, nullptr, SelectFlag::Readable, 0}};
  auto created = SocketSelector::Create(entries);
  ASSERT_TRUE(created);
  std::promise<void> waiting;
  auto selected = std::async(std::launch::async, [&] {
    waiting.set_value();
    return created.Value().Select(600000);
  });
  waiting.get_future().wait();
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(pair.server.Shutdown(ShutdownType::Both));

  ASSERT_EQ(selected.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(selected.get().Value(), 1u);
  EXPECT_EQ(entries[0].result, SelectFlag::Readable | SelectFlag::Error);
}

TEST_P(TcpWaitTest, UdpWakeUpEndsASelectorWait) {
  UdpSocket socket = loopback::BoundUdp(GetParam());
  SelectorEntry entries[] = {{nullptr, nullptr, &socket, SelectFlag::Readable, 0}};
  auto created = SocketSelector::Create(entries);
  ASSERT_TRUE(created);
  std::promise<void> waiting;
  auto selected = std::async(std::launch::async, [&] {
    waiting.set_value();
    return created.Value().Select(600000);
  });
  waiting.get_future().wait();
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(socket.WakeUp());

  ASSERT_EQ(selected.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(selected.get().Value(), 1u);
  EXPECT_EQ(entries[0].result, SelectFlag::Readable);
}

TEST_P(TcpWaitTest, SendAllDeliversEveryByteThroughPartialSends) {
  loopback::TcpPair pair = loopback::ConnectedPair(GetParam());
  // A blocking send returns early, with what it has sent so far, when a
  // signal with a handler interrupts it; one that has sent nothing yet is
  // retried. A pacer interrupts the sender every millisecond while a slow
  // reader keeps the socket full, so the sends end in parts, and no time-out
  // exists that a loaded machine could reach.
  struct sigaction interrupt {};
  interrupt.sa_handler = [](int) {};
  sigemptyset(&interrupt.sa_mask);
  interrupt.sa_flags = 0;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &previous), 0);

  std::vector<std::uint8_t> bytes(16 * 1024 * 1024);
  std::iota(bytes.begin(), bytes.end(), 0);
  const std::span<const std::uint8_t> all(bytes);
  const std::span<const std::uint8_t> buffers[] = {all.first(10), all.subspan(10, 1024 * 1024),
                                                   all.subspan(10 + 1024 * 1024)};

  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> received;
    std::array<std::uint8_t, 16 * 1024> chunk{};
    while (received.size() < bytes.size()) {
      auto count = pair.server.Receive(chunk);
      if (!count || count.Value() == 0) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + count.Value());
      std::this_thread::sleep_for(200us);
    }
    return received;
  });
  std::atomic<bool> done{false};
  const pthread_t sender = pthread_self();
  std::thread pacer([&] {
    while (!done.load()) {
      pthread_kill(sender, SIGUSR1);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto sent = pair.client.SendAll(buffers);
  done.store(true);
  pacer.join();
  // Ignoring the signal discards one still pending before the old action
  // returns.
  signal(SIGUSR1, SIG_IGN);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(sent) << sent.Error().message;
  (void)pair.client.Shutdown(ShutdownType::Send);  // ends the reader should bytes be missing
  EXPECT_TRUE(reader.get() == bytes);
}

INSTANTIATE_TEST_SUITE_P(Families, TcpWaitTest, testing::ValuesIn(loopback::Families()),
                         loopback::FamilyName);

}  // namespace
