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

#include <cstdint>
#include <functional>
#include <future>

#include "foundation/allocator.h"
#include "foundation/clock.h"
#include "worker/connection.h"
#include "worker/connection_parameters.h"
#include "worker_sdk/worker.h"

struct Worker_ConnectionFuture {
  bool taken = false;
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
Worker_ConnectionFuture* Start(const Worker_ConnectionParameters& parameters, ConnectBody body);

// The connection once ready (waiting up to *timeout_ms when given), handed
// out once; null otherwise.
Worker_Connection* Get(Worker_ConnectionFuture& future, const std::uint32_t* timeout_ms);

// Destroys an untaken connection (after waiting for it), then the future.
void Destroy(Worker_ConnectionFuture* future);

}  // namespace connection_future
