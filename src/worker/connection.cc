/*
 * Implements the Worker_Connection methods and the C functions that forward to them. GetOpList is
 * the main path: it takes pending ops from the pipeline and puts a due built-in metrics op and the
 * queued user log messages in front of them. It waits in steps of at most 5 ms until something
 * arrives, the timeout passes or the network layer reports a final error. It then puts local
 * echoes in front and a one-time disconnect op at the end. The status is cached the first time it
 * is set, by the Set calls or by GetStatusCode reading the network layer's final error.
 */
#include "worker/connection.h"

#include <string>

#include "foundation/clock.h"
#include "logging/logging_setup.h"
#include "metrics/catalogue.h"
#include "worker/send_common.h"

namespace {

using logging::Category;
using logging::Level;

constexpr auto kApi = logging::Categories(Category::kApi);
constexpr auto kReceivedApi = Category::kReceive | Category::kApi;
// The level of the log messages carrying a disconnect detail, both the one SetFinalStatus queues
// and the one GetOpList appends before the disconnect op.
constexpr std::uint8_t kDisconnectLogLevel = 5;

}  // namespace

// Resolution and transport failures both read as a network error, and every code not listed here
// becomes an internal error.
std::uint8_t ConnectionStatusCodeOf(shunt::ErrorCode code) {
  switch (code) {
    case shunt::ErrorCode::INVALID_ARGUMENT:
      return WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT;
    case shunt::ErrorCode::LOCAL_SHUTDOWN:
      return WORKER_CONNECTION_STATUS_CODE_CANCELLED;
    case shunt::ErrorCode::REMOTE_SHUTDOWN:
      return WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN;
    case shunt::ErrorCode::RESOLUTION:
    case shunt::ErrorCode::TRANSPORT:
      return WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR;
    case shunt::ErrorCode::TIMEOUT:
      return WORKER_CONNECTION_STATUS_CODE_TIMEOUT;
    default:
      return WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR;
  }
}

// Logsinks are read from the argument, not the defaulted copy; a null sink array counts as zero
// sinks whatever logsink_count says.
Worker_Connection::Worker_Connection(const Worker_ConnectionParameters& parameters)
    : parameters_(WithConnectionDefaults(parameters)),
      protocol_log_prefix_(parameters_.protocol_logging.log_prefix),
      logger_(CreateLoggerFromLogsinkParameters(
          parameters.logsinks, parameters.logsinks != nullptr ? parameters.logsink_count : 0)),
      log_queue_(logger_, parameters_.log_message_queue_capacity),
      last_metrics_ms_(SteadyNowMs()),
      metrics_(BuildMetricInstances(MetricsRegistry::Instance())),
      network_(metrics_, parameters_.send_queue_capacity, parameters_.receive_queue_capacity),
      command_handler_(log_queue_, logger_, metrics_, network_, shared_),
      pipeline_(log_queue_, logger_, network_, metrics_, shared_, command_handler_, parameters_) {
  // The defaulted record's prefix pointer is moved to the connection's own string, so it no longer
  // depends on the memory the argument's prefix lived in.
  parameters_.protocol_logging.log_prefix = protocol_log_prefix_.c_str();
  // Protocol logging at startup takes precedence: the logger stays enabled even when
  // enable_logging_at_startup is 0.
  if (parameters_.enable_protocol_logging_at_startup != 0) {
    AddProtocolLogSink(logger_.get(), protocol_log_prefix_, parameters_.protocol_logging.max_log_files,
                       parameters_.protocol_logging.max_log_file_size_bytes);
    protocol_log_sink_added_ = true;
  } else if (parameters_.enable_logging_at_startup == 0) {
    logger_->Disable();
  }
  if (logger_->ShouldLog(kApi, Level::kInfo)) {
    usl::string line = "<Connection> created with ";
    line += FormatConnectionParameters(parameters_);
    logger_->Log(kApi, Level::kInfo, line);
  }
  EnableMetricGroup(metrics_, metric_groups::connection);
}

Worker_Connection::~Worker_Connection() {
  if (logger_->ShouldLog(kApi, Level::kInfo)) logger_->Log(kApi, Level::kInfo, "<Connection> destroyed");
  network_.ShutdownLocally();
  status_set_ = false;
  status_detail_.clear();
  // The members go in reverse order: pipeline, command handler, network
  // layer (with the messages still queued), shared state, metrics, log
  // queue, logger, then the parameter arena.
}

