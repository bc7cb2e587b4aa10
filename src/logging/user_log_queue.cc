/*
 * Sends each caller message to the logger and, when there is room, to a bounded queue as well. An
 * atomic flag makes sure that one discard warning is queued after messages were dropped.
 */
#include "logging/user_log_queue.h"

#include <cstdint>
#include <utility>

namespace {

// Values outside 1..3, such as 0 or 7, map to Error.
logging::Level LoggerLevel(std::int32_t level) {
  switch (level) {
    case 1: return logging::Level::kDebug;
    case 2: return logging::Level::kInfo;
    case 3: return logging::Level::kWarn;
    default: return logging::Level::kError;
  }
}

constexpr std::int32_t kWarnLevel = 3;

std::size_t SlotsFor(std::size_t capacity) {
  constexpr std::size_t kBlock = 32;
  // For example, 100 gives 128 and 0 stays 0; a capacity so large that rounding up would overflow
  // is used unchanged.
  return capacity > SIZE_MAX - (kBlock - 1) ? capacity : (capacity + kBlock - 1) / kBlock * kBlock;
}

}  // namespace

UserLogQueue::UserLogQueue(std::shared_ptr<logging::Logger> logger, std::size_t capacity)
    : logger_(std::move(logger)), queue_(SlotsFor(capacity)) {}

void UserLogQueue::Log(std::int32_t level, std::string_view message) {
  logger_->Log(logging::Category::kApi, LoggerLevel(level), message);
  // Taking the flag before queueing the warning lets only one of several
  // racing threads announce an overflow.
  if (overflow_.exchange(0) != 0 &&
      !queue_.TryEnqueue(LoggerMessage{kWarnLevel, usl::string(kDiscardWarning)})) {
    // The warning did not fit, so the flag is raised again and a later message retries it.
    overflow_.exchange(1);
  }
  if (!queue_.TryEnqueue(LoggerMessage{level, usl::string(message)})) overflow_.exchange(1);
}
