#pragma once
// The Shove connection protocol: the protocol of a connection over a datagram
// transport whose settings name Shove. Every message arrives exactly once and
// in the order sent; the work is done by a ShoveCore, which this class plugs
// into the connection layer (datagrams leave as data control frames of
// payload type 0 or 1 on stream 0). There is no flow control: Send accepts
// every message up to the maximum message size.
//
// Owned by its ConnectionImpl; every call comes with the connection's mutex
// held, and the protocol has no lock of its own.

#include <cstdint>
#include <deque>
#include <optional>

#include "foundation/allocator.h"
#include "net/modular/connection/connection_protocol.h"
#include "net/modular/connection/protocol_settings.h"
#include "net/modular/protocol/passkey.h"
#include "net/modular/protocol/shove_core.h"

namespace shunt::protocol {

class ShoveProtocol : public connection::ConnectionProtocol,
                      public passkey_enabled<ShoveProtocol> {
 public:
  // Never fails; asks for the first tick at once.
  static connection::ConnectionProtocolResult Create(connection::ConnectionOwnerLink owner,
                                                     const ProtocolSettings& settings,
                                                     const ProtocolSupport& support);

  ShoveProtocol(passkey, connection::ConnectionOwnerLink owner, std::uint32_t max_message_size,
                std::uint32_t receive_window);
  ~ShoveProtocol() override;

  void OnReceive(Buffer& buffer, std::uint64_t stream_index, connection::PayloadType type) override;
  bool Send(const connection::ProtocolMessage& message) override;
  void Flush() override {}
  void Tick() override;
  std::uint64_t ReceivedCount() override { return received_.size(); }
  std::optional<Buffer> PopReceived() override;

  const ShoveCore& core() const { return core_; }

 private:
  std::deque<Buffer, usl::allocator<Buffer>> received_;
  std::uint32_t max_message_size_;
  ShoveCore core_;  // last: its callbacks reach the members above
};

}  // namespace shunt::protocol
