#pragma once
// The operations the diff cache calls with a component's format. Every diff
// format writes the same op stream, so validation and application do not
// depend on the format; formats 0, 1 and anything above 4 are refused with
// "Unrecognized diff format." by all of them.

#include <cstdint>

#include "diff/op_stream.h"
#include "foundation/result.h"
#include "schema/diff_format.h"

namespace diff {

// The capacity of formats 3 and 4: one byte less than the new value, so a
// diff is sent only when it is shorter.
inline constexpr std::uint32_t NewLengthDiffBound(std::uint32_t new_length) {
  return new_length == 0 ? 0 : new_length - 1;
}

Result<std::uint32_t> EncodeDiff(DiffFormat format, const unsigned char* old_bytes,
                                 std::uint32_t old_length, const unsigned char* new_bytes,
                                 std::uint32_t new_length, unsigned char* output,
                                 std::uint32_t capacity);

Result<std::uint32_t> MaxDiffSize(DiffFormat format, std::uint32_t old_length,
                                  std::uint32_t new_length, double factor);

namespace detail {

inline bool WritesOpStream(DiffFormat format) {
  return format == DiffFormat::MYERS || format == DiffFormat::PREFIX_OVERLAP ||
         format == DiffFormat::SUFFIX_ARRAY;
}

// "Unrecognized diff format.", out of line.
[[gnu::cold]] Result<std::uint32_t> RefuseValidation();
[[gnu::cold]] Result<> RefuseApplication();

}  // namespace detail

// Validation and application go straight to the op stream, which every
// format writes.
inline Result<std::uint32_t> ValidateDiff(DiffFormat format, const unsigned char* old_bytes,
                                          std::uint32_t old_length,
                                          const unsigned char* diff_bytes,
                                          std::uint32_t diff_length) {
  if (!detail::WritesOpStream(format)) [[unlikely]] return detail::RefuseValidation();
  return ValidateDiffOps(old_bytes, old_length, diff_bytes, diff_length);
}

inline Result<> ApplyDiff(DiffFormat format, const unsigned char* old_bytes,
                          std::uint32_t old_length, const unsigned char* diff_bytes,
                          std::uint32_t diff_length, unsigned char* output) {
  if (!detail::WritesOpStream(format)) [[unlikely]] return detail::RefuseApplication();
  ApplyDiffOps(old_bytes, old_length, diff_bytes, diff_length, output);
  return {};
}

// ValidateDiff and ApplyDiff in one pass, as the diff cache takes a
// received diff: `output` holds at least old length + diff length bytes;
// the length of the result written at its start, or the error ValidateDiff
// gives for the same arguments.
inline Result<std::uint32_t> ValidateAndApplyDiff(DiffFormat format,
                                                  const unsigned char* old_bytes,
                                                  std::uint32_t old_length,
                                                  const unsigned char* diff_bytes,
                                                  std::uint32_t diff_length,
                                                  unsigned char* output) {
  if (!detail::WritesOpStream(format)) [[unlikely]] return detail::RefuseValidation();
  return ValidateAndApplyDiffOps(old_bytes, old_length, diff_bytes, diff_length, output);
}

}  // namespace diff
