#include "worker/connection_future.h"

#include <chrono>
#include <thread>
#include <utility>

#include "worker/component_vtable.h"
#include "worker/connect_flow.h"

namespace connection_future {

Worker_ConnectionFuture* Start(const Worker_ConnectionParameters& parameters, ConnectBody body) {
  auto future = usl::MakeUnique<Worker_ConnectionFuture>();
  future->parameters = usl::MakeUnique<CopiedConnectionParameters>(
      CopyConnectionParameters(parameters, future->arena));
  std::promise<Worker_Connection*> promise;
  future->connection = promise.get_future();
  Worker_ConnectionFuture* handle = future.release();
  std::thread([handle, promise = std::move(promise), body = std::move(body)]() mutable {
    const Worker_ConnectionParameters& copy = handle->parameters->parameters;
    const Deadline deadline = connect_flow::ConnectDeadline(copy);
    auto connection = usl::MakeUnique<Worker_Connection>(copy);
    BuildComponentVtableMap(connection->parameters(), connection->shared().vtables,
                            &connection->log_queue());
    body(*connection, deadline);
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

Worker_Connection* Get(Worker_ConnectionFuture& future, const std::uint32_t* timeout_ms) {
  if (future.taken) return nullptr;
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
  if (!owned->taken) Worker_Connection_Destroy(Get(*owned, nullptr));
}

}  // namespace connection_future
