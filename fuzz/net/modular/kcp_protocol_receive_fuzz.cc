// Feeds arbitrary transport datagrams to a server-side KCP protocol inside
// its ConnectionImpl, popping what it delivers, sending, flushing and
// ticking now and then.
//
// Input: a settings byte (bits 0-1: version 0, 1 or 2; bit 2: compression
// both ways; bit 3: erasure coding both ways; bit 4: receive windows of 64
// bytes; bit 5: update interval 0), then records of [op][length][length
// bytes]: op bit 7 clear delivers the bytes as one datagram, set pops every
// message, sends the bytes with key op and ticks.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "block_cache_hook.h"
#include "net/modular/protocol/kcp_protocol_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using shunt::connection::ConnectionImpl;
  // Each input builds its own connection (its compression contexts and packer
  // windows included) over blocks kept from earlier inputs.
  fuzz_support::StartInput();
  static auto* logger = new std::shared_ptr<logging::Logger>(usl::MakeShared<logging::Logger>());
  // Metric sets cost more to build than most inputs to run; counters only
  // grow, so one pair serves every input.
  static auto* protocol_metrics = new std::shared_ptr<InternalMetrics>(usl::MakeShared<InternalMetrics>());
  static auto* connection_metrics = new std::shared_ptr<InternalMetrics>(usl::MakeShared<InternalMetrics>());
  if (size < 1) return 0;
  const std::uint8_t config = data[0];
  shunt::KcpDirectionSettings direction;
  direction.multiplex_level = 3;
  direction.update_interval_ms = (config & 32) != 0 ? 0 : 10;
  shunt::ProtocolSettings settings;
  settings.kcp_settings = shunt::KcpSettings{direction, direction};
  if ((config & 16) != 0) settings.flow_control = shunt::FlowControlSettings{64, 64};
  shunt::ProtocolSupport support;
  support.supported_kcp_version = static_cast<std::uint8_t>(std::min(config & 3, 2));
  support.max_message_size_bytes = 4096;
  if ((config & 4) != 0) {
    settings.compression_upstream = settings.compression_downstream =
        shunt::CompressionSettings{3, 1 << 16};  // messages stay below 4 KiB
    support.supported_compression_version = 1;
  }
  if ((config & 8) != 0) {
    settings.erasure_codec_upstream = settings.erasure_codec_downstream =
        shunt::ErasureCodecSettings{3, 2, 4};
  }
  // What the protocol sends is lost.
  static auto* pipe = new DatagramPipe(1, DatagramPipe::Faults{1.0, 0.0, 0.0});
  kcp_protocol_test::KcpEndpoint endpoint(true, pipe, MakeTestAddress("10.0.0.2", 2),
                                          MakeTestAddress("10.0.0.1", 1), 1200, settings, support,
                                          *logger, *protocol_metrics, *connection_metrics);
  if (!endpoint.created) return 0;
  ConnectionImpl& impl = *endpoint.impl;
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    ConnectionImpl::Buffer payload(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    if ((op & 128) == 0) {
      impl.OnData(payload, 0, 0);
      continue;
    }
    while (impl.PopReceived()) {
    }
    impl.Send(payload.span(), op, false);
    impl.Update();
  }
  return 0;
}
