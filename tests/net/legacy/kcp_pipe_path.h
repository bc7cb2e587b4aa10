#pragma once
// Legacy KCP connections over the seeded in-memory datagram pipe, driven by
// hand on a fake clock: PipePath is a datagram path whose sends go into the
// pipe, and KcpPipePair two connections joined by one pipe, each Step
// advancing the clock and running one update pass of both.

#include <chrono>
#include <cstdint>
#include <thread>
#include <memory>
#include <optional>
#include <utility>

#include "metrics/catalogue.h"
#include "metrics/instances.h"
#include "net/legacy/transport/kcp_connection.h"
#include "net/legacy/transport/kcp_session.h"
#include "support/datagram_pipe.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace kcp_legacy_test {

using shunt::transport::KcpDatagramPath;
using shunt::transport::KcpTransportSettings;
using shunt::transport::detail::KcpConnection;

class PipePath : public KcpDatagramPath {
 public:
  PipePath(DatagramPipe& pipe, shunt::netcore::Address self, shunt::netcore::Address peer,
           std::uint64_t payload_size)
      : pipe_(pipe), self_(std::move(self)), peer_(std::move(peer)), payload_size_(payload_size) {}

  std::uint64_t MaxPayloadSize() override { return payload_size_; }
  void Send(shunt::datagram::DatagramBuffer payload) override {
    pipe_.Send(self_, peer_, std::span<const std::uint8_t>(payload.data(), payload.size()));
  }
  void Receive(std::uint64_t, const PayloadHandler& handler) override {
    while (auto datagram = pipe_.Receive(self_)) {
      shunt::datagram::DatagramBuffer payload(datagram->bytes.begin(), datagram->bytes.end());
      if (!handler(payload)) {
        ++stopped;
        return;
      }
    }
  }

  // Receive steps that the connection ended early (the handler refused).
  std::uint64_t stopped = 0;

 private:
  DatagramPipe& pipe_;
  shunt::netcore::Address self_;
  shunt::netcore::Address peer_;
  std::uint64_t payload_size_;
};

inline std::shared_ptr<InternalMetrics> KcpMetrics() {
  auto metrics = usl::MakeShared<InternalMetrics>();
  EnableMetricGroup(std::span<MetricInstance>(metrics->data(), metrics->size()),
                    metric_groups::kcp_transport);
  EnableMetricGroup(std::span<MetricInstance>(metrics->data(), metrics->size()),
                    metric_groups::erasure_coding);
  return metrics;
}

inline KcpTransportSettings PairSettings(std::uint32_t level) {
  KcpTransportSettings settings;
  settings.fast_retransmission = 1;
  settings.early_retransmission = 1;
  settings.multiplex_level = level;
  settings.flush_interval_millis = 10;
  settings.send_window_size = 128;
  settings.receive_window_size = 128;
  settings.shutdown_timeout_millis = 60000;
  return settings;
}

// The connections exist only while the pair does; the clock first.
class KcpPipePair {
 public:
  KcpPipePair(const KcpTransportSettings& settings_a, const KcpTransportSettings& settings_b,
              DatagramPipe::Faults faults = {}, std::uint64_t payload_size = 1200,
              std::uint64_t seed = 1)
      : pipe(seed, faults), metrics_a(KcpMetrics()), metrics_b(KcpMetrics()) {
    const auto address_a = MakeTestAddress("10.0.0.1", 1000);
    const auto address_b = MakeTestAddress("10.0.0.2", 2000);
    a = Make(settings_a, log_a, address_a, address_b, payload_size, metrics_a);
    b = Make(settings_b, log_b, address_b, address_a, payload_size, metrics_b);
  }
  explicit KcpPipePair(const KcpTransportSettings& settings, DatagramPipe::Faults faults = {},
                       std::uint64_t payload_size = 1200, std::uint64_t seed = 1)
      : KcpPipePair(settings, settings, faults, payload_size, seed) {}

  // Advances the clock and runs one pass of each live connection; a
  // connection whose pass failed is ended once and not run again.
  void Step(std::uint64_t ms = 5) {
    // Real time for the test's own sending and receiving threads, so that
    // the fake clock does not run away from them.
    if (pace.count() != 0) std::this_thread::sleep_for(pace);
    clock.AdvanceMs(ms);
    Run(*a, failed_a);
    Run(*b, failed_b);
  }
  template <class Done>
  bool RunUntil(Done done, int max_steps = 200000) {
    for (int i = 0; i < max_steps; ++i) {
      if (done()) return true;
      Step();
    }
    return done();
  }

  FakeClock clock;
  DatagramPipe pipe;
  test_support::LogCapture log_a, log_b;
  std::shared_ptr<InternalMetrics> metrics_a, metrics_b;
  usl::UniquePtr<KcpConnection> a, b;
  bool failed_a = false, failed_b = false;
  std::chrono::microseconds pace{0};

 private:
  static void Run(KcpConnection& connection, bool& failed) {
    if (failed) return;
    if (!connection.Pass()) {
      failed = true;
      connection.EndAfterError();
    }
  }

  usl::UniquePtr<KcpConnection> Make(const KcpTransportSettings& settings,
                                     test_support::LogCapture& log,
                                     const shunt::netcore::Address& self,
                                     const shunt::netcore::Address& peer,
                                     std::uint64_t payload_size,
                                     const std::shared_ptr<InternalMetrics>& metrics) {
    auto path = usl::MakeUnique<PipePath>(pipe, self, peer, payload_size);
    auto fec = shunt::transport::SetUpKcpFec(
        *path, settings, std::span<MetricInstance>(metrics->data(), metrics->size()));
    if (!fec) return nullptr;
    auto made = KcpConnection::Create(settings, log.logger(), std::move(path), metrics);
    return made ? std::move(made).Value() : nullptr;
  }
};

}  // namespace kcp_legacy_test
