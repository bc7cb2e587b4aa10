// CPU time of the KCP core per delivered message, on the real clock.
//
// kcp_core_cpu/<loss %>/<message size>: two control blocks joined by an
// in-memory link that drops each datagram with the given probability (an
// xorshift generator, one draw per datagram in output order, seed 1). One
// block sends a fixed number of messages, keeping at most twice its window
// of segments waiting; the other receives and checks them. The loop updates
// each block whose check time has come, hands every queued datagram over,
// takes the delivered messages and sleeps until the earlier check time (at
// least 1 ms: an engine that flushes only on its interval may name a past
// check time until then). It ends once every message is delivered and
// acknowledged. Settings of both blocks: MTU 1200, no-delay, interval 10 ms,
// fast resend after 2 acknowledgements, no congestion window, windows of 128
// segments; the round-trip estimate is the classic smoothed one (minimum
// 30 ms).
//
// The reported time is the process's CPU time over the loop, so the ratio is
// ours against the peer per delivered message. The peer is the same loop
// over an independent Go implementation's KCP engine with the same settings,
// run as a subprocess (kcp_go_bench/main.go), which measures its own process
// CPU time. Counters: cpu_per_message_us, retransmissions_per_segment
// (retransmitted segments over the data segments of the delivered messages),
// core_us_per_message (wall time inside the engine's own calls, output
// callbacks included, without the loop, the sleeps and the language
// runtime's background work) and wall_ms.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/modular/protocol/kcp_core.h"

namespace {

using namespace shunt::protocol;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kConv = 0x1234;
constexpr int kMtu = 1200;
constexpr int kMss = kMtu - static_cast<int>(kKcpHeaderSize);
constexpr int kWindow = 128;
constexpr int kInterval = 10;
constexpr int kResend = 2;
constexpr std::uint64_t kSeed = 1;

// Fewer large messages, so that every row takes about the same time.
int MessageCount(int size) { return size >= 16384 ? 200 : size >= 1024 ? 1000 : 2000; }

// xorshift64: one draw per datagram decides its loss.
struct Xorshift {
  std::uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::uint64_t state;
};

// Adds the wall time of each call it runs.
class CoreTimer {
 public:
  explicit CoreTimer(double& total_ns) : total_ns_(total_ns) {}
  template <class Call>
  auto operator()(Call call) {
    const auto start = Clock::now();
    auto result = call();
    total_ns_ += static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    return result;
  }

 private:
  double& total_ns_;
};

// One direction of the link; its datagram buffers are reused.
struct Link {
  Xorshift* random;
  std::uint64_t per_mille;
  std::vector<std::vector<std::uint8_t>>* spare;
  std::vector<std::vector<std::uint8_t>> queue;

  void Put(const std::uint8_t* bytes, int length) {
    if (random->Next() % 1000 < per_mille) return;
    std::vector<std::uint8_t> buffer;
    if (!spare->empty()) {
      buffer = std::move(spare->back());
      spare->pop_back();
    }
    buffer.assign(bytes, bytes + length);
    queue.push_back(std::move(buffer));
  }
  // Hands every queued datagram to the block; false when none waited.
  bool Deliver(KcpControlBlock* to, std::uint32_t now, CoreTimer& timed) {
    if (queue.empty()) return false;
    std::vector<std::vector<std::uint8_t>> taken;
    taken.swap(queue);
    to->current = now;
    for (auto& datagram : taken) {
      timed([&] { return KcpInput(to, datagram.data(), static_cast<long>(datagram.size())); });
      spare->push_back(std::move(datagram));
    }
    return true;
  }
};

// srtt + max(interval, 4 × rttvar), 30..60000 ms.
struct Estimator {
  static std::int32_t Estimate(void* context, std::int32_t rtt) {
    auto* self = static_cast<Estimator*>(context);
    if (self->srtt == 0) {
      self->srtt = rtt;
      self->rttvar = rtt >> 1;
    } else {
      std::int32_t delta = rtt - self->srtt;
      self->srtt += delta >> 3;
      if (delta < 0) delta = -delta;
      self->rttvar += rtt < self->srtt - self->rttvar ? (delta - self->rttvar) >> 5
                                                      : (delta - self->rttvar) >> 2;
    }
    const std::int32_t rto = self->srtt + std::max(kInterval, self->rttvar << 2);
    return std::clamp(rto, 30, 60000);
  }
  std::int32_t srtt = 0;
  std::int32_t rttvar = 0;
};

struct Side {
  static int Output(const std::uint8_t* bytes, int length, KcpControlBlock*, void* user) {
    static_cast<Link*>(user)->Put(bytes, length);
    return 0;
  }
  static void Transmission(void* context, bool acknowledged) {
    if (!acknowledged) ++*static_cast<std::uint64_t*>(context);
  }

