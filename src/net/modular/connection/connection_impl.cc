/*
 * Implements the holder that puts one connection's protocol and transport under a single mutex,
 * along with the ConnectionProtocol methods through which the protocol reaches back into its
 * holder. Senders call Send, the network thread feeds OnData and UpdateIfDue, and the dispatcher
 * calls PopReceived; all of them go through ConnectionLock on mutex_, and the runtime's callbacks
 * are always called after the lock is released. InstantiateProtocol must run before sends or pops
 * do anything. Notify* and ReleaseTransport set closed_, which ends further notifications and
 * stops new frames. The first shutdown reason is stored once and is never overwritten.
 */
#include "net/modular/connection/connection_impl.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <utility>

#include "foundation/clock.h"
#include "logging/escape.h"
#include "metrics/catalogue.h"
#include "net/modular/connection/control_frame.h"
#include "net/modular/connection/negotiation_json.h"
#include "net/modular/connection/tcp_stream.h"
#include "protocol/messages.h"
#include "schema/object.h"
#include "schema/pbio_message.h"

namespace shunt::connection {
namespace {

using logging::Category;
using logging::Level;

constexpr std::uint64_t kNanosPerMilli = 1000000;

// Maps a shutdown reason to its log level. A local shutdown logs at info, a remote one at warn,
// and every other code at error.
Level ShutdownLogLevel(ErrorCode code) {
  switch (code) {
    case ErrorCode::LOCAL_SHUTDOWN:
      return Level::kInfo;
    case ErrorCode::REMOTE_SHUTDOWN:
      return Level::kWarn;
    default:
      return Level::kError;
  }
}

}  // namespace

// Resolves the nine counter handles once, at construction, so that the hot paths only Add to the
// stored values.
ConnectionImpl::Counters ConnectionImpl::ResolveCounters(InternalMetrics& protocol,
                                                         InternalMetrics& manager) {
  namespace p = metric_handles::connection_protocol;
  namespace m = metric_handles::connection_manager;
  return Counters{protocol.Resolve(p::protocol_egress_payloads),
                  protocol.Resolve(p::protocol_egress_bytes),
                  protocol.Resolve(p::protocol_egress_messages),
                  protocol.Resolve(p::protocol_ingress_payloads),
                  protocol.Resolve(p::protocol_ingress_bytes),
                  protocol.Resolve(p::protocol_ingress_messages),
                  manager.Resolve(m::connection_egress_messages),
                  manager.Resolve(m::connection_ingress_messages),
                  manager.Resolve(m::connection_disconnects)};
}

// counters_ can be resolved from the moved-in metric pointers because protocol_metrics_ and
// manager_metrics_ are declared before counters_.
ConnectionImpl::ConnectionImpl(std::shared_ptr<logging::Logger> logger,
                               std::shared_ptr<InternalMetrics> protocol_metrics,
                               std::shared_ptr<InternalMetrics> manager_metrics,
                               const ProtocolLogSettings& log_settings, bool is_server,
                               ConnectionManager::Callbacks* callbacks, void* context)
    : logger_(std::move(logger)),
      replay_log_(log_settings),
      protocol_metrics_(std::move(protocol_metrics)),
      manager_metrics_(std::move(manager_metrics)),
      counters_(ResolveCounters(*protocol_metrics_, *manager_metrics_)),
      is_server_(is_server),
      callbacks_(callbacks),
      context_(context) {
  EnableMetricGroup(*protocol_metrics_, metric_groups::connection_protocol);
}

// The protocol goes first because it may still send on the transport while it is being destroyed.
ConnectionImpl::~ConnectionImpl() {
  protocol_.reset();
  transport_.reset();
}

void ConnectionImpl::ReleaseTransport() {
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  // Draining is skipped once shutdown was requested, because PopReceived hands out nothing after
  // that, so the kept messages could never be popped.
  if (protocol_ && !shutdown_requested_.load(std::memory_order_relaxed)) {
    // Closed first, so that a window update that popping sends goes nowhere.
    while (std::optional<Buffer> message = protocol_->PopReceived())
      left_over_.push_back(std::move(*message));
  }
  protocol_.reset();
  transport_.reset();
  lock.unlock();
  // Blocked senders wake, see closed_, and return from Send.
  cv_.NotifyAll();
}

Result<result_detail::PlaceholderT, ErrorCode> ConnectionImpl::InstantiateProtocol(
    ConnectionProtocolFactory& factory, const ProtocolSettings& settings,
    const ProtocolSupport& support) {
  const logging::Categories status(Category::kNetStatus);
  if (logger_->ShouldLog(status, Level::kInfo)) {
    usl::string line = "instantiating protocol with negotiated settings:\n";
    line += ProtocolSettingsToJson(settings);
    logger_->Write(status, Level::kInfo, line);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ConnectionProtocolResult created = is_server_
                                         ? factory.CreateServerProtocol(&self_, settings, support)
                                         : factory.CreateClientProtocol(&self_, settings, support);
  // A failed creation returns before assigning, so any earlier protocol_ stays in place.
  if (!created) return std::move(created).Error();
  protocol_ = std::move(created).Value();
  return {};
}

void ConnectionImpl::NotifyConnected(const InitialConfiguration& configuration) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
  }
  // The callback runs without the mutex because it may call methods that take it, and std::mutex
  // is not recursive. A manager number that was never set is reported as 0.
  callbacks_->OnConnected(configuration, manager_number_.value_or(0));
}

