#include "diff/myers.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "diff/byte_match.h"
#include "foundation/allocator.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace diff {

namespace {

using Index = std::int64_t;

// The furthest-reaching arrays of the last 2a + 1 levels of both
// directions. Level r lives in slot r mod 2(2a + 1), so every slot only ever
// holds levels of one parity and a level's entry for diagonal i is kept at
// i / 2; an entry a level did not write keeps what the last level of that
// slot wrote there, or zero. A search of at most `limit` levels only reaches
// the diagonals N - limit - 1 to N + limit + 1 (within 0 to N + M), so only
// those are stored. Level pointers are indexed by i / 2 itself. Each
// level's largest entry is kept just after its last diagonal; a level
// writes it before any reads it, and level 0's is zero. A table holds each
// forward slot's row twice over, so that the row of a level is one look-up;
// the backward rows lie a fixed distance after the forward ones.
//
// Four more rows, one per direction and parity of the diagonals, hold per
// diagonal a point whose run test found a byte pair that differs (zero for
// none yet); they live as long as the search and start zeroed.
//
// With `only_written` the caller promises to read only entries that their
// level wrote, and level 0's entry for diagonal N: then nothing else is
// zeroed, and the rows of differing points only when `known_used`.
class LevelRings {
 public:
  // With `scratch`, one more row for RunLevel's copy of a level.
  LevelRings(Index slots, Index first, Index last, Index n, bool scratch, bool only_written,
             bool known_used)
      : slots_(slots), first_(first >> 1), width_((last >> 1) - first_ + 1),
        stride_(width_ + 1), maximum_at_(first_ + width_),
        backward_shift_(slots * stride_),
        known_row_(2 * slots + (scratch ? 1 : 0)),
        candidates_(static_cast<std::size_t>((known_row_ + 8) * stride_)),
        size_(candidates_ + static_cast<std::size_t>(width_)),
        capacity_(BlockEntries(size_)),
        data_(allocator_.allocate(capacity_)),
        table_(slots <= kInlineSlots ? inline_table_ : table_allocator_.allocate(2 * slots)) {
    for (Index slot = 0; slot < slots; ++slot) {
      table_[slot] = table_[slot + slots] = Row(slot);
    }
    if (only_written) {
      // Every level writes its largest entry before it is read, but level 0.
      Forward(0)[n >> 1] = 0;
      Backward(0)[n >> 1] = 0;
      ForwardMax(0) = 0;
      BackwardMax(0) = 0;
      if (known_used) std::fill(data_ + known_row_ * stride_, data_ + candidates_, 0u);
    } else {
      std::fill(data_, data_ + size_, 0u);
    }
  }
  ~LevelRings() {
    allocator_.deallocate(data_, capacity_);
    if (table_ != inline_table_) table_allocator_.deallocate(table_, 2 * slots_);
  }
  LevelRings(const LevelRings&) = delete;
  LevelRings& operator=(const LevelRings&) = delete;

  // Moves on to the next level; the levels below it that can be named are
  // those still in the ring.
  void NextLevel() {
    ++level_;
    slot_ = slot_ + 1 == slots_ ? 0 : slot_ + 1;
    offset_ = slots_ + slot_ - level_;
  }
  std::uint32_t* Forward(Index level) { return table_[offset_ + level]; }
  std::uint32_t* Backward(Index level) { return Forward(level) + backward_shift_; }
  // What the run tests of `level` (diagonals lo to hi) read: the level
  // `back` levels earlier; with back = 0 the level's own slot as it was
  // before the level, copied to the scratch row.
  const std::uint32_t* RunLevel(bool forward, Index level, Index back, Index lo, Index hi) {
    if (back != 0) return forward ? Forward(level - back) : Backward(level - back);
    const std::uint32_t* own = forward ? Forward(level) : Backward(level);
    std::uint32_t* scratch = Row(2 * slots_);
    std::copy(own + (lo >> 1), own + (hi >> 1) + 1, scratch + (lo >> 1));
    return scratch;
  }
  std::uint32_t& ForwardMax(Index level) { return Forward(level)[maximum_at_]; }
  std::uint32_t& BackwardMax(Index level) { return Backward(level)[maximum_at_]; }
  // Room for one level's diagonals.
  std::uint32_t* Candidates() { return data_ + candidates_; }
  // The differing points of the diagonals of the parity of `i`, indexed by
  // i / 2 like a level.
  std::uint32_t* Known(bool forward, Index i) { return Row(known_row_ + (forward ? 0 : 2) + (i & 1)); }
  // The same for differing points found ahead of an entry (see
  // RunCandidatesAvx2).
  std::uint32_t* KnownAhead(bool forward, Index i) {
    return Row(known_row_ + (forward ? 4 : 6) + (i & 1));
  }

 private:
  // Rings of up to this many slots (minimum runs up to 3) keep their table
  // inline.
  static constexpr Index kInlineSlots = 14;

  // The default allocator keeps freed blocks of 1 KiB, 2 KiB, ... 128 KiB
  // per thread: rings within that range are taken at the next power of two,
  // so that the searches of a diff, and the diffs after it, reuse one block
  // instead of going to the heap each time.
  static std::size_t BlockEntries(std::size_t entries) {
    constexpr std::size_t kSmallest = 1024 / sizeof(std::uint32_t);
    constexpr std::size_t kLargest = (std::size_t{128} << 10) / sizeof(std::uint32_t);
    if (entries < kSmallest / 2 || entries > kLargest) return entries;
    return std::max(kSmallest, std::bit_ceil(entries));
  }

  std::uint32_t* Row(Index slot) { return data_ + slot * stride_ - first_; }

