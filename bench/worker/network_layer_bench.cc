// The network layer's two per-message costs, each next to a baseline doing
// the same work:
// - send_handoff: P producer threads hand 65536 outgoing messages (each a
//   small heap object, made by the producer and destroyed by the consumer)
//   through a queue bounded at 4096 to one consumer thread. Ours is the send
//   queue the layer uses (its item type in the library's blocking queue, and
//   the fill-rate count of NetworkLayer::Send); the peer is the
//   concurrentqueue package's BlockingConcurrentQueue bounded by its own
//   LightweightSemaphore.
// - send_serialize: what the send thread does for one component update of a
//   ten-field component: build the worker-to-runtime message from the user's
//   schema object in a fresh arena and serialize it. The peer builds the same
//   message in a libprotobuf Arena from the same data held in a generated
//   message, and serializes it; both give the same bytes (checked).

#include <benchmark/benchmark.h>
#include <concurrentqueue/blockingconcurrentqueue.h>
#include <concurrentqueue/lightweightsemaphore.h>
#include <google/protobuf/arena.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_instrument.h"
#include "foundation/blocking_queue.h"
#include "metrics/catalogue.h"
#include "worker/network_layer.h"
#include "worker/outgoing_message.h"
#include "worker_bench_messages.pb.h"
#include "worker_sdk/schema.h"

namespace {

// ---------------------------------------------------------------------------
// send_handoff

constexpr std::int64_t kItemsPerIteration = 1 << 16;
constexpr std::int64_t kCapacity = 4096;

class SmallMessage : public OutgoingMessage {
 public:
  explicit SmallMessage(std::int64_t entity_id) : OutgoingMessage(entity_id) {}
  Result<FromWorkerMessage> Serialize() override { return ErrorT<>(std::string_view("unused")); }
};

using Item = NetworkLayer::SendQueueItem;

Item MakeItem(std::int64_t i) {
  return Item(std::in_place_index<0>, usl::UniquePtr<OutgoingMessage>(
                                          usl::MakeUnique<SmallMessage>(i)));
}

class OurSendQueue {
 public:
  OurSendQueue()
      : metrics_(usl::MakeShared<InternalMetrics>()),
        rate_(&metrics_->Resolve(metric_handles::queue_fill::connection_send_queue_fill_rate)),
        queue_(kCapacity) {}
  void Put(Item item) {
    queue_.Enqueue(std::move(item));
    rate_->Add(1);
  }
  std::int64_t Take() {
    Item item;
    queue_.Dequeue(item);
    return std::get<0>(item)->GetEntityId();
  }

 private:
  std::shared_ptr<InternalMetrics> metrics_;
  RateInstance* rate_;
  concurrency::BlockingQueue<Item> queue_;
};

class PackageSendQueue {
 public:
  PackageSendQueue() : space_(kCapacity) {}
  void Put(Item item) {
    while (!space_.wait()) {
    }
    queue_.enqueue(std::move(item));
  }
  std::int64_t Take() {
    Item item;
    queue_.wait_dequeue(item);
    space_.signal();
    return std::get<0>(item)->GetEntityId();
  }

 private:
  moodycamel::BlockingConcurrentQueue<Item> queue_;
  moodycamel::LightweightSemaphore space_;
};

template <class Queue>
void SendHandoff(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  Queue queue;
  const std::int64_t per_producer = kItemsPerIteration / producers;
  const std::int64_t total = per_producer * producers;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    threads.reserve(producers);
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (std::int64_t i = 0; i < per_producer; ++i) queue.Put(MakeItem(i));
      });
    }
    std::int64_t sum = 0;
    for (std::int64_t i = 0; i < total; ++i) sum += queue.Take();
    benchmark::DoNotOptimize(sum);
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * total);
}

void HandoffShapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"producers"});
  for (int producers : {1, 4}) b->Args({producers});
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(SendHandoff<OurSendQueue>)->Name("send_handoff/ours")->Apply(HandoffShapes);
BENCHMARK(SendHandoff<PackageSendQueue>)->Name("send_handoff/peer")->Apply(HandoffShapes);

// ---------------------------------------------------------------------------
// send_serialize

constexpr std::int64_t kEntity = 123456;
constexpr std::uint32_t kComponent = 1000;
const std::string kText = "a player name";
const std::string kBlob(48, '\x5a');

Schema_ComponentUpdate* OurTenFields() {
  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  Schema_Object* fields = Schema_GetComponentUpdateFields(update);
  Schema_AddInt32(fields, 1, 42);
  Schema_AddInt64(fields, 2, 1234567890123);
  Schema_AddUint32(fields, 3, 300);
  Schema_AddBool(fields, 4, 1);
  Schema_AddFloat(fields, 5, 1.5f);
  Schema_AddDouble(fields, 6, 2.25);
  Schema_AddBytes(fields, 7, reinterpret_cast<const std::uint8_t*>(kText.data()),
                  static_cast<std::uint32_t>(kText.size()));
  Schema_AddSint64(fields, 8, -77);
  Schema_AddFixed32(fields, 9, 0xdeadbeef);
  Schema_AddBytes(fields, 10, reinterpret_cast<const std::uint8_t*>(kBlob.data()),
                  static_cast<std::uint32_t>(kBlob.size()));
  return update;
}

