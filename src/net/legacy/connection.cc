/*
 * Runs a worker's legacy connection to a bridge: it passes ToWorker messages up after
 * delta-decoding, delta-encodes outgoing FromWorker messages, and moves to a new bridge when told
 * to. Each Instance pairs a transport with its egress and ingress diff caches. current_ serves
 * reads, and next_, once a migration has stored it, takes sends. HandleChangeBridge starts
 * RunMigration on its own thread; that thread connects a fresh transport, stores it as next_, and
 * sends a last-message marker on every stream of the old transport. Recv then swaps next_ into
 * current_ once markers from all old streams have arrived. mutex_ guards the instance slots and
 * the migration state, and is always taken before an instance mutex.
 */
#include "net/legacy/connection.h"

#include <chrono>
#include <utility>

#include "foundation/clock.h"
#include "foundation/thread.h"
#include "logging/escape.h"
#include "net/core/resolve.h"
#include "net/legacy/log_net_status.h"
#include "protocol/messages.h"
#include "schema/diff_format.h"
#include "schema/pbio_message.h"

namespace shunt::legacy {

namespace proto = pbio_temporary::solvenmark::protocol;

namespace {

constexpr auto kNet = logging::Category::kNet;
const logging::Categories kIncoming = logging::Category::kReceive | kNet;
const logging::Categories kOutgoing = logging::Category::kSend | kNet;

TransportError Payload(std::string_view message) {
  return TransportError(ErrorCode::PAYLOAD, message);
}

TransportError PayloadWithContext(std::string_view context, std::string_view message) {
  return TransportError::WithContext(ErrorCode::PAYLOAD, message, context);
}

PbioCheckedByteSpan Span(const ByteVector& bytes) {
  return PbioCheckedByteSpan(bytes.data(), bytes.size());
}

// The protocol log of a message on its way to the worker: channel_id
// cleared, as compact JSON.
void LogToWorker(logging::Logger& logger, logging::Level level, proto::ToWorker message) {
  // Returns before any JSON is built when the level is off, so the conversion cost is paid only
  // for messages that are written.
  if (!logger.ShouldLog(kIncoming, level)) return;
  message.clear_channel_id();
  usl::string text;
  logger.Write(kIncoming, level, ToWorkerToJsonString(message, text));
}

void LogToWorkerBytes(logging::Logger& logger, logging::Level level, const ByteVector& bytes) {
  if (!logger.ShouldLog(kIncoming, level)) return;
  // The parse result is dropped, and logging proceeds whether or not parsing succeeded.
  auto message = CreateOwnedPbioMessage<proto::ToWorker>();
  (void)PbioParseMessage(message.Root(), Span(bytes));
  LogToWorker(logger, level, message.Root());
}

void LogFromWorker(logging::Logger& logger, logging::Level level, proto::FromWorker message) {
  if (!logger.ShouldLog(kOutgoing, level)) return;
  usl::string text;
  logger.Write(kOutgoing, level, FromWorkerToJsonString(message, text));
}

void LogFromWorkerBytes(logging::Logger& logger, logging::Level level, const ByteVector& bytes) {
  if (!logger.ShouldLog(kOutgoing, level)) return;
  auto message = CreateOwnedPbioMessage<proto::FromWorker>();
  (void)PbioParseMessage(message.Root(), Span(bytes));
  LogFromWorker(logger, level, message.Root());
}

// The FromWorker that tells the old bridge on one stream that nothing more
// follows; made once per process.
const ByteVector& LastMessageToOldBridge() {
  // Built on first use and shared by every migration. A serialization failure leaves it as an
  // empty vector.
  static const ByteVector bytes = [] {
    auto message = CreateOwnedPbioMessage<proto::FromWorker>();
    message.Root().mutable_last_msg_to_old_bridge();
    Result<PbioByteVector> serialized = PbioSerializeMessage(message.Root());
    return serialized ? std::move(serialized).Value() : ByteVector();
  }();
  return bytes;
}

}  // namespace

Result<DeltaEncodingSettings, ErrorCode> ParseInitialConfiguration(const ByteVector& bytes) {
  auto message = CreateOwnedPbioMessage<proto::ToWorker>();
  // Fails with PAYLOAD both when the bytes don't parse and when the message has no configuration
  // update.
  if (!PbioParseMessage(message.Root(), Span(bytes))) {
    return Payload("couldn't parse ToWorker message");
  }
  auto [present, configuration] = message.Root().configuration_update();
  if (!present) return Payload("missing configuration update");
  DeltaEncodingSettings settings;
  // Example: a default of 0 gives NOT_DELTA_ENCODED to every component without its own entry. A
  // map entry for component 7 then overrides that default for 7 only.
  const std::int32_t default_number = configuration.component_diff_default();
  settings.default_setting = default_number == 0 ? DiffFormat::NOT_DELTA_ENCODED
                                                 : diff::ToDiffFormat(default_number);
  for (const auto& [component_id, number] : configuration.component_diff_settings_map()) {
    settings.component_settings[component_id] = diff::ToDiffFormat(number);
  }
  return settings;
}

// Instance ---------------------------------------------------------------

Connection::Instance::Instance(TransportPointer transport_in, std::span<MetricInstance> metrics)
    : transport(std::move(transport_in)),
      egress(diff::DiffCache::Direction::kEgress, metrics),
      ingress(diff::DiffCache::Direction::kIngress, metrics) {}

ConnectionResult Connection::Instance::ApplyDiffSettings(const DeltaEncodingSettings& settings) {
  // Egress is configured first, then ingress. The first failure stops the loop, so ingress is left
  // untouched when egress fails.
  for (diff::DiffCache* cache : {&egress, &ingress}) {
    if (Result<> applied = cache->ApplyDiffSettings(settings); !applied) {
      return PayloadWithContext("error applying component diff settings", applied.Error().message);
    }
  }
  return {};
}

// Connection -------------------------------------------------------------

Connection::Connection(const ConnectionSettings& settings, std::shared_ptr<logging::Logger> logger,
                       std::span<MetricInstance> metrics, TransportFactory factory)
    : use_external_ip_(settings.use_external_ip),
      connect_timeout_millis_(settings.connect_timeout_millis),
      masks_(settings.masks),
      logger_(std::move(logger)),
      metrics_(metrics),
      factory_(std::move(factory)) {
  // The replay log exists only when enabled, so every later use tests replay_ first.
  if (settings.replay_log.enabled()) replay_.emplace(settings.replay_log);
  // With no metric instances, both byte counters stay unresolved, and the send and receive helpers
  // skip counting.
  if (!metrics_.empty()) {
    EnableMetricGroup(metrics_, metric_groups::legacy_connection);
    egress_bytes_ =
        ResolveMetric(metrics_, metric_handles::legacy_connection::connection_egress_bytes);
    ingress_bytes_ =
        ResolveMetric(metrics_, metric_handles::legacy_connection::connection_ingress_bytes);
  }
  // The first transport is made here rather than in Connect. migration_done_ starts set because no
  // migration is pending.
  current_ = MakeInstance(factory_());
  migration_done_.Set();
}

Connection::~Connection() {
  // Shutdown unblocks the transports. Setting migration_done_ wakes a migration thread waiting for
  // the swap, so the join that follows can return.
  Shutdown();
  migration_done_.Set();
  if (migration_thread_ && migration_thread_->joinable()) migration_thread_->join();
  next_.reset();
  current_.reset();
}

TransportError Connection::Fail(TransportError error) {
  // Every error passed through here is logged as a net status before it is returned.
  return LogNetStatusError(*logger_, std::move(error));
}

Connection::InstancePointer Connection::MakeInstance(TransportPointer transport) {
  // Instances are shared pointers so that Send and RunMigration can keep one alive while current_
  // and next_ are swapped under them.
  return std::allocate_shared<Instance>(usl::allocator<Instance>{}, std::move(transport), metrics_);
}

transport::ReceiveResult Connection::ReceiveFromTransport(transport::Transport& transport) {
  transport::ReceiveResult received = transport.Receive();
  if (received) {
    const ByteVector& data = received.Value().data;
    // Only successful reads are counted and replay-logged, and counting happens only when the
    // metric was resolved.
    if (ingress_bytes_.counter != nullptr) ingress_bytes_.Add(data.size());
    if (replay_) replay_->LogReceived(data, false);
  }
  return received;
}

transport::TransportResult Connection::SendOnTransport(transport::Transport& transport,
                                                       const std::uint8_t* data,
                                                       std::size_t length, std::uint64_t channel) {
  // Counted before the send, whether or not the send then succeeds.
  if (egress_bytes_.counter != nullptr) egress_bytes_.Add(length);
  if (replay_) replay_->LogSent(std::span<const unsigned char>(data, length), channel, true);
  return transport.Send(data, length, static_cast<std::size_t>(channel));
}

ConnectionResult Connection::FinalStatus() {
  // FailMigration writes final_status_ under mutex_, so it is read under the same lock.
  std::lock_guard lock(mutex_);
  return final_status_;
}

ConnectionResult Connection::Connect(const netcore::Address& address, std::uint64_t timeout_ms) {
  LogNetStatusInfo(*logger_, NetText("legacy client connecting to ", address.ToString()));
  // Connects only the first instance's transport. Each migration connects its own transport in
  // RunMigration.
  if (transport::TransportResult connected = current_->transport->Connect(address, timeout_ms);
      !connected) {
    return connected;
  }
  LogNetStatusInfo(*logger_, "client established connection");
  return {};
}

BytesResult Connection::WaitForWorkerInitialConfiguration(const std::uint8_t* token,
                                                          std::size_t token_length,
                                                          std::uint64_t timeout_ms) {
  // Shared between this thread and the watchdog. Whichever side finishes first sets done.
  struct Completion {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  } completion;
  // Clamped to Deadline::kMaxTimeoutMs. With a wait of 0, the watchdog does not wait at all and
  // shuts the connection down at once.
  const std::uint64_t wait_ms = std::min(timeout_ms, Deadline::kMaxTimeoutMs);
  std::thread watchdog = detail::ThreadAffinityThunk(masks_.third, [this, &completion, wait_ms] {
    std::unique_lock lock(completion.mutex);
    if (wait_ms != 0) {
      completion.changed.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                  [&] { return completion.done; });
    }
    // If the read has already finished, done is true and the watchdog returns without shutting
    // anything down.
    if (std::exchange(completion.done, true)) return;
    completion.changed.notify_all();
    lock.unlock();
    // Shutting the connection down is how the watchdog ends the Receive still blocked on the other
    // thread.
    Shutdown();
  });

