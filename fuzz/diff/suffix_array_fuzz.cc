// Builds the suffix array of a fuzzer-made pair and checks it against the
// joined text (old bytes, a separator below every byte, new bytes; a suffix
// that is a proper prefix of another sorts first) in linear time: the array
// is a permutation, and of two neighbours the first has the smaller first
// symbol, or the same one and the smaller rest (compared by rank).
//
// Input: two bytes of old length (little-endian), the old bytes, the rest is
// the new value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <sanitizer/asan_interface.h>

#include "diff/suffix_array.h"

namespace {

constexpr std::size_t kMaxInput = 8192;
constexpr std::size_t kMaxSymbols = kMaxInput - 1;

// Every buffer (the two bucket tables, the larger 264 KiB, and the harness's
// own arrays) is taken once per process: fresh pages for every input cost
// more than the sort of most inputs. What is not handed out for the current
// input is poisoned, so a read or write past the size asked for is still
// reported.
struct Store {
  alignas(64) unsigned char table_a[diff::kBucketTableASize + 64];
  alignas(64) unsigned char table_b[diff::kBucketTableBSize + 64];
  alignas(64) std::int32_t symbols[kMaxSymbols + 16];
  alignas(64) std::int32_t sa[kMaxSymbols + 16];
  alignas(64) std::int32_t rank[kMaxSymbols + 16];
};

Store& TheStore() {
  static Store* store = [] {
    auto* s = static_cast<Store*>(std::malloc(sizeof(Store)));
    ASAN_POISON_MEMORY_REGION(s, sizeof(Store));
    return s;
  }();
  return *store;
}

// Hands out `count` entries of `array`, each set to `value`, until Release.
std::int32_t* Lend(std::int32_t* array, std::size_t count, std::int32_t value) {
  ASAN_UNPOISON_MEMORY_REGION(array, count * sizeof(std::int32_t));
  std::fill_n(array, count, value);
  return array;
}

void Release(std::int32_t* array, std::size_t count) {
  ASAN_POISON_MEMORY_REGION(array, count * sizeof(std::int32_t));
}

void* Allocate(std::size_t size) {
  unsigned char* block = size == diff::kBucketTableASize   ? TheStore().table_a
                         : size == diff::kBucketTableBSize ? TheStore().table_b
                                                           : nullptr;
  if (block == nullptr) __builtin_trap();  // the library asks for no other size
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  return block;
}

void Deallocate(void* block, std::size_t size) { ASAN_POISON_MEMORY_REGION(block, size); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > kMaxInput) return 0;
  std::size_t old_length = data[0] | (std::size_t{data[1]} << 8);
  if (old_length > size - 2) old_length = size - 2;
  const unsigned char* old_bytes = data + 2;
  const unsigned char* new_bytes = data + 2 + old_length;
  const std::size_t new_length = size - 2 - old_length;

  const std::size_t n = size - 1;
  Store& store = TheStore();
  std::int32_t* symbols = Lend(store.symbols, n, 0);
  for (std::size_t i = 0; i < old_length; ++i) symbols[i] = old_bytes[i] + 1;
  for (std::size_t i = 0; i < new_length; ++i) symbols[old_length + 1 + i] = new_bytes[i] + 1;

  std::int32_t* sa = Lend(store.sa, n, -1);
  if (diff::SuffixArrayBuild(old_bytes, static_cast<std::int32_t>(old_length), new_bytes,
                             static_cast<std::int32_t>(new_length), sa, Allocate,
                             Deallocate) != 0) {
    __builtin_trap();
  }
  std::int32_t* rank = Lend(store.rank, n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t suffix = sa[i];
    if (suffix < 0 || static_cast<std::size_t>(suffix) >= n || rank[suffix] != -1) __builtin_trap();
    rank[suffix] = static_cast<std::int32_t>(i);
  }
  // The rank of what follows a suffix's first symbol; the empty rest is -1.
  const auto rest = [&](std::int32_t suffix) {
    return static_cast<std::size_t>(suffix) + 1 < n ? rank[suffix + 1] : -1;
  };
  for (std::size_t i = 1; i < n; ++i) {
    const std::int32_t a = sa[i - 1], b = sa[i];
    if (symbols[a] > symbols[b] || (symbols[a] == symbols[b] && rest(a) >= rest(b))) __builtin_trap();
  }
  Release(store.rank, n);
  Release(store.sa, n);
  Release(store.symbols, n);
  return 0;
}
