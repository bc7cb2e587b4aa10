// The RakNet transport between two endpoints on loopback UDP, against two
// bare KCP control blocks over a loopback UDP socket pair.
//
// raknet_round_trip/<side>/<size>: one message of size bytes goes out and
// the other end sends it straight back; one iteration is one round trip, so
// the time per iteration is the latency (counter p50_us: the median round
// trip of the run).
// raknet_messages/<side>/<size>: 64 messages one way, each echoed; one
// iteration ends when the 64 echoes are back (items: messages/s).
// raknet_idle_cpu/<side>: a connected, idle pair for 200 ms; the reported
// time is the process CPU time spent meanwhile (the cost of the 1 ms
// polling: the peers' threads, the statistics threads, the echo loop).
//
// ours: two shunt::transport::RakNet (poll interval 1 ms as the legacy
// client sets it; streams 0 to 30), an echo thread on the listening one.
// The *_no_sleep pairs repeat the first two with a poll interval of 0, so
// that they show the peer's own cost without the transport's sleeps.
// peer: a KCP control block per end (no-delay, interval 10 ms, fast resend
// after 2, no congestion window, windows of 512 segments), each driven by
// its own thread that waits for its socket up to 1 ms, feeds what arrived
// to KCP, takes whole messages, flushes and updates: the echo end sends each
// message back, the client end hands it to the benchmark thread.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_instrument.h"
#include "foundation/clock.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/legacy/transport/raknet.h"
#include "net/modular/protocol/kcp_core.h"
#include "support/datagram_pipe.h"

namespace {

using namespace std::chrono_literals;
using shunt::transport::RakNet;

constexpr int kBatch = 64;

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::uint16_t FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

double Median(std::vector<double>& values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// --- ours --------------------------------------------------------------------

shunt::transport::InsertResult Insert(const std::uint8_t* data, std::size_t size,
                                      std::uint8_t stream) {
  shunt::transport::InsertResult result;
  result.storage = {stream};
  result.pieces = {result.storage.data(), data};
  result.sizes = {1, size};
  return result;
}

shunt::transport::ExtractResult Extract(const std::uint8_t* data, std::size_t size) {
  shunt::transport::ExtractResult result;
  result.stream = size == 0 ? 0 : data[0];
  result.pieces = {size == 0 ? data : data + 1};
  result.sizes = {size == 0 ? 0 : size - 1};
  return result;
}

template <std::uint32_t kPollMs>
class RakNetPair {
 public:
  RakNetPair()
      : logger_(std::make_shared<logging::Logger>()),
        listener_({60000, kPollMs}, {}, logger_, &listener_metrics_, &Insert, &Extract),
        client_({60000, kPollMs}, {}, logger_, &client_metrics_, &Insert, &Extract) {
    const std::uint16_t port = FreeUdpPort();
    const auto address = MakeTestAddress("127.0.0.1", port);
    ok_ = static_cast<bool>(listener_.Listen(address));
    shunt::transport::TransportResult accepted;
    std::thread accept([&] { accepted = listener_.Accept(10000); });
    ok_ = client_.Connect(address, 10000) && ok_;
    accept.join();
    ok_ = ok_ && accepted;
    echo_ = std::thread([this] {
      while (true) {
        auto message = listener_.Receive();
        if (!message) return;
        if (!listener_.Send(message.Value().data.data(), message.Value().data.size(),
                            message.Value().stream)) {
          return;
        }
      }
    });
  }
  ~RakNetPair() {
    client_.Shutdown(shunt::transport::kShutdownBoth);
    listener_.Shutdown(shunt::transport::kShutdownBoth);
    echo_.join();
  }

  bool ok() const { return ok_; }
  bool Send(const std::string& bytes, std::size_t stream) {
    return static_cast<bool>(
        client_.Send(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), stream));
  }
  bool Receive() { return static_cast<bool>(client_.Receive()); }

 private:
  std::shared_ptr<logging::Logger> logger_;
  InternalMetrics listener_metrics_;
  InternalMetrics client_metrics_;
  RakNet listener_;
  RakNet client_;
  bool ok_ = false;
  std::thread echo_;
};

// --- peer: bare KCP over a socket pair ----------------------------------------

std::int32_t EstimateRto(void* context, std::int32_t rtt) {
  auto* state = static_cast<std::int32_t*>(context);  // [srtt, rttvar]
  if (state[0] == 0) {
    state[0] = std::max(rtt, 1);
    state[1] = rtt / 2;
  } else {
    const std::int32_t delta = rtt > state[0] ? rtt - state[0] : state[0] - rtt;
    state[1] = (3 * state[1] + delta) / 4;
    state[0] = std::max((7 * state[0] + rtt) / 8, 1);
  }
  return std::clamp(state[0] + std::max(10, 4 * state[1]), 30, 5000);
}

// One end: a socket connected to the other end and a thread that drives its
// control block.
class KcpEnd {
 public:
  KcpEnd(bool echo) : echo_(echo) {
    shunt::protocol::KcpInitAllocatorOnce();
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // The socket buffers the RakNet peer asks for.
    const int buffer_bytes = 2 * 1024 * 1024;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof(buffer_bytes));
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof(buffer_bytes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    shunt::protocol::KcpCreateParams params{1, this, 1, &resend_bucket_, &EstimateRto, rtt_,
                                            nullptr, nullptr};
    kcp_ = shunt::protocol::KcpCreate(params);
    kcp_->rx_rto = 200;
    shunt::protocol::KcpSetOutput(kcp_, &Output);
    shunt::protocol::KcpSetMtu(kcp_, 1195);
    shunt::protocol::KcpNoDelay(kcp_, 1, 10, 2, 1);
    shunt::protocol::KcpWndSize(kcp_, 512, 512);
    shunt::protocol::KcpUpdate(kcp_, Now());
  }
  ~KcpEnd() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    shunt::protocol::KcpRelease(kcp_);
    close(fd_);
  }

