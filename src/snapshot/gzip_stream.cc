/*
 * Wraps zlib deflate and inflate in gzip framing over standard streams. The output side collects
 * small writes in batch_, feeds deflate in slices, and drains the fixed output buffer to the
 * ostream after every deflate call. Finish adds the remaining batch and the trailer. The input
 * side refills input_ from the istream whenever zlib has consumed it and returns each run of
 * inflated bytes. Both sides initialise zlib lazily on first use and take its memory from the
 * hooked allocator.
 */
#include "snapshot/gzip_stream.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace snapshot {
namespace {

// zlib's allocation hooks: blocks from the allocator hook, each with its size
// in a header so that the release can name it.
voidpf GzipAlloc(voidpf /*opaque*/, uInt items, uInt size) {
  // The product is taken in 64 bits so that items times size cannot wrap. The limit leaves 16
  // bytes of room in size_t; returning Z_NULL makes zlib report Z_MEM_ERROR.
  const std::uint64_t total = std::uint64_t{items} * size;
  if (total > std::numeric_limits<std::size_t>::max() - 16) return Z_NULL;
  return HookedMalloc(static_cast<std::size_t>(total));
}

void GzipFree(voidpf /*opaque*/, voidpf address) { HookedFree(address); }

usl::string GzipError(int code, const z_stream& zlib) {
  usl::string text("code ");
  text.append(std::to_string(code)).append(": ");
  // zlib.msg may be null, so the text falls back to a fixed phrase.
  text.append(zlib.msg != nullptr ? zlib.msg : "no message");
  return text;
}

usl::string GzipStreamError() {
  usl::string text("underlying stream error: ");
  text.append(std::strerror(errno));
  return text;
}

ErrorT<> Fail(std::string_view context, const usl::string& detail) {
  usl::string text(context);
  text.append(detail);
  return ErrorT<>(std::string_view(text));
}

}  // namespace

// ---------------------------------------------------------------------------
// Output

usl::UniquePtr<GzipOutputStream> GzipOutputStream::Create(std::ostream& out,
                                                          std::size_t buffer_size) {
  return usl::MakeUnique<GzipOutputStream>(out, buffer_size);
}

GzipOutputStream::GzipOutputStream(std::ostream& out, std::size_t buffer_size)
    : out_(out), buffer_(buffer_size) {
  // Reserving up front means a batch that is filled up to kBatchSize never reallocates.
  batch_.reserve(kBatchSize);
}

GzipOutputStream::~GzipOutputStream() {
  if (started_) {
    // deflateEnd runs only after deflateInit2 succeeded, because zlib_ is not initialised before
    // that.
    if (!finished_) (void)Finish();
    deflateEnd(&zlib_);
  }
}

Result<> GzipOutputStream::Start() {
  zlib_.zalloc = &GzipAlloc;
  zlib_.zfree = &GzipFree;
  zlib_.opaque = Z_NULL;
  // windowBits 31 is a 15-bit window plus 16, which selects the gzip wrapper. memLevel 8 is zlib's
  // default.
  const int code = deflateInit2(&zlib_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8,
                                Z_DEFAULT_STRATEGY);
  if (code != Z_OK) return Fail("error initializing zlib deflate stream : ", GzipError(code, zlib_));
  started_ = true;
  return {};
}

Result<> GzipOutputStream::WriteOutput() {
  const std::size_t produced = buffer_.size() - zlib_.avail_out;
  if (produced != 0) {
    out_.write(reinterpret_cast<const char*>(buffer_.data()),
               static_cast<std::streamsize>(produced));
  }
  // The stream state is checked even when nothing was written, so an earlier failure of the stream
  // still surfaces.
  if (!out_.good()) return ErrorT<>(std::string_view(GzipStreamError()));
  return {};
}

