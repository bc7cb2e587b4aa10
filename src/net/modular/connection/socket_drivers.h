#pragma once
// The runtime's network loop tasks and the socket drivers behind them.
//
// Each pass below is one turn of a loop task (loop_runner.h) and never blocks
// longer than its time budget or one 1 ms wait:
// - SocketDriver: ticks a datagram session manager, then feeds it datagrams
//   received from the datagram layer for as long as the tick took (at least
//   the budget). The legacy stack drives its own layer with Step.
// - ShardedSocketDriver: one thread receives for every datagram shard and
//   routes each datagram by session identifier into that shard's bounded
//   queue; one task per shard ticks the shard's session manager and drains its
//   queue. A datagram that finds its queue full is dropped.
// - TcpShardRunner: ticks a TCP shard and polls its streams.
// - CombinedNetworkTask: a TCP shard, a socket driver and a listener in one
//   thread.
// Every driver reports its last tick's duration to "total_tick_duration_ms",
// which therefore holds the sum over the live drivers of one metric set.
//
// Threads: a driver belongs to the thread that runs its passes; in the
// sharded driver the socket thread and the shard threads share the shard
// queues (lock-free queue plus two semaphores) and the session registry
// (locked). The objects a driver refers to outlive it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/concurrent_queue_traits.h"
#include "foundation/result.h"
#include "foundation/semaphore.h"
#include "foundation/small_devector.h"
#include "metrics/instances.h"
#include "net/core/address.h"
#include "net/datagram/datagram_layer.h"
#include "net/datagram/session_manager.h"
#include "net/datagram/session_registry.h"

namespace shunt::connection {
class TcpShard;
class TcpShardListener;
}  // namespace shunt::connection

namespace shunt::datagram {

// Durations beyond a week are clamped before they become deadlines.
inline constexpr std::uint64_t kMaxDeadlineMs = 604800000;

// One driver's share of "total_tick_duration_ms": the gauge moves by the
// difference whenever the driver reports a new duration, and loses the last
// one when the driver goes away.
class TickDurationGauge {
 public:
  explicit TickDurationGauge(std::shared_ptr<InternalMetrics> metrics);
  TickDurationGauge(TickDurationGauge&& other) noexcept
      : metrics_(std::move(other.metrics_)), last_ms_(other.last_ms_) {}
  TickDurationGauge& operator=(TickDurationGauge&&) = delete;
  ~TickDurationGauge();

  void Report(std::uint64_t duration_ms);
  std::uint64_t last_ms() const { return last_ms_; }

 private:
  std::shared_ptr<InternalMetrics> metrics_;  // null once moved from
  std::uint64_t last_ms_ = 0;
};

// Receives until the layer gives a datagram or has none: WOULD_BLOCK and
// TIMED_OUT give nullopt, a truncated datagram is skipped, any other error
// becomes "failed".
Result<std::optional<Datagram>> ReceiveOneDatagram(DatagramLayer& layer,
                                                   const ReceiveOptions& options);

class SocketDriver {
 public:
  SocketDriver(DatagramLayer& layer, SessionManager& sessions,
               std::shared_ptr<InternalMetrics> metrics)
      : layer_(layer), sessions_(sessions), gauge_(std::move(metrics)) {}

  // Hands at most one received datagram to the session manager; true when
  // one was handled.
  Result<bool> Step(const ReceiveOptions& options);
  // Tick, then receive until the datagrams stop or max(budget, tick
  // duration) has passed; a receive error sleeps out the rest of that time.
  void Pass(std::uint64_t budget_ms, bool wait);

  const TickDurationGauge& gauge() const { return gauge_; }

 private:
  DatagramLayer& layer_;
  SessionManager& sessions_;
  TickDurationGauge gauge_;
};

class ShardedSocketDriver {
 public:
  struct Item {
    std::uint64_t routing_key = 0;  // the session identifier
    netcore::Address source;
    usl::small_devector<std::uint8_t> payload;
  };

  // One datagram shard's queue. Its semaphores bound it to the capacity.
  struct ShardQueue {
    ShardQueue(SessionManager& sessions_in, std::shared_ptr<InternalMetrics> metrics,
               std::int64_t capacity)
        : sessions(sessions_in),
          gauge(std::move(metrics)),
          queue(192),
          free_slots(capacity, 0),
          queued_items(capacity, capacity),
          producer(queue),
          consumer(queue) {}

    SessionManager& sessions;
    TickDurationGauge gauge;
    concurrency::RelaxedQueue<Item> queue;
    concurrency::Semaphore free_slots;
    concurrency::Semaphore queued_items;
    std::int64_t held_slots = 0;  // socket thread
    moodycamel::ProducerToken producer;
    std::int64_t held_items = 0;  // shard thread
    moodycamel::ConsumerToken consumer;
  };

  // One queue per session manager, in shard order.
  ShardedSocketDriver(DatagramLayer& layer, SessionRegistry& registry,
                      std::span<SessionManager* const> shards,
                      std::shared_ptr<InternalMetrics> metrics, std::uint32_t queue_capacity);

  // Socket thread: receives one datagram and queues it at its shard.
  void SocketPass(std::uint64_t budget_ms, bool wait);
  // Shard thread i: tick, then hand queued datagrams to the session manager.
  void ShardPass(std::size_t shard, std::uint64_t budget_ms, bool wait);

  std::size_t shard_count() const { return queues_.size(); }
  ShardQueue& queue(std::size_t shard) { return *queues_[shard]; }

 private:
  DatagramLayer& layer_;
  SessionRegistry& registry_;
  std::vector<usl::UniquePtr<ShardQueue>, usl::allocator<usl::UniquePtr<ShardQueue>>> queues_;
};

}  // namespace shunt::datagram

namespace shunt::connection {

class TcpShardRunner {
 public:
  TcpShardRunner(TcpShard& shard, std::shared_ptr<InternalMetrics> metrics)
      : shard_(shard), gauge_(std::move(metrics)) {}

  // BeginTick, then the shard's poll for max(budget, tick duration).
  void Pass(std::uint64_t budget_ms, bool wait);

 private:
  TcpShard& shard_;
  datagram::TickDurationGauge gauge_;
};

// The budgets and wait flag of the network passes.
struct NetworkBudgets {
  std::uint64_t udp_max_wait_ms = 1;
  std::uint64_t tcp_max_wait_ms = 1;
  bool wait = true;  // false with busy polling
};

// The TCP shard, the socket driver and the listener (when there is one) in
// one thread, each with its own budget.
class CombinedNetworkTask {
 public:
  CombinedNetworkTask(datagram::SocketDriver udp, TcpShardRunner tcp, TcpShardListener* listener,
                      NetworkBudgets budgets)
      : udp_(std::move(udp)), tcp_(std::move(tcp)), listener_(listener), budgets_(budgets) {}
  void Pass();

 private:
  datagram::SocketDriver udp_;
  TcpShardRunner tcp_;
  TcpShardListener* listener_;
  NetworkBudgets budgets_;
};

}  // namespace shunt::connection
