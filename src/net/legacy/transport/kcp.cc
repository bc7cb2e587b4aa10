/*
 * Runs the Kcp transport's lifecycle over one UDP socket. Connect builds the socket, session and
 * client handshake on the caller's thread. Listen starts a detached accept thread that waits for
 * one incoming session and hands the resulting connection back through a promise, which Accept
 * collects within a timeout. One atomic state moves from idle to connecting or listening, then to
 * connected or shut down, with the mutex serialising these moves. A shared abort flag lets a
 * shutdown of type both end any session wait, and Send and Receive forward to the installed
 * connection only while connected.
 */
#include "net/legacy/transport/kcp.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "foundation/clock.h"
#include "foundation/thread.h"
#include "metrics/catalogue.h"
#include "net/core/resolve.h"
#include "net/core/socket.h"
#include "net/datagram/security.h"
#include "net/legacy/log_net_status.h"
#include "net/modular/protocol/kcp_core.h"

namespace shunt::transport {

namespace {

// Upper bound on any timeout, seven days in milliseconds. Connect and Accept clamp to it so that
// adding it to the steady clock cannot overflow.
constexpr std::uint64_t kMaxDeadlineMs = 604800000;
// Establishment timeout handed to the session manager while the accept thread admits incoming
// sessions.
constexpr std::uint64_t kAcceptEstablishmentTimeoutMs = 60000;
// Slice each Drive call may block for. It bounds how long a wait takes to notice the abort flag.
constexpr std::uint64_t kSessionWaitStepMs = 10;

// Used only in log text. Values outside the enum fall through to "unknown".
std::string_view FamilyName(netcore::AddressFamily family) {
  switch (family) {
    case netcore::AddressFamily::Unspecified:
      return "unspec";
    case netcore::AddressFamily::IPv4:
      return "ipv4";
    case netcore::AddressFamily::IPv6:
      return "ipv6";
  }
  return "unknown";
}

usl::string Text(std::initializer_list<std::string_view> parts) {
  usl::string text;
  for (std::string_view part : parts) text.append(part);
  return text;
}

// Keeps the netcore message, maps its code to the transport's ErrorCode and attaches the context.
// The context is empty for the AnyAddress failure.
ErrorT<ErrorCode> Converted(const netcore::NetError& error, std::string_view context) {
  return ErrorT<ErrorCode>::WithContext(ConvertNetcoreErrorCode(error.code), error.message,
                                        context);
}

}  // namespace

// The abort flag lives in a shared_ptr so the detached accept thread can keep its own reference to
// it.
Kcp::Kcp(const KcpTransportSettings& settings, const ThreadAffinityMasks& masks,
         logging::Logger& logger, std::shared_ptr<InternalMetrics> metrics)
    : settings_(settings),
      masks_(masks),
      logger_(logger),
      metrics_(std::move(metrics)),
      abort_(std::make_shared<std::atomic<bool>>(false)) {
  EnableMetricGroup(std::span<MetricInstance>(metrics_->data(), metrics_->size()),
                    metric_groups::kcp_transport);
  protocol::KcpInitAllocatorOnce();
}

// A shutdown of type both sets the abort flag. When listening, it also blocks until the accept
// thread has set its promise, so the connection and future can be dropped afterwards.
Kcp::~Kcp() {
  Shutdown(kShutdownBoth);
  connection_.reset();
  accept_future_ = {};
}

// Installs temporary callbacks on the session manager and drives the session in 10 ms steps until
// a callback records an outcome or the abort flag is seen. It removes the callbacks before
// returning. A client ends on its first established or closed session; a server ends only on an
// established session of the expected protocol.
Result<result_detail::PlaceholderT, ErrorCode> Kcp::WaitForSessionEstablishment(
    detail::KcpSession& session, const std::atomic<bool>& abort, logging::Logger& logger,
    std::optional<std::uint8_t> server_protocol) {
  struct WaitCallbacks : datagram::SessionManager::Callbacks {
    void OnSessionEstablished(datagram::Session* s) override {
      // Only the first outcome counts: events after it are ignored until the callbacks are
      // removed.
      if (outcome) return;
      if (server_protocol && s->security_protocol != *server_protocol) {
        // A session of the other security protocol is not ours to take.
        manager->ReleaseSession(s);
        return;
      }
      established = s;
      outcome = true;
    }
    void OnSessionClosed(datagram::Session*, const ErrorT<ErrorCode>& e) override {
      if (outcome || server_protocol) return;  // a server waits for the next peer
      error = e;
      outcome = true;
    }
    void OnSessionData(datagram::Session*, datagram::DatagramBuffer&) override {}
    void OnSessionRemoved(datagram::Session*) override {}
    void OnTick() override {}

    datagram::SessionManager* manager = nullptr;
    std::optional<std::uint8_t> server_protocol;
    bool outcome = false;
    datagram::Session* established = nullptr;
    std::optional<ErrorT<ErrorCode>> error;
  };
  // The manager holds the callbacks until they are taken back below; they
  // live on the heap, as anything a longer-lived object points to does.
  const usl::UniquePtr<WaitCallbacks> owned = usl::MakeUnique<WaitCallbacks>();
  WaitCallbacks& callbacks = *owned;
  callbacks.manager = &session.manager();
  callbacks.server_protocol = server_protocol;
  // The callbacks are installed before the first Drive so no establishment or close event reported
  // during driving is missed.
  session.manager().SetCallbacks(&callbacks);
  Result<result_detail::PlaceholderT, ErrorCode> result;
  for (;;) {
    if (callbacks.outcome) break;
    // Checked between Drive steps, so an abort is noticed within about one step.
    if (abort.load(std::memory_order_acquire)) {
      result = LogNetStatusError(logger, ShutDownLocallyError());
      break;
    }
    session.Drive(kSessionWaitStepMs);
  }
  // Must run before `owned` is destroyed at return, or the manager would keep a pointer to freed
  // callbacks.
  session.manager().SetCallbacks(nullptr);
  // `result` holds an error only when the abort ended the wait. An outcome seen in the same pass
  // wins, because it is checked first.
  if (!result) return result;
  if (callbacks.error) return LogNetStatusError(logger, *callbacks.error);
  // Only reached with an established session, which the KcpSession now uses.
  session.set_session(callbacks.established);
  return {};
}

TransportResult Kcp::Connect(const netcore::Address& address, std::uint64_t timeout_ms) {
  LogNetStatusInfo(logger_, Text({"Kcp::Connect to ", address.ToString(), " with timeout ",
                                  std::to_string(timeout_ms), " ms"}));
  // Example: timeout_ms of UINT64_MAX becomes now + 604800000, so the sum stays in range.
  const std::uint64_t deadline = SteadyNowMs() + std::min(timeout_ms, kMaxDeadlineMs);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The state check and the move to connecting happen under the mutex, so a concurrent Connect
    // or Listen sees kConnecting and fails.
    const State current = state();
    if (current == kListening) return LogNetStatusError(logger_, AlreadyListeningError());
    if (current != kIdle) return LogNetStatusError(logger_, AlreadyInUseError());
    state_.store(kConnecting, std::memory_order_release);
  }
  // Every failure below leaves the transport idle (unless a shutdown came).
  struct IdleGuard {
    std::atomic<std::uint32_t>& state;
    ~IdleGuard() {
      std::uint32_t connecting = kConnecting;
      // The compare-exchange resets only kConnecting. A kShutDown stored by a concurrent Shutdown
      // and the kConnected stored on success both survive the guard.
      state.compare_exchange_strong(connecting, kIdle);
    }
  } guard{state_};