  void Start(std::uint16_t peer_port) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(peer_port);
    connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
    thread_ = std::thread([this] { Run(); });
  }
  std::uint16_t port() const { return port_; }

  void Send(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    shunt::protocol::KcpSend(kcp_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             static_cast<int>(bytes.size()));
    kcp_->current = Now();
    shunt::protocol::KcpFlush(kcp_);
  }
  // Waits for the next whole message.
  void Receive() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return delivered_ != 0; });
    --delivered_;
  }

 private:
  static std::uint32_t Now() { return static_cast<std::uint32_t>(SteadyNowMs()); }
  static int Output(const std::uint8_t* bytes, int length, shunt::protocol::KcpControlBlock*,
                    void* user) {
    ::send(static_cast<KcpEnd*>(user)->fd_, bytes, static_cast<std::size_t>(length), 0);
    return 0;
  }

  void Run() {
    std::vector<std::uint8_t> buffer(2048);
    std::vector<std::uint8_t> message;
    while (!stop_.load()) {
      pollfd entry{fd_, POLLIN, 0};
      poll(&entry, 1, 1);
      std::lock_guard lock(mutex_);
      bool input = false;
      while (true) {
        const ssize_t n = recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        kcp_->current = Now();
        shunt::protocol::KcpInput(kcp_, buffer.data(), n);
        input = true;
      }
      while (true) {
        const int size = shunt::protocol::KcpPeekSize(kcp_);
        if (size < 0) break;
        message.resize(static_cast<std::size_t>(size));
        shunt::protocol::KcpRecv(kcp_, message.data(), size);
        if (echo_) {
          shunt::protocol::KcpSend(kcp_, message.data(), size);
        } else {
          ++delivered_;
          arrived_.notify_one();
        }
      }
      if (input) {
        kcp_->current = Now();
        shunt::protocol::KcpFlush(kcp_);
      }
      shunt::protocol::KcpUpdate(kcp_, Now());
    }
  }

  bool echo_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint32_t resend_bucket_ = 0;
  std::int32_t rtt_[2] = {0, 0};
  shunt::protocol::KcpControlBlock* kcp_ = nullptr;
  std::mutex mutex_;
  std::condition_variable arrived_;
  int delivered_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class KcpPair {
 public:
  KcpPair() : echo_(true), client_(false) {
    echo_.Start(client_.port());
    client_.Start(echo_.port());
  }
  bool ok() const { return true; }
  bool Send(const std::string& bytes, std::size_t) {
    client_.Send(bytes);
    return true;
  }
  bool Receive() {
    client_.Receive();
    return true;
  }

 private:
  KcpEnd echo_;
  KcpEnd client_;
};

