// The receive path of a component update and the command handler's timeout
// sweep, each next to a baseline doing the same work:
// - receive_update: what the connection does with one runtime message
//   carrying a component update of a ten-field component, from the bytes the
//   transport delivers to its op: parse the message, decode the update into
//   a schema update, append the ComponentUpdate op (fresh op list per
//   message). The peer parses the same bytes with libprotobuf into an Arena,
//   then the nested update into its generated ten-field message.
// - timeout_sweep: N outstanding requests, one sweep expiring 1% of them;
//   the expired ones are then answered (erased) and as many new requests
//   registered, so that every sweep meets the same state. Ours is the
//   request map (a hash map with the entries in deadline order beside it);
//   the peer keeps a hash map and a std::priority_queue keyed by deadline.

#include <benchmark/benchmark.h>
#include <google/protobuf/arena.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "worker/connection.h"
#include "worker/entity_ops.h"
#include "worker/request_map.h"
#include "worker_bench_messages.pb.h"

namespace {

// ---------------------------------------------------------------------------
// receive_update

constexpr std::int64_t kEntity = 123456;
constexpr std::uint32_t kComponent = 1000;

std::string ToWorkerBytes() {
  worker_bench::EntityComponentUpdate update;
  worker_bench::TenFields* fields = update.mutable_entity_state()->mutable_component();
  fields->set_a(42);
  fields->set_b(1234567890123);
  fields->set_c(300);
  fields->set_d(true);
  fields->set_e(1.5f);
  fields->set_f(2.25);
  fields->set_g("a player name");
  fields->set_h(-77);
  fields->set_i(0xdeadbeef);
  fields->set_j(std::string(48, '\x5a'));
  worker_bench::ToWorker message;
  worker_bench::ComponentUpdate* component = message.mutable_component_update();
  component->set_entity_id(kEntity);
  component->set_component_id(kComponent);
  component->set_entity_component_update(update.SerializeAsString());
  component->set_authority_epoch(3);
  return message.SerializeAsString();
}

void OursReceive(benchmark::State& state) {
  const std::string bytes = ToWorkerBytes();
  const PbioByteSpan span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  Worker_Connection connection(parameters);
  Worker_ComponentVtable vtable{};
  vtable.component_id = kComponent;
  connection.shared().vtables.Insert(kComponent, vtable);
  logging::Logger& logger = *connection.logger();
  for (auto _ : state) {
    OpListDataPtr ops = OpListData::Create();
    message_pipeline::DispatchContext context{connection.log_queue(), logger, connection.shared(),
                                              *ops, connection.network(), false};
    auto message = CreateOwnedPbioMessage<pbio_temporary::solvenmark::protocol::ToWorker>();
    if (!PbioParseMessage(message.Root(), span)) std::abort();
    const auto update = message.Root().component_update();
    if (!update.first ||
        !message_pipeline::HandleComponentUpdate(update.second.entity_id(),
                                                 update.second.component_id(),
                                                 update.second.entity_component_update(), context)) {
      state.SkipWithError("the update produced no op");
      return;
    }
    benchmark::DoNotOptimize(ops->ops());
  }
  state.SetItemsProcessed(state.iterations());
}

void PeerReceive(benchmark::State& state) {
  const std::string bytes = ToWorkerBytes();
  for (auto _ : state) {
    google::protobuf::Arena arena;
    auto* message = google::protobuf::Arena::CreateMessage<worker_bench::ToWorker>(&arena);
    if (!message->ParseFromString(bytes)) std::abort();
    auto* update = google::protobuf::Arena::CreateMessage<worker_bench::EntityComponentUpdate>(&arena);
    if (!update->ParseFromString(message->component_update().entity_component_update())) std::abort();
    benchmark::DoNotOptimize(update->entity_state().component().j().data());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(OursReceive)->Name("receive_update/ours");
BENCHMARK(PeerReceive)->Name("receive_update/peer");

// ---------------------------------------------------------------------------
// timeout_sweep

using message_pipeline::PendingRequest;
using message_pipeline::PendingRequestKind;

// Request i's deadline is i (ms); each sweep moves now on by 1% of N.
PendingRequest Entry(std::int64_t deadline) {
  return message_pipeline::MakePendingRequest(deadline - 50, 50, PendingRequestKind::kEntityCommand,
                                              7, kComponent, 1);
}

void OursSweep(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::int64_t step = n / 100;
  message_pipeline::RequestMap map;
  for (std::int64_t i = 0; i < n; ++i) map.Register(i, Entry(i));
  std::int64_t now = 0;
  std::int64_t next_id = n;
  message_pipeline::ExpiredRequests expired;
  for (auto _ : state) {
    now += step;
    expired.clear();
    map.Expire(now, expired);
    for (const auto& [id, request] : expired) map.Take(id);
    for (std::size_t i = 0; i < expired.size(); ++i, ++next_id) map.Register(next_id, Entry(next_id));
    benchmark::DoNotOptimize(expired.data());
  }
  if (map.size() != static_cast<std::size_t>(n)) state.SkipWithError("the map did not keep N entries");
  state.SetItemsProcessed(state.iterations() * step);
}

void PeerSweep(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  const std::int64_t step = n / 100;
  using Key = std::pair<std::int64_t, std::int64_t>;  // deadline, id
  std::unordered_map<std::int64_t, PendingRequest> map;
  std::priority_queue<Key, std::vector<Key>, std::greater<Key>> by_deadline;
  for (std::int64_t i = 0; i < n; ++i) {
    map.emplace(i, Entry(i));
    by_deadline.emplace(i, i);
  }
  std::int64_t now = 0;
  std::int64_t next_id = n;
  std::vector<std::pair<std::int64_t, PendingRequest>> expired;
  for (auto _ : state) {
    now += step;
    expired.clear();
    while (!by_deadline.empty() && by_deadline.top().first < now) {
      const auto it = map.find(by_deadline.top().second);
      by_deadline.pop();
      if (it == map.end() || it->second.expired) continue;
      it->second.expired = true;
      expired.emplace_back(it->first, it->second);
    }
    for (const auto& entry : expired) map.erase(entry.first);
    for (std::size_t i = 0; i < expired.size(); ++i, ++next_id) {
      map.emplace(next_id, Entry(next_id));
      by_deadline.emplace(next_id, next_id);
    }
    benchmark::DoNotOptimize(expired.data());
  }
  if (map.size() != static_cast<std::size_t>(n)) state.SkipWithError("the map did not keep N entries");
  state.SetItemsProcessed(state.iterations() * step);
}

void SweepSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"requests"});
  for (std::int64_t n : {1000, 10000, 100000}) b->Args({n});
}

BENCHMARK(OursSweep)->Name("timeout_sweep/ours")->Apply(SweepSizes);
BENCHMARK(PeerSweep)->Name("timeout_sweep/peer")->Apply(SweepSizes);

}  // namespace
