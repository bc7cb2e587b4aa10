#pragma once
// The two error codes that carry network failures through the library, and
// the one place where a system failure becomes an error value.
//
// `shunt::netcore::ErrorCode` is the socket layer's code: every socket,
// selector, address and resolver operation fails with it. System failures are
// identified by the Winsock error numbers of the table in error_codes.cc
// (10035 "would block", 10061 "refused", 11001 "host not found", ...); native
// errno and getaddrinfo codes are translated onto those numbers first, so the
// one table decides the code and supplies the fallback text. The message is
// the system's own text for the failure when there is one.
//
// `shunt::ErrorCode` is the transport layer's code, used by the network
// stacks; `ConvertNetcoreErrorCode` turns socket codes into it.
//
// Everything here is free of shared state and may run on any thread.

#include <cstdint>
#include <string_view>

#include "foundation/result.h"

namespace shunt {
namespace netcore {

enum class ErrorCode : std::int32_t {
  WOULD_BLOCK = 0,
  CONNECTION_CLOSED = 1,
  ADDRESS = 2,
  MESSAGE_SIZE = 3,
  UNREACHABLE = 4,
  TIMED_OUT = 5,
  INVALID = 6,
  UNKNOWN = 7,
  CONNECT_FAILED = 8,
  SHUTDOWN = 9,
};

using NetError = ErrorT<ErrorCode>;
template <class T = result_detail::PlaceholderT>
using NetResult = Result<T, ErrorCode>;

// Winsock error numbers that the socket code names directly.
inline constexpr int kWsaWouldBlock = 10035;
inline constexpr int kWsaMessageSize = 10040;
inline constexpr int kWsaNotSocket = 10038;
inline constexpr int kWsaConnectionReset = 10054;
inline constexpr int kWsaShutdown = 10058;

// The error for a Winsock error number: the code from the table, and the
// system's text for the equivalent native error, or the table's text, or
// "unknown error (<number>)".
NetError MakeSocketError(int winsock_error);

// The error for a native errno value (what a failed socket call left in
// errno): translated to its Winsock number for the code, with the system's
// text for the errno.
NetError MakeNativeSocketError(int native_error);

// MakeNativeSocketError(errno). Call it right after the failing call.
NetError LastSocketError();

// The error for a non-zero getaddrinfo result; native_error is the errno of
// the call, used when the result is EAI_SYSTEM.
NetError MakeAddressInfoError(int eai_error, int native_error);

// The fixed text of a Winsock error number: "<SYMBOL>: <sentence>", or
// "unknown error (<number>)" for a number outside the table.
usl::string WinsockErrorText(int winsock_error);

// The Winsock error number of a native errno value, or 0 when it has none.
int WinsockErrorFromNative(int native_error);

// The socket code of a Winsock error number.
ErrorCode SocketErrorCode(int winsock_error);

}  // namespace netcore

enum class ErrorCode : std::uint8_t {
  INVALID_ARGUMENT = 0,
  LOCAL_SHUTDOWN = 1,
  PAYLOAD = 2,
  REMOTE_SHUTDOWN = 3,
  RESOLUTION = 4,
  TIMEOUT = 5,
  TRANSPORT = 6,
};

using TransportError = ErrorT<ErrorCode>;

// "INVALID_ARGUMENT", ..., "TRANSPORT"; "UNKNOWN" for any other value.
std::string_view ErrorCodeName(ErrorCode code) noexcept;

// The transport code under which a socket failure is reported.
constexpr ErrorCode ConvertNetcoreErrorCode(netcore::ErrorCode code) noexcept {
  switch (code) {
    case netcore::ErrorCode::WOULD_BLOCK:
    case netcore::ErrorCode::INVALID:
      return ErrorCode::INVALID_ARGUMENT;
    case netcore::ErrorCode::CONNECTION_CLOSED:
      return ErrorCode::REMOTE_SHUTDOWN;
    case netcore::ErrorCode::MESSAGE_SIZE:
      return ErrorCode::PAYLOAD;
    case netcore::ErrorCode::TIMED_OUT:
      return ErrorCode::TIMEOUT;
    case netcore::ErrorCode::SHUTDOWN:
      return ErrorCode::LOCAL_SHUTDOWN;
    default:
      return ErrorCode::TRANSPORT;
  }
}

// The fixed failures of the legacy transports.
namespace transport {
TransportError InvalidMultiplexLevelError();
TransportError MessageTooLargeError();
TransportError AlreadyInUseError();
TransportError AlreadyListeningError();
TransportError NotConnectedError();
TransportError NotListeningError();
TransportError RemotePeerClosedError();
TransportError RemotePeerTimedOutError();  // TRANSPORT, not TIMEOUT
TransportError ShutDownLocallyError();
}  // namespace transport

}  // namespace shunt
