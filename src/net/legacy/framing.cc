/*
 * Frames legacy messages without copying them: both functions return the caller's bytes as a
 * single piece pointing into them. Extraction also parses the bytes as a ToWorker, only to take
 * its channel_id as the stream.
 */
#include "net/legacy/framing.h"

#include "protocol/messages.h"
#include "schema/pbio_message.h"

namespace shunt::transport {

namespace proto = pbio_temporary::solvenmark::protocol;

namespace {

template <class R>
R OnePiece(const std::uint8_t* data, std::size_t size) {
  R result;
  result.pieces.push_back(data);
  result.sizes.push_back(size);
  return result;
}

}  // namespace

InsertResult InsertPassThrough(const std::uint8_t* data, std::size_t size,
                               std::uint8_t /*stream*/) {
  return OnePiece<InsertResult>(data, size);
}

ExtractResult ExtractChannelId(const std::uint8_t* data, std::size_t size) {
  ExtractResult result = OnePiece<ExtractResult>(data, size);
  auto message = CreateOwnedPbioMessage<proto::ToWorker>();
  // A failed parse keeps the fields read before the fault, and those decide.
  (void)PbioParseMessage(message.Root(), PbioCheckedByteSpan(data, size));
  // Without the field the stream keeps its default 0; a wider channel_id keeps only its low 8 bits
  // through the cast.
  if (message.Root().has_channel_id()) {
    result.stream = static_cast<std::uint8_t>(message.Root().channel_id());
  }
  return result;
}

}  // namespace shunt::transport
