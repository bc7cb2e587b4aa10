#pragma once
// The bookkeeping of outstanding command and entity requests: one map per
// direction (the worker's own requests awaiting an answer, and the requests
// delivered to the worker awaiting its answer), each with its own mutex.
//
// Every entry has a deadline, when it expires and is reported once, and a
// hard deadline, when an expired entry is erased. Beside the map each keeps
// its entries in deadline order (unexpired ones by deadline, expired ones by
// hard deadline), so that a sweep touches only the entries it changes.
// Thread-safe; every operation takes the map's own lock for its duration.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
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
  // appends it (id and entry, in deadline order) to `expired`; then erases
  // every expired entry whose hard deadline is before `now`.
  void Expire(std::int64_t now, ExpiredRequests& expired);

 private:
  using Order = std::set<std::pair<std::int64_t, std::int64_t>, std::less<>,
                         usl::allocator<std::pair<std::int64_t, std::int64_t>>>;
  void Unlink(std::int64_t id, const PendingRequest& request);

  std::mutex mutex_;
  std::unordered_map<std::int64_t, PendingRequest, std::hash<std::int64_t>,
                     std::equal_to<std::int64_t>,
                     usl::allocator<std::pair<const std::int64_t, PendingRequest>>>
      requests_;
  Order by_deadline_;       // unexpired: (deadline, id)
  Order by_hard_deadline_;  // expired: (hard deadline, id)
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
