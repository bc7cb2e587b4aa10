// Decodes arbitrary bytes as a Shove packet header and the bundle behind it,
// and re-encodes the header to check that it round-trips.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/modular/protocol/shove_core.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using shunt::protocol::ShoveBundleReader;
  using shunt::protocol::ShovePacketHeader;
  const std::span<const unsigned char> input(data, size);
  std::size_t consumed = 0;
  auto header = ShovePacketHeader::Decode(input, &consumed);
  if (header) {
    const ShovePacketHeader& h = header.Value();
    unsigned char out[ShovePacketHeader::kMaxSize];
    if (!ShovePacketHeader::Encode(h.compressed, h.sequence, {h.acks.data(), h.ack_count}, out)) {
      std::abort();
    }
    // Equal but for the reserved bits in front of the acknowledgements.
    for (std::size_t i = 0; i < consumed; ++i) {
      const unsigned char mask = i >= 3 && (i - 3) % 2 == 0 ? 0x7F : 0xFF;
      if ((out[i] & mask) != (data[i] & mask)) std::abort();
    }
  }
  ShoveBundleReader reader(input.subspan(header ? consumed : 0));
  ShoveBundleReader::Entry entry;
  std::size_t total = 0;
  while (reader.Next(&entry)) {
    total += entry.bytes.size();
    if (total > size) std::abort();
  }
  return 0;
}
