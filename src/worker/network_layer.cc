/*
 * Implements both directions of NetworkLayer and its shutdown. Sent messages go from Send through
 * the send queue to the send thread, which encodes each one (directly for component updates,
 * otherwise through Serialize) and hands the bytes to the transport. Received bytes, read by the
 * legacy receive thread or delivered through the modular stack's callbacks, are parsed into items
 * and queued for ReceiveNext. A connect must come first: Adopt installs the transport and sets the
 * running flag that StartThreads and both thread loops check. Failures once connected go to
 * RecordFinalStatus, which keeps the first error, clears the flag, closes both queues and shuts
 * the transport down; Shutdown then joins the threads.
 */
#include "worker/network_layer.h"

#include <string>
#include <utility>

#include "foundation/thread.h"
#include "logging/escape.h"
#include "metrics/catalogue.h"

using pbio_temporary::solvenmark::protocol::FromWorker;
using pbio_temporary::solvenmark::protocol::ToWorker;

namespace {

// Schema-data lines are written only when the logger accepts these combined categories at Info, so
// each check costs one ShouldLog call when that logging is off.
constexpr logging::Categories kReceivedData = logging::Category::kReceive | logging::Category::kNet;
constexpr logging::Categories kSentData = logging::Category::kSend | logging::Category::kNet;

// Selects the JSON renderer: command payloads and snapshots are generic objects, while update
// payloads use the entity-component-update layout.
enum class Rendering { kGeneric, kComponentUpdate };

// "<label>: <compact JSON of the payload>", unless the payload does not parse.
void WriteSchemaDataLine(logging::Logger& logger, logging::Categories categories,
                         std::string_view label, PbioByteSpan payload, Rendering rendering) {
  // The payload is parsed again into its own arena only for logging; a payload that fails to parse
  // writes no line and reports nothing.
  OwnedPbioMessage<> parsed = CreateOwnedPbioMessage<>();
  if (!PbioParseMessage(parsed.Root(), payload)) return;
  usl::string json;
  if (rendering == Rendering::kGeneric) {
    GenericObjectToJsonString(parsed.Root(), json);
  } else {
    EntityComponentUpdateToJsonString(parsed.Root(), json);
  }
  usl::string line;
  // The 2 reserves room for the ": " separator, so building the line takes at most one allocation.
  line.reserve(label.size() + 2 + json.size());
  line.append(label).append(": ").append(json);
  logger.Write(categories, logging::Level::kInfo, line);
}

constexpr std::string_view kSnapshotLabel = "component snapshot schema data";
constexpr std::string_view kUpdateLabel = "component update schema data";
constexpr std::string_view kCommandLabel = "command request schema data";

// The payload of a command message's entity command request (or response),
// when it holds one.
template <class BeginCommand>
std::optional<PbioByteSpan> EntityRequestPayload(BeginCommand begin) {
  // Each accessor returns a (present, value) pair; any absent level along the path yields nullopt.
  // The template takes both the ToWorker and the FromWorker begin-command types.
  const auto [has_request, request] = begin.request();
  if (!has_request) return std::nullopt;
  const auto [has_entity, entity] = request.entity_command_request();
  if (!has_entity) return std::nullopt;
  return entity.payload();
}
template <class EndCommand>
std::optional<PbioByteSpan> EntityResponsePayload(EndCommand end) {
  const auto [has_response, response] = end.response();
  if (!has_response) return std::nullopt;
  const auto [has_entity, entity] = response.entity_command_response();
  if (!has_entity) return std::nullopt;
  return entity.payload();
}

// The payload of the first of these cases the message holds: add component,
// a component update (also in delegate and undelegate), an entity command
// request or response.
void LogReceivedSchemaData(logging::Logger& logger, ToWorker message) {
  // Returning before any parsing keeps the receive path free of JSON work unless Info schema-data
  // logging is on.
  if (!logger.ShouldLog(kReceivedData, logging::Level::kInfo)) [[likely]]
    return;
  // Assigned inside the conditions below; a begin_command without an entity request fails its
  // test, and the chain goes on to the end_command check.
  std::optional<PbioByteSpan> payload;
  if (message.has_add_component()) {
    WriteSchemaDataLine(logger, kReceivedData, kSnapshotLabel,
                        message.add_component().second.entity_state(), Rendering::kGeneric);
  } else if (message.has_delegate_component()) {
    WriteSchemaDataLine(logger, kReceivedData, kUpdateLabel,
                        message.delegate_component().second.entity_component_update(),
                        Rendering::kComponentUpdate);
  } else if (message.has_undelegate_component()) {
    WriteSchemaDataLine(logger, kReceivedData, kUpdateLabel,
                        message.undelegate_component().second.entity_component_update(),
                        Rendering::kComponentUpdate);
  } else if (message.has_component_update()) {
    WriteSchemaDataLine(logger, kReceivedData, kUpdateLabel,
                        message.component_update().second.entity_component_update(),
                        Rendering::kComponentUpdate);
  } else if (message.has_begin_command() &&
             (payload = EntityRequestPayload(message.begin_command().second))) {
    WriteSchemaDataLine(logger, kReceivedData, kCommandLabel, *payload, Rendering::kGeneric);
  } else if (message.has_end_command() &&
             (payload = EntityResponsePayload(message.end_command().second))) {
    WriteSchemaDataLine(logger, kReceivedData, kCommandLabel, *payload, Rendering::kGeneric);
  }
}

// The same for what the worker sends: a component update, else an entity
// command request, else an entity command response.
void LogSentSchemaData(logging::Logger& logger, FromWorker message) {
  // Unlike the receive side, a command payload is picked first and then written once at the end; a
  // message holding none of these cases writes nothing.
  if (!logger.ShouldLog(kSentData, logging::Level::kInfo)) [[likely]]
    return;
  std::optional<PbioByteSpan> payload;
  if (message.has_component_update()) {
    WriteSchemaDataLine(logger, kSentData, kUpdateLabel,
                        message.component_update().second.entity_component_update(),
                        Rendering::kComponentUpdate);
  } else if (message.has_begin_command()) {
    payload = EntityRequestPayload(message.begin_command().second);
  } else if (message.has_end_command()) {
    payload = EntityResponsePayload(message.end_command().second);
  }
  if (payload) WriteSchemaDataLine(logger, kSentData, kCommandLabel, *payload, Rendering::kGeneric);
}

// "shutting down with code <NAME>: <text>" under (NetStatus), at Info for a
// local shutdown and at Error otherwise. The text may carry a peer's words.
void LogShutdownLine(logging::Logger& logger, const shunt::TransportError& error) {
  // A LOCAL_SHUTDOWN is expected and logs at Info; any other code is an Error line, and nothing is
  // built when that level is filtered out.
  const logging::Categories category = logging::Category::kNetStatus;
  const logging::Level level = error.code == shunt::ErrorCode::LOCAL_SHUTDOWN
                                   ? logging::Level::kInfo
                                   : logging::Level::kError;
  if (!logger.ShouldLog(category, level)) return;
  std::string line = "shutting down with code ";
  line.append(shunt::ErrorCodeName(error.code)).append(": ");
  // Escaped because the message text can come from the peer.
  logging::AppendEscaped(line, error.message);
  logger.Write(category, level, line);
}

}  // namespace