void Worker_Connection::SetFinalStatus(std::uint8_t code, std::string_view detail) {
  // A later call keeps the first code and detail, yet its own detail is still queued as a log
  // message.
  SetStatusIfUnset(code, detail);
  log_queue_.Log(kDisconnectLogLevel, detail);
}

void Worker_Connection::SetStatusIfUnset(std::uint8_t code, std::string_view detail) {
  if (status_set_) return;
  status_set_ = true;
  status_code_ = code;
  status_detail_.assign(detail);
}

// A cached status is returned unchanged from then on. Otherwise the network layer is polled, and
// its first final error is cached with "Disconnected: " before its message, e.g. TIMEOUT with
// message "no reply" gives the timeout code and "Disconnected: no reply".
std::uint8_t Worker_Connection::GetStatusCode() {
  if (status_set_) return status_code_;
  const NetworkLayer::Status status = network_.GetStatus();
  if (!status.final_error) return WORKER_CONNECTION_STATUS_CODE_SUCCESS;
  status_set_ = true;
  status_code_ = ConnectionStatusCodeOf(status.final_error->code);
  status_detail_ = "Disconnected: ";
  status_detail_ += status.final_error->message;
  return status_code_;
}

// Once a status is cached, neither Set call nor GetStatusCode reassigns the detail, so the
// returned pointer stays valid until the connection is destroyed.
const char* Worker_Connection::GetStatusDetail() {
  return GetStatusCode() == WORKER_CONNECTION_STATUS_CODE_SUCCESS ? "OK" : status_detail_.c_str();
}

void Worker_Connection::AppendBuiltInMetricsOp(
    OpListData& payload, std::size_t received_ops,
    std::vector<Worker_Op, usl::allocator<Worker_Op>>& report) {
  const std::uint32_t period = parameters_.built_in_metrics_report_period_millis;
  const std::uint64_t now = SteadyNowMs();
  // A period of 0 turns the report off; otherwise a full period must have passed, e.g. period 1000
  // with the last report at 5000 skips at 5600 and reports at 6000 over an interval of 1000 ms.
  if (period == 0 || now - last_metrics_ms_ < period) return;
  // The three connection gauges are refreshed just before collection, so the snapshot carries the
  // current send, receive and op-list queue sizes.
  ResolveMetric(metrics_, metric_handles::connection::connection_send_queue_size)
      .Set(static_cast<std::uint64_t>(network_.SendQueueSize()));
  ResolveMetric(metrics_, metric_handles::connection::connection_receive_queue_size)
      .Set(static_cast<std::uint64_t>(network_.ReceiveQueueSize()));
  ResolveMetric(metrics_, metric_handles::connection::connection_oplist_queue_size).Set(received_ops);

  MetricsSnapshot snapshot;
  CollectMetrics(metrics_, now - last_metrics_ms_, snapshot);
  // The network layer's transport metrics are folded into the same snapshot.
  MergeMetricsSnapshots(snapshot, network_.GetTransportMetrics());

  // Every array comes from the op list's own arena, so the metrics op's data lives as long as the
  // list that carries it.
  OpArena& arena = payload.arena();
  auto* gauges = arena.AllocateArray<Worker_GaugeMetric>(snapshot.gauges.size());
  for (std::size_t i = 0; i < snapshot.gauges.size(); ++i) {
    gauges[i] = {snapshot.gauges[i].name, snapshot.gauges[i].value};
  }
  auto* histograms = arena.AllocateArray<Worker_HistogramMetric>(snapshot.histograms.size());
  for (std::size_t i = 0; i < snapshot.histograms.size(); ++i) {
    const HistogramReading& reading = snapshot.histograms[i];
    auto* buckets = arena.AllocateArray<Worker_HistogramMetricBucket>(reading.buckets.size());
    for (std::size_t b = 0; b < reading.buckets.size(); ++b) {
      buckets[b] = {reading.buckets[b].upper_bound, reading.buckets[b].count};
    }
    histograms[i] = {reading.name, reading.sum, static_cast<std::uint32_t>(reading.buckets.size()),
                     buckets};
  }
  Worker_Op& op = report.emplace_back();
  // Zeroing leaves every field not set below at zero.
  std::memset(&op, 0, sizeof op);
  op.op_type = WORKER_OP_TYPE_METRICS;
  Worker_Metrics& metrics = op.op.metrics.metrics;
  metrics.load = nullptr;
  metrics.gauge_metric_count = static_cast<std::uint32_t>(snapshot.gauges.size());
  metrics.gauge_metrics = gauges;
  metrics.histogram_metric_count = static_cast<std::uint32_t>(snapshot.histograms.size());
  metrics.histogram_metrics = histograms;
  QueueWorkerMetricsMessage(*this, metrics);
  // The timestamp advances only when a report is made, so the next one waits a full period from
  // now.
  last_metrics_ms_ = now;
}