  transport::ReceiveResult read = ReceiveFromTransport(*current_->transport);
  bool fired = false;
  {
    std::lock_guard lock(completion.mutex);
    // fired is true when the watchdog set done first, meaning time ran out. The read result is
    // then discarded and TIMEOUT is returned instead.
    fired = std::exchange(completion.done, true);
    completion.changed.notify_all();
  }
  // Joined before returning, because the watchdog refers to completion, which lives on this stack.
  watchdog.join();
  if (fired) {
    Shutdown();
    return Fail(TransportError(ErrorCode::TIMEOUT, "timeout while waiting for initial configuration"));
  }
  if (!read) return std::move(read).Error();
  ByteVector bytes = std::move(read).Value().data;
  LogToWorkerBytes(*logger_, logging::Level::kInfo, bytes);

  Result<DeltaEncodingSettings, ErrorCode> settings = ParseInitialConfiguration(bytes);
  if (!settings) {
    Shutdown();
    return Fail(std::move(settings).Error());
  }
  {
    std::lock_guard lock(mutex_);
    delta_settings_ = settings.Value();
  }
  if (ConnectionResult applied = current_->ApplyDiffSettings(settings.Value()); !applied) {
    return Fail(std::move(applied).Error());
  }

  auto ready = CreateOwnedPbioMessage<proto::FromWorker>();
  auto worker_ready = ready.Root().mutable_worker_ready();
  // Without a token, worker-ready carries no session field.
  if (token != nullptr) {
    worker_ready.mutable_session().set_token(PbioByteSpan(token, token_length));
  }
  Result<PbioByteVector> serialized = PbioSerializeMessage(ready.Root());
  if (!serialized) {
    return Fail(PayloadWithContext("failed to serialize worker ready message",
                                   serialized.Error().message));
  }
  LogFromWorker(*logger_, logging::Level::kDebug, ready.Root());
  const PbioByteVector& ready_bytes = serialized.Value();
  // A worker-ready that never left would leave the runtime without a worker
  // that believes itself connected.
  if (transport::TransportResult written =
          SendOnTransport(*current_->transport, ready_bytes.data(), ready_bytes.size(), 0);
      !written) {
    Shutdown();
    return std::move(written).Error();
  }
  // The raw configuration bytes, which Connect hands back to its caller.
  return bytes;
}

