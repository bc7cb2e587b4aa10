#pragma once
// The connection layer's view of one network path: a datagram session or a
// TCP shard connection.
//
// A transport does not own its session or connection: it holds a reference
// that it gives back to its source when destroyed. It is owned by the pending
// negotiation that accepted it or by the connection's
// shunt::connection::ConnectionImpl. Every operation runs on the network
// thread of the manager that owns the connection, except Send, which the
// connection's protocol also calls from the thread that hands it a message
// (both sources make their sends safe for that).

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "foundation/allocator.h"
#include "foundation/small_devector.h"

namespace shunt {
struct ProtocolSettings;
}  // namespace shunt

namespace shunt::connection {

class Transport {
 public:
  using Payload = usl::small_devector<unsigned char>;

  // Gives the session or connection back to its source.
  virtual ~Transport() = default;
  // The identifier under which the manager files the connection.
  virtual std::uint64_t Id() = 0;
  // Text for log lines.
  virtual usl::string Describe() = 0;
  // The largest payload one Send may carry.
  virtual std::uint64_t MaxPayloadSize() = 0;
  // Whether the transport delivers every payload itself.
  virtual bool IsReliable() = 0;
  // Lets the source start establishing a client transport; returns whether
  // it had already been activated.
  virtual bool Activate() = 0;
  // Asks the source to abandon a client transport still being established.
  virtual void Cancel() = 0;
  // Applies the negotiated flow-control windows.
  virtual void ApplyFlowControl(bool is_server, const ProtocolSettings& settings) = 0;
  // Sends one payload on a stream; takes the payload.
  virtual void Send(Payload payload, std::uint64_t stream_index) = 0;
  // Sends the payload that is the concatenation of parts, as Send would; the
  // parts are borrowed for the call. This joins them into one payload for
  // Send; a transport that can send them as they are overrides it.
  virtual void SendParts(std::span<const std::span<const unsigned char>> parts,
                         std::uint64_t stream_index) {
    std::size_t size = 0;
    for (const auto part : parts) size += part.size();
    Payload payload = Payload::with_capacity(kPartsHeadroom + size, kPartsHeadroom);
    for (const auto part : parts) payload.append(part.begin(), part.end());
    Send(std::move(payload), stream_index);
  }

 protected:
  // Room left in front of a joined payload for the transport's own headers.
  static constexpr std::size_t kPartsHeadroom = 128;
};

}  // namespace shunt::connection
