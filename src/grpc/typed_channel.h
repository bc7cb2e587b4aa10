#pragma once
// Typed service channels and unary calls over the HTTP/2 protocol channel,
// and the login error that the login flows make of a gRPC status.
//
// A Channel<Services...> is tagged with the services it serves (empty tags;
// the method path is text at each call). It is made only by Create and always
// owned through a shared pointer; every TypedCall started on it holds it, so
// the channel outlives its calls. Request and response messages are schema
// messages carried in protobuf wire format.
//
// Threads: none of its own and no lock; one thread at a time uses a channel
// and its calls, and every call runs wholly on that thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "foundation/clock.h"
#include "foundation/result.h"
#include "grpc/channel.h"
#include "grpc/transport.h"
#include "schema/pbio_message.h"

namespace ngrpc {

struct ReceptionistService {};
struct LocateService {};
struct LocateServiceV2 {};
struct AuthService {};
struct DevelopmentAuthenticationService {};
struct DevelopmentLoginService {};

// One call on a typed channel: the protocol channel's call together with the
// typed channel it was started on. Destroying it removes the call from its
// protocol channel first, then releases the typed channel.
class TypedCall {
 public:
  TypedCall(Call call, std::shared_ptr<const void> channel, bool deadline_passed)
      : channel_(std::move(channel)), call_(std::move(call)), deadline_passed_(deadline_passed) {}
  TypedCall(TypedCall&&) noexcept = default;
  TypedCall& operator=(TypedCall&&) noexcept = default;

  // Serializes and sends the request. A serializer failure is the error;
  // false when the call refused the request or failed (Finish tells why).
  Result<bool> SendMessage(PbioMessage request);
  // Receives the response into `response`, which is cleared first and left
  // empty when nothing arrived. True when the call finished with OK; an error
  // "failed to parse response: ..." when the body does not parse.
  Result<bool> ReceiveMessage(PbioMessage response);
  // The call's status, finishing it (CANCELLED) first if it is still going.
  Status Finish();
  // Send, receive and finish: the call's status, or INTERNAL with the
  // serializer's or parser's message when the service answered OK.
  Status Unary(PbioMessage request, PbioMessage response);

 private:
  std::shared_ptr<const void> channel_;  // declared first: released last
  Call call_;
  bool deadline_passed_ = false;  // started after its flow's deadline
};

template <class... Services>
class Channel : public std::enable_shared_from_this<Channel<Services...>> {
  struct Private {};

 public:
  explicit Channel(Private, std::shared_ptr<ProtocolChannel> channel)
      : channel_(std::move(channel)) {}

  // Connects the transport (which the channel takes over) and opens the
  // HTTP/2 session; a failure keeps its code and text.
  static GrpcResult<std::shared_ptr<Channel>> Create(const usl::string& host, std::uint16_t port,
                                                     const TransportCallbacks& transport) {
    GrpcResult<std::shared_ptr<ProtocolChannel>> channel =
        ProtocolChannel::Connect(host, port, transport);
    if (!channel) return std::move(channel).Error();
    return std::allocate_shared<Channel>(usl::allocator<Channel>(), Private{},
                                         std::move(channel.Value()));
  }

  // A call whose timeout is the time left until `deadline`. Once the deadline
  // has passed the call sends nothing and finishes DEADLINE_EXCEEDED "client
  // timeout expired" at once (a timeout of 0 would mean no deadline at all).
  TypedCall StartCall(const usl::string& path, const Deadline& deadline, Metadata metadata = {}) {
    CallOptions options;
    options.timeout_ms = deadline.RemainingMs();
    options.metadata = std::move(metadata);
    const bool deadline_passed = options.timeout_ms == 0;
    return TypedCall(channel_->StartCall(path, options), this->shared_from_this(),
                     deadline_passed);
  }

  ProtocolChannel& protocol_channel() const { return *channel_; }

 private:
  std::shared_ptr<ProtocolChannel> channel_;
};

// A login error: a connection status code of the C API and a text.
using LoginError = ErrorT<std::int32_t>;

// "OK", "CANCELLED", ... "UNAUTHENTICATED", "NGRPC_CLIENT_ERROR", and
// "(UNKNOWN NGRPC STATUS CODE)" for any other value.
const char* GrpcStatusName(std::int32_t code) noexcept;
// The connection status code a gRPC status code maps to (2 for unknown codes).
std::int32_t GrpcStatusToConnectionStatusCode(std::int32_t code) noexcept;
// "gRPC error NAME: message" under the mapped connection status code.
LoginError GrpcErrorMessage(const Status& status);
// The same for a channel that could not be made, its error code read as a
// gRPC status code.
LoginError GrpcErrorMessage(const Error& error);

}  // namespace ngrpc
