#pragma once
// The framing functions that the TCP and RakNet transports pass messages
// through. An insert function gets an outgoing message and its stream and
// returns the bytes to write, as pieces; an extract function gets the bytes
// of an incoming message and returns its stream and the payload to hand up,
// as pieces. Both results are move-only values; a piece points into the
// caller's message or into the result's own storage, so the result must
// outlive the write or copy of its bytes. Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/function.h"
#include "foundation/small_devector.h"

namespace shunt::transport {

// Vectors that hold the usual one or two pieces without allocating.
using PieceList = usl::small_devector<const std::uint8_t*, 2>;
using SizeList = usl::small_devector<std::size_t, 2>;

struct InsertResult {
  InsertResult() = default;
  InsertResult(InsertResult&&) noexcept = default;
  InsertResult& operator=(InsertResult&&) noexcept = default;
  InsertResult(const InsertResult&) = delete;
  InsertResult& operator=(const InsertResult&) = delete;

  // Valid when every piece has its size.
  bool Valid() const noexcept { return pieces.size() == sizes.size(); }

  std::vector<std::uint8_t, usl::allocator<std::uint8_t>> storage;
  PieceList pieces;
  SizeList sizes;
};

struct ExtractResult {
  ExtractResult() = default;
  ExtractResult(ExtractResult&&) noexcept = default;
  ExtractResult& operator=(ExtractResult&&) noexcept = default;
  ExtractResult(const ExtractResult&) = delete;
  ExtractResult& operator=(const ExtractResult&) = delete;

  bool Valid() const noexcept { return pieces.size() == sizes.size(); }

  std::uint8_t stream = 0;
  PieceList pieces;
  SizeList sizes;
};

using InsertFunction = usl::function<InsertResult(const std::uint8_t*, std::size_t, std::uint8_t)>;
using ExtractFunction = usl::function<ExtractResult(const std::uint8_t*, std::size_t)>;

// The message unchanged, as one piece; the stream is not recorded.
InsertResult InsertPassThrough(const std::uint8_t* data, std::size_t size, std::uint8_t stream);

// The stream is the low 8 bits of the last channel_id (field 16) of the
// message read as a ToWorker, 0 without one; bytes that do not parse are
// read as far as they go. The payload is the message unchanged, field 16
// included. data may be null only when size is 0.
ExtractResult ExtractChannelId(const std::uint8_t* data, std::size_t size);

}  // namespace shunt::transport
