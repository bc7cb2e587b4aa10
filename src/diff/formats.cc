/*
 * Maps a component's diff format to its encoder and to the capacity its diff may use. Any other
 * format, in either switch, yields the error "Unrecognized diff format.", which the header's
 * out-of-line refusals for validation and application also return.
 */
#include "diff/formats.h"

#include "diff/myers.h"
#include "diff/prefix_overlap.h"
#include "diff/suffix_array_diff.h"

namespace diff {

namespace {

ErrorT<> UnrecognizedFormat() { return ErrorT<>(std::string_view("Unrecognized diff format.")); }

}  // namespace

Result<std::uint32_t> EncodeDiff(DiffFormat format, const unsigned char* old_bytes,
                                 std::uint32_t old_length, const unsigned char* new_bytes,
                                 std::uint32_t new_length, unsigned char* output,
                                 std::uint32_t capacity) {
  switch (format) {
    case DiffFormat::MYERS:
      return EncodeMyersDiff(old_bytes, old_length, new_bytes, new_length, output, capacity);
    case DiffFormat::PREFIX_OVERLAP:
      return EncodePrefixOverlapDiff(old_bytes, old_length, new_bytes, new_length, output,
                                     capacity);
    case DiffFormat::SUFFIX_ARRAY:
      return EncodeSuffixArrayDiff(old_bytes, old_length, new_bytes, new_length, output,
                                   capacity);
    default:
      return UnrecognizedFormat();
  }
}

// Only the Myers estimate reads old_length and factor. The other two formats allow one byte less
// than the new value: for new_length 10 a diff must fit in 9 bytes, and an empty new value gets 0.
Result<std::uint32_t> MaxDiffSize(DiffFormat format, std::uint32_t old_length,
                                  std::uint32_t new_length, double factor) {
  switch (format) {
    case DiffFormat::MYERS: return EstimateMyersDiffSize(old_length, new_length, factor);
    case DiffFormat::PREFIX_OVERLAP:
    case DiffFormat::SUFFIX_ARRAY: return NewLengthDiffBound(new_length);
    default: return UnrecognizedFormat();
  }
}

namespace detail {

Result<std::uint32_t> RefuseValidation() { return UnrecognizedFormat(); }

Result<> RefuseApplication() { return UnrecognizedFormat(); }

}  // namespace detail

}  // namespace diff