  Side(Link* out, std::uint64_t* retransmissions) {
    KcpCreateParams params{};
    params.conv = kConv;
    params.user = out;
    params.resend_bucket_count = 4;
    params.resend_buckets = buckets;
    params.rto_estimator = &Estimator::Estimate;
    params.rto_estimator_context = &estimator;
    params.transmission_hook = &Transmission;
    params.transmission_hook_context = retransmissions;
    kcp = KcpCreate(params);
    KcpSetOutput(kcp, &Output);
    KcpSetMtu(kcp, kMtu);
    KcpNoDelay(kcp, 1, kInterval, kResend, 1);
    KcpWndSize(kcp, kWindow, kWindow);
  }
  ~Side() { KcpRelease(kcp); }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  Estimator estimator;
  std::uint32_t buckets[4] = {};
  KcpControlBlock* kcp;
};

struct Outcome {
  double cpu_ns = 0;
  double wall_ns = 0;
  std::uint64_t messages = 0;
  std::uint64_t segments = 0;
  std::uint64_t retransmissions = 0;
  double core_ns = 0;  // wall time inside the engine's calls
  const char* error = nullptr;
};

double ProcessCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

Outcome RunOurs(int loss_percent, int size, int count) {
  KcpInitAllocatorOnce();
  Xorshift random{kSeed};
  std::vector<std::vector<std::uint8_t>> spare;
  const auto per_mille = static_cast<std::uint64_t>(loss_percent) * 10;
  Link to_receiver{&random, per_mille, &spare, {}};
  Link to_sender{&random, per_mille, &spare, {}};
  Outcome outcome;
  CoreTimer timed(outcome.core_ns);
  Side sender(&to_receiver, &outcome.retransmissions);
  Side receiver(&to_sender, &outcome.retransmissions);
  const auto start = Clock::now();
  const auto now_ms = [&] {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  KcpUpdate(sender.kcp, now_ms());
  KcpUpdate(receiver.kcp, now_ms());
  const int segments_per_message = (size + kMss - 1) / kMss;

  std::vector<std::uint8_t> message(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>('a' + i % 26);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size));
  int sent = 0;
  std::uint32_t delivered = 0;
  const double cpu_start = ProcessCpuNs();
  const auto waiting = [&] { return timed([&] { return KcpWaitSnd(sender.kcp); }); };
  while (static_cast<int>(delivered) < count || waiting() > 0) {
    if (Clock::now() - start > std::chrono::seconds(60)) {
      outcome.error = "timed out";
      return outcome;
    }
    for (; sent < count && waiting() < 2 * kWindow; ++sent) {
      const auto tag = static_cast<std::uint32_t>(sent);
      std::memcpy(message.data(), &tag, sizeof(tag));
      timed([&] { return KcpSend(sender.kcp, message.data(), size); });
    }
    std::uint32_t now = now_ms();
    for (KcpControlBlock* kcp : {sender.kcp, receiver.kcp}) {
      timed([&] {
        if (static_cast<std::int32_t>(now - KcpCheck(kcp, now)) >= 0) KcpUpdate(kcp, now);
        return 0;
      });
    }
    while (to_receiver.Deliver(receiver.kcp, now, timed) ||
           to_sender.Deliver(sender.kcp, now, timed)) {
    }
    for (int got; (got = timed([&] { return KcpRecv(receiver.kcp, buffer.data(), size); })) >= 0;) {
      std::uint32_t tag = 0;
      std::memcpy(&tag, buffer.data(), sizeof(tag));
      if (got != size || tag != delivered) {
        outcome.error = "a message was damaged or out of order";
        return outcome;
      }
      ++delivered;
      outcome.segments += static_cast<std::uint64_t>(segments_per_message);
    }
    now = now_ms();
    std::uint32_t next = timed([&] { return KcpCheck(sender.kcp, now); });
    const std::uint32_t at = timed([&] { return KcpCheck(receiver.kcp, now); });
    if (static_cast<std::int32_t>(at - next) < 0) next = at;
    const std::int32_t wait = std::max<std::int32_t>(static_cast<std::int32_t>(next - now), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  outcome.cpu_ns = ProcessCpuNs() - cpu_start;
  outcome.wall_ns = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  outcome.messages = delivered;
  return outcome;
}

Outcome RunPeer(int loss_percent, int size, int count) {
  Outcome outcome;
#ifdef KCP_GO_BENCH_PATH
  const std::string command = std::string(KCP_GO_BENCH_PATH) + " " + std::to_string(loss_percent) +
                              " " + std::to_string(size) + " " + std::to_string(count) + " " +
                              std::to_string(kSeed);
  FILE* output = popen(command.c_str(), "r");
  if (output == nullptr) {
    outcome.error = "the Go program did not start";
    return outcome;
  }
  unsigned long long cpu = 0, wall = 0, messages = 0, segments = 0, retransmissions = 0, core = 0;
  const int fields = std::fscanf(
      output, "cpu_ns %llu wall_ns %llu messages %llu segments %llu retransmissions %llu core_ns %llu",
      &cpu, &wall, &messages, &segments, &retransmissions, &core);
  if (pclose(output) != 0 || fields != 6) {
    outcome.error = "the Go program failed";
    return outcome;
  }
  outcome.cpu_ns = static_cast<double>(cpu);
  outcome.wall_ns = static_cast<double>(wall);
  outcome.messages = messages;
  outcome.segments = segments;
  outcome.retransmissions = retransmissions;
  outcome.core_ns = static_cast<double>(core);
#else
  (void)loss_percent, (void)size, (void)count;
  outcome.error = "built without Go";
#endif
  return outcome;
}

template <Outcome (*Run)(int, int, int)>
void CoreCpu(benchmark::State& state) {
  const auto loss = static_cast<int>(state.range(0));
  const auto size = static_cast<int>(state.range(1));
  const int count = MessageCount(size);
  Outcome outcome;
  for (auto _ : state) {
    outcome = Run(loss, size, count);
    if (outcome.error != nullptr) {
      state.SkipWithError(outcome.error);
      return;
    }
    state.SetIterationTime(outcome.cpu_ns / 1e9);
  }
  if (outcome.messages != static_cast<std::uint64_t>(count)) {
    state.SkipWithError("messages were lost");
    return;
  }
  state.counters["cpu_per_message_us"] = outcome.cpu_ns / 1e3 / static_cast<double>(outcome.messages);
  state.counters["retransmissions_per_segment"] =
      static_cast<double>(outcome.retransmissions) / static_cast<double>(outcome.segments);
  state.counters["core_us_per_message"] = outcome.core_ns / 1e3 / static_cast<double>(outcome.messages);
  state.counters["wall_ms"] = outcome.wall_ns / 1e6;
}

void Arguments(benchmark::internal::Benchmark* bench) {
  for (int loss : {0, 5, 20}) {
    for (int size : {64, 1024, 16384}) bench->Args({loss, size});
  }
  bench->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(CoreCpu<RunOurs>)->Name("kcp_core_cpu/ours")->Apply(Arguments);
BENCHMARK(CoreCpu<RunPeer>)->Name("kcp_core_cpu/peer")->Apply(Arguments);
