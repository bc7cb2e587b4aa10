#pragma once
// gzip byte streams over the standard library's streams: a single gzip
// member written with zlib's defaults, and read from any valid gzip member.
// Both go through fixed buffers and take zlib's memory from the allocator
// hook. Neither owns the stream it works on; one thread at a time.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <span>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/result.h"

namespace snapshot {

class GzipOutputStream {
 public:
  static constexpr std::size_t kDefaultBufferSize = 2048;
  // Writes smaller than this gather until it is reached before deflate runs
  // on them; the compressed bytes are the same however the input is split.
  static constexpr std::size_t kBatchSize = 32 * 1024;

  static usl::UniquePtr<GzipOutputStream> Create(std::ostream& out,
                                                 std::size_t buffer_size = kDefaultBufferSize);
  GzipOutputStream(std::ostream& out, std::size_t buffer_size);
  GzipOutputStream(const GzipOutputStream&) = delete;
  GzipOutputStream& operator=(const GzipOutputStream&) = delete;
  // Finishes a started stream that was not finished (ignoring the outcome).
  ~GzipOutputStream();

  // Compresses the bytes; they reach the stream as the batch and deflate's
  // buffer fill.
  Result<> Write(std::span<const unsigned char> bytes);
  // Writes what deflate holds and the gzip trailer, then flushes the stream.
  // A second call fails with "already closed".
  Result<> Finish();

 private:
  Result<> Start();
  Result<> Deflate(std::span<const unsigned char> bytes);
  Result<> WriteOutput();

  z_stream zlib_{};
  std::ostream& out_;
  std::vector<unsigned char, usl::allocator<unsigned char>> buffer_;
  // Input not yet given to deflate.
  std::vector<unsigned char, usl::allocator<unsigned char>> batch_;
  bool started_ = false;
  bool finished_ = false;
};

class GzipInputStream {
 public:
  static constexpr std::size_t kDefaultBufferSize = 2048;

  static usl::UniquePtr<GzipInputStream> Create(std::istream& in,
                                                std::size_t buffer_size = kDefaultBufferSize);
  GzipInputStream(std::istream& in, std::size_t buffer_size);
  GzipInputStream(const GzipInputStream&) = delete;
  GzipInputStream& operator=(const GzipInputStream&) = delete;
  ~GzipInputStream();

  // The next uncompressed bytes, valid until the next call; empty once the
  // member has ended or no more can be had from the input. Anything after
  // the first gzip member is never read.
  Result<std::span<const unsigned char>> Read();

  bool ended() const { return ended_; }

 private:
  z_stream zlib_{};
  std::istream& in_;
  std::vector<unsigned char, usl::allocator<unsigned char>> input_;
  std::vector<unsigned char, usl::allocator<unsigned char>> output_;
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace snapshot
