#pragma once
// Worker_ConnectionFuture: what a connect call returns at once.
//
// The future keeps the deep copy of the caller's parameters, which its
// connect thread reads, and the future side of the promise through which
// that thread hands over the connection. The connect thread touches the
// future only until it fulfils the promise; the copy then belongs to the
// connection (its strings and records are what the connection's own
// parameter record points to).
//
// Threads: one future must not be used by two threads at once, nor destroyed
// while a get on it runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>

#include "foundation/allocator.h"
#include "foundation/clock.h"
#include "worker/connection.h"
#include "worker/connection_parameters.h"
#include "worker_sdk/worker.h"

namespace connection_future {

// The queue-status hand-off of a queueing connect: the connect thread reports
// queue positions, the getter shows them to the caller's callback, which may
// cancel the queueing. Shared by the future and its connect thread, which may
// outlive the future by its last few steps.
//
// Threads: the connect thread calls Report, Sleep and Finish; one getter at
// a time calls Wait. The caller's callback runs inside Wait, with the mutex
// held.
class QueueHandOff {
 public:
  QueueHandOff(void* user_data, Worker_QueueStatusCallback* callback)
      : user_data_(user_data), callback_(callback) {}
  QueueHandOff(const QueueHandOff&) = delete;
  QueueHandOff& operator=(const QueueHandOff&) = delete;

  // Connect thread: reports a position. With a getter waiting it returns
  // only after the getter has shown it; true means the queueing is cancelled
  // (the hand-off is then done).
  bool Report(std::uint32_t position);
  // Connect thread: waits `ms` milliseconds unless the queueing is cancelled
  // first; true means it was (the hand-off is then done).
  bool Sleep(std::uint64_t ms);
  // Connect thread: the queueing is over; a non-empty `error` is shown to
  // the getter once more as the status's error.
  void Finish(std::string_view error);

  // Getter: shows each reported status until the queueing is over (true),
  // or until `until` passes (false, nothing else changed). With `cancel`
  // (a destroy) nothing is shown and the queueing is cancelled.
  bool Wait(const std::chrono::steady_clock::time_point* until, bool cancel);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  void* const user_data_;
  Worker_QueueStatusCallback* const callback_;
  Worker_QueueStatus status_{};
  usl::string error_;
  bool callback_requested_ = false;
  bool status_available_ = false;
  bool done_ = false;
  bool cancel_ = false;
  bool getter_waiting_ = false;
};

}  // namespace connection_future

struct Worker_ConnectionFuture {
  bool taken = false;
  // Set only for a queueing connect.
  std::shared_ptr<connection_future::QueueHandOff> queue;
  std::future<Worker_Connection*> connection;
  // Owns everything `parameters` points to; moves into the connection with
  // the copy itself once the connect is done.
  ParameterArena arena;
  usl::UniquePtr<CopiedConnectionParameters> parameters;
};

namespace connection_future {

// The entry point's login and connect on a connection built from the future's
// copy, before the connection is handed over.
using ConnectBody = std::function<void(Worker_Connection& connection, const Deadline& deadline)>;

// Copies the parameters into a new future and starts the detached connect
// thread, which fixes the deadline, builds the connection and its vtable map,
// runs `body` and hands the connection over.
// A queueing connect passes the hand-off its body reports through.
Worker_ConnectionFuture* Start(const Worker_ConnectionParameters& parameters, ConnectBody body,
                               std::shared_ptr<QueueHandOff> queue = nullptr);

// The connection once ready (waiting up to *timeout_ms when given), handed
// out once; null otherwise. A queueing future shows the queue statuses
// meanwhile; with `cancel` it cancels the queueing instead.
Worker_Connection* Get(Worker_ConnectionFuture& future, const std::uint32_t* timeout_ms,
                       bool cancel = false);

// Destroys an untaken connection (after waiting for it, and cancelling a
// queueing connect), then the future.
void Destroy(Worker_ConnectionFuture* future);

}  // namespace connection_future
