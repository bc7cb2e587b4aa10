/*
 * Manages one endpoint's connections from transport setup through protocol negotiation, data
 * delivery, heartbeats and graceful shutdown. Connect queues outgoing attempts, and the next Tick
 * turns them into TCP or datagram transports. Incoming transports wait in pending_ until a
 * negotiation request names a session token found in the shared ServerConnectionRegistry; that
 * record then moves into records_. Both maps are keyed by transport id, and the session and shard
 * callbacks route establishment, data and closure through StartNegotiationOf, Received and
 * TransportClosed. Tick drives every timed step: it expires entries, retries negotiation and
 * shutdown frames, sends heartbeats, drops Closed records and signals WaitForShutdowns.
 */
#include "net/modular/connection/connection_manager.h"

#include <algorithm>
#include <string>
#include <utility>

#include "foundation/clock.h"
#include "logging/escape.h"
#include "metrics/catalogue.h"
#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/connection_record.h"
#include "net/modular/connection/control_frame.h"
#include "net/modular/connection/datagram_transport.h"
#include "net/modular/connection/negotiation_json.h"
#include "net/modular/connection/settings_reconciliation.h"
#include "net/modular/connection/tcp_transport.h"

namespace shunt::connection {
namespace {

using logging::Category;
using logging::Level;

namespace m = metric_handles::connection_manager;


// Log categories: kStatus for lifecycle lines, kIn and kOut for frames received from and sent to
// the peer.
const logging::Categories kStatus(Category::kNetStatus);
const logging::Categories kIn = Category::kReceive | Category::kNet;
const logging::Categories kOut = Category::kSend | Category::kNet;

// Used on both sides when reassembled negotiation chunks exceed kMaxNegotiationPayloadBytes
// without forming a complete message.
TransportError SizeLimitError() {
  return TransportError(ErrorCode::PAYLOAD,
                        "negotiation payload exceeded size limit (1048576 bytes)");
}

// Transport::Send takes an owning buffer, so the shared heartbeat and ack frame bytes are copied
// for every send.
ByteBuffer CopyOf(ByteSpan bytes) { return ByteBuffer(bytes.begin(), bytes.end()); }

// Cuts a serialized negotiation message into chunks that each fit one
// payload of the transport and sends them in order on stream 0.
void SendNegotiationPayload(Transport& transport, ByteSpan bytes) {
  const std::uint64_t max_payload = transport.MaxPayloadSize();
  // A zero limit would make max_payload - 1 wrap to the largest uint64, so nothing is sent at all.
  if (max_payload == 0) return;
  // Each chunk is kept one byte below the transport's payload limit.
  for (const HandshakeChunk& chunk : FragmentMessage(bytes, max_payload - 1)) {
    ControlFrame frame{0, false, ControlFrame::Payload(chunk)};
    ByteBuffer buffer;
    // A chunk whose frame fails to serialize is skipped, and the remaining chunks are still sent.
    if (!ControlFrame::Serialize(frame, buffer)) continue;
    transport.Send(std::move(buffer), 0);
  }
}

// The text of the graceful shutdown: "<CODE>: <message>", cut to the room
// one frame leaves with its last three bytes (all of a smaller room) made
// dots.
std::string GracefulShutdownText(const TransportError& reason, std::uint64_t max_payload) {
  std::string text(ErrorCodeName(reason.code));
  text += ": ";
  text += reason.message;
  ControlFrame empty{0, false, ControlFrame::Payload(GracefulShutdown{})};
  const ControlFrameSize header = ControlFrame::EncodedSize(empty);
  // For example, with max_payload 100 and a 10-byte empty-frame encoding, room is 90. A header
  // that already fills the payload gives room 0 and an empty text.
  const std::uint64_t room = header.bytes < max_payload ? max_payload - header.bytes : 0;
  if (text.size() > room) {
    text.resize(room);
    // A 120-character text with room 90 becomes 87 characters plus "...". With room 2, both
    // remaining characters become dots.
    const std::size_t dots = std::min<std::size_t>(3, text.size());
    text.replace(text.size() - dots, dots, dots, '.');
  }
  return text;
}

void SendGracefulShutdown(Transport& transport, const TransportError& reason) {
  const std::string text = GracefulShutdownText(reason, transport.MaxPayloadSize());
  GracefulShutdown message;
  // The span points into text, which lives until the frame has been serialized into buffer.
  message.message = ByteSpan(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  ControlFrame frame{0, false, ControlFrame::Payload(message)};
  ByteBuffer buffer;
  if (!ControlFrame::Serialize(frame, buffer)) return;
  transport.Send(std::move(buffer), 0);
}

// Names the peer of the record rather than the record's own side: a server record's peer is the
// client.
const char* SideName(bool is_server) { return is_server ? "client" : "server"; }

}  // namespace

// Holds an outgoing attempt between Connect, which may run on another thread, and
// StartPendingConnects on the next Tick.
struct ConnectionManager::ConnectRequest {
  ConnectParameters parameters;
  netcore::Address address;
  RecordPtr record;
};

ConnectionManager::ConnectionManager(ConnectionProtocolFactory& factory,
                                     const NegotiationLimits* limits,
                                     ServerConnectionRegistry& registry,
                                     datagram::SessionManager* sessions, TcpShard* shard,
                                     std::shared_ptr<logging::Logger> logger,
                                     std::shared_ptr<InternalMetrics> metrics)
    : factory_(factory),
      limits_(limits),
      registry_(registry),
      sessions_(sessions),
      shard_(shard),
      logger_(std::move(logger)),
      metrics_(std::move(metrics)),
      manager_number_(registry.TakeManagerNumber()) {
  // A load factor of 1.0 with eight buckets lets each map hold eight entries before its first
  // rehash.
  records_.max_load_factor(1.0f);
  records_.rehash(8);
  pending_.max_load_factor(1.0f);
  pending_.rehash(8);
  // The manager registers itself with whichever transport sources exist, so their establishment,
  // data and close reports arrive at the On* methods below.
  if (sessions_ != nullptr) sessions_->SetCallbacks(this);
  if (shard_ != nullptr) shard_->SetCallbacks(this);
  EnableMetricGroup(std::span<MetricInstance>(metrics_->data(), metrics_->size()),
                    metric_groups::connection_manager);
}

ConnectionManager::~ConnectionManager() {
  connect_queue_.clear();
  records_.clear();
  pending_.clear();
}

ConnectionRecord* ConnectionManager::FindRecord(std::uint64_t transport_id) {
  const auto found = records_.find(transport_id);
  return found == records_.end() ? nullptr : found->second.get();
}

PendingNegotiation* ConnectionManager::FindPending(std::uint64_t transport_id) {
  const auto found = pending_.find(transport_id);
  return found == pending_.end() ? nullptr : found->second.get();
}

// Replaces any entry already filed under the id; the old record or negotiation is destroyed by the
// assignment.
ConnectionRecord& ConnectionManager::AdoptRecordForTesting(std::uint64_t transport_id,
                                                           RecordPtr record) {
  RecordPtr& slot = records_[transport_id];
  slot = std::move(record);
  return *slot;
}

PendingNegotiation& ConnectionManager::AdoptPendingForTesting(std::uint64_t transport_id,
                                                              PendingPtr pending) {
  PendingPtr& slot = pending_[transport_id];
  slot = std::move(pending);
  return *slot;
}

// ---- Runtime operations ----------------------------------------------------

std::shared_ptr<ConnectionImpl> ConnectionManager::Connect(
    const netcore::Address& address, const ConnectParameters& request, Callbacks* callbacks,
    std::shared_ptr<logging::Logger> logger, std::shared_ptr<InternalMetrics> connection_metrics,
    const ProtocolLogSettings& log_settings) {
  auto record = usl::MakeUnique<ConnectionRecord>(false, *metrics_);
  // The timeout starts when Connect is called, so time spent in the queue before the next Tick
  // counts against it.
  record->deadline.Start(request.timeout_ms);
  metrics_->Resolve(m::connection_negotiation_initiations).Add(1);
  // The connection is created now so that the caller gets a handle at once, while the transport is
  // attached later in StartPendingConnects.
  record->connection =
      usl::MakeShared<ConnectionImpl>(std::move(logger), std::move(connection_metrics), metrics_,
                                      log_settings, false, callbacks, registry_.context());
  record->connection->SetManagerNumber(manager_number_);
  std::shared_ptr<ConnectionImpl> connection = record->connection;
  // connect_mutex_ guards only the queue; StartPendingConnects takes the same lock just long
  // enough to swap it out.
  std::lock_guard<std::mutex> lock(connect_mutex_);
  connect_queue_.push_back(ConnectRequest{request, address, std::move(record)});
  return connection;
}

void ConnectionManager::SetAccepting(bool accept, std::uint64_t timeout_ms) {
  // Zero stands for "not accepting", which AcceptTransport checks before keeping a transport.
  accept_timeout_ms_.store(accept ? timeout_ms : 0, std::memory_order_relaxed);
  if (sessions_ != nullptr) sessions_->SetAccepting(accept, timeout_ms);
}

bool ConnectionManager::WaitForShutdowns(std::uint64_t timeout_ms) {
  // One deadline covers both waits, so the total wait never exceeds timeout_ms.
  const Deadline deadline(timeout_ms);
  constexpr std::int64_t kNanosPerMilli = 1000000;
  // Two waits: the first tick may have started before the call.
  for (int wait = 0; wait < 2; ++wait) {
    shutdown_event_.Reset();
    // RemainingMs is converted to nanoseconds: 250 ms remaining becomes 250,000,000 ns. Tick sets
    // the event only when nothing is closing locally, and a timeout returns false.
    if (!shutdown_event_.WaitFor(static_cast<std::int64_t>(deadline.RemainingMs()) * kNanosPerMilli))
      return false;
  }
  return true;
}

// ---- Establishment ---------------------------------------------------------

void ConnectionManager::StartPendingConnects() {
  ConnectQueue requests;
  {
    std::lock_guard<std::mutex> lock(connect_mutex_);
    if (connect_queue_.empty()) return;
    // Swapping lets the transports be created without holding connect_mutex_, so concurrent
    // Connect calls do not wait on this work.
    requests.swap(connect_queue_);
  }
  for (ConnectRequest& request : requests) {
    ConnectionRecord& record = *request.record;
    const ConnectParameters& parameters = request.parameters;
    record.retry_interval_ms = parameters.retry_interval_ms;
    record.session_token = parameters.session_token;
    record.settings = parameters.requested_settings;
    record.negotiation = usl::MakeUnique<PendingNegotiation>();

    usl::UniquePtr<Transport> transport;
    // TCP is used whenever TCP settings were requested, and only if a shard exists; otherwise a
    // datagram session is opened if a session manager exists.
    if (parameters.requested_settings.tcp_settings) {
      if (shard_ != nullptr) {
        TcpConnectSettings settings;
        settings.security_layer = static_cast<TcpSecurityLayer>(parameters.security_layer);
        settings.trusted_certificate = parameters.trusted_certificate.value_or(usl::string());
        settings.multiplex_level = parameters.requested_settings.tcp_settings->client.multiplex_level;
        settings.timeout_ms = parameters.timeout_ms;
        transport = usl::MakeUnique<TcpTransport>(shard_->Connect(request.address, settings));
      }
    } else if (sessions_ != nullptr) {
      datagram::Session* session =
          sessions_->OpenClientSession(request.address, parameters.trusted_certificate,
                                       parameters.security_layer, parameters.timeout_ms);
      transport = usl::MakeUnique<DatagramTransport>(*sessions_, session);
    }
    // A record that gets no transport is failed and never filed in records_; it is destroyed with
    // requests when this method returns.
    if (!transport) {
      record.Fail(TransportError(ErrorCode::INVALID_ARGUMENT, "unsupported transport"), false);
      continue;
    }
    // The id is read before the transport moves into the connection, and it becomes the record's
    // key in records_.
    const std::uint64_t id = transport->Id();
    Transport& transport_ref = *transport;
    record.connection->Transport() = std::move(transport);
    // request.record is left empty here; the reference `record` stays valid because records_ now
    // owns the same object.
    records_[id] = std::move(request.record);
    if (logger_->ShouldLog(kStatus, Level::kInfo)) {
      std::string message = "initiating connection to ";
      message += request.address.ToString();
      message += " with settings:\n";
      message += ProtocolSettingsToJson(parameters.requested_settings);
      record.Log(kStatus, Level::kInfo, message);
    }
    // Activation comes after the record is filed under its id, so an establishment report for this
    // transport finds it through StartNegotiationOf instead of being taken as an incoming
    // transport.
    transport_ref.Activate();
  }
}

// Returns false when no outgoing record owns the id, which tells the establishment callbacks to
// treat the transport as incoming.
bool ConnectionManager::StartNegotiationOf(std::uint64_t id) {
  ConnectionRecord* record = FindRecord(id);
  if (record == nullptr) return false;
  StartNegotiation(*record);
  return true;
}

void ConnectionManager::AcceptTransport(usl::UniquePtr<Transport> transport) {
  const std::uint64_t timeout_ms = accept_timeout_ms_.load(std::memory_order_relaxed);
  if (timeout_ms == 0) return;  // the transport goes back to its source
  auto pending = usl::MakeUnique<PendingNegotiation>();
  // The accept timeout bounds the wait for a complete negotiation request; Tick erases the entry,
  // and with it the transport, once the deadline passes.
  pending->deadline.Start(timeout_ms);
  pending->transport = std::move(transport);
  PendingNegotiation& entry = *pending;
  // pending_ owns the transport from here on, keyed by its own id, so data and close reports for
  // it reach this entry.
  pending_[entry.transport->Id()] = std::move(pending);
  if (logger_->ShouldLog(kStatus, Level::kDebug))
    logger_->Write(kStatus, Level::kDebug, entry.FormatLogLine("awaiting protocol negotiation"));
}

void ConnectionManager::OnSessionEstablished(datagram::Session* session) {
  // An established session is either one of this manager's outgoing attempts or a new incoming
  // transport.
  if (StartNegotiationOf(session->id)) return;
  AcceptTransport(usl::MakeUnique<DatagramTransport>(*sessions_, session));
}

void ConnectionManager::OnConnectionEstablished(TcpShardConnection* connection) {
  // TCP transports are looked up by the numeric value of the shard connection pointer, the same
  // key used for their data and close reports.
  if (StartNegotiationOf(reinterpret_cast<std::uintptr_t>(connection))) return;
  AcceptTransport(usl::MakeUnique<TcpTransport>(connection));
}

// The source reports the transport of a record closed: the failure step,
// and, for an established record, its disconnection.
void ConnectionManager::TransportClosed(std::uint64_t id, const TransportError& error) {
  ConnectionRecord* record = FindRecord(id);
  if (record == nullptr) return;
  // The state is read before Fail, which may change it.
  const bool was_established = record->state == ConnectionState::Established;
  record->Fail(error, false);
  if (was_established) {
    // The runtime must learn that an established connection is gone.
    record->Log(kStatus, Level::kError, "transport disconnected", &error);
    record->connection->NotifyDisconnected(error);
  }
  // Closed makes the next Tick drop the record from records_.
  record->state = ConnectionState::Closed;
}

void ConnectionManager::OnSessionClosed(datagram::Session* session, const ErrorT<ErrorCode>& error) {
  if (session == nullptr) return;
  // An owned transport is first reported to its record. Otherwise, erasing the pending entry
  // destroys its transport. Only a session known to neither is released straight back to the
  // manager.
  if (FindRecord(session->id) != nullptr) {
    TransportClosed(session->id, error);
  } else if (pending_.erase(session->id) == 0) {
    sessions_->ReleaseSession(session);
  }
}

void ConnectionManager::OnConnectionClosed(TcpShardConnection* connection,
                                           const ErrorT<ErrorCode>& error) {
  const std::uint64_t id = reinterpret_cast<std::uintptr_t>(connection);
  if (FindRecord(id) != nullptr) {
    TransportClosed(id, error);
  } else if (pending_.erase(id) == 0) {
    connection->Release();
  }
}

void ConnectionManager::OnConnectionLost(TcpShardConnection* connection,
                                         const ErrorT<ErrorCode>& error) {
  const std::uint64_t id = reinterpret_cast<std::uintptr_t>(connection);
  // A lost incoming transport that was still negotiating is simply discarded.
  if (pending_.erase(id) != 0) return;
  ConnectionRecord* record = FindRecord(id);
  if (record == nullptr) return;
  // A failing negotiation is left to Fail. Any other state reports the disconnect to the runtime
  // and closes the record.
  if (record->state == ConnectionState::Negotiating) {
    record->Fail(error, false);
    return;
  }
  record->Log(kStatus, Level::kError, "transport disconnected", &error);
  record->connection->NotifyDisconnected(error);
  record->state = ConnectionState::Closed;
}

void ConnectionManager::Received(std::uint64_t id, Payload& payload, std::uint64_t stream_index) {
  // Owned records take priority over pending entries for the same id; data for an unknown id is
  // dropped.
  if (ConnectionRecord* record = FindRecord(id)) {
    DispatchData(record, nullptr, payload, stream_index);
  } else if (PendingNegotiation* pending = FindPending(id)) {
    DispatchData(nullptr, pending, payload, stream_index);
  }
}

void ConnectionManager::OnSessionData(datagram::Session* session,
                                      datagram::DatagramBuffer& payload) {
  // Datagram sessions carry a single stream, so their data always arrives as stream 0.
  Received(session->id, payload, 0);
}

void ConnectionManager::OnConnectionData(TcpShardConnection* connection, ByteBuffer& payload,
                                         std::uint64_t stream_index) {
  Received(reinterpret_cast<std::uintptr_t>(connection), payload, stream_index);
}

// ---- Negotiation -----------------------------------------------------------

void ConnectionManager::StartNegotiation(ConnectionRecord& record) {
  // An attempt abandoned before its transport came up sends no request and goes straight to
  // Closed.
  if (record.state == ConnectionState::Abandoned) {
    record.state = ConnectionState::Closed;
    return;
  }
  record.state = ConnectionState::Negotiating;
  record.Log(kStatus, Level::kDebug, "negotiating protocol");
  SendNegotiationRequest(record);
}

void ConnectionManager::SendNegotiationRequest(ConnectionRecord& record) {
  NegotiationRequest request;
  request.session_token = record.session_token;
  request.requested_settings = record.settings.value_or(ProtocolSettings{});
  // announced_support_, when set, replaces LocalProtocolSupport as the support advertised to the
  // peer.
  request.support = announced_support_ ? *announced_support_ : LocalProtocolSupport();
  if (record.ShouldLog(kOut, Level::kDebug))
    record.Log(kOut, Level::kDebug, NegotiationRequestToJson(request));
  NegotiationResult<NegotiationBytes> encoded = EncodeNegotiationRequest(request);
  if (!encoded) {
    record.Fail(encoded.Error(), false);
    return;
  }
  Transport& transport = record.transport();
  SendNegotiationPayload(transport, encoded.Value());
  // Only unreliable transports arm the retry timer; TickRecord resends the whole request each time
  // it expires while the record is still Negotiating.
  if (!transport.IsReliable()) record.periodic.Start(record.retry_interval_ms);
}

void ConnectionManager::HandleNegotiationResponse(ConnectionRecord& record) {
  PendingNegotiation& negotiation = *record.negotiation;
  // A completed message is kept in payload, so later chunks cannot replace it and a repeated call
  // reuses it.
  if (!negotiation.payload) {
    negotiation.payload = negotiation.reassembler.TakeMessage();
    if (!negotiation.payload) {
      if (record.state == ConnectionState::Negotiating &&
          negotiation.reassembler.BufferedBytes() > kMaxNegotiationPayloadBytes) {
        negotiation.reassembler = FragmentReassembler();
        record.Fail(SizeLimitError(), true);
      }
      return;
    }
  }
  // A response that completes after the record left Negotiating is kept but not acted on.
  if (record.state != ConnectionState::Negotiating) return;
  // The response has arrived, so the retry timer for the request is stopped.
  record.periodic.Disarm();
  NegotiationResult<NegotiationResponse> response = DecodeNegotiationResponse(*negotiation.payload);
  if (record.ShouldLog(kIn, Level::kDebug))
    record.Log(kIn, Level::kDebug, NegotiationResponseToJson(response));
  if (!response) {
    record.Fail(response.Error(), true);
    return;
  }
  NegotiationResponse& answer = response.Value();
  record.initial_configuration = answer.initial_configuration;
  if (std::optional<TransportError> error =
          record.Instantiate(factory_, answer.determined_settings, answer.support)) {
    record.Fail(*error, true);
    return;
  }
  // Data frames that arrived before the response are moved out and replayed once, in arrival
  // order, through the normal dispatch path.
  ConnectionRecord::EarlyDataQueue early = std::move(record.early_data);
  record.early_data.clear();
  for (ConnectionRecord::EarlyData& entry : early) {
    // A replayed frame can end the connection, for example a graceful shutdown; the remaining
    // entries are then dropped.
    if (record.state != ConnectionState::Established) break;
    DispatchData(&record, nullptr, entry.bytes, entry.stream_index);
  }
}

void ConnectionManager::HandleNegotiationRequest(PendingNegotiation& pending,
                                                 ConnectionRecord* record) {
  if (!pending.payload) {
    // After an oversized request has been answered, no further reassembly or reply happens for
    // this transport.
    if (pending.oversized) return;
    pending.payload = pending.reassembler.TakeMessage();
    if (!pending.payload) {
      if (pending.reassembler.BufferedBytes() > kMaxNegotiationPayloadBytes) {
        // Answered once; the bytes are freed and later chunks ignored.
        pending.oversized = true;
        pending.reassembler = FragmentReassembler();
        SendNegotiationResponse(pending, record, SizeLimitError());
      }
      return;
    }
  }
  // A malformed request is answered with the decode error rather than silently dropped.
  NegotiationResult<NegotiationRequest> request = DecodeNegotiationRequest(*pending.payload);
  if (!request) {
    SendNegotiationResponse(pending, record, request.Error());
    return;
  }
  // An incoming transport has no record yet: the session token in the request chooses the registry
  // record it belongs to.
  if (record == nullptr) {
    std::unique_lock<std::mutex> lock(registry_.mutex);
    const auto waiting = registry_.by_token.find(request.Value().session_token);
    if (waiting == registry_.by_token.end()) {
      // The registry lock is released before logging and replying.
      lock.unlock();
      if (logger_->ShouldLog(kIn, Level::kDebug))
        logger_->Write(kIn, Level::kDebug,
                       pending.FormatLogLine(NegotiationRequestToJson(request.Value())));
      SendNegotiationResponse(
          pending, nullptr,
          TransportError(ErrorCode::INVALID_ARGUMENT, "unknown session token"));
      return;
    }
    const std::uint64_t id = pending.transport->Id();
    // The record moves from the registry into records_ under the transport's id, and the transport
    // moves from the pending entry into the record's connection.
    RecordPtr& slot = records_[id];
    slot = std::move(waiting->second);
    registry_.by_token.erase(waiting);
    lock.unlock();
    record = slot.get();
    record->connection->SetManagerNumber(manager_number_);
    record->connection->Transport() = std::move(pending.transport);
    // The accept deadline no longer applies once the transport belongs to a record.
    pending.deadline.Disarm();
    const auto owner = pending_.find(id);
    // The pending object itself becomes record->negotiation, so the `pending` reference still
    // points to live memory after the pending_ entry is erased.
    record->negotiation = std::move(owner->second);
    pending_.erase(owner);
  }
  if (record->ShouldLog(kIn, Level::kDebug))
    record->Log(kIn, Level::kDebug, NegotiationRequestToJson(request.Value()));
  // Every state is handled: closing or abandoned records answer with their failure, live ones
  // reconcile settings, and records already closing remotely or closed stay silent.
  switch (record->state) {
    case ConnectionState::ClosingLocally:
    case ConnectionState::Abandoned:
      SendNegotiationResponse(pending, record,
                              record->failure.value_or(TransportError(
                                  ErrorCode::INVALID_ARGUMENT, "unknown session token")));
      return;
    case ConnectionState::AwaitingPeer:
    case ConnectionState::Negotiating:
    case ConnectionState::Established:
      // Without negotiation limits this side sends no response, and the peer's negotiation is left
      // to its own timeout.
      if (limits_ == nullptr) return;  // this side accepts nothing
      SendNegotiationResponse(
          pending, record,
          ReconcileProtocolSettings(*limits_, request.Value(),
                                    record->desired_delta_encoding.value_or(DeltaEncodingSettings{})));
      return;
    case ConnectionState::ClosingRemotely:
    case ConnectionState::Closed:
      return;
  }
}

void ConnectionManager::SendNegotiationResponse(PendingNegotiation& pending,
                                                ConnectionRecord* record,
                                                NegotiationResult<NegotiationResponse> response) {
  // A record's initial configuration is attached only to a successful response.
  if (response && record != nullptr && record->initial_configuration)
    response.Value().initial_configuration = *record->initial_configuration;

  std::optional<NegotiationBytes> bytes;
  // Returns true only if the response encoded as given. Otherwise the response is replaced by the
  // encoding error and that error is encoded instead; bytes is empty if even that fails.
  const auto encode = [&] {
    NegotiationResult<NegotiationBytes> encoded = EncodeNegotiationResponse(response);
    if (encoded) {
      bytes = std::move(encoded).Value();
      return true;
    }
    TransportError error = encoded.Error();
    response = error;
    NegotiationResult<NegotiationBytes> fallback = EncodeNegotiationResponse(response);
    if (fallback) {
      bytes = std::move(fallback).Value();
    } else {
      bytes.reset();
    }
    return false;
  };

  // Only a response that encoded successfully instantiates the server side. If instantiation
  // fails, the peer gets the instantiation error instead of the settings.
  if (encode() && response && record != nullptr) {
    NegotiationResponse& answer = response.Value();
    if (std::optional<TransportError> error =
            record->Instantiate(factory_, answer.determined_settings, answer.support)) {
      response = std::move(*error);
      encode();
    }
  }
  // A failed exchange fails the record. Without a record, the failure is logged once per pending
  // entry, so repeated requests do not repeat the warning.
  if (!response) {
    const TransportError& error = response.Error();
    if (record != nullptr) {
      record->Fail(error, false);
    } else if (!pending.failure_logged) {
      pending.failure_logged = true;
      if (logger_->ShouldLog(kStatus, Level::kWarn))
        logger_->Write(kStatus, Level::kWarn, pending.FormatLogLine("negotiation failed", &error));
    }
  }
  if (!bytes) return;
  // After the handover in HandleNegotiationRequest, the transport lives in the record's
  // connection, not in the pending entry.
  Transport* transport = record != nullptr ? record->connection->Transport().get()
                                           : pending.transport.get();
  if (transport == nullptr) return;
  if (logger_->ShouldLog(kOut, Level::kDebug)) {
    const std::string json(NegotiationResponseToJson(response));
    logger_->Write(kOut, Level::kDebug,
                   record != nullptr ? record->FormatLogLine(json) : pending.FormatLogLine(json));
  }
  SendNegotiationPayload(*transport, *bytes);
}

// ---- Shutdown exchange -----------------------------------------------------

void ConnectionManager::ReceiveGracefulShutdown(ConnectionRecord& record, ByteSpan text) {
  std::string message = "the ";
  message += SideName(record.is_server);
  message += " shutdown with message: ";
  message.append(text.begin(), text.end());
  const TransportError error(ErrorCode::REMOTE_SHUTDOWN, message);
  // Only a live record changes state; a repeated shutdown in any other state just gets another
  // ack.
  if (record.state == ConnectionState::Negotiating || record.state == ConnectionState::Established) {
    const bool was_established = record.state == ConnectionState::Established;
    record.state = ConnectionState::ClosingRemotely;
    // The record waits for the peer to finish closing for PeerShutdownTimeoutMs, after which
    // TickRecord marks it Closed.
    record.deadline.Start(record.PeerShutdownTimeoutMs());
    record.periodic.Disarm();
    record.Log(kStatus, Level::kWarn, "peer initiated shutdown", &error);
    if (was_established) {
      // An established connection is reported as disconnected, while one still negotiating is
      // reported as a failed connect.
      record.connection->NotifyDisconnected(error);
    } else {
      record.connection->NotifyConnectFailed(error);
    }
  }
  record.Log(kIn, Level::kDebug, "[graceful shutdown]");
  record.Log(kOut, Level::kDebug, "[graceful shutdown ack]");
  // The ack is sent on every shutdown received, so a peer resending over an unreliable transport
  // gets an answer each time.
  if (Transport* transport = record.connection->Transport().get())
    transport->Send(CopyOf(GracefulShutdownAckFrameBytes()), 0);
}

void ConnectionManager::ReceiveGracefulShutdownAck(ConnectionRecord& record) {
  record.Log(kIn, Level::kDebug, "[graceful shutdown ack]");
  // An ack counts only while this side is waiting for one after starting the shutdown itself.
  if (record.state != ConnectionState::ClosingLocally) return;
  const auto entry = records_.find(record.transport().Id());
  // Erasing destroys `record`, so callers must not touch it after this returns; the identity check
  // keeps another record under the same id from being removed.
  if (entry != records_.end() && entry->second.get() == &record) records_.erase(entry);
}

// ---- Dispatch --------------------------------------------------------------

void ConnectionManager::DispatchData(ConnectionRecord* record, PendingNegotiation* pending,
                                     Payload& payload, std::uint64_t stream_index) {
  // An established connection's data, the common case, needs no more of
  // the frame than its header byte.
  if (record != nullptr && record->state == ConnectionState::Established && !payload.empty() &&
      ControlFrame::IsDataHeader(payload[0])) [[likely]] {
    // frame_received makes the next Tick restart the heartbeat timeout.
    record->frame_received = true;
    // The payload kind is the high nibble of the header byte: 0x35 gives kind 3. The header byte
    // is dropped before delivery.
    const PayloadType kind = static_cast<PayloadType>(payload[0] >> 4);
    payload.drop_front(1);
    record->connection->OnData(payload, stream_index, kind);
    return;
  }
  DispatchControl(record, pending, payload, stream_index);
}

void ConnectionManager::DispatchControl(ConnectionRecord* record, PendingNegotiation* pending,
                                        Payload& payload, std::uint64_t stream_index) {
  // Frames for a Closed record are ignored, as are frames that fail to parse or carry no payload.
  if (record != nullptr && record->state == ConnectionState::Closed) return;
  ParsedControlFrame parsed = ControlFrame::Parse(ByteSpan(payload.data(), payload.size()));
  if (parsed.error || !parsed.frame.payload) return;
  ControlFrame::Payload& message = *parsed.frame.payload;

  if (const HandshakeChunk* chunk = std::get_if<HandshakeChunk>(&message)) {
    if (record == nullptr) {
      // Chunks are not collected once a message is complete or the request was found oversized,
      // which caps memory at the size limit.
      if (!pending->payload && !pending->oversized) pending->reassembler.AddChunk(*chunk);
      HandleNegotiationRequest(*pending, nullptr);
    } else if (record->negotiation == nullptr) {
      return;
    } else if (record->is_server) {
      HandleNegotiationRequest(*record->negotiation, record);
    } else {
      // Only a negotiating client collects: what completes later is ignored.
      if (!record->negotiation->payload && record->state == ConnectionState::Negotiating)
        record->negotiation->reassembler.AddChunk(*chunk);
      HandleNegotiationResponse(*record);
    }
    return;
  }
  if (record == nullptr) return;
  // The heartbeat timeout restarts from the next tick (which comes before
  // its expiry is checked), so that a frame costs no clock read.
  record->frame_received = true;

  // The cases follow the order of ControlFrame::Payload's alternatives: 1 heartbeat, 2 graceful
  // shutdown, 3 shutdown ack; anything else is data.
  switch (message.index()) {
    case 1:  // heartbeat
      record->Log(kIn, Level::kDebug, "[heartbeat]");
      return;
    case 2: {  // graceful shutdown
      const ByteSpan text = std::get<GracefulShutdown>(message).message;
      ReceiveGracefulShutdown(*record, text);
      return;
    }
    case 3:
      ReceiveGracefulShutdownAck(*record);
      return;
    default:  // data
      break;
  }
  if (record->state == ConnectionState::Established) [[likely]] {
    // parsed.consumed bytes of frame header are removed so that OnData sees only the payload.
    payload.drop_front(parsed.consumed);
    record->connection->OnData(payload, stream_index, parsed.frame.kind);
  } else if (!record->is_server) {
    record->early_data.push_back({stream_index, std::move(payload)});
  }
}

// ---- Tick ------------------------------------------------------------------

void ConnectionManager::ScanRegistry(ConnectionCounts& counts, std::uint64_t now_ms) {
  // The registry is shared, so a contended lock skips this tick's scan rather than blocking; the
  // records are checked on a later tick.
  std::unique_lock<std::mutex> lock(registry_.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  ConnectionCounts registry_counts;
  for (auto entry = registry_.by_token.begin(); entry != registry_.by_token.end();) {
    ConnectionRecord& record = *entry->second;
    if (record.state == ConnectionState::AwaitingPeer) {
      if (record.deadline.ExpiredAt(now_ms))
        record.Fail(TransportError(ErrorCode::TIMEOUT, "timed out waiting for client to appear"),
                    false);
      // A failed shutdown-request result means the runtime asked to close, and the waiting server
      // record is failed.
      if (ShutdownReason requested = record.connection->GetShutdownRequest(); !requested)
        record.Fail(TransportError(ErrorCode::LOCAL_SHUTDOWN, "server connection cancelled"), false);
    } else if (record.state == ConnectionState::Abandoned && record.deadline.ExpiredAt(now_ms)) {
      record.state = ConnectionState::Closed;
    }
    registry_counts.Count(record.state);
    if (record.state == ConnectionState::Closed) {
      entry = registry_.by_token.erase(entry);
    } else {
      ++entry;
    }
  }
  // Only the closing-locally count from the registry feeds the WaitForShutdowns signal; the
  // registry's full counts go to its own gauges.
  counts.closing_locally += registry_counts.closing_locally;
  UpdateGauges(registry_.metrics(), registry_.previous_counts, registry_counts);
}

void ConnectionManager::TickRecord(ConnectionRecord& record, ConnectionCounts& counts,
                                   std::uint64_t now_ms) {
  ConnectionImpl& connection = *record.connection;
  switch (record.state) {
    case ConnectionState::AwaitingPeer:
    case ConnectionState::Negotiating:
      // Fail may change the state, so the retry check below reads it again.
      if (record.deadline.ExpiredAt(now_ms))
        record.Fail(TransportError(ErrorCode::TIMEOUT, "timed out during protocol negotiation"),
                    true);
      if (ShutdownReason requested = connection.GetShutdownRequest(); !requested)
        record.Fail(TransportError(ErrorCode::LOCAL_SHUTDOWN, "connection attempt cancelled"), true);
      // A negotiation retry restarts the periodic timer and resends the whole request; only
      // unreliable transports arm this timer.
      if (record.state == ConnectionState::Negotiating && record.periodic.ExpiredAt(now_ms)) {
        record.periodic.Restart();
        SendNegotiationRequest(record);
      }
      break;
    case ConnectionState::Established:
      // A runtime shutdown request reports the disconnect and starts the local shutdown; the
      // ClosingLocally block below then sends the first shutdown frame.
      if (ShutdownReason requested = connection.GetShutdownRequest(); !requested) {
        const TransportError& reason = requested.Error();
        connection.NotifyDisconnected(reason);
        record.InitiateShutdown(reason);
        break;
      }
      connection.Update();
      // A frame received since the last tick pushes the heartbeat timeout back by a full duration,
      // counted from this tick.
      if (record.frame_received) {
        record.frame_received = false;
        if (record.deadline.armed()) record.deadline.Restart();
      }
      if (record.deadline.ExpiredAt(now_ms)) {
        const TransportError error(ErrorCode::TRANSPORT,
                                   "heartbeat timeout after " +
                                       std::to_string(record.deadline.duration_ms()) + " ms");
        // LogAndPassError logs the timeout and hands the same error to the runtime.
        connection.NotifyDisconnected(LogAndPassError(*logger_, kStatus, error));
        record.state = ConnectionState::Closed;
      } else if (record.periodic.armed()) {
        // Any send since the last tick counts as a sign of life, so a heartbeat is sent only after
        // a full idle interval.
        if (connection.TakeSentFlag()) {
          record.periodic.Restart();
        } else if (record.periodic.ExpiredAt(now_ms)) {
          record.Log(kOut, Level::kDebug, "[heartbeat]");
          // Each heartbeat goes to the stream given by heartbeat_counter, which grows by one per
          // heartbeat.
          record.transport().Send(CopyOf(HeartbeatFrameBytes()), record.heartbeat_counter++);
          record.periodic.Restart();
        }
      }
      break;
    default:
      break;
  }
  if (record.state == ConnectionState::ClosingLocally && connection.Transport()) {
    Transport& transport = record.transport();
    bool send = false;
    // The first tick in ClosingLocally arms the retry timer and sends at once. Reliable transports
    // send only once, and unreliable ones resend every ShutdownRetryIntervalMs.
    if (!record.periodic.armed()) {
      record.periodic.Start(record.ShutdownRetryIntervalMs());
      send = true;
    } else if (record.periodic.ExpiredAt(now_ms) && !transport.IsReliable()) {
      record.periodic.Restart();
      send = true;
    }
    if (send) {
      record.Log(kOut, Level::kDebug, "[graceful shutdown]");
      // Relies on record.failure being set whenever a record is ClosingLocally; its code and
      // message form the shutdown text.
      SendGracefulShutdown(transport, *record.failure);
    }
  }
  if ((record.state == ConnectionState::ClosingLocally ||
       record.state == ConnectionState::ClosingRemotely ||
       record.state == ConnectionState::Abandoned) &&
      record.deadline.ExpiredAt(now_ms)) {
    // A local shutdown that ends by timeout, rather than by an ack, is logged before closing.
    if (record.state == ConnectionState::ClosingLocally)
      record.Log(kStatus, Level::kWarn, "shutdown timed out");
    record.state = ConnectionState::Closed;
  }
  counts.Count(record.state);
}

void ConnectionManager::Tick() {
  // Queued connects are started first, so their records are ticked in this same call.
  StartPendingConnects();
  // One clock read for every expiry check of this tick; timers that start
  // during it read the clock themselves.
  const std::uint64_t now_ms = SteadyNowMs();

  for (auto entry = pending_.begin(); entry != pending_.end();) {
    PendingNegotiation& pending = *entry->second;
    // Pending incoming transports whose accept deadline passed are erased, which destroys their
    // transports.
    if (!pending.deadline.ExpiredAt(now_ms)) {
      ++entry;
      continue;
    }
    if (!pending.failure_logged && logger_->ShouldLog(kStatus, Level::kDebug))
      logger_->Write(kStatus, Level::kDebug,
                     pending.FormatLogLine("timed out during protocol negotiation"));
    entry = pending_.erase(entry);
  }

  ConnectionCounts counts;
  ScanRegistry(counts, now_ms);
  ConnectionCounts own;
  for (auto entry = records_.begin(); entry != records_.end();) {
    // Records that reach Closed during their tick are erased in the same pass.
    TickRecord(*entry->second, own, now_ms);
    if (entry->second->state == ConnectionState::Closed) {
      entry = records_.erase(entry);
    } else {
      ++entry;
    }
  }
  UpdateGauges(*metrics_, previous_counts_, own);
  // Wakes WaitForShutdowns only when neither the registry scan nor this manager's records have
  // anything closing locally.
  if (counts.closing_locally == 0 && own.closing_locally == 0) shutdown_event_.Set();
}

}  // namespace shunt::connection
