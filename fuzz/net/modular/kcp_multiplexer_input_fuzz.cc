// Feeds arbitrary datagrams to a KCP stream multiplexer, interleaved with
// sends, flushes and ticks, so that segments land on live streams.
//
// Input: a settings byte (bits 0-1: packetizer receive mode 0, 1 or 2,
// bit 2: version 1 (with its control stream) instead of 2, bits 3-4:
// multiplex level 1 to 4, bit 5: fast retransmission, bit 6: early
// retransmission), then records of [op][length][length bytes]: op % 4 = 0
// input the bytes, 1 send them on stream op / 4, 2 flush every stream,
// 3 tick.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/modular/protocol/kcp_stream_multiplexer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shunt::protocol;
  static auto* logger = new std::shared_ptr<logging::Logger>(std::make_shared<logging::Logger>());
  if (size < 1) return 0;
  const std::uint8_t config = data[0];
  const auto mode = static_cast<KcpPacketizer::Mode>(std::min(config & 3, 2));
  InternalMetrics metrics;
  KcpPacketizer packetizer(mode, mode, metrics, 600, 1 << 20, [](KcpPacketizer::Buffer) {});
  shunt::KcpDirectionSettings settings;
  settings.multiplex_level = ((config >> 3) & 3) + 1;
  settings.update_interval_ms = 10;
  settings.fast_retransmission = (config & 32) != 0;
  settings.early_retransmission = (config & 64) != 0;
  auto made = KcpStreamMultiplexer::Create((config & 4) != 0 ? 1 : 2, settings, metrics,
                                           600 - packetizer.CompressedFlagSize(), 16384,
                                           packetizer, [](KcpBuffer, std::uint64_t) {}, *logger);
  if (!made) return 0;
  KcpStreamMultiplexer& multiplexer = *made.Value();
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::uint8_t* bytes = data + at + 2;
    at += 2 + length;
    switch (op % 4) {
      case 0:
        (void)multiplexer.Input(KcpBuffer(bytes, bytes + length));
        break;
      case 1: {
        KcpChunkList chunks;
        chunks.emplace_back(bytes, bytes + length);
        (void)multiplexer.Send((op / 4) % multiplexer.StreamCount(), chunks);
        break;
      }
      case 2:
        multiplexer.UpdateAll();
        (void)packetizer.Drain();
        break;
      default:
        multiplexer.Tick();
        break;
    }
  }
  return 0;
}