Result<> GzipOutputStream::Write(std::span<const unsigned char> bytes) {
  if (!started_) {
    if (Result<> started = Start(); !started) return started;
  }
  // Example: with 30000 bytes batched, a 5000-byte write exceeds the 2768 left. The batch is
  // deflated first, keeping byte order, and the 5000 bytes start a new batch. A 40000-byte write
  // goes to deflate directly.
  if (bytes.size() <= kBatchSize - batch_.size()) {
    batch_.insert(batch_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (Result<> deflated = Deflate(batch_); !deflated) return deflated;
  batch_.clear();
  if (bytes.size() < kBatchSize) {
    batch_.insert(batch_.end(), bytes.begin(), bytes.end());
    return {};
  }
  return Deflate(bytes);
}

Result<> GzipOutputStream::Deflate(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return {};
  // zlib's next_in is not const; deflate only reads the input. zlib advances next_in itself, so
  // only avail_in is reset for each slice.
  zlib_.next_in = const_cast<Bytef*>(bytes.data());
  // Spans beyond what zlib's counter holds go in slices.
  std::size_t remaining = bytes.size();
  do {
    // avail_in is a 32-bit uInt, so a span longer than UINT32_MAX goes in several slices.
    const auto slice = static_cast<uInt>(std::min<std::size_t>(remaining, UINT32_MAX));
    zlib_.avail_in = slice;
    remaining -= slice;
    // Each pass starts with an empty output buffer and drains it, until zlib has taken the whole
    // slice.
    do {
      zlib_.next_out = buffer_.data();
      zlib_.avail_out = static_cast<uInt>(buffer_.size());
      const int code = deflate(&zlib_, Z_NO_FLUSH);
      if (code != Z_OK) return Fail("deflate failed : ", GzipError(code, zlib_));
      if (Result<> written = WriteOutput(); !written) return written;
    } while (zlib_.avail_in != 0);
  } while (remaining != 0);
  return {};
}

Result<> GzipOutputStream::Finish() {
  if (finished_) return ErrorT<>("already closed");
  if (!started_) {
    if (Result<> started = Start(); !started) return started;
  }
  // This is set before anything can fail, so a failed Finish still counts as closed and the
  // destructor does not try again.
  finished_ = true;
  if (Result<> deflated = Deflate(batch_); !deflated) return deflated;
  batch_.clear();
  int code;
  do {
    zlib_.next_out = buffer_.data();
    zlib_.avail_out = static_cast<uInt>(buffer_.size());
    // Z_OK means the output buffer filled with more still to come, so the loop repeats until
    // Z_STREAM_END.
    code = deflate(&zlib_, Z_FINISH);
    if (code != Z_OK && code != Z_STREAM_END) return Fail("deflate failed : ", GzipError(code, zlib_));
    if (Result<> written = WriteOutput(); !written) return written;
  } while (code != Z_STREAM_END);
  out_.flush();
  if (!out_.good()) return ErrorT<>(std::string_view(GzipStreamError()));
  return {};
}

// ---------------------------------------------------------------------------
// Input

usl::UniquePtr<GzipInputStream> GzipInputStream::Create(std::istream& in,
                                                        std::size_t buffer_size) {
  return usl::MakeUnique<GzipInputStream>(in, buffer_size);
}

GzipInputStream::GzipInputStream(std::istream& in, std::size_t buffer_size)
    : in_(in), input_(buffer_size), output_(buffer_size) {}

GzipInputStream::~GzipInputStream() {
  if (started_) inflateEnd(&zlib_);
}

Result<std::span<const unsigned char>> GzipInputStream::Read() {
  if (!started_) {
    zlib_.zalloc = &GzipAlloc;
    zlib_.zfree = &GzipFree;
    zlib_.opaque = Z_NULL;
    zlib_.next_in = Z_NULL;
    zlib_.avail_in = 0;
    // windowBits 31 makes inflate expect a gzip wrapper.
    const int code = inflateInit2(&zlib_, 31);
    if (code != Z_OK) return Fail("error initializing zlib inflate stream: ", GzipError(code, zlib_));
    started_ = true;
  }
  // Once the member has ended, nothing more is read from the istream, and bytes after the member
  // stay unread.
  if (ended_) return std::span<const unsigned char>();
  // Input that yields no output (a long header, empty blocks) is not the
  // end: keep feeding until bytes come out or nothing more can.
  for (;;) {
    int flush = Z_NO_FLUSH;
    if (zlib_.avail_in == 0) {
      // With input exhausted, Z_FINISH tells inflate no more will come. A truncated member then
      // stops with Z_BUF_ERROR, and any output comes back as a span that may be empty, not as an
      // error.
      if (in_.eof()) {
        flush = Z_FINISH;
      } else {
        in_.read(reinterpret_cast<char*>(input_.data()), static_cast<std::streamsize>(input_.size()));
        // Only bad() is an error; a short read sets eof or fail, and gcount gives the bytes that
        // did arrive.
        if (in_.bad()) return ErrorT<>(std::string_view(GzipStreamError()));
        const auto got = static_cast<uInt>(in_.gcount());
        zlib_.next_in = input_.data();
        zlib_.avail_in = got;
        // A read that got nothing uses Z_SYNC_FLUSH, so inflate emits what it can.
        flush = got != 0 ? Z_NO_FLUSH : Z_SYNC_FLUSH;
      }
    }
    zlib_.next_out = output_.data();
    zlib_.avail_out = static_cast<uInt>(output_.size());
    const int code = inflate(&zlib_, flush);
    if (code == Z_STREAM_END) ended_ = true;
    // Z_BUF_ERROR means inflate could make no progress, so it is not treated as an error.
    if (code != Z_STREAM_END && code != Z_OK && code != Z_BUF_ERROR) {
      return Fail("inflate failed :", GzipError(code, zlib_));
    }
    const std::size_t produced = output_.size() - zlib_.avail_out;
    // Z_OK with no output loops to feed more input. Any other accepted code returns, even with
    // zero bytes, which the caller sees as the end.
    if (produced != 0 || code != Z_OK) return std::span<const unsigned char>(output_.data(), produced);
  }
}

}  // namespace snapshot
