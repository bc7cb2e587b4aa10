/*
 * Translates system socket failures into Winsock error numbers, and from those into
 * netcore::ErrorCode values and message texts. It also defines the transport layer's code names
 * and fixed errors. kWinsockRows is the single table: FindRow looks up a Winsock number, and
 * WinsockNumberOfNative looks up a native errno or negative getaddrinfo code, first in the rows
 * and then in kNativeAliases. The Make*Error functions combine both lookups: the code comes from
 * the matching row, or is UNKNOWN when none matches. The message is the system's text for the
 * native failure, or the row's fixed text when the row names none. The tables are constexpr and
 * nothing is mutable.
 */
#include "net/core/error_codes.h"

#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace shunt {
namespace netcore {
namespace {

using C = ErrorCode;

// One row per Winsock error number: its socket code, its fixed text, and the
// native failure whose system text stands for it (an errno value when
// positive, a getaddrinfo code when negative, none when 0). A native errno
// with a row of its own maps onto that row; kNativeAliases adds the rest.
struct WinsockRow {
  // The Winsock error number that FindRow matches; it returns the first row with this number.
  int number;
  // The socket code that SocketErrorCode and each Make*Error function report for this number.
  ErrorCode code;
  // Also the reverse key: WinsockNumberOfNative maps this value back to number. If two rows share
  // a non-zero native, the later row is unreachable in that direction.
  int native;
  // The fallback message, used when native is 0, when the system text comes back empty, and by
  // WinsockErrorText.
  const char* text;
};

// SystemText chooses between gai_strerror and strerror_r by sign alone. This check stops the build
// on a platform whose getaddrinfo codes are positive and could be mistaken for errno values.
static_assert(EAI_NONAME < 0 && EAI_AGAIN < 0 && EAI_FAIL < 0 && EAI_NODATA < 0 &&
              EAI_SERVICE < 0, "getaddrinfo codes are told from errno values by their sign");

// Rows are searched linearly, not indexed, so their order matters only for duplicate native
// values, where the first row wins.
constexpr WinsockRow kWinsockRows[] = {
    {10004, C::UNKNOWN, EINTR, "WSAEINTR: A blocking operation was interrupted before it completed."},
    {10009, C::UNKNOWN, EBADF, "WSAEBADF: The file handle supplied is not valid."},
    {10013, C::UNKNOWN, EACCES, "WSAEACCES: The socket's access permissions forbid the attempted operation."},
    {10014, C::UNKNOWN, EFAULT, "WSAEFAULT: A pointer argument of the call refers to an invalid address."},
    {10022, C::INVALID, EINVAL, "WSAEINVAL: An invalid argument was supplied."},
    {10024, C::UNKNOWN, EMFILE, "WSAEMFILE: Too many sockets are open."},
    {10035, C::WOULD_BLOCK, EAGAIN, "WSAEWOULDBLOCK: A non-blocking socket operation could not be completed immediately."},
    {10036, C::INVALID, EINPROGRESS, "WSAEINPROGRESS: A blocking operation is currently executing."},
    {10037, C::INVALID, EALREADY, "WSAEALREADY: An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10038, C::UNKNOWN, ENOTSOCK, "WSAENOTSOCK: The operation was attempted on something that is not a socket."},
    {10039, C::INVALID, EDESTADDRREQ, "WSAEDESTADDRREQ: A required address was omitted from an operation on a socket."},
    {10040, C::MESSAGE_SIZE, EMSGSIZE, "WSAEMSGSIZE: A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10041, C::UNKNOWN, EPROTOTYPE, "WSAEPROTOTYPE: The protocol does not support the semantics of the requested socket type."},
    {10042, C::UNKNOWN, ENOPROTOOPT, "WSAENOPROTOOPT: The option or level is unknown, invalid or not supported."},
    {10043, C::UNKNOWN, EPROTONOSUPPORT, "WSAEPROTONOSUPPORT: The requested protocol is not configured or not implemented."},
    {10044, C::UNKNOWN, ESOCKTNOSUPPORT, "WSAESOCKTNOSUPPORT: The socket type is not supported in this address family."},
    {10045, C::UNKNOWN, EOPNOTSUPP, "WSAEOPNOTSUPP: The operation is not supported for this kind of object."},
    {10046, C::UNKNOWN, EPFNOSUPPORT, "WSAEPFNOSUPPORT: The protocol family is not configured or not implemented."},
    {10047, C::UNKNOWN, EAFNOSUPPORT, "WSAEAFNOSUPPORT: The address does not belong to a family the protocol supports."},
    {10048, C::ADDRESS, EADDRINUSE, "WSAEADDRINUSE: Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, C::ADDRESS, EADDRNOTAVAIL, "WSAEADDRNOTAVAIL: The requested address is not valid in its context."},
    {10050, C::UNREACHABLE, ENETDOWN, "WSAENETDOWN: A socket operation encountered a dead network."},
    {10051, C::UNREACHABLE, ENETUNREACH, "WSAENETUNREACH: A socket operation was attempted to an unreachable network."},
    {10052, C::UNREACHABLE, ENETRESET, "WSAENETRESET: The connection has been broken due to keep-alive activity detecting a failure while the operation was in progress."},
    {10053, C::CONNECTION_CLOSED, ECONNABORTED, "WSAECONNABORTED: An established connection was aborted by the software in your host machine."},
    {10054, C::CONNECTION_CLOSED, ECONNRESET, "WSAECONNRESET: An existing connection was forcibly closed by the remote host."},
    {10055, C::UNKNOWN, ENOBUFS, "WSAENOBUFS: No buffer space was available, or a queue was full, for the socket operation."},
    {10056, C::INVALID, EISCONN, "WSAEISCONN: A connect request was made on an already connected socket."},
    {10057, C::INVALID, ENOTCONN, "WSAENOTCONN: A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied."},
    // ESHUTDOWN's system text speaks of sending only; this one fits both
    // directions.
    {10058, C::SHUTDOWN, 0, "WSAESHUTDOWN: A request to send or receive data was disallowed because the socket had already been shut down in that direction with a previous shutdown call."},
    {10059, C::UNKNOWN, ETOOMANYREFS, "WSAETOOMANYREFS: There are too many references to a kernel object."},
    {10060, C::TIMED_OUT, ETIMEDOUT, "WSAETIMEDOUT: A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond."},
    {10061, C::CONNECTION_CLOSED, ECONNREFUSED, "WSAECONNREFUSED: No connection could be made because the target machine actively refused it."},
    {10062, C::UNKNOWN, ELOOP, "WSAELOOP: A name could not be translated because of too many levels of links."},
    {10063, C::UNKNOWN, ENAMETOOLONG, "WSAENAMETOOLONG: A name or a part of a name is too long."},
    {10064, C::UNREACHABLE, EHOSTDOWN, "WSAEHOSTDOWN: A socket operation failed because the destination host was down."},
    {10065, C::UNREACHABLE, EHOSTUNREACH, "WSAEHOSTUNREACH: A socket operation was attempted to an unreachable host."},
    {10066, C::UNKNOWN, ENOTEMPTY, "WSAENOTEMPTY: A directory that is not empty cannot be removed."},
    {10067, C::UNKNOWN, 0, "WSAEPROCLIM: Too many processes are using the sockets implementation at once."},
    {10068, C::UNKNOWN, EUSERS, "WSAEUSERS: The user quota has been exhausted."},
    {10069, C::UNKNOWN, EDQUOT, "WSAEDQUOT: The disk quota has been exhausted."},
    {10070, C::UNKNOWN, ESTALE, "WSAESTALE: The file handle no longer refers to an available object."},
    {10071, C::UNKNOWN, EREMOTE, "WSAEREMOTE: The object is not available locally."},
    {10091, C::UNKNOWN, 0, "WSASYSNOTREADY: WSAStartup cannot function at this time because the underlying system it uses to provide network services is currently unavailable."},
    {10092, C::UNKNOWN, 0, "WSAVERNOTSUPPORTED: The Windows Sockets version requested is not supported."},
    {10093, C::UNKNOWN, 0, "WSANOTINITIALISED: Either the application has not called WSAStartup, or WSAStartup failed."},
    {10101, C::UNKNOWN, 0, "WSAEDISCON: The remote side has begun a graceful shutdown."},
    {10102, C::UNKNOWN, 0, "WSAENOMORE: The lookup has no more results."},
    {10103, C::UNKNOWN, ECANCELED, "WSAECANCELLED: The call was cancelled while it was in progress."},
    {10104, C::UNKNOWN, 0, "WSAEINVALIDPROCTABLE: The service provider's table of procedures is invalid."},
    {10105, C::UNKNOWN, 0, "WSAEINVALIDPROVIDER: The requested service provider is invalid."},
    {10106, C::UNKNOWN, 0, "WSAEPROVIDERFAILEDINIT: The requested service provider could not be loaded or initialised."},
    {10107, C::UNKNOWN, 0, "WSASYSCALLFAILURE: A system call that should never fail has failed."},
    {10108, C::UNKNOWN, 0, "WSASERVICE_NOT_FOUND: The service is not known in the given name space."},
    {10109, C::UNKNOWN, EAI_SERVICE, "WSATYPE_NOT_FOUND: The requested class or service type was not found."},
    {10110, C::UNKNOWN, 0, "WSA_E_NO_MORE: No more results can be returned."},
    {10111, C::UNKNOWN, 0, "WSA_E_CANCELLED: The lookup was cancelled while it was still being processed."},
    {10112, C::UNKNOWN, 0, "WSAEREFUSED: The database query was refused."},
    {11001, C::ADDRESS, EAI_NONAME, "WSAHOST_NOT_FOUND: No such host is known."},
    {11002, C::UNREACHABLE, EAI_AGAIN, "WSATRY_AGAIN: This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server."},
    {11003, C::UNREACHABLE, EAI_FAIL, "WSANO_RECOVERY: A non-recoverable error occurred during a database lookup."},
    {11004, C::ADDRESS, EAI_NODATA, "WSANO_DATA: The requested name is valid, but no data of the requested type was found."},
    {11005, C::UNKNOWN, 0, "WSA_QOS_RECEIVERS: At least one QoS reservation has arrived."},
    {11006, C::UNKNOWN, 0, "WSA_QOS_SENDERS: At least one QoS path has arrived."},
    {11007, C::UNKNOWN, 0, "WSA_QOS_NO_SENDERS: There are no QoS senders."},
    {11008, C::UNKNOWN, 0, "WSA_QOS_NO_RECEIVERS: There are no QoS receivers."},
    {11009, C::UNKNOWN, 0, "WSA_QOS_REQUEST_CONFIRMED: The QoS reservation request has been confirmed."},
    {11010, C::UNKNOWN, 0, "WSA_QOS_ADMISSION_FAILURE: The QoS request failed for lack of resources."},
    {11011, C::UNKNOWN, 0, "WSA_QOS_POLICY_FAILURE: The QoS policy does not allow the requested resources."},
    {11012, C::UNKNOWN, 0, "WSA_QOS_BAD_STYLE: The QoS reservation style is unknown or conflicting."},
    {11013, C::UNKNOWN, 0, "WSA_QOS_BAD_OBJECT: A QoS filter description or provider buffer is faulty."},
    {11014, C::UNKNOWN, 0, "WSA_QOS_TRAFFIC_CTRL_ERROR: The traffic control components reported an error."},
    {11015, C::UNKNOWN, 0, "WSA_QOS_GENERIC_ERROR: A general QoS error occurred."},
    {11016, C::UNKNOWN, 0, "WSA_QOS_ESERVICETYPE: The QoS flow description holds an unknown service type."},
    {11017, C::UNKNOWN, 0, "WSA_QOS_EFLOWSPEC: The QoS flow description is invalid or inconsistent."},
    {11018, C::UNKNOWN, 0, "WSA_QOS_EPROVSPECBUF: The QoS provider-specific buffer is invalid."},
    {11019, C::UNKNOWN, 0, "WSA_QOS_EFILTERSTYLE: The QoS filter style is invalid."},
    {11020, C::UNKNOWN, 0, "WSA_QOS_EFILTERTYPE: The QoS filter type is invalid."},
    {11021, C::UNKNOWN, 0, "WSA_QOS_EFILTERCOUNT: The number of QoS filter descriptions is wrong."},
    {11022, C::UNKNOWN, 0, "WSA_QOS_EOBJLENGTH: A QoS object has an invalid length."},
    {11023, C::UNKNOWN, 0, "WSA_QOS_EFLOWCOUNT: The number of QoS flow descriptors is wrong."},
    {11024, C::UNKNOWN, 0, "WSA_QOS_EUNKOWNPSOBJ: The QoS provider-specific buffer holds an unknown object."},
    {11025, C::UNKNOWN, 0, "WSA_QOS_EPOLICYOBJ: The QoS provider-specific buffer holds an invalid policy object."},
    {11026, C::UNKNOWN, 0, "WSA_QOS_EFLOWDESC: The QoS flow descriptor list holds an invalid descriptor."},
    {11027, C::UNKNOWN, 0, "WSA_QOS_EPSFLOWSPEC: The QoS provider-specific buffer holds an invalid flow description."},
    {11028, C::UNKNOWN, 0, "WSA_QOS_EPSFILTERSPEC: The QoS provider-specific buffer holds an invalid filter description."},
    {11029, C::UNKNOWN, 0, "WSA_QOS_ESDMODEOBJ: The QoS provider-specific buffer holds an invalid discard mode object."},
    {11030, C::UNKNOWN, 0, "WSA_QOS_ESHAPERATEOBJ: The QoS provider-specific buffer holds an invalid shaping rate object."},
    {11031, C::UNKNOWN, 0, "WSA_QOS_RESERVED_PETYPE: The QoS provider-specific buffer holds a reserved policy element."},
    {11032, C::UNKNOWN, 0, "WSA_SECURE_HOST_NOT_FOUND: No such host is known securely."},
    {11033, C::UNKNOWN, 0, "WSA_IPSEC_NAME_POLICY_ERROR: The name-based IPsec policy could not be added."},
};
// Pins the row count so that an accidentally added or dropped row fails the build; update the
// count with any deliberate change.
static_assert(std::size(kWinsockRows) == 91);

// Native failures that share a row with another (or have none of their own).
struct NativeAlias {
  // A native errno value, or a negative getaddrinfo code, to be looked up.
  int native;
  // The Winsock number it maps to. It should exist in kWinsockRows, otherwise SocketErrorCode
  // yields UNKNOWN and the text falls back to the unknown-number form.
  int number;
};

// Consulted only after kWinsockRows. An alias whose value equals some row's native (EWOULDBLOCK
// and EAGAIN on Linux) is shadowed by that row and gives the same number anyway.
constexpr NativeAlias kNativeAliases[] = {
    {EWOULDBLOCK, 10035},  // the same value as EAGAIN on Linux
    {ENOTSUP, 10045},      // the same value as EOPNOTSUPP on Linux
    {ENFILE, 10024},
    {ENOMEM, 10055},
    {ESHUTDOWN, 10058},
    // A send on a connection that the peer has reset. The socket code tells
    // a send after a local shutdown apart itself (10058).
    {EPIPE, 10054},
    {EAI_ADDRFAMILY, 11004},
    {EAI_BADFLAGS, 10022},
    {EAI_FAMILY, 10047},
    {EAI_SOCKTYPE, 10044},
    {EAI_MEMORY, 10055},
    {EAI_OVERFLOW, 10022},
};

// Returns null for any number outside the table, including 0 and every negative number.
const WinsockRow* FindRow(int number) {
  for (const WinsockRow& row : kWinsockRows) {
    if (row.number == number) return &row;
  }
  return nullptr;
}

int WinsockNumberOfNative(int native) {
  // 0 is not a failure, and the rows use 0 for "no native counterpart"; returning here keeps those
  // rows from ever matching.
  if (native == 0) return 0;
  for (const WinsockRow& row : kWinsockRows) {
    // For example, ECONNRESET matches the 10054 row directly, while EPIPE finds no row and falls
    // through to its alias, also 10054.
    if (row.native == native) return row.number;
  }
  for (const NativeAlias& alias : kNativeAliases) {
    if (alias.native == native) return alias.number;
  }
  // 0 has no row, so callers turn it into UNKNOWN and "unknown error (0)".
  return 0;
}

// strerror_r comes in two shapes; both end up here.
[[maybe_unused]] const char* StrerrorResult(int result, const char* buffer) {
  // The XSI form returns 0 on success after filling buffer; any non-zero result is treated as
  // having no text.
  return result == 0 ? buffer : nullptr;
}
// The GNU form returns the text pointer, which need not point into buffer, so the returned pointer
// is used and buffer is ignored.
[[maybe_unused]] const char* StrerrorResult(const char* result, const char*) { return result; }

usl::string SystemText(int native) {
  // Negative values are getaddrinfo codes, whose text comes from gai_strerror without a buffer.
  if (native < 0) return usl::string(gai_strerror(native));
  // Zero-filled, so a strerror_r that writes nothing leaves an empty string, which the check below
  // replaces with the table text.
  char buffer[256] = {};
  const char* text = StrerrorResult(strerror_r(native, buffer, sizeof buffer), buffer);
  // The fallback is the table text of the matching Winsock number. A native value with no row or
  // alias maps to 0 and so gets "unknown error (0)".
  if (text == nullptr || text[0] == '\0') return WinsockErrorText(WinsockNumberOfNative(native));
  return usl::string(text);
}

}  // namespace

ErrorCode SocketErrorCode(int winsock_error) {
  // An unknown number, such as 0 from an untranslated native error, yields UNKNOWN rather than
  // failing.
  const WinsockRow* row = FindRow(winsock_error);
  return row != nullptr ? row->code : ErrorCode::UNKNOWN;
}

usl::string WinsockErrorText(int winsock_error) {
  if (const WinsockRow* row = FindRow(winsock_error)) return usl::string(row->text);
  // Sixteen bytes hold any int in decimal with its sign and terminator, so length is the whole
  // digit count; for example, 12345 gives "unknown error (12345)".
  char digits[16];
  const int length = std::snprintf(digits, sizeof digits, "%d", winsock_error);
  usl::string text("unknown error (");
  text.append(digits, static_cast<std::size_t>(length)).append(")");
  return text;
}

int WinsockErrorFromNative(int native_error) { return WinsockNumberOfNative(native_error); }

NetError MakeSocketError(int winsock_error) {
  const WinsockRow* row = FindRow(winsock_error);
  // A number outside the table keeps UNKNOWN and the "unknown error (N)" text.
  if (row == nullptr) return NetError(ErrorCode::UNKNOWN, WinsockErrorText(winsock_error));
  // A row without a native counterpart uses its fixed text; for example, 10058 gives SHUTDOWN with
  // the sentence covering both directions.
  if (row->native == 0) return NetError(row->code, usl::string(row->text));
  // Otherwise the message is the system's text for the row's native failure; for example, 10061
  // gives CONNECTION_CLOSED with the text of ECONNREFUSED.
  return NetError(row->code, SystemText(row->native));
}

NetError MakeNativeSocketError(int native_error) {
  // The code goes through the Winsock number, so an errno without a row or alias gets UNKNOWN, yet
  // its message is still the system's own text for that errno.
  return NetError(SocketErrorCode(WinsockNumberOfNative(native_error)), SystemText(native_error));
}

// errno is read when this runs, so any call made between the failing call and this one can replace
// the value reported.
NetError LastSocketError() { return MakeNativeSocketError(errno); }

NetError MakeAddressInfoError(int eai_error, int native_error) {
  // EAI_SYSTEM carries its real cause in errno, so it is reported exactly like a native socket
  // error.
  if (eai_error == EAI_SYSTEM) return MakeNativeSocketError(native_error);
  // Other getaddrinfo codes are negative and go through the same tables: EAI_NONAME gives 11001
  // and ADDRESS, EAI_AGAIN gives 11002 and UNREACHABLE. The message comes from gai_strerror.
  return NetError(SocketErrorCode(WinsockNumberOfNative(eai_error)), SystemText(eai_error));
}

}  // namespace netcore

namespace {

// Indexed by the numeric value of shunt::ErrorCode, so the order must match the enum's values 0 to
// 6.
constexpr std::string_view kErrorCodeNames[] = {
    "INVALID_ARGUMENT", "LOCAL_SHUTDOWN", "PAYLOAD", "REMOTE_SHUTDOWN",
    "RESOLUTION",       "TIMEOUT",        "TRANSPORT",
};

}  // namespace

std::string_view ErrorCodeName(ErrorCode code) noexcept {
  // A value outside 0 to 6, reachable only through a cast, gives "UNKNOWN" instead of reading past
  // the array.
  const auto index = static_cast<std::size_t>(code);
  return index < std::size(kErrorCodeNames) ? kErrorCodeNames[index] : "UNKNOWN";
}

namespace transport {

// Each of these builds a new TransportError with a fixed code and message on every call.
TransportError InvalidMultiplexLevelError() {
  return TransportError(ErrorCode::INVALID_ARGUMENT, "invalid multiplex level");
}
TransportError MessageTooLargeError() {
  return TransportError(ErrorCode::PAYLOAD, "message too large");
}
TransportError AlreadyInUseError() {
  return TransportError(ErrorCode::INVALID_ARGUMENT, "transport already in use");
}
TransportError AlreadyListeningError() {
  return TransportError(ErrorCode::INVALID_ARGUMENT, "transport already listening");
}
TransportError NotConnectedError() {
  return TransportError(ErrorCode::INVALID_ARGUMENT, "transport not connected");
}
TransportError NotListeningError() {
  return TransportError(ErrorCode::INVALID_ARGUMENT, "transport not listening");
}
// REMOTE_SHUTDOWN, the same code that ConvertNetcoreErrorCode gives the socket code
// CONNECTION_CLOSED.
TransportError RemotePeerClosedError() {
  return TransportError(ErrorCode::REMOTE_SHUTDOWN, "transport remote peer closed the connection");
}
TransportError RemotePeerTimedOutError() {
  return TransportError(ErrorCode::TRANSPORT, "transport remote peer timed out");
}
// LOCAL_SHUTDOWN, the same code that ConvertNetcoreErrorCode gives the socket code SHUTDOWN.
TransportError ShutDownLocallyError() {
  return TransportError(ErrorCode::LOCAL_SHUTDOWN, "transport was shut down locally");
}

}  // namespace transport
}  // namespace shunt
