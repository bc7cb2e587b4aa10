// The erasure codec's bulk field arithmetic: every variant this processor
// runs against the field's product table, at every alignment and for tails of
// every length.

#include <cm256cc/gf256.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "net/modular/protocol/gf256_bulk.h"

namespace {

using namespace shunt::protocol;

// Checks each bulk arithmetic variant against scalar products from the field's table: mul_add must
// xor c·x into the destination, mul must replace it with c·z, and add must xor x into it. Sizes
// fall on both sides of multiples of 16. Offsets 0 to 2 move the start off any alignment, and all
// 256 constants are tried, so each variant meets every listed tail length. The last listed variant
// must be the one Gf256BulkOps returns.
TEST(Gf256Bulk, EveryVariantMatchesTheProductTable) {
  gf256_ctx& field = Gf256Field();
  ASSERT_TRUE(field.isInitialized());
  ASSERT_FALSE(Gf256BulkVariants().empty());
  EXPECT_EQ(Gf256BulkVariants().back(), &Gf256BulkOps());
  std::mt19937 random(5);
  for (const Gf256Bulk* bulk : Gf256BulkVariants()) {
    for (std::size_t bytes : {0, 1, 15, 16, 17, 31, 32, 33, 47, 48, 63, 64, 65, 100, 1202}) {
      for (std::size_t offset = 0; offset < 3; ++offset) {
        for (unsigned constant = 0; constant < 256; ++constant) {
          const auto c = static_cast<std::uint8_t>(constant);
          // One spare byte lies past the range, and the offset bytes lie before it. Both keep z's
          // random value in every expectation, so a write outside [offset, offset + bytes) fails
          // the comparison.
          std::vector<std::uint8_t> x(bytes + offset + 1), z(bytes + offset + 1);
          for (auto& b : x) b = static_cast<std::uint8_t>(random());
          for (auto& b : z) b = static_cast<std::uint8_t>(random());
          std::vector<std::uint8_t> sum = z, product = z, xored = z;
          for (std::size_t i = offset; i < offset + bytes; ++i) {
            sum[i] ^= field.gf256_mul(c, x[i]);
            product[i] = field.gf256_mul(c, z[i]);
            xored[i] ^= x[i];
          }
          std::vector<std::uint8_t> got = z;
          bulk->mul_add(got.data() + offset, c, x.data() + offset, bytes);
          EXPECT_EQ(got, sum) << bulk->name << " mul_add " << bytes << " +" << offset << " c " << int{c};
          got = z;
          bulk->mul(got.data() + offset, c, bytes);
          EXPECT_EQ(got, product) << bulk->name << " mul " << bytes << " +" << offset << " c " << int{c};
          got = z;
          bulk->add(got.data() + offset, x.data() + offset, bytes);
          EXPECT_EQ(got, xored) << bulk->name << " add " << bytes << " +" << offset;
        }
      }
    }
  }
}

}  // namespace
