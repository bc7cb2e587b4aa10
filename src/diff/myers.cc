#include "diff/myers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "foundation/allocator.h"

namespace diff {

namespace {

using Index = std::int64_t;

// The furthest-reaching arrays of the last 2a + 1 levels of one direction:
// level r lives in slot r mod (2a + 1). All start as zeros. A search of at
// most `limit` levels only reaches the diagonals N - limit - 1 to
// N + limit + 1 (within 0 to N + M), so only those are stored; Level()
// returns a pointer that is indexed by the diagonal itself.
class LevelRing {
 public:
  LevelRing(std::uint32_t slots, std::int64_t first, std::int64_t last)
      : slots_(slots), first_(first), width_(static_cast<std::size_t>(last - first + 1)),
        size_(slots * width_) {
    data_ = allocator_.allocate(size_);
    std::fill(data_, data_ + size_, 0u);
  }
  ~LevelRing() { allocator_.deallocate(data_, size_); }
  LevelRing(const LevelRing&) = delete;
  LevelRing& operator=(const LevelRing&) = delete;

  std::uint32_t* Level(std::int64_t level) {
    return data_ + static_cast<std::size_t>(level % slots_) * width_ - first_;
  }

 private:
  usl::allocator<std::uint32_t> allocator_;
  std::uint32_t slots_;
  std::int64_t first_;
  std::size_t width_;
  std::size_t size_;
  std::uint32_t* data_;
};

// The step rule shared by both directions: where a path of level e on
// diagonal i starts, from the arrays of level e - 1.
Index StepStart(const std::uint32_t* previous, Index i, Index lo, Index hi, Index e, Index n,
                Index m) {
  if (i == lo && e <= n) return Index{previous[i + 1]} + 1;
  if (i == hi && e <= m) return previous[i - 1];
  return std::max(Index{previous[i + 1]} + 1, Index{previous[i - 1]});
}

Index Abs(Index value) { return value < 0 ? -value : value; }

Index LevelLimit(Index half, Index a) { return half >= a ? half + a : half; }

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
  LevelRing forward(static_cast<std::uint32_t>(two_a + 1), first, last);
  LevelRing backward(static_cast<std::uint32_t>(two_a + 1), first, last);
  Index best = 0;
  MiddleSnake record;

