// Arbitrary bytes through ExtractChannelId: never fails, always hands the
// bytes up unchanged as one piece.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/legacy/framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const shunt::transport::ExtractResult result = shunt::transport::ExtractChannelId(data, size);
  if (result.pieces.size() != 1 || result.sizes.size() != 1 || result.pieces[0] != data ||
      result.sizes[0] != size) {
    std::abort();
  }
  return 0;
}
