#pragma once
// Diff format 2: a linear-space O(ND) difference search that copies only
// runs of more than `a` equal bytes. It keeps the furthest-reaching arrays of
// the last 2a + 1 levels of each direction in a ring and credits a run to the
// level at which its diagonal was reached 2a levels earlier. Pure functions;
// the arrays come from the library's allocator and are freed before return,
// but those of a search of a few dozen levels, which live on the stack.

#include <cstdint>
#include <optional>

#include "diff/op_stream.h"
#include "foundation/result.h"

namespace diff {

struct MiddleSnake {
  enum Kind : std::uint32_t {
    kNone = 0,       // nothing within the bound
    kDeletion = 1,   // the step (x, y) -> (x + 1, y)
    kInsertion = 2,  // the step (x, y) -> (x, y + 1)
    kRun = 3,        // equal bytes from (x, y), `length` of them
  };
  std::uint32_t kind = kNone;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t length = 0;
  std::uint32_t left_bound = 0;   // edit budget of the part before
  std::uint32_t right_bound = 0;  // and after it
  friend bool operator==(const MiddleSnake&, const MiddleSnake&) = default;
};

// The capacity an encoder of format 2 is given for these lengths.
std::uint32_t EstimateMyersDiffSize(std::uint32_t old_length, std::uint32_t new_length,
                                    double factor);

MiddleSnake FindMiddleSnake(const unsigned char* a_bytes, std::uint32_t n,
                            const unsigned char* b_bytes, std::uint32_t m,
                            std::uint32_t minimum_run, std::uint32_t edit_bound);

// The runs of a shortest edit path within `edit_bound` edits, or nothing when
// the top level finds no middle run within it.
std::optional<SnakeList> MyersDiff(const unsigned char* a_bytes, std::uint32_t n,
                                   const unsigned char* b_bytes, std::uint32_t m,
                                   std::uint32_t minimum_run, std::uint32_t edit_bound);

// The run finder of format 2: MyersDiff with the edit bound that keeps the
// inserted bytes within `budget`.
std::optional<SnakeList> MyersSnakeFinder(const unsigned char* old_bytes,
                                          std::uint32_t old_length,
                                          const unsigned char* new_bytes,
                                          std::uint32_t new_length, std::uint32_t minimum_run,
                                          std::uint32_t budget);

Result<std::uint32_t> EncodeMyersDiff(const unsigned char* old_bytes, std::uint32_t old_length,
                                      const unsigned char* new_bytes, std::uint32_t new_length,
                                      unsigned char* output, std::uint32_t capacity);

}  // namespace diff