  for (Index e = 1; e <= limit; ++e) {
    const Index lo = Abs(n - e);
    const Index hi = e <= m ? n + e : n + 2 * m - e;
    const bool run_test = e >= two_a;
    const Index run_lo = Abs(n - (e - two_a)), run_hi = n + e - two_a;

    // Forward pass.
    const std::uint32_t* f_previous = forward.Level(e - 1);
    std::uint32_t* f_current = forward.Level(e);
    for (Index i = lo; i <= hi; i += 2) {
      Index x = std::min(StepStart(f_previous, i, lo, hi, e, n, m), n);
      Index y = x + i - n;
      Index c = x;
      if (run_test && run_lo <= i && i <= run_hi) {
        const Index x0 = forward.Level(e - two_a)[i];
        while (c > x0 && a_bytes[c - 1] == b_bytes[c - 1 + i - n]) --c;
        if (c == x0 && x < n) {
          while (x < n && y < m && a_bytes[x] == b_bytes[y]) ++x, ++y;
        }
      }
      const Index j = n + m - i;
      const Index r_min = std::max(Abs(m - i), e > two_a ? e - two_a : Index{0});
      auto overlaps = [&](Index r) {
        return Abs(n - r) <= j && j <= n + r && n - Index{backward.Level(r)[j]} <= x;
      };
      Index r = even ? e - 2 : e - 1;
      if (r >= r_min && overlaps(r)) {
        while (r >= r_min + 2 && overlaps(r - 2)) r -= 2;
        const Index total = e + r;
        if (best == 0 || total < best) {
          if (x != 0 && !(i == hi && e <= m) && x == Index{f_previous[i + 1]} + 1) {
            record = {MiddleSnake::kDeletion, std::uint32_t(x - 1), std::uint32_t(y), 0,
                      std::uint32_t(e - 1), 0};
          } else if (y != 0 && !(i == lo && e <= n) && x == Index{f_previous[i - 1]}) {
            record = {MiddleSnake::kInsertion, std::uint32_t(x), std::uint32_t(y - 1), 0,
                      std::uint32_t(e - 1), 0};
          } else {
            record = {MiddleSnake::kRun, std::uint32_t(c), std::uint32_t(c + i - n),
                      std::uint32_t(x - c), std::uint32_t(e - two_a), 0};
          }
          record.right_bound = std::uint32_t(r);
          best = total;
          limit = std::min(limit, LevelLimit(best / 2, a));
        }
      }
      f_current[i] = static_cast<std::uint32_t>(x);
    }

    // Backward pass: x_b counts the bytes of A consumed from the end.
    const std::uint32_t* r_previous = backward.Level(e - 1);
    std::uint32_t* r_current = backward.Level(e);
    for (Index i = lo; i <= hi; i += 2) {
      Index xb = std::min(StepStart(r_previous, i, lo, hi, e, n, m), n);
      Index c = xb;
      if (run_test && run_lo <= i && i <= run_hi) {
        const Index x0 = backward.Level(e - two_a)[i];
        while (c > x0 && a_bytes[n - c] == b_bytes[n - c + m - i]) --c;
        if (c == x0 && xb < n) {
          while (xb < n && xb + i - n < m && a_bytes[n - xb - 1] == b_bytes[n - xb - 1 + m - i])
            ++xb;
        }
      }
      const Index j = n + m - i;
      const Index f_min = std::max(Abs(m - i), e >= two_a ? e - two_a + 1 : Index{0});
      auto overlaps = [&](Index f) {
        return Abs(n - f) <= j && j <= n + f && n - Index{forward.Level(f)[j]} <= xb;
      };
      Index f = even ? e : e - 1;
      if (f >= f_min && overlaps(f)) {
        while (f >= f_min + 2 && overlaps(f - 2)) f -= 2;
        const Index total = f + e;
        if (best == 0 || total < best) {
          const Index x = n - xb;
          const Index y = x + m - i;
          if (!(i == hi && e <= m) && xb == Index{r_previous[i + 1]} + 1) {
            record = {MiddleSnake::kDeletion, std::uint32_t(x), std::uint32_t(y), 0, 0,
                      std::uint32_t(e - 1)};
          } else if (!(i == lo && e <= n) && xb == Index{r_previous[i - 1]}) {
            record = {MiddleSnake::kInsertion, std::uint32_t(x), std::uint32_t(y), 0, 0,
                      std::uint32_t(e - 1)};
          } else {
            record = {MiddleSnake::kRun, std::uint32_t(x), std::uint32_t(y),
                      std::uint32_t(xb - c), 0, std::uint32_t(e - two_a)};
          }
          record.left_bound = std::uint32_t(f);
          best = total;
          limit = std::min(limit, LevelLimit((best - 1) / 2, a));
        }
      }
      r_current[i] = static_cast<std::uint32_t>(xb);
    }
  }
  if (best != 0 && best <= Index{edit_bound}) return record;
  return MiddleSnake{};
}

std::optional<SnakeList> MyersDiff(const unsigned char* a_bytes, std::uint32_t n,
                                   const unsigned char* b_bytes, std::uint32_t m,
                                   std::uint32_t minimum_run, std::uint32_t edit_bound) {
  if (n <= minimum_run || m <= minimum_run || edit_bound < 2 * minimum_run) return SnakeList();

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
  if (middle.kind == MiddleSnake::kNone) return std::nullopt;

  std::uint32_t split_x = middle.x, split_y = middle.y;
  switch (middle.kind) {
    case MiddleSnake::kDeletion: split_x += 1; break;
    case MiddleSnake::kInsertion: split_y += 1; break;
    default: split_x += middle.length, split_y += middle.length;
  }

  std::optional<SnakeList> left =
      MyersDiff(a_bytes, middle.x, b_bytes, middle.y, minimum_run, middle.left_bound);
  std::optional<SnakeList> right = MyersDiff(a_bytes + split_x, n - split_x, b_bytes + split_y,
                                             m - split_y, minimum_run, middle.right_bound);
  SnakeList runs;
  if (left) runs = std::move(*left);
  if (middle.kind == MiddleSnake::kRun) runs.push_back({middle.x, middle.y, middle.length});
  if (right) {
    for (const Snake<unsigned int>& run : *right)
      runs.push_back({run.old_pos + split_x, run.new_pos + split_y, run.length});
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
