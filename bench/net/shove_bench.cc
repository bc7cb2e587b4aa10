// Shove message throughput, against its baseline on the same work.
//
// shove_messages/<size>: 64 messages of <size> bytes of protocol-like text
// through two ShoveCores joined without loss, on a fake clock (the sender
// ticks every send interval; the receiver acknowledges), until all arrive;
// against packing the same messages into bundles (varint id, length, bytes)
// of twice the datagram budget, compressing each with ZSTD_compressCCtx at the
// same level, and, as the receiving side, decompressing each bundle with
// ZSTD_decompressDCtx and handing each message out in a buffer of its own
// (ours delivers each message in a new buffer too).
//
// Under `valgrind --tool=callgrind --instr-atstart=no` only the timed loops
// are counted, and each run prints its iterations.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_instrument.h"
#include "metrics/instances.h"
#include "protocol_text.h"
#include "net/modular/protocol/receive_window.h"
#include "net/modular/protocol/shove_core.h"

namespace {

using shunt::protocol::ShoveBytes;
using shunt::protocol::ShoveCore;

constexpr std::size_t kMessages = 64;
constexpr std::uint64_t kDatagram = 1200;

using bench_text::Bytes;
using bench_text::ProtocolText;

void InstrumentedRun(bool on, const benchmark::State& state) {
  WORKER_BENCH_INSTRUMENT(on);
  if (!on && RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "instrumented iterations: %llu\n",
                 static_cast<unsigned long long>(state.iterations()));
  }
}

std::vector<std::string> Messages(std::size_t size) {
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < kMessages; ++i) messages.push_back(ProtocolText(size, static_cast<unsigned>(i)));
  return messages;
}

void ShoveMessagesOurs(benchmark::State& state) {
  const std::vector<std::string> messages = Messages(static_cast<std::size_t>(state.range(0)));
  InternalMetrics sender_metrics, receiver_metrics;
  std::vector<std::pair<ShoveBytes, std::uint8_t>> to_receiver, to_sender;
  std::size_t delivered = 0;
  ShoveCore sender(
      sender_metrics, kDatagram, 0xFFFFFFFFu, shunt::protocol::ReceiveWindowSizes::kDefault,
      [&](ShoveBytes datagram, std::uint8_t type) { to_receiver.emplace_back(std::move(datagram), type); },
      [](ShoveBytes) {}, [](std::int64_t) {});
  ShoveCore receiver(
      receiver_metrics, kDatagram, 0xFFFFFFFFu, shunt::protocol::ReceiveWindowSizes::kDefault,
      [&](ShoveBytes datagram, std::uint8_t type) { to_sender.emplace_back(std::move(datagram), type); },
      [&](ShoveBytes message) {
        ++delivered;
        benchmark::DoNotOptimize(message.data());
      },
      [](std::int64_t) {});
  std::int64_t now = 1000000000;
  InstrumentedRun(true, state);
  for (auto _ : state) {
    for (const std::string& message : messages) sender.Enqueue(Bytes(message));
    const std::size_t target = delivered + messages.size();
    while (delivered < target) {
      now += ShoveCore::kSendIntervalNs;
      (void)sender.Tick(now);
      for (auto& [datagram, type] : to_receiver) (void)receiver.Receive(datagram.span(), type, now);
      to_receiver.clear();
      (void)receiver.Tick(now);
      for (auto& [datagram, type] : to_sender) (void)sender.Receive(datagram.span(), type, now);
      to_sender.clear();
    }
  }
  InstrumentedRun(false, state);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}

void PutVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>(value | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

std::uint64_t GetVarint(const unsigned char*& p, const unsigned char* end) {
  std::uint64_t value = 0;
  for (int shift = 0; p != end && shift < 64; shift += 7) {
    const unsigned char byte = *p++;
    value |= std::uint64_t{byte & 0x7Fu} << shift;
    if (byte < 0x80) break;
  }
  return value;
}

void ShoveMessagesPeer(benchmark::State& state) {
  const std::vector<std::string> messages = Messages(static_cast<std::size_t>(state.range(0)));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_DCtx* decompressor = ZSTD_createDCtx();
  std::string bundle;
  std::vector<char> compressed(ZSTD_compressBound(4 * kDatagram + 64));
  std::vector<unsigned char> plain(4 * kDatagram + 64);
  std::size_t delivered = 0;
  std::uint64_t next_id = 0;
  const std::size_t input_limit = 2 * (kDatagram - 3);
  InstrumentedRun(true, state);
  for (auto _ : state) {
    std::size_t i = 0;
    while (i < messages.size()) {
      bundle.clear();
      PutVarint(bundle, next_id + 1);
      do {
        PutVarint(bundle, next_id++);
        PutVarint(bundle, messages[i].size());
        bundle += messages[i];
        ++i;
      } while (i < messages.size() && bundle.size() + messages[i].size() + 4 <= input_limit);
      const std::size_t size = ZSTD_compressCCtx(context, compressed.data(), compressed.size(),
                                                 bundle.data(), bundle.size(),
                                                 ShoveCore::kCompressionLevel);
      const std::size_t plain_size = ZSTD_decompressDCtx(decompressor, plain.data(), plain.size(),
                                                         compressed.data(), size);
      const unsigned char* p = plain.data();
      const unsigned char* const end = p + plain_size;
      (void)GetVarint(p, end);  // the next message id
      while (p < end) {
        (void)GetVarint(p, end);  // the message id
        const std::uint64_t length = GetVarint(p, end);
        std::string message(reinterpret_cast<const char*>(p), length);
        benchmark::DoNotOptimize(message.data());
        p += length;
        ++delivered;
      }
    }
  }
  InstrumentedRun(false, state);
  if (delivered != state.iterations() * messages.size()) state.SkipWithError("messages lost");
  ZSTD_freeDCtx(decompressor);
  ZSTD_freeCCtx(context);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * messages.size()));
}

BENCHMARK(ShoveMessagesOurs)->Name("shove_messages/ours")->Arg(64)->Arg(512);
BENCHMARK(ShoveMessagesPeer)->Name("shove_messages/peer")->Arg(64)->Arg(512);

}  // namespace