// The modular stack's connection behind the seam. Its data and disconnect
// callbacks were given to the connection manager directly.
class NetworkLayer::ModularTransport : public NetworkTransport {
 public:
  // Owns the connection; destroying this transport releases it.
  explicit ModularTransport(shunt::Connection connection) : connection_(std::move(connection)) {}

  TransportSendResult Send(std::span<const std::uint8_t> bytes,
                           std::uint64_t routing_key) override {
    // A refused send shows as the connection's disconnect.
    connection_.Send(bytes, routing_key, /*blocking=*/true);
    // Always success: a failed send is reported through the disconnect callback, not through this
    // result.
    return {};
  }
  void Flush() override { connection_.Flush(); }
  void Shutdown() override { connection_.Shutdown(); }
  // True makes RecordFinalStatus wait for the disconnect event before it returns.
  bool ReportsDisconnect() const override { return true; }
  void CollectMetrics(MetricsSnapshot& snapshot) override { connection_.CollectMetrics(snapshot); }

  const shunt::InitialConfiguration* initial_configuration() const {
    return connection_.GetInitialConfiguration();
  }

 private:
  shunt::Connection connection_;
};

// The legacy client behind the seam. It reports no disconnect: its end shows
// as the error of the receive thread's next Recv.
class NetworkLayer::LegacyTransport : public NetworkTransport {
 public:
  explicit LegacyTransport(shunt::LegacyClient& client) : client_(client) {}

