// Run: sh scripts/fuzz.sh snapshot_gzipped_fuzz 300
//
// Arbitrary bytes as the uncompressed content of a binary snapshot file: the
// harness gzips them, so every input reaches the record framing, the entries
// and the entity states.

#include <zlib.h>

#include <vector>

#include "snapshot_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  z_stream zlib{};
  if (deflateInit2(&zlib, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::vector<unsigned char> compressed(deflateBound(&zlib, size) + 32);
  zlib.next_in = const_cast<Bytef*>(data);
  zlib.avail_in = static_cast<uInt>(size);
  zlib.next_out = compressed.data();
  zlib.avail_out = static_cast<uInt>(compressed.size());
  if (deflate(&zlib, Z_FINISH) != Z_STREAM_END) std::abort();
  compressed.resize(compressed.size() - zlib.avail_out);
  deflateEnd(&zlib);
  snapshot_fuzz::WriteInput(compressed.data(), compressed.size());
  snapshot_fuzz::ReadAll(snapshot_fuzz::BinaryParameters());
  return 0;
}
