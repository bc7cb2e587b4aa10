#include "logging/logger.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "foundation/clock.h"

namespace logging {

struct LogBatch {
  std::uint64_t depth = 0;
  std::vector<LogData, usl::allocator<LogData>> records;
};

namespace {

using IdSet = std::unordered_set<std::uint64_t, std::hash<std::uint64_t>,
                                 std::equal_to<std::uint64_t>, usl::allocator<std::uint64_t>>;
using BatchMap =
    std::unordered_map<std::uint64_t, LogBatch, std::hash<std::uint64_t>,
                       std::equal_to<std::uint64_t>,
                       usl::allocator<std::pair<const std::uint64_t, LogBatch>>>;

// "YYYY-MM-DD hh:mm:ss" of whole seconds since 1970 in local time, into
// `text` (at least 60 characters); returns its length.
std::size_t FormatSeconds(std::int64_t seconds, char* text) {
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&whole, &local);
  std::size_t length = 0;
  const int year = local.tm_year + 1900;
  if (year >= 0 && year <= 9999) {
    // What "%Y-%m-%d %H:%M:%S" gives, without strftime's cost.
    const auto put = [&](int value, int digits) {
      for (int i = digits - 1; i >= 0; --i, value /= 10) {
        text[length + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
      }
      length += static_cast<std::size_t>(digits);
    };
    put(year, 4);
    text[length++] = '-';
    put(local.tm_mon + 1, 2);
    text[length++] = '-';
    put(local.tm_mday, 2);
    text[length++] = ' ';
    put(local.tm_hour, 2);
    text[length++] = ':';
    put(local.tm_min, 2);
    text[length++] = ':';
    put(local.tm_sec, 2);
  } else {
    length = std::strftime(text, 60, "%Y-%m-%d %H:%M:%S", &local);
  }
  return length;
}

// "YYYY-MM-DD hh:mm:ss.mmm" in local time.
usl::string FormatTimestamp(std::chrono::system_clock::time_point now) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;  // 100 ns
  constexpr std::int64_t kTicksPerSecond = 10000000;
  const std::int64_t ticks = std::chrono::duration_cast<Ticks>(now.time_since_epoch()).count();
  std::int64_t seconds = ticks / kTicksPerSecond;
  std::int64_t rest = ticks % kTicksPerSecond;
  if (rest < 0) {  // floor for times before 1970
    rest += kTicksPerSecond;
    --seconds;
  }
  // The date and time text of the last second this thread stamped: the
  // local-time conversion runs once per second and thread, not per record.
  // (A time zone changed with tzset shows on a thread from its next second.)
  thread_local std::int64_t cached_seconds = INT64_MIN;
  thread_local char cached[60];
  thread_local std::size_t cached_length = 0;
  if (seconds != cached_seconds) {
    cached_length = FormatSeconds(seconds, cached);
    cached_seconds = seconds;
  }
  char text[64];
  std::memcpy(text, cached, cached_length);
  std::size_t length = cached_length;
  const int ms = static_cast<int>(rest / 10000);
  text[length++] = '.';
  text[length++] = static_cast<char>('0' + ms / 100);
  text[length++] = static_cast<char>('0' + ms / 10 % 10);
  text[length++] = static_cast<char>('0' + ms % 10);
  return usl::string(text, length);
}

}  // namespace

// One per thread, made on the thread's first use of any logger. Only its own
// thread touches `batches` and `registered`; `pending` is filled by threads
// that destroy loggers and is guarded by `mutex`.
class ThreadLogState {
 public:
  ThreadLogState() : batches(8) { batches.max_load_factor(1.0f); }
  ~ThreadLogState();
  ThreadLogState(const ThreadLogState&) = delete;
  ThreadLogState& operator=(const ThreadLogState&) = delete;

  std::mutex mutex;
  IdSet pending;  // ids of destroyed loggers whose batches this thread drops
  BatchMap batches;
  bool registered = false;
};

// The process-wide table of live logger ids and of the thread states that
// must hear about released ids. Lock order: `mutex` before a thread state's
// mutex.
class LoggerRegistry {
 public:
  static LoggerRegistry& Instance() {
    static LoggerRegistry registry;
    return registry;
  }

  std::mutex mutex;
  std::uint64_t next_id = 0;
  IdSet live_ids;
  std::unordered_set<ThreadLogState*, std::hash<ThreadLogState*>, std::equal_to<ThreadLogState*>,
                     usl::allocator<ThreadLogState*>>
      threads;
};

ThreadLogState::~ThreadLogState() {
  if (registered) {
    LoggerRegistry& registry = LoggerRegistry::Instance();
    std::lock_guard lock(registry.mutex);
    registry.threads.erase(this);
  }
  // Records of batches that are still open are discarded with the map.
}

