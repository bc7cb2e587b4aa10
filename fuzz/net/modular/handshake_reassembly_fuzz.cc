// Run: sh scripts/fuzz.sh handshake_reassembly_fuzz 300
//
// Two halves, by the first byte:
// - even: the rest is a sequence of chunk records {flags, index, length,
//   payload} (flags bit 0: last) fed to one reassembler; every message it
//   gives out is no longer than what it counted, and it never counts more
//   than the chunks fed since the last message.
// - odd: the rest is a message cut at a chunk size from the second byte;
//   the chunks, sent in an order and with duplicates chosen by the input's
//   bytes, must reassemble to the message.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/modular/connection/handshake_fragments.h"

namespace {

using namespace shunt::connection;

void Check(bool condition) {
  if (!condition) std::abort();
}

void FeedRecords(ByteSpan input) {
  FragmentReassembler reassembler;
  std::uint64_t payload_bytes = 0;
  std::uint64_t chunks = 0;
  while (input.size() >= 3) {
    const bool is_last = (input[0] & 1) != 0;
    // Mostly small indexes, sometimes huge ones.
    const std::uint64_t index =
        (input[0] & 2) != 0 ? ~std::uint64_t{0} - input[1] : std::uint64_t{input[1]} % 16;
    const std::size_t length = std::min<std::size_t>(input[2], input.size() - 3);
    reassembler.AddChunk(HandshakeChunk{is_last, index, input.subspan(3, length)});
    payload_bytes += length;
    ++chunks;
    input = input.subspan(3 + length);
    const std::uint64_t counted = reassembler.BufferedBytes();
    if (const auto message = reassembler.TakeMessage()) {
      Check(message->size() <= counted);
      Check(reassembler.BufferedBytes() == 0);
      payload_bytes = chunks = 0;
    } else {
      Check(counted <= payload_bytes + 32 * chunks);
    }
  }
}

void SplitAndReassemble(ByteSpan input) {
  if (input.empty()) return;
  const std::uint64_t max_chunk = 3 + input[0] % 64;
  const ByteSpan message = input.subspan(1);
  const ChunkVector chunks = FragmentMessage(message, max_chunk);
  Check(!chunks.empty());
  // The message's own bytes pick the order: a rotation and a duplicate.
  std::vector<HandshakeChunk> sent(chunks.begin(), chunks.end());
  const std::size_t turn = message.empty() ? 0 : message[0] % sent.size();
  std::rotate(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(turn), sent.end());
  sent.push_back(sent[message.size() % sent.size()]);
  FragmentReassembler reassembler;
  for (const HandshakeChunk& chunk : sent) reassembler.AddChunk(chunk);
  const auto assembled = reassembler.TakeMessage();
  Check(assembled.has_value() && std::equal(assembled->begin(), assembled->end(),
                                            message.begin(), message.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteSpan rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    FeedRecords(rest);
  } else {
    SplitAndReassemble(rest);
  }
  return 0;
}