BytesResult Connection::Recv() {
  // Only FailMigration sets shut_down_. Once it is set, the migration's error kept in
  // final_status_ is reported instead of a transport error.
  if (shut_down_.load()) return FinalStatus().Error();
  for (;;) {
    logging::LogBatchScope batch(*logger_);
    transport::ReceiveResult read = ReceiveFromTransport(*current_->transport);
    // Checked again after the read. A migration failure that shut the transport down during the
    // read reports its own cause rather than the read error.
    if (shut_down_.load()) return FinalStatus().Error();
    if (!read) {
      Shutdown();
      return std::move(read).Error();
    }
    Incoming processed = ProcessIncoming(std::move(read).Value().data);
    if (!processed) {
      Shutdown();
      return std::move(processed).Error();
    }
    // An empty optional means the message was internal, a bridge change or an old-bridge marker,
    // and is not passed on, so the loop reads again.
    if (processed.Value()) return std::move(*processed.Value());
  }
}

Connection::Incoming Connection::ProcessIncoming(ByteVector bytes) {
  auto owned = CreateOwnedPbioMessage<proto::ToWorker>();
  proto::ToWorker message = owned.Root();
  if (Result<> parsed = PbioParseMessage(message, Span(bytes)); !parsed) {
    return Fail(PayloadWithContext("failed to parse incoming message", parsed.Error().message));
  }
  // Several of the message's cases may be present at once: each is tested
  // on its own.
  if (auto [present, change] = message.change_bridge(); present) {
    // A bridge change ends processing of this message, so nothing from it reaches the worker.
    LogToWorker(*logger_, logging::Level::kDebug, message);
    if (ConnectionResult started =
            HandleChangeBridge(change.external_host(), change.internal_host(), change.port());
        !started) {
      return std::move(started).Error();
    }
    return std::optional<ByteVector>();
  }
  if (message.has_last_msg_from_old_bridge()) {
    LogToWorker(*logger_, logging::Level::kDebug, message);
    return HandleLastMessageFromOldBridge();
  }
  diff::DiffCache& ingress = current_->ingress;
  // A removal is applied to the ingress cache before any update in the same message is decoded.
  if (auto [present, remove] = message.remove_entity(); present) {
    ingress.RemoveEntity(remove.entity_id());
  }
  auto [has_update, update] = message.component_update();
  if (has_update) {
    const std::uint32_t component_id = update.component_id();
    // A delta-encoded component is decoded in place and reserialized, so the worker gets the full
    // update instead of the received bytes.
    if (ingress.IsDeltaEncoded(component_id)) {
      if (Result<> decoded = ingress.DecodeComponentUpdate(update); !decoded) {
        return Fail(PayloadWithContext("error delta-decoding incoming update",
                                       decoded.Error().message));
      }
      Result<PbioByteVector> serialized = PbioSerializeMessage(message);
      if (!serialized) {
        return Fail(PayloadWithContext("failed to serialize delta-decoded message",
                                       serialized.Error().message));
      }
      LogToWorker(*logger_, logging::Level::kInfo, message);
      return std::optional<ByteVector>(std::move(serialized).Value());
    }
    // A component that is not delta-encoded must carry no field diffs. Any diff makes the whole
    // message an error that shuts the connection down.
    if (update.field_diffs_size() != 0) {
      return Fail(Payload(NetText("received delta-encoded update for component ID ", component_id,
                                  " that should not be encoded")));
    }
  }
  LogToWorker(*logger_, logging::Level::kInfo, message);
  // Otherwise the received bytes are passed on unchanged.
  return std::optional<ByteVector>(std::move(bytes));
}