  usl::allocator<std::uint32_t> allocator_;
  usl::allocator<std::uint32_t*> table_allocator_;
  Index slots_;
  Index first_;
  Index width_;
  Index stride_;          // width_ entries and the level's largest
  Index maximum_at_;      // the largest entry's index in a row
  Index backward_shift_;  // from a forward row to the backward row of its slot
  Index known_row_;       // the first of the eight rows of differing points
  std::size_t candidates_;
  std::size_t size_;
  std::size_t capacity_;  // entries allocated, size_ or more
  std::uint32_t* data_;
  std::uint32_t* inline_table_[2 * kInlineSlots];
  std::uint32_t** table_;  // inline_table_ or allocated
  Index level_ = 0;        // the newest level, in slot slot_
  Index slot_ = 0;
  Index offset_ = slots_;  // table_ index of level 0 while it is in the ring
};

// The step rule shared by both directions: where a path of level e on
// diagonal i starts, from the arrays of level e - 1.
Index StepStart(const std::uint32_t* previous, Index i, Index lo, Index hi, Index e, Index n,
                Index m) {
  if (i == lo && e <= n) return Index{previous[(i + 1) >> 1]} + 1;
  if (i == hi && e <= m) return previous[(i - 1) >> 1];
  return std::max(Index{previous[(i + 1) >> 1]} + 1, Index{previous[(i - 1) >> 1]});
}

// Level e's starting points on its end diagonals lo and hi, capped at n;
// returns the larger.
[[gnu::always_inline]] inline std::uint32_t StepEnds(const std::uint32_t* previous,
                                                     std::uint32_t* current, Index lo, Index hi,
                                                     Index e, Index n, Index m) {
  current[lo >> 1] =
      static_cast<std::uint32_t>(std::min(StepStart(previous, lo, lo, hi, e, n, m), n));
  if (hi == lo) return current[lo >> 1];
  current[hi >> 1] =
      static_cast<std::uint32_t>(std::min(StepStart(previous, hi, lo, hi, e, n, m), n));
  return std::max(current[lo >> 1], current[hi >> 1]);
}

// Level e's starting points on the diagonals lo to hi (step 2), capped at
// n; returns the largest.
[[gnu::always_inline]] inline std::uint32_t StepLevelBody(const std::uint32_t* previous,
                                                          std::uint32_t* current, Index lo,
                                                          Index hi, Index e, Index n, Index m) {
  std::uint32_t largest = StepEnds(previous, current, lo, hi, e, n, m);
  // Between the ends: the larger of the neighbour above plus one and the
  // neighbour below. Entries never exceed n, so the plus one saturates there
  // (for n = 0 the final cap does).
  const std::uint32_t cap = static_cast<std::uint32_t>(n);
  const std::uint32_t* above = previous + (lo & 1);
  const std::uint32_t* below = above - 1;
  for (Index k = (lo >> 1) + 1; k < (hi >> 1); ++k) {
    const std::uint32_t up = std::min(above[k], cap - 1) + 1;
    const std::uint32_t x = std::min(std::max(up, below[k]), cap);
    current[k] = x;
    largest = std::max(largest, x);
  }
  return largest;
}

// Which diagonals of a level may pass its run test: those whose entry is
// below n (a run can still grow there), not below the run level's entry, and
// either equal to it or with the byte pair just behind the point (forward
// search) or at it (backward search) equal. The run test itself is done for
// these only; it drops every other diagonal on its first comparisons, and
// that is most of them.
//
// The run test walks the pairs of the entries c with x0 < c <= x (the pair
// behind c forward, at c backward). The rings keep per diagonal such an
// entry whose pair was found to differ (`known`): while it lies within the
// walk, the test fails without reading a byte. An entry grows by at least
// one every two levels while x0 is that of 2a levels before, so one
// differing pair decides the next few tests of its diagonal. A second
// such entry (`ahead`) lies up to three beyond the entry it was found at,
// and decides the tests after those, once the entry has grown past it. The
// vector filter reads and refreshes these points; the plain one, for levels
// whose bytes are at hand anyway, only ignores them (a point once found
// stays true).
template <bool kForward>
[[gnu::always_inline]] inline bool MayPassRunTest(const std::uint32_t* current,
                                                  const std::uint32_t* run, Index i, Index n,
                                                  Index m, const unsigned char* a_bytes,
                                                  const unsigned char* b_bytes) {
  const Index x = current[i >> 1], x0 = run[i >> 1];
  if (x >= n || x < x0) return false;
  if (x == x0) return true;
  if constexpr (kForward) {
    return a_bytes[x - 1] == b_bytes[x - 1 + i - n];
  } else {
    const Index point = n - x;
    return a_bytes[point] == b_bytes[point + m - i];
  }
}

// The diagonals among lo, lo + 2, ... hi that may pass, written to `out` in
// increasing order; returns the end of what was written.
template <bool kForward>
std::uint32_t* RunCandidatesPlain(const std::uint32_t* current, const std::uint32_t* run,
                                  std::uint32_t* /*known*/, std::uint32_t* /*ahead*/, Index lo,
                                  Index hi, Index n,
                                  Index m, const unsigned char* a_bytes,
                                  const unsigned char* b_bytes, std::uint32_t* out) {
  for (Index i = lo; i <= hi; i += 2) {
    if (MayPassRunTest<kForward>(current, run, i, n, m, a_bytes, b_bytes))
      *out++ = static_cast<std::uint32_t>(i);
  }
  return out;
}

// StepLevelBody and RunCandidatesPlain as functions of their own, and the
// same compiled for AVX2 where the processor has it. The choice is made once
// per process, not per level (at run time: resolvers that run at load time
// do not mix with the sanitizers).
using StepLevelFunction = std::uint32_t (*)(const std::uint32_t* previous, std::uint32_t* current,
                                            Index lo, Index hi, Index e, Index n, Index m);
using RunCandidatesFunction = std::uint32_t* (*)(const std::uint32_t* current,
                                                 const std::uint32_t* run, std::uint32_t* known,
                                                 std::uint32_t* ahead, Index lo, Index hi,
                                                 Index n, Index m, const unsigned char* a_bytes,
                                                 const unsigned char* b_bytes, std::uint32_t* out);

// The diagonals among begin, begin + 2, ... end on which the entry of
// `level` and that of `other` (the other direction's level, indexed from
// the other end) reach n together, written to `out` in increasing order;
// returns the end of what was written.
using OverlapCandidatesFunction = std::uint32_t* (*)(const std::uint32_t* level,
                                                     const std::uint32_t* other, Index begin,
                                                     Index end, Index n, Index m,
                                                     std::uint32_t* out);

std::uint32_t* OverlapCandidatesPlain(const std::uint32_t* level, const std::uint32_t* other,
                                      Index begin, Index end, Index n, Index m,
                                      std::uint32_t* out) {
  for (Index i = begin; i <= end; i += 2) {
    if (n - Index{other[(n + m - i) >> 1]} <= Index{level[i >> 1]}) [[unlikely]]
      *out++ = static_cast<std::uint32_t>(i);
  }
  return out;
}

// The exact run test of a diagonal of a small search (see
// FindSmallMiddleSnake) whose entry x (forward) or x_b (backward) passed
// MayPassRunTest against x0, the entry of 2a levels before: the entry,
// extended along the diagonal when every byte pair from x0 on matches.
template <bool kForward>
[[gnu::noinline]] std::uint32_t SmallRunTest(std::uint32_t x, std::uint32_t x0, Index i, Index n,
                                             Index m, const unsigned char* a_bytes,
                                             const unsigned char* b_bytes) {
  const Index walk = Index{x} - Index{x0};
  if constexpr (kForward) {
    const Index diagonal = i - n;  // y - x
    if (walk != 0 && MatchBackward(a_bytes + x, b_bytes + x + diagonal, walk) != walk) return x;
    return static_cast<std::uint32_t>(
        x + MatchForward(a_bytes + x, b_bytes + x + diagonal, std::min(n - x, m - x - diagonal)));
  } else {
    const Index point = n - x, y = point + m - i;
    if (walk != 0 && MatchForward(a_bytes + point, b_bytes + y, walk) != walk) return x;
    return static_cast<std::uint32_t>(
        x + MatchBackward(a_bytes + point, b_bytes + y, std::min(n - x, m - (x + i - n))));
  }
}

// The step of a level of a small search on the diagonals lo to hi from
// `previous`, capped at n; returns the level's largest entry. The caller has
// set the two entries of the level before that lie just outside the level's
// end diagonals (see FindSmallMiddleSnake), so every diagonal steps alike.
using SmallStepFunction = std::uint32_t (*)(const std::uint32_t* previous,
                                            std::uint32_t* current, Index lo, Index hi, Index n);

std::uint32_t SmallStepPlain(const std::uint32_t* previous, std::uint32_t* current, Index lo,
                             Index hi, Index n) {
  const std::uint32_t cap = static_cast<std::uint32_t>(n);
  const std::uint32_t* const above = previous + (lo & 1);
  const std::uint32_t* const below = above - 1;
  std::uint32_t largest = 0;
  for (Index k = lo >> 1; k <= hi >> 1; ++k) {
    const std::uint32_t x = std::min(std::max(above[k] + 1, below[k]), cap);
    current[k] = x;
    largest = std::max(largest, x);
  }
  return largest;
}

struct LevelFunctions {
  StepLevelFunction step_level;
  RunCandidatesFunction forward_candidates;
  RunCandidatesFunction backward_candidates;
  OverlapCandidatesFunction overlap_candidates;
  // The candidate functions read and write the differing points only on
  // levels whose diagonals span at least this much (hi - lo).
  Index known_from;
  // The step of a level of a small search (FindSmallMiddleSnake).
  SmallStepFunction small_step;
};

// Levels of fewer than 32 diagonals are filtered one at a time (see
// RunCandidatesAvx2).
constexpr Index kVectorFilterSpan = 62;
constexpr Index kNever = Index{1} << 62;

std::uint32_t StepLevelPlain(const std::uint32_t* previous, std::uint32_t* current, Index lo,
                             Index hi, Index e, Index n, Index m) {
  return StepLevelBody(previous, current, lo, hi, e, n, m);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The step rule between the ends for eight diagonals: the larger of the
// neighbour above plus one (saturating at n) and the neighbour below,
// capped at n.
[[gnu::target("avx2")]] inline __m256i StepEight(__m256i above, __m256i below, __m256i cap) {
  const __m256i up = _mm256_add_epi32(
      _mm256_min_epu32(above, _mm256_sub_epi32(cap, _mm256_set1_epi32(1))), _mm256_set1_epi32(1));
  return _mm256_min_epu32(_mm256_max_epu32(up, below), cap);
}

// StepLevelBody eight diagonals at a time. The last eight diagonals between
// the ends are stepped again where fewer than eight are left (the same
// values are stored twice), and a level of fewer than eight between its
// ends is stepped in one masked vector: most levels of a small search are
// that short.
[[gnu::target("avx2")]] std::uint32_t StepLevelAvx2(const std::uint32_t* previous,
                                                    std::uint32_t* current, Index lo, Index hi,
                                                    Index e, Index n, Index m) {
  const std::uint32_t ends = StepEnds(previous, current, lo, hi, e, n, m);
  const Index begin = (lo >> 1) + 1, end = hi >> 1;  // the diagonals between
  if (begin >= end) return ends;
  const std::uint32_t* above = previous + (lo & 1);
  const std::uint32_t* below = above - 1;
  const __m256i cap = _mm256_set1_epi32(static_cast<int>(n));
  __m256i largest = _mm256_set1_epi32(static_cast<int>(ends));
  if (end - begin < 8) {
    const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(end - begin)),
                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i x = StepEight(
        _mm256_maskload_epi32(reinterpret_cast<const int*>(above + begin), lanes),
        _mm256_maskload_epi32(reinterpret_cast<const int*>(below + begin), lanes), cap);
    _mm256_maskstore_epi32(reinterpret_cast<int*>(current + begin), lanes, x);
    largest = _mm256_max_epu32(largest, _mm256_and_si256(x, lanes));
  } else {
    for (Index k = begin;; k += 8) {
      if (k + 8 > end) k = end - 8;
      const __m256i x =
          StepEight(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + k)),
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(below + k)), cap);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(current + k), x);
      largest = _mm256_max_epu32(largest, x);
      if (k + 8 == end) break;
    }
  }
  __m128i half = _mm_max_epu32(_mm256_castsi256_si128(largest),
                               _mm256_extracti128_si256(largest, 1));
  half = _mm_max_epu32(half, _mm_shuffle_epi32(half, 0x4E));
  half = _mm_max_epu32(half, _mm_shuffle_epi32(half, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(half));
}

