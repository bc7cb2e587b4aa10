#include "worker/request_map.h"

#include <algorithm>
#include <string>

#include "metrics/catalogue.h"

namespace message_pipeline {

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

void RequestMap::Unlink(std::int64_t id, const PendingRequest& request) {
  if (request.expired) {
    by_hard_deadline_.erase({request.hard_deadline, id});
  } else {
    by_deadline_.erase({request.deadline, id});
  }
}

void RequestMap::Register(std::int64_t id, const PendingRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto [it, inserted] = requests_.try_emplace(id, request);
  if (!inserted) {
    Unlink(id, it->second);
    it->second = request;
  }
  if (request.expired) {
    by_hard_deadline_.emplace(request.hard_deadline, id);
  } else {
    by_deadline_.emplace(request.deadline, id);
  }
}

std::optional<PendingRequest> RequestMap::Take(std::int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = requests_.find(id);
  if (it == requests_.end()) return std::nullopt;
  PendingRequest request = it->second;
  Unlink(id, request);
  requests_.erase(it);
  return request;
}

std::size_t RequestMap::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void RequestMap::Expire(std::int64_t now, ExpiredRequests& expired) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!by_deadline_.empty() && by_deadline_.begin()->first < now) {
    const std::int64_t id = by_deadline_.begin()->second;
    by_deadline_.erase(by_deadline_.begin());
    PendingRequest& request = requests_.at(id);
    request.expired = true;
    by_hard_deadline_.emplace(request.hard_deadline, id);
    expired.emplace_back(id, request);
  }
  while (!by_hard_deadline_.empty() && by_hard_deadline_.begin()->first < now) {
    requests_.erase(by_hard_deadline_.begin()->second);
    by_hard_deadline_.erase(by_hard_deadline_.begin());
  }
}

ExpiredRequests CollectExpiredRequests(RequestMap& outgoing, RequestMap& incoming,
                                       UserLogQueue& log_queue, std::int64_t now) {
  ExpiredRequests unanswered;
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
  if (logger.ShouldLog(kApi, logging::Level::kWarn)) logger.Log(kApi, logging::Level::kWarn, line);
}

}  // namespace message_pipeline
