/*
 * Default batch operations built on the layer's single-datagram calls: SendBatch calls SendTo for
 * each entry in order and returns the first failure, and ReceiveBatch copies one non-waiting
 * Receive into each slot.
 */
#include "net/datagram/datagram_layer.h"

#include <algorithm>
#include <cstring>

namespace shunt::datagram {

DatagramLayer::Status DatagramLayer::SendBatch(std::span<const netcore::SendEntry> datagrams) {
  for (const netcore::SendEntry& entry : datagrams) {
    if (Status sent = SendTo(*entry.destination, entry.payload); !sent) return sent;
  }
  return {};
}

netcore::NetResult<std::size_t> DatagramLayer::ReceiveBatch(
    std::span<netcore::ReceiveSlot> slots) {
  std::size_t taken = 0;
  for (netcore::ReceiveSlot& slot : slots) {
    // Default options mean no wait, so the loop ends at the first WOULD_BLOCK once the waiting
    // datagrams run out.
    auto received = Receive({});
    if (!received) {
      // The error comes again with the next call, but for a datagram too
      // large, which is gone.
      if (taken == 0) return std::move(received).Error();
      break;
    }
    const Datagram& datagram = received.Value();
    // A 100-byte datagram into a 64-byte slot copies 64 bytes, cuts the buffer to 64 and sets
    // truncated.
    const std::size_t size = std::min(datagram.bytes.size(), slot.buffer.size());
    if (size != 0) std::memcpy(slot.buffer.data(), datagram.bytes.data(), size);
    slot.buffer = slot.buffer.first(size);
    slot.truncated = size < datagram.bytes.size();
    if (slot.source != nullptr && datagram.source != nullptr) *slot.source = *datagram.source;
    ++taken;
  }
  return taken;
}

}  // namespace shunt::datagram
