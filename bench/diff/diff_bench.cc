// Format-2 encoding against the textbook forward O((N+M)D) search with a
// stored trace and the same edit bound. Both sides run through the same
// op-stream encoder (common prefix, varints, literal bytes into the caller's
// buffer) and return a fresh run list per call; they differ in the run
// finder: ours copies only runs of more than 3 bytes (the format's rule,
// which takes more edit levels to find) and allocates its linear-space
// arrays per call, the textbook search follows every equal byte and keeps
// its quadratic trace in a buffer reused across calls (an advantage of the
// peer's: allocated per call, its page faults dominate). Each row's capacity
// lets both sides write a diff (see kRows), so that both do the whole search;
// one row measures giving up.
//
// Validate + apply against a memcpy of the result: the cost of taking a diff
// against that of taking the full value. Neither side allocates.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench_instrument.h"
#include "diff/formats.h"
#include "diff/myers.h"
#include "diff/op_stream.h"

namespace {

struct Pair {
  std::string old_value, new_value;
};

// `percent` of the bytes changed in runs of 1-8 bytes.
Pair MakePair(std::size_t size, int percent) {
  std::mt19937 random(static_cast<std::uint32_t>(size * 131 + percent));
  std::uniform_int_distribution<int> byte(0, 255);
  Pair pair;
  pair.old_value.resize(size);
  for (char& c : pair.old_value) c = static_cast<char>(byte(random));
  pair.new_value = pair.old_value;
  std::size_t to_change = size * percent / 100;
  std::uniform_int_distribution<std::size_t> where(0, size - 1);
  std::uniform_int_distribution<int> run(1, 8);
  while (to_change > 0) {
    std::size_t at = where(random);
    for (int i = run(random); i > 0 && to_change > 0 && at < size; --i, ++at, --to_change)
      pair.new_value[at] = static_cast<char>(pair.new_value[at] ^ (1 + byte(random) % 255));
  }
  return pair;
}

const unsigned char* Bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The textbook greedy forward search, keeping every level's furthest points
// (2d + 1 of them at level d) for the backtrack; returns the matching runs
// (any length, from the end backwards) or false when more than `bound` edits
// are needed.
bool TextbookMyers(const unsigned char* a, int n, const unsigned char* b, int m, int bound,
                   std::vector<int>& trace, diff::SnakeList& runs) {
  const int offset = bound + 1;
  std::vector<int> v(2 * offset + 1, 0);
  trace.clear();
  int found = -1;
  for (int d = 0; d <= bound && found < 0; ++d) {
    for (int k = -d; k <= d; k += 2) {
      int x = (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1])) ? v[offset + k + 1]
                                                                             : v[offset + k - 1] + 1;
      int y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      v[offset + k] = x;
      if (x >= n && y >= m) {
        found = d;
        break;
      }
    }
    trace.insert(trace.end(), v.begin() + (offset - d), v.begin() + (offset + d + 1));
  }
  if (found < 0) return false;
  runs.clear();
  int x = n, y = m;
  for (int d = found; d > 0; --d) {
    // Level d - 1 starts at (d - 1)^2; its entry for diagonal k at + k + d - 1.
    const int* previous = trace.data() + (d - 1) * (d - 1) + (d - 1);
    const int k = x - y;
    const int previous_k =
        (k == -d || (k != d && previous[k - 1] < previous[k + 1])) ? k + 1 : k - 1;
    const int previous_x = previous[previous_k];
    const int previous_y = previous_x - previous_k;
    const int start_x = previous_k == k + 1 ? previous_x : previous_x + 1;
    if (x > start_x)
      runs.push_back({unsigned(start_x), unsigned(start_x - k), unsigned(x - start_x)});
    x = previous_x;
    y = previous_y;
  }
  if (x > 0) runs.push_back({0, 0, unsigned(x)});
  return true;
}

