#pragma once
// The interface of the legacy transports: a transport joins exactly two peers
// (one listens and accepts, the other connects) and carries opaque messages
// over one or more independent streams, each of which keeps its order.
//
// Calling order: Listen then Accept, or Connect; then any number of Send and
// Receive; Shutdown at any point; then destruction, which shuts both
// directions down before anything is freed.
//
// Threads: Listen, Accept and Connect run on one thread before traffic
// starts. One thread at a time calls Receive, and calls of Send do not
// overlap; a Send and a Receive may run at once. Shutdown may run on any
// thread at any time, any number of times (the directions accumulate), and
// is the one way to end a blocked Accept, Connect, Send or Receive.
// StreamCount may be called at any time.
//
// Every error that an operation returns has been logged once through
// LogNetStatusError on the transport's logger, unless the transport says
// otherwise.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "net/core/address.h"
#include "net/core/error_codes.h"

namespace shunt::transport {

using ByteVector = std::vector<std::uint8_t, usl::allocator<std::uint8_t>>;

// One received message and the stream it arrived on, in the receiving
// transport's own numbering.
struct Message {
  std::uint64_t stream = 0;
  ByteVector data;
};

// The directions of a Shutdown: 0 send, 1 receive, 2 both.
using ShutdownType = std::uint32_t;
inline constexpr ShutdownType kShutdownSend = 0;
inline constexpr ShutdownType kShutdownReceive = 1;
inline constexpr ShutdownType kShutdownBoth = 2;

// "send", "receive", "both", and "unknown" for any other value.
std::string_view ShutdownTypeName(ShutdownType type) noexcept;
// Whether a shutdown of the type stops sending, and receiving.
constexpr bool ShutsDownSend(ShutdownType type) noexcept {
  return type == kShutdownSend || type == kShutdownBoth;
}
constexpr bool ShutsDownReceive(ShutdownType type) noexcept {
  return type == kShutdownReceive || type == kShutdownBoth;
}

using TransportResult = Result<result_detail::PlaceholderT, ErrorCode>;
using ReceiveResult = Result<Message, ErrorCode>;

class Transport {
 public:
  virtual ~Transport() = default;

  // The number of streams Send can place messages on. Never blocks.
  virtual std::uint32_t StreamCount() const = 0;
  // Makes the transport the accepting side on the address; returns at once.
  virtual TransportResult Listen(const netcore::Address& address) = 0;
  // Waits at most timeout_ms for one peer, which becomes the connection.
  virtual TransportResult Accept(std::uint64_t timeout_ms) = 0;
  // Connects to a listening peer within timeout_ms.
  virtual TransportResult Connect(const netcore::Address& address, std::uint64_t timeout_ms) = 0;
  // Stops the direction(s) for good; never fails.
  virtual void Shutdown(ShutdownType type) = 0;
  // Sends one message on the stream that the channel maps to. The bytes are
  // read during the call only.
  virtual TransportResult Send(const std::uint8_t* data, std::size_t length,
                               std::size_t channel) = 0;
  // Waits without limit for the next whole message, or an error.
  virtual ReceiveResult Receive() = 0;
};

}  // namespace shunt::transport

namespace shunt {

// The caller's three thread-affinity masks, in the order of the connection
// parameters. Which thread applies which is the transport's own rule (TCP:
// its connect threads the third); a zero mask leaves the affinity unchanged.
struct ThreadAffinityMasks {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::uint64_t third = 0;
};

}  // namespace shunt
