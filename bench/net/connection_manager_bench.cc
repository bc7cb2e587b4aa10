// The connection layer's receive path and its tick.
//
// dispatch_data: one 64-byte data frame through the manager's DispatchData
// into the connection's OnData and a pass-through protocol. The peer is the
// same path written out by hand: it checks that the connection is
// established and the frame's header byte, marks that a frame came (the
// heartbeat's business), takes the header off, hands the rest to the same
// protocol under a mutex unless the connection has stopped, counts the
// payload and its bytes in two atomic counters, wakes blocked senders when
// there are any and raises the callback when a message came out. Both then
// take the message out of the protocol.
// tick_idle_records: one Tick over established records that are idle
// (heartbeat timers armed, nothing due). The peer walks an unordered map of
// the same records and reads, for each, what an idle record's tick has to
// read: its state, whether its connection was asked to shut down or has a
// protocol update due, whether a frame came or was sent, and its two
// timers against one clock reading.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "foundation/allocator.h"
#include "foundation/clock.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/connection_manager.h"
#include "net/modular/connection/connection_record.h"
#include "net/modular/connection/pass_through_protocol.h"

namespace {

using namespace shunt::connection;
using connection_test::PassThroughFactory;
using connection_test::PassThroughProtocol;

constexpr std::size_t kMessageSize = 64;

// A manager without a transport source and its established records.
struct Layer {
  std::shared_ptr<logging::Logger> logger = std::make_shared<logging::Logger>();
  std::shared_ptr<InternalMetrics> metrics = usl::MakeShared<InternalMetrics>();
  ServerConnectionRegistry registry{metrics};
  PassThroughFactory factory;
  connection_test::NullCallbacks callbacks;
  ConnectionManager manager{factory, nullptr, registry, nullptr, nullptr, logger, metrics};

  ConnectionRecord& AddEstablished(std::uint64_t id) {
    auto record = usl::MakeUnique<ConnectionRecord>(false, *metrics);
    record->connection = usl::MakeShared<ConnectionImpl>(
        logger, usl::MakeShared<InternalMetrics>(), metrics, ProtocolLogSettings{}, false,
        &callbacks, nullptr);
    record->connection->Transport() = usl::MakeUnique<connection_test::NullTransport>(id, true);
    (void)record->connection->InstantiateProtocol(factory, shunt::ProtocolSettings{},
                                                  shunt::ProtocolSupport{});
    record->state = ConnectionState::Established;
    record->deadline.Start(60000);
    record->periodic.Start(3000);
    return manager.AdoptRecordForTesting(id, std::move(record));
  }
};

ConnectionManager::Payload DataFrame() {
  ConnectionManager::Payload frame(kMessageSize + 1, 0x5A);
  frame[0] = 0x04;  // data, payload type 0
  return frame;
}

void DispatchDataOurs(benchmark::State& state) {
  Layer layer;
  ConnectionRecord& record = layer.AddEstablished(1);
  PassThroughProtocol& protocol = *layer.factory.last;
  const ConnectionManager::Payload frame = DataFrame();
  for (auto _ : state) {
    ConnectionManager::Payload payload = frame;
    layer.manager.DispatchData(&record, nullptr, payload, 0);
    benchmark::DoNotOptimize(protocol.PopReceived());
  }
}

// GCC guesses the one implementation it sees behind an interface, compares
// the vtable entry against it and inlines its body, which the connection
// layer, built apart from any protocol, cannot. The peer's calls stay real
// virtual calls, as its comment says and as ours are.
#if defined(__GNUC__) && !defined(__clang__)
#define WORKER_BENCH_VIRTUAL_CALLS __attribute__((optimize("no-devirtualize-speculatively")))
#else
#define WORKER_BENCH_VIRTUAL_CALLS
#endif

// The peer's connection layer: what a record and its connection hold for
// this path, and the handling of one frame. Like the manager's DispatchData,
// the frame handler is a function of its own that the loop calls once per
// frame, as a socket reader calls its connection layer; inlined into the
// loop, it would keep the layer's addresses in registers across frames.
struct PeerLayer {
  shunt::connection::ConnectionProtocol* protocol = nullptr;
  shunt::connection::ConnectionManager::Callbacks* callbacks = nullptr;
  ConnectionState state = ConnectionState::Established;
  bool frame_received = false;
  std::mutex mutex;
  std::condition_variable senders;
  bool closed = false;
  std::atomic<bool> shutdown_requested{false};
  std::uint32_t waiting_senders = 0;
  std::atomic<std::uint64_t> payloads{0}, bytes{0};

  WORKER_BENCH_VIRTUAL_CALLS [[gnu::noinline]] void Dispatch(ConnectionManager::Payload& payload) {
    if (state != ConnectionState::Established || payload.empty() || (payload[0] & 0x0F) != 0x04)
      return;
    frame_received = true;
    payload.drop_front(1);
    const std::size_t size = payload.size();
    std::uint64_t before, after;
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed || shutdown_requested.load(std::memory_order_relaxed)) return;
      before = protocol->ReceivedCount();
      protocol->OnReceive(payload, 0, 0);
      after = protocol->ReceivedCount();
      wake = waiting_senders != 0;
    }
    payloads.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(size, std::memory_order_relaxed);
    if (wake) senders.notify_all();
    if (before < after) callbacks->OnMessages();
  }
};

WORKER_BENCH_VIRTUAL_CALLS void DispatchDataPeer(benchmark::State& state) {
  PassThroughProtocol pass_through(nullptr);
  connection_test::NullCallbacks callbacks;
  // Reached through their interfaces, as a connection reaches the protocol
  // negotiation chose and the runtime's callbacks.
  PeerLayer layer;
  layer.protocol = &pass_through;
  layer.callbacks = &callbacks;
  benchmark::DoNotOptimize(layer.protocol);
  benchmark::DoNotOptimize(layer.callbacks);
  const ConnectionManager::Payload frame = DataFrame();
  for (auto _ : state) {
    ConnectionManager::Payload payload = frame;
    layer.Dispatch(payload);
    benchmark::DoNotOptimize(pass_through.PopReceived());
  }
}

void TickIdleRecordsOurs(benchmark::State& state) {
  Layer layer;
  for (std::int64_t id = 0; id < state.range(0); ++id) layer.AddEstablished(id);
  for (auto _ : state) layer.manager.Tick();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void TickIdleRecordsPeer(benchmark::State& state) {
  Layer layer;
  std::unordered_map<std::uint64_t, ConnectionRecord*> records;
  for (std::int64_t id = 0; id < state.range(0); ++id) {
    records.emplace(id, &layer.AddEstablished(id));
  }
  for (auto _ : state) {
    const std::uint64_t now_ms = SteadyNowMs();
    std::uint64_t due = 0;
    for (const auto& [id, record] : records) {
      if (record->state != ConnectionState::Established) continue;
      ConnectionImpl& connection = *record->connection;
      due += connection.shutdown_requested();
      connection.Update();
      due += record->frame_received;
      due += record->deadline.ExpiredAt(now_ms);
      due += connection.TakeSentFlag() || record->periodic.ExpiredAt(now_ms);
    }
    benchmark::DoNotOptimize(due);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(DispatchDataOurs)->Name("dispatch_data/ours");
BENCHMARK(DispatchDataPeer)->Name("dispatch_data/peer");
BENCHMARK(TickIdleRecordsOurs)->Name("tick_idle_records/ours")->Arg(10000);
BENCHMARK(TickIdleRecordsPeer)->Name("tick_idle_records/peer")->Arg(10000);

}  // namespace

