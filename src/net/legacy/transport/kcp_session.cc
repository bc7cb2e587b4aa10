/*
 * Derives the KCP window and timeout settings, estimates the retransmission timeout, and runs the
 * UDP session that a connection uses as its datagram path. Create sets the socket buffers and
 * builds the datagram layer. It then constructs the session, which wires the registry, manager and
 * socket driver over that layer, and finally adds the FEC coder. Receive installs step-local
 * callbacks and runs Drive, which steps the driver until the deadline, a refusal from the handler,
 * or a WakeUp.
 */
#include "net/legacy/transport/kcp_session.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include "foundation/clock.h"
#include "net/legacy/log_net_status.h"

namespace shunt::transport {

namespace {

// Upper cap for windows, minimum timeouts and socket buffer sizes: the largest signed 32-bit
// value.
constexpr std::uint32_t kMaxInt32 = 2147483647u;
constexpr std::int64_t kMaxRtoMs = 60000;

}  // namespace

std::uint32_t KcpEffectiveWindow(std::uint32_t window) {
  return std::min(std::max(window, 32u), kMaxInt32);
}

std::uint32_t KcpMinimumRto(const KcpTransportSettings& settings) {
  if (settings.min_rto_millis != 0) return std::min(settings.min_rto_millis, kMaxInt32);
  return settings.fast_retransmission != 0 ? 30 : 100;
}

std::int32_t KcpStreamRtoEstimator::Estimate(std::int32_t round_trip_ms) {
  const std::int64_t r = round_trip_ms;
  std::int64_t s = smoothed_;
  std::int64_t v = variation_;
  // A smoothed time of 0 means no sample yet. Later values are kept at least 1, so only a first
  // sample of 0 leaves it at 0, and the next sample then counts as the first again.
  if (s == 0) {
    s = r;
    v = r / 2;
  } else {
    // The variation uses the old smoothed time, so it must be updated first. Trace with interval
    // 10 and minimum 100: a first sample of 100 gives s 100, v 50 and a timeout of 300. A next
    // sample of 60 gives v = (40 + 150) / 4 = 47, s = (60 + 700) / 8 = 95 and a timeout of 95 +
    // 188 = 283.
    v = (std::llabs(r - s) + 3 * v) / 4;
    s = (r + 7 * s) / 8;
    if (s < 1) s = 1;
  }
  smoothed_ = static_cast<std::int32_t>(s);
  variation_ = static_cast<std::int32_t>(v);
  const std::int64_t rto = std::min(std::max(s + std::max(interval_, 4 * v), minimum_), kMaxRtoMs);
  return static_cast<std::int32_t>(rto);
}

Result<result_detail::PlaceholderT, ErrorCode> SetUpKcpFec(KcpDatagramPath& path,
                                                          const KcpTransportSettings& settings,
                                                          std::span<MetricInstance> metrics) {
  if (!settings.erasure_codec) return {};
  const KcpErasureCodec& codec = *settings.erasure_codec;
  auto encoder = protocol::FecEncoder::Create({codec.original_packets, codec.recovery_packets});
  if (!encoder) return ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT, encoder.Error().message);
  auto decoder = protocol::FecDecoder::Create(
      {codec.original_packets, codec.recovery_packets, codec.decoder_window}, metrics);
  if (!decoder) return ErrorT<ErrorCode>(ErrorCode::INVALID_ARGUMENT, decoder.Error().message);
  // Both coders are built before either is placed on the path, so a decoder error leaves the path
  // without FEC.
  path.fec_encoder.emplace(std::move(encoder).Value());
  path.fec_decoder.emplace(std::move(decoder).Value());
  return {};
}

