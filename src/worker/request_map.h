#pragma once
// The bookkeeping of outstanding command and entity requests: one map per
// direction (the worker's own requests awaiting an answer, and the requests
// delivered to the worker awaiting its answer), each with its own mutex.
//
// Every entry has a deadline, when it expires and is reported once, and a
// hard deadline, when an expired entry is erased. Each map keeps its entries
// in slots, found by id through a hash index, and orders them in two queues
// (unexpired ones by deadline, expired ones by hard deadline), each a run of
// the entries that came in order, as they do under one timeout, and a heap
// for the others. A sweep touches only the entries it changes, and no
// operation allocates once the map has grown to its working size.
// Thread-safe; every operation takes the map's own lock for its duration.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/allocator.h"
#include "logging/logger.h"
#include "logging/user_log_queue.h"
#include "metrics/instances.h"
#include "worker/op_list.h"

namespace message_pipeline {

enum class PendingRequestKind : std::uint32_t {
  kEntityCommand = 0,
  kReserveEntityIds = 1,
  kCreateEntity = 2,
  kDeleteEntity = 3,
  kEntityQuery = 4,
};

struct PendingRequest {
  bool expired = false;
  std::int64_t deadline = 0;       // steady-clock milliseconds
  std::int64_t hard_deadline = 0;  // deadline + max(timeout, 1000)
  PendingRequestKind kind = PendingRequestKind::kEntityCommand;
  std::int64_t entity_id = 0;
  std::uint32_t component_id = 0;  // for a reserve request: the number of ids
  std::uint32_t command_index = 0;
};

// An entry for a request made at `now` with `timeout_ms`.
PendingRequest MakePendingRequest(std::int64_t now, std::uint32_t timeout_ms,
                                  PendingRequestKind kind, std::int64_t entity_id,
                                  std::uint32_t component_id, std::uint32_t command_index);

using ExpiredRequest = std::pair<std::int64_t, PendingRequest>;
using ExpiredRequests = std::vector<ExpiredRequest, usl::allocator<ExpiredRequest>>;

class RequestMap {
 public:
  // Adds the entry, replacing one under the same id.
  void Register(std::int64_t id, const PendingRequest& request);
  // Erases and returns the entry (expired or not), if there is one.
  std::optional<PendingRequest> Take(std::int64_t id);
  std::size_t size();

  // Marks every unexpired entry whose deadline is before `now` as expired and
  // appends it (id and entry, in deadline order, equal deadlines by id) to
  // `expired`; then erases every expired entry whose hard deadline is before
  // `now`.
  void Expire(std::int64_t now, ExpiredRequests& expired);

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // An entry's home. Slots stay where they are while the entry lives, so the
  // index and the queues refer to them by number.
  struct Slot {
    PendingRequest request;
    std::int64_t id = 0;
  };
  // Open addressing, Robin Hood order; `slot` is kNone in an empty bucket.
  struct Bucket {
    std::int64_t id;
    std::uint32_t slot;
  };
  // A queue entry, ordered by (key, id); the key is the deadline or the hard
  // deadline.
  struct HeapEntry {
    std::int64_t key;
    std::int64_t id;
    std::uint32_t slot;
  };
  template <class T>
  using Vector = std::vector<T, usl::allocator<T>>;
  using Heap = Vector<HeapEntry>;
  // (key, id) read as one 128-bit number, so that the comparison is a
  // subtraction with borrow rather than branches: which of two children is
  // earlier is a coin toss for the branch predictor.
  static bool Before(const HeapEntry& a, const HeapEntry& b) {
    using Wide = unsigned __int128;
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    const auto order = [](const HeapEntry& e) {
      return Wide{static_cast<std::uint64_t>(e.key) ^ kSign} << 64 |
             (static_cast<std::uint64_t>(e.id) ^ kSign);
    };
    return order(a) < order(b);
  }

  std::uint32_t FindBucket(std::int64_t id) const;
  void EraseBucket(std::uint32_t bucket);
  void InsertBucket(std::int64_t id, std::uint32_t slot);
  void RebuildIndex(std::size_t bucket_count);
  std::uint32_t NewSlot();
  // Erases the entry in `slot`, whose bucket is `bucket`.
  void Erase(std::uint32_t slot, std::uint32_t bucket);
  // Gives memory back once at most a quarter of the slots are in use.
  void ShrinkIfSparse() {
    if (slots_.size() >= 64 && size_ * 4 <= slots_.size()) [[unlikely]] Shrink();
  }
  void Shrink();

  void HeapPush(Heap& heap, const HeapEntry& entry);
  void HeapRemove(Heap& heap, std::uint32_t index);
  void SiftUp(Heap& heap, std::uint32_t hole, const HeapEntry& entry);
  // Entries in order of (key, id): those pushed in that order sit in `run`
  // (consumed from `head`; an entry erased from the middle leaves a hole,
  // slot kNone, until the run is packed), the others in the heap.
  struct Queue {
    Heap run;
    std::size_t head = 0;
    std::size_t holes = 0;
    Heap heap;
  };
  static constexpr std::uint32_t kInRun = 1u << 31;  // in links_: a place in the run
  void QueuePush(Queue& queue, const HeapEntry& entry);
  void QueueRemove(Queue& queue, std::uint32_t link);
  // The earliest entry, or null.
  static const HeapEntry* QueueTop(const Queue& queue);
  void QueuePop(Queue& queue);
  void TrimRun(Queue& queue);
  void PackRun(Queue& queue);
  template <class Fn>
  static void ForEachEntry(Queue& queue, Fn&& fn);
  Queue& QueueOf(const PendingRequest& request) {
    return request.expired ? by_hard_deadline_ : by_deadline_;
  }

  std::mutex mutex_;
  std::size_t size_ = 0;
  Vector<Slot> slots_;
  // Beside each slot: the entry's place in by_deadline_ (unexpired) or
  // by_hard_deadline_ (expired), its run or its heap; while the slot is
  // free, the next free slot.
  // Apart from the slots, so that moving heap entries writes to few lines.
  Vector<std::uint32_t> links_;
  std::uint32_t free_slots_ = kNone;
  Vector<Bucket> buckets_;  // a power of two of them, at most half in use
  Queue by_deadline_;       // unexpired, by deadline
  Queue by_hard_deadline_;  // expired, by hard deadline
};

// The sweep of the timeout thread: warns (level 3) of every incoming request
// that expired unanswered, and returns the worker's own requests that
// expired, to be failed with AppendTimeoutOp.
ExpiredRequests CollectExpiredRequests(RequestMap& outgoing, RequestMap& incoming,
                                       UserLogQueue& log_queue, std::int64_t now);

// The failure op of an expired request of the worker's (status 2, "timed out
// locally"), with its Warn log line; an entity command also counts in
// "connection_local_command_timeouts".
void AppendTimeoutOp(OpListData& ops, std::int64_t request_id, const PendingRequest& request,
                     logging::Logger& logger, std::span<MetricInstance> metrics);

}  // namespace message_pipeline
