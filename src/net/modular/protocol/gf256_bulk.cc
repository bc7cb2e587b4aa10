/*
 * Provides three sets of GF(256) block operations: cm256's own routines, AVX2 nibble-table
 * shuffles and GFNI affine transforms. The Variants list, built once on first use, always holds
 * the cm256 set first. It appends AVX2 and then GFNI only when the processor reports them, so its
 * last entry is the widest, and Gf256BulkOps caches that entry. Each vector routine works through
 * 32-byte chunks with unaligned loads and hands the rest to a byte-wise product-table loop, so any
 * length and address work. All variants read the one field context that Gf256Field makes on its
 * first call.
 */
#include "net/modular/protocol/gf256_bulk.h"

#include <cm256cc/gf256.h>

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define WORKER_GF256_X86 1
#endif

namespace shunt::protocol {
namespace {

// Every block the codec handles is shorter than 2^31 bytes (a datagram).
int Bytes(std::size_t bytes) { return static_cast<int>(bytes); }

// --- cm256's routines (16 bytes at a time) -----------------------------------

void AddCm256(unsigned char* x, const unsigned char* y, std::size_t bytes) {
  gf256_ctx::gf256_add_mem(x, y, Bytes(bytes));
}

void MulAddCm256(unsigned char* z, std::uint8_t c, const unsigned char* x, std::size_t bytes) {
  // A zero factor adds nothing and a factor of one is a plain exclusive or, so both skip the
  // product routine.
  if (c == 0) return;
  if (c == 1) return AddCm256(z, x, bytes);
  Gf256Field().gf256_muladd_mem(z, c, x, Bytes(bytes));
}

// cm256's product routine takes distinct source and target; in place, the
// product table serves.
void MulCm256(unsigned char* z, std::uint8_t c, std::size_t bytes) {
  // The table holds 256 rows of 256 products, row c at offset c·256; for c = 3 the row starts at
  // byte 768 and row[v] is 3·v.
  const std::uint8_t* row = Gf256Field().GF256_MUL_TABLE + (std::size_t{c} << 8);
  for (std::size_t i = 0; i < bytes; ++i) z[i] = row[z[i]];
}

constexpr Gf256Bulk kCm256{"cm256", &AddCm256, &MulAddCm256, &MulCm256};

#if WORKER_GF256_X86

// The last bytes of a block, one at a time through the product table.
void MulAddTail(unsigned char* z, std::uint8_t c, const unsigned char* x, std::size_t bytes) {
  const std::uint8_t* row = Gf256Field().GF256_MUL_TABLE + (std::size_t{c} << 8);
  for (std::size_t i = 0; i < bytes; ++i) z[i] ^= row[x[i]];
}

// A 70-byte block takes two 32-byte vector steps, and the byte loop does the last 6.
[[gnu::target("avx2")]] void AddAvx2(unsigned char* x, const unsigned char* y,
                                     std::size_t bytes) {
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(x + i), _mm256_xor_si256(a, b));
  }
  for (; i < bytes; ++i) x[i] ^= y[i];
}

// c · v by the two 16-entry tables of c times each nibble.
struct NibbleTables {
  __m256i low;
  __m256i high;
};

// The broadcast copies c's 16-entry table into both 128-bit lanes, because the byte shuffle looks
// up within each lane separately.
[[gnu::target("avx2")]] inline NibbleTables TablesOf(std::uint8_t c) {
  gf256_ctx& field = Gf256Field();
  return {_mm256_broadcastsi128_si256(_mm_loadu_si128(&field.MM256_TABLE_LO_Y[c])),
          _mm256_broadcastsi128_si256(_mm_loadu_si128(&field.MM256_TABLE_HI_Y[c]))};
}

// A byte v is h·16 xor l, and multiplication distributes over exclusive or, so c·v is the xor of
// one lookup per nibble. The 64-bit shift carries bits across byte borders, which the 0x0F mask
// then clears.
[[gnu::target("avx2")]] inline __m256i Times(const NibbleTables& tables, __m256i v) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i low = _mm256_shuffle_epi8(tables.low, _mm256_and_si256(v, nibble));
  const __m256i high =
      _mm256_shuffle_epi8(tables.high, _mm256_and_si256(_mm256_srli_epi64(v, 4), nibble));
  return _mm256_xor_si256(low, high);
}

[[gnu::target("avx2")]] void MulAddAvx2(unsigned char* z, std::uint8_t c,
                                        const unsigned char* x, std::size_t bytes) {
  if (c == 0) return;
  if (c == 1) return AddAvx2(z, x, bytes);
  const NibbleTables tables = TablesOf(c);
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + i),
                        _mm256_xor_si256(sum, Times(tables, v)));
  }
  // Fewer than 32 bytes remain here.
  MulAddTail(z + i, c, x + i, bytes - i);
}

[[gnu::target("avx2")]] void MulAvx2(unsigned char* z, std::uint8_t c, std::size_t bytes) {
  // The 0 and 1 cases skip the table load entirely.
  if (c == 1) return;
  if (c == 0) {
    std::memset(z, 0, bytes);
    return;
  }
  const NibbleTables tables = TablesOf(c);
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + i), Times(tables, v));
  }
  // The remainder, under 32 bytes, goes through the in-place product-table loop.
  MulCm256(z + i, c, bytes - i);
}

