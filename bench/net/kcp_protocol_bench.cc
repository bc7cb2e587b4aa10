// The KCP protocol stack against its baselines on the same work.
//
// kcp_packetizer_drain/<segments>: that many 200-byte KCP datagrams of
// protocol-like text go through a mode-2 packetizer (budget 1400: gather,
// compress into datagrams with their flag byte) against ZSTD_compressCCtx at
// level 3 of the same segments concatenated into datagram-sized groups: as
// many whole segments as fit twice the budget (a compression ratio of 1/2
// assumed, as the shove baseline does), one frame per group, as ours sends
// one frame per datagram.
// kcp_protocol_messages: 64 messages of 200 bytes from one KcpProtocol to
// another, with the acknowledgements back, against two bare KCP control
// blocks carrying the same messages between each other's input. Each side
// queues its datagrams in the cheapest way its output allows: ours moves each
// payload buffer it is given into a queue, the bare blocks copy the bytes
// they are shown into a queued string. Each side tells its control blocks
// the steady clock before each input and each flush, as a user of KCP must
// (its round-trip times and retransmission timers run on it).
//
// Under `valgrind --tool=callgrind --instr-atstart=no` only the timed loops
// of kcp_protocol_messages are counted, and each run prints its iterations.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "bench_instrument.h"
#include "foundation/clock.h"
#include "metrics/instances.h"
#include "protocol_text.h"
#include "net/modular/protocol/kcp_core.h"
#include "net/modular/protocol/kcp_packetizer.h"
#include "net/modular/protocol/kcp_protocol_pair.h"

namespace {

using shunt::protocol::KcpPacketizer;

constexpr std::size_t kSegmentSize = 200;
constexpr std::size_t kMessages = 64;

using bench_text::ProtocolText;

void ReportInstrumented(const benchmark::State& state) {
  if (RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "instrumented iterations: %llu\n",
                 static_cast<unsigned long long>(state.iterations()));
  }
}

std::vector<std::string> Segments(std::size_t count) {
  std::vector<std::string> segments;
  for (std::size_t i = 0; i < count; ++i) {
    std::string segment(24, '\0');
    segment[0] = static_cast<char>(i % 4);
    const std::uint32_t length = kSegmentSize - 24;
    for (int b = 0; b < 4; ++b) segment[20 + b] = static_cast<char>(length >> (8 * b));
    segments.push_back(segment + ProtocolText(length, static_cast<unsigned>(i)));
  }
  return segments;
}

void PacketizerDrainOurs(benchmark::State& state) {
  const std::vector<std::string> segments = Segments(static_cast<std::size_t>(state.range(0)));
  InternalMetrics metrics;
  std::size_t bytes_out = 0;
  std::size_t datagrams = 0;
  KcpPacketizer packetizer(KcpPacketizer::Mode::kCompressed, KcpPacketizer::Mode::kCompressed,
                           metrics, 1400, 0xFFFFFFFF, [&](KcpPacketizer::Buffer datagram) {
                             bytes_out += datagram.size();
                             ++datagrams;
                           });
  for (auto _ : state) {
    for (const std::string& segment : segments) {
      auto buffer = KcpPacketizer::Buffer::with_capacity(32 + segment.size(), 32);
      buffer.append(segment.begin(), segment.end());
      packetizer.Add(std::move(buffer));
    }
    if (!packetizer.Drain()) state.SkipWithError("drain failed");
  }
  benchmark::DoNotOptimize(bytes_out);
  state.counters["datagrams"] =
      benchmark::Counter(static_cast<double>(datagrams), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segments.size() * kSegmentSize));
}

void PacketizerDrainPeer(benchmark::State& state) {
  const std::vector<std::string> segments = Segments(static_cast<std::size_t>(state.range(0)));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  std::vector<char> input;
  std::vector<char> output(ZSTD_compressBound(segments.size() * kSegmentSize));
  const std::size_t input_limit = 2 * (1400 - 1);
  std::size_t frames = 0;
  std::size_t largest = 0;
  for (auto _ : state) {
    std::size_t i = 0;
    while (i < segments.size()) {
      input.clear();
      do {
        input.insert(input.end(), segments[i].begin(), segments[i].end());
        ++i;
      } while (i < segments.size() && input.size() + segments[i].size() <= input_limit);
      const std::size_t size =
          ZSTD_compressCCtx(context, output.data(), output.size(), input.data(), input.size(), 3);
      benchmark::DoNotOptimize(size);
      largest = std::max(largest, size + 1);
      ++frames;
    }
  }
  ZSTD_freeCCtx(context);
  if (largest > 1400) state.SkipWithError("a frame overran the datagram");
  state.counters["datagrams"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segments.size() * kSegmentSize));
}

BENCHMARK(PacketizerDrainOurs)->Name("kcp_packetizer_drain/ours")->Arg(6)->Arg(24);
BENCHMARK(PacketizerDrainPeer)->Name("kcp_packetizer_drain/peer")->Arg(6)->Arg(24);