Connection::Incoming Connection::HandleLastMessageFromOldBridge() {
  std::unique_lock lock(mutex_);
  // A marker is valid only while a migration is running.
  if (!migration_) return Fail(Payload("received unexpected last message from old bridge"));
  // One marker arrives per old stream. With 4 streams, the first three return empty and only the
  // fourth goes on to the swap.
  if (++migration_->last_messages_received < current_->transport->StreamCount()) {
    return std::optional<ByteVector>();
  }
  // The old bridge may finish before the new one is connected: wait for the
  // migration to store it (or to fail, or the connection to shut down).
  next_stored_.wait(lock, [this] { return next_ != nullptr || !migration_ || shutdown_called_; });
  if (next_ != nullptr) {
    // Setting migration_done_ lets RunMigration's final wait return. From here on, current_ holds
    // the new instance for both reads and sends.
    migration_done_.Set();
    current_ = std::move(next_);
    next_.reset();
    migration_.reset();
  }
  // Otherwise the next read reports the failed migration or the shutdown.
  return std::optional<ByteVector>();
}

ConnectionResult Connection::Send(const std::uint8_t* data, std::size_t length,
                                  std::uint64_t channel) {
  if (shut_down_.load()) return FinalStatus();
  // The target is chosen under mutex_, and its instance mutex is taken before mutex_ is released.
  // This means RunMigration cannot start sending markers on the old transport while this send
  // still uses it.
  InstancePointer target;
  std::unique_lock<std::mutex> instance_lock;
  {
    std::lock_guard lock(mutex_);
    // Once next_ is stored, new messages go to the new bridge while the old one receives its
    // markers.
    target = next_ != nullptr ? next_ : current_;
    instance_lock = std::unique_lock(target->mutex);
  }
  logging::LogBatchScope batch(*logger_);
  const ByteVector* prepared = nullptr;
  ByteVector encoded;
  TransportError failure;
  bool failed = false;
  {
    auto owned = CreateOwnedPbioMessage<proto::FromWorker>();
    proto::FromWorker message = owned.Root();
    Result<> parsed = PbioParseMessage(message, PbioCheckedByteSpan(data, length));
    if (parsed) LogFromWorker(*logger_, logging::Level::kInfo, message);
    if (!parsed) {
      failure = Fail(PayloadWithContext("failed to parse outgoing message", parsed.Error().message));
      failed = true;
    } else if (message.has_worker_ready() || message.has_last_msg_to_old_bridge()) {
      // Only the connection itself sends worker_ready and last_msg_to_old_bridge, so a caller's
      // message carrying either is refused.
      failure = Fail(Payload("outgoing message uses reserved internal field ID"));
      failed = true;
    } else if (!target->egress.EncodesAny()) {
      // Sent as it came.
    } else if (auto [present, update] = message.component_update();
               present && target->egress.IsDeltaEncoded(update.component_id())) {
      // Encoding updates the egress cache. A failure here shuts the whole connection down.
      if (Result<> done = target->egress.EncodeComponentUpdate(update); !done) {
        failure = Fail(PayloadWithContext("error delta-encoding outgoing update", done.Error().message));
        failed = true;
      } else if (Result<PbioByteVector> serialized = PbioSerializeMessage(message); !serialized) {
        failure = Fail(PayloadWithContext("failed to serialize delta-encoded message",
                                          serialized.Error().message));
        failed = true;
      } else {
        encoded = std::move(serialized).Value();
        prepared = &encoded;
        LogFromWorker(*logger_, logging::Level::kDebug, message);
      }
    }
  }
  if (failed) {
    // The instance goes first: a migration may hold the connection mutex
    // while it waits for this instance's mutex, and Shutdown needs the
    // connection mutex.
    instance_lock.unlock();
    target.reset();
    Shutdown();
    return failure;
  }
  // prepared points at re-encoded bytes only for a delta-encoded update; otherwise the caller's
  // bytes go out. The instance mutex stays held through the transport send.
  if (prepared != nullptr) {
    return SendOnTransport(*target->transport, prepared->data(), prepared->size(), channel);
  }
  return SendOnTransport(*target->transport, data, length, channel);
}

