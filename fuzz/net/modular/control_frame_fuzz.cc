// Run: sh scripts/fuzz.sh control_frame_fuzz 300
//
// Parses the input as a control frame. What parses must serialize again
// (with the protocol data of a data frame behind it), and the serialized
// frame must parse to the same frame, with the reserved members zero and
// the data frame's bytes unchanged behind one header byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "net/modular/connection/control_frame.h"

namespace {

using namespace shunt::connection;

bool SameBytes(ByteSpan a, ByteSpan b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteSpan input(data, size);
  const ParsedControlFrame parsed = ControlFrame::Parse(input);
  if (parsed.error) return 0;
  Check(parsed.frame.payload.has_value() && parsed.consumed <= size);

  ControlFrame frame = parsed.frame;
  const bool is_data = frame.payload->index() == ControlFrame::kDataIndex;
  ByteBuffer buffer;
  if (is_data) buffer.append(input.subspan(parsed.consumed));
  Check(static_cast<bool>(ControlFrame::Serialize(frame, buffer)));
  Check(!frame.reserved);

  const ParsedControlFrame again = ControlFrame::Parse(buffer.span());
  Check(!again.error && !again.frame.reserved && again.frame.kind == parsed.frame.kind);
  Check(again.frame.payload->index() == parsed.frame.payload->index());
  if (const auto* chunk = std::get_if<HandshakeChunk>(&*parsed.frame.payload)) {
    const auto& other = std::get<HandshakeChunk>(*again.frame.payload);
    Check(other.is_last == chunk->is_last && other.index == chunk->index);
    Check(SameBytes(other.payload, chunk->payload));
    Check(buffer.size() == 1 + HandshakeChunkEncodedSize(*chunk));
  } else if (const auto* shutdown = std::get_if<GracefulShutdown>(&*parsed.frame.payload)) {
    const auto& other = std::get<GracefulShutdown>(*again.frame.payload);
    Check(!other.reserved && SameBytes(other.message, shutdown->message));
  } else if (is_data) {
    Check(again.consumed == 1 && SameBytes(buffer.span().subspan(1), input.subspan(1)));
  } else {
    Check(buffer.size() == 1);
  }
  return 0;
}
