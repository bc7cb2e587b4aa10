/*
 * Turns the runtime's messages into worker ops on a dispatch thread, and sweeps expired requests
 * into timeout ops on a second thread. Both threads append to the pending op list guarded by
 * `mutex_`. The consumer takes that list with TakePendingOps or waits on it with WaitForOps. Both
 * producer threads block while the list holds `op_limit_` or more ops; `ops_changed_` wakes them
 * when ops are taken or added, and wakes waiters when the pipeline stops. Start applies the
 * initial configuration before either thread exists. The destructor clears `running_` and wakes
 * every wait before joining. Worker flags reach the op list as FlagUpdate ops, first from the
 * initial configuration and later as a diff against the shared flag map.
 */
#include "worker/message_pipeline.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "foundation/clock.h"
#include "foundation/thread.h"
#include "metrics/catalogue.h"
#include "worker/entity_ops.h"
#include "worker/outgoing_message.h"

namespace message_pipeline {

namespace {

using logging::Category;
using logging::Level;

constexpr auto kReceivedApi = Category::kReceive | Category::kApi;
constexpr std::string_view kNoParseText = "Error occurred but no pbio error string was set.";

void LogReceived(logging::Logger& logger, std::string_view text) {
  if (logger.ShouldLog(kReceivedApi, Level::kInfo)) logger.Log(kReceivedApi, Level::kInfo, text);
}

}  // namespace

MessagePipeline::MessagePipeline(UserLogQueue& log_queue, std::shared_ptr<logging::Logger> logger,
                                 NetworkLayer& network, std::span<MetricInstance> metrics,
                                 ConnectionSharedState& shared, CommandHandler& commands,
                                 const Worker_ConnectionParameters& parameters)
    : log_queue_(log_queue),
      logger_(std::move(logger)),
      network_(network),
      metrics_(metrics),
      fill_rate_(ResolveMetric(metrics, metric_handles::op_list::connection_oplist_queue_fill_rate)),
      shared_(shared),
      commands_(commands),
      dynamic_components_(parameters.enable_dynamic_components != 0),
      op_limit_(parameters.receive_queue_capacity != 0 ? parameters.receive_queue_capacity : 1),
      pending_(OpListData::Create()) {
  EnableMetricGroup(metrics_, metric_groups::op_list);
}

MessagePipeline::~MessagePipeline() {
  {
    // `running_` is cleared under the lock, so a wait cannot check it and then miss the notify
    // that follows.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  ops_changed_.NotifyAll();
  stopped_.notify_all();
  if (dispatch_thread_.joinable()) dispatch_thread_.join();
  if (timeout_thread_.joinable()) timeout_thread_.join();
}

void MessagePipeline::Start(WorkerConfiguration configuration,
                            const Worker_ThreadAffinityParameters& affinity) {
  // This runs before the threads are created, so it may write `pending_` without the lock.
  ApplyInitialConfiguration(std::move(configuration));
  dispatch_thread_ = detail::ThreadAffinityThunk(affinity.receive_threads_affinity_mask,
                                                 [this] { DispatchThreadMain(); });
  timeout_thread_ = detail::ThreadAffinityThunk(affinity.receive_threads_affinity_mask,
                                                [this] { RunTimeoutLoop(); });
}

void MessagePipeline::RunTimeoutLoop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate makes `wait_for` return true only once `running_` is false. A plain timeout
      // starts a sweep.
      if (stopped_.wait_for(lock, kTimeoutSweepPeriod, [&] { return !running_; })) return;
    }
    // The request maps' locks are taken before the pipeline lock, never inside it.
    const ExpiredRequests expired = CollectExpiredRequests(
        shared_.outgoing_requests, shared_.incoming_requests, log_queue_,
        static_cast<std::int64_t>(SteadyNowMs()));
    if (expired.empty()) continue;
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait is for room once per sweep, and then every expired request is appended. With a
    // limit of 1, an empty list and 5 expirations, the list ends with 5 ops.
    ops_changed_.Wait(lock, [&] { return !running_ || pending_->op_count() < op_limit_; });
    if (!running_) return;
    for (const auto& [id, request] : expired) {
      AppendTimeoutOp(*pending_, id, request, *logger_, metrics_);
    }
    lock.unlock();
    // The metric and the notify happen after unlocking, so woken threads do not block on the
    // mutex.
    fill_rate_.Add(expired.size());
    ops_changed_.NotifyAll();
  }
}

OpListDataPtr MessagePipeline::TakePendingOps(OpListDataPtr fresh) {
  // The caller's fresh list becomes the pending list, and the old one is returned. The notify
  // frees both producers to append again.
  OpListDataPtr taken = std::move(fresh);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(pending_);
  }
  ops_changed_.NotifyAll();
  return taken;
}

