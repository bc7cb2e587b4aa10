/*
 * Wraps zstd's streaming API for the connection protocols. Create builds a Record holding a
 * compression and a decompression context plus an output window, which the context either owns or
 * borrows. Compress and Decompress loop zstd over that window and copy each chunk into a fresh
 * buffer before the next pass. A per-process table of memory estimates turns byte budgets into the
 * window logs set at creation.
 */
#include "net/modular/protocol/zstd_context.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "net/modular/protocol/decimal_text.h"
#include "net/modular/protocol/zstd_memory.h"

namespace compression {
namespace {

constexpr int kMinWindowLog = 10;
constexpr int kMaxWindowLog = 27;
// The estimate table covers logs 10 through 28, while the result is capped at kMaxWindowLog.
constexpr int kLastEstimatedLog = 28;

// Streaming-compression memory estimates for window logs 10..28 on zstd's
// default parameters. They depend on the library only, so they are computed
// once per process (zstd's parameter object is a short-lived malloc block).
using EstimateTable = std::array<std::size_t, kLastEstimatedLog - kMinWindowLog + 1>;

// One parameter object is reused for every entry, and only the window log changes between
// estimates.
EstimateTable ComputeEstimates() {
  EstimateTable table{};
  ZSTD_CCtx_params* params = ZSTD_createCCtxParams();
  for (int log = kMinWindowLog; log <= kLastEstimatedLog; ++log) {
    ZSTD_CCtxParams_setParameter(params, ZSTD_c_windowLog, log);
    table[log - kMinWindowLog] = ZSTD_estimateCStreamSize_usingCCtxParams(params);
  }
  ZSTD_freeCCtxParams(params);
  return table;
}

const EstimateTable& Estimates() {
  // A function-local static is filled on first use, and C++ makes that initialisation thread-safe.
  static const EstimateTable table = ComputeEstimates();
  return table;
}

void AppendWindow(ByteBuffer& out, const unsigned char* window, std::size_t produced) {
  // Skips the append when zstd wrote nothing in this pass.
  if (produced != 0) out.append(window, window + produced);
}

ErrorT<> ZstdError(std::size_t code) { return ErrorT<>(std::string_view(ZSTD_getErrorName(code))); }

// For example, a limit of 1048576 gives "decompressed message size would exceed the limit of
// 1048576B".
ErrorT<> LimitError(std::uint64_t limit) {
  usl::string message("decompressed message size would exceed the limit of ");
  shunt::protocol::AppendDecimal(message, limit);
  message += 'B';
  return ErrorT<>(std::string_view(message));
}

}  // namespace

std::size_t ZstdOutputWindowSize() {
  return std::max(ZSTD_CStreamOutSize(), ZSTD_DStreamOutSize());
}

ByteBuffer MakeOutputWindow() {
  const std::size_t size = ZstdOutputWindowSize();
  ByteBuffer window = ByteBuffer::with_capacity(size, 0);
  // extend_back makes the whole capacity the buffer's length, so span() covers all of it.
  window.extend_back(size);
  return window;
}

// Walks the logs upward and stops at the first estimate above the budget, returning the log before
// it. If logs 10 and 11 fit but 12 does not, the result is 11; if even 10 exceeds the budget, max
// clamps the result to 10.
int WindowLogForBudget(std::uint32_t budget_bytes) {
  const EstimateTable& estimates = Estimates();
  for (int log = kMinWindowLog; log <= kLastEstimatedLog; ++log) {
    if (estimates[log - kMinWindowLog] > budget_bytes) return std::max(kMinWindowLog, log - 1);
  }
  return kMaxWindowLog;
}

// Kept behind a pointer so that moving a ZstdContext does not move the owned window that `window`
// points into.
struct ZstdContext::Record {
  ZSTD_CCtx* compressor = nullptr;
  ZSTD_DCtx* decompressor = nullptr;
  ByteBuffer owned_window;
  std::span<unsigned char> window;

