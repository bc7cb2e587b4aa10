#pragma once
// The three operations that the session managers and the session registry of
// one UDP socket use of the socket's datagram layer. The modular network stack
// implements them over its UDP socket; tests implement them over memory or a
// plain loopback socket.
//
// SendTo is called from the manager's thread and from every thread that sends
// on a session at the same time, so implementations accept concurrent calls.
// The callers ignore both results: a lost datagram is the protocols' business.

#include <cstddef>
#include <span>

#include "foundation/result.h"
#include "net/core/address.h"
#include "net/core/error_codes.h"

namespace shunt::datagram {

class DatagramLayer {
 public:
  using Status = Result<result_detail::PlaceholderT, ErrorCode>;

  virtual ~DatagramLayer() = default;

  // The largest datagram that the layer sends; fixed for its life.
  virtual std::size_t MaxDatagramSize() const = 0;
  // Sends one datagram now, or queues it for the next Flush.
  virtual Status SendTo(const netcore::Address& destination,
                        std::span<const unsigned char> datagram) = 0;
  // Sends what the layer has queued.
  virtual Status Flush() = 0;
};

}  // namespace shunt::datagram