namespace {

ThreadLogState& CurrentThreadState() {
  thread_local ThreadLogState state;
  return state;
}

}  // namespace

Logger::Logger() : id_{AllocateId()} {}

Logger::Logger(SinkEntries entries) : id_{AllocateId()} {
  for (SinkEntry& entry : entries) Append(std::move(entry));
  sink_count_.store(entries.size(), std::memory_order_release);
}

Logger::~Logger() = default;

Logger::SinkList::~SinkList() {
  SinkNode* node = head;
  while (node != nullptr) {
    SinkNode* next = node->next;
    usl::UniquePtr<SinkNode> owned(node);  // the sink, then the filter
    node = next;
  }
}

bool Logger::ShouldLogByCalls(Categories categories, Level level) const {
  std::uint64_t remaining = sink_count_.load(std::memory_order_acquire);
  const bool masked = static_cast<std::uint8_t>(level) < kMaskedLevels;
  // Nodes up to the published count are complete and never change.
  for (const SinkNode* node = sinks_.head; remaining != 0; node = node->next, --remaining) {
    const Filter& filter = node->entry.filter;
    if (masked && filter.is_category_level()) continue;  // answered by the mask
    if (filter && filter(categories, level)) return true;
  }
  return false;
}

void Logger::Append(SinkEntry entry) {
  const Filter& filter = entry.filter;
  if (filter.is_category_level()) {
    std::uint64_t accepted = 0;
    for (unsigned level = filter.minimum(); level < kMaskedLevels; ++level) {
      accepted |= std::uint64_t{filter.mask()} << (8 * level);
    }
    accepted_.fetch_or(accepted, std::memory_order_relaxed);
  } else if (filter) {
    other_filters_.fetch_add(1, std::memory_order_relaxed);
  }
  SinkNode* node = usl::MakeUnique<SinkNode>(std::move(entry)).release();
  if (sinks_.tail != nullptr) {
    sinks_.tail->next = node;
  } else {
    sinks_.head = node;
  }
  sinks_.tail = node;
}

void Logger::AddSink(SinkEntry entry) {
  std::lock_guard lock(mutex_);
  Append(std::move(entry));
  // Publishes the node to ShouldLog's lock-free walk.
  sink_count_.fetch_add(1, std::memory_order_release);
}

void Logger::Deliver(const LogData& record) {
  std::uint64_t remaining = sink_count_.load(std::memory_order_relaxed);
  for (SinkNode* node = sinks_.head; remaining != 0; node = node->next, --remaining) {
    if (node->entry.filter && node->entry.filter(record.categories, record.level)) {
      node->entry.sink->Write(record);
    }
  }
}

void Logger::Write(Categories categories, Level level, std::string_view message) {
  LogData record{FormatTimestamp(SystemNow()), categories, level, usl::string(message)};
  LogBatch& batch = ThreadBatch();
  if (batch.depth > 0) {
    batch.records.push_back(std::move(record));
    return;
  }
  std::lock_guard lock(mutex_);
  Deliver(record);
}

void Logger::BeginBatch() { ++ThreadBatch().depth; }

void Logger::EndBatch() {
  LogBatch& batch = ThreadBatch();
  if (batch.depth == 0) return;  // unbalanced: there is nothing to close
  if (--batch.depth != 0 || batch.records.empty()) return;
  std::lock_guard lock(mutex_);
  for (const LogData& record : batch.records) Deliver(record);
  batch.records.clear();
}

LogBatch& Logger::ThreadBatch() {
  ThreadLogState& state = CurrentThreadState();
  const std::uint64_t key = id_.value;
  if (auto found = state.batches.find(key); found != state.batches.end()) return found->second;

  if (!state.registered) {
    state.registered = true;
    LoggerRegistry& registry = LoggerRegistry::Instance();
    std::lock_guard lock(registry.mutex);
    registry.threads.insert(&state);
  }
  {
    // Drop the batches of loggers that were destroyed meanwhile.
    std::lock_guard lock(state.mutex);
    for (const std::uint64_t dead : state.pending) state.batches.erase(dead);
    state.pending.clear();
  }
  return state.batches.try_emplace(key).first->second;
}

std::uint64_t Logger::AllocateId() {
  LoggerRegistry& registry = LoggerRegistry::Instance();
  std::lock_guard lock(registry.mutex);
  std::uint64_t id = registry.next_id;
  while (registry.live_ids.contains(id)) ++id;
  registry.live_ids.insert(id);
  registry.next_id = id + 1;
  return id;
}

void Logger::ReleaseId(std::uint64_t id) {
  LoggerRegistry& registry = LoggerRegistry::Instance();
  std::lock_guard lock(registry.mutex);
  registry.live_ids.erase(id);
  for (ThreadLogState* state : registry.threads) {
    std::lock_guard state_lock(state->mutex);
    state->pending.insert(id);
  }
}

}  // namespace logging
