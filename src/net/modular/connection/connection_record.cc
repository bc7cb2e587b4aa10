/*
 * Implements the connection record's side of the manager. It counts records by state and moves the
 * connection gauges by the difference from the previous tick. It drives a record through a failed
 * negotiation, a locally started shutdown, or protocol instantiation into Established, reusing its
 * two timers: `periodic` paces heartbeats and `deadline` bounds whatever phase the record is in.
 * It also formats each record's log lines and files server connections by session token. A
 * client's peer is later matched against that token.
 */
#include "net/modular/connection/connection_record.h"

#include <algorithm>
#include <utility>

#include "logging/escape.h"
#include "metrics/catalogue.h"

namespace shunt::connection {
namespace {

using logging::Category;
using logging::Level;

namespace m = metric_handles::connection_manager;

constexpr std::uint64_t kDefaultShutdownTimeoutMs = 30000;

// ": <CODE>: <message>", the message escaped (it may be a peer's text).
void AppendError(std::string& line, const TransportError* error) {
  if (error == nullptr) return;
  line += ": ";
  line += ErrorCodeName(error->code);
  line += ": ";
  logging::AppendEscaped(line, error->message);
}

void AppendTransportContext(std::string& line, Transport* transport) {
  if (transport == nullptr) {
    line += "unknown worker";
    return;
  }
  line += "unknown worker (";
  line += transport->Describe();
  line += ')';
}

// The multiplex level of the settings' protocol, 0 counted as 1; nothing
// for settings without a protocol.
std::optional<std::uint64_t> MultiplexLevel(const ProtocolSettings& settings, int protocol) {
  std::uint64_t level = 0;
  if (protocol == 0 && settings.kcp_settings) {
    level = std::max(settings.kcp_settings->client.multiplex_level,
                     settings.kcp_settings->server.multiplex_level);
  } else if (protocol == 1 && settings.tcp_settings) {
    level = std::max(settings.tcp_settings->client.multiplex_level,
                     settings.tcp_settings->server.multiplex_level);
  } else if (protocol == 2 && settings.shove_settings) {
    level = settings.shove_settings->multiplex_level;
  } else {
    return std::nullopt;
  }
  return std::max<std::uint64_t>(level, 1);
}

// Whether the determined settings ask for more streams than were requested.
bool ExceedsRequestedLevel(const ProtocolSettings& requested, const ProtocolSettings& determined) {
  // Only the first protocol present in the determined settings is compared. If the requested
  // settings lack that protocol, their level counts as 1. For example, determined KCP levels 4 and
  // 2 give 4; a requested KCP level of 2 gives 4 > 2, so the settings exceed the request.
  for (int protocol = 0; protocol < 3; ++protocol) {
    const std::optional<std::uint64_t> got = MultiplexLevel(determined, protocol);
    if (!got) continue;
    return *got > MultiplexLevel(requested, protocol).value_or(1);
  }
  return false;
}

}  // namespace

void ConnectionCounts::Count(ConnectionState state) {
  // Closed records count toward no gauge. ClosingLocally counts both as terminating and in
  // `closing_locally`, which is what lets a tick find connections still closing on this side's
  // initiative.
  switch (state) {
    case ConnectionState::Established:
      ++active;
      break;
    case ConnectionState::ClosingLocally:
      ++closing_locally;
      ++terminating;
      break;
    case ConnectionState::ClosingRemotely:
    case ConnectionState::Abandoned:
      ++terminating;
      break;
    case ConnectionState::AwaitingPeer:
    case ConnectionState::Negotiating:
      ++negotiating;
      break;
    case ConnectionState::Closed:
      break;
  }
}

void UpdateGauges(InternalMetrics& metrics, ConnectionCounts& previous,
                  const ConnectionCounts& current) {
  // The gauges are moved by the difference, not set outright. For example, 5 active connections
  // before and 3 now subtracts 2; equal counts touch nothing. `previous` then becomes the baseline
  // for the next call.
  const auto move = [&](const IntegerHandle& handle, std::uint64_t before, std::uint64_t now) {
    if (now > before) metrics.Resolve(handle).Add(now - before);
    if (now < before) metrics.Resolve(handle).Subtract(before - now);
  };
  move(m::connection_active_connections, previous.active, current.active);
  move(m::connection_terminating_connections, previous.terminating, current.terminating);
  move(m::connection_negotiating_connections, previous.negotiating, current.negotiating);
  previous = current;
}

std::string PendingNegotiation::FormatLogLine(std::string_view message,
                                              const TransportError* error) const {
  std::string line;
  AppendTransportContext(line, transport.get());
  line += ' ';
  line += message;
  AppendError(line, error);
  return line;
}

// The ConnectionImpl is shared with the runtime and can outlive this record, so the record makes
// it release the transport when the record goes away.
ConnectionRecord::~ConnectionRecord() {
  if (connection) connection->ReleaseTransport();
}

std::string ConnectionRecord::FormatLogLine(std::string_view message,
                                            const TransportError* error) const {
  std::string line;
  // Once the initial configuration is known, the line names the worker by its escaped identifier.
  // Before that, it falls back to the transport's description.
  if (initial_configuration) {
    line += "worker ";
    logging::AppendEscaped(line, initial_configuration->worker_id);
  } else {
    AppendTransportContext(line, connection ? connection->Transport().get() : nullptr);
  }
  line += ' ';
  line += message;
  AppendError(line, error);
  return line;
}

void ConnectionRecord::Log(logging::Categories categories, logging::Level level,
                           std::string_view message, const TransportError* error) const {
  const std::shared_ptr<logging::Logger>& logger = connection->Logger();
  if (logger->ShouldLog(categories, level))
    logger->Write(categories, level, FormatLogLine(message, error));
}

// Returns a reference to a function-local static when no settings are stored, so the reference
// stays valid after the call. A server's own side is downstream and a client's is upstream.
const std::optional<GeneralSettings>& ConnectionRecord::OwnGeneralSettings() const {
  static const std::optional<GeneralSettings> kNone;
  if (!settings) return kNone;
  return is_server ? settings->general_downstream : settings->general_upstream;
}

const std::optional<GeneralSettings>& ConnectionRecord::PeerGeneralSettings() const {
  static const std::optional<GeneralSettings> kNone;
  if (!settings) return kNone;
  return is_server ? settings->general_upstream : settings->general_downstream;
}

void ConnectionRecord::Fail(const TransportError& error, bool escalate) {
  // The ordered comparison means that a record that has reached Established, or any state ordered
  // after it, is no longer a negotiation failure, and this call does nothing.
  if (state >= ConnectionState::Established) return;
  periodic.Disarm();
  deadline.Disarm();
  failure = error;
  // With `escalate`, a negotiating record goes through InitiateShutdown. That restarts the
  // deadline just disarmed above and moves the record to ClosingLocally. Without `escalate`, the
  // record is simply closed.
  if (state == ConnectionState::Negotiating) {
    if (escalate) {
      InitiateShutdown(error);
    } else {
      state = ConnectionState::Closed;
    }
  } else if (state == ConnectionState::AwaitingPeer) {
    state = ConnectionState::Abandoned;
    // An abandoned server record lingers for kAbandonedServerLingerMs on its deadline. A client
    // record instead cancels its transport if it still has one.
    if (is_server) {
      deadline.Start(kAbandonedServerLingerMs);
    } else if (connection->Transport()) {
      connection->Transport()->Cancel();
    }
  }
  Log(Category::kNetStatus, Level::kError,
      is_server ? "negotiation failed on server" : "negotiation failed on client", &error);
  metrics->Resolve(m::connection_negotiation_failures).Add(1);
  connection->NotifyConnectFailed(error);
  early_data.clear();
}

void ConnectionRecord::InitiateShutdown(const TransportError& reason) {
  // Only a negotiating or established record can start the exchange. Any later state keeps its
  // earlier reason and deadline.
  if (state != ConnectionState::Negotiating && state != ConnectionState::Established) return;
  state = ConnectionState::ClosingLocally;
  const std::optional<GeneralSettings>& general = OwnGeneralSettings();
  // The shutdown deadline comes from this side's own general settings. Without them, it falls back
  // to 30000 ms.
  deadline.Start(general ? general->shutdown_timeout_ms : kDefaultShutdownTimeoutMs);
  periodic.Disarm();
  if (ShouldLog(Category::kNetStatus, Level::kInfo)) {
    std::string message = "initiating shutdown: ";
    message += ErrorCodeName(reason.code);
    message += ": ";
    logging::AppendEscaped(message, reason.message);
    Log(Category::kNetStatus, Level::kInfo, message);
  }
  failure = reason;
}

std::optional<TransportError> ConnectionRecord::Instantiate(ConnectionProtocolFactory& factory,
                                                            const ProtocolSettings& determined,
                                                            const ProtocolSupport& support) {
  // Returns nothing both on success and when the record is already established, so a repeated
  // response does not instantiate a second protocol. Any failure comes back as an error for the
  // caller to act on.
  if (state >= ConnectionState::Established) return std::nullopt;
  // A peer cannot raise the level: every stream costs this side memory.
  if (!is_server && settings && ExceedsRequestedLevel(*settings, determined)) {
    return TransportError(ErrorCode::PAYLOAD,
                          "protocol instantiation failed: determined multiplex level exceeds the "
                          "requested level");
  }
  // Flow control is applied to the transport before the protocol is created from the same
  // determined settings.
  transport().ApplyFlowControl(is_server, determined);
  auto created = connection->InstantiateProtocol(factory, determined, support);
  if (!created) {
    TransportError error = std::move(created).Error();
    return TransportError(error.code, "protocol instantiation failed: " + error.message);
  }
  deadline.Disarm();
  periodic.Disarm();
  state = ConnectionState::Established;
  settings = determined;
  // A server sends heartbeats downstream and expects them upstream, and a client the reverse.
  // `periodic` paces sending at the interval, and `deadline` becomes the receive timeout. Either
  // timer is left disarmed when its direction has no heartbeating.
  const auto& sending = is_server ? settings->heartbeating_downstream : settings->heartbeating_upstream;
  const auto& receiving =
      is_server ? settings->heartbeating_upstream : settings->heartbeating_downstream;
  if (sending) periodic.Start(sending->interval_ms);
  if (receiving) deadline.Start(receiving->timeout_ms);
  if (ShouldLog(Category::kNetStatus, Level::kInfo)) {
    std::string message = "(";
    message += transport().Describe();
    message += is_server ? ") negotiation successful on server" : ") negotiation successful on client";
    Log(Category::kNetStatus, Level::kInfo, message);
  }
  // The state and settings are updated before the runtime hears of the connection. A record
  // without an initial configuration reports a default-constructed one.
  connection->NotifyConnected(initial_configuration ? *initial_configuration
                                                    : InitialConfiguration{});
  metrics->Resolve(m::connection_negotiation_successes).Add(1);
  return std::nullopt;
}

ServerConnectionRegistry::ServerConnectionRegistry(std::shared_ptr<InternalMetrics> metrics,
                                                   void* context)
    : metrics_(std::move(metrics)), context_(context) {
  EnableMetricGroup(std::span<MetricInstance>(metrics_->data(), metrics_->size()),
                    metric_groups::connection_manager);
}

std::shared_ptr<ConnectionImpl> ServerConnectionRegistry::Register(
    const ServerConnectionParameters& parameters, ConnectionManager::Callbacks* callbacks,
    std::shared_ptr<logging::Logger> logger, std::shared_ptr<InternalMetrics> connection_metrics,
    const ProtocolLogSettings& log_settings) {
  // The record starts server-side with the client timeout on its deadline. The ConnectionImpl it
  // holds is the one handed back to the caller.
  auto record = usl::MakeUnique<ConnectionRecord>(true, *metrics_);
  record->session_token = parameters.session_token;
  record->initial_configuration = parameters.initial_configuration;
  record->desired_delta_encoding = parameters.desired_delta_encoding;
  record->deadline.Start(parameters.client_timeout_ms);
  record->connection =
      usl::MakeShared<ConnectionImpl>(std::move(logger), std::move(connection_metrics), metrics_,
                                      log_settings, true, callbacks, context_);
  std::shared_ptr<ConnectionImpl> connection = record->connection;
  metrics_->Resolve(m::connection_negotiation_initiations).Add(1);
  // Only the table insertion is done under the mutex. A second registration with the same token
  // replaces the record already filed under it.
  std::lock_guard<std::mutex> lock(mutex);
  by_token[parameters.session_token] = std::move(record);
  return connection;
}

}  // namespace shunt::connection
