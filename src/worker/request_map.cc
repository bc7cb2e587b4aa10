/*
 * Keeps pending requests by id so they can be timed out. Each request lives in a slot that a Robin
 * Hood hash index finds by id. Its slot number sits in one of two deadline queues, each a sorted
 * append-only run plus a four-ary heap. Register and Take update the index, the slot and the queue
 * together under the map's mutex. Expire moves entries past their deadline into the hard-deadline
 * queue, then erases those past their hard deadline. links_ ties each slot to its queue position
 * and doubles as the free-slot list, so every heap move and run packing rewrites it.
 */
#include "worker/request_map.h"

#include <algorithm>
#include <bit>
#include <string>

#include "metrics/catalogue.h"

namespace message_pipeline {

// The hard deadline trails the deadline by the timeout, but by at least one second. With now 5000
// and timeout 200, the deadline is 5200 and the hard deadline 6200; timeout 3000 gives 8000 and
// 11000.
PendingRequest MakePendingRequest(std::int64_t now, std::uint32_t timeout_ms,
                                  PendingRequestKind kind, std::int64_t entity_id,
                                  std::uint32_t component_id, std::uint32_t command_index) {
  PendingRequest request;
  request.deadline = now + timeout_ms;
  request.hard_deadline = request.deadline + std::max<std::int64_t>(timeout_ms, 1000);
  request.kind = kind;
  request.entity_id = entity_id;
  request.component_id = component_id;
  request.command_index = command_index;
  return request;
}

namespace {

constexpr std::size_t kMinBuckets = 16;

// Request ids come from counters, so consecutive ids are live together. The
// low bits are kept nearly as they are (folding in the bits above only
// permutes small aligned blocks), so consecutive ids take buckets close to
// one another and a run of answers walks the table in order, while ids
// a power of two apart still spread. The upper half (the local bit) moves the
// short-circuited ids away from the runtime's ones of the same count.
inline std::uint32_t Home(std::int64_t id, std::uint32_t mask) {
  // With mask 15, id 5 lands in bucket 5. Id 1029 (5 plus 1024) folds to 1029 ^ 1 = 1028 and lands
  // in bucket 4. Ids below 2^32 add nothing through the multiply.
  const std::uint64_t bits = static_cast<std::uint64_t>(id);
  const std::uint64_t folded = bits ^ (bits >> 10) ^ (bits >> 20);
  return static_cast<std::uint32_t>((folded + (bits >> 32) * 0x9E3779B97F4A7C15ull) & mask);
}

}  // namespace

// Robin Hood order: along a run, entries sit in the order of their homes, so
// a lookup stops at the first entry that is closer to its home than the key
// would be, and an erasure shifts back only the entries away from home.
std::uint32_t RequestMap::FindBucket(std::int64_t id) const {
  // An index never built has no buckets, and buckets_.size() - 1 would wrap.
  if (buckets_.empty()) return kNone;
  const std::uint32_t mask = static_cast<std::uint32_t>(buckets_.size() - 1);
  std::uint32_t i = Home(id, mask);
  // The walk ends because Register keeps at most half the buckets in use, so an empty bucket is
  // reached.
  for (std::uint32_t distance = 0;; ++distance, i = (i + 1) & mask) {
    const Bucket& bucket = buckets_[i];
    if (bucket.slot == kNone) return kNone;
    if (bucket.id == id) return i;
    // Example with mask 15: the key's home is 3 and i is 5, so distance is 2. An entry there whose
    // home is 4 is only 1 from home, so the key would have displaced it and cannot lie further on.
    if (((i - Home(bucket.id, mask)) & mask) < distance) return kNone;
  }
}

// Callers ensure the id is absent and a free bucket exists. Register calls this only after
// FindBucket missed and the index was grown, and RebuildIndex inserts each live id once.
void RequestMap::InsertBucket(std::int64_t id, std::uint32_t slot) {
  const std::uint32_t mask = static_cast<std::uint32_t>(buckets_.size() - 1);
  Bucket entry{id, slot};
  std::uint32_t i = Home(id, mask);
  for (std::uint32_t distance = 0;; ++distance, i = (i + 1) & mask) {
    Bucket& bucket = buckets_[i];
    if (bucket.slot == kNone) {
      bucket = entry;
      return;
    }
    const std::uint32_t theirs = (i - Home(bucket.id, mask)) & mask;
    // The carried entry takes the bucket of one closer to its home. The displaced entry continues
    // the walk at its own distance, which keeps each run sorted by home.
    if (theirs < distance) {
      std::swap(bucket, entry);
      distance = theirs;
    }
  }
}

void RequestMap::EraseBucket(std::uint32_t hole) {
  const std::uint32_t mask = static_cast<std::uint32_t>(buckets_.size() - 1);
  // Backward-shift deletion: each following entry that is not in its home bucket moves one step
  // back into the hole. The walk stops at an empty bucket or at an entry already at home, which
  // must not move before its home.
  for (std::uint32_t i = (hole + 1) & mask;
       buckets_[i].slot != kNone && Home(buckets_[i].id, mask) != i; i = (i + 1) & mask) {
    buckets_[hole] = buckets_[i];
    hole = i;
  }
  buckets_[hole].slot = kNone;
}

void RequestMap::RebuildIndex(std::size_t bucket_count) {
  // Every live entry is in exactly one of the two queues, so walking them reinserts each id once
  // without reading slots_, which also holds free slots.
  buckets_.assign(bucket_count, Bucket{0, kNone});
  for (Queue* queue : {&by_deadline_, &by_hard_deadline_}) {
    ForEachEntry(*queue, [&](HeapEntry& entry, std::uint32_t) { InsertBucket(entry.id, entry.slot); });
  }
}

std::uint32_t RequestMap::NewSlot() {
  // Freed slots form a stack threaded through links_, which a free slot has no other use for;
  // Erase pushes onto it.
  if (free_slots_ != kNone) {
    const std::uint32_t slot = free_slots_;
    free_slots_ = links_[slot];
    return slot;
  }
  slots_.emplace_back();
  links_.push_back(kNone);
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

// Callers remove the queue entry first, since overwriting links_[slot] here loses the slot's queue
// position.
void RequestMap::Erase(std::uint32_t slot, std::uint32_t bucket) {
  EraseBucket(bucket);
  links_[slot] = free_slots_;
  free_slots_ = slot;
  --size_;
}

void RequestMap::Shrink() {
  // Every live entry is in one of the queues: renumber them densely there.
  Vector<Slot> packed;
  packed.reserve(size_ * 2);
  for (Queue* queue : {&by_deadline_, &by_hard_deadline_}) {
    ForEachEntry(*queue, [&](HeapEntry& entry, std::uint32_t) {
      packed.push_back(slots_[entry.slot]);
      entry.slot = static_cast<std::uint32_t>(packed.size() - 1);
    });
    PackRun(*queue);  // its links are written below
    queue->run.shrink_to_fit();
    queue->heap.shrink_to_fit();
  }
  slots_.swap(packed);
  // Slots now run densely from 0 to size_ - 1 in queue-walk order, so there are no free slots and
  // links_ needs one entry per live slot.
  links_.assign(size_, 0);
  links_.shrink_to_fit();
  for (Queue* queue : {&by_deadline_, &by_hard_deadline_}) {
    ForEachEntry(*queue, [&](HeapEntry& entry, std::uint32_t link) { links_[entry.slot] = link; });
  }
  free_slots_ = kNone;
  // Example: 16 live entries give bit_ceil(64) = 64 buckets, a quarter in use; 3 live entries give
  // the minimum of 16.
  RebuildIndex(std::max(kMinBuckets, std::bit_ceil(size_ * 4)));
}

template <class Fn>
void RequestMap::ForEachEntry(Queue& queue, Fn&& fn) {
  for (std::size_t i = queue.head; i < queue.run.size(); ++i) {
    // The link passed matches the links_ encoding: a run place carries kInRun, a heap place is the
    // bare index. Holes are skipped.
    if (queue.run[i].slot != kNone) fn(queue.run[i], kInRun | static_cast<std::uint32_t>(i));
  }
  for (std::size_t i = 0; i < queue.heap.size(); ++i) {
    fn(queue.heap[i], static_cast<std::uint32_t>(i));
  }
}

void RequestMap::QueuePush(Queue& queue, const HeapEntry& entry) {
  // The run stays strictly sorted by (key, id). An entry goes on its end only if the run is used
  // up or the entry comes after the last entry, which TrimRun keeps live. Anything earlier,
  // including an equal key with a smaller id, goes to the heap.
  if (queue.head == queue.run.size() || Before(queue.run.back(), entry)) [[likely]] {
    queue.run.push_back(entry);
    links_[entry.slot] = kInRun | static_cast<std::uint32_t>(queue.run.size() - 1);
  } else {
    HeapPush(queue.heap, entry);
  }
}

const RequestMap::HeapEntry* RequestMap::QueueTop(const Queue& queue) {
  const HeapEntry* run = queue.head < queue.run.size() ? &queue.run[queue.head] : nullptr;
  const HeapEntry* heap = queue.heap.empty() ? nullptr : &queue.heap.front();
  if (run == nullptr) return heap;
  if (heap == nullptr) return run;
  return Before(*heap, *run) ? heap : run;
}

void RequestMap::QueuePop(Queue& queue) {
  // Pops the same entry QueueTop returns: the run's head, unless the heap's front comes strictly
  // first.
  if (queue.head < queue.run.size() &&
      (queue.heap.empty() || !Before(queue.heap.front(), queue.run[queue.head]))) {
    ++queue.head;
    TrimRun(queue);
  } else {
    HeapRemove(queue.heap, 0);
  }
}

void RequestMap::QueueRemove(Queue& queue, std::uint32_t link) {
  if ((link & kInRun) == 0) {
    HeapRemove(queue.heap, link);
    return;
  }
  // A run entry cannot leave without moving the others, so it becomes a hole, counted in holes,
  // until TrimRun or PackRun drops it.
  queue.run[link & ~kInRun].slot = kNone;
  ++queue.holes;
  TrimRun(queue);
}

// Keeps the run's first and last entries live, and packs the run once it is
// more holes and consumed entries than live ones.
void RequestMap::TrimRun(Queue& queue) {
  Heap& run = queue.run;
  while (queue.head < run.size() && run[queue.head].slot == kNone) {
    ++queue.head;
    --queue.holes;
  }
  while (run.size() > queue.head && run.back().slot == kNone) {
    run.pop_back();
    --queue.holes;
  }
  // waste counts the consumed entries before head plus the holes after it; everything else in run
  // is live.
  const std::size_t waste = queue.head + queue.holes;
  if (waste == run.size()) {
    run.clear();
    queue.head = 0;
    queue.holes = 0;
    return;
  }
  // Packing waits for at least 64 wasted entries and more waste than live entries. A run of 200
  // with head 100 and 10 holes has 110 waste against 90 live, so it is packed.
  if (waste < 64 || waste <= run.size() - waste) [[likely]] return;
  PackRun(queue);
}

void RequestMap::PackRun(Queue& queue) {
  Heap& run = queue.run;
  std::size_t out = 0;
  for (std::size_t i = queue.head; i < run.size(); ++i) {
    if (run[i].slot == kNone) continue;
    run[out] = run[i];
    links_[run[out].slot] = kInRun | static_cast<std::uint32_t>(out);
    ++out;
  }
  run.resize(out);
  queue.head = 0;
  queue.holes = 0;
}

// Four children to a node: half the depth of a binary heap, and the
// children of one node share a cache line or two.
constexpr std::size_t kArity = 4;

void RequestMap::SiftUp(Heap& heap, std::uint32_t hole, const HeapEntry& entry) {
  while (hole > 0) {
    // With four children per node, the parent of hole 9 is 2, whose children are 9 to 12.
    const std::uint32_t parent = (hole - 1) / kArity;
    if (!Before(entry, heap[parent])) break;
    heap[hole] = heap[parent];
    links_[heap[hole].slot] = hole;
    hole = parent;
  }
  heap[hole] = entry;
  links_[entry.slot] = hole;
}

void RequestMap::HeapPush(Heap& heap, const HeapEntry& entry) {
  heap.push_back(entry);
  SiftUp(heap, static_cast<std::uint32_t>(heap.size() - 1), entry);
}

void RequestMap::HeapRemove(Heap& heap, std::uint32_t index) {
  const HeapEntry last = heap.back();
  heap.pop_back();
  const std::size_t count = heap.size();
  if (index == count) return;
  // The last entry comes before the parent of the vacated place, so it can only move up.
  if (index > 0 && Before(last, heap[(index - 1) / kArity])) {
    SiftUp(heap, index, last);
    return;
  }
  // The last entry belongs near the bottom: move the hole down along the
  // earliest children to a leaf, then let the entry rise from there (it
  // stops at `index` at the latest).
  std::size_t hole = index;
  for (;;) {
    const std::size_t first = hole * kArity + 1;
    if (first >= count) break;
    std::size_t best;
    if (first + kArity <= count) {
      // A full family of four is compared without branches. left is the earlier of the first pair
      // and right the earlier of the second, and the multiply picks right only when it comes
      // first.
      const std::size_t left = first + Before(heap[first + 1], heap[first]);
      const std::size_t right = first + 2 + Before(heap[first + 3], heap[first + 2]);
      best = left + (right - left) * Before(heap[right], heap[left]);
    } else {
      best = first;
      for (std::size_t child = first + 1; child < count; ++child) {
        if (Before(heap[child], heap[best])) best = child;
      }
    }
    heap[hole] = heap[best];
    links_[heap[hole].slot] = static_cast<std::uint32_t>(hole);
    hole = best;
  }
  SiftUp(heap, static_cast<std::uint32_t>(hole), last);
}

void RequestMap::Register(std::int64_t id, const PendingRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint32_t slot;
  // A repeated id keeps its slot. The old queue entry is removed from the queue chosen by the old
  // expired flag, before the new request overwrites it.
  const std::uint32_t bucket = FindBucket(id);
  if (bucket != kNone) {
    slot = buckets_[bucket].slot;
    QueueRemove(QueueOf(slots_[slot].request), links_[slot]);
  } else {
    // Grows before inserting so at most half the buckets are in use. With 16 buckets and 8
    // entries, (8 + 1) * 2 = 18 > 16, so the index doubles to 32.
    if ((size_ + 1) * 2 > buckets_.size()) {
      RebuildIndex(std::max(kMinBuckets, buckets_.size() * 2));
    }
    slot = NewSlot();
    slots_[slot].id = id;
    InsertBucket(id, slot);
    ++size_;
  }
  slots_[slot].request = request;
  // A request registered as already expired goes straight into the hard-deadline queue, keyed by
  // its hard deadline.
  QueuePush(QueueOf(request),
            {request.expired ? request.hard_deadline : request.deadline, id, slot});
}

std::optional<PendingRequest> RequestMap::Take(std::int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t bucket = FindBucket(id);
  if (bucket == kNone) return std::nullopt;
  const std::uint32_t slot = buckets_[bucket].slot;
  // The request is copied out before Erase frees the slot and a possible Shrink renumbers the
  // slots.
  const PendingRequest request = slots_[slot].request;
  QueueRemove(QueueOf(request), links_[slot]);
  Erase(slot, bucket);
  ShrinkIfSparse();
  return request;
}

std::size_t RequestMap::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

void RequestMap::Expire(std::int64_t now, ExpiredRequests& expired) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only deadlines strictly before now expire, so a deadline equal to now waits for the next
  // sweep.
  for (const HeapEntry* top = QueueTop(by_deadline_); top != nullptr && top->key < now;
       top = QueueTop(by_deadline_)) {
    // The slot is read before QueuePop, which may move heap entries under top.
    const std::uint32_t slot = top->slot;
    QueuePop(by_deadline_);
    Slot& entry = slots_[slot];
    entry.request.expired = true;
    // The entry keeps its slot and bucket and only changes queue. If its hard deadline is also
    // before now, the second loop erases it in this same call: for example deadline 5200, hard
    // deadline 6200, now 7000.
    QueuePush(by_hard_deadline_, {entry.request.hard_deadline, entry.id, slot});
    expired.emplace_back(entry.id, entry.request);
  }
  bool erased = false;
  for (const HeapEntry* top = QueueTop(by_hard_deadline_); top != nullptr && top->key < now;
       top = QueueTop(by_hard_deadline_)) {
    const HeapEntry entry = *top;
    QueuePop(by_hard_deadline_);
    // The bucket is found again by id, since the queue entry records only the slot.
    Erase(entry.slot, FindBucket(entry.id));
    erased = true;
  }
  if (erased) ShrinkIfSparse();
}

ExpiredRequests CollectExpiredRequests(RequestMap& outgoing, RequestMap& incoming,
                                       UserLogQueue& log_queue, std::int64_t now) {
  ExpiredRequests unanswered;
  // Incoming entries are only reported through the user log queue; their vector is dropped on
  // return.
  incoming.Expire(now, unanswered);
  for (const auto& [id, request] : unanswered) {
    log_queue.Log(WORKER_LOG_LEVEL_WARN,
                  "Incoming command request with ID " + std::to_string(id) + " to entity ID " +
                      std::to_string(request.entity_id) + " and component ID " +
                      std::to_string(request.component_id) +
                      " was not handled by the worker within the given timeout.");
  }
  ExpiredRequests expired;
  outgoing.Expire(now, expired);
  return expired;
}

void AppendTimeoutOp(OpListData& ops, std::int64_t request_id, const PendingRequest& request,
                     logging::Logger& logger, std::span<MetricInstance> metrics) {
  static constexpr std::string_view kTimedOut = "timed out locally";
  constexpr std::uint8_t kTimeout = WORKER_STATUS_CODE_TIMEOUT;
  // The message is copied into the op list's arena once and shared by whichever op is appended.
  const char* message = ops.arena().CopyString(kTimedOut);
  std::string line;
  const std::string id = std::to_string(request_id);
  switch (request.kind) {
    case PendingRequestKind::kEntityCommand: {
      Worker_CommandResponseOp& op = ops.AppendOp(WORKER_OP_TYPE_COMMAND_RESPONSE).op.command_response;
      op.request_id = request_id;
      op.entity_id = request.entity_id;
      op.status_code = kTimeout;
      op.message = message;
      op.response.component_id = request.component_id;
      op.response.command_index = request.command_index;
      // Only entity commands count towards the local command timeout metric.
      ResolveMetric(metrics, metric_handles::op_list::connection_local_command_timeouts).Add(1);
      line = "<Command> ==TIMEOUT== request: " + id + ", entity: " +
             std::to_string(request.entity_id) + ", component: " +
             std::to_string(request.component_id) + ", command: " +
             std::to_string(request.command_index);
      break;
    }
    case PendingRequestKind::kReserveEntityIds: {
      auto& op = ops.AppendOp(WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE).op.reserve_entity_ids_response;
      op.request_id = request_id;
      op.status_code = kTimeout;
      op.message = message;
      line = "<ReserveEntityIds> ==TIMEOUT== request: " + id;
      break;
    }
    case PendingRequestKind::kCreateEntity: {
      auto& op = ops.AppendOp(WORKER_OP_TYPE_CREATE_ENTITY_RESPONSE).op.create_entity_response;
      op.request_id = request_id;
      op.status_code = kTimeout;
      op.message = message;
      line = "<CreateEntity> ==TIMEOUT== request: " + id;
      break;
    }
    case PendingRequestKind::kDeleteEntity: {
      auto& op = ops.AppendOp(WORKER_OP_TYPE_DELETE_ENTITY_RESPONSE).op.delete_entity_response;
      op.request_id = request_id;
      op.entity_id = request.entity_id;
      op.status_code = kTimeout;
      op.message = message;
      line = "<DeleteEntity> ==TIMEOUT== request: " + id + ", entity: " +
             std::to_string(request.entity_id);
      break;
    }
    case PendingRequestKind::kEntityQuery: {
      auto& op = ops.AppendOp(WORKER_OP_TYPE_ENTITY_QUERY_RESPONSE).op.entity_query_response;
      op.request_id = request_id;
      op.status_code = kTimeout;
      op.message = message;
      line = "<EntityQuery> ==TIMEOUT== request: " + id;
      break;
    }
  }
  constexpr auto kApi = logging::Categories(logging::Category::kApi);
  // The line is built for every kind but written only when the logger takes API warnings.
  if (logger.ShouldLog(kApi, logging::Level::kWarn)) logger.Log(kApi, logging::Level::kWarn, line);
}

}  // namespace message_pipeline