  TransportSendResult Send(std::span<const std::uint8_t> bytes,
                           std::uint64_t routing_key) override {
    return client_.Send(bytes.data(), bytes.size(), routing_key);
  }
  // The legacy transports write each message as it is sent.
  void Flush() override {}
  void Shutdown() override { client_.Shutdown(); }
  // False, so RecordFinalStatus never waits on the disconnect event for this stack.
  bool ReportsDisconnect() const override { return false; }
  void CollectMetrics(MetricsSnapshot& snapshot) override {
    // The legacy client's snapshot is merged into the caller's, so earlier contents of `snapshot`
    // are kept.
    MergeMetricsSnapshots(snapshot, client_.GetMetrics());
  }

 private:
  shunt::LegacyClient& client_;
};

// A default logger is created so `*logger_` is valid even before a connect replaces it.
NetworkLayer::NetworkLayer(std::span<MetricInstance> metrics, std::uint32_t send_queue_capacity,
                           std::uint32_t receive_queue_capacity)
    : logger_(usl::MakeShared<logging::Logger>()),
      send_fill_rate_(
          &ResolveMetric(metrics, metric_handles::queue_fill::connection_send_queue_fill_rate)),
      receive_fill_rate_(
          &ResolveMetric(metrics, metric_handles::queue_fill::connection_receive_queue_fill_rate)),
      send_queue_(send_queue_capacity),
      recv_queue_(receive_queue_capacity) {
  // The two fill rates above are resolved once here and updated on every Send and every queued
  // received item.
  EnableMetricGroup(metrics, metric_groups::queue_fill);
}

NetworkLayer::~NetworkLayer() {
  // Records LOCAL_SHUTDOWN unless an earlier status is there, and joins the send and receive
  // threads before the manager goes.
  ShutdownLocally();
  // The manager's threads call into this layer; they are gone after this.
  manager_.reset();
}

shunt::ConnectionManagerSettings NetworkLayer::ModularManagerSettings(bool tcp) {
  shunt::ConnectionManagerSettings settings;
  settings.thread_affinity_mask = 0;
  // Exactly one of the UDP and TCP thread counts is 1: a TCP request gives 0 UDP threads and 1 TCP
  // thread, otherwise the reverse.
  settings.udp_thread_count = tcp ? 0 : 1;
  settings.udp_max_wait_ms = 1;
  settings.tcp_thread_count = tcp ? 1 : 0;
  settings.tcp_max_wait_ms = 1;
  settings.single_network_thread = false;
  settings.inline_callbacks = false;
  settings.external_task_runner = false;
  settings.busy_poll = false;
  settings.shard_queue_capacity = 1024;
  settings.bind_host = "0.0.0.0";
  settings.bind_port = 0;
  settings.udp_send_buffer_size = 0;
  settings.udp_receive_buffer_size = 0;
  settings.shutdown_timeout_ms = 5000;
  return settings;
}

