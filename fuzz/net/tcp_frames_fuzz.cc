// Feeds arbitrary bytes, split at arbitrary points, to the TCP shard frame
// readers and to frame delivery, the way a stream's incoming buffer fills.
//
// Input: [limit byte][8 seed bytes][stream bytes]. The limit byte picks the
// maximum message size (unlimited, or a small one); the seed picks where the
// stream is split. Delivery in pieces must yield exactly the frames, and the
// same error, as delivery of the whole stream at once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "metrics/instances.h"
#include "net/modular/connection/tcp_framing.h"
#include "net/modular/connection/tcp_stream.h"
#include "support/byte_stream_pipe.h"

namespace {

using namespace shunt::connection;

struct Outcome {
  std::vector<std::string> frames;
  std::optional<std::string> error;
};

// Takes every whole handshake frame the reader finds; stops at its first error.
template <class Frame, class Read>
void DrainHandshakes(ByteBuffer& buffer, std::uint64_t limit, bool& stopped, Read read) {
  while (!stopped) {
    std::optional<Frame> frame;
    auto size = read(buffer.span(), limit, frame);
    if (!size) {
      if (frame) std::abort();
      stopped = true;
      return;
    }
    if (size.Value() == 0) return;
    if (!frame || size.Value() > buffer.size()) std::abort();
    buffer.drop_front(size.Value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  static InternalMetrics* metrics = new InternalMetrics();
  const std::uint64_t limits[] = {kUnlimitedMessageSize, 0, 1, 10, 300, 70000};
  const std::uint64_t limit = limits[data[0] % std::size(limits)];
  std::uint64_t seed = 0;
  for (int i = 1; i < 9; ++i) seed = seed << 8 | data[i];
  const ByteSpan stream(data + 9, size - 9);

  Outcome whole;
  ByteBuffer all(stream.begin(), stream.end());
  auto delivered = DeliverFrames(all, limit, *metrics, [&](ByteSpan payload) {
    whole.frames.emplace_back(payload.begin(), payload.end());
  });
  if (!delivered) whole.error = std::string(delivered.Error().message);

  ByteStreamPipe pipe(seed);
  pipe.Write(ByteStreamPipe::kA, stream);
  Outcome pieces;
  ByteBuffer data_buffer, request_buffer, response_buffer;
  bool requests_stopped = false, responses_stopped = false;
  while (pipe.Pending(ByteStreamPipe::kB) != 0) {
    const std::vector<std::uint8_t> piece = pipe.Read(ByteStreamPipe::kB);
    request_buffer.append(piece.begin(), piece.end());
    response_buffer.append(piece.begin(), piece.end());
    DrainHandshakes<TcpHandshakeRequest>(request_buffer, limit, requests_stopped,
                                         ReadHandshakeRequest);
    DrainHandshakes<TcpHandshakeResponse>(response_buffer, limit, responses_stopped,
                                          ReadHandshakeResponse);
    if (pieces.error) continue;
    data_buffer.append(piece.begin(), piece.end());
    auto result = DeliverFrames(data_buffer, limit, *metrics, [&](ByteSpan payload) {
      pieces.frames.emplace_back(payload.begin(), payload.end());
    });
    if (!result) pieces.error = std::string(result.Error().message);
  }
  if (pieces.frames != whole.frames || pieces.error != whole.error) std::abort();
  return 0;
}
