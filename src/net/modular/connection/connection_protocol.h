#pragma once
// The abstract connection protocol (KCP, Shove or TCP) of one modular
// connection, the factory that creates it from negotiated settings, and the
// message it is given to send.
//
// A protocol is owned by its shunt::connection::ConnectionImpl and reaches it
// only through the base operations below, by way of its owner link (the
// address of the ConnectionImpl's self-pointer). Every virtual operation is
// called with the connection's mutex held, and the base operations are meant
// to be called from inside them: they take no lock of their own.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "foundation/small_devector.h"
#include "logging/logger.h"
#include "metrics/instances.h"
#include "net/core/error_codes.h"

namespace shunt {
struct ProtocolSettings;
struct ProtocolSupport;
}  // namespace shunt

namespace shunt::connection {

class ConnectionImpl;

// The payload type a protocol sends with each frame (the kind of its data
// control frame, 0 to 15); each protocol gives the values its own meaning.
using PayloadType = std::uint8_t;

// The address of the owning ConnectionImpl's self-pointer.
using ConnectionOwnerLink = ConnectionImpl* const*;

// One message to send: the payload is borrowed for the duration of the call.
struct ProtocolMessage {
  std::uint64_t routing_key = 0;
  std::span<const unsigned char> payload;
};

class ConnectionProtocol {
 public:
  using Buffer = usl::small_devector<unsigned char>;

  explicit ConnectionProtocol(ConnectionOwnerLink owner) : owner_(owner) {}
  virtual ~ConnectionProtocol() = default;
  ConnectionProtocol(const ConnectionProtocol&) = delete;
  ConnectionProtocol& operator=(const ConnectionProtocol&) = delete;

  // Received protocol data (control header already removed) from a stream.
  virtual void OnReceive(Buffer& buffer, std::uint64_t stream_index, PayloadType type) = 0;
  // False when the message cannot be taken now (the peer's receive window is
  // full) or ever (too large: the protocol then calls Disconnect).
  virtual bool Send(const ProtocolMessage& message) = 0;
  virtual void Flush() = 0;
  // The timed update that ScheduleUpdate asked for.
  virtual void Tick() = 0;
  // Complete messages received so far, ever.
  virtual std::uint64_t ReceivedCount() = 0;
  virtual std::optional<Buffer> PopReceived() = 0;

  // Base operations, for the protocol's own use under the connection mutex.

  // Puts a data control frame of the payload type in front of the packet and
  // sends it on the transport; ignored once the connection has closed. Takes
  // the packet either way: `buffer` is left empty.
  void SendToTransport(Buffer&& buffer, PayloadType type, std::uint64_t stream_index);
  // The same for the packet that is the concatenation of parts, borrowed
  // for the call: the transport sends the header and up to four parts
  // without joining them where it can (more are joined here).
  void SendPartsToTransport(std::span<const std::span<const unsigned char>> parts,
                            PayloadType type, std::uint64_t stream_index);
  // Asks for Tick at now + delay_ms unless an earlier update is armed;
  // returns the computed deadline (steady-clock nanoseconds).
  std::int64_t ScheduleUpdate(std::uint64_t delay_ms);
  // Stores the error as the connection's shutdown reason unless one is
  // already stored, and logs it.
  void Disconnect(const ErrorT<ErrorCode>& error);
  bool IsServer() const;
  InternalMetrics& Metrics() const;
  // The transport's largest payload less the control frame header.
  std::uint64_t MaxPayloadSize() const;
  const std::shared_ptr<logging::Logger>& Logger() const;

 private:
  ConnectionImpl& Owner() const { return **owner_; }

  ConnectionOwnerLink owner_;
};

using ConnectionProtocolPtr = usl::UniquePtr<ConnectionProtocol>;
using ConnectionProtocolResult = Result<ConnectionProtocolPtr, ErrorCode>;

// Creates the protocol that negotiated settings name: the connecting side
// asks for a client protocol, the accepting side for a server protocol.
class ConnectionProtocolFactory {
 public:
  virtual ~ConnectionProtocolFactory() = default;
  virtual ConnectionProtocolResult CreateClientProtocol(ConnectionOwnerLink owner,
                                                        const ProtocolSettings& settings,
                                                        const ProtocolSupport& support) = 0;
  virtual ConnectionProtocolResult CreateServerProtocol(ConnectionOwnerLink owner,
                                                        const ProtocolSettings& settings,
                                                        const ProtocolSupport& support) = 0;
};

}  // namespace shunt::connection
