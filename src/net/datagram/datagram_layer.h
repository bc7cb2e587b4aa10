#pragma once
// The interface through which the session managers of one UDP socket send
// datagrams and the socket drivers receive them. UdpDatagramLayer
// (udp_datagram_layer.h) implements it over a bound UDP socket; tests
// implement the sending side over memory or a plain loopback socket, and such
// layers answer the socket operations they lack with INVALID.
//
// SendTo is called from the manager's thread and from every thread that sends
// on a session at the same time, so implementations accept concurrent calls.
// Receive, Flush and the socket operations belong to the one thread that
// drives the layer. The session code ignores send results: a lost datagram is
// the protocols' business.

#include <cstdint>
#include <span>

#include "foundation/result.h"
#include "net/core/address.h"
#include "net/core/error_codes.h"
#include "net/core/socket.h"

namespace shunt::datagram {

struct ReceiveOptions {
  bool wait = false;            // wait for readability before reading
  std::uint64_t timeout_ms = 0;  // the longest wait
};

// One received datagram: both parts belong to the layer and stay valid until
// the next Receive on it.
struct Datagram {
  const netcore::Address* source = nullptr;
  std::span<const std::uint8_t> bytes;
};

class DatagramLayer {
 public:
  using Status = netcore::NetResult<>;

  virtual ~DatagramLayer() = default;

  // The largest datagram that the layer sends; fixed for its life.
  virtual std::uint64_t MaxDatagramSize() const = 0;
  virtual Status SetBlockingMode(bool /*non_blocking*/) { return Unsupported(); }
  virtual Status Bind(const netcore::Address& /*address*/) { return Unsupported(); }
  // Makes a wait in Receive on the driving thread return.
  virtual Status WakeUp() { return Unsupported(); }
  // Sends one datagram now, or queues it for the next Flush.
  virtual Status SendTo(const netcore::Address& destination,
                        std::span<const unsigned char> datagram) = 0;
  // The next datagram; WOULD_BLOCK when none waits, TIMED_OUT when a wait
  // ended without one, MESSAGE_SIZE for one larger than the layer's buffer
  // (which it consumes).
  virtual netcore::NetResult<Datagram> Receive(const ReceiveOptions& /*options*/) {
    return Unsupported();
  }
  // Sends the datagrams in order, several per system call where the layer
  // can; the first failure ends the batch and is returned. By default one
  // SendTo each.
  virtual Status SendBatch(std::span<const netcore::SendEntry> datagrams);
  // Takes up to slots.size() waiting datagrams without waiting for one,
  // each into its slot (buffer cut to the datagram, truncated flag set for
  // one longer than the buffer): the count, or Receive's errors when none
  // came. Fewer than slots.size() means that no more were waiting. By
  // default one Receive per slot, copied into it.
  virtual netcore::NetResult<std::size_t> ReceiveBatch(std::span<netcore::ReceiveSlot> slots);
  // Sends what the layer has queued.
  virtual Status Flush() = 0;
  virtual netcore::NetResult<netcore::Address> LocalAddress() { return Unsupported(); }

 protected:
  static netcore::NetError Unsupported() {
    return netcore::NetError(netcore::ErrorCode::INVALID, "datagram layer has no socket");
  }
};

}  // namespace shunt::datagram
