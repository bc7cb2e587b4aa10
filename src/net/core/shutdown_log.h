#pragma once
// The line a network layer logs when it shuts down with its final error.

#include "logging/logger.h"
#include "net/core/error_codes.h"

namespace shunt {

// Logs "shutting down with code <NAME>: <message>" under (NetStatus), at
// Info for LOCAL_SHUTDOWN and at Error for every other code. Any thread.
void LogShutdownCode(logging::Logger& logger, const TransportError& error);

}  // namespace shunt