constexpr Gf256Bulk kAvx2{"avx2", &AddAvx2, &MulAddAvx2, &MulAvx2};

// Multiplying by c is linear over GF(2): bit i of c · x is the parity of x
// and the bits j for which bit i of c · 2^j is set. GF2P8AFFINEQB takes the
// row of result bit i from byte 7 - i of its matrix.
std::array<std::uint64_t, 256> MakeAffineMatrices() {
  gf256_ctx& field = Gf256Field();
  std::array<std::uint64_t, 256> matrices{};
  for (unsigned c = 0; c < 256; ++c) {
    std::uint64_t matrix = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      std::uint64_t row = 0;
      for (unsigned j = 0; j < 8; ++j) {
        const std::uint8_t product =
            field.gf256_mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(1u << j));
        // Row bit j is bit `bit` of c·2^j. For c = 1 the product is 2^j, so row `bit` has only bit
        // `bit` set, giving the identity matrix.
        row |= std::uint64_t{(product >> bit) & 1u} << j;
      }
      matrix |= row << (8 * (7 - bit));
    }
    matrices[c] = matrix;
  }
  return matrices;
}

// Function-local static: built on the first call, with thread-safe initialisation, and shared
// after that.
const std::array<std::uint64_t, 256>& AffineMatrices() {
  static const std::array<std::uint64_t, 256> matrices = MakeAffineMatrices();
  return matrices;
}

[[gnu::target("avx2,gfni")]] void MulAddGfni(unsigned char* z, std::uint8_t c,
                                              const unsigned char* x, std::size_t bytes) {
  if (c == 0) return;
  if (c == 1) return AddAvx2(z, x, bytes);
  const auto matrix = static_cast<long long>(AffineMatrices()[c]);
  const __m256i wide = _mm256_set1_epi64x(matrix);
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i sum = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + i));
    // The last argument is the constant xored into each transformed byte; none is wanted here.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + i),
                        _mm256_xor_si256(sum, _mm256_gf2p8affine_epi64_epi8(v, wide, 0)));
  }
  // One 16-byte step after the 32-byte loop leaves at most 15 bytes for the table loop.
  if (i + 16 <= bytes) {
    const __m128i narrow = _mm_set1_epi64x(matrix);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(z + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(z + i),
                     _mm_xor_si128(sum, _mm_gf2p8affine_epi64_epi8(v, narrow, 0)));
    i += 16;
  }
  MulAddTail(z + i, c, x + i, bytes - i);
}

[[gnu::target("avx2,gfni")]] void MulGfni(unsigned char* z, std::uint8_t c, std::size_t bytes) {
  if (c == 1) return;
  if (c == 0) {
    std::memset(z, 0, bytes);
    return;
  }
  const auto matrix = static_cast<long long>(AffineMatrices()[c]);
  const __m256i wide = _mm256_set1_epi64x(matrix);
  std::size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(z + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + i),
                        _mm256_gf2p8affine_epi64_epi8(v, wide, 0));
  }
  // The remainder, under 32 bytes, uses the in-place table loop, which handles any c.
  MulCm256(z + i, c, bytes - i);
}

constexpr Gf256Bulk kGfni{"gfni", &AddAvx2, &MulAddGfni, &MulGfni};

// CPUID leaf 7, subleaf 0, reports GFNI in bit 8 of ECX; when the processor lacks leaf 7, the call
// returns 0 and GFNI counts as absent.
bool HasGfni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (c & (1u << 8)) != 0;
}

#endif  // WORKER_GF256_X86

struct Variants {
  std::array<const Gf256Bulk*, 3> list{};
  std::size_t count = 0;

  // Entries go from narrowest to widest because Gf256BulkOps takes the last one. GFNI is tried
  // only under AVX2, since its routines also use AVX2 instructions.
  Variants() {
    list[count++] = &kCm256;
#if WORKER_GF256_X86
    // Makes the CPU feature data ready for __builtin_cpu_supports even when this runs during
    // static initialisation.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
      list[count++] = &kAvx2;
      if (HasGfni()) {
        (void)AffineMatrices();
        list[count++] = &kGfni;
      }
    }
#endif
  }
};

const Variants& AllVariants() {
  static const Variants variants;
  return variants;
}

}  // namespace

gf256_ctx& Gf256Field() {
  static gf256_ctx field;
  return field;
}

const Gf256Bulk& Gf256BulkOps() {
  // Bound once, so every call returns the same variant without consulting the list again.
  static const Gf256Bulk& best = *AllVariants().list[AllVariants().count - 1];
  return best;
}

// Only the first count entries are filled; the rest of the fixed array stays null.
std::span<const Gf256Bulk* const> Gf256BulkVariants() {
  const Variants& variants = AllVariants();
  return {variants.list.data(), variants.count};
}

}  // namespace shunt::protocol
