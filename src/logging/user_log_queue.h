#pragma once
// A connection's queue of log messages that the caller also receives as
// log-message ops.
//
// Log may be called from any thread and never blocks: every message goes to
// the logger, and is queued as well when the queue has room. While the queue
// is full messages are dropped; the first message that finds room again is
// preceded by exactly one warning that messages were discarded. One thread
// drains. The queue's slots are reserved at construction (the capacity raised
// to a multiple of 32) and never grow; they are shared by every logging
// thread, however many there are.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "foundation/allocator.h"
#include "foundation/bounded_queue.h"
#include "logging/logger.h"

struct LoggerMessage {
  std::int32_t level = 0;  // on the caller's scale: 1 Debug, 2 Info, 3 Warn, 4 Error, ...
  usl::string message;
};

class UserLogQueue {
 public:
  static constexpr std::string_view kDiscardWarning =
      "Too many log messages in the queue: discarding messages!";

  UserLogQueue(std::shared_ptr<logging::Logger> logger, std::size_t capacity);

  // Logs under "(API)" at the level mapped from the caller's scale (1 Debug,
  // 2 Info, 3 Warn, anything else Error) and queues {level, message}.
  void Log(std::int32_t level, std::string_view message);

  // Takes a queued message, if any, without waiting. The messages of one
  // logging thread come out in the order in which they were logged.
  bool TryDequeue(LoggerMessage& out) { return queue_.TryDequeue(out); }

 private:
  std::shared_ptr<logging::Logger> logger_;
  std::atomic<std::uint8_t> overflow_{0};  // changed only by exchange
  concurrency::BoundedQueue<LoggerMessage> queue_;
};
