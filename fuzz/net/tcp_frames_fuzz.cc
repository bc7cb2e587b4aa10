// Feeds arbitrary bytes, split at arbitrary points, to the TCP shard frame
// readers and to frame delivery, the way a stream's incoming buffer fills.
//
// Input: [limit byte][8 seed bytes][stream bytes]. The limit byte picks the
// maximum message size (unlimited, or a small one); the seed picks where the
// stream is split, and the sizes of a frame assembler that gives large
// frames buffers of their own. Delivery in pieces, from a plain buffer and
// from the assembler fed the way a stream reads, must yield exactly the
// frames, and the same error, as delivery of the whole stream at once.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// Feeds the piece through the assembler's read room, in reads of at most
// read_step bytes, delivering whenever the room closes and after the piece.
void FeedAssembler(FrameAssembler& assembler, const std::vector<std::uint8_t>& piece,
                   std::size_t read_step, std::uint64_t limit, InternalMetrics& metrics,
                   Outcome& outcome) {
  const auto deliver = [&] {
    auto result = assembler.Deliver(limit, metrics, [&](ByteBuffer& payload) {
      outcome.frames.emplace_back(payload.begin(), payload.end());
      ByteBuffer taken(std::move(payload));
    });
    if (!result) outcome.error = std::string(result.Error().message);
  };
  std::size_t at = 0;
  while (at < piece.size() && !outcome.error) {
    std::span<unsigned char> room = assembler.ReadRoom(read_step);
    if (room.empty()) {
      deliver();
      if (outcome.error) return;
      room = assembler.ReadRoom(read_step);
      if (room.empty()) std::abort();  // a delivered frame reopens the room
    }
    // The read goes on into the room after it, as a socket's does.
    const std::span<unsigned char> next = assembler.NextRoom();
    std::size_t count = std::min({room.size(), piece.size() - at, read_step});
    std::memcpy(room.data(), piece.data() + at, count);
    if (count == room.size()) {
      const std::size_t more = std::min({next.size(), piece.size() - at - count, read_step - count});
      if (more != 0) std::memcpy(next.data(), piece.data() + at + count, more);
      count += more;
    }
    assembler.Commit(count);
    at += count;
  }
  if (!outcome.error) deliver();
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

  const std::size_t own_sizes[] = {1, 2, 7, 100, FrameAssembler::kOwnFrameSize};
  const std::size_t first_steps[] = {1, 3, 64, FrameAssembler::kOwnFrameFirstStep};
  FrameAssembler assembler(own_sizes[seed % std::size(own_sizes)],
                           first_steps[(seed >> 8) % std::size(first_steps)]);
  // Mostly short reads; now and then reads as long as the pieces.
  const std::size_t read_step = (seed >> 32) % 4 == 0 ? 70000 : 1 + (seed >> 16) % 97;
  // A stream turns own frames on once its handshake is through: at the
  // start, or after the first piece.
  const bool enable_late = (seed >> 24) % 2 == 1;
  if (!enable_late) assembler.EnableOwnFrames(limit);
  Outcome assembled;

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
    if (!assembled.error) {
      FeedAssembler(assembler, piece, read_step, limit, *metrics, assembled);
      if (enable_late) assembler.EnableOwnFrames(limit);
    }
    if (pieces.error) continue;
    data_buffer.append(piece.begin(), piece.end());
    auto result = DeliverFrames(data_buffer, limit, *metrics, [&](ByteSpan payload) {
      pieces.frames.emplace_back(payload.begin(), payload.end());
    });
    if (!result) pieces.error = std::string(result.Error().message);
  }
  if (pieces.frames != whole.frames || pieces.error != whole.error) std::abort();
  if (assembled.frames != whole.frames || assembled.error != whole.error) std::abort();
  return 0;
}