void Connection::Shutdown() {
  LogNetStatusInfo(*logger_, "shutting down connection");
  {
    std::lock_guard lock(mutex_);
    // shutdown_called_ ends the wait in HandleLastMessageFromOldBridge. It also lets RunMigration
    // shut down a transport it creates after this call.
    shutdown_called_ = true;
    if (current_) current_->transport->Shutdown(transport::kShutdownBoth);
    // connecting is set only between a migration creating its transport and storing it in next_,
    // so this covers a transport that is still connecting.
    if (migration_ && migration_->connecting != nullptr) {
      migration_->connecting->Shutdown(transport::kShutdownBoth);
    }
    if (next_) next_->transport->Shutdown(transport::kShutdownBoth);
  }
  // Wakes a reader waiting for next_ so that it can see shutdown_called_.
  next_stored_.notify_all();
}

// Migration --------------------------------------------------------------

ConnectionResult Connection::HandleChangeBridge(std::string_view external_host,
                                                std::string_view internal_host,
                                                std::uint32_t port) {
  {
    std::lock_guard lock(mutex_);
    // A second bridge change, while one is running or before its swap, is an error.
    if (migration_ || next_ != nullptr) {
      return Fail(Payload("received change bridge message while a migration is already in progress"));
    }
    migration_.emplace();
  }
  // The previous migration thread is joined before its slot is overwritten.
  if (migration_thread_ && migration_thread_->joinable()) migration_thread_->join();
  // Cleared so that RunMigration's final wait blocks until HandleLastMessageFromOldBridge sets it
  // again.
  migration_done_.Exchange(false);
  // use_external_ip_ picks which of the message's two hosts is dialled.
  usl::string host(use_external_ip_ ? external_host : internal_host);
  // Ports above 65535 are clamped rather than truncated. For example, 70000 becomes 65535, not
  // 4464.
  const auto port16 = static_cast<std::uint16_t>(std::min<std::uint32_t>(port, 65535));
  migration_thread_ = detail::ThreadAffinityThunk(
      masks_.third, [this, host = std::move(host), port16]() mutable {
        RunMigration(std::move(host), port16);
      });
  return {};
}

