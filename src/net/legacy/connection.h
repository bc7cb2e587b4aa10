#pragma once
// The worker side of one connection over the legacy stack, on top of one
// legacy transport per bridge.
//
// It adds the connect sequence (transport connect, the wait for the runtime's
// initial configuration under a watchdog, the worker-ready reply with the
// session token), the component delta coding of both directions with the
// diff formats that the configuration names, the bridge migration that a
// change_bridge message starts (the connection's own messages never reach
// the caller), the protocol log, byte counters and replay log of every
// message, and a final status that a failed migration leaves for every later
// call.
//
// Threads: the connect thread calls Connect and then
// WaitForWorkerInitialConfiguration, once each, before anything else; then
// one thread calls Recv (which also runs bridge changes) and one calls Send.
// Shutdown may come from any thread. The connection starts a watchdog thread
// during the configuration wait and one thread per migration, and joins them
// itself. Locks: the connection mutex before an instance mutex; outgoing
// messages are prepared and written under their instance's mutex only, so
// the egress cache and the order on the wire agree.
//
// Destroy the connection only after its callers have returned; the metric
// instances and the logger must outlive it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "diff/diff_cache.h"
#include "foundation/allocator.h"
#include "foundation/event.h"
#include "foundation/function.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/address.h"
#include "net/legacy/transport/transport.h"
#include "net/modular/connection/protocol_logger.h"
#include "net/modular/connection/protocol_settings.h"

namespace shunt::legacy {

using ByteVector = transport::ByteVector;
using TransportPointer = usl::UniquePtr<transport::Transport>;
using TransportFactory = usl::function<TransportPointer()>;
using ConnectionResult = Result<result_detail::PlaceholderT, ErrorCode>;
using BytesResult = Result<ByteVector, ErrorCode>;

struct ConnectionSettings {
  bool use_external_ip = false;         // migrate to external_host, else internal_host
  std::uint64_t connect_timeout_millis = 0;  // the time budget of one migration
  ThreadAffinityMasks masks;            // the watchdog and migration threads apply the third
  connection::ProtocolLogSettings replay_log;
};

// The diff formats of the runtime's first message, which must be a ToWorker
// with a configuration update: an absent default reads as
// NOT_DELTA_ENCODED, unknown numbers as UNKNOWN (refused when applied).
Result<DeltaEncodingSettings, ErrorCode> ParseInitialConfiguration(const ByteVector& bytes);

// A bridge migration in progress, from the change_bridge message until the
// switch or the failure. Guarded by the connection mutex.
struct MigrationState {
  transport::Transport* connecting = nullptr;  // while the new transport connects
  std::uint64_t last_messages_received = 0;    // end markers from the old bridge
};

class Connection {
 public:
  // One bridge: its transport and the two diff caches. Destroyed caches
  // first, then the transport.
  class Instance {
   public:
    Instance(TransportPointer transport, std::span<MetricInstance> metrics);
    // The settings into the egress cache, then the ingress cache; the first
    // refusal is returned with context and the other cache is left alone.
    ConnectionResult ApplyDiffSettings(const DeltaEncodingSettings& settings);

    std::mutex mutex;  // held while one outgoing message is prepared and written
    TransportPointer transport;
    diff::DiffCache egress;
    diff::DiffCache ingress;
  };

  // Calls the factory once for the first bridge's transport.
  Connection(const ConnectionSettings& settings, std::shared_ptr<logging::Logger> logger,
             std::span<MetricInstance> metrics, TransportFactory factory);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ConnectionResult Connect(const netcore::Address& address, std::uint64_t timeout_ms);
  // Reads the first message, which must carry the configuration, applies its
  // diff formats and answers with worker-ready (with the token when it is
  // not null). Returns the configuration message's bytes.
  BytesResult WaitForWorkerInitialConfiguration(const std::uint8_t* token, std::size_t token_length,
                                                std::uint64_t timeout_ms);
  // The next serialized ToWorker for the caller, decoded. Blocks.
  BytesResult Recv();
  // One serialized FromWorker; the transport maps the channel to a stream.
  ConnectionResult Send(const std::uint8_t* data, std::size_t length, std::uint64_t channel);
  // Shuts every transport down in both directions; waits for nothing.
  void Shutdown();

 private:
  using InstancePointer = std::shared_ptr<Instance>;
  // What ProcessIncoming hands up; nothing when the message was consumed.
  using Incoming = Result<std::optional<ByteVector>, ErrorCode>;

  TransportError Fail(TransportError error);
  InstancePointer MakeInstance(TransportPointer transport);
  transport::ReceiveResult ReceiveFromTransport(transport::Transport& transport);
  transport::TransportResult SendOnTransport(transport::Transport& transport,
                                             const std::uint8_t* data, std::size_t length,
                                             std::uint64_t channel);
  ConnectionResult FinalStatus();
  Incoming ProcessIncoming(ByteVector bytes);
  Incoming HandleLastMessageFromOldBridge();
  ConnectionResult HandleChangeBridge(std::string_view external_host,
                                      std::string_view internal_host, std::uint32_t port);
  void RunMigration(usl::string host, std::uint16_t port);
  void FailMigration(TransportError error);

  const bool use_external_ip_;
  const std::uint64_t connect_timeout_millis_;
  const ThreadAffinityMasks masks_;
  const std::shared_ptr<logging::Logger> logger_;
  // Made only when the settings enable it, so that a connection without a
  // replay log starts no writer thread.
  std::optional<connection::ProtocolLogger> replay_;
  const std::span<MetricInstance> metrics_;
  CounterAndRate egress_bytes_{};
  CounterAndRate ingress_bytes_{};
  TransportFactory factory_;
  DeltaEncodingSettings delta_settings_;  // under mutex_

  std::mutex mutex_;
  // Wakes a Recv that waits for the migration to store the next instance.
  std::condition_variable next_stored_;
  concurrency::Event migration_done_;
  std::optional<std::thread> migration_thread_;  // the receiving thread's and the destructor's
  std::optional<MigrationState> migration_;
  InstancePointer current_;  // replaced only by the receiving thread
  InstancePointer next_;
  bool shutdown_called_ = false;
  std::atomic<bool> shut_down_{false};
  ConnectionResult final_status_;
};

}  // namespace shunt::legacy
