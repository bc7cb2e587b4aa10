// Feeds sequences of arbitrary payloads to the stream packer's Unpack, in
// every receive mode, so that stream-mode zstd contexts carry their state
// from payload to payload.
//
// Input: a mode byte (bits 0-1: 0 untyped, 1 typed, 2-3 typed and
// compressed; bit 2: continuous compression; bits 3-4: 1 to 4 streams;
// bit 5: a maximum message size of 300 bytes instead of none), then records
// of [type and stream byte][length][length bytes]: bits 0-1 are the payload
// type, bits 2-3 the stream (reduced), bit 4 sends the type as the first
// byte of the payload instead.

#include <cstddef>
#include <cstdint>

#include "metrics/instances.h"
#include "net/modular/protocol/stream_packer.h"

using shunt::protocol::StreamPacker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static InternalMetrics* metrics = new InternalMetrics();
  if (size < 1) return 0;
  const std::uint8_t mode = data[0];
  const bool untyped = (mode & 3) == 0;
  std::optional<StreamPacker::Compression> compression;
  if ((mode & 3) >= 2) compression = StreamPacker::Compression{3, 1 << 20};
  const std::uint64_t streams = ((mode >> 3) & 3) + 1;
  StreamPacker packer(untyped, (mode & 4) != 0, compression, compression, *metrics,
                      [](StreamPacker::Buffer, std::uint64_t, StreamPacker::PayloadType) {},
                      streams, (mode & 32) != 0 ? 300 : 0xFFFFFFFFu);
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::uint8_t control = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    StreamPacker::Buffer payload(data + at + 2, data + at + 2 + length);
    at += 2 + length;
    const std::uint64_t stream = ((control >> 2) & 3) % streams;
    if ((control & 16) != 0) {
      (void)packer.UnpackWithTypeByte(std::move(payload), stream);
    } else {
      (void)packer.Unpack(std::move(payload), stream,
                          static_cast<StreamPacker::PayloadType>(control & 3));
    }
  }
  return 0;
}