NetworkLayer::ConnectResult NetworkLayer::ConnectModular(
    std::string_view host, std::uint16_t port,
    const shunt::connection::ConnectParameters& parameters,
    std::shared_ptr<logging::Logger> logger, const shunt::ProtocolLogParameters& log_parameters) {
  logger_ = std::move(logger);
  auto created = shunt::ConnectionManager::Create(
      ModularManagerSettings(parameters.requested_settings.tcp_settings.has_value()), logger_);
  // Manager creation failed: nothing is stored in manager_, and the error goes back unchanged.
  if (!created) return std::move(created).Error();
  manager_.emplace(std::move(created).Value());

  shunt::detail::MessageCallbacks callbacks;
  // Both callbacks capture `this`; they run on the manager's threads, which the destructor stops
  // by resetting manager_ before the layer's members go.
  callbacks.on_message = [this](shunt::detail::MessageBytes&& bytes) {
    DeliverReceived(std::move(bytes));
  };
  callbacks.on_disconnected = [this](const shunt::TransportError& reason) {
    DeliverDisconnect(reason);
  };
  shunt::PendingConnection pending =
      manager_->Connect(host, port, parameters, logger_, std::move(callbacks), log_parameters);

  // The outcome arrives on the runtime's dispatcher thread (or on this one
  // when resolution fails). A connection is adopted there, before the same
  // thread can deliver its first message or its disconnect.
  std::optional<shunt::TransportError> failure;
  const shunt::InitialConfiguration* configuration = nullptr;
  concurrency::Event done;
  // Runs on whichever thread reports the outcome; the locals captured by reference stay valid
  // because done.Wait below blocks until done.Set.
  pending.SetCallback([&](Result<shunt::Connection, shunt::ErrorCode> result) {
    if (result) {
      auto transport = usl::MakeUnique<ModularTransport>(std::move(result).Value());
      // The pointer is read before the transport moves into Adopt; moving the unique pointer does
      // not move the connection, so it stays valid while transport_ holds it.
      configuration = transport->initial_configuration();
      Adopt(std::move(transport));
    } else {
      failure = std::move(result).Error();
    }
    done.Set();
  });
  done.Wait();
  // On failure the manager created above is kept until the layer is destroyed.
  if (failure) return std::move(*failure);

  WorkerConfiguration worker;
  if (configuration != nullptr) {
    worker.worker_entity_id = configuration->worker_entity_id;
    worker.worker_id = configuration->worker_id;
    worker.attributes.assign(configuration->worker_layer.begin(),
                             configuration->worker_layer.end());
    for (const auto& [name, value] : configuration->worker_flags) {
      worker.worker_flags.insert_or_assign(name, value);
    }
  }
  // The worker's own attribute is always appended after the runtime's layer attributes; for worker
  // id "w1" it is "workerId:w1".
  usl::string own_attribute = "workerId:";
  own_attribute.append(worker.worker_id);
  worker.attributes.push_back(std::move(own_attribute));
  return worker;
}

NetworkLayer::ConnectResult NetworkLayer::ConnectLegacy(std::string_view host, std::uint16_t port,
                                                      const shunt::LegacyClientConfig& config,
                                                      const Deadline& deadline,
                                                      std::shared_ptr<logging::Logger> logger) {
  logger_ = std::move(logger);
  // The client is kept even when Connect fails, so GetTransportMetrics still reports its metrics.
  legacy_client_ = usl::MakeUnique<shunt::LegacyClient>(logger_);
  shunt::legacy::BytesResult first =
      legacy_client_->Connect(config, host, port, deadline.RemainingMs());
  if (!first) return std::move(first).Error();
  // The first message is taken here for the configuration; the receive thread started later reads
  // only what follows it.
  ConnectResult configuration = ParseLegacyInitialConfiguration(first.Value());
  // Only a parsed configuration installs the transport and sets the running flag; a parse failure
  // leaves the layer stopped.
  if (configuration) Adopt(usl::MakeUnique<LegacyTransport>(*legacy_client_));
  return configuration;
}

