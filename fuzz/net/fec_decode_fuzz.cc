// Feeds arbitrary packet sequences to a forward error correction decoder.
//
// Input: k, m and window bytes (replaced by 4, 2, 3 when the decoder refuses
// them), then packets as [length byte][length bytes]. Every payload the
// decoder delivers must fit the 16-bit length of the wire format, and it never
// holds more than window groups.

#include <cstddef>
#include <cstdint>

#include "metrics/instances.h"
#include "net/modular/protocol/fec_codec.h"

using namespace shunt::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static InternalMetrics metrics;
  FecDecoderParameters parameters{data[0], data[1], data[2]};
  auto created = FecDecoder::Create(parameters, metrics);
  if (!created) {
    parameters = {4, 2, 3};
    created = FecDecoder::Create(parameters, metrics);
  }
  FecDecoder decoder = std::move(created).Value();
  const FecPayloadOutput output = [](std::span<const unsigned char> payload) {
    if (payload.size() > 65535) __builtin_trap();
  };
  std::size_t at = 3;
  while (at < size) {
    std::size_t length = data[at++];
    if (length > size - at) length = size - at;
    FecBuffer packet = FecBuffer::with_capacity(length + 8, 8);
    packet.append(data + at, data + at + length);
    at += length;
    (void)decoder.Decode(packet, output);
    if (decoder.group_count() > parameters.window_size) __builtin_trap();
  }
  return 0;
}
