// The suffix array of the joined text with no old bytes against libdivsufsort
// on the same new bytes (its array has one entry fewer: no separator).
// Peak memory beyond the input is reported as a counter: ours and the
// baseline both need only the array and fixed tables.

#include <benchmark/benchmark.h>
#include <divsufsort.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_heap.h"
#include "diff/suffix_array.h"

namespace {

// The allocation callbacks handed to SuffixArrayBuild; Deallocate ignores the size it is given and
// passes the block to free.
void* Allocate(std::size_t size) { return std::malloc(size); }
void Deallocate(void* block, std::size_t) { std::free(block); }

// Each kind's value is added to the size to seed MakeText's generator, so two kinds of the same
// size draw different streams.
enum Kind { kRandom, kBinary, kPeriodic, kFibonacci, kTextLike };

// Returns exactly `size` bytes: the generators may overshoot (whole periods, whole words, a whole
// Fibonacci string), and the final resize cuts the tail.
std::string MakeText(Kind kind, std::size_t size) {
  std::mt19937 random(static_cast<std::uint32_t>(size + kind));
  std::string text;
  text.reserve(size + 64);
  switch (kind) {
    case kRandom:
    case kBinary: {
      // The binary kind runs the same loop with only bytes 0 and 1.
      std::uniform_int_distribution<int> byte(0, kind == kRandom ? 255 : 1);
      while (text.size() < size) text.push_back(static_cast<char>(byte(random)));
      break;
    }
    case kPeriodic: {
      // A 19-byte period, appended whole until the text is long enough.
      const std::string period = "component-field-17;";
      while (text.size() < size) text += period;
      break;
    }
    case kFibonacci: {
      // Fibonacci word: each next string is b followed by a, so "ab", "aba", "abaab", and so on;
      // the loop stops at the first one at least `size` long.
      std::string a = "a", b = "ab";
      while (b.size() < size) {
        std::string next = b + a;
        a = std::move(b);
        b = std::move(next);
      }
      text = std::move(b);
      break;
    }
    case kTextLike: {
      static const char* const kWords[] = {"entity", "position", "health", "the", "of",
                                           "update", "x", "y", "z", "12.5", "true", "name"};
      // Indices 0 to 11 cover all twelve words.
      std::uniform_int_distribution<int> word(0, 11);
      while (text.size() < size) {
        text += kWords[word(random)];
        // A second draw from the same distribution: 0 or 1 out of 12, so about one word in six
        // ends a line with ",\n" and the rest end with a space.
        text += word(random) < 2 ? ",\n" : " ";
      }
      break;
    }
  }
  text.resize(size);
  return text;
}

// With no old bytes (null, 0), the array holds one entry per new byte plus one. The fault counter
// starts only after the text and the array exist, so their allocation is not counted.
void Ours(benchmark::State& state, Kind kind) {
  const std::string text = MakeText(kind, static_cast<std::size_t>(state.range(0)));
  std::vector<std::int32_t> sa(text.size() + 1);
  const bench_heap::FaultCounter faults;
  for (auto _ : state) {
    diff::SuffixArrayBuild(nullptr, 0, reinterpret_cast<const unsigned char*>(text.data()),
                           static_cast<std::int32_t>(text.size()), sa.data(), Allocate,
                           Deallocate);
    benchmark::DoNotOptimize(sa.data());
  }
  faults.Report(state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  // Computed from the array and the two bucket tables, not measured.
  state.counters["peak_bytes"] = static_cast<double>(
      sa.size() * sizeof(std::int32_t) + diff::kBucketTableASize + diff::kBucketTableBSize);
}

void Peer(benchmark::State& state, Kind kind) {
  const std::string text = MakeText(kind, static_cast<std::size_t>(state.range(0)));
  std::vector<saidx_t> sa(text.size());
  const bench_heap::FaultCounter faults;
  for (auto _ : state) {
    divsufsort(reinterpret_cast<const sauchar_t*>(text.data()), sa.data(),
               static_cast<saidx_t>(text.size()));
    benchmark::DoNotOptimize(sa.data());
  }
  faults.Report(state);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  // Counts the array plus 256 + 65536 entries of saidx_t for the fixed tables.
  state.counters["peak_bytes"] = static_cast<double>(sa.size() * sizeof(saidx_t) +
                                                     (256 + 256 * 256) * sizeof(saidx_t));
}

// Registers ten benchmarks (five kinds times two sides), named like "suffix_array_random/ours".
// With multiplier 8 from 64 KiB to 4 MiB, the sizes are 64 KiB, 512 KiB and 4 MiB.
void Register() {
  const struct {
    const char* name;
    Kind kind;
  } kinds[] = {{"random", kRandom},
               {"binary", kBinary},
               {"periodic", kPeriodic},
               {"fibonacci", kFibonacci},
               {"text", kTextLike}};
  for (const auto& k : kinds) {
    const Kind kind = k.kind;
    for (const char* side : {"ours", "peer"}) {
      const std::string name = std::string("suffix_array_") + k.name + "/" + side;
      benchmark::RegisterBenchmark(name.c_str(), side[0] == 'o' ? Ours : Peer, kind)
          ->RangeMultiplier(8)
          ->Range(64 << 10, 4 << 20)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

// The comma expression runs Register while this file's statics are initialized, so the benchmarks
// exist before the runner lists them.
const int kRegistered = (Register(), 0);

}  // namespace
