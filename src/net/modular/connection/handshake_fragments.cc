/*
 * Cuts a message into chunks whose room shrinks as the encoded index grows, and collects received
 * chunks in an index-ordered map until every index below the last is present, then joins them.
 */
#include "net/modular/connection/handshake_fragments.h"

#include <algorithm>
#include <limits>

namespace shunt::connection {

ChunkVector FragmentMessage(ByteSpan message, std::uint64_t max_chunk_size) {
  ChunkVector chunks;
  const std::uint64_t total = message.size();
  std::uint64_t sent = 0;
  for (std::uint64_t index = 0;; ++index) {
    // Recomputed each pass because the index's bytes grow. Example: limit 3, 5-byte message:
    // indices 0, 1 and 2 carry 2, 2 and 1 bytes.
    const std::uint64_t header = HandshakeChunkEncodedSize(HandshakeChunk{false, index, {}});
    if (max_chunk_size < header) return {};
    const std::uint64_t room = max_chunk_size - header;
    // Without room no chunk could carry bytes and the loop would never end; an empty message still
    // gets its one empty chunk.
    if (room == 0 && sent < total) return {};
    const std::uint64_t n = std::min(total - sent, room);
    chunks.push_back(HandshakeChunk{false, index, message.subspan(sent, n)});
    sent += n;
    if (sent >= total) {
      chunks.back().is_last = true;
      return chunks;
    }
  }
}

void FragmentReassembler::AddChunk(const HandshakeChunk& chunk) {
  if (chunks_.contains(chunk.index)) return;
  if (last_seen_ && chunk.index >= expected_count_) return;
  if (chunk.is_last) {
    // A last index of 2^64 - 1 would claim 2^64 chunks: no message has that
    // many, and the count would wrap to 0.
    if (chunk.index == std::numeric_limits<std::uint64_t>::max()) [[unlikely]] return;
    expected_count_ = chunk.index + 1;
    last_seen_ = true;
    // Chunks buffered earlier above the new count are dropped; afterwards every key stays below
    // it, so a map of that size is complete.
    chunks_.erase(chunks_.lower_bound(expected_count_), chunks_.end());
  }
  buffered_bytes_ += chunk.payload.size() + 32;
  chunks_.emplace(chunk.index, HandshakeBytes(chunk.payload.begin(), chunk.payload.end()));
}

std::optional<HandshakeBytes> FragmentReassembler::TakeMessage() {
  if (!last_seen_ || chunks_.size() < expected_count_) return std::nullopt;
  std::size_t total = 0;
  for (const auto& [index, bytes] : chunks_) total += bytes.size();
  auto it = chunks_.begin();
  HandshakeBytes message = std::move(it->second);
  // The first chunk's storage is reused and grown once to the total, then the rest are appended in
  // index order.
  message.reserve(total);
  for (++it; it != chunks_.end(); ++it) message.insert(message.end(), it->second.begin(), it->second.end());
  buffered_bytes_ = 0;
  last_seen_ = false;
  chunks_.clear();
  return message;
}

}  // namespace shunt::connection
