// Feeds datagrams of both payload types to a ShoveCore, with ticks between
// them so that acknowledgements and re-sends run, and queues messages of its
// own now and then.
//
// Input: a byte choosing the maximum message size (n * 1024 + 1) and the
// datagram size (bit 7: 200, else 1200), then records of [type][length: 2
// bytes little-endian][length bytes]; a type with bit 7 set also ticks 20 ms
// later and enqueues the record's bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "live_bytes_hook.h"
#include "metrics/instances.h"
#include "net/modular/protocol/shove_core.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_support::InstallLiveBytesHook();
  if (size < 1) return 0;
  const std::uint64_t max_message = (data[0] & 0x7F) * 1024u + 1;
  const std::uint64_t max_datagram = (data[0] & 0x80) != 0 ? 200 : 1200;
  constexpr std::uint64_t kAllowance = shunt::protocol::kShovePacketFramingAllowance;
  InternalMetrics metrics;
  std::uint64_t delivered = 0;
  {
    constexpr std::uint64_t kWindow = 16384;
    shunt::protocol::ShoveCore core(
        metrics, max_datagram, max_message, kWindow,
        [&](shunt::protocol::ShoveBytes datagram, std::uint8_t) {
          if (datagram.size() > max_datagram) std::abort();
        },
        [&](shunt::protocol::ShoveBytes message) {
          // Received messages are bounded by what carried them: a datagram,
          // or a reassembled or decompressed packet.
          if (message.size() > std::max(max_datagram, max_message + kAllowance)) std::abort();
          ++delivered;
        },
        [](std::int64_t) {});
    std::int64_t now = 1000000000;
    std::size_t position = 1;
    while (size - position >= 3) {
      const std::uint8_t type = data[position];
      const std::size_t length = data[position + 1] | std::size_t{data[position + 2]} << 8;
      position += 3;
      const std::size_t take = length < size - position ? length : size - position;
      const std::span<const unsigned char> bytes(data + position, take);
      position += take;
      if (!core.Receive(bytes, type & 0x7F, now)) break;  // the connection would end
      if (core.held_bytes() > kWindow) std::abort();
      if ((type & 0x80) != 0) {
        if (bytes.size() <= max_message) core.Enqueue(bytes);
        now += 20000000;
        if (!core.Tick(now)) break;
      }
    }
  }
  return 0;
}
