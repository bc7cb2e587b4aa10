#pragma once
// The connection protocols' layer over zstd: a compression and decompression
// context pair whose memory comes from the allocator hook, the rule that turns
// a memory budget into a window log, one-call compression of a buffer and
// decompression bounded by a size limit.
//
// A context works in one of two modes, fixed at creation. In frame mode every
// Compress produces one complete zstd frame and every Decompress expects one
// (both sides reset before each call). In stream mode the context is one
// endless zstd stream: each Compress ends with a flush, and Decompress must be
// fed the payloads of one peer context in their order.
//
// Every call works through one output window (ZstdOutputWindowSize() bytes)
// and copies out what it produced before returning, so one window may be
// shared by many contexts of one owner. A context is not thread-safe; it is
// used by its owner only, under the owner's serialisation.

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "foundation/small_devector.h"

namespace compression {

using ByteBuffer = usl::small_devector<unsigned char, 0>;

// Free bytes in front of every compressed output, for lower layers' headers.
inline constexpr std::size_t kCompressedHeadroom = 32;

// The size of an output window: the larger of zstd's recommended streaming
// output sizes for compression and decompression (131591 bytes with the
// libraries of this era).
std::size_t ZstdOutputWindowSize();

// A buffer of ZstdOutputWindowSize() bytes, left uninitialised.
ByteBuffer MakeOutputWindow();

// The largest window log in 10..27 whose streaming-compression memory
// estimate (zstd's defaults, that window log) fits the budget; 10 when none
// does. The same rule sets the decompressor's accepted maximum, so a peer that
// compresses within the same budget is always accepted.
int WindowLogForBudget(std::uint32_t budget_bytes);

enum class ZstdMode : std::uint32_t {
  kFrame = 0,   // one complete frame per call
  kStream = 1,  // one continuing stream, flushed per call
};

struct ZstdContextParameters {
  std::int32_t compression_level = 0;  // 0: zstd's default level
  // When set, the context works through the caller's window, which must hold
  // ZstdOutputWindowSize() bytes and outlive the context; otherwise it owns
  // one.
  bool use_external_window = false;
  std::span<unsigned char> external_window;
  std::uint32_t compression_memory_budget = 0;    // bytes, gives the window log
  std::uint32_t decompression_memory_budget = 0;  // bytes, gives the largest accepted log
};

class ZstdContext {
 public:
  // Never fails: allocation through the hook is infallible.
  static ZstdContext Create(ZstdMode mode, const ZstdContextParameters& parameters);

  ZstdContext(ZstdContext&&) noexcept;
  ZstdContext& operator=(ZstdContext&&) noexcept;
  ~ZstdContext();

  ZstdMode mode() const { return mode_; }

  // The compressed form of the input (a frame, or in stream mode the bytes
  // that flush it), with kCompressedHeadroom free bytes in front. Fails with
  // zstd's error name when zstd reports an error; a stream-mode context is
  // then unusable.
  Result<ByteBuffer> Compress(std::span<const unsigned char> input);

  // The decompressed bytes, at most `limit` of them. Errors: zstd's error name
  // for corrupt or unsupported input (including a window above the accepted
  // maximum), "decompressed message size would exceed the limit of <limit>B",
  // and in frame mode "invalid zstd data" for an incomplete frame. Empty input
  // gives empty output. After an error a stream-mode context is unusable.
  Result<ByteBuffer> Decompress(std::span<const unsigned char> input, std::uint64_t limit);

 private:
  struct Record;
  ZstdContext(ZstdMode mode, usl::UniquePtr<Record> record);

  ZstdMode mode_;
  usl::UniquePtr<Record> record_;
};

}  // namespace compression
