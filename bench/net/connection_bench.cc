// The modular connection's per-message path and the replay log's queue.
//
// connection_send_receive: one message through Send, the transport, OnData
// and PopReceived of a connection with a pass-through protocol and logging
// off, against handing the same bytes over through a bare mutex and deque.
// bounded_byte_queue: 64 pushes then 64 pops of entry-sized vectors through a
// bounded queue whose consumer may sleep: ours (the lock-free queue between a
// free-slot and an item semaphore) against the same composition from the
// concurrentqueue package, its blocking queue (the queue with its item
// semaphore) bounded by its own semaphore for free slots. Each side makes
// four semaphore updates per entry besides the queue's own work; the queue
// alone, unbounded and never sleeping, is the floor of both.

#include <benchmark/benchmark.h>

#include <concurrentqueue/blockingconcurrentqueue.h>
#include <concurrentqueue/lightweightsemaphore.h>

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/allocator.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/pass_through_protocol.h"
#include "net/modular/connection/protocol_settings.h"

namespace {

using shunt::connection::ConnectionImpl;
using shunt::connection::ConnectionOwnerLink;
using shunt::connection::ConnectionProtocol;
using Buffer = ConnectionProtocol::Buffer;

constexpr std::size_t kMessageSize = 64;

// Keeps the last packet it was given.
class LoopTransport : public shunt::connection::Transport {
 public:
  std::uint64_t Id() override { return 1; }
  usl::string Describe() override { return "loop"; }
  std::uint64_t MaxPayloadSize() override { return 1 << 20; }
  bool IsReliable() override { return true; }
  bool Activate() override { return false; }
  void Cancel() override {}
  void ApplyFlowControl(bool, const shunt::ProtocolSettings&) override {}
  void Send(Payload payload, std::uint64_t) override { last = std::move(payload); }

  Payload last;
};

class NoMessages : public shunt::connection::ConnectionManager::Callbacks {
 public:
  void OnConnected(const shunt::InitialConfiguration&, std::uint64_t) override {}
  void OnConnectFailed(const ErrorT<shunt::ErrorCode>&) override {}
  void OnMessages() override {}
  void OnDisconnected(const ErrorT<shunt::ErrorCode>&) override {}
};

void ConnectionOurs(benchmark::State& state) {
  NoMessages callbacks;
  connection_test::PassThroughFactory factory;
  auto connection = usl::MakeShared<ConnectionImpl>(
      usl::MakeShared<logging::Logger>(), usl::MakeShared<InternalMetrics>(),
      usl::MakeShared<InternalMetrics>(), shunt::connection::ProtocolLogSettings{}, false,
      &callbacks, nullptr);
  auto transport = usl::MakeUnique<LoopTransport>();
  LoopTransport& loop = *transport;
  connection->Transport() = std::move(transport);
  if (!connection->InstantiateProtocol(factory, {}, {})) state.SkipWithError("no protocol");
  const std::vector<unsigned char> payload(kMessageSize, 0x5a);
  for (auto _ : state) {
    connection->Send(payload, 3, true);
    Buffer packet = std::move(loop.last);
    packet.drop_front(1);  // the control header
    connection->OnData(packet, 0, 0);
    std::optional<Buffer> message = connection->PopReceived();
    benchmark::DoNotOptimize(message->data());
  }
}

void ConnectionPeer(benchmark::State& state) {
  std::mutex mutex;
  std::deque<std::vector<unsigned char>> queue;
  const std::vector<unsigned char> payload(kMessageSize, 0x5a);
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.emplace_back(payload.begin(), payload.end());
    }
    std::vector<unsigned char> message;
    {
      std::lock_guard<std::mutex> lock(mutex);
      message = std::move(queue.front());
      queue.pop_front();
    }
    benchmark::DoNotOptimize(message.data());
  }
}

using Entry = shunt::connection::ReplayBytes;
constexpr std::size_t kEntrySize = 96;
constexpr int kBatch = 64;

void QueueOurs(benchmark::State& state) {
  shunt::connection::BoundedByteQueue queue(2048);
  Entry out;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.TryPush(Entry(kEntrySize, 1));
    for (int i = 0; i < kBatch; ++i) {
      queue.Pop(out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The same bound and hand-off as BoundedByteQueue, from the package's parts.
class PackageBoundedByteQueue {
 public:
  explicit PackageBoundedByteQueue(std::int64_t capacity)
      : queue_(192), space_(static_cast<moodycamel::LightweightSemaphore::ssize_t>(capacity)) {}
  bool TryPush(Entry bytes) {
    if (!space_.tryWait()) return false;
    if (queue_.enqueue(std::move(bytes))) return true;
    space_.signal();
    return false;
  }
  void Pop(Entry& out) {
    queue_.wait_dequeue(out);
    space_.signal();
  }

 private:
  moodycamel::BlockingConcurrentQueue<Entry> queue_;
  moodycamel::LightweightSemaphore space_;
};

void QueuePeer(benchmark::State& state) {
  PackageBoundedByteQueue queue(2048);
  Entry out;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) queue.TryPush(Entry(kEntrySize, 1));
    for (int i = 0; i < kBatch; ++i) {
      queue.Pop(out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(ConnectionOurs)->Name("connection_send_receive/ours");
BENCHMARK(ConnectionPeer)->Name("connection_send_receive/peer");
BENCHMARK(QueueOurs)->Name("bounded_byte_queue/ours");
BENCHMARK(QueuePeer)->Name("bounded_byte_queue/peer");

}  // namespace