NetworkLayer::ConnectResult NetworkLayer::ParseLegacyInitialConfiguration(
    std::span<const std::uint8_t> bytes) {
  OwnedPbioMessage<ToWorker> message = CreateOwnedPbioMessage<ToWorker>();
  // A parse failure yields a default pair whose `present` is false, so both a bad payload and a
  // message without a configuration update lead to the one PAYLOAD error below.
  const auto [present, update] = [&] {
    if (!PbioParseMessage(message.Root(), PbioByteSpan(bytes.data(), bytes.size()))) {
      return std::pair<bool, pbio_temporary::solvenmark::protocol::ConfigurationUpdate>{};
    }
    return message.Root().configuration_update();
  }();
  if (!present) {
    return shunt::TransportError(shunt::ErrorCode::PAYLOAD,
                                 "failed to parse initial configuration received on client");
  }
  WorkerConfiguration worker;
  worker.worker_id = update.worker_id();
  const std::uint32_t flag_count = update.worker_flag_size();
  for (std::uint32_t i = 0; i < flag_count; ++i) {
    const auto flag = update.worker_flag(i);
    // insert_or_assign lets a later flag of the same name replace an earlier one.
    worker.worker_flags.insert_or_assign(usl::string(flag.name()), usl::string(flag.value()));
  }
  if (const auto [has_attributes, attributes] = update.attribute_set(); has_attributes) {
    const std::uint32_t count = attributes.attribute_size();
    worker.attributes.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) worker.attributes.emplace_back(attributes.attribute(i));
  }
  return worker;
}

void NetworkLayer::AttachTransport(usl::UniquePtr<NetworkTransport> transport,
                                   std::shared_ptr<logging::Logger> logger) {
  logger_ = std::move(logger);
  Adopt(std::move(transport));
}

void NetworkLayer::Adopt(usl::UniquePtr<NetworkTransport> transport) {
  transport_ = std::move(transport);
  // Checked under the lock RecordFinalStatus takes, so a final status recorded first (for example
  // an early disconnect) keeps the layer stopped and cannot slip in between the check and the
  // store.
  std::lock_guard<std::mutex> lock(status_mutex_);
  if (!status_.final_error) running_.store(true, std::memory_order_release);
}

void NetworkLayer::StartThreads(const Worker_ThreadAffinityParameters& affinity) {
  // A failed connect or an earlier final status leaves running_ false, and no threads start.
  if (!running_.load(std::memory_order_acquire)) return;
  if (transport_ == nullptr) {
    RecordFinalStatus({shunt::ErrorCode::LOCAL_SHUTDOWN, "login flow failed"});
    return;
  }
  send_thread_ = detail::ThreadAffinityThunk(affinity.send_threads_affinity_mask,
                                             [this] { RunSendThread(); });
  // Only the legacy client needs a reading thread; the modular stack and attached transports
  // deliver through the sink callbacks on their own threads.
  if (legacy_client_ != nullptr) {
    receive_thread_ = detail::ThreadAffinityThunk(affinity.receive_threads_affinity_mask,
                                                  [this] { RunReceiveThread(); });
  }
}

void NetworkLayer::RunReceiveThread() {
  while (running_.load(std::memory_order_acquire)) {
    RecvQueueItem item;
    {
      // The client's own line for the message and the schema-data line reach
      // the sinks together.
      logging::LogBatchScope batch(*logger_);
      shunt::legacy::BytesResult received = legacy_client_->Recv();
      if (!received) {
        // A Recv error, including the one after Shutdown closes the client, ends this thread and
        // becomes the final status unless one came first.
        RecordFinalStatus(received.Error());
        return;
      }
      const shunt::legacy::ByteVector& bytes = received.Value();
      item = ParseReceived(TransportMessageBytes(bytes.begin(), bytes.end()));
    }
    // Outside the batch scope, so waiting for room in a full receive queue does not keep the batch
    // open.
    QueueReceived(std::move(item));
  }
}