  ~Record() {
    // zstd's free functions accept null, so a partly filled Record can still be destroyed.
    ZSTD_freeCCtx(compressor);
    ZSTD_freeDCtx(decompressor);
  }
};

ZstdContext::ZstdContext(ZstdMode mode, usl::UniquePtr<Record> record)
    : mode_(mode), record_(std::move(record)) {}
ZstdContext::ZstdContext(ZstdContext&&) noexcept = default;
ZstdContext& ZstdContext::operator=(ZstdContext&&) noexcept = default;
ZstdContext::~ZstdContext() = default;

ZstdContext ZstdContext::Create(ZstdMode mode, const ZstdContextParameters& parameters) {
  auto record = usl::MakeUnique<Record>();
  record->compressor = ZSTD_createCCtx_advanced(detail::kZstdHookedMemory);
  record->decompressor = ZSTD_createDCtx_advanced(detail::kZstdHookedMemory);
  // A borrowed window must stay alive as long as this context; an owned one lives in the Record.
  if (parameters.use_external_window) {
    record->window = parameters.external_window;
  } else {
    record->owned_window = MakeOutputWindow();
    record->window = record->owned_window.span();
  }
  ZSTD_CCtx_setParameter(record->compressor, ZSTD_c_compressionLevel,
                         parameters.compression_level);
  ZSTD_CCtx_setParameter(record->compressor, ZSTD_c_windowLog,
                         WindowLogForBudget(parameters.compression_memory_budget));
  ZSTD_DCtx_setParameter(record->decompressor, ZSTD_d_windowLogMax,
                         WindowLogForBudget(parameters.decompression_memory_budget));
  return ZstdContext(mode, std::move(record));
}

// The buffer starts with kCompressedHeadroom bytes reserved in front. Frame mode resets the
// session and ends a frame, while stream mode only flushes, so the stream's history carries over
// to the next call.
Result<ByteBuffer> ZstdContext::Compress(std::span<const unsigned char> input) {
  ByteBuffer out = ByteBuffer::with_capacity(kCompressedHeadroom + input.size(), kCompressedHeadroom);
  ZSTD_EndDirective directive = ZSTD_e_flush;
  if (mode_ == ZstdMode::kFrame) {
    ZSTD_CCtx_reset(record_->compressor, ZSTD_reset_session_only);
    directive = ZSTD_e_end;
  }
  ZSTD_inBuffer in = {input.data(), input.size(), 0};
  for (;;) {
    ZSTD_outBuffer window = {record_->window.data(), record_->window.size(), 0};
    const std::size_t remaining = ZSTD_compressStream2(record_->compressor, &window, &in, directive);
    if (ZSTD_isError(remaining)) [[unlikely]] return ZstdError(remaining);
    AppendWindow(out, record_->window.data(), window.pos);
    // zstd returns 0 only when everything is flushed, or the frame is ended, so a window-sized
    // chunk loops again.
    if (remaining == 0) return out;
  }
}

Result<ByteBuffer> ZstdContext::Decompress(std::span<const unsigned char> input,
                                           std::uint64_t limit) {
  // Stream mode never resets, because each payload continues the peer's stream.
  if (mode_ == ZstdMode::kFrame) ZSTD_DCtx_reset(record_->decompressor, ZSTD_reset_session_only);
  ByteBuffer out;
  ZSTD_inBuffer in = {input.data(), input.size(), 0};
  std::size_t last = 0;
  bool window_full = false;
  // A full window may hide pending output, unless the call just finished a
  // frame: asked again with no input, zstd would start waiting for the next
  // frame and a complete frame would look cut short.
  while (in.pos < in.size || (window_full && last != 0)) {
    ZSTD_outBuffer window = {record_->window.data(), record_->window.size(), 0};
    last = ZSTD_decompressStream(record_->decompressor, &window, &in);
    if (ZSTD_isError(last)) return ZstdError(last);
    // The check subtracts from the limit rather than adding to the output size, so it cannot
    // overflow. For example, limit 100, 90 bytes already out and a 20-byte chunk give 20 > 10,
    // which is an error.
    if (window.pos > limit - out.size()) return LimitError(limit);  // out.size() <= limit
    AppendWindow(out, record_->window.data(), window.pos);
    window_full = window.pos == window.size;
  }
  // A nonzero hint after all the input was used means the frame was cut short.
  if (mode_ == ZstdMode::kFrame && last != 0) return ErrorT<>("invalid zstd data");
  return out;
}

}  // namespace compression