// OverlapCandidatesPlain eight diagonals at a time; the other level's
// entries run the other way and are turned round in the register. A last
// group of fewer than eight reads only its own entries.
[[gnu::target("avx2")]] std::uint32_t* OverlapCandidatesAvx2(const std::uint32_t* level,
                                                             const std::uint32_t* other,
                                                             Index begin, Index end, Index n,
                                                             Index m, std::uint32_t* out) {
  // The sums of two entries fit a signed 32-bit lane.
  if (n >= (Index{1} << 30)) return OverlapCandidatesPlain(level, other, begin, end, n, m, out);
  const __m256i n_lanes = _mm256_set1_epi32(static_cast<int>(n));
  const __m256i lane_numbers = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i reversed = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  for (Index i = begin; i <= end; i += 16) {
    const Index count = std::min<Index>(8, (end - i) / 2 + 1);
    // Lane k holds diagonal i + 2k: other[(n + m - i) / 2 - k].
    const std::uint32_t* const other_group = other + ((n + m - i) >> 1) - 7;
    __m256i x, x_other, lanes;
    if (count == 8) {
      lanes = _mm256_set1_epi32(-1);
      x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(level + (i >> 1)));
      x_other = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(other_group));
    } else {
      lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), lane_numbers);
      x = _mm256_maskload_epi32(reinterpret_cast<const int*>(level + (i >> 1)), lanes);
      x_other = _mm256_maskload_epi32(reinterpret_cast<const int*>(other_group),
                                      _mm256_permutevar8x32_epi32(lanes, reversed));
    }
    x_other = _mm256_permutevar8x32_epi32(x_other, reversed);
    const __m256i short_of_n = _mm256_cmpgt_epi32(n_lanes, _mm256_add_epi32(x, x_other));
    unsigned mask = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(short_of_n, lanes))));
    while (mask != 0) {
      *out++ = static_cast<std::uint32_t>(i + 2 * std::countr_zero(mask));
      mask &= mask - 1;
    }
  }
  return out;
}

