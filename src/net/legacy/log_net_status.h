#pragma once
// The error log of the whole legacy stack: every error that the legacy
// connection or a legacy transport returns passes through LogNetStatusError
// once, by the operation that made it.

#include "logging/logger.h"
#include "net/core/error_codes.h"

namespace shunt {

// Writes "<CODE>: <message>" at Error in "(NetStatus)" and returns the error.
TransportError LogNetStatusError(logging::Logger& logger, TransportError error);

// Writes the text at Info in "(NetStatus)".
void LogNetStatusInfo(logging::Logger& logger, std::string_view text);

}  // namespace shunt