// A timeout of 0 gives a single pass with no wait, since elapsed >= 0 always ends the loop.
Worker_OpList* Worker_Connection::GetOpList(std::uint32_t timeout_ms) {
  const std::uint64_t start = SteadyNowMs();
  OpListDataPtr taken;
  std::vector<Worker_Op, usl::allocator<Worker_Op>> report;
  for (;;) {
    // A list taken in the round before is empty and untouched: it takes the
    // place of the pending ops, which spares an arena per wait.
    taken = pipeline_.TakePendingOps(taken != nullptr ? std::move(taken) : OpListData::Create());
    report.clear();
    AppendBuiltInMetricsOp(*taken, taken->op_count(), report);
    LoggerMessage message;
    // Each queued user log message is drained and its text copied into the list's arena, so it
    // outlives the queue entry.
    while (log_queue_.TryDequeue(message)) {
      Worker_Op& op = report.emplace_back();
      std::memset(&op, 0, sizeof op);
      op.op_type = WORKER_OP_TYPE_LOG_MESSAGE;
      op.op.log_message.level = static_cast<std::uint8_t>(message.level);
      op.op.log_message.message = taken->arena().CopyString(message.message);
    }
    // The metrics op comes first, then the log messages, all ahead of the pipeline's ops.
    taken->InsertOpsAtFront(report);
    const std::uint64_t elapsed = SteadyNowMs() - start;
    // Any op ends the wait, even a metrics or log op; so do the timeout and a final network error,
    // the latter so a disconnect is reported without waiting out the timeout.
    if (!taken->empty() || elapsed >= timeout_ms || network_.GetStatus().final_error) break;
    // Waiting in steps of at most 5 ms picks up log messages and due metrics while waiting, e.g.
    // timeout 12 with 9 elapsed waits 3 ms. The subtraction cannot wrap because the break above
    // catches elapsed >= timeout_ms.
    pipeline_.WaitForOps(static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_ms - elapsed, 5)));
  }

  // The local echoes move into the list only when there are any: most lists
  // have none, and a fresh op list costs an arena.
  OpListDataPtr echoes;
  // Inserted after the report, the echoes end up ahead of the metrics and log ops; the emptied
  // echo list is handed to MakeOpList together with the taken list.
  if (!shared_.local_echoes->empty()) {
    echoes = std::exchange(shared_.local_echoes, OpListData::Create());
    taken->InsertOpsAtFront(echoes->op_span());
    echoes->ReleaseOpArray();
  }

  // This call also caches a final network error found during the wait above.
  const std::uint8_t code = GetStatusCode();
  // The disconnect is reported once per connection, at the end of the list, after a level-5 log
  // message with the same detail.
  if (code != WORKER_CONNECTION_STATUS_CODE_SUCCESS && !disconnect_reported_) {
    const char* detail = GetStatusDetail();
    taken->AppendLogMessage(kDisconnectLogLevel, detail);
    Worker_Op& op = taken->AppendOp(WORKER_OP_TYPE_DISCONNECT);
    op.op.disconnect.connection_status_code = code;
    op.op.disconnect.reason = taken->arena().CopyString(detail);
    disconnect_reported_ = true;
    if (logger_->ShouldLog(kReceivedApi, Level::kInfo)) {
      logger_->Log(kReceivedApi, Level::kInfo, std::string("<Disconnect> reason: ") + detail);
    }
  }
  taken->CountReceivedOps(metrics_);
  // Counted before the list is moved into MakeOpList.
  const std::size_t count = taken->op_count();
  // Both lists take a keep-alive on the shared vtable owner through KeepAlive.
  taken->KeepAlive(shared_.vtable_owner);
  if (echoes != nullptr) echoes->KeepAlive(shared_.vtable_owner);
  Worker_OpList* list = MakeOpList(std::move(taken), std::move(echoes));
  if (logger_->ShouldLog(kApi, Level::kDebug)) {
    logger_->Log(kApi, Level::kDebug, "<GetOpList> #ops: " + std::to_string(count));
  }
  return list;
}