// RunCandidatesPlain eight diagonals at a time: the byte pairs are gathered
// as 32-bit words that also hold the next three pairs the walk will pass
// (for the differing points ahead), only for the diagonals that need them
// and whose word lies within both values; a diagonal too close to either
// end is left to the exact test.
template <bool kForward>
[[gnu::target("avx2")]] std::uint32_t* RunCandidatesAvx2(
    const std::uint32_t* current, const std::uint32_t* run, std::uint32_t* known,
    std::uint32_t* ahead, Index lo, Index hi, Index n, Index m, const unsigned char* a_bytes,
    const unsigned char* b_bytes, std::uint32_t* out) {
  Index i = lo;
  // Every position and offset below fits a signed 32-bit lane. A gather
  // takes longer than a few plain tests: levels of fewer than 32 diagonals
  // are tested one at a time.
  if (n + m < (Index{1} << 30) && hi - lo >= kVectorFilterSpan) {
    const __m256i n_lanes = _mm256_set1_epi32(static_cast<int>(n));
    const __m256i m_lanes = _mm256_set1_epi32(static_cast<int>(m));
    const __m256i lane_steps = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    // Each word holds the byte pair of the point and the three pairs the
    // walk passes as the entry grows: forward the word starting with byte
    // x - 1, backward the word ending with byte n - x_b. The pair of the
    // point is the first byte of the word forward, the last backward.
    const __m256i word_back = _mm256_set1_epi32(kForward ? 1 : 3);
    const __m256i point_byte = _mm256_set1_epi32(kForward ? 0xFF : static_cast<int>(0xFF000000u));
    const __m256i zero = _mm256_setzero_si256();
    // Turns a backward word round, so that the pair of the point is its first
    // byte there too.
    const __m256i turn_round = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                                3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    // Groups of eight diagonals lie on a grid fixed for the whole search, and
    // a group that needs a gather refreshes the differing points of all its
    // lanes: a group then gathers about once every 2a levels of its parity.
    const Index aligned = ((((lo >> 1) + 7) & ~Index{7}) << 1) | (lo & 1);
    out = RunCandidatesPlain<kForward>(current, run, known, ahead, lo, std::min(aligned - 2, hi),
                                       n, m, a_bytes, b_bytes, out);
    for (i = aligned; i + 14 <= hi; i += 16) {
      const __m256i x =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(current + (i >> 1)));
      const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(run + (i >> 1)));
      const __m256i diagonals =
          _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(i)), lane_steps);
      __m256i* const known_at = reinterpret_cast<__m256i*>(known + (i >> 1));
      __m256i* const ahead_at = reinterpret_cast<__m256i*>(ahead + (i >> 1));
      const __m256i differs = _mm256_loadu_si256(known_at);
      const __m256i differs_ahead = _mm256_loadu_si256(ahead_at);
      // x < n and x >= x0.
      const __m256i reached =
          _mm256_andnot_si256(_mm256_cmpgt_epi32(x0, x), _mm256_cmpgt_epi32(n_lanes, x));
      const __m256i moved = _mm256_andnot_si256(_mm256_cmpeq_epi32(x, x0), reached);
      // And no pair known to differ within x0 < c <= x.
      const __m256i blocked = _mm256_or_si256(
          _mm256_andnot_si256(_mm256_cmpgt_epi32(differs, x), _mm256_cmpgt_epi32(differs, x0)),
          _mm256_andnot_si256(_mm256_cmpgt_epi32(differs_ahead, x),
                              _mm256_cmpgt_epi32(differs_ahead, x0)));
      const __m256i live = _mm256_andnot_si256(blocked, reached);
      if (_mm256_testz_si256(live, live)) continue;
      __m256i a_end, b_end;  // one past the byte pair's positions
      if constexpr (kForward) {
        a_end = x;
        b_end = _mm256_sub_epi32(_mm256_add_epi32(x, diagonals), n_lanes);
      } else {
        a_end = _mm256_sub_epi32(n_lanes, x);
        b_end = _mm256_sub_epi32(_mm256_add_epi32(a_end, m_lanes), diagonals);
      }
      // The words lie within both values: forward from x - 1 to x + 2,
      // backward from n - x_b - 3 to n - x_b.
      __m256i within;
      if constexpr (kForward) {
        const __m256i two = _mm256_set1_epi32(2);
        within = _mm256_and_si256(
            _mm256_and_si256(_mm256_cmpgt_epi32(a_end, zero), _mm256_cmpgt_epi32(b_end, zero)),
            _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_sub_epi32(n_lanes, two), a_end),
                             _mm256_cmpgt_epi32(_mm256_sub_epi32(m_lanes, two), b_end)));
      } else {
        const __m256i two = _mm256_set1_epi32(2);
        within = _mm256_and_si256(_mm256_cmpgt_epi32(a_end, two), _mm256_cmpgt_epi32(b_end, two));
      }
      if (_mm256_testz_si256(live, moved)) {
        // Every live lane passes on to the exact test.
        for (unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(live)));
             mask != 0; mask &= mask - 1) {
          *out++ = static_cast<std::uint32_t>(i + 2 * std::countr_zero(mask));
        }
        continue;
      }
      const __m256i gather = _mm256_and_si256(moved, within);
      const __m256i a_words =
          _mm256_mask_i32gather_epi32(zero, reinterpret_cast<const int*>(a_bytes),
                                      _mm256_sub_epi32(a_end, word_back), gather, 1);
      const __m256i b_words =
          _mm256_mask_i32gather_epi32(zero, reinterpret_cast<const int*>(b_bytes),
                                      _mm256_sub_epi32(b_end, word_back), gather, 1);
      // Lanes not gathered compare equal: they pass on to the exact test.
      const __m256i difference = _mm256_xor_si256(a_words, b_words);
      const __m256i same = _mm256_cmpeq_epi32(_mm256_and_si256(difference, point_byte), zero);
      _mm256_storeu_si256(known_at, _mm256_blendv_epi8(x, differs, same));
      // The furthest pair of the word that differs, k bytes from the point's
      // pair, makes x + k a differing point for the levels to come.
      const __m256i ordered =
          kForward ? difference : _mm256_shuffle_epi8(difference, turn_round);
      // x plus one for each of 2^8, 2^16 and 2^24 that the word reaches.
      __m256i furthest = x;
      for (const int bound : {1 << 8, 1 << 16, 1 << 24}) {
        furthest = _mm256_sub_epi32(
            furthest, _mm256_cmpeq_epi32(
                          _mm256_max_epu32(ordered, _mm256_set1_epi32(bound)), ordered));
      }
      const __m256i found_ahead = _mm256_andnot_si256(_mm256_cmpeq_epi32(ordered, zero), gather);
      _mm256_storeu_si256(ahead_at, _mm256_blendv_epi8(differs_ahead, furthest, found_ahead));
      unsigned mask = static_cast<unsigned>(
          _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(live, same))));
      while (mask != 0) {
        *out++ = static_cast<std::uint32_t>(i + 2 * std::countr_zero(mask));
        mask &= mask - 1;
      }
    }
  }
  return RunCandidatesPlain<kForward>(current, run, known, ahead, i, hi, n, m, a_bytes, b_bytes,
                                     out);
}

// SmallStepPlain eight diagonals at a time. Rows have room for a group of
// eight past a level's last diagonal: the last group steps and stores all
// eight lanes and counts only its own.
[[gnu::target("avx2")]] std::uint32_t SmallStepAvx2(const std::uint32_t* previous,
                                                    std::uint32_t* current, Index lo, Index hi,
                                                    Index n) {
  const __m256i cap = _mm256_set1_epi32(static_cast<int>(n));
  const __m256i one = _mm256_set1_epi32(1);
  const std::uint32_t* const above = previous + (lo & 1);
  const std::uint32_t* const below = above - 1;
  const Index end = (hi >> 1) + 1;
  __m256i largest = _mm256_setzero_si256();
  for (Index k = lo >> 1; k < end; k += 8) {
    __m256i x = _mm256_min_epu32(
        _mm256_max_epu32(
            _mm256_add_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(above + k)), one),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(below + k))),
        cap);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(current + k), x);
    if (end - k < 8) {
      x = _mm256_and_si256(x, _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(end - k)),
                                                 _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    }
    largest = _mm256_max_epu32(largest, x);
  }
  __m128i half = _mm_max_epu32(_mm256_castsi256_si128(largest),
                               _mm256_extracti128_si256(largest, 1));
  half = _mm_max_epu32(half, _mm_shuffle_epi32(half, 0x4E));
  half = _mm_max_epu32(half, _mm_shuffle_epi32(half, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(half));
}

LevelFunctions ChooseLevelFunctions() {
  if (__builtin_cpu_supports("avx2"))
    return {&StepLevelAvx2,         &RunCandidatesAvx2<true>, &RunCandidatesAvx2<false>,
            &OverlapCandidatesAvx2, kVectorFilterSpan,        &SmallStepAvx2};
  return {&StepLevelPlain,         &RunCandidatesPlain<true>, &RunCandidatesPlain<false>,
          &OverlapCandidatesPlain, kNever,                    &SmallStepPlain};
}
#else
LevelFunctions ChooseLevelFunctions() {
  return {&StepLevelPlain,         &RunCandidatesPlain<true>, &RunCandidatesPlain<false>,
          &OverlapCandidatesPlain, kNever,                    &SmallStepPlain};
}
#endif

// The level functions of this processor, chosen on first use.
const LevelFunctions& Functions() {
  static const LevelFunctions functions = ChooseLevelFunctions();
  return functions;
}

// The first diagonal of the parity of `lo` at or after `from`, both >= 0.
Index AlignTo(Index from, Index lo) { return from + ((from ^ lo) & 1); }

Index Abs(Index value) { return value < 0 ? -value : value; }

Index LevelLimit(Index half, Index a) { return half >= a ? half + a : half; }

