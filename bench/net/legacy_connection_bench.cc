// The legacy connection, messages per second through the whole path: a
// sending thread calls Send, a bridge thread takes each message off its
// in-process transport and answers with a ToWorker update of the same size,
// and the benchmark thread takes the answers with Recv.
//
// legacy_connection/{ours,peer}/<size>: `shunt::legacy::Connection` without
// diffs against the bare in-process transports carrying the same bytes.
// legacy_connection_myers/<size>: ours with diff format 2 both ways (the
// bridge's updates are sent in full; the worker's are diffed), alone.
//
// The three threads run pinned alike for every side (bench_cpus.h): the
// sending thread on the sending CPU, the benchmark (receiving) thread on the
// receiving CPU and the bridge on a third CPU when there is one. The three
// stages then run side by side and a run's rate is that of its slowest
// stage; unpinned, it depended on which of them the scheduler put on one CPU.
// "voluntary_switches_per_message" and "forced_switches_per_message" count
// the context switches of the process.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "bench_cpus.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/resolve.h"
#include "net/legacy/connection.h"
#include "net/legacy/transport/in_process.h"

namespace {

using namespace shunt;
using transport::ByteVector;
using transport::InProcess;
using transport::InProcessSettings;
using bench_cpus::BenchCpus;
using bench_cpus::ScopedPin;
using bench_cpus::SwitchCounter;

std::atomic<std::uint16_t> g_port{30000};

netcore::Address Port(std::uint16_t port) {
  return netcore::Resolve(netcore::AddressFamily::IPv4, "127.0.0.1", port, 1000).Value()[0];
}

void Varint(ByteVector& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// An envelope field `envelope` holding a component update of entity 1,
// component 7, whose one field carries `size` bytes (one byte changes per
// message index).
ByteVector Update(std::uint32_t envelope, std::size_t size, std::uint8_t index) {
  ByteVector value(size, 0x61);
  if (size != 0) value[size / 2] = index;
  ByteVector inner;  // {1: value}
  inner.push_back(0x0a);
  Varint(inner, value.size());
  inner.insert(inner.end(), value.begin(), value.end());
  ByteVector component;  // {7: inner}
  component.push_back(0x3a);
  Varint(component, inner.size());
  component.insert(component.end(), inner.begin(), inner.end());
  ByteVector data;  // {2: component}
  data.push_back(0x12);
  Varint(data, component.size());
  data.insert(data.end(), component.begin(), component.end());
  ByteVector update = {0x08, 0x01, 0x10, 0x07, 0x1a};
  Varint(update, data.size());
  update.insert(update.end(), data.begin(), data.end());
  ByteVector message;
  message.push_back(static_cast<std::uint8_t>(envelope << 3 | 2));
  Varint(message, update.size());
  message.insert(message.end(), update.begin(), update.end());
  return message;
}

struct Bridge {
  std::shared_ptr<logging::Logger> logger = usl::MakeShared<logging::Logger>();
  std::uint16_t port = g_port++;
  InProcess transport{InProcessSettings{1, 1024}, logger};
};

// Takes every message off the bridge and answers with `answer`.
std::thread Echo(InProcess& bridge, const ByteVector& answer) {
  return std::thread([&bridge, &answer] {
    const ScopedPin bridging(BenchCpus().middle);
    for (;;) {
      if (!bridge.Receive()) return;
      if (!bridge.Send(answer.data(), answer.size(), 0)) return;
    }
  });
}

void RunConnection(benchmark::State& state, std::uint8_t format) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Bridge bridge;
  InternalMetrics metrics;
  (void)bridge.transport.Listen(Port(bridge.port));
  auto logger = bridge.logger;
  legacy::ConnectionSettings settings;
  settings.connect_timeout_millis = 10000;
  legacy::Connection connection(settings, logger, metrics,
                                legacy::TransportFactory([logger]() -> legacy::TransportPointer {
                                  return usl::MakeUnique<InProcess>(InProcessSettings{1, 1024}, logger);
                                }));
  if (!connection.Connect(Port(bridge.port), 1000) || !bridge.transport.Accept(1000)) {
    return state.SkipWithError("connect");
  }
  const ByteVector configuration = {0x6a, 0x02, 0x38, format};  // {13: {7: format}}
  (void)bridge.transport.Send(configuration.data(), configuration.size(), 0);
  if (!connection.WaitForWorkerInitialConfiguration(nullptr, 0, 10000)) return state.SkipWithError("configure");
  (void)bridge.transport.Receive();  // worker-ready
  std::vector<ByteVector> outgoing;
  for (int i = 0; i < 16; ++i) outgoing.push_back(Update(4, size, static_cast<std::uint8_t>(i)));
  const ByteVector answer = Update(8, size, 0);
  std::thread echo = Echo(bridge.transport, answer);
  const std::uint64_t total = state.max_iterations;
  const ScopedPin receiving(BenchCpus().receive);
  const SwitchCounter switches;
  std::thread sender([&] {
    const ScopedPin sending(BenchCpus().send);
    for (std::uint64_t i = 0; i < total; ++i) {
      const ByteVector& message = outgoing[i % outgoing.size()];
      if (!connection.Send(message.data(), message.size(), 0)) return;
    }
  });
  for (auto _ : state) {
    auto received = connection.Recv();
    if (!received) {
      state.SkipWithError("recv");
      break;
    }
    benchmark::DoNotOptimize(received.Value().data());
  }
  sender.join();
  switches.Report(state, static_cast<std::int64_t>(state.iterations()));
  connection.Shutdown();
  bridge.transport.Shutdown(transport::kShutdownBoth);
  echo.join();
  state.SetItemsProcessed(state.iterations());
}

void Ours(benchmark::State& state) { RunConnection(state, 1); }
void OursMyers(benchmark::State& state) { RunConnection(state, 2); }

void Peer(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Bridge bridge;
  InProcess worker(InProcessSettings{1, 1024}, bridge.logger);
  (void)bridge.transport.Listen(Port(bridge.port));
  (void)worker.Connect(Port(bridge.port), 0);
  (void)bridge.transport.Accept(0);
  std::vector<ByteVector> outgoing;
  for (int i = 0; i < 16; ++i) outgoing.push_back(Update(4, size, static_cast<std::uint8_t>(i)));
  const ByteVector answer = Update(8, size, 0);
  std::thread echo = Echo(bridge.transport, answer);
  const std::uint64_t total = state.max_iterations;
  const ScopedPin receiving(BenchCpus().receive);
  const SwitchCounter switches;
  std::thread sender([&] {
    const ScopedPin sending(BenchCpus().send);
    for (std::uint64_t i = 0; i < total; ++i) {
      const ByteVector& message = outgoing[i % outgoing.size()];
      if (!worker.Send(message.data(), message.size(), 0)) return;
    }
  });
  for (auto _ : state) {
    auto received = worker.Receive();
    benchmark::DoNotOptimize(received.Value().data.data());
  }
  sender.join();
  switches.Report(state, static_cast<std::int64_t>(state.iterations()));
  worker.Shutdown(transport::kShutdownBoth);
  bridge.transport.Shutdown(transport::kShutdownBoth);
  echo.join();
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(Ours)->Name("legacy_connection/ours")->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(Peer)->Name("legacy_connection/peer")->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(OursMyers)->Name("legacy_connection_myers")->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime();