std::size_t MessagePipeline::PendingOpCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_->op_count();
}

void MessagePipeline::WaitForOps(std::int64_t timeout_ms) {
  // A timeout of 0 or less returns at once without looking at the list.
  if (timeout_ms <= 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // Capped (at about 35 years) so that the wait's nanoseconds cannot overflow.
  const std::int64_t capped_ms = std::min<std::int64_t>(timeout_ms, std::int64_t{1} << 40);
  ops_changed_.WaitFor(lock, std::chrono::milliseconds(capped_ms),
                       [&] { return !pending_->empty(); });
}

void MessagePipeline::DispatchThreadMain() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) return;
    }
    std::optional<NetworkLayer::RecvQueueItem> item = network_.ReceiveNext();
    // An empty item from the network layer ends the dispatch thread.
    if (!item) return;
    // Bytes that do not parse end the connection; nothing is made of what
    // the parser left behind.
    if (!item->parse_result) {
      const usl::string& text = item->parse_result.Error().message;
      network_.Shutdown(shunt::ErrorCode::PAYLOAD, text.empty() ? kNoParseText : std::string_view(text));
      continue;
    }
    HandleMessage(item->view());
    // Errors in nested parts show up only once they are read, so this check comes after handling.
    // Ops already made from the message stay pending.
    if (std::optional<usl::string> error = PbioGetErrorString(item->view())) {
      network_.Shutdown(shunt::ErrorCode::PAYLOAD, *error);
    }
  }
}

void MessagePipeline::HandleMessage(ToWorker message) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Room is checked once per message, so a large batch can take the list well past `op_limit_`.
  ops_changed_.Wait(lock, [&] { return !running_ || pending_->op_count() < op_limit_; });
  if (!running_) return;
  // The local copy keeps the logger alive for the whole dispatch, whatever happens to `logger_`
  // meanwhile.
  std::shared_ptr<logging::Logger> logger = logger_;
  DispatchContext context{log_queue_, *logger, shared_, *pending_, network_, dynamic_components_};
  const std::size_t before = pending_->op_count();
  if (message.has_op_codes()) {
    // A batch is enclosed in critical-section ops set to 1, then 0. Even an empty batch adds these
    // two ops.
    context.ops.AppendOp(WORKER_OP_TYPE_CRITICAL_SECTION).op.critical_section.in_critical_section = 1;
    const auto batch = message.op_codes().second;
    const std::uint32_t count = batch.code_size();
    for (std::uint32_t i = 0; i < count; ++i) DispatchToWorker(batch.code(i), context);
    context.ops.AppendOp(WORKER_OP_TYPE_CRITICAL_SECTION).op.critical_section.in_critical_section = 0;
  } else {
    DispatchToWorker(message, context);
  }
  // Only ops from this message count toward the fill rate. When nothing was added, no one is
  // woken.
  const std::size_t added = pending_->op_count() - before;
  lock.unlock();
  if (added != 0) {
    fill_rate_.Add(added);
    ops_changed_.NotifyAll();
  }
}

// The first case present, in this order; a batch inside a batch and the
// cases not listed produce nothing; the layer cases are recognised and
// ignored.
void MessagePipeline::DispatchToWorker(ToWorker message, DispatchContext& context) {
  if (message.has_ping()) {
    HandlePing(message, context);
  } else if (const auto add_entity = message.add_entity(); add_entity.first) {
    HandleAddEntity(add_entity.second.entity_id(), context);
  } else if (const auto remove_entity = message.remove_entity(); remove_entity.first) {
    HandleRemoveEntity(remove_entity.second.entity_id(), context);
  } else if (const auto add = message.add_component(); add.first) {
    HandleAddComponent(add.second.entity_id(), add.second.component_id(), add.second.entity_state(),
                       context);
  } else if (const auto remove = message.remove_component(); remove.first) {
    HandleRemoveComponent(remove.second.entity_id(),
                          static_cast<std::uint32_t>(remove.second.component_id()), context);
  } else if (const auto delegate = message.delegate_component(); delegate.first) {
    HandleDelegateComponent(delegate.second.entity_id(), delegate.second.component_id(),
                            delegate.second.entity_component_update(), context);
  } else if (const auto undelegate = message.undelegate_component(); undelegate.first) {
    HandleUndelegateComponent(undelegate.second.entity_id(), undelegate.second.component_id(),
                              undelegate.second.entity_component_update(), context);
  } else if (const auto update = message.component_update(); update.first) {
    HandleComponentUpdate(update.second.entity_id(), update.second.component_id(),
                          update.second.entity_component_update(), context);
  } else if (message.has_configuration_update()) {
    HandleConfigurationUpdate(message.configuration_update().second, context);
  } else if (message.has_begin_command()) {
    commands_.HandleBeginCommand(message.begin_command().second, context);
  } else if (message.has_end_command()) {
    commands_.HandleEndCommand(message.end_command().second, context);
  } else if (const auto imminent = message.undelegate_component_imminent(); imminent.first) {
    HandleUndelegateComponentImminent(imminent.second.entity_id(),
                                      static_cast<std::uint32_t>(imminent.second.component_id()),
                                      context);
  }
}

