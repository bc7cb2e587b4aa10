// Feeds arbitrary bytes to the legacy TCP stream decoder in arbitrary pieces,
// the way a stream's receive buffer fills.
//
// Input: [limit byte][8 seed bytes][stream bytes]. The limit byte picks the
// maximum message size (the client's 8388608, or a small one); the seed picks
// where the stream is split. Delivery in pieces must give exactly the
// messages, and the same refusal, as delivery of the whole stream at once,
// and the buffer never holds more than one unfinished message and one piece.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/legacy/transport/stream_buffer.h"
#include "support/byte_stream_pipe.h"

namespace {

using shunt::transport::ByteVector;
using shunt::transport::StreamBuffer;

struct Outcome {
  std::vector<std::string> messages;
  std::optional<StreamBuffer::Next> refusal;
};

// Takes every whole message; stops at a refusal, which must repeat.
bool Drain(StreamBuffer& buffer, std::uint64_t limit, Outcome& outcome) {
  for (;;) {
    ByteVector out;
    const StreamBuffer::Next next = buffer.TakeMessage(limit, &out);
    if (next.outcome == StreamBuffer::Outcome::kNeedMore) return true;
    if (next.outcome == StreamBuffer::Outcome::kMessage) {
      if (out.size() > limit) std::abort();
      outcome.messages.emplace_back(out.begin(), out.end());
      continue;
    }
    ByteVector again;
    const StreamBuffer::Next repeated = buffer.TakeMessage(limit, &again);
    if (repeated.outcome != next.outcome || repeated.declared_length != next.declared_length) {
      std::abort();
    }
    outcome.refusal = next;
    return false;
  }
}

// As many reads as the buffer's room takes, each filling the room's parts in
// order as a scatter receive does.
void Feed(StreamBuffer& buffer, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  do {
    const StreamBuffer::Room room = buffer.PrepareRead(size - done);
    std::size_t copied = 0;
    for (const std::span<std::uint8_t> part : room.Parts()) {
      const std::size_t n = std::min(part.size(), size - done - copied);
      if (n != 0) std::memcpy(part.data(), data + done + copied, n);
      copied += n;
    }
    buffer.CommitRead(copied);
    done += copied;
  } while (done < size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const std::uint64_t limits[] = {8388608, 0, 1, 127, 128, 300, 65536};
  const std::uint64_t limit = limits[data[0] % (sizeof limits / sizeof limits[0])];
  std::uint64_t seed = 0;
  std::memcpy(&seed, data + 1, sizeof seed);
  const std::uint8_t* stream = data + 9;
  const std::size_t length = size - 9;

  Outcome whole;
  {
    StreamBuffer buffer;
    Feed(buffer, stream, length);
    Drain(buffer, limit, whole);
  }

  Outcome pieces;
  StreamBuffer buffer;
  ByteStreamPipe pipe(seed);
  pipe.Write(ByteStreamPipe::kA, std::span<const std::uint8_t>(stream, length));
  bool going = true;
  while (going && pipe.Pending(ByteStreamPipe::kB) != 0) {
    const std::vector<std::uint8_t> piece = pipe.Read(ByteStreamPipe::kB);
    Feed(buffer, piece.data(), piece.size());
    going = Drain(buffer, limit, pieces);
    // One unfinished message (prefix and at most the limit) and one piece.
    if (going && buffer.Buffered() > 5 + limit + piece.size()) std::abort();
  }
  if (pieces.messages != whole.messages) std::abort();
  if (pieces.refusal.has_value() != whole.refusal.has_value()) std::abort();
  if (pieces.refusal && (pieces.refusal->outcome != whole.refusal->outcome ||
                         pieces.refusal->declared_length != whole.refusal->declared_length)) {
    std::abort();
  }
  return 0;
}
