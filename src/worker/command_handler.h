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
// The incoming side keeps the requests delivered to the worker until it
// answers them: a runtime request's answer goes back to the runtime, a
// short-circuited one's becomes the CommandResponse of the worker's own
// request in the local-echo op list.
//
// Threads: the send functions call SendCommandRequest, RegisterEntityRequest,
// SendCommandResponse and SendCommandFailure on the caller's threads;
// HandleBeginCommand, HandleEndCommand and TakeOutgoingRequest run on the
// dispatch thread under the pipeline lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

  // Answers a request delivered to the worker. False when the answer was
  // dropped (unknown or expired id, component mismatch: each with its
  // warning or error) or sent to the runtime; true when it was delivered
  // locally, i.e. the request was short-circuited.
  bool SendCommandResponse(std::int64_t request_id, OwnedCommandResponse response);
  bool SendCommandFailure(std::int64_t request_id, std::string_view message);

  // A runtime begin_command: the request becomes a CommandRequest op in
  // `context.ops`, or, when the worker cannot decode it, an automatic
  // unimplemented-error reply. Dispatch thread.
  void HandleBeginCommand(pbio_temporary::solvenmark::protocol::ToWorkerBeginCommand message,
                          DispatchContext& context);

  // A runtime end_command: the response (or failure) of one of the
  // worker's requests becomes its op in `context.ops`. Dispatch thread.
  void HandleEndCommand(pbio_temporary::solvenmark::protocol::ToWorkerEndCommand message,
                        DispatchContext& context);

  // Erases and returns the outgoing entry unless it expired. An id with no
  // entry counts as an unexpected response; an expired one leaves no trace.
  std::optional<PendingRequest> TakeOutgoingRequest(std::int64_t id);

 private:
  using CallerMetadata = pbio_temporary::solvenmark::protocol::CallerMetadata;

  // What a command response's payload came to: the response (status 1), or
  // the status and text that take its place.
  struct DeserializeResult {
    bool has_response = false;
    OwnedCommandResponse response;
    CommandStatusCode status = CommandStatusCode::kInternalError;
    std::string message;
  };

  std::int64_t NextRemoteId() {
    return static_cast<std::int64_t>(next_request_id_.fetch_add(1, std::memory_order_relaxed));
  }
  std::int64_t NextLocalId() {
    return kLocalRequestIdBit +
           static_cast<std::int64_t>(next_local_request_id_.fetch_add(1, std::memory_order_relaxed));
  }
  // Records the request as incoming and appends its CommandRequest op. The
  // caller is the worker itself for a local id, else the metadata's worker.
  void DeliverCommandRequest(OpListData& ops, std::int64_t id, std::int64_t entity_id,
                             std::uint32_t timeout_ms, OwnedCommandRequest request,
                             std::optional<CallerMetadata> caller);
  // Appends the CommandResponse op of one of the worker's requests. With
  // status 1 its payload is `payload()` (a DeserializeResult), which may
  // replace the status and message.
  template <class PayloadFn>
  void DeliverCommandResponse(OpListData& ops, std::int64_t id, const PendingRequest& entry,
                              CommandStatusCode status, std::string_view message,
                              PayloadFn&& payload, bool local);
  DeserializeResult DeserializeReceivedResponse(
      std::int64_t id, const PendingRequest& entry,
      std::pair<bool, pbio_temporary::solvenmark::protocol::CommandResponse> response,
      UserLogQueue& log_queue);
  // Answers a runtime request with an unimplemented error.
  void SendUnimplementedError(std::uint32_t request_id, std::int64_t entity_id,
                              std::string_view text);
  // The answer to a short-circuited request, in the local-echo op list.
  bool DeliverLocalAnswer(std::int64_t id, std::optional<OwnedCommandResponse> response,
                          std::string_view failure);

  UserLogQueue& log_queue_;
  std::shared_ptr<logging::Logger> logger_;
  std::span<MetricInstance> metrics_;
  NetworkLayer& network_;
  ConnectionSharedState& shared_;
  std::atomic<std::uint32_t> next_request_id_{0};
  std::atomic<std::uint32_t> next_local_request_id_{0};
};

}  // namespace message_pipeline