void ConnectionImpl::NotifyConnectFailed(const ErrorT<ErrorCode>& reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
  }
  callbacks_->OnConnectFailed(reason);
  // Failure is terminal: after CloseAndWake, every later Notify* returns early.
  CloseAndWake();
}

void ConnectionImpl::NotifyDisconnected(const ErrorT<ErrorCode>& reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
  }
  // Counted at most once, because the closed_ check above stops every later disconnect.
  counters_.connection_disconnects.Add(1);
  callbacks_->OnDisconnected(reason);
  CloseAndWake();
}

void ConnectionImpl::CloseAndWake() {
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  lock.unlock();
  cv_.NotifyAll();
}

void ConnectionImpl::UpdateIfDue() {
  // The deadline is checked once without the lock to keep the common case cheap, then checked
  // again under the lock, because it may have moved or the connection may have stopped in between.
  const auto due = [this] {
    const std::int64_t deadline = update_deadline_ns_.load(std::memory_order_relaxed);
    return deadline != kNoUpdate && static_cast<std::int64_t>(SteadyNowNs()) >= deadline;
  };
  if (!due()) return;
  ConnectionLock lock(mutex_, mutex_held_);
  if (StoppedLocked() || !protocol_ || !due()) return;
  // The deadline is disarmed before Tick so that a ScheduleUpdate made from inside Tick can arm a
  // new one. ScheduleUpdate only stores a deadline earlier than the current one, so a later
  // deadline would be ignored if the old, past deadline were still stored.
  update_deadline_ns_.store(kNoUpdate, std::memory_order_relaxed);
  const std::uint64_t before = protocol_->ReceivedCount();
  protocol_->Tick();
  const std::uint64_t after = protocol_->ReceivedCount();
  const bool senders_waiting = sender_asleep_;
  sender_asleep_ = false;
  lock.unlock();
  // The notify is made after unlocking so that woken senders can take the mutex at once.
  if (senders_waiting) cv_.NotifyAll();
  if (before < after) callbacks_->OnMessages();
}

std::optional<ConnectionImpl::Buffer> ConnectionImpl::PopReceived() {
  ConnectionLock lock(mutex_, mutex_held_);
  // A connection that ended still hands out what it received before.
  if (shutdown_requested_.load(std::memory_order_relaxed)) return std::nullopt;
  std::optional<Buffer> message;
  // While the protocol exists, messages come from it; after ReleaseTransport they come from
  // left_over_, in the order they were received.
  if (protocol_) [[likely]] {
    message = protocol_->PopReceived();
  } else if (!left_over_.empty()) {
    message = std::move(left_over_.front());
    left_over_.pop_front();
  }
  if (!message) return message;
  LogMessage(std::span<const unsigned char>(message->data(), message->size()), false);
  replay_log_.LogReceived(std::span<const unsigned char>(message->data(), message->size()),
                          is_server_);
  lock.unlock();
  // The counters are updated outside the lock to shorten the time it is held.
  counters_.connection_ingress_messages.Add(1);
  counters_.protocol_ingress_messages.Add(1);
  return message;
}

