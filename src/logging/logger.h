#pragma once
// The logger that every layer shares by reference counting
// (std::shared_ptr<logging::Logger>, made with usl::MakeShared).
//
// A logger owns an append-only list of sinks, each behind its own filter.
// Any thread may log. Callers ask ShouldLog first, which takes no lock, and
// build their text only when it passes. Records reach the sinks under the
// logger's mutex, so one logger's sinks never run concurrently and see records
// in the order in which writers took the mutex. Sinks and filters run on the
// logging thread and must not log to the same logger (the mutex is not
// re-entrant).
//
// A thread may open nested batches on a logger: its records are then held in
// thread-local storage and delivered together, in write order, when its
// outermost batch closes, so that they are not interleaved with other
// threads' records.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/enum_flags.h"
#include "foundation/function.h"

namespace logging {

enum class Level : std::uint8_t {
  kDebug = 1,
  kInfo = 2,
  kWarn = 3,
  kError = 4,
};

// Bit flags; a record carries a set of them.
enum class Category : std::uint8_t {
  kReceive = 1,            // "<--": protocol messages received
  kSend = 2,               // "-->": protocol messages sent
  kNetStatus = 4,          // "(NetStatus)"
  kNet = 8,                // "(Net)"
  kLogin = 16,             // "(Login)"
  kApi = 32,               // "(API)"
  kProtocolSettings = 64,  // negotiated protocol settings; prints no name
};

using Categories = usl::enum_flags<Category>;

constexpr Categories operator|(Category a, Category b) noexcept {
  return Categories(a) | Categories(b);
}

// One record: local time text ("2024-01-31 13:05:07.009"), categories, level
// and message.
struct LogData {
  usl::string timestamp;
  Categories categories;
  Level level = Level::kDebug;
  usl::string message;
};

// A destination of records. Called only under its logger's mutex.
class Logsink {
 public:
  virtual ~Logsink() = default;
  virtual void Write(const LogData& record) = 0;
};

// Accepts or rejects (categories, level). An empty filter accepts nothing.
using Filter = usl::function<bool(Categories, Level)>;

// A sink with its filter. Owned by the logger once added.
struct SinkEntry {
  Filter filter;
  usl::UniquePtr<Logsink> sink;
};

using SinkEntries = std::vector<SinkEntry, usl::allocator<SinkEntry>>;

struct LogBatch;  // a thread's held-back records for one logger

class Logger {
 public:
  // A logger gets a process-unique id and starts enabled.
  Logger();
  explicit Logger(SinkEntries entries);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  std::uint64_t id() const noexcept { return id_.value; }

  // Appends a sink; ShouldLog on other threads sees it once it is complete.
  void AddSink(SinkEntry entry);

  // True when the logger is enabled and some sink's filter accepts the pair.
  // Lock-free: an atomic load or two and one filter call per sink.
  bool ShouldLog(Categories categories, Level level) const {
    if (enabled_.load(std::memory_order_relaxed) == 0) return false;
    std::uint64_t remaining = sink_count_.load(std::memory_order_acquire);
    if (remaining == 0) return false;
    // Nodes up to the published count are complete and never change.
    for (const SinkNode* node = sinks_.head;; node = node->next) {
      if (node->entry.filter && node->entry.filter(categories, level)) return true;
      if (--remaining == 0) return false;
    }
  }

  void Log(Categories categories, Level level, std::string_view message) {
    if (ShouldLog(categories, level)) Write(categories, level, message);
  }
  void LogCString(Categories categories, Level level, const char* message) {
    if (ShouldLog(categories, level)) Write(categories, level, std::string_view(message));
  }

  // Stamps and delivers (or, inside a batch, queues) a record without asking
  // ShouldLog or the enabled flag.
  void Write(Categories categories, Level level, std::string_view message);

  // Set or clear the enabled flag; each returns the previous value. A
  // disabled logger keeps its sinks, but ShouldLog is false for everything.
  bool Enable() noexcept { return enabled_.exchange(1) != 0; }
  bool Disable() noexcept { return enabled_.exchange(0) != 0; }

  // Open and close a batch of the calling thread on this logger; batches
  // nest. Records of a batch that is still open when its thread ends are
  // discarded.
  void BeginBatch();
  void EndBatch();

  static std::uint64_t AllocateId();
  static void ReleaseId(std::uint64_t id);

 private:
  struct SinkNode {
    SinkEntry entry;
    SinkNode* next = nullptr;
  };
  // Releases the id after every other member is gone.
  struct IdHolder {
    std::uint64_t value;
    ~IdHolder() { ReleaseId(value); }
  };
  // Destroys the sink entries in list order.
  struct SinkList {
    SinkNode* head = nullptr;
    SinkNode* tail = nullptr;
    ~SinkList();
  };

  void Append(SinkEntry entry);  // links a node; the caller publishes the count
  void Deliver(const LogData& record);  // under mutex_
  LogBatch& ThreadBatch();

  IdHolder id_;
  SinkList sinks_;  // appended under mutex_, walked up to sink_count_
  std::atomic<std::uint64_t> sink_count_{0};
  std::atomic<std::uint8_t> enabled_{1};
  std::mutex mutex_;
};

// Holds a batch of the calling thread open on a logger for its lifetime. The
// logger must outlive the scope.
class LogBatchScope {
 public:
  explicit LogBatchScope(Logger& logger) : logger_(logger) { logger_.BeginBatch(); }
  ~LogBatchScope() { logger_.EndBatch(); }
  LogBatchScope(const LogBatchScope&) = delete;
  LogBatchScope& operator=(const LogBatchScope&) = delete;

 private:
  Logger& logger_;
};

}  // namespace logging
