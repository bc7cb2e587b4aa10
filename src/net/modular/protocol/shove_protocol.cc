/*
 * Connects a ShoveCore to the connection layer. The core's three callbacks send a datagram on
 * stream 0 with its payload type, queue a delivered message in received_, and turn an absolute
 * wake-up time into a tick delay in milliseconds. Errors from the core's Receive and Tick, and an
 * oversized Send, disconnect the connection.
 */
#include "net/modular/protocol/shove_protocol.h"

#include "foundation/clock.h"
#include "net/modular/connection/connection_impl.h"
#include "net/modular/protocol/message_size.h"
#include "net/modular/protocol/receive_window.h"

namespace shunt::protocol {
namespace {

constexpr std::int64_t kNanosPerMilli = 1000000;

std::int64_t NowNs() { return static_cast<std::int64_t>(SteadyNowNs()); }

}  // namespace

// When the receive window settings cannot be selected, the default size is used, so creation does
// not fail.
connection::ConnectionProtocolResult ShoveProtocol::Create(connection::ConnectionOwnerLink owner,
                                                           const ProtocolSettings& settings,
                                                           const ProtocolSupport& support) {
  // Shove has no flow control; its receive window bounds only what waits
  // out of order.
  const auto windows = SelectReceiveWindowSizes(settings, (*owner)->is_server());
  const std::uint32_t window = windows ? windows.Value().local : ReceiveWindowSizes::kDefault;
  auto protocol =
      usl::MakeUnique<ShoveProtocol>(passkey(), owner, support.max_message_size_bytes, window);
  // A delay of zero asks for the first tick at once.
  protocol->ScheduleUpdate(0);
  return connection::ConnectionProtocolPtr(std::move(protocol));
}

ShoveProtocol::ShoveProtocol(passkey, connection::ConnectionOwnerLink owner,
                             std::uint32_t max_message_size, std::uint32_t receive_window)
    : ConnectionProtocol(owner),
      max_message_size_(max_message_size),
      core_(
          Metrics(), MaxPayloadSize(), max_message_size, receive_window,
          [this](ShoveBytes datagram, std::uint8_t type) {
            SendToTransport(std::move(datagram), type, 0);
          },
          [this](ShoveBytes message) { received_.push_back(std::move(message)); },
          [this](std::int64_t when_ns) {
            // Integer division truncates: a wake-up 2.5 ms ahead waits 2 ms, and one already past
            // gives a negative delay that is clamped to 0.
            const std::int64_t delay_ms = (when_ns - NowNs()) / kNanosPerMilli;
            ScheduleUpdate(delay_ms > 0 ? static_cast<std::uint64_t>(delay_ms) : 0);
          }) {}

ShoveProtocol::~ShoveProtocol() = default;

// The stream index is ignored, and only the payload type is passed to the core.
void ShoveProtocol::OnReceive(Buffer& buffer, std::uint64_t /*stream_index*/,
                              connection::PayloadType type) {
  const auto received = core_.Receive(buffer.span(), type, NowNs());
  if (received.HasError()) [[unlikely]] Disconnect(received.Error());
}

// An oversized message drops the connection and returns false. Every other message is accepted at
// once, because there is no flow control to wait on.
bool ShoveProtocol::Send(const connection::ProtocolMessage& message) {
  if (message.payload.size() > max_message_size_) [[unlikely]] {
    Disconnect(MessageTooLargeError(message.payload.size(), max_message_size_));
    return false;
  }
  core_.Enqueue(message.payload);
  return true;
}

void ShoveProtocol::Tick() {
  const auto ticked = core_.Tick(NowNs());
  if (ticked.HasError()) [[unlikely]] Disconnect(ticked.Error());
}

// Messages come out in the order the core delivered them.
std::optional<ShoveProtocol::Buffer> ShoveProtocol::PopReceived() {
  if (received_.empty()) return std::nullopt;
  Buffer message = std::move(received_.front());
  received_.pop_front();
  return message;
}

}  // namespace shunt::protocol