void NetworkLayer::RunSendThread() {
  // Reused for every message: the serialized bytes of one message at a time.
  PbioByteVector buffer;
  SendQueueItem item;
  // After a final status the flag is false, so the loop stops even when messages remain queued;
  // they are freed with the queue.
  while (running_.load(std::memory_order_acquire)) {
    if (!send_queue_.Dequeue(item)) break;  // closed and empty
    if (std::holds_alternative<FlushToken>(item)) {
      // A flush marker flushes only what the transport was given before it, because items leave
      // the queue in order.
      transport_->Flush();
      continue;
    }
    usl::UniquePtr<OutgoingMessage> message = std::move(std::get<0>(item));
    SendMessage(*message, buffer);
    // The reset is explicit, so the message and its free callbacks go on the send thread right
    // after sending, before the next Dequeue.
    message.reset();  // the user's free callbacks run here
  }
}

void NetworkLayer::SendMessage(OutgoingMessage& message, PbioByteVector& buffer) {
  const std::int64_t entity_id = message.GetEntityId();
  // Component updates write their bytes into the buffer without building
  // the protocol message first; the bytes and the log lines are the same.
  DirectEncoding direct = message.EncodeInto(buffer);
  std::optional<FromWorkerMessage> serialized;
  // Only messages that cannot encode directly are built as protocol messages; a build failure is
  // turned into kFailed so one check below covers both paths.
  if (direct.outcome == DirectEncoding::Outcome::kNotDirect) {
    Result<FromWorkerMessage> built = message.Serialize();
    if (!built) {
      direct.outcome = DirectEncoding::Outcome::kFailed;
      direct.error = built.Error().message;
    } else {
      serialized.emplace(std::move(built).Value());
    }
  }
  if (direct.outcome == DirectEncoding::Outcome::kFailed) {
    RecordFinalStatus({shunt::ErrorCode::INVALID_ARGUMENT, direct.error});
    return;
  }
  // Groups the schema-data line with any lines the transport writes for this send.
  logging::LogBatchScope batch(*logger_);
  if (serialized) {
    const FromWorker root = serialized->Root();
    LogSentSchemaData(*logger_, root);
    if (Result<> encoded = PbioSerializeMessageInto(root, buffer); !encoded) {
      RecordFinalStatus({shunt::ErrorCode::PAYLOAD, encoded.Error().message});
      return;
    }
  } else if (logger_->ShouldLog(kSentData, logging::Level::kInfo)) [[unlikely]] {
    WriteSchemaDataLine(*logger_, kSentData, kUpdateLabel, direct.update_payload,
                        Rendering::kComponentUpdate);
  }
  TransportSendResult sent =
      transport_->Send({buffer.data(), buffer.size()}, static_cast<std::uint64_t>(entity_id));
  if (!sent) RecordFinalStatus(sent.Error());
}

void NetworkLayer::Send(usl::UniquePtr<OutgoingMessage> message) {
  // Not queued (closed and full): the item, with the message, dies in here.
  send_queue_.Enqueue(SendQueueItem(std::in_place_index<0>, std::move(message)));
  // The fill rate counts each call to Send.
  send_fill_rate_->Add(1);
}

void NetworkLayer::Flush() { send_queue_.Enqueue(SendQueueItem(FlushToken{})); }

std::optional<NetworkLayer::RecvQueueItem> NetworkLayer::ReceiveNext() {
  RecvQueueItem item;
  // False from Dequeue means the queue was shut down and is empty, so the pipeline's dispatch
  // thread sees nullopt and ends.
  if (!recv_queue_.Dequeue(item)) return std::nullopt;
  return item;
}

