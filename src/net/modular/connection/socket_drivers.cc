/*
 * Runs the network loop passes. Each pass times one tick of a session manager or TCP shard,
 * reports that duration to its TickDurationGauge, and then receives or drains work until a
 * deadline of max(budget, tick duration) from now. SocketDriver feeds datagrams from the layer
 * straight to one session manager. ShardedSocketDriver splits that work: a socket thread routes
 * each datagram through the registry into a shard queue, and the shard threads drain those queues.
 * The held counters keep a semaphore permit acquired in one pass when the queue operation fails,
 * so a later pass can use it.
 */
#include "net/modular/connection/socket_drivers.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/clock.h"
#include "metrics/catalogue.h"
#include "net/datagram/session_events.h"
#include "net/modular/connection/tcp_listener.h"
#include "net/modular/connection/tcp_shard.h"

namespace {

// Runs f and returns how long it took in whole milliseconds.
template <class F>
std::uint64_t TimedMs(F&& f) {
  // Both readings come from the same steady clock, so the difference is the elapsed time of f.
  const std::uint64_t start = SteadyNowMs();
  f();
  return SteadyNowMs() - start;
}

}  // namespace

namespace shunt::datagram {

namespace {

std::uint64_t ReceiveDeadlineMs(std::uint64_t budget_ms, std::uint64_t tick_ms) {
  // Example: a 1 ms budget and a 5 ms tick give now + 5 ms. The one-week cap bounds the deadline
  // for very large budgets.
  return SteadyNowMs() + std::min(std::max(budget_ms, tick_ms), kMaxDeadlineMs);
}

void SleepUntilMs(std::uint64_t deadline_ms) {
  const std::uint64_t now = SteadyNowMs();
  // The thread sleeps only when the deadline is still ahead; a past deadline returns at once.
  if (deadline_ms > now) std::this_thread::sleep_for(std::chrono::milliseconds(deadline_ms - now));
}

}  // namespace

TickDurationGauge::TickDurationGauge(std::shared_ptr<InternalMetrics> metrics)
    : metrics_(std::move(metrics)) {
  // The tick-duration metric group is enabled in the shared set before any report changes it.
  EnableMetricGroup(std::span<MetricInstance>(metrics_->data(), metrics_->size()),
                    metric_groups::tick_duration);
}

TickDurationGauge::~TickDurationGauge() {
  // Removes this driver's last reported duration from the shared total. A moved-from gauge has no
  // metrics and subtracts nothing.
  if (metrics_ && last_ms_ != 0) DecreaseTotalTickDuration(*metrics_, last_ms_);
}

void TickDurationGauge::Report(std::uint64_t duration_ms) {
  // Only the change from the last report is applied, so the total stays the sum of each live
  // driver's latest duration. Example: reports of 3, then 5, then 2 add 3, add 2, then subtract 3.
  if (duration_ms > last_ms_)
    IncreaseTotalTickDuration(*metrics_, duration_ms - last_ms_);
  else if (duration_ms < last_ms_)
    DecreaseTotalTickDuration(*metrics_, last_ms_ - duration_ms);
  last_ms_ = duration_ms;
}

Result<std::optional<Datagram>> ReceiveOneDatagram(DatagramLayer& layer,
                                                   const ReceiveOptions& options) {
  for (;;) {
    auto received = layer.Receive(options);
    if (received) [[likely]]
      return std::optional<Datagram>(received.Value());
    switch (received.Error().code) {
      case netcore::ErrorCode::WOULD_BLOCK:
      case netcore::ErrorCode::TIMED_OUT:
        return std::optional<Datagram>();
      case netcore::ErrorCode::MESSAGE_SIZE:
        // Because of this continue, the call returns only a datagram, an empty result or an error.
        continue;  // truncated: skip it and read the next one
      default:
        return ErrorT<>("failed");
    }
  }
}

Result<bool> SocketDriver::Step(const ReceiveOptions& options) {
  auto received = ReceiveOneDatagram(layer_, options);
  if (!received) return std::move(received).Error();
  const std::optional<Datagram>& datagram = received.Value();
  // False means no datagram was waiting, which ends the caller's pass.
  if (!datagram) return false;
  sessions_.OnDatagram(*datagram->source,
                       DatagramBuffer(datagram->bytes.begin(), datagram->bytes.end()));
  return true;
}

void SocketDriver::Pass(std::uint64_t budget_ms, bool wait) {
  // The tick runs first, and its duration sets the length of the receive phase whenever it exceeds
  // the budget.
  const std::uint64_t tick_ms = TimedMs([&] { sessions_.Tick(); });
  gauge_.Report(tick_ms);
  const std::uint64_t deadline_ms = ReceiveDeadlineMs(budget_ms, tick_ms);
  const ReceiveOptions options{wait, wait ? 1u : 0u};
  for (;;) {
    auto step = Step(options);
    if (!step) {
      // After a receive error the rest of the time is slept out instead of retrying at once.
      SleepUntilMs(deadline_ms);
      return;
    }
    // The pass ends when no datagram arrived or the deadline has passed, and at least one receive
    // happens in every pass.
    if (!step.Value() || SteadyNowMs() >= deadline_ms) return;
  }
}

ShardedSocketDriver::ShardedSocketDriver(DatagramLayer& layer, SessionRegistry& registry,
                                         std::span<SessionManager* const> shards,
                                         std::shared_ptr<InternalMetrics> metrics,
                                         std::uint32_t queue_capacity)
    : layer_(layer), registry_(registry) {
  // Each queue is allocated separately, so the references returned by queue() stay valid.
  queues_.reserve(shards.size());
  for (SessionManager* sessions : shards)
    queues_.push_back(usl::MakeUnique<ShardQueue>(*sessions, metrics, queue_capacity));
}

void ShardedSocketDriver::SocketPass(std::uint64_t budget_ms, bool wait) {
  // In this pass the whole budget is used as the receive wait.
  auto received = ReceiveOneDatagram(layer_, ReceiveOptions{wait, wait ? budget_ms : 0});
  if (!received) {
    // On a receive error the socket thread sleeps for the budget instead of spinning.
    if (budget_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(budget_ms));
    return;
  }
  const std::optional<Datagram>& datagram = received.Value();
  if (!datagram) return;
  const SessionLookup route = registry_.RouteDatagram(*datagram->source, datagram->bytes);
  // A datagram that the registry cannot route to a session is dropped.
  if (!route.found) return;
  // Example: with 4 shards, session 10 goes to queue 2.
  ShardQueue& shard = *queues_[route.session_id % queues_.size()];
  // A slot left over from an earlier failed enqueue is still counted in held_slots, so no new slot
  // is needed for this datagram.
  shard.held_slots += shard.free_slots.TryAcquire(1);
  if (shard.held_slots == 0) return;  // the shard is full: dropped
  if (shard.queue.enqueue(shard.producer,
                          Item{route.session_id, *datagram->source,
                               usl::small_devector<std::uint8_t>(datagram->bytes.begin(),
                                                                 datagram->bytes.end())})) {
    // The slot now belongs to the queued item, and the release on queued_items lets the shard
    // thread take that item.
    --shard.held_slots;
    shard.queued_items.Release(1);
  }
}

void ShardedSocketDriver::ShardPass(std::size_t index, std::uint64_t budget_ms, bool wait) {
  ShardQueue& shard = *queues_[index];
  const std::uint64_t tick_ms = TimedMs([&] { shard.sessions.Tick(); });
  shard.gauge.Report(tick_ms);
  const std::uint64_t deadline_ms = ReceiveDeadlineMs(budget_ms, tick_ms);
  Item item;
  do {
    // When waiting, each attempt blocks at most 1 ms (1000000 ns) for an item.
    shard.held_items += wait ? shard.queued_items.AcquireUntil(1, SteadyNowNs() + 1000000)
                             : shard.queued_items.TryAcquire(1);
    if (shard.held_items == 0) return;
    // If a permit is held but no item is dequeued, held_items stays positive, so the next attempt
    // retries the dequeue without acquiring again.
    if (shard.queue.try_dequeue(shard.consumer, item)) {
      --shard.held_items;
      // The slot is freed before delivery, so the socket thread can refill the queue while the
      // session manager handles the datagram.
      shard.free_slots.Release(1);
      shard.sessions.OnShardDatagram(item.routing_key, item.source, std::move(item.payload));
    }
  } while (SteadyNowMs() < deadline_ms);
}

}  // namespace shunt::datagram

namespace shunt::connection {

void TcpShardRunner::Pass(std::uint64_t budget_ms, bool wait) {
  const std::uint64_t tick_ms = TimedMs([&] { shard_.BeginTick(); });
  gauge_.Report(tick_ms);
  // The shard's poll gets max(budget, tick duration), as in the datagram drivers.
  shard_.Tick(std::max(budget_ms, tick_ms), wait);
}

void CombinedNetworkTask::Pass() {
  // TCP runs first, then datagrams, then the listener. Each may wait up to its own budget, so one
  // pass can last about their sum.
  tcp_.Pass(budgets_.tcp_max_wait_ms, budgets_.wait);
  udp_.Pass(budgets_.udp_max_wait_ms, budgets_.wait);
  if (listener_ != nullptr) listener_->Tick(budgets_.tcp_max_wait_ms, budgets_.wait);
}

}  // namespace shunt::connection