// The textbook search as a run finder, with the edit bound the format-2
// finder derives from the budget.
std::optional<diff::SnakeList> TextbookSnakeFinder(const unsigned char* old_bytes,
                                                   std::uint32_t old_length,
                                                   const unsigned char* new_bytes,
                                                   std::uint32_t new_length, std::uint32_t budget,
                                                   std::vector<int>& trace) {
  const std::uint32_t difference =
      old_length > new_length ? old_length - new_length : new_length - old_length;
  const std::uint64_t bound = difference + 2 * std::uint64_t{budget};
  diff::SnakeList runs;
  if (!TextbookMyers(old_bytes, static_cast<int>(old_length), new_bytes,
                     static_cast<int>(new_length),
                     static_cast<int>(std::min<std::uint64_t>(bound, old_length + new_length)),
                     trace, runs))
    return std::nullopt;
  std::reverse(runs.begin(), runs.end());
  return runs;
}

// The textbook run finder over a caller's trace buffer.
diff::SnakeFinder TextbookFinder(std::vector<int>& trace) {
  return diff::SnakeFinder([&trace](const unsigned char* old_bytes, std::uint32_t old_length,
                                    const unsigned char* new_bytes, std::uint32_t new_length,
                                    std::uint32_t /*minimum_run*/, std::uint32_t budget) {
    return TextbookSnakeFinder(old_bytes, old_length, new_bytes, new_length, budget, trace);
  });
}

// Each row's capacity: the smallest (in steps of an eighth from an eighth of
// the library's estimate) at which both sides write a diff of the row's
// values; the 64 KiB row at 50% changed keeps the estimate, in which
// neither fits. Checked when a row starts. There are no rows at 16 KiB, 50%
// and 64 KiB, 10% changed: the textbook trace holds D^2 entries for D edits,
// gigabytes for a diff there.
struct Row {
  int size, percent;
  std::uint32_t capacity;
  bool gives_up;
};
constexpr Row kRows[] = {
    {100, 1, 12, false},      {100, 10, 22, false},     {100, 50, 81, false},
    {1024, 1, 77, false},     {1024, 10, 193, false},   {1024, 50, 698, false},
    {16384, 1, 335, false},   {16384, 10, 2759, false}, {65536, 1, 1363, false},
    {65536, 50, 612, true},
};

const Row& FindRow(const benchmark::State& state) {
  for (const Row& row : kRows) {
    if (row.size == state.range(0) && row.percent == state.range(1)) return row;
  }
  std::abort();
}

// Whether both sides do what the row expects of them at its capacity.
bool RowHolds(const Row& row, const Pair& pair, const diff::SnakeFinder& textbook) {
  const auto n = static_cast<std::uint32_t>(pair.old_value.size());
  std::vector<unsigned char> output(row.capacity);
  const bool ours = diff::EncodeDiff(DiffFormat::MYERS, Bytes(pair.old_value), n,
                                     Bytes(pair.new_value), n, output.data(), row.capacity)
                        .HasValue();
  const bool peer = diff::EncodeDiffOps(textbook, Bytes(pair.old_value), n, Bytes(pair.new_value),
                                        n, output.data(), row.capacity)
                        .HasValue();
  return ours == !row.gives_up && peer == !row.gives_up;
}

// Under callgrind, the iterations whose instructions were counted.
void ReportInstrumented(const char* side, const benchmark::State& state);

void MyersEncodeOurs(benchmark::State& state) {
  const Pair pair = MakePair(state.range(0), static_cast<int>(state.range(1)));
  const auto n = static_cast<std::uint32_t>(pair.old_value.size());
  const Row& row = FindRow(state);
  const std::uint32_t capacity = row.capacity;
  std::vector<unsigned char> output(capacity);
  std::vector<int> trace;
  if (!RowHolds(row, pair, TextbookFinder(trace))) {
    state.SkipWithError("a side does not do what the row expects at its capacity");
    return;
  }
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    Result<std::uint32_t> written = diff::EncodeDiff(DiffFormat::MYERS, Bytes(pair.old_value), n,
                                                     Bytes(pair.new_value), n, output.data(), capacity);
    benchmark::DoNotOptimize(written);
  }
  WORKER_BENCH_INSTRUMENT(false);
  ReportInstrumented("ours", state);
  state.SetBytesProcessed(state.iterations() * n);
  state.counters["capacity"] = capacity;
}