void ConnectionImpl::Send(std::span<const unsigned char> payload, std::uint64_t routing_key,
                          bool blocking) {
  // The message's frame is written to a TCP socket once the connection's
  // lock is released (destroyed after `lock`), so that the network thread
  // can take in the peer's window updates meanwhile.
  DeferredFrameWrite deferred(payload);
  ConnectionLock lock(mutex_, mutex_held_);
  // A send made after closure or a shutdown request, or before a protocol exists, is dropped
  // without being counted.
  if (StoppedLocked() || !protocol_) return;
  LogMessage(payload, true);
  replay_log_.LogSent(payload, routing_key, !is_server_);
  // Counted even when the protocol refuses the message below.
  counters_.connection_egress_messages.Add(1);
  counters_.protocol_egress_messages.Add(1);

  const ProtocolMessage message{routing_key, payload};
  if (blocking) {
    // Received data, updates and the connection's end wake the wait; only
    // the end gives up (a requested shutdown still lets the message through).
    while (!closed_ && !protocol_->Send(message)) {
      deferred.Finish();  // never waits with a frame taken
      sender_asleep_ = true;
      // A wake-up, including a spurious one, only leads to another Send attempt; the loop ends
      // when the protocol takes the message or closed_ is set.
      lock.Wait(cv_);
    }
    return;
  }
  // A non-blocking send on a closed connection returns silently instead of requesting shutdown.
  if (closed_ || protocol_->Send(message)) return;
  deferred.Finish();  // nothing held while the lock is taken again
  lock.unlock();
  // Called after unlocking, because RequestShutdown takes mutex_ itself.
  RequestShutdown(ErrorT<ErrorCode>(
      ErrorCode::TRANSPORT, is_server_ ? "non-blocking attempt to send message to client with no "
                                         "available space in receive window, terminating"
                                       : "non-blocking attempt to send message to server with no "
                                         "available space in receive window, terminating"));
}

void ConnectionImpl::Flush() {
  // The marker is written before the lock, even when no protocol exists.
  replay_log_.LogMarker();
  std::lock_guard<std::mutex> lock(mutex_);
  if (protocol_) protocol_->Flush();
}

