#pragma once
// Bulk arithmetic over cm256's GF(256) field, for the erasure codec: the
// three block operations its decoder is made of, in the widest form this
// processor runs (GFNI affine transforms or AVX2 nibble shuffles over 32
// bytes at a time, else cm256's own 16-byte routines), chosen once per
// process. Every variant gives the same bytes; blocks may start at any
// address and have any length.

#include <cstddef>
#include <cstdint>
#include <span>

class gf256_ctx;

namespace shunt::protocol {

// cm256's field tables, made on first use and constant after that.
gf256_ctx& Gf256Field();

struct Gf256Bulk {
  const char* name;
  // x[i] += y[i] (an exclusive or).
  void (*add)(unsigned char* x, const unsigned char* y, std::size_t bytes);
  // z[i] += c · x[i], for any c.
  void (*mul_add)(unsigned char* z, std::uint8_t c, const unsigned char* x, std::size_t bytes);
  // z[i] = c · z[i], for any c.
  void (*mul)(unsigned char* z, std::uint8_t c, std::size_t bytes);
};

// The fastest variant this processor runs.
const Gf256Bulk& Gf256BulkOps();

// Every variant this processor runs, cm256's first (for tests).
std::span<const Gf256Bulk* const> Gf256BulkVariants();

}  // namespace shunt::protocol