  const netcore::AddressFamily family = address.Family();
  LogNetStatusInfo(logger_, Text({"creating UDP socket with family ", FamilyName(family)}));
  auto socket = netcore::UdpSocket::Create(family);
  if (!socket) return LogNetStatusError(logger_, Converted(socket.Error(), "UDP socket failed"));
  // Port 0 on the any-address of the peer's family lets the system pick the local port.
  auto local = netcore::AnyAddress(family, 0);
  if (!local) return LogNetStatusError(logger_, Converted(local.Error(), ""));
  LogNetStatusInfo(logger_, Text({"binding UDP socket to ", local.Value().ToString()}));
  if (auto bound = socket.Value().Bind(local.Value()); !bound)
    return LogNetStatusError(logger_, Converted(bound.Error(), "UDP bind failed"));

  LogNetStatusInfo(logger_, "setting up KCP session");
  auto session = detail::KcpSession::Create(std::move(socket).Value(), settings_, logger_, metrics_);
  if (!session) return std::move(session).Error();
  detail::KcpSession& kcp_session = *session.Value();

  LogNetStatusInfo(logger_, "initiating KCP session handshake");
  const std::uint64_t now = SteadyNowMs();
  // The time left until the deadline becomes the handshake timeout, 0 once it has passed. A zero
  // `insecure` setting selects DTLS.
  datagram::Session* client = kcp_session.manager().OpenClientSession(
      address, settings_.trusted_certificate,
      settings_.insecure == 0 ? datagram::kDtlsProtocol : datagram::kInsecureProtocol,
      deadline > now ? deadline - now : 0);
  kcp_session.manager().ActivateSession(client);
  // No protocol filter, so a session closed before establishment ends the wait with its error.
  if (auto waited = WaitForSessionEstablishment(kcp_session, *abort_, logger_, std::nullopt);
      !waited)
    return waited;

