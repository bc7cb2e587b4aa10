// The legacy KCP transport's message rate: two transports on loopback
// (insecure sessions, 1 and 32 streams) against two bare KCP control blocks
// with the same settings over a loopback UDP socket pair, each driven by its
// own loop thread. Pairs: legacy_kcp_messages/ours and /peer, arguments
// message size and stream count (the peer always runs one block). Each
// iteration moves 64 messages; items per second are messages per second.
//
// legacy_kcp_idle_update reports the CPU time that one idle update thread
// (33 streams, 10 ms flush interval) takes, as a share of one core.
//
// legacy_kcp_memory_transfer/<size> moves 64 messages between two
// connections with the legacy client's KCP defaults (32 streams, windows 500
// and 1000) over an in-memory path, both update passes driven by hand on a
// fake clock: no threads, sockets or loss, so its
// instruction count (valgrind --tool=callgrind) is the transport's own work
// per message, and "sim_ms" the simulated time a batch takes: the clock
// moves only when nothing else does, so the flush interval, the windows and
// the order of the update pass alone decide it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "logging/logger.h"
#include "net/legacy/client.h"
#include "net/legacy/transport/kcp.h"
#include "net/modular/protocol/kcp_core.h"
#include "support/datagram_pipe.h"
#include "support/fake_clock.h"

namespace {

using namespace shunt::transport;
using namespace shunt::protocol;

constexpr int kBatch = 64;

KcpTransportSettings BenchSettings(std::uint32_t level) {
  KcpTransportSettings settings;
  settings.fast_retransmission = 1;
  settings.early_retransmission = 1;
  settings.disable_congestion_control = 1;
  settings.multiplex_level = level;
  settings.flush_interval_millis = 10;
  settings.send_window_size = 128;
  settings.receive_window_size = 128;
  settings.shutdown_timeout_millis = 2000;
  return settings;
}

std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

struct Pair {
  explicit Pair(std::uint32_t level)
      : server(BenchSettings(level), {}, logger, usl::MakeShared<InternalMetrics>()),
        client(BenchSettings(level), {}, logger, usl::MakeShared<InternalMetrics>()) {
    const std::uint16_t port = FreePort();
    ok = static_cast<bool>(server.Listen(MakeTestAddress("127.0.0.1", port)));
    auto accepted = std::async(std::launch::async, [&] { return server.Accept(10000); });
    ok = ok && static_cast<bool>(client.Connect(MakeTestAddress("127.0.0.1", port), 10000));
    ok = static_cast<bool>(accepted.get()) && ok;
  }
  logging::Logger logger;
  Kcp server;
  Kcp client;
  bool ok = false;
};

void Ours(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto level = static_cast<std::uint32_t>(state.range(1));
  Pair pair(level);
  if (!pair.ok) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::vector<std::uint8_t> message(size, 0x5A);
  std::size_t channel = 0;
  for (auto _ : state) {
    std::thread sender([&] {
      for (int i = 0; i < kBatch; ++i) (void)pair.client.Send(message.data(), size, channel++);
    });
    for (int i = 0; i < kBatch; ++i) {
      auto received = pair.server.Receive();
      if (!received) {
        state.SkipWithError("receive failed");
        break;
      }
      benchmark::DoNotOptimize(received.Value().data.data());
    }
    sender.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// --- The peer: bare KCP blocks on a socket pair ---------------------------

struct Rto {
  static std::int32_t Estimate(void* context, std::int32_t rtt) {
    auto* self = static_cast<Rto*>(context);
    return self->estimator.Estimate(rtt);
  }
  KcpStreamRtoEstimator estimator{30, 10};
};

struct BareSide {
  int fd = -1;
  sockaddr_in peer{};
  KcpControlBlock* block = nullptr;
  Rto rto;
  std::uint32_t buckets[4] = {};
  std::uint32_t next_update = 0;

  static int Output(const std::uint8_t* bytes, int length, KcpControlBlock*, void* user) {
    auto* side = static_cast<BareSide*>(user);
    sendto(side->fd, bytes, static_cast<std::size_t>(length), 0,
           reinterpret_cast<const sockaddr*>(&side->peer), sizeof side->peer);
    return 0;
  }
  void Open() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    KcpCreateParams params{};
    params.conv = 1;
    params.user = this;
    params.resend_bucket_count = 4;
    params.resend_buckets = buckets;
    params.rto_estimator = &Rto::Estimate;
    params.rto_estimator_context = &rto;
    block = KcpCreate(params);
    KcpSetOutput(block, &Output);
    KcpSetMtu(block, 1187);  // an insecure session's payload at 1200-byte datagrams
    KcpNoDelay(block, 1, 10, 2, 1);
    block->interval = 10;
    KcpWndSize(block, 128, 128);
  }
  sockaddr_in Local() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address;
  }
  // Updates when due, then waits for datagrams until the next update.
  void Step() {
    const auto now = static_cast<std::uint32_t>(SteadyNowMs());
    if (now - next_update < 0x80000000u) {
      KcpUpdate(block, now);
      next_update = KcpCheck(block, now);
    }
    const std::uint32_t wait = next_update - now < 0x80000000u ? next_update - now : 0;
    pollfd readable{fd, POLLIN, 0};
    poll(&readable, 1, static_cast<int>(std::max<std::uint32_t>(wait, 1)));
    std::uint8_t buffer[2048];
    for (;;) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got < 0) break;
      block->current = static_cast<std::uint32_t>(SteadyNowMs());
      KcpInput(block, buffer, got);
    }
  }
  ~BareSide() {
    KcpRelease(block);
    if (fd >= 0) close(fd);
  }
};