void Connection::FailMigration(TransportError error) {
  {
    std::lock_guard lock(mutex_);
    // From here on, Recv and Send return final_status_.
    shut_down_.store(true);
    final_status_ = std::move(error);
    // Clearing migration_ ends the wait in HandleLastMessageFromOldBridge and makes any later
    // marker an error.
    migration_.reset();
  }
  next_stored_.notify_all();
  Shutdown();
}

void Connection::RunMigration(usl::string host, std::uint16_t port) {
  // One deadline covers resolution, connecting, and waiting for the swap.
  const Deadline deadline(connect_timeout_millis_);
  netcore::NetResult<netcore::AddressList> resolved =
      netcore::Resolve(netcore::AddressFamily::Unspecified, host, port, deadline.RemainingMs());
  if (!resolved || resolved.Value().empty()) {
    const std::string_view reason =
        resolved ? std::string_view("no address") : std::string_view(resolved.Error().message);
    return FailMigration(Fail(TransportError(
        ErrorCode::RESOLUTION, NetText("couldn't resolve migration target address ",
                                       logging::EscapePeerText(host), ": ", reason))));
  }
  // Only the first resolved address is tried.
  const netcore::Address address = resolved.Value().front();
  LogNetStatusInfo(*logger_, NetText("client migrating to new server on ", address.ToString()));

  TransportPointer fresh = factory_();
  {
    std::lock_guard lock(mutex_);
    if (!migration_) return;
    // Published under mutex_ so that a Shutdown during Connect reaches this transport.
    migration_->connecting = fresh.get();
    // A shutdown that came first would not have reached the new transport.
    if (shutdown_called_) fresh->Shutdown(transport::kShutdownBoth);
  }
  if (transport::TransportResult connected = fresh->Connect(address, deadline.RemainingMs());
      !connected) {
    return FailMigration(connected.ErrorWithContext("couldn't connect to new bridge"));
  }
  LogNetStatusInfo(*logger_, "client established connection to migration target");

  InstancePointer old;
  std::unique_lock<std::mutex> old_lock;
  {
    std::unique_lock lock(mutex_);
    if (!migration_) return;
    migration_->connecting = nullptr;
    // The new instance gets the same delta settings that the initial configuration set.
    InstancePointer instance = MakeInstance(std::move(fresh));
    ConnectionResult applied = instance->ApplyDiffSettings(delta_settings_);
    if (!applied) {
      // The new transport still needs shutting down with the others.
      next_ = std::move(instance);
      lock.unlock();
      return FailMigration(Fail(applied.ErrorWithContext("couldn't set up diff caches")));
    }
    next_ = std::move(instance);
    old = current_;
    // Taking the old instance's mutex waits for any Send still using the old transport, so the
    // markers follow every message already sent there.
    old_lock = std::unique_lock(old->mutex);
  }
  // Wakes a reader waiting in HandleLastMessageFromOldBridge for next_.
  next_stored_.notify_all();

  {
    logging::LogBatchScope batch(*logger_);
    const ByteVector& marker = LastMessageToOldBridge();
    // Sends one marker on each stream, using the stream index as the channel, so that every old
    // stream gets its end marker.
    for (std::uint32_t i = 0; i < old->transport->StreamCount(); ++i) {
      LogFromWorkerBytes(*logger_, logging::Level::kDebug, marker);
      if (transport::TransportResult written =
              SendOnTransport(*old->transport, marker.data(), marker.size(), i);
          !written) {
        // Released before FailMigration, which takes mutex_, so that mutex_ is never taken while
        // an instance mutex is held.
        old_lock.unlock();
        old.reset();
        return FailMigration(written.ErrorWithContext("couldn't complete migration"));
      }
    }
  }
  old_lock.unlock();
  old.reset();

  // Example: 1200 ms left gives a wait of 1,200,000,000 ns.
  const std::uint64_t left_ns = deadline.RemainingMs() * 1000000u;
  // Returns once HandleLastMessageFromOldBridge has swapped in the new instance, or once the
  // destructor has set the event.
  if (migration_done_.WaitFor(static_cast<std::int64_t>(left_ns))) return;
  FailMigration(Fail(TransportError(ErrorCode::TIMEOUT,
                                    "migration timed out while waiting for last message")));
}

}  // namespace shunt::legacy