void MyersEncodePeer(benchmark::State& state) {
  const Pair pair = MakePair(state.range(0), static_cast<int>(state.range(1)));
  const auto n = static_cast<std::uint32_t>(pair.old_value.size());
  const Row& row = FindRow(state);
  const std::uint32_t capacity = row.capacity;
  std::vector<unsigned char> output(capacity);
  std::vector<int> trace;
  const diff::SnakeFinder finder = TextbookFinder(trace);
  if (!RowHolds(row, pair, finder)) {
    state.SkipWithError("a side does not do what the row expects at its capacity");
    return;
  }
  // The peer's diff must rebuild the new value whenever it fits.
  if (Result<std::uint32_t> written =
          diff::EncodeDiffOps(finder, Bytes(pair.old_value), n, Bytes(pair.new_value), n,
                              output.data(), capacity)) {
    std::vector<unsigned char> rebuilt(n);
    diff::ApplyDiffOps(Bytes(pair.old_value), n, output.data(), written.Value(), rebuilt.data());
    if (std::memcmp(rebuilt.data(), pair.new_value.data(), n) != 0) {
      state.SkipWithError("the textbook diff does not rebuild the new value");
      return;
    }
  }
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    Result<std::uint32_t> written = diff::EncodeDiffOps(
        finder, Bytes(pair.old_value), n, Bytes(pair.new_value), n, output.data(), capacity);
    benchmark::DoNotOptimize(written);
  }
  WORKER_BENCH_INSTRUMENT(false);
  ReportInstrumented("peer", state);
  state.SetBytesProcessed(state.iterations() * n);
}

void MyersArgs(benchmark::internal::Benchmark* bench) {
  for (const Row& row : kRows) bench->Args({row.size, row.percent});
  bench->ArgNames({"bytes", "changed_percent"});
}

BENCHMARK(MyersEncodeOurs)->Name("myers_encode/ours")->Apply(MyersArgs);
BENCHMARK(MyersEncodePeer)->Name("myers_encode/peer")->Apply(MyersArgs);

// Under callgrind, the iterations whose instructions were counted.
void ReportInstrumented(const char* side, const benchmark::State& state) {
  if (RUNNING_ON_VALGRIND) {
    std::fprintf(stderr, "%s/%lld: instrumented iterations: %llu\n", side,
                 static_cast<long long>(state.range(0)),
                 static_cast<unsigned long long>(state.iterations()));
  }
}

// A diff of a few runs over the whole value, validated and applied in the
// one pass the diff cache takes for each received diff, into an output of
// the size the cache gives it (old length + diff length).
void ValidateApplyOurs(benchmark::State& state) {
  const Pair pair = MakePair(state.range(0), 1);
  const auto n = static_cast<std::uint32_t>(pair.old_value.size());
  std::vector<unsigned char> ops(n);
  const std::uint32_t written = diff::EncodeDiff(DiffFormat::MYERS, Bytes(pair.old_value), n,
                                                 Bytes(pair.new_value), n, ops.data(), n)
                                    .Value();
  std::vector<unsigned char> output(std::size_t{n} + written);
  Result<std::uint32_t> check = diff::ValidateAndApplyDiff(
      DiffFormat::MYERS, Bytes(pair.old_value), n, ops.data(), written, output.data());
  if (!check || check.Value() != n || std::memcmp(output.data(), pair.new_value.data(), n) != 0) {
    state.SkipWithError("the diff does not rebuild the new value");
    return;
  }
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    Result<std::uint32_t> length = diff::ValidateAndApplyDiff(
        DiffFormat::MYERS, Bytes(pair.old_value), n, ops.data(), written, output.data());
    benchmark::DoNotOptimize(length);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  WORKER_BENCH_INSTRUMENT(false);
  ReportInstrumented("ours", state);
  state.SetBytesProcessed(state.iterations() * n);
}

void ValidateApplyPeer(benchmark::State& state) {
  const Pair pair = MakePair(state.range(0), 1);
  std::vector<unsigned char> output(pair.new_value.size());
  WORKER_BENCH_INSTRUMENT(true);
  for (auto _ : state) {
    std::memcpy(output.data(), pair.new_value.data(), pair.new_value.size());
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  WORKER_BENCH_INSTRUMENT(false);
  ReportInstrumented("peer", state);
  state.SetBytesProcessed(state.iterations() * pair.new_value.size());
}

BENCHMARK(ValidateApplyOurs)->Name("diff_validate_apply/ours")->Arg(1024)->Arg(65536);
BENCHMARK(ValidateApplyPeer)->Name("diff_validate_apply/peer")->Arg(1024)->Arg(65536);

}  // namespace