NetworkLayer::RecvQueueItem NetworkLayer::ParseReceived(TransportMessageBytes&& bytes) {
  RecvQueueItem item;
  // The bytes move into the item before parsing, so the parsed message refers to the item's own
  // storage.
  item.bytes = std::move(bytes);
  item.message = CreateOwnedPbioMessage<ToWorker>();
  item.parse_result =
      PbioParseMessage(item.message.Root(), PbioByteSpan(item.bytes.data(), item.bytes.size()));
  // Logged even when the parse failed, from whatever part was decoded before the fault.
  LogReceivedSchemaData(*logger_, item.message.Root());
  return item;
}

void NetworkLayer::QueueReceived(RecvQueueItem&& item) {
  // Waits while the pipeline is behind; not queued (closed and full): dropped.
  recv_queue_.Enqueue(std::move(item));
  // Counted after Enqueue returns, even when a closed queue dropped the item.
  receive_fill_rate_->Add(1);
}

void NetworkLayer::DeliverReceived(TransportMessageBytes&& bytes) {
  QueueReceived(ParseReceived(std::move(bytes)));
}

void NetworkLayer::DeliverDisconnect(const shunt::TransportError& reason) {
  // Set before RecordFinalStatus, so the Wait there returns at once when the modular stack reports
  // its own disconnect on this thread.
  disconnect_event_.Set();
  RecordFinalStatus(reason);
}

NetworkLayer::Status NetworkLayer::GetStatus() const {
  // While running, the default status (connected, no error) is returned without taking the lock.
  if (running_.load(std::memory_order_acquire)) return Status{};
  std::lock_guard<std::mutex> lock(status_mutex_);
  return status_;
}

void NetworkLayer::RecordFinalStatus(const shunt::TransportError& error) {
  {
    std::lock_guard<std::mutex> lock(status_mutex_);
    // Only the first error is kept and logged; later calls still close the queues and shut the
    // transport down again.
    if (!status_.final_error) {
      status_.connected = false;
      status_.final_error = error;
      // Cleared under the lock that Adopt checks, so a transport adopted afterwards does not set
      // the layer running again.
      running_.store(false, std::memory_order_release);
      LogShutdownLine(*logger_, error);
    }
  }
  send_queue_.Shutdown();
  recv_queue_.Shutdown();
  if (transport_ != nullptr) {
    transport_->Shutdown();
    // For the modular stack this waits until the disconnect callback has run, so no message can be
    // delivered after this returns.
    if (transport_->ReportsDisconnect()) disconnect_event_.Wait();
  }
}

void NetworkLayer::Shutdown(shunt::ErrorCode code, std::string_view text) {
  RecordFinalStatus({code, text});
  // Serializes the joins, since Shutdown may run on two threads at once, and std::thread::join may
  // not run concurrently on one thread object.
  std::lock_guard<std::mutex> lock(join_mutex_);
  if (send_thread_.joinable()) send_thread_.join();
  if (receive_thread_.joinable()) receive_thread_.join();
}

void NetworkLayer::ShutdownLocally() {
  Shutdown(shunt::ErrorCode::LOCAL_SHUTDOWN, "connection shut down locally");
}

MetricsSnapshot NetworkLayer::GetTransportMetrics() {
  // The legacy client comes first, even when its connect failed and no transport was installed.
  if (legacy_client_ != nullptr) return legacy_client_->GetMetrics();
  MetricsSnapshot snapshot;
  if (transport_ == nullptr) return snapshot;
  if (manager_) {
    // The manager's metrics and the connection's own are collected into separate snapshots and
    // then merged.
    manager_->CollectMetrics(snapshot);
    MetricsSnapshot own;
    transport_->CollectMetrics(own);
    MergeMetricsSnapshots(snapshot, own);
  } else {
    transport_->CollectMetrics(snapshot);
  }
  return snapshot;
}
