#pragma once
// The receive side of a connection: turns the runtime's messages into ops.
//
// MessagePipeline owns the dispatch thread, which takes each received message
// from the network layer and appends its ops to the pending op list; a batch
// of messages becomes one critical section. Everything written while a
// message is turned into ops is guarded by the pipeline lock, which the
// caller's op-list request also takes to swap the pending list out. The
// dispatch thread stops before a message while the pending list holds the op
// limit (the receive queue capacity) or more: back pressure that leaves the
// runtime's messages queued. The timeout thread fails the worker's requests
// whose deadline passed, sweeping every 16 ms, under the same lock and limit.
//
// Threads: the connect thread constructs and starts; the dispatch thread
// and timeout threads run; the caller's op-list request calls TakePendingOps and WaitForOps; the
// connection's destructor destroys, after shutting the network layer down
// (the dispatch thread ends when the receive queue closes).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "foundation/condition.h"
#include "logging/logger.h"
#include "logging/user_log_queue.h"
#include "metrics/instances.h"
#include "protocol/messages.h"
#include "worker/command_handler.h"
#include "worker/connection_shared_state.h"
#include "worker/dispatch_context.h"
#include "worker/network_layer.h"
#include "worker/op_list.h"
#include "worker_sdk/worker.h"

namespace message_pipeline {

using ToWorker = pbio_temporary::solvenmark::protocol::ToWorker;

inline constexpr std::string_view kEmptyWorkerIdError =
    "Received an empty worker ID in the worker configuration.";
inline constexpr std::string_view kRepeatedConfigurationWarning =
    "Received initial worker configuration more than once. New values ignored.";


// Appends a FlagUpdate op; a null value stands for a deleted flag.
void AppendFlagUpdate(OpListData& ops, std::string_view name, const usl::string* value);

// A configuration_update from the runtime: flag changes become FlagUpdate
// ops; a new worker id or attribute set is refused with a warning.
void HandleConfigurationUpdate(pbio_temporary::solvenmark::protocol::ConfigurationUpdate update,
                               DispatchContext& context);

class MessagePipeline {
 public:
  MessagePipeline(UserLogQueue& log_queue, std::shared_ptr<logging::Logger> logger,
                  NetworkLayer& network, std::span<MetricInstance> metrics,
                  ConnectionSharedState& shared, CommandHandler& commands,
                  const Worker_ConnectionParameters& parameters);
  MessagePipeline(const MessagePipeline&) = delete;
  MessagePipeline& operator=(const MessagePipeline&) = delete;
  // Stops and joins the dispatch and timeout threads, then drops the ops
  // never taken.
  ~MessagePipeline();

  // Applies the initial configuration, then starts the dispatch and timeout
  // threads on the receive affinity mask. Once, before the network layer's threads.
  void Start(WorkerConfiguration configuration, const Worker_ThreadAffinityParameters& affinity);

  // The ops produced since the last call, in order; a fresh list takes their
  // place and a dispatch thread held back by the op limit wakes.
  OpListDataPtr TakePendingOps() { return TakePendingOps(OpListData::Create()); }
  // The same with the list that takes their place, which must be empty.
  OpListDataPtr TakePendingOps(OpListDataPtr fresh);
  // Waits until ops are pending or `timeout_ms` passed (steady clock); 0 or
  // less does not wait.
  void WaitForOps(std::int64_t timeout_ms);

  static constexpr std::chrono::milliseconds kTimeoutSweepPeriod{16};

  std::uint64_t op_limit() const { return op_limit_; }
  // The number of pending ops now (takes the pipeline lock).
  std::size_t PendingOpCount();

 private:
  void ApplyInitialConfiguration(WorkerConfiguration configuration);
  void DispatchThreadMain();
  void HandleMessage(ToWorker message);
  void DispatchToWorker(ToWorker message, DispatchContext& context);
  void HandlePing(ToWorker message, DispatchContext& context);
  void RunTimeoutLoop();

  UserLogQueue& log_queue_;
  std::shared_ptr<logging::Logger> logger_;
  NetworkLayer& network_;
  std::span<MetricInstance> metrics_;
  RateInstance& fill_rate_;
  ConnectionSharedState& shared_;
  CommandHandler& commands_;
  bool dynamic_components_;
  std::uint64_t op_limit_;

  std::mutex mutex_;  // the pipeline lock
  // A futex condition: an op-list request woken by it takes the pipeline
  // lock back uncontended, so its next unlock makes no system call.
  concurrency::Condition ops_changed_;
  std::condition_variable stopped_;  // ends the timeout thread's sleep
  OpListDataPtr pending_;  // guarded by mutex_; never null
  bool running_ = true;    // guarded by mutex_
  std::thread dispatch_thread_;
  std::thread timeout_thread_;
};

}  // namespace message_pipeline