// --- the benchmarks -----------------------------------------------------------

template <class Pair>
void RoundTrip(benchmark::State& state) {
  Pair pair;
  if (!pair.ok()) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'r');
  std::vector<double> latencies;
  std::size_t stream = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!pair.Send(bytes, stream++ % 31) || !pair.Receive()) {
      state.SkipWithError("transfer failed");
      return;
    }
    latencies.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  state.counters["p50_us"] = Median(latencies);
  state.SetItemsProcessed(state.iterations());
}

template <class Pair>
void Messages(benchmark::State& state) {
  Pair pair;
  if (!pair.ok()) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string bytes(static_cast<std::size_t>(state.range(0)), 'm');
  // Under callgrind (--instr-atstart=no) only the batches count, on every
  // thread: the set-up and the shutdown do not.
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!pair.Send(bytes, static_cast<std::size_t>(i) % 31)) {
        WORKER_BENCH_INSTRUMENT(false);
        state.SkipWithError("send failed");
        return;
      }
    }
    for (int i = 0; i < kBatch; ++i) {
      if (!pair.Receive()) {
        WORKER_BENCH_INSTRUMENT(false);
        state.SkipWithError("receive failed");
        return;
      }
    }
  }
  WORKER_BENCH_INSTRUMENT(false);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
}

template <class Pair>
void IdleCpu(benchmark::State& state) {
  Pair pair;
  if (!pair.ok()) {
    state.SkipWithError("no connection");
    return;
  }
  for (auto _ : state) {
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(200ms);
    state.SetIterationTime(ProcessCpuSeconds() - before);
  }
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(1024)->Arg(65536); }

BENCHMARK(RoundTrip<RakNetPair<1>>)->Name("raknet_round_trip/ours")->Apply(Sizes)->UseRealTime();
BENCHMARK(RoundTrip<KcpPair>)->Name("raknet_round_trip/peer")->Apply(Sizes)->UseRealTime();
BENCHMARK(Messages<RakNetPair<1>>)->Name("raknet_messages/ours")->Apply(Sizes)->UseRealTime();
BENCHMARK(Messages<KcpPair>)->Name("raknet_messages/peer")->Apply(Sizes)->UseRealTime();
// The same with a poll interval of 0 (the transport polls without sleeping):
// what the peer itself costs, without the 1 ms polling of the transport.
BENCHMARK(RoundTrip<RakNetPair<0>>)->Name("raknet_round_trip_no_sleep/ours")->Apply(Sizes)->UseRealTime();
BENCHMARK(RoundTrip<KcpPair>)->Name("raknet_round_trip_no_sleep/peer")->Apply(Sizes)->UseRealTime();
BENCHMARK(Messages<RakNetPair<0>>)->Name("raknet_messages_no_sleep/ours")->Apply(Sizes)->UseRealTime();
BENCHMARK(Messages<KcpPair>)->Name("raknet_messages_no_sleep/peer")->Apply(Sizes)->UseRealTime();
BENCHMARK(IdleCpu<RakNetPair<1>>)->Name("raknet_idle_cpu/ours")->Iterations(5)->UseManualTime();
BENCHMARK(IdleCpu<KcpPair>)->Name("raknet_idle_cpu/peer")->Iterations(5)->UseManualTime();

}  // namespace
