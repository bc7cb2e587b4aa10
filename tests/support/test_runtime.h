#pragma once
// A runtime for tests and the example: it listens on loopback, lets one
// session token in, plays a worker's day and records everything it receives.
//
// Two halves:
// - DayScript, the day itself: a core without I/O that takes each serialized
//   FromWorker and gives back the serialized ToWorker messages to send, and
//   keeps the record. It answers entity id reservations, entity creation,
//   deletion and queries from the EntityStore it shares with the other
//   connections, answers commands sent to the runtime's own entities, and
//   moves the day on when the worker reaches a step (below).
// - TestRuntime, the listening side: the modular stack's server runtime
//   (TCP shards plain and TLS, datagram sessions insecure and DTLS, with
//   compression and FEC as the worker asks) with a certificate made at
//   start, and the accepting halves of the legacy transports (TCP, KCP and
//   RakNet, one worker at a time each, and an in-process one on request). Each
//   connection gets a DayScript of its own.
//
// The day, as the runtime plays it:
//   on connect          the initial configuration (worker id, attributes
//                       "day" and "worker", flags a=1 and b=2; legacy links
//                       get it as ToWorker field 13 first), then one batch
//                       (AddEntity 1 and AddComponent 50, 54, 55 and 1000),
//                       authority over 1000 of entity 1 and a ping
//   a command to entity 2 is answered with status 1 and the request's
//                       object as the response's; then the runtime sends its own command to
//                       component 1000 of entity 1 (request id 900)
//   reserve, create, delete and query are answered from the store
//   metrics with a load  flag b becomes "3", and authority over 1000 becomes
//                       loss-imminent
//   its acknowledgement  authority over 1000 is taken away (with the
//                       component's data), entity 1 removed
// Modes end the day early: kClose closes the connection (with kCloseText)
// once the worker answered the ping; kTruncate sends a message cut short
// instead; kSilent registers no token. kEcho (for benchmarks) sends every
// component update back as it came and records none of them.
//
// Threads: TestRuntime's network threads call the scripts; Record and the
// accessors may be called from any thread. Destroying a TestRuntime shuts
// every listener and connection down and joins its threads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/modular/connection/settings_reconciliation.h"

namespace test_runtime {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::int64_t kWorkerEntityId = 1;
inline constexpr std::int64_t kRuntimeEntityId = 2;
inline constexpr std::uint32_t kDayComponentId = 1000;
inline constexpr std::uint32_t kRuntimeCommandRequestId = 900;
inline constexpr std::int64_t kFirstReservedEntityId = 100;
inline constexpr const char* kWorkerId = "day-worker-1";
inline constexpr const char* kCloseText = "the runtime ended the day early";

enum class Mode { kDay, kClose, kTruncate, kSilent, kEcho };

// Entities by id; each entity is a map of component id to the component's
// encoded fields object. Shared by every connection of one runtime.
class EntityStore {
 public:
  using Entity = std::map<std::uint32_t, Bytes>;

  EntityStore();
  // Adds the entity; false when the id is taken.
  bool Add(std::int64_t id, Entity entity);
  bool Remove(std::int64_t id);
  // The next `count` free ids, never handed out before; the first is returned.
  std::int64_t Reserve(std::uint32_t count);
  std::map<std::int64_t, Entity> Entities();

 private:
  std::mutex mutex_;
  std::map<std::int64_t, Entity> entities_;
  std::int64_t next_reserved_ = kFirstReservedEntityId;
};

// The worker's part of the day, one connection's worth.
class DayScript {
 public:
  DayScript(EntityStore& store, Mode mode);

  // What the runtime sends once the worker is connected.
  std::vector<Bytes> Start();
  // One serialized FromWorker; returns what to send in answer, and adds the
  // message's line to the record (not for an echoed update). Sets `close`
  // when the runtime is to close the connection after sending it.
  std::vector<Bytes> OnMessage(std::span<const std::uint8_t> bytes, bool& close);
  // One line per message received: the FromWorker's JSON rendering, or
  // "unreadable: " and the parser's text.
  const std::vector<std::string>& record() const { return record_; }

 private:
  std::vector<Bytes> OnCommand(std::span<const std::uint8_t> bytes);

  EntityStore& store_;
  const Mode mode_;
  std::vector<std::string> record_;
};

// The initial configuration every connection gets, as a serialized ToWorker
// (configuration_update, field 13).
Bytes InitialConfigurationMessage();

struct RuntimeOptions {
  std::string token = "day-session-token";
  Mode mode = Mode::kDay;
  // Heartbeat the modular side allows and asks for; short ones let a test
  // see a dead peer soon.
  std::uint64_t heartbeat_interval_ms = 3000;
  std::uint64_t heartbeat_timeout_ms = 60000;
  bool legacy = true;
  // Also listen on the in-process legacy transport on this port (0: no).
  std::uint16_t in_process_port = 0;
};

// What the runtime's modular listening side accepts of a worker's request:
// 32 streams, 16 MiB windows and messages, the options' heartbeat.
shunt::NegotiationLimits NegotiationLimitsFor(const RuntimeOptions& options);

struct RuntimePorts {
  std::uint16_t modular = 0;  // TCP shards and datagram sessions share it
  std::uint16_t legacy_tcp = 0;
  std::uint16_t legacy_kcp = 0;  // DTLS
  std::uint16_t legacy_kcp_insecure = 0;
  std::uint16_t legacy_raknet = 0;
  std::uint16_t legacy_in_process = 0;
};

class TestRuntime {
 public:
  // Builds and starts everything; nothing and an error text on failure.
  static std::unique_ptr<TestRuntime> Start(const RuntimeOptions& options, std::string& error);
  ~TestRuntime();
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  RuntimePorts ports() const;
  const std::string& token() const;
  // The PEM certificate the secure links present (self-signed, CN=localhost).
  const std::string& certificate() const;
  // {"host", "token", "certificate", "modular_port", "legacy_tcp_port",
  //  "legacy_kcp_port", "legacy_kcp_insecure_port", "legacy_raknet_port"} as
  //  one JSON line.
  std::string DetailsJson() const;

  // Everything received so far, all connections in arrival order: "connected
  // <link>", each message's line (DayScript::record), "disconnected <link>
  // <reason>" and "failed <link> <reason>".
  std::vector<std::string> Record();
  // Waits until `done` holds for the record, at most `timeout`; the record.
  std::vector<std::string> WaitForRecord(
      const std::function<bool(const std::vector<std::string>&)>& done,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Calls `listener` (under the record's lock) for each line from now on.
  void SetRecordListener(std::function<void(const std::string&)> listener);

  struct Impl;

 private:
  explicit TestRuntime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_runtime