// Writes levels 1 to `plain_end` of both directions as the zeros step them
// when no run test applies, and returns the level after them. The entry of
// level e on diagonal i is (e + n - i) / 2, capped at n: on the first
// diagonal, |n - e|, that is min(e, n), so the cap never binds, and each
// diagonal after it holds one less. Kept out of line so that the search's
// own loop keeps its registers.
[[gnu::noinline]] Index WritePlainLevels(LevelRings& rings, Index n, Index m, Index plain_end) {
  Index e = 1;
  for (; e <= plain_end; ++e) {
    const Index lo = Abs(n - e);
    const Index hi = e <= m ? n + e : n + 2 * m - e;
    rings.NextLevel();
    std::uint32_t* const forward = rings.Forward(e);
    std::uint32_t* const backward = rings.Backward(e);
    // (hi <= n + e: the entries are >= 0.)
    std::uint32_t entry = static_cast<std::uint32_t>(std::min(e, n));
    rings.ForwardMax(e) = rings.BackwardMax(e) = entry;
    for (Index k = lo >> 1; k <= hi >> 1; ++k) {
      forward[k] = backward[k] = entry--;
    }
  }
  return e;
}

// What the overlap walks of a pass need of its search and level.
struct PassPlace {
  Index e, lo, hi, run_lo, run_hi, n, m, a, two_a;
  const unsigned char* a_bytes;
  const unsigned char* b_bytes;
};

// The forward pass's overlaps, for each diagonal the overlap filter gave
// (`candidates` to `end`): the lowest backward level, from r0 down to
// r_floor, that the diagonal's entry meets, and the middle snake of that
// path when it is shorter than the best so far, which it then becomes.
// `backward_level(r)` is backward level r.
template <class LevelAt>
[[gnu::always_inline]] inline void WalkForwardOverlaps(
    const std::uint32_t* candidates, const std::uint32_t* end, const std::uint32_t* f_current,
    const std::uint32_t* f_previous, const std::uint32_t* f_run, LevelAt backward_level, Index r0,
    Index r_floor, const PassPlace& place, Index& best, Index& limit, MiddleSnake& record) {
  const Index e = place.e, lo = place.lo, hi = place.hi, run_lo = place.run_lo,
              run_hi = place.run_hi, n = place.n, m = place.m, a = place.a, two_a = place.two_a;
  const unsigned char* const a_bytes = place.a_bytes;
  const unsigned char* const b_bytes = place.b_bytes;
  for (const std::uint32_t* candidate = candidates; candidate != end; ++candidate) {
    const Index i = *candidate;
    const Index x = f_current[i >> 1];
    const Index j = n + m - i;
    const Index diagonal = i - n;
    const Index y = x + diagonal;
    const Index r_min = std::max(Abs(m - i), r_floor);
    // The walk below ends at r_min or above: it cannot beat the record
    // when that cannot.
    if (best != 0 && e + r_min >= best) continue;
    auto overlaps = [&](Index r) {
      return Abs(n - r) <= j && j <= n + r && n - Index{backward_level(r)[j >> 1]} <= x;
    };
    Index r = r0;
    while (r >= r_min + 2 && overlaps(r - 2)) r -= 2;
    const Index total = e + r;
    if (best != 0 && total >= best) continue;
    if (x != 0 && !(i == hi && e <= m) && x == Index{f_previous[(i + 1) >> 1]} + 1) {
      record = {MiddleSnake::kDeletion, std::uint32_t(x - 1), std::uint32_t(y), 0,
                std::uint32_t(e - 1), 0};
    } else if (y != 0 && !(i == lo && e <= n) && x == Index{f_previous[(i - 1) >> 1]}) {
      record = {MiddleSnake::kInsertion, std::uint32_t(x), std::uint32_t(y - 1), 0,
                std::uint32_t(e - 1), 0};
    } else {
      // The run starts where the run test's walk back stopped.
      Index c = x;
      if (run_lo <= i && i <= run_hi) {
        c -= MatchBackward(a_bytes + x, b_bytes + x + diagonal, x - Index{f_run[i >> 1]});
      }
      record = {MiddleSnake::kRun, std::uint32_t(c), std::uint32_t(c + diagonal),
                std::uint32_t(x - c), std::uint32_t(e - two_a), 0};
    }
    record.right_bound = std::uint32_t(r);
    best = total;
    limit = std::min(limit, LevelLimit(best / 2, a));
  }
}

// The backward pass's overlaps, as WalkForwardOverlaps, with the forward
// levels from f0 down to f_floor (`forward_level(f)`).
template <class LevelAt>
[[gnu::always_inline]] inline void WalkBackwardOverlaps(
    const std::uint32_t* candidates, const std::uint32_t* end, const std::uint32_t* r_current,
    const std::uint32_t* r_previous, const std::uint32_t* r_run, LevelAt forward_level, Index f0,
    Index f_floor, const PassPlace& place, Index& best, Index& limit, MiddleSnake& record) {
  const Index e = place.e, lo = place.lo, hi = place.hi, run_lo = place.run_lo,
              run_hi = place.run_hi, n = place.n, m = place.m, a = place.a, two_a = place.two_a;
  const unsigned char* const a_bytes = place.a_bytes;
  const unsigned char* const b_bytes = place.b_bytes;
  for (const std::uint32_t* candidate = candidates; candidate != end; ++candidate) {
    const Index i = *candidate;
    const Index xb = r_current[i >> 1];
    const Index j = n + m - i;
    const Index f_min = std::max(Abs(m - i), f_floor);
    if (best != 0 && f_min + e >= best) continue;
    auto overlaps = [&](Index f) {
      return Abs(n - f) <= j && j <= n + f && n - Index{forward_level(f)[j >> 1]} <= xb;
    };
    Index f = f0;
    while (f >= f_min + 2 && overlaps(f - 2)) f -= 2;
    const Index total = f + e;
    if (best != 0 && total >= best) continue;
    const Index x = n - xb;
    const Index y = x + m - i;
    if (!(i == hi && e <= m) && xb == Index{r_previous[(i + 1) >> 1]} + 1) {
      record = {MiddleSnake::kDeletion, std::uint32_t(x), std::uint32_t(y), 0, 0,
                std::uint32_t(e - 1)};
    } else if (!(i == lo && e <= n) && xb == Index{r_previous[(i - 1) >> 1]}) {
      record = {MiddleSnake::kInsertion, std::uint32_t(x), std::uint32_t(y), 0, 0,
                std::uint32_t(e - 1)};
    } else {
      Index c = xb;
      if (run_lo <= i && i <= run_hi) {
        c -= MatchForward(a_bytes + x, b_bytes + y, xb - Index{r_run[i >> 1]});
      }
      record = {MiddleSnake::kRun, std::uint32_t(x), std::uint32_t(y),
                std::uint32_t(xb - c), 0, std::uint32_t(e - two_a)};
    }
    record.left_bound = std::uint32_t(f);
    best = total;
    limit = std::min(limit, LevelLimit((best - 1) / 2, a));
  }
}

// Searches of up to this many levels, with n <= m, a > 0 and n + m below
// 2^30, run in FindSmallMiddleSnake.
constexpr Index kSmallSearchLevels = 32;

