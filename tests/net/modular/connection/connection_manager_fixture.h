/*
 * Shared helpers for the connection-manager tests: server negotiation limits, client-requested
 * settings, connect and server parameters, a transport that records packets into shared storage,
 * and a DatagramSide that builds a ConnectionManager over an endpoint's session manager.
 * RunUntilQuiet steps a set of endpoints, and small helpers read gauges and optional buffers.
 */
#pragma once
// What the connection-manager tests share: server limits and requested
// settings, a recording transport, and a connection manager over a session
// manager on the in-memory datagram pipe.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "net/datagram/manager_fixture.h"
#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/connection_manager.h"
#include "net/modular/connection/connection_record.h"
#include "net/modular/connection/connection_test_fakes.h"
#include "net/modular/connection/pass_through_protocol.h"
#include "net/modular/connection/settings_reconciliation.h"
#include "support/log_capture.h"

namespace connection_test {

using shunt::connection::ConnectionManager;
using shunt::connection::ConnectionRecord;
using shunt::connection::ConnectionState;
using shunt::connection::ConnectParameters;
using shunt::connection::ServerConnectionParameters;
using shunt::connection::ServerConnectionRegistry;

inline shunt::NegotiationLimits TestLimits() {
  return shunt::NegotiationLimits{
      .max_tcp_multiplex_level = 4,
      .max_kcp_multiplex_level = 4,
      .min_kcp_server_update_interval_ms = 10,
      .allow_non_concessional_flow_control = true,
      .max_server_receive_window_size_bytes = 1 << 20,
      .max_client_receive_window_size_bytes = 1 << 20,
      .min_receive_window_size_bytes = 1 << 12,
      .downstream_shutdown_timeout_ms = 5000,
      .downstream_shutdown_retry_interval_ms = 1000,
      .heartbeat_timeout_ms = 60000,
      .heartbeat_interval_ms = 3000,
      .max_recovery_ratio = 1.0f,
      .max_erasure_packets = 1000,
      .default_compression_level = 3,
      .max_compression_level = 9,
      .max_downstream_compression_window_bytes = 1 << 20,
      .max_upstream_compression_window_bytes = 1 << 18,
      .max_message_size_bytes = 1 << 24,
  };
}

// KCP (datagrams) or TCP settings with heartbeats and shutdown timers both
// ways.
inline shunt::ProtocolSettings RequestedSettings(bool tcp = false, std::uint32_t level = 1) {
  shunt::ProtocolSettings settings;
  if (tcp) {
    const auto tcp_level = static_cast<std::uint8_t>(level);
    // The same multiplex level is used for both directions.
    settings.tcp_settings = shunt::TcpSettings{{tcp_level, 0}, {tcp_level, 0}};
  } else {
    // The same KCP settings for both directions, with the given level.
    settings.kcp_settings = shunt::KcpSettings{{false, false, false, level, 10, 30},
                                               {false, false, false, level, 10, 30}};
  }
  // These values match the limits' 5000 ms shutdown timeout and 1000 ms retry interval.
  settings.general_upstream = shunt::GeneralSettings{5000, 1000};
  settings.general_downstream = shunt::GeneralSettings{5000, 1000};
  // These values match the limits' 3000 ms heartbeat interval and 60000 ms timeout.
  settings.heartbeating_upstream = shunt::HeartbeatingSettings{3000, 60000};
  settings.heartbeating_downstream = shunt::HeartbeatingSettings{3000, 60000};
  return settings;
}

inline ConnectParameters ConnectRequestFor(const std::string& token, bool tcp = false) {
  ConnectParameters parameters;
  parameters.session_token = usl::string(token.data(), token.size());
  parameters.requested_settings = RequestedSettings(tcp);
  return parameters;
}

inline ServerConnectionParameters ServerParameters(const std::string& token,
                                                   std::uint64_t client_timeout_ms = 30000) {
  ServerConnectionParameters parameters;
  parameters.session_token = usl::string(token.data(), token.size());
  // The server hands this initial configuration to the client once it connects.
  parameters.initial_configuration.worker_id = "worker-7";
  parameters.client_timeout_ms = client_timeout_ms;
  return parameters;
}

// Records what is sent; identity, size limit and reliability are settable.
class RecordingTransport : public shunt::connection::Transport {
 public:
  // Several transports can record into one Shared, so the sends and cancels of all of them can be
  // checked in one place.
  struct Shared {
    std::vector<SentPacket> sent;
    int cancels = 0;
  };
  RecordingTransport(Shared& shared, std::uint64_t id, bool reliable, std::uint64_t max_payload)
      : shared_(shared), id_(id), reliable_(reliable), max_payload_(max_payload) {}
  std::uint64_t Id() override { return id_; }
  usl::string Describe() override { return "REC " + usl::string(std::to_string(id_).c_str()); }
  std::uint64_t MaxPayloadSize() override { return max_payload_; }
  bool IsReliable() override { return reliable_; }
  // Returns the previous value, so the first call gives false and every later call gives true.
  bool Activate() override { return activated_.exchange(true); }
  void Cancel() override { ++shared_.cancels; }
  void ApplyFlowControl(bool, const shunt::ProtocolSettings&) override {}
  void Send(Payload payload, std::uint64_t stream_index) override {
    shared_.sent.push_back({ToString(payload), stream_index});
  }

