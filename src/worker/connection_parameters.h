#pragma once
// Copies of the caller's connection parameters.
//
// A connect call copies the caller's record deeply at once
// (CopyConnectionParameters): the flat record, the vtable and logsink arrays
// and the default vtable go to a CopiedConnectionParameters that the
// connection future keeps, every string and option record to a
// ParameterArena, which later moves into the connection. The connection then
// takes a flat copy of its own in which some zero fields become defaults
// (WithConnectionDefaults). Nothing here is shared between threads; each copy
// belongs to the object that holds it.

#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/allocator.h"
#include "worker_sdk/worker.h"

inline constexpr const char* kDefaultProtocolLogPrefix = "protocol-log-";
inline constexpr const char* kDefaultLocatorLogPrefix = "locator-log-";
inline constexpr std::uint32_t kDefaultMaxLogFiles = 10;
inline constexpr std::uint32_t kDefaultMaxLogFileSizeBytes = 1048576;
inline constexpr std::uint32_t kDefaultQueueCapacity = 4096;
inline constexpr std::uint32_t kDefaultLogMessageQueueCapacity = 256;

// Owns the strings and option records that a parameter copy points to: a
// list of (deleter, pointer) pairs, destroyed from the last entry to the
// first. Move-only.
class ParameterArena {
 public:
  using Deleter = void (*)(void* pointer);

  ParameterArena() = default;
  ParameterArena(ParameterArena&& other) noexcept : entries_(std::move(other.entries_)) {
    other.entries_.clear();
  }
  ParameterArena& operator=(ParameterArena&& other) noexcept;
  ParameterArena(const ParameterArena&) = delete;
  ParameterArena& operator=(const ParameterArena&) = delete;
  ~ParameterArena() { Clear(); }

  // Takes ownership of `pointer`; `deleter` frees it when the arena goes.
  void Add(Deleter deleter, void* pointer);

  // A copy of the record owned by the arena.
  template <class T>
  T* CopyRecord(const T& record) {
    T* copy = usl::MakeUnique<T>(record).release();
    Add([](void* p) { usl::UniquePtr<T> owned(static_cast<T*>(p)); }, copy);
    return copy;
  }
  // A copy of the NUL-terminated text owned by the arena.
  const char* CopyString(const char* text);

  std::size_t size() const { return entries_.size(); }
  // Runs every deleter, last to first.
  void Clear();

 private:
  struct Entry {
    Deleter deleter;
    void* pointer;
  };
  std::vector<Entry, usl::allocator<Entry>> entries_;
};

// The connection future's copy: the flat record, whose vtable and logsink
// pointers point into the arrays kept here and whose strings and option
// records point into the ParameterArena filled beside it. Moving it keeps
// every pointer valid.
struct CopiedConnectionParameters {
  Worker_ConnectionParameters parameters{};
  std::vector<Worker_ComponentVtable, usl::allocator<Worker_ComponentVtable>> component_vtables;
  usl::UniquePtr<Worker_ComponentVtable> default_component_vtable;
  std::vector<Worker_LogsinkParameters, usl::allocator<Worker_LogsinkParameters>> logsinks;
};

// The deep copy of a connect call. A null `logsinks` with a non-zero count
// counts as no sinks; type-1 logsinks get the file defaults.
CopiedConnectionParameters CopyConnectionParameters(const Worker_ConnectionParameters& source,
                                                    ParameterArena& arena);

// The connection's own flat copy: zero queue capacities, TCP tuning, RakNet
// timeout and protocol-log settings replaced by their defaults.
Worker_ConnectionParameters WithConnectionDefaults(const Worker_ConnectionParameters& source);

// The locator's copy: a null log prefix becomes "locator-log-", zero file
// count and size 10 and 1048576.
Worker_LocatorParameters WithLocatorDefaults(const Worker_LocatorParameters& source);

// The parameter summary logged when a connection is created, e.g.
// "use_external_ip: false, connection_type: ModularTcp, multiplex_level: 1,
// security_type: (D)TLS, send_queue_capacity: 4096, receive_queue_capacity: 4096".
usl::string FormatConnectionParameters(const Worker_ConnectionParameters& parameters);