// The run tests of a pass of a small search on the diagonals run_lo to
// run_hi (none when run_lo > run_hi), against `run`, the level 2a before:
// MayPassRunTest's filter with the byte pair's places stepped along, and
// SmallRunTest for those that pass; returns the level's largest entry,
// given that of its step.
template <bool kForward>
[[gnu::noinline]] std::uint32_t SmallRunTests(std::uint32_t* current, const std::uint32_t* run,
                                              std::uint32_t largest, Index run_lo, Index run_hi,
                                              Index n, Index m, const unsigned char* a_bytes,
                                              const unsigned char* b_bytes) {
  const std::uint32_t cap = static_cast<std::uint32_t>(n);
  const Index end = (run_hi >> 1) + 1;
  // Forward the pair behind the point: a[x - 1] and b[x - 1 + i - n];
  // backward the pair at it: a[n - x] and b[n - x + m - i]. The place in b
  // less x (forward) or plus x (backward) moves by two with each diagonal.
  Index b_pair = kForward ? run_lo - n - 1 : n + m - run_lo;
  for (Index k = run_lo >> 1; k < end; ++k, b_pair += kForward ? 2 : -2) {
    const std::uint32_t x = current[k], x0 = run[k];
    if (x >= cap || x < x0) continue;
    if (x != x0) {
      if constexpr (kForward) {
        if (a_bytes[x - 1] != b_bytes[b_pair + x]) continue;
      } else {
        if (a_bytes[n - x] != b_bytes[b_pair - x]) continue;
      }
    }
    const Index i = 2 * k + (run_lo & 1);
    const std::uint32_t extended = SmallRunTest<kForward>(x, x0, i, n, m, a_bytes, b_bytes);
    current[k] = extended;
    largest = std::max(largest, extended);
  }
  return largest;
}

// FindMiddleSnake for a small search, where every entry read was written by
// its level (see FindMiddleSnake). Each level has rows of its own on the
// stack, neither cleared nor shared with another level, but that the levels
// below 2a, which both directions hold alike, have one row for both, as
// does level 0. A row holds one parity's diagonals, indexed by i / 2, from a
// few below n - limit to well past n + limit: the step of a level reads,
// just outside its end diagonals, an entry of the level before that the
// step rule ignores there, and before each pass those are set to values the
// rule's larger-of passes over (0 below, 2^32 - 1 above, which plus one is
// 0); a step of eight diagonals at a time reads and writes up to seven more.
[[gnu::noinline]] MiddleSnake FindSmallMiddleSnake(const unsigned char* a_bytes, Index n,
                                                   const unsigned char* b_bytes, Index m, Index a,
                                                   Index edit_bound, Index limit) {
  const LevelFunctions& functions = Functions();
  const Index two_a = 2 * a;
  const bool even = (n + m) % 2 == 0;
  constexpr Index kWidth = kSmallSearchLevels + 24;
  std::uint32_t storage[2 * (kSmallSearchLevels + 1) * kWidth];
  // Row r of the storage, indexed by i / 2.
  std::uint32_t* const first_row = storage;
  const Index base = ((n - limit) >> 1) - 4;
  auto row_at = [first_row, base](Index r) { return first_row + r * kWidth - base; };
  std::uint32_t candidates[kWidth];
  std::uint32_t* forward[kSmallSearchLevels + 1];
  std::uint32_t* backward[kSmallSearchLevels + 1];
  std::uint32_t forward_max[kSmallSearchLevels + 1];
  std::uint32_t backward_max[kSmallSearchLevels + 1];
  forward[0] = backward[0] = row_at(0);
  forward[0][n >> 1] = 0;
  forward_max[0] = backward_max[0] = 0;
  Index best = 0;
  MiddleSnake record;

  // The levels below 2a as FindMiddleSnake writes them.
  Index e = 1;
  if (n + m > 2 * two_a - 2) {
    for (const Index plain_end = std::min(limit, two_a - 1); e <= plain_end; ++e) {
      const Index lo = Abs(n - e);
      const Index hi = e <= m ? n + e : n + 2 * m - e;
      std::uint32_t* const row = forward[e] = backward[e] = row_at(2 * e);
      std::uint32_t entry = static_cast<std::uint32_t>(std::min(e, n));
      forward_max[e] = backward_max[e] = entry;
      for (Index k = lo >> 1; k <= hi >> 1; ++k) row[k] = entry--;
    }
  }

  for (; e <= limit; ++e) {
    const Index lo = Abs(n - e);
    const Index hi = e <= m ? n + e : n + 2 * m - e;
    forward[e] = row_at(2 * e);
    backward[e] = row_at(2 * e + 1);
    const bool run_test = e >= two_a;
    const Index run_lo = run_test ? std::max(lo, Abs(n - (e - two_a))) : hi + 1;
    const Index run_hi = run_test ? std::min(hi, n + e - two_a) : lo - 1;
    const PassPlace place{e, lo, hi, run_lo, run_hi, n, m, a, two_a, a_bytes, b_bytes};
    std::uint32_t* const f_previous = forward[e - 1];
    std::uint32_t* const r_previous = backward[e - 1];
    if (e <= n) f_previous[(lo - 1) >> 1] = r_previous[(lo - 1) >> 1] = 0;
    if (e <= m) f_previous[(hi + 1) >> 1] = r_previous[(hi + 1) >> 1] = UINT32_MAX;

    // Forward pass, then its overlaps with backward level r0 and below.
    std::uint32_t* const f_current = forward[e];
    const std::uint32_t* const f_run = run_test ? forward[e - two_a] : nullptr;
    const std::uint32_t f_max = forward_max[e] =
        SmallRunTests<true>(f_current, f_run, functions.small_step(f_previous, f_current, lo, hi, n),
                            run_lo, run_hi, n, m, a_bytes, b_bytes);
    const Index r_floor = e > two_a ? e - two_a : 0;
    const Index r0 = even ? e - 2 : e - 1;
    if (r0 >= 0 && r0 >= r_floor && Index{f_max} + Index{backward_max[r0]} >= n) {
      const Index i_end = std::min({hi, m + r0, n + m - Abs(n - r0)});
      const std::uint32_t* const o_end = functions.overlap_candidates(
          f_current, backward[r0], AlignTo(std::max(lo, m - r0), lo), i_end, n, m, candidates);
      WalkForwardOverlaps(candidates, o_end, f_current, f_previous, f_run,
                          [&backward](Index r) { return backward[r]; }, r0, r_floor, place,
                          best, limit, record);
    }

    // Backward pass, then its overlaps with forward level f0 and below.
    std::uint32_t* const r_current = backward[e];
    const std::uint32_t* const r_run = run_test ? backward[e - two_a] : nullptr;
    const std::uint32_t r_max = backward_max[e] = SmallRunTests<false>(
        r_current, r_run, functions.small_step(r_previous, r_current, lo, hi, n), run_lo, run_hi,
        n, m, a_bytes, b_bytes);
    const Index f_floor = e >= two_a ? e - two_a + 1 : 0;
    const Index f0 = even ? e : e - 1;
    if (f0 >= f_floor && Index{r_max} + Index{forward_max[f0]} >= n) {
      const Index i_end = std::min({hi, m + f0, n + m - Abs(n - f0)});
      const std::uint32_t* const o_end = functions.overlap_candidates(
          r_current, forward[f0], AlignTo(std::max(lo, m - f0), lo), i_end, n, m, candidates);
      WalkBackwardOverlaps(candidates, o_end, r_current, r_previous, r_run,
                           [&forward](Index f) { return forward[f]; }, f0, f_floor, place,
                           best, limit, record);
    }
  }
  if (best != 0 && best <= edit_bound) return record;
  return MiddleSnake{};
}

}  // namespace

std::uint32_t EstimateMyersDiffSize(std::uint32_t old_length, std::uint32_t new_length,
                                    double factor) {
  const double k = factor * 150000.0;
  const double shorter = std::min(old_length, new_length);
  double t;
  if (shorter * shorter >= 2.0 * k) {
    t = std::sqrt(2.0 * k);
  } else {
    t = shorter == 0 ? HUGE_VAL : k / shorter + shorter * 0.5;
  }
  double bound = (double(new_length) + t - double(old_length)) * 0.5;
  if (bound < 0) bound = 0;
  if (bound > new_length) bound = new_length;
  return static_cast<std::uint32_t>(bound);
}

