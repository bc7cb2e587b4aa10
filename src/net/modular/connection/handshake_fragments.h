#pragma once
// Cutting a negotiation message into handshake chunks that each fit one
// transport payload, and putting it together again on the other side.
//
// FragmentMessage is a pure function. A FragmentReassembler belongs to one
// pending negotiation and is used by the one thread that dispatches that
// connection's frames; it copies what it accepts and puts no bound on it:
// its owner compares BufferedBytes with its own limit after every chunk.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "foundation/allocator.h"
#include "net/modular/connection/control_frame.h"

namespace shunt::connection {

using ChunkVector = std::vector<HandshakeChunk, usl::allocator<HandshakeChunk>>;
using HandshakeBytes = std::vector<unsigned char, usl::allocator<unsigned char>>;

// The chunks of `message`, in index order, each encoding to at most
// `max_chunk_size` bytes after the frame's header byte (the transport's
// largest payload minus 1); only the last is marked last. An empty message
// gives one empty last chunk. Empty when the message cannot be cut that
// small. The chunks point into the message, which must outlive them.
ChunkVector FragmentMessage(ByteSpan message, std::uint64_t max_chunk_size);

// Collects chunks in any order, duplicated or beyond the end, until every
// chunk up to the one marked last is held. The first copy of an index wins;
// a later last chunk with a smaller index shortens the message.
class FragmentReassembler {
 public:
  // Accepts the chunk (copying its payload) or ignores it.
  void AddChunk(const HandshakeChunk& chunk);

  // The whole message once complete, after which the reassembler starts
  // over; otherwise nothing, and nothing changes.
  std::optional<HandshakeBytes> TakeMessage();

  // Payload bytes plus 32 for every chunk accepted since the last message
  // was taken (dropped chunks are not subtracted).
  std::uint64_t BufferedBytes() const { return buffered_bytes_; }

 private:
  using ChunkMap = std::map<std::uint64_t, HandshakeBytes, std::less<>,
                            usl::allocator<std::pair<const std::uint64_t, HandshakeBytes>>>;

  std::uint64_t buffered_bytes_ = 0;
  bool last_seen_ = false;
  std::uint64_t expected_count_ = 0;  // meaningful while last_seen_
  ChunkMap chunks_;
};

}  // namespace shunt::connection
