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
#include <type_traits>
#include <utility>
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
// A filter made by CategoryLevel (what CategoryLevelFilter and
// RejectAllFilter return) also says what it accepts, so that the logger can
// answer ShouldLog for it from a precomputed mask without calling it.
class Filter {
 public:
  using Predicate = usl::function<bool(Categories, Level)>;

  Filter() = default;
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Filter> &&
             std::is_constructible_v<Predicate, F>)
  Filter(F&& predicate) : predicate_(std::forward<F>(predicate)) {}

  // Accepts a record with a category in `mask` at `minimum` or above.
  static Filter CategoryLevel(Categories mask, Level minimum) {
    const std::uint8_t mask_bits = mask.bits();
    const auto minimum_level = static_cast<std::uint8_t>(minimum);
    Filter filter([mask_bits, minimum_level](Categories categories, Level level) {
      return static_cast<std::uint8_t>(level) >= minimum_level &&
             (categories.bits() & mask_bits) != 0;
    });
    filter.mask_ = mask_bits;
    filter.minimum_ = minimum_level;
    filter.category_level_ = true;
    return filter;
  }

  bool operator()(Categories categories, Level level) const {
    return predicate_(categories, level);
  }
  explicit operator bool() const { return static_cast<bool>(predicate_); }

  // Whether the filter is one of CategoryLevel, with its mask and minimum.
  bool is_category_level() const { return category_level_; }
  std::uint8_t mask() const { return mask_; }
  std::uint8_t minimum() const { return minimum_; }

 private:
  Predicate predicate_;
  bool category_level_ = false;
  std::uint8_t mask_ = 0;
  std::uint8_t minimum_ = 0;
};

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
  // Lock-free: the category and level filters are answered by one mask
  // lookup; only other filters are called, one call per sink.
  bool ShouldLog(Categories categories, Level level) const {
    if (enabled_.load(std::memory_order_relaxed) == 0) return false;
    const auto level_byte = static_cast<std::uint8_t>(level);
    if (level_byte < kMaskedLevels) [[likely]] {
      const std::uint64_t accepted = accepted_.load(std::memory_order_relaxed);
      if (((accepted >> (8 * level_byte)) & categories.bits()) != 0) return true;
      if (other_filters_.load(std::memory_order_relaxed) == 0) return false;
    }
    return ShouldLogByCalls(categories, level);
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

  // Byte l of accepted_ holds the categories that some category and level
  // filter accepts at level l; levels from here on are asked of each filter.
  static constexpr std::uint8_t kMaskedLevels = 8;

  // The walk over the sinks: calls the filters that the mask does not answer.
  bool ShouldLogByCalls(Categories categories, Level level) const;
  void Append(SinkEntry entry);  // links a node; the caller publishes the count
  void Deliver(const LogData& record);  // under mutex_
  LogBatch& ThreadBatch();

  IdHolder id_;
  SinkList sinks_;  // appended under mutex_, walked up to sink_count_
  std::atomic<std::uint64_t> sink_count_{0};
  std::atomic<std::uint64_t> accepted_{0};       // set under mutex_, read lock-free
  std::atomic<std::uint64_t> other_filters_{0};  // sinks whose filters must be called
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