  LogNetStatusInfo(logger_, "setting up KCP connection");
  auto connection =
      detail::KcpConnection::Create(settings_, logger_, std::move(session).Value(), metrics_);
  if (!connection) return std::move(connection).Error();
  connection.Value()->StartUpdateThread(masks_.first);
  LogNetStatusInfo(logger_, "KCP connection established");

  // A shutdown during the handshake only stored kShutDown without touching the connection, so the
  // new connection is shut down here instead of being installed.
  std::lock_guard<std::mutex> lock(mutex_);
  if (state() == kShutDown) {
    connection.Value()->ShutdownFull();
    connection.Value().reset();
    return LogNetStatusError(logger_, ShutDownLocallyError());
  }
  // The pointer is stored before the release store of kConnected, so Send and Receive, which load
  // the state with acquire, see it.
  connection_ = std::move(connection).Value();
  state_.store(kConnected, std::memory_order_release);
  LogNetStatusInfo(logger_, "Kcp::Connect successful");
  return {};
}

TransportResult Kcp::Listen(const netcore::Address& address) {
  LogNetStatusInfo(logger_, Text({"Kcp::Listen on ", address.ToString()}));
  const netcore::AddressFamily family = address.Family();
  LogNetStatusInfo(logger_, Text({"creating UDP socket with family ", FamilyName(family)}));
  auto socket = netcore::UdpSocket::Create(family);
  if (!socket)
    return LogNetStatusError(logger_, Converted(socket.Error(), "UDP socket creation failed"));
  // The socket is created before the lock; the state check, bind and thread start run under it.
  std::lock_guard<std::mutex> lock(mutex_);
  // Only an idle transport may listen. Unlike Connect, a second Listen is reported as already in
  // use.
  if (state() != kIdle) return LogNetStatusError(logger_, AlreadyInUseError());
  LogNetStatusInfo(logger_, Text({"binding UDP socket to ", address.ToString()}));
  if (auto bound = socket.Value().Bind(address); !bound)
    return LogNetStatusError(logger_, Converted(bound.Error(), "UDP bind failed"));
  LogNetStatusInfo(logger_, "setting up KCP session");
  auto session = detail::KcpSession::Create(std::move(socket).Value(), settings_, logger_, metrics_);
  if (!session) return std::move(session).Error();

  std::promise<ConnectionResult> promise;
  // The future is stored under the mutex. Accept and ShutDownAcceptResult consume it.
  accept_future_ = promise.get_future();
  // The accept thread owns everything it uses but the logger, and lets go of
  // all of it before it sets the promise: once the promise is set the
  // transport may be gone.
  std::thread accept = ::detail::ThreadAffinityThunk(
      masks_.third,
      [promise = std::move(promise), session = std::move(session).Value(), settings = settings_,
       logger = &logger_, metrics = metrics_, abort = abort_, mask = masks_.first]() mutable {
        // Immediately invoked, so every early return becomes the value given to the promise.
        ConnectionResult result = [&]() -> ConnectionResult {
          LogNetStatusInfo(*logger, "listening for incoming KCP session");
          // While accepting, the manager admits incoming sessions using the 60 s establishment
          // timeout.
          session->manager().SetAccepting(true, kAcceptEstablishmentTimeoutMs);
          const std::uint8_t protocol =
              settings.insecure == 0 ? datagram::kDtlsProtocol : datagram::kInsecureProtocol;
          // The server filter passes only sessions of the configured security protocol and ignores
          // closes, so a failed peer does not end the wait.
          if (auto waited = WaitForSessionEstablishment(*session, *abort, *logger, protocol);
              !waited)
            return std::move(waited).Error();
          // Accepting stops once one session is established, so the transport serves a single
          // peer.
          session->manager().SetAccepting(false, 0);
          LogNetStatusInfo(*logger, "setting up KCP connection");
          auto connection =
              detail::KcpConnection::Create(settings, *logger, std::move(session), metrics);
          if (!connection) return std::move(connection).Error();
          connection.Value()->StartUpdateThread(mask);
          LogNetStatusInfo(*logger, "KCP connection established");
          return std::move(connection).Value();
        }();
        session.reset();
        metrics.reset();
        abort.reset();
        std::promise<ConnectionResult> last = std::move(promise);
        last.set_value(std::move(result));
      });
  // Nothing joins the thread: its completion is observed only through the future.
  accept.detach();
  state_.store(kListening, std::memory_order_release);
  LogNetStatusInfo(logger_, "Kcp::Listen successful");
  return {};
}

