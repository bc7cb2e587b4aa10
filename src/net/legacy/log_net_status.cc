/*
 * Writes NetStatus log lines. The error path checks the level first, so the "<CODE>: <message>"
 * text is built only when it will be written, and the error is returned unchanged so callers can
 * log and return in one step.
 */
#include "net/legacy/log_net_status.h"

namespace shunt {

TransportError LogNetStatusError(logging::Logger& logger, TransportError error) {
  if (logger.ShouldLog(logging::Category::kNetStatus, logging::Level::kError)) {
    const std::string_view name = ErrorCodeName(error.code);
    usl::string text;
    text.reserve(name.size() + 2 + error.message.size());
    text.append(name).append(": ").append(error.message);
    logger.Write(logging::Category::kNetStatus, logging::Level::kError, text);
  }
  return error;
}

void LogNetStatusInfo(logging::Logger& logger, std::string_view text) {
  logger.Log(logging::Category::kNetStatus, logging::Level::kInfo, text);
}

}  // namespace shunt
