#pragma once
// Two KcpProtocols, each in a shunt::connection::ConnectionImpl, joined by
// the seeded lossy datagram pipe. The test drives time (a FakeClock) and
// calls Deliver and Update; nothing runs by itself. Shared by the KCP
// protocol's tests, fuzz target and benchmark.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/connection_test_fakes.h"
#include "net/modular/connection/control_frame.h"
#include "net/modular/connection/protocol_settings.h"
#include "net/modular/protocol/kcp_protocol.h"
#include "single_protocol_factory.h"
#include "support/datagram_pipe.h"

namespace kcp_protocol_test {

using shunt::ProtocolSettings;
using shunt::ProtocolSupport;
using shunt::connection::ConnectionImpl;
using shunt::connection::ConnectionOwnerLink;
using shunt::protocol::KcpProtocol;
using Buffer = shunt::connection::ConnectionProtocol::Buffer;

// Sends each payload as one datagram from one pipe address to another.
class PipeTransport : public shunt::connection::Transport {
 public:
  PipeTransport(DatagramPipe* pipe, shunt::netcore::Address from, shunt::netcore::Address to,
                std::uint64_t max_payload)
      : pipe_(pipe), from_(std::move(from)), to_(std::move(to)), max_payload_(max_payload) {}
  std::uint64_t Id() override { return 1; }
  usl::string Describe() override { return "pipe"; }
  std::uint64_t MaxPayloadSize() override { return max_payload_; }
  bool IsReliable() override { return false; }
  bool Activate() override { return false; }
  void Cancel() override {}
  void ApplyFlowControl(bool, const ProtocolSettings&) override {}
  void Send(Payload payload, std::uint64_t) override {
    if (tap) tap(payload);
    if (take) {
      take(std::move(payload));
      return;
    }
    pipe_->Send(from_, to_, payload.span());
  }

  // Sees every payload (with its control frame header) before the pipe.
  std::function<void(const Payload&)> tap;
  // When set, takes every payload in place of the pipe.
  std::function<void(Payload)> take;

 private:
  DatagramPipe* pipe_;
  shunt::netcore::Address from_, to_;
  std::uint64_t max_payload_;
};

using KcpFactory = protocol_test::SingleProtocolFactory<KcpProtocol>;

// A connection on the pipe whose protocol comes from a Factory. Its metric
// sets are its own unless given (a fuzz target shares one pair).
template <class Factory>
struct PipeEndpoint {
  PipeEndpoint(bool is_server, DatagramPipe* pipe, shunt::netcore::Address self,
               shunt::netcore::Address peer, std::uint64_t max_payload,
               const ProtocolSettings& settings, const ProtocolSupport& support,
               std::shared_ptr<logging::Logger> logger,
               std::shared_ptr<InternalMetrics> protocol_metrics = nullptr,
               std::shared_ptr<InternalMetrics> connection_metrics = nullptr)
      : address(self),
        metrics(protocol_metrics ? std::move(protocol_metrics) : usl::MakeShared<InternalMetrics>()),
        impl(usl::MakeShared<ConnectionImpl>(std::move(logger), metrics,
                                             connection_metrics ? std::move(connection_metrics)
                                                                : usl::MakeShared<InternalMetrics>(),
                                             shunt::connection::ProtocolLogSettings{}, is_server,
                                             &callbacks, nullptr)) {
    auto owned = usl::MakeUnique<PipeTransport>(pipe, self, peer, max_payload);
    transport = owned.get();
    impl->Transport() = std::move(owned);
    created = impl->InstantiateProtocol(factory, settings, support);
  }

  // The stored shutdown reason as "<CODE> <message>", or "none".
  std::string Reason() { return protocol_test::ShutdownReasonText(*impl); }

  // Hands one received datagram to the connection as the connection layer would.
  void Receive(std::span<const std::uint8_t> bytes) { protocol_test::ReceiveDatagram(*impl, bytes); }

  shunt::netcore::Address address;
  connection_test::RecordingCallbacks callbacks;
  Factory factory;
  std::shared_ptr<InternalMetrics> metrics;
  std::shared_ptr<ConnectionImpl> impl;
  PipeTransport* transport = nullptr;
  Result<result_detail::PlaceholderT, shunt::ErrorCode> created;
};

struct KcpEndpoint : PipeEndpoint<KcpFactory> {
  KcpEndpoint(bool is_server, DatagramPipe* pipe, shunt::netcore::Address self,
              shunt::netcore::Address peer, std::uint64_t max_payload,
              const ProtocolSettings& settings, const ProtocolSupport& support,
              std::shared_ptr<logging::Logger> logger,
              std::shared_ptr<InternalMetrics> protocol_metrics = nullptr,
              std::shared_ptr<InternalMetrics> connection_metrics = nullptr)
      : PipeEndpoint(is_server, pipe, std::move(self), std::move(peer), max_payload, settings,
                     support, std::move(logger), std::move(protocol_metrics),
                     std::move(connection_metrics)),
        protocol(factory.last) {}

  KcpProtocol* protocol = nullptr;
};

struct KcpPair {
  KcpPair(const ProtocolSettings& settings, const ProtocolSupport& support,
          std::uint64_t max_payload, DatagramPipe::Faults faults = {}, std::uint64_t seed = 1,
          std::shared_ptr<logging::Logger> client_logger = std::make_shared<logging::Logger>(),
          std::shared_ptr<logging::Logger> server_logger = std::make_shared<logging::Logger>())
      : pipe(seed, faults),
        client(false, &pipe, MakeTestAddress("10.0.0.1", 1), MakeTestAddress("10.0.0.2", 2),
               max_payload, settings, support, std::move(client_logger)),
        server(true, &pipe, MakeTestAddress("10.0.0.2", 2), MakeTestAddress("10.0.0.1", 1),
               max_payload, settings, support, std::move(server_logger)) {}

  // Delivers every datagram waiting for either side.
  void Deliver() {
    for (KcpEndpoint* to : {&client, &server}) {
      while (std::optional<DatagramPipe::Datagram> datagram = pipe.Receive(to->address)) {
        to->Receive(datagram->bytes);
      }
    }
  }
  void Update() {
    client.impl->Update();
    server.impl->Update();
  }

  DatagramPipe pipe;
  KcpEndpoint client, server;
};

// KCP settings with the same values in both directions.
inline ProtocolSettings KcpSettings(std::uint32_t level, std::uint32_t update_interval_ms) {
  shunt::KcpDirectionSettings direction;
  direction.multiplex_level = level;
  direction.update_interval_ms = update_interval_ms;
  direction.fast_retransmission = true;
  direction.early_retransmission = true;
  ProtocolSettings settings;
  settings.kcp_settings = shunt::KcpSettings{direction, direction};
  return settings;
}

}  // namespace kcp_protocol_test
