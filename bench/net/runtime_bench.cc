// The runtime's receive and dispatch paths.
//
// udp_receive: datagrams from a loopback socket through a waiting
// UdpDatagramLayer::Receive (one read per datagram while datagrams wait; it
// polls only when none does; a truncated datagram is an error), against a
// plain non-blocking recvfrom loop on the same kind of socket (one read per
// datagram, truncation told by the length the call returns). udp_receive_recvmmsg is the same batch taken
// with one recvmmsg call, as a further reference. Each iteration sends a batch
// untimed and then times its reception; "syscalls_per_datagram" counts the
// calls each loop makes.
//
// event_dispatch: messages raised on a network thread through OnData,
// OnMessages, the shard's event queue and the dispatcher pass to on_message
// on a dispatcher thread (one message per pass), spread over 1 or 100
// connections. The peer is the same hand-over written out by hand between
// the same two threads: each connection keeps its received messages in a
// deque under its own mutex and counts them in two atomic counters on each
// side; a connection with messages waiting sits once in a
// BlockingConcurrentQueue; the consumer takes one connection, pops one
// message under its mutex, hands it on and queues the connection again at
// the back while it has more.
//
// Both pairs run pinned alike (bench_cpus.h): the raising (benchmark) thread
// on one CPU, the dispatcher on another. Unpinned, a run's figure depended on
// where the scheduler put the two threads: on one CPU the hand-over goes by
// time slices and costs the two sides differently (ours took 1.3 times the
// peer's time there, against about 1.0 on two CPUs), so the one-connection
// ratio read anywhere from 1.06 to 3.1 round by round. Pinned, both sides
// still run about three times as fast in some spells of a shared machine as
// in others (0.35-0.45 against 1.0-1.3 ms per 1000 messages here), the two
// sides alike.
// "voluntary_switches_per_message" and "forced_switches_per_message" count
// the context switches of both threads over the timed loop (bench_cpus.h):
// the first are sleeps on a futex (a waiting dispatcher, or a contended
// mutex), the second preemptions.

#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_cpus.h"
#include "net/core/resolve.h"
#include "net/core/socket.h"
#include "net/datagram/udp_datagram_layer.h"
#include "net/modular/connection/connection_handle.h"
#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/pass_through_protocol.h"

namespace {

using shunt::netcore::Address;
using shunt::netcore::AddressFamily;
using shunt::netcore::UdpSocket;

constexpr int kBatch = 64;
constexpr std::size_t kDatagramSize = 200;

UdpSocket BoundLoopback() {
  auto address = shunt::ResolveAddress("127.0.0.1", 0, 0).Value();
  UdpSocket socket = UdpSocket::Create(AddressFamily::IPv4).Value();
  (void)socket.SetReceiveBufferSize(-1);
  (void)socket.Bind(address);
  return socket;
}

// A sender and a bound receiver socket; SendBatch queues kBatch datagrams.
struct LoopbackPair {
  LoopbackPair() : sender(BoundLoopback()), receiver(BoundLoopback()) {
    to = receiver.LocalAddress().Value();
  }
  void SendBatch() {
    for (int i = 0; i < kBatch; ++i) (void)sender.SendTo(to, payload);
  }
  UdpSocket sender;
  UdpSocket receiver;
  Address to;
  std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(kDatagramSize, 7);
};

// Sends one batch untimed per iteration and times receive_batch, which
// returns how many datagrams it took.
template <class ReceiveBatch>
void TimeBatches(benchmark::State& state, LoopbackPair& pair, double syscalls_per_datagram,
                 ReceiveBatch receive_batch) {
  std::int64_t received = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pair.SendBatch();
    state.ResumeTiming();
    received += receive_batch();
  }
  state.SetItemsProcessed(received);
  state.counters["syscalls_per_datagram"] = syscalls_per_datagram;
  if (received != static_cast<std::int64_t>(state.iterations()) * kBatch)
    state.SkipWithError("datagrams were lost");
}

void BM_UdpReceiveOurs(benchmark::State& state) {
  LoopbackPair pair;
  auto layer = shunt::datagram::UdpDatagramLayer::Create(std::move(pair.receiver), false).Value();
  const shunt::datagram::ReceiveOptions options{true, 1};
  TimeBatches(state, pair, 1.0, [&] {
    int received = 0;
    for (int i = 0; i < kBatch; ++i) {
      auto datagram = layer.Receive(options);
      if (datagram) {
        benchmark::DoNotOptimize(datagram.Value().bytes.data());
        ++received;
      }
    }
    return received;
  });
}

