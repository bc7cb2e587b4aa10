// Run: sh scripts/fuzz.sh snapshot_binary_fuzz 300
//
// Arbitrary bytes as a binary snapshot file: gzip framing, inflate, record
// framing, entries and entity states, read through the input stream.

#include "snapshot_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  snapshot_fuzz::WriteInput(data, size);
  snapshot_fuzz::ReadAll(snapshot_fuzz::BinaryParameters());
  return 0;
}
