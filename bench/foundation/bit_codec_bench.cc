// Varint encode/decode throughput over a fixed mix of magnitudes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "foundation/bit_codec.h"

namespace {

// Seeded with 1, so every run uses the same values. The shift is 31 minus a draw below max_bits,
// keeping 1 to max_bits bits: 1 to 7 bits for argument 7, and 1 to 32 bits for argument 32.
std::vector<std::uint32_t> Values(std::size_t count, unsigned max_bits) {
  std::mt19937 rng(1);
  std::vector<std::uint32_t> values(count);
  for (auto& v : values) v = static_cast<std::uint32_t>(rng() >> (32 - 1 - rng() % max_bits));
  return values;
}

void BM_EncodeVarint32(benchmark::State& state) {
  const auto values = Values(4096, static_cast<unsigned>(state.range(0)));
  // Room for five bytes per value.
  std::vector<unsigned char> out(values.size() * 5);
  for (auto _ : state) {
    std::size_t at = 0;
    for (std::uint32_t v : values) at += EncodeVarint32(v, out.data() + at);
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_EncodeVarint32)->Arg(7)->Arg(32);

void BM_WriteVarint32Unaligned(benchmark::State& state) {
  const auto values = Values(4096, static_cast<unsigned>(state.range(0)));
  // One byte more per value than the aligned case, to leave room for the flag bit written before
  // each varint.
  std::vector<unsigned char> out(values.size() * 6);
  for (auto _ : state) {
    BitWriter writer(out.data(), out.size());
    for (std::uint32_t v : values) {
      // The flag bit in front of the first varint moves it off a byte boundary, which makes this
      // the unaligned case.
      writer.WriteBool(true);
      writer.WriteVarint32(v);
    }
    benchmark::DoNotOptimize(writer.BytesUsed());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_WriteVarint32Unaligned)->Arg(7)->Arg(32);

void BM_ReadVarint32(benchmark::State& state) {
  const auto values = Values(4096, static_cast<unsigned>(state.range(0)));
  std::vector<unsigned char> bytes(values.size() * 5);
  std::size_t size = 0;
  // Encoded once, outside the timed loop; each iteration reads the same bytes with a fresh reader.
  for (std::uint32_t v : values) size += EncodeVarint32(v, bytes.data() + size);
  for (auto _ : state) {
    BitReader reader(bytes.data(), size);
    std::uint32_t sum = 0;
    // The sum keeps the reads from being optimized away.
    for (std::size_t i = 0; i < values.size(); ++i) sum += reader.ReadVarint32();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_ReadVarint32)->Arg(7)->Arg(32);

}  // namespace