void ConnectionImpl::RequestShutdown(const ErrorT<ErrorCode>& reason) {
  // This unlocked check is only a fast path. StoreShutdownReasonLocked checks again under the
  // lock, so when two requests race, only the first reason is stored.
  if (shutdown_requested_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  StoreShutdownReasonLocked(reason, ShutdownLogLevel(reason.code), "shutdown requested: ");
}

ShutdownReason ConnectionImpl::StoredShutdownReason() {
  std::lock_guard<std::mutex> lock(mutex_);
  return shutdown_reason_;
}

bool ConnectionImpl::StoreShutdownReasonLocked(const ErrorT<ErrorCode>& reason,
                                               logging::Level level, const char* prefix) {
  if (shutdown_requested_.load(std::memory_order_relaxed)) return false;
  shutdown_reason_ = reason;
  // The release store pairs with the acquire load in GetShutdownRequest and shutdown_requested.
  shutdown_requested_.store(true, std::memory_order_release);
  const logging::Categories categories(Category::kNetStatus);
  if (logger_->ShouldLog(categories, level)) {
    std::string line = prefix;
    // The reason may carry a peer's text.
    logging::AppendEscaped(line, reason.message);
    logger_->Write(categories, level, line);
  }
  return true;
}

void ConnectionImpl::WriteMessageLine(std::span<const unsigned char> bytes, bool outgoing,
                                      logging::Categories categories) {
  // The runtime sends ToWorker and receives FromWorker messages; a worker
  // the reverse.
  const bool to_worker = outgoing == is_server_;
  const PbioArenaPtr arena = PbioMakeArena();
  const PbioMessage message = PbioMessageWrap(Arena::RootObject(arena.get()));
  usl::string text;
  const Result<> parsed = PbioParseMessage(message, bytes);
  if (!parsed) {
    // An unparsable message is logged as its parse error text instead of JSON.
    text = parsed.Error().message;
  } else if (to_worker) {
    ToWorkerToJsonString(message, text);
  } else {
    FromWorkerToJsonString(message, text);
  }
  logger_->Write(categories, Level::kInfo, text);
}

void ConnectionProtocol::SendToTransport(Buffer&& buffer, PayloadType type,
                                         std::uint64_t stream_index) {
  ConnectionImpl& owner = Owner();
  // Frames produced after closure, such as window updates from ReleaseTransport's draining, are
  // destroyed instead of being sent.
  if (owner.closed_) [[unlikely]] {
    Buffer dropped(std::move(buffer));
    return;
  }
  (void)ControlFrame::SerializeData(type, buffer);
  // Read and cleared by TakeSentFlag.
  owner.sent_.store(true, std::memory_order_release);
  owner.counters_.protocol_egress_payloads.Add(1);
  owner.counters_.protocol_egress_bytes.Add(buffer.size());
  owner.transport_->Send(std::move(buffer), stream_index);
}

void ConnectionProtocol::SendPartsToTransport(std::span<const std::span<const unsigned char>> parts,
                                              PayloadType type, std::uint64_t stream_index) {
  constexpr std::size_t kMaxParts = 4;
  ConnectionImpl& owner = Owner();
  if (owner.closed_) [[unlikely]] return;
  // More than four parts are joined into one buffer and go through SendToTransport. The extra
  // capacity byte leaves room for the data header.
  if (parts.size() > kMaxParts) [[unlikely]] {
    std::size_t size = 0;
    for (const auto part : parts) size += part.size();
    Buffer joined = Buffer::with_capacity(1 + size, 1);
    for (const auto part : parts) joined.append(part.begin(), part.end());
    SendToTransport(std::move(joined), type, stream_index);
    return;
  }
  // A type that has no data header goes without one, as in SendToTransport.
  std::array<std::span<const unsigned char>, 1 + kMaxParts> framed;
  std::size_t count = 0;
  unsigned char header;
  if (ControlFrame::DataHeader(type, header)) framed[count++] = {&header, 1};
  // The header byte counts toward the egress bytes. For example, a header plus parts of 3 and 5
  // bytes counts 9.
  std::size_t size = count;
  for (const auto part : parts) {
    framed[count++] = part;
    size += part.size();
  }
  owner.sent_.store(true, std::memory_order_release);
  owner.counters_.protocol_egress_payloads.Add(1);
  owner.counters_.protocol_egress_bytes.Add(size);
  owner.transport_->SendParts(std::span(framed.data(), count), stream_index);
}

std::int64_t ConnectionProtocol::ScheduleUpdate(std::uint64_t delay_ms) {
  ConnectionImpl& owner = Owner();
  // Saturates instead of overflowing for absurd delays.
  constexpr std::uint64_t kLatest = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t now = SteadyNowNs();
  // Each millisecond of room is counted before multiplying, so that delay_ms * kNanosPerMilli
  // cannot overflow. For example, when now is 5000000 ns below kLatest, room_ms is 5, and a delay
  // of 5 or more gives kLatest, which equals kNoUpdate.
  const std::uint64_t room_ms = (kLatest - std::min(now, kLatest)) / kNanosPerMilli;
  const std::int64_t deadline = static_cast<std::int64_t>(
      delay_ms >= room_ms ? kLatest : now + delay_ms * kNanosPerMilli);
  // A saturated deadline never comes, armed or not.
  if (deadline < owner.update_deadline_ns_.load(std::memory_order_relaxed)) {
    owner.update_deadline_ns_.store(deadline, std::memory_order_relaxed);
  }
  return deadline;
}

void ConnectionProtocol::Disconnect(const ErrorT<ErrorCode>& error) {
  // Keeps only the first stored reason, logging it at error level with its own prefix.
  Owner().StoreShutdownReasonLocked(error, logging::Level::kError, "protocol disconnected: ");
}

bool ConnectionProtocol::IsServer() const { return Owner().is_server_; }

InternalMetrics& ConnectionProtocol::Metrics() const { return *Owner().protocol_metrics_; }

std::uint64_t ConnectionProtocol::MaxPayloadSize() const {
  const std::uint64_t transport_max = Owner().transport_->MaxPayloadSize();
  // One byte of each payload is left for the data header; a transport maximum of 0 stays 0 instead
  // of wrapping. For example, 1024 gives 1023.
  return transport_max == 0 ? 0 : transport_max - 1;
}

const std::shared_ptr<logging::Logger>& ConnectionProtocol::Logger() const {
  return Owner().logger_;
}

}  // namespace shunt::connection
