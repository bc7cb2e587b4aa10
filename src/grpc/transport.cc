/*
 * Holds the plain TCP transport and the helpers both transports share: mapping netcore errors to
 * transport codes, naming gRPC status codes, and opening a non-blocking TCP socket within a
 * deadline. MakeTcpTransport returns callbacks that share one TcpTransport state. Connect fills
 * the socket, while read and write each pass one non-blocking socket call through, reporting
 * would-block and closure as codes of their own.
 */
#include "grpc/transport.h"

#include <iterator>
#include <memory>
#include <optional>
#include <span>

#include "net/core/resolve.h"

namespace ngrpc {

namespace netcore = shunt::netcore;

namespace {

// The largest int. Requests longer than this are cut, and the caller sees a shorter count.
constexpr std::size_t kMaxSocketCall = 2147483647;
// Send and receive buffer size requested for every socket ConnectTcpSocket opens.
constexpr std::int32_t kSocketBufferBytes = 32768;

Error NetError(const netcore::NetError& error, std::string_view context) {
  return TransportError(error, NetcoreErrorToErrorCode(error.code), context);
}

// The state every function of one TCP bundle shares.
struct TcpTransport {
  // Empty until a connect succeeds. A later connect replaces the socket.
  std::optional<netcore::TcpSocket> socket;
};

}  // namespace

const char* StatusCodeName(std::int32_t code) noexcept {
  static constexpr const char* kNames[] = {
      "OK",           "CANCELLED",           "UNKNOWN",        "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
      "NOT_FOUND",    "ALREADY_EXISTS",      "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
      "FAILED_PRECONDITION", "ABORTED",      "OUT_OF_RANGE",   "UNIMPLEMENTED",    "INTERNAL",
      "UNAVAILABLE",  "DATA_LOSS",           "UNAUTHENTICATED"};
  // The index is the gRPC status code. For example, 14 gives "UNAVAILABLE". Negative codes and
  // codes from 17 up fall through to the checks below.
  if (code >= 0 && code < static_cast<std::int32_t>(std::size(kNames))) return kNames[code];
  if (code == static_cast<std::int32_t>(ErrorCode::NGRPC_CLIENT_ERROR)) return "NGRPC_CLIENT_ERROR";
  return "(UNKNOWN NGRPC STATUS CODE)";
}

ErrorCode NetcoreErrorToErrorCode(netcore::ErrorCode code) noexcept {
  switch (code) {
    case netcore::ErrorCode::WOULD_BLOCK: return ErrorCode::TRANSPORT_WOULD_BLOCK;
    case netcore::ErrorCode::CONNECTION_CLOSED: return ErrorCode::TRANSPORT_CLOSED;
    case netcore::ErrorCode::ADDRESS:
    // Address and reachability failures both count as the server being unavailable.
    case netcore::ErrorCode::UNREACHABLE: return ErrorCode::TRANSPORT_UNAVAILABLE;
    case netcore::ErrorCode::TIMED_OUT: return ErrorCode::TRANSPORT_TIMED_OUT;
    default: return ErrorCode::TRANSPORT_FAILED;
  }
}

GrpcResult<netcore::TcpSocket> ConnectTcpSocket(const usl::string& host, std::uint16_t port,
                                                const Deadline& deadline) {
  // Only IPv4 addresses are resolved, and resolution gets the deadline's remaining time.
  netcore::NetResult<netcore::AddressList> addresses =
      netcore::Resolve(netcore::AddressFamily::IPv4, host, port, deadline.RemainingMs());
  if (!addresses) {
    usl::string context("failed to resolve address ");
    context.append(host).append(":").append(std::to_string(port));
    return NetError(addresses.Error(), context);
  }
  // Only the first resolved address is tried. Connect gets whatever time resolution left.
  const netcore::Address& address = addresses.Value().front();
  netcore::NetResult<netcore::TcpSocket> socket = netcore::TcpSocket::Create(address.Family());
  if (!socket) return NetError(socket.Error(), "failed to create TCP socket");
  netcore::NetResult<> connected = socket.Value().Connect(address, deadline.RemainingMs());
  if (!connected) return NetError(connected.Error(), "failed to connect TCP socket");

  // The socket is made non-blocking only after the connect. Results of these four settings are
  // ignored, and the socket is returned either way.
  netcore::TcpSocket& connected_socket = socket.Value();
  (void)connected_socket.SetBlockingMode(netcore::BlockingMode::NonBlocking);
  (void)connected_socket.SetNoDelay(true);
  (void)connected_socket.SetSendBufferSize(kSocketBufferBytes);
  (void)connected_socket.SetReceiveBufferSize(kSocketBufferBytes);
  return std::move(socket).Value();
}

TransportCallbacks MakeTcpTransport(std::uint64_t connect_timeout_ms) {
  std::shared_ptr<TcpTransport> state = usl::MakeShared<TcpTransport>();
  TransportCallbacks callbacks;
  // The ALPN list is not used, since there is no handshake over plain TCP.
  callbacks.connect = [state, connect_timeout_ms](const usl::string& host, std::uint16_t port,
                                                  const ByteVectorList&) -> GrpcResult<> {
    GrpcResult<netcore::TcpSocket> socket = ConnectTcpSocket(host, port, Deadline(connect_timeout_ms));
    if (!socket) return std::move(socket).Error();
    state->socket.emplace(std::move(socket).Value());
    return {};
  };
  callbacks.shutdown = [state]() -> GrpcResult<> {
    if (!state->socket) return {};
    netcore::NetResult<> result = state->socket->Shutdown(netcore::ShutdownType::Both);
    if (!result) return NetError(result.Error(), "socket shutdown failed");
    return {};
  };
  callbacks.scheme = [] { return usl::string("http"); };
  callbacks.write = [state](const std::uint8_t* data,
                            std::uint64_t length) -> GrpcResult<std::uint64_t> {
    // One send call; it can take fewer bytes than asked, and the count sent is returned.
    const std::size_t size = length < kMaxSocketCall ? static_cast<std::size_t>(length) : kMaxSocketCall;
    netcore::NetResult<std::size_t> sent = state->socket->Send(std::span(data, size));
    if (sent) return std::uint64_t{sent.Value()};
    if (sent.Error().code == netcore::ErrorCode::WOULD_BLOCK)
      return Error(ErrorCode::TRANSPORT_WOULD_BLOCK, sent.Error().message);
    return NetError(sent.Error(), "socket write failed");
  };
  callbacks.read = [state](std::uint8_t* buffer,
                           std::uint64_t capacity) -> GrpcResult<std::uint64_t> {
    const std::size_t size =
        capacity < kMaxSocketCall ? static_cast<std::size_t>(capacity) : kMaxSocketCall;
    netcore::NetResult<std::size_t> received = state->socket->Receive(std::span(buffer, size));
    if (received) return std::uint64_t{received.Value()};
    const netcore::NetError& error = received.Error();
    // Would-block and peer closure map to TRANSPORT_WOULD_BLOCK and TRANSPORT_CLOSED. Other
    // failures get a "socket read failed" context.
    if (error.code == netcore::ErrorCode::WOULD_BLOCK || error.code == netcore::ErrorCode::CONNECTION_CLOSED)
      return Error(NetcoreErrorToErrorCode(error.code), error.message);
    return NetError(error, "socket read failed");
  };
  return callbacks;
}

}  // namespace ngrpc
