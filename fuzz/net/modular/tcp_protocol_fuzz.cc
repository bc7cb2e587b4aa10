// Feeds arbitrary payloads, on arbitrary stream indexes and payload types,
// to a server-side TCP protocol inside its ConnectionImpl, popping what it
// delivers (which sends window updates) and sending now and then.
//
// Input: a settings byte (bit 0: compression, bit 1: continuous compression,
// bits 2-3: multiplex level 1 to 4, bit 4: a flush delay of 1 ms, bit 5:
// receive windows of 64 bytes), then records of [stream][type][length]
// [length bytes]; a type byte with bit 7 set also pops, sends and ticks.

#include <cstddef>
#include <cstdint>

#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/connection_test_fakes.h"
#include "net/modular/protocol/tcp_protocol.h"

namespace {

using shunt::connection::ConnectionImpl;

class DropTransport : public shunt::connection::Transport {
 public:
  std::uint64_t Id() override { return 1; }
  usl::string Describe() override { return "fuzz"; }
  std::uint64_t MaxPayloadSize() override { return 1 << 20; }
  bool IsReliable() override { return true; }
  bool Activate() override { return false; }
  void Cancel() override {}
  void ApplyFlowControl(bool, const shunt::ProtocolSettings&) override {}
  void Send(Payload, std::uint64_t) override {}
};

class TcpFactory : public shunt::connection::ConnectionProtocolFactory {
 public:
  shunt::connection::ConnectionProtocolResult CreateClientProtocol(
      shunt::connection::ConnectionOwnerLink owner, const shunt::ProtocolSettings& settings,
      const shunt::ProtocolSupport& support) override {
    return shunt::protocol::TcpProtocol::Create(owner, settings, support);
  }
  shunt::connection::ConnectionProtocolResult CreateServerProtocol(
      shunt::connection::ConnectionOwnerLink owner, const shunt::ProtocolSettings& settings,
      const shunt::ProtocolSupport& support) override {
    return shunt::protocol::TcpProtocol::Create(owner, settings, support);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* logger = new std::shared_ptr<logging::Logger>(usl::MakeShared<logging::Logger>());
  // Metric sets cost more to build than most inputs to run; counters only
  // grow, so one pair serves every input.
  static auto* protocol_metrics = new std::shared_ptr<InternalMetrics>(usl::MakeShared<InternalMetrics>());
  static auto* connection_metrics = new std::shared_ptr<InternalMetrics>(usl::MakeShared<InternalMetrics>());
  if (size < 1) return 0;
  const std::uint8_t config = data[0];
  const std::uint8_t level = static_cast<std::uint8_t>(((config >> 2) & 3) + 1);
  shunt::ProtocolSettings settings;
  settings.tcp_settings = shunt::TcpSettings{{level, (config & 16) != 0 ? 1u : 0u},
                                             {level, (config & 16) != 0 ? 1u : 0u}};
  if ((config & 32) != 0) settings.flow_control = shunt::FlowControlSettings{64, 64};
  shunt::ProtocolSupport support;
  support.max_message_size_bytes = 4096;
  if ((config & 1) != 0) {
    // Messages stay below 4 KiB: a 64 KiB window covers them.
    settings.compression_upstream = shunt::CompressionSettings{3, 1 << 16};
    settings.compression_downstream = shunt::CompressionSettings{3, 1 << 16};
    support.supported_compression_version = (config & 2) != 0 ? 1 : 0;
  }
  connection_test::RecordingCallbacks callbacks;
  auto impl = usl::MakeShared<ConnectionImpl>(*logger, *protocol_metrics, *connection_metrics,
                                              shunt::connection::ProtocolLogSettings{}, true,
                                              &callbacks, nullptr);
  impl->Transport() = usl::MakeUnique<DropTransport>();
  TcpFactory factory;
  if (!impl->InstantiateProtocol(factory, settings, support)) return 0;
  std::size_t at = 1;
  while (at + 3 <= size) {
    const std::uint64_t stream = data[at];
    const std::uint8_t type = data[at + 1];
    const std::size_t length = std::min<std::size_t>(data[at + 2], size - at - 3);
    ConnectionImpl::Buffer payload(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    impl->OnData(payload, stream, static_cast<shunt::connection::PayloadType>(type & 15));
    if ((type & 128) != 0) {
      while (impl->PopReceived()) {
      }
      impl->Send(std::span<const unsigned char>(data + 1, std::min<std::size_t>(size - 1, 64)),
                 type, false);
      impl->Update();
    }
  }
  return 0;
}