namespace detail {

Result<usl::UniquePtr<KcpSession>, ErrorCode> KcpSession::Create(
    netcore::UdpSocket socket, const KcpTransportSettings& settings, logging::Logger& logger,
    const std::shared_ptr<InternalMetrics>& client_metrics) {
  // Buffer-size failures are ignored; sizes are capped so that the cast to a signed value stays
  // positive.
  if (settings.send_buffer_size != 0)
    (void)socket.SetSendBufferSize(static_cast<std::int32_t>(std::min(settings.send_buffer_size, kMaxInt32)));
  if (settings.receive_buffer_size != 0)
    (void)socket.SetReceiveBufferSize(
        static_cast<std::int32_t>(std::min(settings.receive_buffer_size, kMaxInt32)));
  auto layer = datagram::UdpDatagramLayer::Create(std::move(socket), false);
  if (!layer) {
    return LogNetStatusError(logger, layer.ErrorWithContext(ConvertNetcoreErrorCode(layer.Error().code),
                                                            "UDP datagram layer creation failed"));
  }
  auto session =
      usl::MakeUnique<KcpSession>(std::move(layer).Value(), settings, logger, client_metrics);
  // FEC is set up on the session itself, as its path; its errors are returned without logging,
  // unlike the layer's.
  auto fec = SetUpKcpFec(*session, settings,
                         std::span<MetricInstance>(client_metrics->data(), client_metrics->size()));
  if (!fec) return std::move(fec).Error();
  return session;
}

KcpSession::KcpSession(datagram::UdpDatagramLayer layer, const KcpTransportSettings& settings,
                       logging::Logger& logger,
                       const std::shared_ptr<InternalMetrics>& client_metrics)
    : layer_(std::move(layer)), metrics_(usl::MakeShared<InternalMetrics>()) {
  registry_ = usl::MakeUnique<datagram::SessionRegistry>(layer_, logger, *client_metrics);
  datagram::SessionManager::Settings manager_settings;
  manager_settings.certificate = settings.certificate;
  manager_settings.private_key = settings.private_key;
  manager_ = usl::MakeUnique<datagram::SessionManager>(std::move(manager_settings), *registry_,
                                                       layer_, logger, *metrics_);
  driver_.emplace(layer_, *manager_, metrics_);
}

KcpSession::~KcpSession() {
  // Teardown runs driver, then manager, then registry, each before the object it was built over.
  driver_.reset();
  manager_.reset();
  registry_.reset();
}

void KcpSession::Drive(std::uint64_t wait_ms, const std::atomic<bool>* stop) {
  manager_->Tick();
  // The wait is capped at datagram::kMaxDeadlineMs, and the manager is ticked once per call,
  // before any receiving.
  const std::uint64_t deadline = SteadyNowMs() + std::min(wait_ms, datagram::kMaxDeadlineMs);
  for (;;) {
    const std::uint64_t now = SteadyNowMs();
    if (now >= deadline) return;
    if (stop != nullptr && stop->load(std::memory_order_acquire)) return;
    // Taking the flag clears it, so one WakeUp ends one Drive, whether it was pending before Drive
    // started or arrived during it.
    if (woken_.exchange(false, std::memory_order_acq_rel)) return;
    auto step = driver_->Step(datagram::ReceiveOptions{true, deadline - now});
    if (!step) return;
  }
}

void KcpSession::WakeUp() {
  // A wake-up costs the socket an empty datagram to itself; one that is
  // still pending (Drive has not taken it) serves every later caller.
  if (!woken_.exchange(true, std::memory_order_acq_rel)) (void)layer_.WakeUp();
}

std::uint64_t KcpSession::MaxPayloadSize() { return manager_->MaxPayloadSize(session_); }

void KcpSession::Send(datagram::DatagramBuffer payload) {
  manager_->Send(session_, std::move(payload));
}

void KcpSession::Receive(std::uint64_t wait_ms, const PayloadHandler& handler) {
  // Callbacks of this step only: payloads of our session go to the handler
  // until it refuses one; a closed session shows through the keep-alive.
  struct StepCallbacks final : datagram::SessionManager::Callbacks {
    StepCallbacks(datagram::Session* session_in, const PayloadHandler& handler_in)
        : session(session_in), handler(handler_in) {}
    void OnSessionEstablished(datagram::Session*) override {}
    void OnSessionClosed(datagram::Session*, const ErrorT<ErrorCode>&) override {}
    void OnSessionData(datagram::Session* from, datagram::DatagramBuffer& payload) override {
      // Once the handler refuses a payload, the rest of that step's payloads are dropped, as are
      // payloads from any other session; stopped then ends Drive at its next check.
      if (stopped || from != session) return;
      if (!handler(payload)) stopped = true;
    }
    void OnSessionRemoved(datagram::Session*) override {}
    void OnTick() override {}

    datagram::Session* session;
    const PayloadHandler& handler;
    std::atomic<bool> stopped{false};
  };
  StepCallbacks callbacks(session_, handler);
  manager_->SetCallbacks(&callbacks);
  Drive(wait_ms, &callbacks.stopped);
  // The callbacks live on this stack frame, so the manager must not keep them past the drive.
  manager_->SetCallbacks(nullptr);
}

}  // namespace detail
}  // namespace shunt::transport
