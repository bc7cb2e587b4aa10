/*
 * Writes the one log line for a layer's final error, checking the logger's level first so that no
 * string is built when the line would be dropped.
 */
#include "net/core/shutdown_log.h"

namespace shunt {

void LogShutdownCode(logging::Logger& logger, const TransportError& error) {
  const logging::Categories category = logging::Category::kNetStatus;
  const logging::Level level =
      error.code == ErrorCode::LOCAL_SHUTDOWN ? logging::Level::kInfo : logging::Level::kError;
  if (!logger.ShouldLog(category, level)) return;
  const std::string_view name = ErrorCodeName(error.code);
  usl::string line;
  // 32 covers the fixed text: "shutting down with code " is 24 characters and ": " is 2.
  line.reserve(32 + name.size() + error.message.size());
  line.append("shutting down with code ").append(name).append(": ").append(error.message);
  logger.Write(category, level, line);
}

}  // namespace shunt
