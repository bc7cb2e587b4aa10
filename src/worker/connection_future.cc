/*
 * Runs a connect on a detached thread and hands the resulting Worker_Connection to the caller of
 * Get. Start deep-copies the parameters into the future. The thread then builds the connection,
 * runs the connect body, moves ownership of the copy into the connection and fulfils the promise.
 * With a QueueHandOff, the connect thread reports queue positions through it and the getter runs
 * the user's callback on them; a cancel from the getter or from the callback makes Report and
 * Sleep return true.
 */
#include "worker/connection_future.h"

#include <chrono>
#include <thread>
#include <utility>

#include "worker/component_vtable.h"
#include "worker/connect_flow.h"

namespace connection_future {

// Returns true when the connect should stop: the getter cancelled, or its callback returned 0 for
// this position. With no getter waiting, the position is only stored for the next Wait; with one,
// the reporter blocks until the getter has run the callback.
bool QueueHandOff::Report(std::uint32_t position) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cancel_) {
    status_.queue_position = position;
    status_available_ = true;
    if (!getter_waiting_) {
      changed_.notify_all();
      return false;
    }
    callback_requested_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !callback_requested_; });
    if (!cancel_) return false;
  }
  done_ = true;
  changed_.notify_all();
  return true;
}

// Waits up to ms but wakes early on a cancel, returning true and marking the hand-off done in that
// case, false after the full wait.
bool QueueHandOff::Sleep(std::uint64_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancel_; })) {
    return false;
  }
  done_ = true;
  changed_.notify_all();
  return true;
}

void QueueHandOff::Finish(std::string_view error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!error.empty()) {
    error_.assign(error.data(), error.size());
    status_.error = error_.c_str();
    status_available_ = true;
  }
  done_ = true;
  changed_.notify_all();
}

// A null until waits without limit; a true cancel also keeps the callback from running for any
// status that arrives.
bool QueueHandOff::Wait(const std::chrono::steady_clock::time_point* until, bool cancel) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (cancel) cancel_ = true;
  // Stays set through the whole get, so that every position reported while
  // it runs reaches the callback.
  getter_waiting_ = true;
  changed_.notify_all();
  const auto ready = [this] { return status_available_ || done_; };
  for (;;) {
    if (until == nullptr) {
      changed_.wait(lock, ready);
    } else if (!changed_.wait_until(lock, *until, ready)) {
      // On timeout getter_waiting_ is dropped, so later Reports only store their position instead
      // of blocking on this getter.
      getter_waiting_ = false;
      changed_.notify_all();
      return false;
    }
    // The callback runs with the mutex held; a return of 0 cancels the connect.
    if (status_available_ && !cancel && callback_ != nullptr &&
        callback_(user_data_, &status_) == 0) {
      cancel_ = true;
    }
    callback_requested_ = false;
    status_available_ = false;
    changed_.notify_all();
    if (done_) {
      getter_waiting_ = false;
      return true;
    }
  }
}

Worker_ConnectionFuture* Start(const Worker_ConnectionParameters& parameters, ConnectBody body,
                               std::shared_ptr<QueueHandOff> queue) {
  auto future = usl::MakeUnique<Worker_ConnectionFuture>();
  future->queue = std::move(queue);
  future->parameters = usl::MakeUnique<CopiedConnectionParameters>(
      CopyConnectionParameters(parameters, future->arena));
  std::promise<Worker_Connection*> promise;
  future->connection = promise.get_future();
  Worker_ConnectionFuture* handle = future.release();
  // The thread uses the raw handle: Get and Destroy both wait for the promise before the handle
  // can be freed, and the promise is set only after the last access to the handle.
  std::thread([handle, promise = std::move(promise), body = std::move(body)]() mutable {
    const Worker_ConnectionParameters& copy = handle->parameters->parameters;
    const Deadline deadline = connect_flow::ConnectDeadline(copy);
    auto connection = usl::MakeUnique<Worker_Connection>(copy);
    BuildComponentVtableMap(connection->parameters(), connection->shared().vtables,
                            &connection->log_queue());
    body(*connection, deadline);
    // What the body holds (a locator's client, say) goes before the hand-over.
    body = nullptr;
    // The connection's parameter record points into the copy: both go with it.
    ParameterArena& owned = connection->parameter_arena();
    owned.Add([](void* p) { usl::UniquePtr<ParameterArena> arena(static_cast<ParameterArena*>(p)); },
              usl::MakeUnique<ParameterArena>(std::move(handle->arena)).release());
    owned.Add([](void* p) { usl::UniquePtr<CopiedConnectionParameters> copied(
                                static_cast<CopiedConnectionParameters*>(p)); },
              handle->parameters.release());
    promise.set_value(connection.release());
  }).detach();
  return handle;
}

Worker_Connection* Get(Worker_ConnectionFuture& future, const std::uint32_t* timeout_ms,
                       bool cancel) {
  // A second Get after a successful one returns null.
  if (future.taken) return nullptr;
  if (future.queue) {
    std::chrono::steady_clock::time_point until;
    if (timeout_ms != nullptr) {
      until = std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout_ms);
    }
    // A timeout returns null without marking the future taken, so Get may be called again.
    if (!future.queue->Wait(timeout_ms != nullptr ? &until : nullptr, cancel)) return nullptr;
    // The queueing is over: the connect thread finishes without a hand-off.
    future.taken = true;
    return future.connection.get();
  }
  // A null timeout blocks until the connection exists; a timeout of 0 only polls.
  if (timeout_ms != nullptr &&
      future.connection.wait_for(std::chrono::milliseconds(*timeout_ms)) !=
          std::future_status::ready) {
    return nullptr;
  }
  future.taken = true;
  return future.connection.get();
}

void Destroy(Worker_ConnectionFuture* future) {
  if (future == nullptr) return;
  usl::UniquePtr<Worker_ConnectionFuture> owned(future);
  // An untaken future is cancelled and waited for without limit, then its connection is destroyed.
  if (!owned->taken) Worker_Connection_Destroy(Get(*owned, nullptr, true));
}

}  // namespace connection_future