MiddleSnake FindMiddleSnake(const unsigned char* a_bytes, std::uint32_t n_in,
                            const unsigned char* b_bytes, std::uint32_t m_in,
                            std::uint32_t minimum_run, std::uint32_t edit_bound) {
  const Index n = n_in, m = m_in, a = minimum_run, two_a = 2 * Index{minimum_run};
  const bool even = (n + m) % 2 == 0;
  Index limit = std::min(LevelLimit((Index{edit_bound} + 1) / 2, a), n + m);
  const Index first = std::max(Index{0}, n - limit - 1);
  const Index last = std::min(n + m, n + limit + 1);
  // With a = 0 a level's run test reads the slot the level itself writes,
  // as it was before the level (RunLevel).
  // With n <= m and a > 0 every entry read was written by its level: the
  // overlap tests then stay within the levels' own diagonals (lower bound
  // |N - r|; upper bound N + 2M - r once r > M, which the first diagonal
  // of the pass, |N - e|, keeps them under).
  const bool only_written = n <= m && two_a > 0;
  if (only_written && limit <= kSmallSearchLevels && n + m < (Index{1} << 30)) {
    return FindSmallMiddleSnake(a_bytes, n, b_bytes, m, a, edit_bound, limit);
  }
  const LevelFunctions& functions = Functions();
  LevelRings rings(2 * (two_a + 1), first, last, n, two_a == 0, only_written,
                   last - first >= functions.known_from);
  std::uint32_t* const candidates = rings.Candidates();
  Index best = 0;
  MiddleSnake record;

  // Below level 2a no run test applies: both directions step from zeros by
  // the same rule and so hold the same entries, whatever the bytes: the
  // entry of level e on diagonal i is (e + n - i) / 2, capped at n (the
  // deletions of a path of e edits that ends on the diagonal). So a forward
  // and a backward entry on one diagonal reach n together only when their
  // levels add up to n + m or more. With n + m > 4a - 2 no level below 2a
  // can find an overlap, and each of them is written as it stands.
  Index e = 1;
  if (only_written && n + m > 2 * two_a - 2) e = WritePlainLevels(rings, n, m, std::min(limit, two_a - 1));

  // Each pass first steps every diagonal of the level, then runs the run
  // test where it applies, then looks for overlaps with the other
  // direction in increasing diagonal order.
  for (; e <= limit; ++e) {
    const Index lo = Abs(n - e);
    const Index hi = e <= m ? n + e : n + 2 * m - e;
    rings.NextLevel();
    // Diagonals with a run test at this level (of the parity of lo).
    const bool run_test = e >= two_a;
    const Index run_lo = run_test ? std::max(lo, Abs(n - (e - two_a))) : hi + 1;
    const Index run_hi = run_test ? std::min(hi, n + e - two_a) : lo - 1;
    const PassPlace place{e, lo, hi, run_lo, run_hi, n, m, a, two_a, a_bytes, b_bytes};
    // Levels too narrow for the vector filter are filtered here, as the
    // vector filter would do with them.
    const bool narrow = run_hi - run_lo < kVectorFilterSpan;

    // Forward pass. The first overlap candidate is backward level r0.
    const std::uint32_t* f_previous = rings.Forward(e - 1);
    std::uint32_t* f_current = rings.Forward(e);
    const std::uint32_t* f_run = run_test ? rings.RunLevel(true, e, two_a, lo, hi) : nullptr;
    std::uint32_t& f_max = rings.ForwardMax(e);
    f_max = functions.step_level(f_previous, f_current, lo, hi, e, n, m);
    std::uint32_t* const f_known = rings.Known(true, lo);
    std::uint32_t* const f_ahead = rings.KnownAhead(true, lo);
    const std::uint32_t* const f_end =
        !run_test ? candidates
        : narrow  ? RunCandidatesPlain<true>(f_current, f_run, f_known, f_ahead, run_lo, run_hi,
                                             n, m, a_bytes, b_bytes, candidates)
                  : functions.forward_candidates(f_current, f_run, f_known, f_ahead, run_lo,
                                                 run_hi, n, m, a_bytes, b_bytes, candidates);
    for (const std::uint32_t* candidate = candidates; candidate != f_end; ++candidate) {
      const Index i = *candidate;
      const Index x = f_current[i >> 1], x0 = f_run[i >> 1];
      const Index diagonal = i - n;  // y - x
      if (x != x0) {
        // Every byte of the diagonal from x0 to x must match.
        const Index same = MatchBackward(a_bytes + x, b_bytes + x + diagonal, x - x0);
        if (same != x - x0) {
          f_known[i >> 1] = static_cast<std::uint32_t>(x - same);
          continue;
        }
      }
      if (x < n) {
        f_current[i >> 1] = static_cast<std::uint32_t>(
            x + MatchForward(a_bytes + x, b_bytes + x + diagonal, std::min(n - x, m - x - diagonal)));
        f_max = std::max(f_max, f_current[i >> 1]);
      }
    }
    const Index r_floor = e > two_a ? e - two_a : 0;
    const Index r0 = even ? e - 2 : e - 1;
    // An overlap needs x + x_b >= n on one diagonal; when every entry read
    // was written by its level, the levels' largest entries can rule the
    // whole pass out.
    if (r0 >= 0 && r0 >= r_floor &&
        !(only_written && Index{f_max} + Index{rings.BackwardMax(r0)} < n)) {
      // The diagonals whose index test level r0 can pass, and of those the
      // ones that meet it.
      const Index i_end = std::min({hi, m + r0, n + m - Abs(n - r0)});
      const std::uint32_t* const o_end = functions.overlap_candidates(
          f_current, rings.Backward(r0), AlignTo(std::max(lo, m - r0), lo), i_end, n, m,
          candidates);
      WalkForwardOverlaps(candidates, o_end, f_current, f_previous, f_run,
                          [&rings](Index r) { return rings.Backward(r); }, r0, r_floor,
                          place, best, limit, record);
    }

    // Backward pass: x_b counts the bytes of A consumed from the end, the
    // point is (n - x_b, n - x_b + m - i), and the overlap candidates are the
    // forward levels from f0 down.
    const std::uint32_t* r_previous = rings.Backward(e - 1);
    std::uint32_t* r_current = rings.Backward(e);
    const std::uint32_t* r_run = run_test ? rings.RunLevel(false, e, two_a, lo, hi) : nullptr;
    std::uint32_t& r_max = rings.BackwardMax(e);
    r_max = functions.step_level(r_previous, r_current, lo, hi, e, n, m);
    std::uint32_t* const r_known = rings.Known(false, lo);
    std::uint32_t* const r_ahead = rings.KnownAhead(false, lo);
    const std::uint32_t* const r_end =
        !run_test ? candidates
        : narrow  ? RunCandidatesPlain<false>(r_current, r_run, r_known, r_ahead, run_lo, run_hi,
                                              n, m, a_bytes, b_bytes, candidates)
                  : functions.backward_candidates(r_current, r_run, r_known, r_ahead, run_lo,
                                                  run_hi, n, m, a_bytes, b_bytes, candidates);
    for (const std::uint32_t* candidate = candidates; candidate != r_end; ++candidate) {
      const Index i = *candidate;
      const Index xb = r_current[i >> 1], x0 = r_run[i >> 1];
      const Index x = n - xb, y = x + m - i;
      if (xb != x0) {
        // Every byte of the diagonal from the point on, up to x0, must match.
        const Index same = MatchForward(a_bytes + x, b_bytes + y, xb - x0);
        if (same != xb - x0) {
          r_known[i >> 1] = static_cast<std::uint32_t>(xb - same);
          continue;
        }
      }
      const unsigned char* const a_point = a_bytes + x;
      const unsigned char* const b_point = b_bytes + y;
      if (xb < n) {
        r_current[i >> 1] = static_cast<std::uint32_t>(
            xb + MatchBackward(a_point, b_point, std::min(n - xb, m - (xb + i - n))));
        r_max = std::max(r_max, r_current[i >> 1]);
      }
    }
    const Index f_floor = e >= two_a ? e - two_a + 1 : 0;
    const Index f0 = even ? e : e - 1;
    if (f0 >= f_floor && !(only_written && Index{r_max} + Index{rings.ForwardMax(f0)} < n)) {
      const Index i_end = std::min({hi, m + f0, n + m - Abs(n - f0)});
      const std::uint32_t* const o_end = functions.overlap_candidates(
          r_current, rings.Forward(f0), AlignTo(std::max(lo, m - f0), lo), i_end, n, m,
          candidates);
      WalkBackwardOverlaps(candidates, o_end, r_current, r_previous, r_run,
                           [&rings](Index f) { return rings.Forward(f); }, f0, f_floor,
                           place, best, limit, record);
    }
  }
  if (best != 0 && best <= Index{edit_bound}) return record;
  return MiddleSnake{};
}

