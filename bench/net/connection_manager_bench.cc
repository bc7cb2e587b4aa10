// The connection layer's receive path and its tick.
//
// dispatch_data: one 64-byte data frame through the manager's DispatchData
// into the connection's OnData and a pass-through protocol, against the
// same protocol's OnReceive called directly with the frame's bytes; both
// then take the message out of the protocol.
// tick_idle_records: one Tick over established records that are idle
// (heartbeat timers armed, nothing due), against a bare walk over an
// unordered map of the same records.

#include <benchmark/benchmark.h>

#include <memory>
#include <unordered_map>

#include "foundation/allocator.h"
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

void DispatchDataPeer(benchmark::State& state) {
  PassThroughProtocol protocol(nullptr);
  const ConnectionManager::Payload frame = DataFrame();
  for (auto _ : state) {
    ConnectionManager::Payload payload = frame;
    payload.drop_front(1);
    protocol.OnReceive(payload, 0, 0);
    benchmark::DoNotOptimize(protocol.PopReceived());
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
    std::uint64_t established = 0;
    for (const auto& [id, record] : records)
      established += record->state == ConnectionState::Established;
    benchmark::DoNotOptimize(established);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(DispatchDataOurs)->Name("dispatch_data/ours");
BENCHMARK(DispatchDataPeer)->Name("dispatch_data/peer");
BENCHMARK(TickIdleRecordsOurs)->Name("tick_idle_records/ours")->Arg(10000);
BENCHMARK(TickIdleRecordsPeer)->Name("tick_idle_records/peer")->Arg(10000);

}  // namespace

