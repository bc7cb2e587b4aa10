/*
 * Handles entity commands and entity-level system requests in both directions. An outgoing command
 * request gets an id and an entry in the shared outgoing table before it is sent over the network.
 * When this worker is authoritative over the target, it is instead short-circuited straight into
 * the local-echo op list. Answers arriving in end-command messages take their entry back and
 * become response ops. Incoming begin-command messages are decoded, deserialized through the
 * component's vtable and registered in the incoming table. The worker's later response or failure
 * takes that entry and is either sent to the network or, for a local id, completed on the
 * requester's side through DeliverLocalAnswer.
 */
#include "worker/command_handler.h"

#include <string>
#include <utility>

#include "foundation/clock.h"
#include "metrics/catalogue.h"
#include "schema/handles.h"
#include "schema/wire_forms.h"
#include "worker/entity_ops.h"
#include "worker/outgoing_message.h"

namespace message_pipeline {

namespace {

using logging::Category;
using logging::Level;

// For example, ("<CommandRequest>", true, 5, 10, 3, 1) gives "<CommandRequest> ==short circuit==
// request: 5, entity: 10, component: 3, command: 1".
std::string RequestLine(std::string_view tag, bool short_circuited, std::int64_t id,
                        std::int64_t entity_id, std::uint32_t component_id,
                        std::uint32_t command_index) {
  std::string line(tag);
  if (short_circuited) line += " ==short circuit==";
  line += " request: " + std::to_string(id) + ", entity: " + std::to_string(entity_id) +
          ", component: " + std::to_string(component_id) + ", command: " +
          std::to_string(command_index);
  return line;
}

// A copy of the text in the message's arena, for a string field.
std::string_view CopyText(PbioMessage message, std::string_view text) {
  // The returned view points into the message's arena, so the field stays valid after the caller's
  // text is gone.
  const PbioByteSpan copy = PbioCopyBytesToArena(
      message, PbioByteSpan(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  return {reinterpret_cast<const char*>(copy.data()), copy.size()};
}

}  // namespace

// Runtime codes 1, 4, 6, 7, 8 and 9 have their own status. Every other code, including the 0 that
// HandleEndCommand uses when the status is absent, becomes an internal error.
CommandStatusCode MapRuntimeStatus(std::int32_t runtime_code) {
  switch (runtime_code) {
    case 1: return CommandStatusCode::kSuccess;
    case 4: return CommandStatusCode::kTimeout;
    case 6: return CommandStatusCode::kNotFound;
    case 7: return CommandStatusCode::kAuthorityLost;
    case 8: return CommandStatusCode::kPermissionDenied;
    case 9: return CommandStatusCode::kApplicationError;
    default: return CommandStatusCode::kInternalError;
  }
}

CommandHandler::CommandHandler(UserLogQueue& log_queue, std::shared_ptr<logging::Logger> logger,
                               std::span<MetricInstance> metrics, NetworkLayer& network,
                               ConnectionSharedState& shared)
    : log_queue_(log_queue),
      logger_(std::move(logger)),
      metrics_(metrics),
      network_(network),
      shared_(shared) {
  // The command handler's metrics are enabled once, at construction, before any request can count
  // in them.
  EnableMetricGroup(metrics_, metric_groups::command_handler);
}

CommandHandler::SentRequest CommandHandler::SendCommandRequest(std::int64_t entity_id,
                                                               OwnedCommandRequest request,
                                                               std::uint32_t timeout_ms,
                                                               bool allow_short_circuit) {
  const std::uint32_t component_id = request.component_id();
  const std::uint32_t command_index = request.command_index();
  // Short-circuits only when the caller allows it and the shared state reports kAuthoritative for
  // that entity and component.
  const bool short_circuited =
      allow_short_circuit &&
      shared_.GetAuthority(entity_id, component_id) == AuthorityState::kAuthoritative;
  // Local and remote ids are drawn separately; IsLocalRequestId later tells which path an id took.
  const std::int64_t id = short_circuited ? NextLocalId() : NextRemoteId();
  // The entry exists before any answer can arrive.
  shared_.outgoing_requests.Register(
      id, MakePendingRequest(static_cast<std::int64_t>(SteadyNowMs()), timeout_ms,
                             PendingRequestKind::kEntityCommand, entity_id, component_id,
                             command_index));
  if (short_circuited) {
    // No caller metadata is passed: because the id is local, DeliverCommandRequest fills the
    // caller from this worker's own id and attributes.
    DeliverCommandRequest(*shared_.local_echoes, id, entity_id, timeout_ms, std::move(request),
                          std::nullopt);
  } else {
    // The id goes on the wire as 32 bits.
    network_.Send(usl::MakeUnique<OutgoingCommandRequest>(
        entity_id, component_id, static_cast<std::uint32_t>(id), timeout_ms, std::move(request)));
  }
  constexpr auto kSentApi = Category::kSend | Category::kApi;
  // ShouldLog is checked first, so the line is built only when it will be logged.
  if (logger_->ShouldLog(kSentApi, Level::kInfo)) {
    logger_->Log(kSentApi, Level::kInfo,
                 RequestLine("<CommandRequest>", short_circuited, id, entity_id, component_id,
                             command_index));
  }
  return {id, short_circuited};
}

void CommandHandler::DeliverCommandRequest(OpListData& ops, std::int64_t id,
                                           std::int64_t entity_id, std::uint32_t timeout_ms,
                                           OwnedCommandRequest request,
                                           std::optional<CallerMetadata> caller) {
  const std::uint32_t component_id = request.component_id();
  const std::uint32_t command_index = request.command_index();
  // The incoming entry is what SendCommandResponse and SendCommandFailure take later. A
  // short-circuited id is therefore in both the outgoing and the incoming table.
  shared_.incoming_requests.Register(
      id, MakePendingRequest(static_cast<std::int64_t>(SteadyNowMs()), timeout_ms,
                             PendingRequestKind::kEntityCommand, entity_id, component_id,
                             command_index));
  OpArena& arena = ops.arena();
  const char* caller_id = nullptr;
  std::uint32_t count = 0;
  const char** attributes = nullptr;
  if (IsLocalRequestId(id)) {
    // Every string is copied into the op list's arena, so it lives as long as the op that points
    // at it.
    caller_id = arena.CopyString(shared_.worker_id);
    count = shared_.attribute_view.attribute_count;
    attributes = arena.AllocateArray<const char*>(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      attributes[i] = arena.CopyString(shared_.attribute_view.attributes[i]);
    }
  } else {
    // A missing metadata reads as an empty one.
    caller_id = arena.CopyString(caller ? caller->worker_id() : std::string_view());
    const auto set = caller ? caller->attribute_set()
                            : std::pair<bool, pbio_temporary::solvenmark::protocol::AttributeSet>{};
    // Without an attribute set the op gets a count of 0 and a null array.
    if (set.first) {
      count = set.second.attribute_size();
      attributes = arena.AllocateArray<const char*>(count);
      for (std::uint32_t i = 0; i < count; ++i) attributes[i] = arena.CopyString(set.second.attribute(i));
    }
  }
  // The request is added before the op is appended, so the op reference below is taken after the
  // last Add. DeliverCommandResponse, by contrast, looks its op up again after adding.
  const Worker_CommandRequest view = ops.AddCommandRequest(std::move(request));
  Worker_CommandRequestOp& op = ops.AppendOp(WORKER_OP_TYPE_COMMAND_REQUEST).op.command_request;
  op.request_id = id;
  op.entity_id = entity_id;
  op.timeout_millis = timeout_ms;
  op.caller_worker_id = caller_id;
  op.caller_attribute_set.attribute_count = count;
  op.caller_attribute_set.attributes = attributes;
  op.request = view;
  constexpr auto kReceivedApi = Category::kReceive | Category::kApi;
  if (logger_->ShouldLog(kReceivedApi, Level::kInfo)) {
    // The short-circuit marker here follows the id, so a local request is marked on its receiving
    // side as well.
    logger_->Log(kReceivedApi, Level::kInfo,
                 RequestLine("<CommandRequest>", IsLocalRequestId(id), id, entity_id, component_id,
                             command_index));
  }
}

std::int64_t CommandHandler::RegisterEntityRequest(
    std::uint32_t timeout_ms, PendingRequestKind kind,
    pbio_temporary::solvenmark::protocol::SystemCommandRequest request, std::int64_t entity_id) {
  std::uint32_t reserve_count = 0;
  // The number of ids to reserve is read only for reserve requests and is 0 for every other kind.
  if (kind == PendingRequestKind::kReserveEntityIds) {
    const auto reserve = request.reserve_entity_id_request();
    if (reserve.first) reserve_count = static_cast<std::uint32_t>(reserve.second.num_ids_to_reserve());
  }
  const std::int64_t id = NextRemoteId();
  // The reserve count goes into the entry's component id slot; the reserve response later reads it
  // back as number_of_entity_ids. For example, reserving 10 ids reports 10 on success.
  shared_.outgoing_requests.Register(
      id, MakePendingRequest(static_cast<std::int64_t>(SteadyNowMs()), timeout_ms, kind, entity_id,
                             reserve_count, 0));
  return id;
}

std::optional<PendingRequest> CommandHandler::TakeOutgoingRequest(std::int64_t id) {
  // An unknown id is counted in the unexpected-response metric. An expired entry is dropped
  // without counting.
  std::optional<PendingRequest> entry = shared_.outgoing_requests.Take(id);
  if (!entry) {
    ResolveMetric(metrics_,
                  metric_handles::command_handler::connection_unexpected_command_response_receives)
        .Add(1);
    return std::nullopt;
  }
  if (entry->expired) return std::nullopt;
  return entry;
}

namespace {

using pbio_temporary::solvenmark::protocol::CommandResponse;
using pbio_temporary::solvenmark::protocol::SnapshotEntity;
using pbio_temporary::solvenmark::protocol::SystemCommandResponse;
constexpr std::string_view kMalformed = "malformed response";

// The op of an entity request's answer. With success, a response of the
// wrong shape becomes status 7 "malformed response".
void HandleEntityRequestResponse(std::int64_t id, const PendingRequest& entry,
                                 CommandStatusCode status, std::string_view status_message,
                                 std::pair<bool, SystemCommandResponse> response,
                                 DispatchContext& context) {
  // The code and message start as the runtime's, and settle replaces them only on success.
  OpArena& arena = context.ops.arena();
  std::uint8_t code = static_cast<std::uint8_t>(status);
  std::string_view message = status_message;
  const bool success = status == CommandStatusCode::kSuccess;
  // For example, a successful create response without an entity id becomes internal error with
  // "malformed response" and leaves entity_id unset. A failed status keeps the runtime's code and
  // message and never reads the payload.
  auto settle = [&](bool well_formed) {
    if (!success) return;
    if (well_formed) {
      message = "success";
    } else {
      code = static_cast<std::uint8_t>(CommandStatusCode::kInternalError);
      message = kMalformed;
    }
  };
  switch (entry.kind) {
    case PendingRequestKind::kReserveEntityIds: {
      auto& op = context.ops.AppendOp(WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE).op.reserve_entity_ids_response;
      op.request_id = id;
      // An absent system response gives an empty pair, so ok is false.
      const auto reserve = response.first ? response.second.reserve_entity_id_response()
                                          : decltype(response.second.reserve_entity_id_response()){};
      const bool ok = reserve.first && reserve.second.has_entity_id();
      settle(ok);
      if (success && ok) {
        op.first_entity_id = reserve.second.entity_id().second.id();
        // The count comes from the entry's component id slot, where RegisterEntityRequest stored
        // it.
        op.number_of_entity_ids = entry.component_id;
      }
      op.status_code = code;
      op.message = arena.CopyString(message);
      break;
    }
    case PendingRequestKind::kCreateEntity: {
      auto& op = context.ops.AppendOp(WORKER_OP_TYPE_CREATE_ENTITY_RESPONSE).op.create_entity_response;
      op.request_id = id;
      const auto create = response.first ? response.second.create_entity_response()
                                         : decltype(response.second.create_entity_response()){};
      const bool ok = create.first && create.second.has_entity_id();
      settle(ok);
      if (success && ok) op.entity_id = create.second.entity_id().second.id();
      op.status_code = code;
      op.message = arena.CopyString(message);
      break;
    }
    case PendingRequestKind::kDeleteEntity: {
      auto& op = context.ops.AppendOp(WORKER_OP_TYPE_DELETE_ENTITY_RESPONSE).op.delete_entity_response;
      op.request_id = id;
      // The entity id comes from the pending entry, not from the response.
      op.entity_id = entry.entity_id;
      settle(response.first && response.second.has_delete_entity_response());
      op.status_code = code;
      op.message = arena.CopyString(message);
      break;
    }
    case PendingRequestKind::kEntityQuery: {
      const auto query = response.first ? response.second.entity_query_response()
                                        : decltype(response.second.entity_query_response()){};
      // Exactly one result set is required; none or two count as malformed.
      const bool ok = query.first && query.second.result_size() == 1;
      settle(ok);
      std::uint32_t result_count = 0;
      const Worker_Entity* results = nullptr;
      if (success && ok) {
        const auto result = query.second.result(0);
        // An incomplete result set becomes an application error, but its entities or count are
        // still reported.
        if (!result.is_complete()) {
          code = static_cast<std::uint8_t>(CommandStatusCode::kApplicationError);
          message = "incomplete result set";
        }
        const std::uint32_t n = result.snapshot_size();
        // A result with no entities reports only its count, with null results.
        if (n == 0) {
          result_count = result.count();
        } else {
          std::vector<Worker_Entity, usl::allocator<Worker_Entity>> entities;
          entities.reserve(n);
          for (std::uint32_t i = 0; i < n; ++i) {
            entities.push_back(BuildQueryResultEntity(result.snapshot(i), context));
          }
          // The entities are copied into the op arena so that the results array lives as long as
          // the op list.
          Worker_Entity* array = arena.AllocateArray<Worker_Entity>(n);
          for (std::uint32_t i = 0; i < n; ++i) array[i] = entities[i];
          result_count = n;
          results = array;
        }
      }
      // Unlike the other kinds, this op is appended only after the results are built.
      auto& op = context.ops.AppendOp(WORKER_OP_TYPE_ENTITY_QUERY_RESPONSE).op.entity_query_response;
      op.request_id = id;
      op.status_code = code;
      op.message = arena.CopyString(message);
      op.result_count = result_count;
      op.results = results;
      break;
    }
    // Entity commands are answered through DeliverCommandResponse instead; HandleEndCommand never
    // passes this kind here.
    case PendingRequestKind::kEntityCommand:
      break;
  }
}

}  // namespace

void CommandHandler::HandleEndCommand(
    pbio_temporary::solvenmark::protocol::ToWorkerEndCommand message, DispatchContext& context) {
  const std::int64_t id = message.request_id();
  const std::optional<PendingRequest> entry = TakeOutgoingRequest(id);
  if (!entry) return;
  const auto status = message.status();
  // An absent status maps code 0 to internal error, with an empty message.
  const CommandStatusCode code = MapRuntimeStatus(status.first ? status.second.status_code() : 0);
  const std::string_view status_message = status.first ? status.second.message() : std::string_view();
  const std::pair<bool, CommandResponse> response = message.response();
  if (entry->kind != PendingRequestKind::kEntityCommand) {
    // Every kind except entity commands goes to the system handler, with an absent system response
    // passed as {false, {}}.
    HandleEntityRequestResponse(id, *entry, code, status_message,
                                response.first ? response.second.system_command_response()
                                               : std::pair<bool, SystemCommandResponse>{false, {}},
                                context);
    return;
  }
  // The payload function runs only when the status is success, so a failed answer is never
  // deserialized.
  DeliverCommandResponse(
      context.ops, id, *entry, code, status_message,
      [&] { return DeserializeReceivedResponse(id, *entry, response, context.log_queue); }, false);
}

// Builds one CommandResponse op in the given list; local only selects the short-circuit marker in
// the log line.
template <class PayloadFn>
void CommandHandler::DeliverCommandResponse(OpListData& ops, std::int64_t id,
                                            const PendingRequest& entry, CommandStatusCode status,
                                            std::string_view message, PayloadFn&& payload,
                                            bool local) {
  // The op first, its payload (or the reason for none) after.
  Worker_CommandResponseOp* op = &ops.AppendOp(WORKER_OP_TYPE_COMMAND_RESPONSE).op.command_response;
  op->request_id = id;
  op->entity_id = entry.entity_id;
  op->status_code = static_cast<std::uint8_t>(status);
  op->response.component_id = entry.component_id;
  op->response.command_index = entry.command_index;
  constexpr auto kReceivedApi = Category::kReceive | Category::kApi;
  if (logger_->ShouldLog(kReceivedApi, Level::kInfo)) {
    logger_->Log(kReceivedApi, Level::kInfo,
                 RequestLine("<CommandResponse>", local, id, entry.entity_id, entry.component_id,
                             entry.command_index));
  }
  // On failure the op carries the ids and the message only; the payload function is never called.
  if (status != CommandStatusCode::kSuccess) {
    op->message = ops.arena().CopyString(message);
    return;
  }
  DeserializeResult result = payload();
  if (result.has_response) {
    const Worker_CommandResponse view = ops.AddCommandResponse(std::move(result.response));
    // After AddCommandResponse the op is looked up again as the last op of the list, instead of
    // reusing the earlier pointer.
    op = &ops.ops()[ops.op_count() - 1].op.command_response;
    op->response = view;
    op->message = ops.arena().CopyString("success");
  } else {
    // When deserialization fails, the op's success status is replaced by the result's status and
    // message.
    op->status_code = static_cast<std::uint8_t>(result.status);
    op->message = ops.arena().CopyString(result.message);
  }
}

CommandHandler::DeserializeResult CommandHandler::DeserializeReceivedResponse(
    std::int64_t id, const PendingRequest& entry, std::pair<bool, CommandResponse> response,
    UserLogQueue& log_queue) {
  // Each failure leaves has_response false with a reason: a missing entity response, an empty
  // payload ("malformed response"), no vtable ("missing component id"), or a decode or deserialize
  // error, which is logged and reported as "corrupt payload".
  DeserializeResult result;
  const auto entity_response =
      response.first ? response.second.entity_command_response()
                     : std::pair<bool, pbio_temporary::solvenmark::protocol::EntityCommandResponse>{false, {}};
  if (!entity_response.first) {
    result.message = "missing entity command response";
    return result;
  }
  const PbioByteSpan payload = entity_response.second.payload();
  if (payload.empty()) {
    result.message = kMalformed;
    return result;
  }
  const Worker_ComponentVtable* vtable = shared_.FindVtable(entry.component_id, log_queue);
  if (vtable == nullptr) {
    result.message = "missing component id";
    return result;
  }
  std::string failure;
  // Decoding yields the command index and the schema payload, whose ownership is released to the
  // deserialize callback.
  if (Result<DecodedCommand> decoded = DecodeCommandResponse(entry.component_id, payload); decoded) {
    Result<OwnedCommandResponse> deserialized = DeserializeCommandResponse(
        entry.component_id, decoded.Value().command_index, vtable,
        AsHandle<Schema_CommandResponse>(decoded.Value().payload.release()));
    if (deserialized) {
      result.has_response = true;
      result.response = std::move(deserialized.Value());
      result.status = CommandStatusCode::kSuccess;
      return result;
    }
    failure = std::string(deserialized.Error().message);
  } else {
    failure = std::string(decoded.Error().message);
  }
  // The log carries the underlying error, while the op gets only "corrupt payload".
  log_queue.Log(WORKER_LOG_LEVEL_ERROR,
                "Failed to deserialize incoming command response for request ID " +
                    std::to_string(id) + " to entity ID " + std::to_string(entry.entity_id) +
                    " and component ID " + std::to_string(entry.component_id) + ": " + failure);
  result.message = "corrupt payload";
  return result;
}

// ---------------------------------------------------------------------------
// Requests delivered to the worker

void CommandHandler::HandleBeginCommand(
    pbio_temporary::solvenmark::protocol::ToWorkerBeginCommand message, DispatchContext& context) {
  using pbio_temporary::solvenmark::protocol::EntityCommandRequest;
  // Incoming request ids are 32 bits and are widened to 64 when they are registered.
  const std::uint32_t request_id = message.request_id();
  const auto request = message.request();
  // A missing request or endpoint reads as an empty one.
  const auto command = request.first ? request.second.entity_command_request()
                                     : std::pair<bool, EntityCommandRequest>{};
  const auto endpoint = command.first ? command.second.endpoint()
                                      : std::pair<bool, pbio_temporary::solvenmark::protocol::CommandEndpoint>{};
  // A missing endpoint gives entity 0 and component 0, and a missing deadline gives a timeout of
  // 0.
  const std::int64_t entity_id = endpoint.first ? endpoint.second.entity_id() : 0;
  const std::uint32_t component_id = endpoint.first ? endpoint.second.component_id() : 0;
  const PbioByteSpan payload = command.first ? command.second.payload() : PbioByteSpan();
  const auto deadline = message.deadline();
  const std::uint32_t timeout_ms = deadline.first ? deadline.second.deadline_ms() : 0;
  // The text is built only when an error reply is needed.
  auto target = [&] {
    return "Worker " + std::string(shared_.worker_id) + " authoritative over target component " +
           std::to_string(component_id);
  };

  const Worker_ComponentVtable* vtable = shared_.FindVtable(component_id, context.log_queue);
  // Without a vtable the requester gets an unimplemented error at once, and nothing is registered
  // or delivered.
  if (vtable == nullptr) {
    SendUnimplementedError(request_id, entity_id,
                           target() + " does not have the component in its registry.");
    return;
  }
  std::string failure;
  std::optional<OwnedCommandRequest> owned;
  if (Result<DecodedCommand> decoded = DecodeCommandRequest(component_id, payload); decoded) {
    Result<OwnedCommandRequest> deserialized = DeserializeCommandRequest(
        component_id, decoded.Value().command_index, vtable,
        AsHandle<Schema_CommandRequest>(decoded.Value().payload.release()));
    if (deserialized) {
      owned.emplace(std::move(deserialized.Value()));
    } else {
      failure = std::string(deserialized.Error().message);
    }
  } else {
    failure = std::string(decoded.Error().message);
  }
  // A failed decode or deserialize is logged here and answered with an unimplemented error, so no
  // op reaches the worker.
  if (!owned) {
    context.log_queue.Log(WORKER_LOG_LEVEL_ERROR,
                          "Failed to deserialize incoming command request with local request ID " +
                              std::to_string(request_id) + " to entity ID " +
                              std::to_string(entity_id) + " and component ID " +
                              std::to_string(component_id) + ": " + failure);
    SendUnimplementedError(request_id, entity_id, target() + " failed to deserialize the request.");
    return;
  }
  const auto metadata = message.caller_metadata();
  // Absent caller metadata is passed as nullopt, which DeliverCommandRequest reads as an empty
  // worker id with no attributes.
  DeliverCommandRequest(context.ops, request_id, entity_id, timeout_ms, std::move(*owned),
                        metadata.first ? std::optional<CallerMetadata>(metadata.second)
                                       : std::nullopt);
}

void CommandHandler::SendUnimplementedError(std::uint32_t request_id, std::int64_t entity_id,
                                            std::string_view text) {
  // The text is copied into the reply's own arena before the reply is handed to the network.
  auto reply = usl::MakeUnique<StoredOutgoingMessage>(entity_id);
  auto end = reply->message().mutable_end_command();
  end.set_request_id(request_id);
  end.set_unimplemented_error_message(CopyText(reply->message(), text));
  network_.Send(std::move(reply));
}

// Returns true only for a local id with a valid, matching entry, answered in the local-echo list;
// a network send and every rejection return false.
bool CommandHandler::SendCommandResponse(std::int64_t request_id, OwnedCommandResponse response) {
  const std::uint32_t component_id = response.component_id();
  const std::optional<PendingRequest> entry = shared_.incoming_requests.Take(request_id);
  if (!entry) {
    log_queue_.Log(WORKER_LOG_LEVEL_WARN,
                   "Tried to send outgoing command response for unknown request ID " +
                       std::to_string(request_id) + " to component ID " +
                       std::to_string(component_id) +
                       ". This is usually because a response was sent after the command timed "
                       "out locally.");
    return false;
  }
  // The response must be for the component the request was for; otherwise it is logged and nothing
  // is sent.
  if (component_id != entry->component_id) {
    log_queue_.Log(WORKER_LOG_LEVEL_ERROR,
                   "Tried to send outgoing command response for request ID " +
                       std::to_string(request_id) + " to entity ID " +
                       std::to_string(entry->entity_id) + " and component ID " +
                       std::to_string(component_id) +
                       ", but the incoming request was for component ID " +
                       std::to_string(entry->component_id));
    return false;
  }
  if (entry->expired) return false;  // its timeout was reported already
  const bool local = IsLocalRequestId(request_id);
  constexpr auto kSentApi = Category::kSend | Category::kApi;
  if (logger_->ShouldLog(kSentApi, Level::kInfo)) {
    logger_->Log(kSentApi, Level::kInfo,
                 RequestLine("<CommandResponse>", local, request_id, entry->entity_id, component_id,
                             response.command_index()));
  }
  if (!local) {
    // The id narrows back to the 32 bits it arrived with in HandleBeginCommand.
    network_.Send(usl::MakeUnique<OutgoingCommandResponse>(
        entry->entity_id, component_id, static_cast<std::uint32_t>(request_id),
        std::move(response)));
    return false;
  }
  return DeliverLocalAnswer(request_id, std::move(response), {});
}

// Like SendCommandResponse but with no component to check; a remote failure goes out as an
// application error message.
bool CommandHandler::SendCommandFailure(std::int64_t request_id, std::string_view message) {
  const std::optional<PendingRequest> entry = shared_.incoming_requests.Take(request_id);
  if (!entry) {
    log_queue_.Log(WORKER_LOG_LEVEL_WARN,
                   "Tried to send outgoing command failure for unknown request ID " +
                       std::to_string(request_id) +
                       ". This is usually because a failure was sent after the command timed out "
                       "locally.");
    return false;
  }
  if (entry->expired) return false;
  const bool local = IsLocalRequestId(request_id);
  constexpr auto kSentApi = Category::kSend | Category::kApi;
  if (logger_->ShouldLog(kSentApi, Level::kInfo)) {
    std::string line = "<CommandReponse> ==FAILURE==";
    if (local) line += " ==short circuit==";
    line += " request: " + std::to_string(request_id) + ", msg: ";
    line += message;
    logger_->Log(kSentApi, Level::kInfo, line);
  }
  if (!local) {
    auto failure = usl::MakeUnique<StoredOutgoingMessage>(entry->entity_id);
    auto end = failure->message().mutable_end_command();
    end.set_request_id(static_cast<std::uint32_t>(request_id));
    end.set_application_error_message(CopyText(failure->message(), message));
    network_.Send(std::move(failure));
    return false;
  }
  // A local failure gives the requester an application error carrying this message.
  return DeliverLocalAnswer(request_id, std::nullopt, message);
}

// The requester's side of a short-circuited request: its CommandResponse
// goes to the local-echo op list, with the payload while the worker is still
// authoritative over the target, and "authority lost" after.
bool CommandHandler::DeliverLocalAnswer(std::int64_t id, std::optional<OwnedCommandResponse> response,
                                        std::string_view failure) {
  // A missing or expired outgoing entry delivers nothing, yet still returns true.
  const std::optional<PendingRequest> entry = TakeOutgoingRequest(id);
  if (!entry) return true;
  const AuthorityState authority = shared_.GetAuthority(entry->entity_id, entry->component_id);
  OpListData& ops = *shared_.local_echoes;
  // Authority is checked first, so a response given after authority was lost still arrives as
  // "authority lost". Any state other than not-authoritative counts as still authoritative.
  if (authority == AuthorityState::kNotAuthoritative) {
    DeliverCommandResponse(ops, id, *entry, CommandStatusCode::kAuthorityLost, "authority lost",
                           [] { return DeserializeResult{}; }, true);
  } else if (!response) {
    // The payload function is not called here, because the status is not success.
    DeliverCommandResponse(ops, id, *entry, CommandStatusCode::kApplicationError, failure,
                           [] { return DeserializeResult{}; }, true);
  } else {
    DeliverCommandResponse(
        ops, id, *entry, CommandStatusCode::kSuccess, {},
        [&] {
          // The worker's response is moved into the op list as it is, with no serialize and
          // deserialize round trip.
          DeserializeResult result;
          result.has_response = true;
          result.response = std::move(*response);
          result.status = CommandStatusCode::kSuccess;
          return result;
        },
        true);
  }
  return true;
}

}  // namespace message_pipeline
