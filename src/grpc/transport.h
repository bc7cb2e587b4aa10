#pragma once
// Byte transports of the gRPC client. The channel speaks HTTP/2 over a byte
// stream it does not own, reached through five function objects (connect,
// shutdown, scheme, write, read) that share one transport state. The plain
// TCP transport connects with a deadline and then never blocks: reads and
// writes return at once. Not thread-safe: one thread drives a transport.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/clock.h"
#include "foundation/function.h"
#include "foundation/result.h"
#include "net/core/error_codes.h"
#include "net/core/socket.h"

namespace ngrpc {

// 0 to 16 are the gRPC status codes, 100 the client's own misuse, the
// negative values transport failures.
enum class ErrorCode : std::int32_t {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  INVALID_ARGUMENT = 3,
  DEADLINE_EXCEEDED = 4,
  NOT_FOUND = 5,
  ALREADY_EXISTS = 6,
  PERMISSION_DENIED = 7,
  RESOURCE_EXHAUSTED = 8,
  FAILED_PRECONDITION = 9,
  ABORTED = 10,
  OUT_OF_RANGE = 11,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAVAILABLE = 14,
  DATA_LOSS = 15,
  UNAUTHENTICATED = 16,
  NGRPC_CLIENT_ERROR = 100,
  TRANSPORT_WOULD_BLOCK = -1,
  TRANSPORT_CLOSED = -2,
  TRANSPORT_FAILED = -3,
  TRANSPORT_TIMED_OUT = -4,
  TRANSPORT_UNAVAILABLE = -5,
};

// The status names of the C interface and the login texts: "OK" to
// "UNAUTHENTICATED", "NGRPC_CLIENT_ERROR", and "(UNKNOWN NGRPC STATUS CODE)"
// for any other value. Static texts.
const char* StatusCodeName(std::int32_t code) noexcept;

using Error = ErrorT<ErrorCode>;
template <class T = result_detail::PlaceholderT>
using GrpcResult = Result<T, ErrorCode>;

using ByteVector = std::vector<std::uint8_t, usl::allocator<std::uint8_t>>;
using ByteVectorList = std::vector<ByteVector, usl::allocator<ByteVector>>;

// The bundle a channel drives. Every copy refers to the same transport
// state; an empty function means the operation is missing.
struct TransportCallbacks {
  usl::function<GrpcResult<>(const usl::string& host, std::uint16_t port,
                             const ByteVectorList& alpn_protocols)>
      connect;
  usl::function<GrpcResult<>()> shutdown;
  usl::function<usl::string()> scheme;
  usl::function<GrpcResult<std::uint64_t>(const std::uint8_t* data, std::uint64_t length)> write;
  usl::function<GrpcResult<std::uint64_t>(std::uint8_t* buffer, std::uint64_t capacity)> read;
};

// "context: message" (the message alone for an empty context) under `code`;
// the source's own code is dropped.
template <class E>
Error TransportError(const ErrorT<E>& source, ErrorCode code, std::string_view context) {
  return Error(code, ComposeErrorMessage(context, source.message));
}

ErrorCode NetcoreErrorToErrorCode(shunt::netcore::ErrorCode code) noexcept;

// Resolves host for IPv4, connects to the first address within the
// deadline, then makes the socket non-blocking with TCP_NODELAY and 32768-byte
// buffers.
GrpcResult<shunt::netcore::TcpSocket> ConnectTcpSocket(const usl::string& host,
                                                       std::uint16_t port,
                                                       const Deadline& deadline);

// A plain TCP transport (scheme "http", HTTP/2 with prior knowledge); each
// connect waits at most `connect_timeout_ms` (clamped to 7 days).
TransportCallbacks MakeTcpTransport(std::uint64_t connect_timeout_ms);

}  // namespace ngrpc