void ProtocolMessagesOurs(benchmark::State& state) {
  using namespace kcp_protocol_test;
  ProtocolSettings settings = KcpSettings(2, 10);
  settings.flow_control = shunt::FlowControlSettings{1 << 24, 1 << 24};
  ProtocolSupport support;
  support.supported_kcp_version = 2;
  KcpPair pair(settings, support, 1400);
  if (!pair.client.created || !pair.server.created) {
    state.SkipWithError("creation failed");
    return;
  }
  const std::string message = ProtocolText(kSegmentSize, 1);
  const auto bytes = std::span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // The protocols are called directly, as their connection would (one
  // thread here, so without its lock), so that the connection layer's own
  // per-message work stays out of the figure.
  KcpProtocol& client = *pair.client.protocol;
  KcpProtocol& server = *pair.server.protocol;
  std::deque<Buffer> to_server, to_client;
  pair.client.transport->take = [&to_server](Buffer payload) {
    to_server.push_back(std::move(payload));
  };
  pair.server.transport->take = [&to_client](Buffer payload) {
    to_client.push_back(std::move(payload));
  };
  const auto deliver = [](std::deque<Buffer>& queue, KcpProtocol& to) {
    for (; !queue.empty(); queue.pop_front()) {
      Buffer& buffer = queue.front();
      const auto parsed = shunt::connection::ControlFrame::Parse(buffer.span());
      buffer.drop_front(parsed.consumed);
      to.OnReceive(buffer, 0, parsed.frame.kind);
    }
  };
  std::size_t received = 0;
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kMessages; ++i) {
      if (!client.Send({i, bytes})) state.SkipWithError("send refused");
    }
    client.Flush();
    deliver(to_server, server);
    while (server.PopReceived()) ++received;
    server.Flush();  // the acknowledgements
    deliver(to_client, client);
  }
  WORKER_BENCH_INSTRUMENT(false);
  ReportInstrumented(state);
  if (received != state.iterations() * kMessages) state.SkipWithError("messages lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}

std::uint32_t NowMs() { return static_cast<std::uint32_t>(SteadyNowMs()); }

// A bare control block whose datagrams land in the other's queue.
struct BareSide {
  static int Output(const std::uint8_t* bytes, int length, shunt::protocol::KcpControlBlock*,
                    void* user) {
    static_cast<std::deque<std::string>*>(user)->emplace_back(reinterpret_cast<const char*>(bytes),
                                                              static_cast<std::size_t>(length));
    return 0;
  }
  static std::int32_t Estimate(void*, std::int32_t rtt) { return rtt < 30 ? 30 : rtt; }

  explicit BareSide(std::deque<std::string>* outbox) {
    shunt::protocol::KcpInitAllocatorOnce();
    shunt::protocol::KcpCreateParams params{};
    params.conv = 1;
    params.user = outbox;
    params.resend_bucket_count = 4;
    params.resend_buckets = buckets;
    params.rto_estimator = &Estimate;
    kcp = shunt::protocol::KcpCreate(params);
    shunt::protocol::KcpSetOutput(kcp, &Output);
    shunt::protocol::KcpSetMtu(kcp, 1399);
    shunt::protocol::KcpNoDelay(kcp, 1, 10, 2, 1);
    shunt::protocol::KcpWndSize(kcp, 0x3FFFFFFF, 0x3FFFFFFF);
    shunt::protocol::KcpUpdate(kcp, 0);
  }
  ~BareSide() { shunt::protocol::KcpRelease(kcp); }

  std::uint32_t buckets[4] = {};
  shunt::protocol::KcpControlBlock* kcp;
};

void ProtocolMessagesPeer(benchmark::State& state) {
  std::deque<std::string> to_server, to_client;
  BareSide client(&to_server), server(&to_client);
  const std::string message = ProtocolText(kSegmentSize, 1);
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::size_t received = 0;
  const auto deliver = [](std::deque<std::string>& queue, BareSide& to) {
    for (; !queue.empty(); queue.pop_front()) {
      to.kcp->current = NowMs();
      shunt::protocol::KcpInput(to.kcp, reinterpret_cast<const std::uint8_t*>(queue.front().data()),
                                static_cast<long>(queue.front().size()));
    }
  };
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kMessages; ++i) {
      shunt::protocol::KcpSend(client.kcp, reinterpret_cast<const std::uint8_t*>(message.data()),
                               static_cast<int>(message.size()));
    }
    client.kcp->current = NowMs();
    shunt::protocol::KcpFlush(client.kcp);
    deliver(to_server, server);
    while (shunt::protocol::KcpRecv(server.kcp, buffer.data(), static_cast<int>(buffer.size())) >= 0) {
      ++received;
    }
    server.kcp->current = NowMs();
    shunt::protocol::KcpFlush(server.kcp);
    deliver(to_client, client);
  }
  WORKER_BENCH_INSTRUMENT(false);
  ReportInstrumented(state);
  if (received != state.iterations() * kMessages) state.SkipWithError("messages lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}

BENCHMARK(ProtocolMessagesOurs)->Name("kcp_protocol_messages/ours");
BENCHMARK(ProtocolMessagesPeer)->Name("kcp_protocol_messages/peer");

}  // namespace