void Peer(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  KcpInitAllocatorOnce();
  BareSide a, b;
  a.Open();
  b.Open();
  a.peer = b.Local();
  b.peer = a.Local();
  std::atomic<std::uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    std::vector<std::uint8_t> buffer(1 << 20);
    while (!stop.load(std::memory_order_relaxed)) {
      b.Step();
      for (int got; (got = KcpRecv(b.block, buffer.data(), static_cast<int>(buffer.size()))) >= 0;) {
        benchmark::DoNotOptimize(buffer.data());
        received.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  const std::vector<std::uint8_t> message(size, 0x5A);
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      // The same send limit as the transport's credits: the window.
      while (KcpWaitSnd(a.block) >= 128) a.Step();
      KcpSend(a.block, message.data(), static_cast<int>(size));
      ++sent;
    }
    while (received.load(std::memory_order_relaxed) < sent) a.Step();
  }
  stop = true;
  receiver.join();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void IdleUpdate(benchmark::State& state) {
  Pair pair(32);
  if (!pair.ok) {
    state.SkipWithError("connect failed");
    return;
  }
  double share = 0;
  for (auto _ : state) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    getrusage(RUSAGE_SELF, &after);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto seconds = [](const rusage& r) {
      return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
             static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    // Two connections, two update threads.
    share = (seconds(after) - seconds(before)) / wall / 2;
  }
  state.counters["cpu_share_per_update_thread"] = share;
}

// --- In memory, on a fake clock ---------------------------------------------

// One direction of an in-memory path: what one side sends, the other takes.
class MemoryPath : public KcpDatagramPath {
 public:
  MemoryPath(std::deque<shunt::datagram::DatagramBuffer>& out,
             std::deque<shunt::datagram::DatagramBuffer>& in)
      : out_(out), in_(in) {}
  std::uint64_t MaxPayloadSize() override { return 1187; }  // insecure at 1200
  void Send(shunt::datagram::DatagramBuffer payload) override {
    out_.push_back(std::move(payload));
  }
  void Receive(std::uint64_t, const PayloadHandler& handler) override {
    while (!in_.empty()) {
      shunt::datagram::DatagramBuffer payload = std::move(in_.front());
      in_.pop_front();
      if (!handler(payload)) return;
    }
  }

 private:
  std::deque<shunt::datagram::DatagramBuffer>& out_;
  std::deque<shunt::datagram::DatagramBuffer>& in_;
};

void MemoryTransfer(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  FakeClock clock;
  KcpInitAllocatorOnce();
  shunt::LegacyClientConfig config;
  config.kcp_security_type = 0;
  const KcpTransportSettings settings = shunt::MakeKcpTransportSettings(config);
  logging::Logger logger;
  std::deque<shunt::datagram::DatagramBuffer> a_to_b, b_to_a;
  auto a = detail::KcpConnection::Create(settings, logger, usl::MakeUnique<MemoryPath>(a_to_b, b_to_a),
                                         usl::MakeShared<InternalMetrics>());
  auto b = detail::KcpConnection::Create(settings, logger, usl::MakeUnique<MemoryPath>(b_to_a, a_to_b),
                                         usl::MakeShared<InternalMetrics>());
  if (!a || !b) {
    state.SkipWithError("connection set-up failed");
    return;
  }
  detail::KcpConnection& sender = *a.Value();
  detail::KcpConnection& receiver = *b.Value();
  // Half a flush interval between the two sides' timers, as between two
  // connections that did not start in the same millisecond: a stream's
  // flush times count from its first update.
  (void)sender.Pass();
  clock.AdvanceMs(settings.flush_interval_millis / 2);
  (void)receiver.Pass();
  const std::vector<std::uint8_t> message(size, 0x5A);
  // Credits one message takes, so that Send never waits (one thread).
  KcpItemList fragments;
  (void)FragmentKcpMessage(message, 1, sender.stream(1).mtu, fragments);
  std::uint64_t needed = 0;
  for (const KcpQueuedItem& item : fragments)
    needed += KcpSegmentCount(item.bytes.size(), sender.stream(1).mss());
  std::uint64_t simulated_ms = 0;
  std::size_t channel = 0;
  for (auto _ : state) {
    int sent = 0;
    int received = 0;
    while (received < kBatch) {
      bool moved = false;
      while (sent < kBatch && sender.send_queue().credits() >= needed) {
        (void)sender.Send(message.data(), size, channel++);
        ++sent;
        moved = true;
      }
      // The clock stands still while anything moves: the passes take no
      // time, only the transport's timers do.
      moved = moved || !a_to_b.empty() || !b_to_a.empty();
      if (!sender.Pass() || !receiver.Pass()) {
        state.SkipWithError("update pass failed");
        return;
      }
      while (receiver.queued_messages() > 0) {
        auto got = receiver.Receive();
        benchmark::DoNotOptimize(got);
        ++received;
        moved = true;
      }
      if (!moved) {
        clock.AdvanceMs(1);
        ++simulated_ms;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["sim_ms"] =
      static_cast<double>(simulated_ms) / static_cast<double>(state.iterations());
}

BENCHMARK(Ours)
    ->Name("legacy_kcp_messages/ours")
    ->ArgsProduct({{64, 1024, 65536}, {1, 32}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(Peer)
    ->Name("legacy_kcp_messages/peer")
    ->ArgsProduct({{64, 1024, 65536}, {1, 32}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(MemoryTransfer)
    ->Name("legacy_kcp_memory_transfer")
    ->Arg(64)
    ->Arg(1024)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(IdleUpdate)->Name("legacy_kcp_idle_update")->Iterations(3)->UseRealTime();

}  // namespace
