#pragma once
// The op stream shared by every diff format: a sequence of (copy, skip,
// insert, literal bytes) triples that turns an old byte string into a new
// one. Validation checks a diff against the old length alone and yields the
// result's length; application trusts a validated diff; encoding turns the
// matching runs of a run finder into an op stream within a fixed capacity.
// All functions are pure and may run on any thread at once.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/function.h"
#include "foundation/result.h"

namespace diff {

// One run of equal bytes: old[old_pos, old_pos + length) equals
// new[new_pos, new_pos + length).
template <class T>
struct Snake {
  T old_pos;
  T new_pos;
  T length;
  friend bool operator==(const Snake&, const Snake&) = default;
};

// The library's allocator with each block of up to 128 KiB taken at a power
// of two of at least 1 KiB: the sizes the default allocator keeps per thread
// once freed, so that the run lists of one diff after another reuse a block
// instead of going to the heap.
template <class T>
struct RunListAllocator : usl::allocator<T> {
  RunListAllocator() noexcept = default;
  template <class U>
  RunListAllocator(const RunListAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  template <class U>
  struct rebind {
    using other = RunListAllocator<U>;
  };

  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(usl::Allocate(BlockBytes(n * sizeof(T))));
  }
  void deallocate(T* p, std::size_t n) noexcept { usl::Deallocate(p, BlockBytes(n * sizeof(T))); }

  static constexpr std::size_t kSmallestBlock = std::size_t{1} << 10;
  static constexpr std::size_t kLargestBlock = std::size_t{128} << 10;
  // The whole entries of a block of the smallest kept size.
  static constexpr std::size_t kEntriesInSmallestBlock = kSmallestBlock / sizeof(T);

 private:
  static std::size_t BlockBytes(std::size_t bytes) {
    if (bytes > kLargestBlock) return bytes;
    return bytes <= kSmallestBlock ? kSmallestBlock : std::bit_ceil(bytes);
  }
};

using SnakeList = std::vector<Snake<unsigned int>, RunListAllocator<Snake<unsigned int>>>;

// (old, old length, new, new length, minimum run, budget): the runs in
// increasing order of both positions, without overlaps, or nothing when no
// diff fits within the budget. Only runs longer than the minimum are listed.
using SnakeFinder = usl::function<std::optional<SnakeList>(
    const unsigned char*, std::uint32_t, const unsigned char*, std::uint32_t, std::uint32_t,
    std::uint32_t)>;

// The one failure of every encoder; the caller then sends the value in full.
const usl::string& NotEnoughSpaceMessage();

inline ErrorT<> NotEnoughSpaceError() { return ErrorT<>(std::string_view(NotEnoughSpaceMessage())); }

// The length of the result of `diff` applied to an old value of `old_length`
// bytes. The old bytes are not read.
Result<std::uint32_t> ValidateDiffOps(const unsigned char* old_bytes, std::uint32_t old_length,
                                      const unsigned char* diff_bytes, std::uint32_t diff_length);

// Writes the result into `output`, which holds what ValidateDiffOps returned
// for the same old length and diff. Checks nothing: validate first.
void ApplyDiffOps(const unsigned char* old_bytes, std::uint32_t old_length,
                  const unsigned char* diff_bytes, std::uint32_t diff_length,
                  unsigned char* output);

namespace detail {

using ValidateAndApplyFunction = Result<std::uint32_t> (*)(const unsigned char*, std::uint32_t,
                                                           const unsigned char*, std::uint32_t,
                                                           unsigned char*);

// The one pass compiled for this processor, chosen on the first call.
extern std::atomic<ValidateAndApplyFunction> g_validate_and_apply;

}  // namespace detail

// ValidateDiffOps and ApplyDiffOps in one pass: checks each triple as
// ValidateDiffOps does, with the same texts, and applies it at once.
// `output` holds at least old length + diff length bytes, as much as any
// result takes; returns the length of the result written at its start. The
// bytes after the result, and all of them after an error, are unspecified.
// When that sum does not fit in 32 bits, the error comes before `output` is
// touched.
inline Result<std::uint32_t> ValidateAndApplyDiffOps(const unsigned char* old_bytes,
                                                     std::uint32_t old_length,
                                                     const unsigned char* diff_bytes,
                                                     std::uint32_t diff_length,
                                                     unsigned char* output) {
  return detail::g_validate_and_apply.load(std::memory_order_relaxed)(
      old_bytes, old_length, diff_bytes, diff_length, output);
}

// Writes the op stream of the runs `finder` finds between the values after
// their common prefix; returns the bytes written at the start of `output`.
Result<std::uint32_t> EncodeDiffOps(const SnakeFinder& finder, const unsigned char* old_bytes,
                                    std::uint32_t old_length, const unsigned char* new_bytes,
                                    std::uint32_t new_length, unsigned char* output,
                                    std::uint32_t capacity);

// The minimum run every format passes to its finder: runs of more than 3
// bytes are copied.
inline constexpr std::uint32_t kMinimumRun = 3;

}  // namespace diff
