// The modular connection's per-message path and the replay log's queue.
//
// connection_send_receive: one 64-byte message through the three stages of a
// connection, each under the connection's mutex as the three threads that run
// them require: the sender copies it into a packet, puts the one-byte data
// frame header in front and hands the packet to the transport; the network
// thread gives the packet (header stripped, no copy) to the receive queue;
// the dispatcher pops it. Each side counts the same eight metrics (a relaxed
// atomic add each, as the metric sets are shared): messages sent twice,
// packets and bytes sent, packets and bytes received, messages received
// twice. Ours runs the real connection with a pass-through protocol and
// logging off; the peer is the same work written out by hand with a mutex, a
// byte vector and a deque.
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

#include <atomic>
#include <cstdint>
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

// The hand-written connection of the peer side.
struct PeerConnection {
  std::mutex mutex;
  std::vector<unsigned char> wire;  // the transport's last packet
  std::deque<std::vector<unsigned char>> received;
  std::atomic<std::uint64_t> egress_messages[2], egress_payloads, egress_bytes;
  std::atomic<std::uint64_t> ingress_payloads, ingress_bytes, ingress_messages[2];
};

void Count(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

void ConnectionPeer(benchmark::State& state) {
  PeerConnection connection;
  const std::vector<unsigned char> payload(kMessageSize, 0x5a);
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(connection.mutex);
      Count(connection.egress_messages[0], 1);
      Count(connection.egress_messages[1], 1);
      std::vector<unsigned char> packet;
      packet.reserve(payload.size() + 1);
      packet.push_back(0x10);
      packet.insert(packet.end(), payload.begin(), payload.end());
      Count(connection.egress_payloads, 1);
      Count(connection.egress_bytes, packet.size());
      connection.wire = std::move(packet);
    }
    {
      std::lock_guard<std::mutex> lock(connection.mutex);
      Count(connection.ingress_payloads, 1);
      Count(connection.ingress_bytes, connection.wire.size() - 1);
      connection.received.push_back(std::move(connection.wire));
    }
    std::vector<unsigned char> message;
    {
      std::lock_guard<std::mutex> lock(connection.mutex);
      message = std::move(connection.received.front());
      connection.received.pop_front();
      Count(connection.ingress_messages[0], 1);
      Count(connection.ingress_messages[1], 1);
    }
    benchmark::DoNotOptimize(message.data() + 1);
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