// The mutex is held for the whole wait. A concurrent Shutdown of type both first sets the abort
// flag without the mutex, which makes the accept thread set an error and ends this wait early.
TransportResult Kcp::Accept(std::uint64_t timeout_ms) {
  LogNetStatusInfo(logger_,
                   Text({"Kcp::Accept with timeout ", std::to_string(timeout_ms), " ms"}));
  std::lock_guard<std::mutex> lock(mutex_);
  switch (state()) {
    case kIdle:
    case kConnecting:
      return LogNetStatusError(logger_, NotListeningError());
    case kConnected:
      return LogNetStatusError(logger_, AlreadyInUseError());
    case kShutDown:
      return LogNetStatusError(logger_, ShutDownLocallyError());
    case kListening:
      break;
  }
  // Example: UINT64_MAX or any value above INT64_MAX waits 0 ms, only picking up a ready result.
  // 5000 waits 5 s, and anything above seven days waits seven days.
  const std::uint64_t wait_ms =
      timeout_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? 0
          : std::min(timeout_ms, kMaxDeadlineMs);
  // On timeout the state stays listening and the future stays valid, so Accept can be called
  // again.
  if (accept_future_.wait_for(std::chrono::milliseconds(wait_ms)) != std::future_status::ready)
    return LogNetStatusError(logger_, ErrorT<ErrorCode>(ErrorCode::TIMEOUT, "accept timed out"));
  // get() consumes the future, so ShutDownAcceptResult later finds it invalid.
  ConnectionResult result = accept_future_.get();
  if (!result) {
    // A failed accept returns the transport to idle.
    state_.store(kIdle, std::memory_order_release);
    return LogNetStatusError(logger_, std::move(result).Error());
  }
  connection_ = std::move(result).Value();
  state_.store(kConnected, std::memory_order_release);
  LogNetStatusInfo(logger_, "Kcp::Accept successful");
  return {};
}

void Kcp::ShutDownAcceptResult() {
  // The future is invalid when Listen never ran or Accept already took the result.
  if (!accept_future_.valid()) return;
  // Blocks until the accept thread sets the promise. Shutdown sets the abort flag first, so a
  // session wait in progress ends.
  ConnectionResult result = accept_future_.get();
  if (result && result.Value()) {
    result.Value()->ShutdownFull();
    result.Value().reset();
  }
}

void Kcp::Shutdown(ShutdownType type) {
  LogNetStatusInfo(logger_, Text({"Kcp::Shutdown with type ", ShutdownTypeName(type)}));
  // Stored before taking the mutex so a session wait, including one under an Accept that holds the
  // mutex, can finish. The flag is never cleared, so any later wait aborts at once.
  if (type == kShutdownBoth) abort_->store(true, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const State current = state();
    // Half shutdowns act only on a connected transport and leave the state unchanged; in any other
    // state they do nothing.
    if (type == kShutdownSend) {
      if (current == kConnected) connection_->ShutdownSend(settings_.shutdown_timeout_millis);
    } else if (type == kShutdownReceive) {
      if (current == kConnected) connection_->ShutdownReceive();
    } else if (type == kShutdownBoth) {
      // A repeated shutdown of type both returns early.
      if (current == kShutDown) return;
      if (current == kListening) ShutDownAcceptResult();
      if (current == kConnected) connection_->ShutdownFull();
      // A connecting transport also moves to kShutDown here; Connect notices it before installing
      // its connection.
      state_.store(kShutDown, std::memory_order_release);
    }
  }
  LogNetStatusInfo(logger_, "Kcp::Shutdown successful");
}

TransportResult Kcp::Send(const std::uint8_t* data, std::size_t length, std::size_t channel) {
  // Read without the mutex. The acquire load of kConnected makes the connection stored before it
  // visible.
  const State current = state();
  if (current == kShutDown) return LogNetStatusError(logger_, ShutDownLocallyError());
  if (current != kConnected) return LogNetStatusError(logger_, NotConnectedError());
  return connection_->Send(data, length, channel);
}

ReceiveResult Kcp::Receive() {
  const State current = state();
  if (current == kShutDown) return LogNetStatusError(logger_, ShutDownLocallyError());
  if (current != kConnected) return LogNetStatusError(logger_, NotConnectedError());
  return connection_->Receive();
}

}  // namespace shunt::transport
