/*
 * Turns a FlowControlMessage into its 1- or 4-byte header through the bit writer and parses one
 * back through the bit reader; the write checks only the counter's range, the read only that a set
 * counter flag has 4 bytes behind it.
 */
#include "net/modular/protocol/flow_control.h"

#include "foundation/bit_codec.h"

namespace shunt::protocol {

Result<> EncodeFlowControlMessage(const FlowControlMessage& message, FlowControlHeader& out) {
  if (message.has_counter && message.consumed_counter > kMaxConsumedCounter) {
    return ErrorT<>("failed to serialize: invalid data");
  }
  const std::size_t size =
      message.has_counter ? kLongFlowControlHeaderSize : kShortFlowControlHeaderSize;
  BitWriter writer(out.extend_back(size), size);
  writer.WriteBool(message.has_counter);
  if (message.has_counter) writer.WriteUint30(message.consumed_counter);
  writer.WriteBool(message.has_payload);
  return {};
}

Result<FlowControlMessage> DecodeFlowControlMessage(std::span<const unsigned char>& bytes) {
  // 0x80 is the has_counter bit, the first bit read; testing the length first keeps ReadUint30
  // inside the span, so a 2-byte input starting 0xC0 fails.
  if (bytes.empty() || ((bytes[0] & 0x80) != 0 && bytes.size() < kLongFlowControlHeaderSize)) {
    return ErrorT<>("failed to deserialize: invalid data");
  }
  BitReader reader(bytes);
  FlowControlMessage message;
  message.has_counter = reader.ReadBool();
  if (message.has_counter) message.consumed_counter = reader.ReadUint30();
  message.has_payload = reader.ReadBool();
  // Advances past exactly the bytes the reader took, leaving the span at the message body.
  bytes = bytes.subspan(reader.BytesConsumed());
  return message;
}

}  // namespace shunt::protocol
