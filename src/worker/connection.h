#pragma once
// The object behind a Worker_Connection handle.
//
// Built by the connect thread before it logs in, so that a connection whose
// connect fails is still a real object with a status, a logger and op lists.
// It owns, for its whole life, its parameter copy (with the zero defaults)
// and their ParameterArena, the logger, the user log-message queue, the
// metric instances, the network layer, the shared state and the message
// pipeline.
//
// Threads: the caller's calls on one connection must not overlap (the op-list
// request, the status queries and the sends that echo locally share unlocked
// state); the pipeline's and the network layer's threads run beside them.
// Destroy it on a thread of none of these.

#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/allocator.h"
#include "logging/logger.h"
#include "logging/user_log_queue.h"
#include "metrics/instances.h"
#include "worker/connection_parameters.h"
#include "worker/connection_shared_state.h"
#include "worker/message_pipeline.h"
#include "worker/network_layer.h"
#include "worker/op_list.h"
#include "worker_sdk/worker.h"

struct Worker_Connection {
 public:
  // From the future's parameter copy (before the zero defaults).
  explicit Worker_Connection(const Worker_ConnectionParameters& parameters);
  Worker_Connection(const Worker_Connection&) = delete;
  Worker_Connection& operator=(const Worker_Connection&) = delete;
  ~Worker_Connection();

  // Records the first final status; the detail is also queued as a level-5
  // log message.
  void SetFinalStatus(std::uint8_t code, std::string_view detail);
  // Records the status unless one is recorded already; logs nothing.
  void SetStatusIfUnset(std::uint8_t code, std::string_view detail);

  std::uint8_t GetStatusCode();
  // "OK" while connected, else the cached detail.
  const char* GetStatusDetail();

  // The next op list (never null), waiting up to timeout_ms for ops.
  Worker_OpList* GetOpList(std::uint32_t timeout_ms);

  void EnableLogging();
  void DisableLogging();
  void SetProtocolLoggingEnabled(bool enabled);
  void Flush() { network_.Flush(); }

  // Calls back once with the flag's value (valid during the call) or null.
  void GetWorkerFlag(const char* name, void* user_data,
                     void (*callback)(void* user_data, const char* value));

  const Worker_ConnectionParameters& parameters() const { return parameters_; }
  ParameterArena& parameter_arena() { return parameter_arena_; }
  const std::shared_ptr<logging::Logger>& logger() const { return logger_; }
  UserLogQueue& log_queue() { return log_queue_; }
  std::span<MetricInstance> metrics() { return metrics_; }
  NetworkLayer& network() { return network_; }
  ConnectionSharedState& shared() { return shared_; }
  message_pipeline::MessagePipeline& pipeline() { return pipeline_; }
  message_pipeline::CommandHandler& command_handler() { return command_handler_; }

 private:
  // The built-in metrics op, when a report is due.
  void AppendBuiltInMetricsOp(OpListData& payload, std::size_t received_ops,
                              std::vector<Worker_Op, usl::allocator<Worker_Op>>& report);

  Worker_ConnectionParameters parameters_;
  ParameterArena parameter_arena_;
  usl::string protocol_log_prefix_;
  std::shared_ptr<logging::Logger> logger_;
  UserLogQueue log_queue_;
  bool protocol_log_sink_added_ = false;
  std::uint64_t last_metrics_ms_;
  MetricInstances metrics_;
  // Before the network layer: messages still queued when the layer goes
  // free their payloads through the vtables held here.
  ConnectionSharedState shared_;
  NetworkLayer network_;
  message_pipeline::CommandHandler command_handler_;
  message_pipeline::MessagePipeline pipeline_;

  // The status cache: unlocked (see above).
  bool status_set_ = false;
  std::uint8_t status_code_ = WORKER_CONNECTION_STATUS_CODE_SUCCESS;
  usl::string status_detail_;
  bool disconnect_reported_ = false;
};

// The connection status code of a network layer's final error.
std::uint8_t ConnectionStatusCodeOf(shunt::ErrorCode code);
