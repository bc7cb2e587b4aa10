#include "worker/command_handler.h"

#include <string>
#include <utility>

#include "foundation/clock.h"
#include "metrics/catalogue.h"
#include "worker/outgoing_message.h"

namespace message_pipeline {

namespace {

using logging::Category;
using logging::Level;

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

}  // namespace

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
  EnableMetricGroup(metrics_, metric_groups::command_handler);
}

CommandHandler::SentRequest CommandHandler::SendCommandRequest(std::int64_t entity_id,
                                                               OwnedCommandRequest request,
                                                               std::uint32_t timeout_ms,
                                                               bool allow_short_circuit) {
  const std::uint32_t component_id = request.component_id();
  const std::uint32_t command_index = request.command_index();
  const bool short_circuited =
      allow_short_circuit &&
      shared_.GetAuthority(entity_id, component_id) == AuthorityState::kAuthoritative;
  const std::int64_t id = short_circuited ? NextLocalId() : NextRemoteId();
  // The entry exists before any answer can arrive.
  shared_.outgoing_requests.Register(
      id, MakePendingRequest(static_cast<std::int64_t>(SteadyNowMs()), timeout_ms,
                             PendingRequestKind::kEntityCommand, entity_id, component_id,
                             command_index));
  if (short_circuited) {
    DeliverLocalCommandRequest(id, entity_id, timeout_ms, std::move(request));
  } else {
    network_.Send(usl::MakeUnique<OutgoingCommandRequest>(
        entity_id, component_id, static_cast<std::uint32_t>(id), timeout_ms, std::move(request)));
  }
  constexpr auto kSentApi = Category::kSend | Category::kApi;
  if (logger_->ShouldLog(kSentApi, Level::kInfo)) {
    logger_->Log(kSentApi, Level::kInfo,
                 RequestLine("<CommandRequest>", short_circuited, id, entity_id, component_id,
                             command_index));
  }
  return {id, short_circuited};
}

// A short-circuited request: recorded as incoming and shown in the local-echo
// op list, with the worker itself as the caller.
void CommandHandler::DeliverLocalCommandRequest(std::int64_t id, std::int64_t entity_id,
                                                std::uint32_t timeout_ms,
                                                OwnedCommandRequest request) {
  const std::uint32_t component_id = request.component_id();
  const std::uint32_t command_index = request.command_index();
  shared_.incoming_requests.Register(
      id, MakePendingRequest(static_cast<std::int64_t>(SteadyNowMs()), timeout_ms,
                             PendingRequestKind::kEntityCommand, entity_id, component_id,
                             command_index));
  OpListData& ops = *shared_.local_echoes;
  OpArena& arena = ops.arena();
  const char* caller = arena.CopyString(shared_.worker_id);
  const std::uint32_t count = shared_.attribute_view.attribute_count;
  const char** attributes = arena.AllocateArray<const char*>(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    attributes[i] = arena.CopyString(shared_.attribute_view.attributes[i]);
  }
  const Worker_CommandRequest view = ops.AddCommandRequest(std::move(request));
  Worker_CommandRequestOp& op = ops.AppendOp(WORKER_OP_TYPE_COMMAND_REQUEST).op.command_request;
  op.request_id = id;
  op.entity_id = entity_id;
  op.timeout_millis = timeout_ms;
  op.caller_worker_id = caller;
  op.caller_attribute_set.attribute_count = count;
  op.caller_attribute_set.attributes = attributes;
  op.request = view;
  constexpr auto kReceivedApi = Category::kReceive | Category::kApi;
  if (logger_->ShouldLog(kReceivedApi, Level::kInfo)) {
    logger_->Log(kReceivedApi, Level::kInfo,
                 RequestLine("<CommandRequest>", true, id, entity_id, component_id, command_index));
  }
}

std::int64_t CommandHandler::RegisterEntityRequest(
    std::uint32_t timeout_ms, PendingRequestKind kind,
    pbio_temporary::solvenmark::protocol::SystemCommandRequest request, std::int64_t entity_id) {
  std::uint32_t reserve_count = 0;
  if (kind == PendingRequestKind::kReserveEntityIds) {
    const auto reserve = request.reserve_entity_id_request();
    if (reserve.first) reserve_count = static_cast<std::uint32_t>(reserve.second.num_ids_to_reserve());
  }
  const std::int64_t id = NextRemoteId();
  shared_.outgoing_requests.Register(
      id, MakePendingRequest(static_cast<std::int64_t>(SteadyNowMs()), timeout_ms, kind, entity_id,
                             reserve_count, 0));
  return id;
}

std::optional<PendingRequest> CommandHandler::TakeOutgoingRequest(std::int64_t id) {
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

}  // namespace message_pipeline