 private:
  Shared& shared_;
  std::uint64_t id_;
  bool reliable_;
  std::uint64_t max_payload_;
  std::atomic<bool> activated_{false};
};

// A connection manager over a session manager on the pipe, with its own
// log, metrics and protocol factory.
struct DatagramSide {
  // Endpoint, log, metrics and factory are declared before manager, so they are constructed before
  // the manager's constructor uses them.
  DatagramSide(DatagramPipe& pipe, shunt::netcore::Address address,
               ServerConnectionRegistry& registry, const shunt::NegotiationLimits* limits)
      : endpoint(pipe, std::move(address)),
        manager(factory, limits, registry, endpoint.manager.get(), nullptr, log.shared_logger(),
                metrics) {}

  std::shared_ptr<shunt::connection::ConnectionImpl> Connect(const ConnectParameters& parameters,
                                                             const shunt::netcore::Address& to) {
    return manager.Connect(to, parameters, &callbacks(), log.shared_logger(),
                           usl::MakeShared<InternalMetrics>(), {});
  }
  // The callbacks of the connections made from now on; earlier ones stay.
  RecordingCallbacks& callbacks() { return *recorded.back(); }
  void ResetCallbacks() { recorded.push_back(std::make_unique<RecordingCallbacks>()); }

  datagram_test::Endpoint endpoint;
  test_support::LogCapture log;
  std::shared_ptr<InternalMetrics> metrics = usl::MakeShared<InternalMetrics>();
  PassThroughFactory factory;
  // Starts with one recorder so callbacks() is valid before any reset.
  std::vector<std::unique_ptr<RecordingCallbacks>> recorded = [] {
    std::vector<std::unique_ptr<RecordingCallbacks>> first;
    first.push_back(std::make_unique<RecordingCallbacks>());
    return first;
  }();
  ConnectionManager manager;
};

// Delivers and ticks until three rounds in a row moved nothing (a tick may
// start work that the next tick sends), or the round limit.
inline void RunUntilQuiet(std::initializer_list<datagram_test::Endpoint*> endpoints,
                          int rounds = 200) {
  int quiet = 0;
  // Stops after three quiet rounds in a row or after the round limit, whichever comes first.
  for (int round = 0; round < rounds && quiet < 3; ++round) {
    std::size_t moved = 0;
    for (datagram_test::Endpoint* endpoint : endpoints) moved += endpoint->Deliver();
    for (datagram_test::Endpoint* endpoint : endpoints) endpoint->manager->Tick();
    // Any round that moved packets resets the count of quiet rounds.
    quiet = moved == 0 ? quiet + 1 : 0;
  }
}

inline std::uint64_t GaugeValue(InternalMetrics& metrics, const IntegerHandle& handle) {
  return metrics.Resolve(handle).value();
}

inline std::string Text(const std::optional<Buffer>& buffer) {
  return buffer ? ToString(*buffer) : std::string("<none>");
}

}  // namespace connection_test