void MessagePipeline::HandlePing(ToWorker message, DispatchContext& context) {
  // The pong echoes the ping's timestamp. It is sent straight to the network and adds no op to the
  // list.
  auto pong = usl::MakeUnique<StoredOutgoingMessage>(0);
  pong->message().mutable_pong().set_timestamp(message.ping().second.timestamp());
  context.network.Send(std::move(pong));
  LogReceived(context.logger, "<Ping>");
}

// ---------------------------------------------------------------------------
// Worker configuration and flags

void AppendFlagUpdate(OpListData& ops, std::string_view name, const usl::string* value) {
  // Both texts are copied into the op list's arena, so the op's pointers live as long as the list.
  // A null value marks a removed flag.
  const char* name_copy = ops.arena().CopyString(name);
  const char* value_copy = value != nullptr ? ops.arena().CopyString(*value) : nullptr;
  Worker_Op& op = ops.AppendOp(WORKER_OP_TYPE_FLAG_UPDATE);
  op.op.flag_update.name = name_copy;
  op.op.flag_update.value = value_copy;
}

void MessagePipeline::ApplyInitialConfiguration(WorkerConfiguration configuration) {
  // An empty id is only reported, and the shared worker id is left as it was.
  if (configuration.worker_id.empty()) {
    log_queue_.Log(WORKER_LOG_LEVEL_ERROR, kEmptyWorkerIdError);
  } else {
    shared_.worker_id = std::move(configuration.worker_id);
  }
  shared_.SetAttributes(std::move(configuration.attributes));
  // No thread of the pipeline runs yet: no lock.
  for (const auto& [name, value] : configuration.worker_flags) {
    AppendFlagUpdate(*pending_, name, &value);
    shared_.flags.insert_or_assign(name, value);
  }
  fill_rate_.Add(configuration.worker_flags.size());
}

void HandleConfigurationUpdate(pbio_temporary::solvenmark::protocol::ConfigurationUpdate update,
                               DispatchContext& context) {
  // An id or attribute set in an update is only warned about and never applied.
  if (update.has_worker_id() || update.has_attribute_set()) {
    context.log_queue.Log(WORKER_LOG_LEVEL_WARN, kRepeatedConfigurationWarning);
  }
  const bool complete = update.is_complete_list();
  const std::uint32_t flag_count = update.worker_flag_size();
  // An update that is neither complete nor carries flags leaves the map and the op list unchanged.
  if (complete || flag_count != 0) {
    std::lock_guard<std::mutex> lock(context.shared.flag_mutex);
    WorkerFlagMap& flags = context.shared.flags;
    // The copy taken before any change is what the diff below compares against.
    const WorkerFlagMap old = flags;
    if (complete) flags.clear();
    for (std::uint32_t i = 0; i < flag_count; ++i) {
      const auto flag = update.worker_flag(i);
      const std::string_view name = flag.name();
      if (flag.is_deleted()) {
        // Deleting a name that is absent does nothing.
        if (const auto it = flags.find(name); it != flags.end()) flags.erase(it);
      } else {
        const std::string_view value = flag.value();
        if (const auto it = flags.find(name); it != flags.end()) {
          it->second.assign(value);
        } else {
          flags.emplace(usl::string(name), usl::string(value));
        }
      }
    }
    // New or changed flags are reported first, then removed ones with a null value. For example,
    // old {a:1, b:2} with a complete list {a:1, c:3} yields c=3, then b=null; the unchanged a
    // yields nothing.
    for (const auto& [name, value] : flags) {
      const auto it = old.find(name);
      if (it == old.end() || it->second != value) AppendFlagUpdate(context.ops, name, &value);
    }
    for (const auto& [name, value] : old) {
      if (!flags.contains(name)) AppendFlagUpdate(context.ops, name, nullptr);
    }
  }
  // The log line is written whether or not any flag changed.
  LogReceived(context.logger, "<ConfigurationUpdate>");
}

}  // namespace message_pipeline
