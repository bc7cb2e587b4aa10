// Feeds arbitrary chunk sequences to one KCP message defragmenter (maximum
// message size 1000 with a framing allowance of 5), checking that no
// reassembled payload exceeds the limit. Input: records of [length byte]
// [length bytes], each one received KCP message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/modular/protocol/kcp_fragmentation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using shunt::protocol::KcpBuffer;
  shunt::protocol::MessageDefragmenter defragmenter(1000, 5);
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    auto added = defragmenter.Add(KcpBuffer(data + at + 1, data + at + 1 + length));
    at += 1 + length;
    if (!added) return 0;  // the connection would end here
    if (added.Value() && added.Value()->size() > 1005) std::abort();
  }
  return 0;
}