void BM_UdpReceivePeer(benchmark::State& state) {
  LoopbackPair pair;
  const int fd = pair.receiver.NativeHandle();
  std::uint8_t buffer[2048];
  sockaddr_storage from;
  TimeBatches(state, pair, 1.0, [&] {
    int received = 0;
    for (int i = 0; i < kBatch; ++i) {
      socklen_t length = sizeof(from);
      // MSG_TRUNC: a truncated datagram is told by its length, as ours does.
      const ssize_t n = recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      if (n >= 0 && static_cast<std::size_t>(n) <= sizeof(buffer)) ++received;
      benchmark::DoNotOptimize(buffer);
    }
    return received;
  });
}

void BM_UdpReceiveRecvmmsg(benchmark::State& state) {
  LoopbackPair pair;
  const int fd = pair.receiver.NativeHandle();
  static std::uint8_t buffers[kBatch][2048];
  sockaddr_storage from[kBatch];
  iovec vectors[kBatch];
  mmsghdr messages[kBatch];
  TimeBatches(state, pair, 1.0 / kBatch, [&] {
    int received = 0;
    while (received < kBatch) {
      const int left = kBatch - received;
      for (int i = 0; i < left; ++i) {
        vectors[i] = {buffers[i], sizeof(buffers[i])};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &from[i];
        messages[i].msg_hdr.msg_namelen = sizeof(from[i]);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
      }
      const int n = recvmmsg(fd, messages, left, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      received += n;
    }
    benchmark::DoNotOptimize(buffers);
    return received;
  });
}

BENCHMARK(BM_UdpReceiveOurs)->Name("udp_receive/ours");
BENCHMARK(BM_UdpReceivePeer)->Name("udp_receive/peer");
BENCHMARK(BM_UdpReceiveRecvmmsg)->Name("udp_receive_recvmmsg");

constexpr int kMessagesPerIteration = 1000;
constexpr std::size_t kMessageSize = 64;

using bench_cpus::BenchCpus;
using bench_cpus::ScopedPin;
using bench_cpus::SwitchCounter;

// Connections whose protocol holds what OnData gives it, each raising its
// caller-side object's OnMessages; a dispatcher thread runs passes until
// stopped and counts on_message calls.
class DispatchRig {
 public:
  explicit DispatchRig(int connections) {
    for (int i = 0; i < connections; ++i) {
      shunt::detail::ConnectionImpl::Parts parts;
      parts.logger = logger_;
      parts.metrics = usl::MakeShared<InternalMetrics>();
      parts.callbacks.on_message = [this](shunt::detail::MessageBytes&& bytes) {
        benchmark::DoNotOptimize(bytes.data());
        delivered_.fetch_add(1, std::memory_order_release);
      };
      parts.poster = [this](shunt::detail::ConnectionImpl* impl, std::uint64_t) {
        shunt::detail::PostConnectionToDispatcher(events_, impl);
      };
      auto caller = usl::MakeShared<shunt::detail::ConnectionImpl>(std::move(parts));
      auto link = usl::MakeShared<shunt::connection::ConnectionImpl>(
          logger_, usl::MakeShared<InternalMetrics>(), metrics_,
          shunt::connection::ProtocolLogSettings{}, false, caller.get(), nullptr);
      (void)link->InstantiateProtocol(factory_, shunt::ProtocolSettings{},
                                      shunt::ProtocolSupport{});
      caller->SetConnection(link);
      callers_.push_back(std::move(caller));
      links_.push_back(std::move(link));
    }
    dispatcher_ = std::thread([this] {
      const ScopedPin pin(BenchCpus().receive);
      while (!stop_.load(std::memory_order_acquire)) shunt::detail::DispatchEvents(events_, false);
    });
  }
  ~DispatchRig() {
    stop_.store(true, std::memory_order_release);
    events_.Shutdown();
    dispatcher_.join();
  }

  // Raises one message on connection i (network thread).
  void Receive(std::size_t i) {
    shunt::connection::ConnectionImpl::Buffer buffer(kMessageSize, 1);
    links_[i]->OnData(buffer, 0, 0);
  }
  void WaitFor(std::int64_t delivered) {
    while (delivered_.load(std::memory_order_acquire) < delivered) std::this_thread::yield();
  }
  std::size_t size() const { return links_.size(); }

 private:
  std::shared_ptr<logging::Logger> logger_ = usl::MakeShared<logging::Logger>();
  std::shared_ptr<InternalMetrics> metrics_ = usl::MakeShared<InternalMetrics>();
  connection_test::PassThroughFactory factory_;
  shunt::detail::EventQueue events_;
  std::vector<std::shared_ptr<shunt::detail::ConnectionImpl>> callers_;
  std::vector<std::shared_ptr<shunt::connection::ConnectionImpl>> links_;
  std::atomic<std::int64_t> delivered_{0};
  std::atomic<bool> stop_{false};
  std::thread dispatcher_;
};

void BM_EventDispatchOurs(benchmark::State& state) {
  const ScopedPin pin(BenchCpus().send);
  DispatchRig rig(static_cast<int>(state.range(0)));
  std::int64_t sent = 0;
  const SwitchCounter switches;
  for (auto _ : state) {
    for (int m = 0; m < kMessagesPerIteration; ++m) rig.Receive(m % rig.size());
    sent += kMessagesPerIteration;
    rig.WaitFor(sent);
  }
  switches.Report(state, sent);
  state.SetItemsProcessed(sent);
}

// One connection of the hand-written hand-over.
struct PeerConnection {
  using Message = usl::small_devector<std::uint8_t>;
  std::mutex mutex;
  std::deque<Message> messages;  // guarded by mutex
  bool queued = false;           // guarded by mutex
  std::atomic<std::uint64_t> received_payloads{0}, received_bytes{0};
  std::atomic<std::uint64_t> delivered_messages{0}, delivered_total{0};
};

void BM_EventDispatchPeer(benchmark::State& state) {
  using Message = PeerConnection::Message;
  const ScopedPin pin(BenchCpus().send);
  std::vector<std::unique_ptr<PeerConnection>> connections;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    connections.push_back(std::make_unique<PeerConnection>());
  moodycamel::BlockingConcurrentQueue<PeerConnection*> queue;
  std::atomic<std::int64_t> delivered{0};
  std::atomic<bool> stop{false};
  const auto on_message = [&delivered](Message&& message) {
    benchmark::DoNotOptimize(message.data());
    delivered.fetch_add(1, std::memory_order_release);
  };
  std::thread consumer([&] {
    const ScopedPin pin(BenchCpus().receive);
    PeerConnection* connection = nullptr;
    while (!stop.load(std::memory_order_acquire)) {
      if (!queue.wait_dequeue_timed(connection, std::chrono::milliseconds(1))) continue;
      std::unique_lock<std::mutex> lock(connection->mutex);
      Message message = std::move(connection->messages.front());
      connection->messages.pop_front();
      const bool more = !connection->messages.empty();
      connection->queued = more;
      lock.unlock();
      connection->delivered_messages.fetch_add(1, std::memory_order_relaxed);
      connection->delivered_total.fetch_add(1, std::memory_order_relaxed);
      on_message(std::move(message));
      if (more) queue.enqueue(connection);
    }
  });
  std::int64_t sent = 0;
  const SwitchCounter switches;
  for (auto _ : state) {
    for (int m = 0; m < kMessagesPerIteration; ++m) {
      PeerConnection& connection = *connections[m % connections.size()];
      Message message(kMessageSize, 1);
      const std::size_t bytes = message.size();
      std::unique_lock<std::mutex> lock(connection.mutex);
      connection.messages.push_back(std::move(message));
      const bool post = !connection.queued;
      connection.queued = true;
      lock.unlock();
      connection.received_payloads.fetch_add(1, std::memory_order_relaxed);
      connection.received_bytes.fetch_add(bytes, std::memory_order_relaxed);
      if (post) queue.enqueue(&connection);
    }
    sent += kMessagesPerIteration;
    while (delivered.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  }
  switches.Report(state, sent);
  stop.store(true);
  consumer.join();
  state.SetItemsProcessed(sent);
}

BENCHMARK(BM_EventDispatchOurs)->Name("event_dispatch/ours")->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(BM_EventDispatchPeer)->Name("event_dispatch/peer")->Arg(1)->Arg(100)->UseRealTime();

}  // namespace
