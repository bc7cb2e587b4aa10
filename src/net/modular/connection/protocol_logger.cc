#include "net/modular/connection/protocol_logger.h"

#include <charconv>
#include <chrono>
#include <cstring>
#include <ios>
#include <limits>

#include "foundation/clock.h"
#include "schema/object.h"
#include "worker_sdk/schema.h"

namespace shunt::connection {
namespace {

// replay::BinaryProtocolLogEntry
constexpr std::uint32_t kEntryTimestamp = 1;
constexpr std::uint32_t kEntrySent = 2;
constexpr std::uint32_t kEntryReceived = 3;
constexpr std::uint32_t kEntryWallClock = 4;
constexpr std::uint32_t kEntryDropped = 5;
constexpr std::uint32_t kEntryFlushMarker = 6;
// replay::WorkerMessage
constexpr std::uint32_t kWorkerMessageSerialized = 3;
// replay::SerializedWorkerMessage
constexpr std::uint32_t kSerializedBytes = 1;
constexpr std::uint32_t kSerializedRoutingKey = 2;
constexpr std::uint32_t kSerializedFlag = 3;

constexpr auto kWriterIdleSleep = std::chrono::milliseconds(100);

// Wall-clock nanoseconds since 1970, at the 100 ns resolution of the clock
// the format was made for.
std::uint64_t WallClockNs() {
  const auto since_epoch = SystemNow().time_since_epoch();
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(since_epoch).count();
  return static_cast<std::uint64_t>(ticks) * 100u;
}

struct ArenaDeleter {
  void operator()(PbioArena* arena) const { PbioDestroyArena(arena); }
};

}  // namespace

ProtocolLogger::ProtocolLogger(const ProtocolLogSettings& settings)
    : prefix_(settings.file_prefix),
      max_file_bytes_(settings.max_file_bytes),
      max_file_count_(settings.max_file_count),
      enabled_(settings.enabled() ? 1 : 0) {
  // The first file is opened before the writer runs, so the file belongs to
  // the writer alone from its first instruction on.
  if (enabled()) Rotate();
  QueueStartEntry();
  // Logging that is off never turns on: a connection without a log starts
  // no thread.
  if (enabled()) writer_ = std::thread([this] { WriterLoop(); });
}

ProtocolLogger::~ProtocolLogger() {
  queue_.Shutdown();
  stopping_.Set();
  if (writer_.joinable()) writer_.join();
}

void ProtocolLogger::QueueMessage(EntryKind kind, std::span<const unsigned char> bytes,
                                  std::uint64_t routing_key, bool flag,
                                  std::optional<std::uint64_t> timestamp_ns) {
  const std::unique_ptr<PbioArena, ArenaDeleter> arena(PbioCreateArena());
  Schema_Object* entry = Arena::RootObject(arena.get());
  Schema_AddUint64(entry, kEntryTimestamp, timestamp_ns ? *timestamp_ns : SteadyNowNs());
  if (kind == kMarker) {
    Schema_AddObject(entry, kEntryFlushMarker);
  } else {
    // The bytes are referenced, not copied: they outlive the serialization
    // below. A message beyond 32-bit lengths cannot be an entry.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) [[unlikely]] {
      dropped_.store(1, std::memory_order_relaxed);
      return;
    }
    Schema_Object* message = Schema_AddObject(entry, kind == kSent ? kEntrySent : kEntryReceived);
    Schema_Object* serialized = Schema_AddObject(message, kWorkerMessageSerialized);
    Schema_AddBytes(serialized, kSerializedBytes, bytes.data(),
                    static_cast<std::uint32_t>(bytes.size()));
    Schema_AddUint64(serialized, kSerializedRoutingKey, routing_key);
    Schema_AddUint32(serialized, kSerializedFlag, flag ? 1 : 0);
  }
  Schema_AddBool(entry, kEntryDropped, dropped_.load(std::memory_order_relaxed));

  ReplayBytes encoded;
  if (!PbioSerializeObjectInto(entry, encoded) || !queue_.TryPush(std::move(encoded))) [[unlikely]]
    dropped_.store(1, std::memory_order_relaxed);
}

void ProtocolLogger::QueueStartEntry() {
  if (!enabled()) return;
  const std::unique_ptr<PbioArena, ArenaDeleter> arena(PbioCreateArena());
  Schema_Object* entry = Arena::RootObject(arena.get());
  Schema_AddUint64(entry, kEntryTimestamp, SteadyNowNs());
  Schema_AddUint64(entry, kEntryWallClock, WallClockNs());
  ReplayBytes bytes;
  if (!PbioSerializeObjectInto(entry, bytes) || !queue_.TryPush(std::move(bytes)))
    dropped_.store(1, std::memory_order_relaxed);
}

void ProtocolLogger::WriterLoop() {
  ReplayBytes entry;
  while (enabled()) {
    // Sleeping while the queue is empty lets entries gather into one batch of
    // writes; the destructor cuts the sleep short.
    if (!queue_.TryPop(entry)) {
      stopping_.WaitFor(std::chrono::nanoseconds(kWriterIdleSleep).count());
      if (!queue_.Pop(entry)) break;
    }
    if (file_.fail() || bytes_written_ >= max_file_bytes_) Rotate();
    if (!enabled()) break;
    Write(entry);
    entry = ReplayBytes();
  }
}

void ProtocolLogger::Write(const ReplayBytes& entry) {
  unsigned char length[8];
  std::uint64_t size = entry.size();
  for (int i = 7; i >= 0; --i, size >>= 8) length[i] = static_cast<unsigned char>(size);
  file_.write(reinterpret_cast<const char*>(length), sizeof length);
  file_.write(reinterpret_cast<const char*>(entry.data()),
              static_cast<std::streamsize>(entry.size()));
  // A failed write leaves the stream failed; the next entry rotates first.
  bytes_written_ += entry.size();
}

void ProtocolLogger::Rotate() {
  if (prefix_.empty() || max_file_count_ == 0 || max_file_bytes_ == 0) {
    enabled_.store(0, std::memory_order_release);
    return;
  }
  char index[16];
  const auto end = std::to_chars(index, index + sizeof index, next_file_index_).ptr;
  usl::string name = prefix_;
  name.append(index, end);
  name.append(".log");
  bytes_written_ = 0;
  next_file_index_ = (next_file_index_ + 1) % max_file_count_;

  file_.close();
  file_.clear();
  file_.open(name.c_str(), std::ios::binary | std::ios::out | std::ios::trunc);
  if (!file_.is_open() || file_.fail()) enabled_.store(0, std::memory_order_release);
}

}  // namespace shunt::connection