namespace {

// Parts of up to this many byte pairs are checked for a common run of more
// than a bytes before they are searched.
constexpr std::uint64_t kRunFreeCheckPairs = 150;

// Whether `length` bytes somewhere in a equal as many somewhere in b.
bool HaveCommonRun(const unsigned char* a_bytes, std::uint32_t n, const unsigned char* b_bytes,
                   std::uint32_t m, std::uint32_t length) {
  if (length > n || length > m) return false;
  for (std::uint32_t x = 0; x + length <= n; ++x) {
    for (std::uint32_t y = 0; y + length <= m; ++y) {
      if (a_bytes[x] == b_bytes[y] && std::memcmp(a_bytes + x, b_bytes + y, length) == 0) {
        return true;
      }
    }
  }
  return false;
}

void AppendPartRuns(const unsigned char* a_bytes, std::uint32_t n, const unsigned char* b_bytes,
                    std::uint32_t m, std::uint32_t minimum_run, std::uint32_t edit_bound,
                    std::uint32_t x0, std::uint32_t y0, SnakeList& runs);

// The runs of the diff of a and b, each moved by (x0, y0), appended to
// `runs` in order. False, with nothing appended, when the middle snake lies
// beyond the edit bound; a part on either side of the middle snake whose own
// search fails contributes no runs.
bool AppendMyersRuns(const unsigned char* a_bytes, std::uint32_t n, const unsigned char* b_bytes,
                     std::uint32_t m, std::uint32_t minimum_run, std::uint32_t edit_bound,
                     std::uint32_t x0, std::uint32_t y0, SnakeList& runs) {
  if (n <= minimum_run || m <= minimum_run || edit_bound < 2 * minimum_run) return true;

  // Two equal parts: the search's first level with a run test, 2a, finds
  // the run of the whole diagonal with both ends' levels adding up to 2a
  // (a path that leaves the diagonal takes at least n + m > 2a levels), so
  // the middle snake is that run and nothing lies beside it. With a = 0
  // the first run tests come before the diagonal is reached.
  if (n == m && minimum_run != 0 && a_bytes[0] == b_bytes[0] &&
      std::memcmp(a_bytes, b_bytes, n) == 0) {
    runs.push_back({x0, y0, n});
    return true;
  }

  MiddleSnake middle;
  if (n <= m) {
    middle = FindMiddleSnake(a_bytes, n, b_bytes, m, minimum_run, edit_bound);
  } else {
    middle = FindMiddleSnake(b_bytes, m, a_bytes, n, minimum_run, edit_bound);
    if (middle.kind == MiddleSnake::kDeletion) {
      middle.kind = MiddleSnake::kInsertion;
    } else if (middle.kind == MiddleSnake::kInsertion) {
      middle.kind = MiddleSnake::kDeletion;
    }
    std::swap(middle.x, middle.y);
  }
  if (middle.kind == MiddleSnake::kNone) return false;

  std::uint32_t split_x = middle.x, split_y = middle.y;
  switch (middle.kind) {
    case MiddleSnake::kDeletion: split_x += 1; break;
    case MiddleSnake::kInsertion: split_y += 1; break;
    default: split_x += middle.length, split_y += middle.length;
  }

  AppendPartRuns(a_bytes, middle.x, b_bytes, middle.y, minimum_run, middle.left_bound, x0, y0,
                 runs);
  if (middle.kind == MiddleSnake::kRun) runs.push_back({middle.x + x0, middle.y + y0, middle.length});
  AppendPartRuns(a_bytes + split_x, n - split_x, b_bytes + split_y, m - split_y, minimum_run,
                 middle.right_bound, x0 + split_x, y0 + split_y, runs);
  return true;
}

// AppendMyersRuns for the parts beside a middle snake, where a failed
// search and one without runs come to the same. Every run the search
// reports, in a part or in the parts beside its middle snake, is one of more
// than a equal bytes within the part: a small part without one has none to
// report, and is quicker checked than searched.
void AppendPartRuns(const unsigned char* a_bytes, std::uint32_t n, const unsigned char* b_bytes,
                    std::uint32_t m, std::uint32_t minimum_run, std::uint32_t edit_bound,
                    std::uint32_t x0, std::uint32_t y0, SnakeList& runs) {
  if (n <= minimum_run || m <= minimum_run || edit_bound < 2 * minimum_run) return;
  if (std::uint64_t{n} * m <= kRunFreeCheckPairs &&
      !HaveCommonRun(a_bytes, n, b_bytes, m, minimum_run + 1)) {
    return;
  }
  AppendMyersRuns(a_bytes, n, b_bytes, m, minimum_run, edit_bound, x0, y0, runs);
}

}  // namespace

std::optional<SnakeList> MyersDiff(const unsigned char* a_bytes, std::uint32_t n,
                                   const unsigned char* b_bytes, std::uint32_t m,
                                   std::uint32_t minimum_run, std::uint32_t edit_bound) {
  SnakeList runs;
  // The runs of a small diff and the end marker the encoder adds fill no
  // more than the smallest block the allocator takes for the list.
  runs.reserve(SnakeList::allocator_type::kEntriesInSmallestBlock);
  if (!AppendMyersRuns(a_bytes, n, b_bytes, m, minimum_run, edit_bound, 0, 0, runs)) {
    return std::nullopt;
  }
  return runs;
}

std::optional<SnakeList> MyersSnakeFinder(const unsigned char* old_bytes,
                                          std::uint32_t old_length,
                                          const unsigned char* new_bytes,
                                          std::uint32_t new_length, std::uint32_t minimum_run,
                                          std::uint32_t budget) {
  const std::uint32_t difference =
      old_length > new_length ? old_length - new_length : new_length - old_length;
  return MyersDiff(old_bytes, old_length, new_bytes, new_length, minimum_run,
                   difference + 2 * budget);
}

Result<std::uint32_t> EncodeMyersDiff(const unsigned char* old_bytes, std::uint32_t old_length,
                                      const unsigned char* new_bytes, std::uint32_t new_length,
                                      unsigned char* output, std::uint32_t capacity) {
  const SnakeFinder finder(&MyersSnakeFinder);
  return EncodeDiffOps(finder, old_bytes, old_length, new_bytes, new_length, output, capacity);
}

}  // namespace diff
