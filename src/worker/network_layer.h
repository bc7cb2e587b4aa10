#pragma once
// NetworkLayer: the connection's end of the transport.
//
// It connects through the modular stack or the legacy client (or takes a
// connected transport through the seam of network_transport.h), turns
// outgoing messages into bytes on its own send thread, parses received bytes
// into runtime-to-worker messages for the message pipeline, and keeps the
// connection's final transport status. Both directions are bounded queues
// between two counting semaphores: a full send queue blocks the caller of
// Send and Flush, a full receive queue blocks the transport thread that
// delivers (back pressure). The modular stack delivers on its own dispatcher
// thread; the legacy client is read by the layer's receive thread.
//
// The first final status wins. Recording it closes all four counters, so
// every thread waiting on a queue wakes; the items already queued for the
// pipeline are still handed out, the ones queued for sending never leave and
// are destroyed with the layer.
//
// Threads: the connect thread runs ConnectModular, ConnectLegacy (or
// AttachTransport) and then StartThreads; any thread calls Send, Flush, GetStatus, the queue sizes
// and GetLogger; the pipeline's dispatch thread is the one caller of
// ReceiveNext; the transport delivers on one thread at a time; one collector
// calls GetTransportMetrics. RecordFinalStatus is safe anywhere, Shutdown
// anywhere but on the layer's own threads. Destroy the layer on a thread of
// none of these.
//
// Memory: everything comes from the allocator hook; what is queued is bounded
// by the two capacities.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <worker_sdk/worker.h>

#include "foundation/allocator.h"
#include "foundation/blocking_queue.h"
#include "foundation/clock.h"
#include "foundation/event.h"
#include "foundation/hash.h"
#include "foundation/result.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/error_codes.h"
#include "net/legacy/client.h"
#include "net/modular/runtime/connection_manager_runtime.h"
#include "protocol/messages.h"
#include "schema/pbio_message.h"
#include "worker/network_transport.h"
#include "worker/outgoing_message.h"

using WorkerAttributeList = std::vector<usl::string, usl::allocator<usl::string>>;
using WorkerFlagMap =
    std::unordered_map<usl::string, usl::string, usl::StringHash, std::equal_to<>,
                       usl::allocator<std::pair<const usl::string, usl::string>>>;

// What the runtime tells the worker about itself when it connects.
struct WorkerConfiguration {
  std::int64_t worker_entity_id = 0;
  usl::string worker_id;
  WorkerAttributeList attributes;
  WorkerFlagMap worker_flags;
};

class NetworkLayer final : public NetworkTransportSink {
 public:
  struct FlushToken {};
  using SendQueueItem = std::variant<usl::UniquePtr<OutgoingMessage>, FlushToken>;

  // One received message: its bytes, and the arena they were parsed into
  // (length-delimited values point into the bytes). The bytes keep their
  // storage when the item moves, so the view stays valid; the item owns both.
  struct RecvQueueItem {
    TransportMessageBytes bytes;
    OwnedPbioMessage<pbio_temporary::solvenmark::protocol::ToWorker> message;
    // The parse's outcome; on failure the message holds what was decoded
    // before the fault.
    Result<> parse_result;

    pbio_temporary::solvenmark::protocol::ToWorker view() const { return message.Root(); }
  };

  struct Status {
    bool connected = true;
    std::optional<shunt::TransportError> final_error;
  };

  using ConnectResult = Result<WorkerConfiguration, shunt::ErrorCode>;

  // Capacities of at least 1 (the connection's copy of its parameters never
  // holds 0). The layer's metric group is enabled in `metrics`, which must
  // outlive the layer.
  NetworkLayer(std::span<MetricInstance> metrics, std::uint32_t send_queue_capacity,
               std::uint32_t receive_queue_capacity);
  NetworkLayer(const NetworkLayer&) = delete;
  NetworkLayer& operator=(const NetworkLayer&) = delete;
  // Shuts down locally (a status recorded earlier stays), joins the threads,
  // stops the connection manager, then frees what is still queued.
  ~NetworkLayer();

  // The connection-manager settings of a modular connect: TCP when the
  // requested settings hold TCP settings, KCP over UDP otherwise.
  static shunt::ConnectionManagerSettings ModularManagerSettings(bool tcp);

  // Creates the connection manager, connects and waits for the outcome; the
  // failure of either comes back unchanged. A manager that was created stays
  // until the layer is destroyed. Call once, on the connect thread.
  ConnectResult ConnectModular(std::string_view host, std::uint16_t port,
                               const shunt::connection::ConnectParameters& parameters,
                               std::shared_ptr<logging::Logger> logger,
                               const shunt::ProtocolLogParameters& log_parameters);

