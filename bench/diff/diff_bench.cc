// Format-2 encoding against the textbook forward O((N+M)D) search with a
// stored trace and the same edit bound; validate + apply against a memcpy of
// the result.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "diff/formats.h"
#include "diff/myers.h"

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
// (any length) or false when more than `bound` edits are needed.
bool TextbookMyers(const unsigned char* a, int n, const unsigned char* b, int m, int bound,
                   std::vector<int>& trace, std::vector<diff::Snake<unsigned int>>& runs) {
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

void MyersEncodeOurs(benchmark::State& state) {
  const Pair pair = MakePair(state.range(0), static_cast<int>(state.range(1)));
  const auto n = static_cast<std::uint32_t>(pair.old_value.size());
  const std::uint32_t capacity = diff::MaxDiffSize(DiffFormat::MYERS, n, n, 5.0).Value();
  std::vector<unsigned char> output(capacity);
  for (auto _ : state) {
    Result<std::uint32_t> written = diff::EncodeDiff(DiffFormat::MYERS, Bytes(pair.old_value), n,
                                                     Bytes(pair.new_value), n, output.data(), capacity);
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void MyersEncodePeer(benchmark::State& state) {
  const Pair pair = MakePair(state.range(0), static_cast<int>(state.range(1)));
  const int n = static_cast<int>(pair.old_value.size());
  const std::uint32_t capacity = diff::MaxDiffSize(DiffFormat::MYERS, n, n, 5.0).Value();
  const int bound = capacity == 0 ? 0 : 2 * static_cast<int>(capacity - 1);
  std::vector<diff::Snake<unsigned int>> runs;
  std::vector<int> trace;
  for (auto _ : state) {
    bool ok = TextbookMyers(Bytes(pair.old_value), n, Bytes(pair.new_value), n, bound, trace, runs);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(runs.data());
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void MyersArgs(benchmark::internal::Benchmark* bench) {
  for (int size : {100, 1024, 16384, 65536})
    for (int percent : {1, 10, 50}) bench->Args({size, percent});
  bench->ArgNames({"bytes", "changed_percent"});
}

BENCHMARK(MyersEncodeOurs)->Name("myers_encode/ours")->Apply(MyersArgs);
BENCHMARK(MyersEncodePeer)->Name("myers_encode/peer")->Apply(MyersArgs);

// A diff of a few runs over the whole value, validated and applied.
void ValidateApplyOurs(benchmark::State& state) {
  const Pair pair = MakePair(state.range(0), 1);
  const auto n = static_cast<std::uint32_t>(pair.old_value.size());
  std::vector<unsigned char> ops(n);
  const std::uint32_t written = diff::EncodeDiff(DiffFormat::MYERS, Bytes(pair.old_value), n,
                                                 Bytes(pair.new_value), n, ops.data(), n)
                                    .Value();
  std::vector<unsigned char> output(n);
  for (auto _ : state) {
    Result<std::uint32_t> length =
        diff::ValidateDiff(DiffFormat::MYERS, Bytes(pair.old_value), n, ops.data(), written);
    (void)diff::ApplyDiff(DiffFormat::MYERS, Bytes(pair.old_value), n, ops.data(), written,
                          output.data());
    benchmark::DoNotOptimize(length);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void ValidateApplyPeer(benchmark::State& state) {
  const Pair pair = MakePair(state.range(0), 1);
  std::vector<unsigned char> output(pair.new_value.size());
  for (auto _ : state) {
    std::memcpy(output.data(), pair.new_value.data(), pair.new_value.size());
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * pair.new_value.size());
}

BENCHMARK(ValidateApplyOurs)->Name("diff_validate_apply/ours")->Arg(1024)->Arg(65536);
BENCHMARK(ValidateApplyPeer)->Name("diff_validate_apply/peer")->Arg(1024)->Arg(65536);

}  // namespace