worker_bench::TenFields PeerTenFields() {
  worker_bench::TenFields fields;
  fields.set_a(42);
  fields.set_b(1234567890123);
  fields.set_c(300);
  fields.set_d(true);
  fields.set_e(1.5f);
  fields.set_f(2.25);
  fields.set_g(kText);
  fields.set_h(-77);
  fields.set_i(0xdeadbeef);
  fields.set_j(kBlob);
  return fields;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

std::string OursOnce(OutgoingComponentUpdate& message, PbioByteVector& buffer) {
  Result<FromWorkerMessage> built = message.Serialize();
  if (!built || !PbioSerializeMessageInto(built.Value().Root(), buffer)) std::abort();
  return std::string(buffer.begin(), buffer.end());
}

const std::string& PeerOnce(worker_bench::TenFields& user, std::string& scratch, std::string& out) {
  google::protobuf::Arena arena;
  auto* update = google::protobuf::Arena::CreateMessage<worker_bench::EntityComponentUpdate>(&arena);
  worker_bench::ComponentFields* state = update->mutable_entity_state();
  state->unsafe_arena_set_allocated_component(&user);  // by reference, as ours
  scratch.clear();
  update->SerializeToString(&scratch);
  state->unsafe_arena_release_component();
  auto* message = google::protobuf::Arena::CreateMessage<worker_bench::FromWorker>(&arena);
  worker_bench::ComponentUpdate* component = message->mutable_component_update();
  component->set_entity_id(kEntity);
  component->set_component_id(kComponent);
  component->set_entity_component_update(scratch);
  component->set_authority_epoch(0);
  out.clear();
  message->SerializeToString(&out);
  return out;
}

// Under callgrind (--instr-atstart=no) only the timed batches are counted;
// the iterations each run made are printed so that counts divide into a
// figure per message.
void NoteInstrumented(const benchmark::State& state) {
  if (RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "instrumented iterations: %lld\n",
                 static_cast<long long>(state.iterations()));
  }
}

// Messages are serialized once each (encoding leaves its wrapper in the
// payload's arena), so ours serializes fresh messages, made in batches with
// the timer paused: the user's update is a copy of one ten-field update.
// A batch is small enough that freeing it returns nothing to the system.
constexpr std::int64_t kBatch = 16;

usl::UniquePtr<OutgoingComponentUpdate> FreshMessage(const Schema_ComponentUpdate* original) {
  return usl::MakeUnique<OutgoingComponentUpdate>(
      kEntity, kComponent,
      OwnedComponentUpdate({kComponent, 0}, nullptr, Schema_CopyComponentUpdate(original), true,
                           nullptr));
}

void OursSerialize(benchmark::State& state) {
  Schema_ComponentUpdate* original = OurTenFields();
  PbioByteVector buffer;
  worker_bench::TenFields user = PeerTenFields();
  std::string scratch, out;
  const std::string ours = OursOnce(*FreshMessage(original), buffer);
  if (ours != PeerOnce(user, scratch, out)) {
    static std::string text;
    text = "ours and the peer build different bytes: " + Hex(ours) + " / " + Hex(out);
    state.SkipWithError(text.c_str());
    Schema_DestroyComponentUpdate(original);
    return;
  }
  std::vector<usl::UniquePtr<OutgoingComponentUpdate>> batch;
  while (state.KeepRunningBatch(kBatch)) {
    state.PauseTiming();
    batch.clear();
    for (std::int64_t i = 0; i < kBatch; ++i) batch.push_back(FreshMessage(original));
    state.ResumeTiming();
    WORKER_BENCH_INSTRUMENT(true);
    for (auto& message : batch) {
      Result<FromWorkerMessage> built = message->Serialize();
      benchmark::DoNotOptimize(PbioSerializeMessageInto(built.Value().Root(), buffer));
      benchmark::DoNotOptimize(buffer.data());
    }
    WORKER_BENCH_INSTRUMENT(false);
  }
  batch.clear();  // after the timed loop
  Schema_DestroyComponentUpdate(original);
  NoteInstrumented(state);
  state.SetItemsProcessed(state.iterations());
}

void PeerSerialize(benchmark::State& state) {
  worker_bench::TenFields user = PeerTenFields();
  std::string scratch, out;
  // The same batches and pauses as ours.
  while (state.KeepRunningBatch(kBatch)) {
    state.PauseTiming();
    state.ResumeTiming();
    WORKER_BENCH_INSTRUMENT(true);
    for (std::int64_t i = 0; i < kBatch; ++i) {
      PeerOnce(user, scratch, out);
      benchmark::DoNotOptimize(out.data());
    }
    WORKER_BENCH_INSTRUMENT(false);
  }
  NoteInstrumented(state);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(OursSerialize)->Name("send_serialize/ours");
BENCHMARK(PeerSerialize)->Name("send_serialize/peer");

}  // namespace
