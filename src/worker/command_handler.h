#pragma once
// The bookkeeping of the worker's command and entity requests: request ids,
// the outgoing request map with its two deadlines per request, and the short
// circuit by which a request to a component the worker is itself
// authoritative over never leaves the process.
//
// Request ids are signed 64-bit. A request that goes to the runtime takes the
// next request id (shared by command and entity requests, wrapping at 2^32),
// so it equals the 32-bit id on the wire; a short-circuited request takes
// 2^32 + the next local id. Both counters advance atomically, so the send
// functions of one connection may be called from several threads at once.
//
// Threads: the send functions call SendCommandRequest and
// RegisterEntityRequest on the caller's threads; TakeOutgoingRequest runs on
// the dispatch thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "logging/logger.h"
#include "logging/user_log_queue.h"
#include "metrics/instances.h"
#include "protocol/messages.h"
#include "worker/component_vtable.h"
#include "worker/connection_shared_state.h"
#include "worker/dispatch_context.h"
#include "worker/network_layer.h"
#include "worker/request_map.h"

namespace message_pipeline {

// The status of CommandResponse and entity-request response ops.
enum class CommandStatusCode : std::uint8_t {
  kSuccess = 1,
  kTimeout = 2,
  kNotFound = 3,  // runtime code 6, passed through
  kAuthorityLost = 4,
  kPermissionDenied = 5,  // runtime code 8, passed through
  kApplicationError = 6,
  kInternalError = 7,
};

// The op status of a runtime status code (0 when the message has none).
CommandStatusCode MapRuntimeStatus(std::int32_t runtime_code);

inline constexpr std::int64_t kLocalRequestIdBit = std::int64_t{1} << 32;

// Whether a request id was given to a short-circuited request.
inline bool IsLocalRequestId(std::int64_t id) { return id >= 0 && (id & kLocalRequestIdBit) != 0; }

class CommandHandler {
 public:
  struct SentRequest {
    std::int64_t request_id;
    bool short_circuited;
  };

  CommandHandler(UserLogQueue& log_queue, std::shared_ptr<logging::Logger> logger,
                 std::span<MetricInstance> metrics, NetworkLayer& network,
                 ConnectionSharedState& shared);
  CommandHandler(const CommandHandler&) = delete;
  CommandHandler& operator=(const CommandHandler&) = delete;

  // Registers the request, then delivers it locally (allowed, and the worker
  // is Authoritative over the component) or sends it to the runtime
  // (blocking while the send queue is full).
  SentRequest SendCommandRequest(std::int64_t entity_id, OwnedCommandRequest request,
                                 std::uint32_t timeout_ms, bool allow_short_circuit);

  // Takes a request id for an entity request (kind other than
  // kEntityCommand) and registers it; the caller sends the message. For a
  // reserve request the number of ids comes from the message.
  std::int64_t RegisterEntityRequest(
      std::uint32_t timeout_ms, PendingRequestKind kind,
      pbio_temporary::solvenmark::protocol::SystemCommandRequest request, std::int64_t entity_id);

  // A runtime end_command: the response (or failure) of one of the
  // worker's requests becomes its op in `context.ops`. Dispatch thread.
  void HandleEndCommand(pbio_temporary::solvenmark::protocol::ToWorkerEndCommand message,
                        DispatchContext& context);

  // Erases and returns the outgoing entry unless it expired. An id with no
  // entry counts as an unexpected response; an expired one leaves no trace.
  std::optional<PendingRequest> TakeOutgoingRequest(std::int64_t id);

 private:
  std::int64_t NextRemoteId() {
    return static_cast<std::int64_t>(next_request_id_.fetch_add(1, std::memory_order_relaxed));
  }
  std::int64_t NextLocalId() {
    return kLocalRequestIdBit +
           static_cast<std::int64_t>(next_local_request_id_.fetch_add(1, std::memory_order_relaxed));
  }
  void DeliverLocalCommandRequest(std::int64_t id, std::int64_t entity_id, std::uint32_t timeout_ms,
                                  OwnedCommandRequest request);

  UserLogQueue& log_queue_;
  std::shared_ptr<logging::Logger> logger_;
  std::span<MetricInstance> metrics_;
  NetworkLayer& network_;
  ConnectionSharedState& shared_;
  std::atomic<std::uint32_t> next_request_id_{0};
  std::atomic<std::uint32_t> next_local_request_id_{0};
};

}  // namespace message_pipeline
