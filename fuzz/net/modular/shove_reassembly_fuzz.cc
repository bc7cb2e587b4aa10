// Feeds a sequence of fragments to a ShoveReassembler, taking completed
// packets as they appear, and checks that the memory it holds follows the
// bytes fed, whatever total lengths the fragments declare.
//
// Input: a byte choosing the maximum message size (0: none, else n * 4096),
// then records of [length: 2 bytes little-endian][length bytes].

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "live_bytes_hook.h"
#include "net/modular/protocol/shove_fragmentation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::InstallLiveBytesHook();
  if (size < 1) return 0;
  const std::uint64_t max_message = data[0] == 0 ? 0xFFFFFFFFu : data[0] * 4096u;
  const std::ptrdiff_t base = fuzz_support::g_live_bytes;
  {
    shunt::protocol::ShoveReassembler reassembler(max_message);
    std::size_t position = 1;
    while (size - position >= 2) {
      const std::size_t length = data[position] | std::size_t{data[position + 1]} << 8;
      position += 2;
      const std::size_t take = length < size - position ? length : size - position;
      auto verdict = reassembler.Receive({data + position, take});
      position += take;
      if (!verdict) break;  // a refusal ends the connection
      if (std::optional<shunt::protocol::ShoveBytes> packet = reassembler.TakeMessage()) {
        if (packet->size() > max_message + shunt::protocol::kShovePacketFramingAllowance) {
          std::abort();
        }
      }
      if (fuzz_support::g_live_bytes - base > static_cast<std::ptrdiff_t>(32 * position + 65536)) {
        std::abort();
      }
    }
  }
  if (fuzz_support::g_live_bytes != base) std::abort();
  return 0;
}
