#pragma once
// shunt::transport::Kcp: the legacy transport over reliable KCP streams that
// share one datagram session. The transport opens one UDP socket with a
// datagram session manager on it and establishes exactly one session with
// one peer (the connecting side opens a client session; the listening side's
// accept thread admits the first incoming session and then refuses the
// rest), then runs a KcpConnection over it: a control stream 0 and
// `multiplex_level` data streams, optionally with forward error correction
// under them.
//
// Threads: Connect, Listen and Accept run on the caller's thread, the server
// side on a detached accept thread (third affinity mask); each connection has
// its update thread (first mask). The mutex guards the state, the accept
// future and the connection pointer; the abort flag is set without it so that
// a session wait in progress sees a shutdown of type both. Send and Receive
// read the state atomically and go to the installed connection.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/address.h"
#include "net/legacy/transport/kcp_connection.h"
#include "net/legacy/transport/kcp_session.h"
#include "net/legacy/transport/transport.h"

namespace shunt::transport {

class Kcp : public Transport {
 public:
  using ConnectionPtr = usl::UniquePtr<detail::KcpConnection>;
  using ConnectionResult = Result<ConnectionPtr, ErrorCode>;

  enum State : std::uint32_t {
    kIdle = 0,
    kListening = 1,
    kConnecting = 2,
    kConnected = 3,
    kShutDown = 4,
  };

  Kcp(const KcpTransportSettings& settings, const ThreadAffinityMasks& masks,
      logging::Logger& logger, std::shared_ptr<InternalMetrics> metrics);
  ~Kcp() override;

  std::uint32_t StreamCount() const override { return settings_.multiplex_level; }
  TransportResult Listen(const netcore::Address& address) override;
  TransportResult Accept(std::uint64_t timeout_ms) override;
  TransportResult Connect(const netcore::Address& address, std::uint64_t timeout_ms) override;
  void Shutdown(ShutdownType type) override;
  TransportResult Send(const std::uint8_t* data, std::size_t length,
                       std::size_t channel) override;
  ReceiveResult Receive() override;

  State state() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }
  // The installed connection (null before), for tests.
  detail::KcpConnection* connection() { return connection_.get(); }

  // Waits until the session manager reports an outcome for one session or
  // the abort flag is set. A server accepts only sessions of the expected
  // security protocol.
  static Result<result_detail::PlaceholderT, ErrorCode> WaitForSessionEstablishment(
      detail::KcpSession& session, const std::atomic<bool>& abort, logging::Logger& logger,
      std::optional<std::uint8_t> server_protocol);

 private:
  // Drops the accept result: a connection in it is shut down fully.
  void ShutDownAcceptResult();

  const KcpTransportSettings settings_;
  const ThreadAffinityMasks masks_;
  logging::Logger& logger_;
  std::shared_ptr<InternalMetrics> metrics_;
  std::mutex mutex_;
  std::atomic<std::uint32_t> state_{kIdle};
  // Shared with the accept thread, which may outlive a failed Listen's
  // caller only until it has set the promise.
  std::shared_ptr<std::atomic<bool>> abort_;
  std::future<ConnectionResult> accept_future_;
  ConnectionPtr connection_;
};

}  // namespace shunt::transport
