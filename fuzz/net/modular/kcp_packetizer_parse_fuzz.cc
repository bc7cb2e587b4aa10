// Cuts arbitrary datagrams with the KCP packetizer in receive modes 1 and 2
// (byte 0, bit 0: compressed mode; bit 1: a maximum message size of 256
// bytes for the decompression), checking that the segments tile the
// (decompressed) datagram exactly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "metrics/instances.h"
#include "net/modular/protocol/kcp_packetizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using shunt::protocol::KcpPacketizer;
  if (size < 1) return 0;
  // One packetizer per setting, kept across inputs: parsing keeps no state.
  static auto* metrics = new InternalMetrics();
  static KcpPacketizer* packetizers[4] = {};
  KcpPacketizer*& slot = packetizers[data[0] & 3];
  if (slot == nullptr) {
    const auto mode =
        (data[0] & 1) != 0 ? KcpPacketizer::Mode::kCompressed : KcpPacketizer::Mode::kPacked;
    slot = new KcpPacketizer(mode, mode, *metrics, 1200, (data[0] & 2) != 0 ? 256 : 0xFFFFFFFF,
                             [](KcpPacketizer::Buffer) {});
  }
  KcpPacketizer& packetizer = *slot;
  auto parsed = packetizer.Parse(KcpPacketizer::Buffer(data + 1, data + size));
  if (!parsed) return 0;
  std::size_t total = 0;
  for (auto segment : parsed.Value().segments) {
    if (segment.size() < 24 || segment.data() != parsed.Value().bytes.data() + total) std::abort();
    total += segment.size();
  }
  if (total != parsed.Value().bytes.size()) std::abort();
  return 0;
}