  // Creates the legacy client (kept whatever the outcome), connects it within
  // the deadline and reads the worker's configuration from the runtime's
  // first message. The client's failure comes back unchanged. Call once, on
  // the connect thread.
  ConnectResult ConnectLegacy(std::string_view host, std::uint16_t port,
                              const shunt::LegacyClientConfig& config, const Deadline& deadline,
                              std::shared_ptr<logging::Logger> logger);

  // The worker's configuration in the legacy stack's first message: the
  // worker id, the attributes and the flags of its configuration update (a
  // later flag of one name wins). PAYLOAD when the bytes do not parse or hold
  // no configuration update.
  static ConnectResult ParseLegacyInitialConfiguration(std::span<const std::uint8_t> bytes);

  // The seam's connect: takes a transport that is connected already, which
  // delivers to this layer (it is the transport's sink), and marks the layer
  // running. Call once, on the connect thread, in place of a connect.
  void AttachTransport(usl::UniquePtr<NetworkTransport> transport,
                       std::shared_ptr<logging::Logger> logger);

  // Starts the send thread when the layer is running, and the receive thread
  // on the legacy stack. Running without a transport records LOCAL_SHUTDOWN
  // "login flow failed" instead.
  void StartThreads(const Worker_ThreadAffinityParameters& affinity);

  // Queues the message, waiting while the queue is full; after the final
  // status, when no slot is free, the message is destroyed here at once.
  void Send(usl::UniquePtr<OutgoingMessage> message);
  // Queues a flush marker (waiting like Send), not the flush itself.
  void Flush();
  // The next received message, waiting for one; nothing once the final status
  // is recorded and every queued message has been taken.
  std::optional<RecvQueueItem> ReceiveNext();

  Status GetStatus() const;
  // Records the first final status and stops the transport; joins nothing.
  void RecordFinalStatus(const shunt::TransportError& error);
  // RecordFinalStatus, then joins the send and receive threads. Not on the
  // layer's threads.
  void Shutdown(shunt::ErrorCode code, std::string_view text);
  void ShutdownLocally();

  std::shared_ptr<logging::Logger> GetLogger() const { return logger_; }
  // The transport's metrics since the previous call, with the connection
  // manager's merged in when there is one; the legacy client's once one was
  // created, even when its connect failed.
  MetricsSnapshot GetTransportMetrics();
  std::int64_t SendQueueSize() const { return send_queue_.size(); }
  std::int64_t ReceiveQueueSize() const { return recv_queue_.size(); }

  // NetworkTransportSink: the transport's data and disconnect callbacks.
  void DeliverReceived(TransportMessageBytes&& bytes) override;
  void DeliverDisconnect(const shunt::TransportError& reason) override;

 private:
  class ModularTransport;
  class LegacyTransport;

  // Installs a connected transport and sets the running flag, unless a final
  // status came first (the transport's thread, before it delivers anything).
  void Adopt(usl::UniquePtr<NetworkTransport> transport);
  void RunSendThread();
  // Reads the legacy client until it fails, which records the final status.
  void RunReceiveThread();
  // Parses received bytes into an item (a parse failure is kept in it) and
  // writes the received schema-data line.
  RecvQueueItem ParseReceived(TransportMessageBytes&& bytes);
  // Queues a received item, waiting while the pipeline is behind; counts it.
  void QueueReceived(RecvQueueItem&& item);
  // Serializes and sends one message; a failure records the final status.
  void SendMessage(OutgoingMessage& message, PbioByteVector& buffer);

  // Declared in the reverse of the order in which the destructor lets them go.
  // The legacy stack's transport refers to the client, which outlives it.
  usl::UniquePtr<shunt::LegacyClient> legacy_client_;
  usl::UniquePtr<NetworkTransport> transport_;
  std::shared_ptr<logging::Logger> logger_;
  RateInstance* send_fill_rate_;
  RateInstance* receive_fill_rate_;
  concurrency::BlockingQueue<SendQueueItem> send_queue_;
  concurrency::BlockingQueue<RecvQueueItem> recv_queue_;
  std::mutex join_mutex_;  // Shutdown may run on two threads at once
  std::thread send_thread_;
  std::thread receive_thread_;  // the legacy stack only
  std::atomic<bool> running_{false};
  concurrency::Event disconnect_event_;
  mutable std::mutex status_mutex_;
  Status status_;  // guarded by status_mutex_
  std::optional<shunt::ConnectionManager> manager_;
};