void Worker_Connection::EnableLogging() {
  // The network layer's logger, when it has one, takes precedence; only one of the two loggers is
  // switched.
  const std::shared_ptr<logging::Logger> logger = network_.GetLogger();
  (logger != nullptr ? logger : logger_)->Enable();
}

void Worker_Connection::DisableLogging() {
  const std::shared_ptr<logging::Logger> logger = network_.GetLogger();
  (logger != nullptr ? logger : logger_)->Disable();
}

void Worker_Connection::SetProtocolLoggingEnabled(bool enabled) {
  // Turning protocol logging off disables the whole logger rather than removing the sink; turning
  // it on adds the sink only once, and later calls just re-enable.
  if (!enabled) {
    DisableLogging();
    return;
  }
  EnableLogging();
  if (!protocol_log_sink_added_) {
    AddProtocolLogSink(logger_.get(), protocol_log_prefix_, parameters_.protocol_logging.max_log_files,
                       parameters_.protocol_logging.max_log_file_size_bytes);
    protocol_log_sink_added_ = true;
  }
}

void Worker_Connection::GetWorkerFlag(const char* name, void* user_data,
                                      void (*callback)(void* user_data, const char* value)) {
  std::optional<usl::string> value;
  {
    // The value is copied under the lock and the callback runs after its release, so the callback
    // may call into the connection again without blocking on flag_mutex; the string passed lives
    // only until the callback returns.
    std::lock_guard<std::mutex> lock(shared_.flag_mutex);
    if (const auto it = shared_.flags.find(std::string_view(name)); it != shared_.flags.end()) {
      value = it->second;
    }
  }
  callback(user_data, value ? value->c_str() : nullptr);
}

// ---------------------------------------------------------------------------
// C interface

WORKER_API void Worker_Connection_Destroy(Worker_Connection* connection) {
  // Taking ownership deletes the connection when this scope ends.
  usl::UniquePtr<Worker_Connection> owned(connection);
}

WORKER_API Worker_OpList* Worker_Connection_GetOpList(Worker_Connection* connection,
                                                     uint32_t timeout_millis) {
  return connection->GetOpList(timeout_millis);
}

WORKER_API uint8_t Worker_Connection_GetConnectionStatusCode(Worker_Connection* connection) {
  return connection->GetStatusCode();
}

WORKER_API const char* Worker_Connection_GetConnectionStatusDetailString(
    Worker_Connection* connection) {
  return connection->GetStatusDetail();
}

WORKER_API uint8_t Worker_Connection_IsConnected(Worker_Connection* connection) {
  // Like the status queries, this also caches a final network error when it finds one.
  return connection->GetStatusCode() == WORKER_CONNECTION_STATUS_CODE_SUCCESS ? 1 : 0;
}

WORKER_API const char* Worker_Connection_GetWorkerId(const Worker_Connection* connection) {
  // shared() is not const, hence the cast; the id string stays owned by the connection.
  return const_cast<Worker_Connection*>(connection)->shared().worker_id.c_str();
}

WORKER_API const Worker_WorkerAttributes* Worker_Connection_GetWorkerAttributes(
    const Worker_Connection* connection) {
  return &const_cast<Worker_Connection*>(connection)->shared().attribute_view;
}

WORKER_API void Worker_Connection_GetWorkerFlag(const Worker_Connection* connection,
                                               const char* name, void* user_data,
                                               Worker_GetWorkerFlagCallback* callback) {
  const_cast<Worker_Connection*>(connection)->GetWorkerFlag(name, user_data, callback);
}

WORKER_API void Worker_Connection_EnableLogging(Worker_Connection* connection) {
  connection->EnableLogging();
}

WORKER_API void Worker_Connection_DisableLogging(Worker_Connection* connection) {
  connection->DisableLogging();
}

WORKER_API void Worker_Connection_SetProtocolLoggingEnabled(Worker_Connection* connection,
                                                           uint8_t enabled) {
  connection->SetProtocolLoggingEnabled(enabled != 0);
}

WORKER_API void Worker_Connection_Alpha_Flush(Worker_Connection* connection) {
  connection->Flush();
}
