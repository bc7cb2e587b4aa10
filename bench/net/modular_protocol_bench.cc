// The stream packer with zstd and the receive window, each against its
// baseline on the same work.
//
// packer_zstd: one message packed and flushed through a compressing stream
// packer (level 3; mode 0 one frame per payload, mode 1 a continuing stream)
// against raw ZSTD_compressStream2 of the same buffer into an output window
// of the same size, copied out, as the packer does. Both sides compress the
// same bytes with the same level and window log and produce frames of the
// same size. The packer also gathers the message into its stream buffer,
// since Pack borrows the message and the flush comes later; the peer
// compresses the message where it lies. In mode 1 the repeated message is
// one long match for zstd, so that copy (next to zstd's own copy into its
// input buffer) is most of what separates the two sides at 64 KiB.
// receive_window: TrySend, Receive and Pop of one 200-byte message between
// two windows (with the update that comes back), with the branch-free
// divider against the hardware division.

#include <benchmark/benchmark.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_instrument.h"
#include "metrics/instances.h"
#include "protocol_text.h"
#include "net/modular/protocol/receive_window.h"
#include "net/modular/protocol/stream_packer.h"
#include "net/modular/protocol/zstd_context.h"

namespace {

using shunt::protocol::StreamPacker;

using bench_text::Bytes;
using bench_text::ProtocolText;

void PackerZstdOurs(benchmark::State& state) {
  const bool continuous = state.range(0) == 1;
  const std::string message = ProtocolText(static_cast<std::size_t>(state.range(1)), 1);
  InternalMetrics metrics;
  std::size_t out_bytes = 0;
  StreamPacker packer(false, continuous, StreamPacker::Compression{3, 1 << 22},
                      StreamPacker::Compression{3, 1 << 22}, metrics,
                      [&](StreamPacker::Buffer payload, std::uint64_t, StreamPacker::PayloadType) {
                        out_bytes += payload.size();
                      },
                      1, 0xFFFFFFFFu);
  std::int64_t now = 0;
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    (void)packer.Pack(0, {}, Bytes(message), ++now);
    (void)packer.FlushStream(0);
  }
  WORKER_BENCH_INSTRUMENT(false);
  benchmark::DoNotOptimize(out_bytes);
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

void PackerZstdPeer(benchmark::State& state) {
  const bool continuous = state.range(0) == 1;
  const std::string message = ProtocolText(static_cast<std::size_t>(state.range(1)), 1);
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, compression::WindowLogForBudget(1 << 22));
  std::vector<unsigned char> window(compression::ZstdOutputWindowSize());
  std::vector<unsigned char> out;
  const ZSTD_EndDirective directive = continuous ? ZSTD_e_flush : ZSTD_e_end;
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    if (!continuous) ZSTD_CCtx_reset(context, ZSTD_reset_session_only);
    out.clear();
    ZSTD_inBuffer in = {message.data(), message.size(), 0};
    std::size_t remaining;
    do {
      ZSTD_outBuffer o = {window.data(), window.size(), 0};
      remaining = ZSTD_compressStream2(context, &o, &in, directive);
      out.insert(out.end(), window.data(), window.data() + o.pos);
    } while (remaining != 0 && !ZSTD_isError(remaining));
    benchmark::DoNotOptimize(out.data());
  }
  WORKER_BENCH_INSTRUMENT(false);
  ZSTD_freeCCtx(context);
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

// Under callgrind (--instr-atstart=no) each row runs once, 1000 iterations,
// and only the timed loop is counted.
void PackerArguments(benchmark::internal::Benchmark* b) {
  for (int mode : {0, 1}) {
    for (int bytes : {256, 4096, 65536}) b->Args({mode, bytes});
  }
  if (RUNNING_ON_VALGRIND) b->Iterations(1000);
}

BENCHMARK(PackerZstdOurs)->Name("packer_zstd/ours")->Apply(PackerArguments);
BENCHMARK(PackerZstdPeer)->Name("packer_zstd/peer")->Apply(PackerArguments);

template <class Divider>
void WindowRoundTrip(benchmark::State& state) {
  using Window = shunt::protocol::BasicReceiveWindow<Divider>;
  InternalMetrics sender_metrics, receiver_metrics;
  Window sender(262144, 262144, sender_metrics);
  Window receiver(262144, 262144, receiver_metrics);
  const std::string message = ProtocolText(200, 2);
  typename Window::Message unit = Window::Message::with_capacity(256, 0);
  for (auto _ : state) {
    unit.clear();
    const bool sent = sender.TrySend(Bytes(message), [&](std::span<const unsigned char> header,
                                                         std::span<const unsigned char> body) {
      unit.append(header.begin(), header.end());
      unit.append(body.begin(), body.end());
    });
    if (!sent) state.SkipWithError("no credit");
    (void)receiver.Receive(std::move(unit));
    auto popped = receiver.Pop([&](std::span<const unsigned char> header) {
      (void)sender.Receive(typename Window::Message(header.begin(), header.end()));
    });
    unit = std::move(*popped);
  }
}

BENCHMARK(WindowRoundTrip<shunt::protocol::FastDivider>)->Name("receive_window/ours");
BENCHMARK(WindowRoundTrip<shunt::protocol::ExactDivider>)->Name("receive_window/peer");

}  // namespace
