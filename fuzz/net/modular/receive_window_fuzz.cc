// Feeds arbitrary flow-control units to a receive window, between pops and
// sends, and arbitrary bytes to the header decoder.
//
// Input: two bytes choosing the local and remote window sizes (16 to 4096),
// then records of [op][length][length bytes]: op % 4 is 0 Receive, 1 Pop,
// 2 TrySend of the bytes, 3 decode only.

#include <cstddef>
#include <cstdint>
#include <span>

#include "metrics/instances.h"
#include "net/modular/protocol/flow_control.h"
#include "net/modular/protocol/receive_window.h"

using shunt::protocol::ReceiveWindow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static InternalMetrics* metrics = new InternalMetrics();
  if (size < 2) return 0;
  ReceiveWindow window(16u * (data[0] % 256 + 1), 16u * (data[1] % 256 + 1), *metrics);
  std::size_t at = 2;
  while (at + 2 <= size) {
    const std::uint8_t op = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
    const std::span<const unsigned char> bytes(data + at + 2, length);
    at += 2 + length;
    switch (op % 4) {
      case 0:
        (void)window.Receive(ReceiveWindow::Message(bytes.begin(), bytes.end()));
        break;
      case 1:
        (void)window.Pop([](std::span<const unsigned char>) {});
        break;
      case 2:
        (void)window.TrySend(bytes, [](std::span<const unsigned char>, std::span<const unsigned char>) {});
        break;
      default: {
        std::span<const unsigned char> rest = bytes;
        (void)shunt::protocol::DecodeFlowControlMessage(rest);
      }
    }
  }
  return 0;
}
