/*
 * Pins the error translation tables of the socket layer. It checks Winsock numbers, errno values
 * and getaddrinfo codes against the netcore ErrorCode each maps to, and the fixed Winsock message
 * texts with their unknown-number fallback. It also checks the names of the seven shunt::ErrorCode
 * values, the conversion from netcore codes to shunt codes, and the code and text of each
 * transport error. Every table-driven loop streams its input into the failure message, so a
 * failing row names itself.
 */
#include "net/core/error_codes.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <string>

namespace {

using shunt::netcore::ErrorCode;
using shunt::netcore::MakeAddressInfoError;
using shunt::netcore::MakeNativeSocketError;
using shunt::netcore::MakeSocketError;
using shunt::netcore::WinsockErrorText;

// One row of the Winsock-number table: the input number and the code MakeSocketError must choose
// for it.
struct NumberCase {
  int number;
  ErrorCode code;
};

TEST(MakeSocketError, ChoosesTheCodeByTheWinsockNumber) {
  // 12345, 0 and -1 lie outside the table and give UNKNOWN. 10047 and 10004 have texts of their
  // own yet also map to UNKNOWN, so having a text does not imply a specific code.
  const NumberCase cases[] = {
      {10035, ErrorCode::WOULD_BLOCK},       {10053, ErrorCode::CONNECTION_CLOSED},
      {10054, ErrorCode::CONNECTION_CLOSED}, {10061, ErrorCode::CONNECTION_CLOSED},
      {10048, ErrorCode::ADDRESS},           {10049, ErrorCode::ADDRESS},
      {11001, ErrorCode::ADDRESS},           {11004, ErrorCode::ADDRESS},
      {10040, ErrorCode::MESSAGE_SIZE},      {10050, ErrorCode::UNREACHABLE},
      {10051, ErrorCode::UNREACHABLE},       {10052, ErrorCode::UNREACHABLE},
      {10064, ErrorCode::UNREACHABLE},       {10065, ErrorCode::UNREACHABLE},
      {11002, ErrorCode::UNREACHABLE},       {11003, ErrorCode::UNREACHABLE},
      {10060, ErrorCode::TIMED_OUT},         {10022, ErrorCode::INVALID},
      {10036, ErrorCode::INVALID},           {10037, ErrorCode::INVALID},
      {10039, ErrorCode::INVALID},           {10056, ErrorCode::INVALID},
      {10057, ErrorCode::INVALID},           {10058, ErrorCode::SHUTDOWN},
      {10047, ErrorCode::UNKNOWN},           {10004, ErrorCode::UNKNOWN},
      {12345, ErrorCode::UNKNOWN},           {0, ErrorCode::UNKNOWN},
      {-1, ErrorCode::UNKNOWN},
  };
  for (const NumberCase& c : cases) {
    const auto error = MakeSocketError(c.number);
    EXPECT_EQ(error.code, c.code) << c.number;
    // Every row, unknown numbers included, must still come with a non-empty message.
    EXPECT_FALSE(error.message.empty()) << c.number;
  }
}

TEST(MakeSocketError, NumberOutsideTheTableGivesTheUnknownText) {
  // The fallback text embeds the number in decimal with its sign, so -7 renders as "(-7)".
  EXPECT_EQ(MakeSocketError(12345).message, "unknown error (12345)");
  EXPECT_EQ(MakeSocketError(-7).message, "unknown error (-7)");
  // WinsockErrorText gives the same fallback as the message built by MakeSocketError.
  EXPECT_EQ(WinsockErrorText(12345), "unknown error (12345)");
}

TEST(MakeSocketError, ShutdownUsesTheFixedTextForBothDirections) {
  EXPECT_EQ(MakeSocketError(10058).message,
            "WSAESHUTDOWN: A request to send or receive data was disallowed because the socket "
            "had already been shut down in that direction with a previous shutdown call.");
}

TEST(WinsockErrorText, GivesTheFixedTexts) {
  const std::pair<int, const char*> cases[] = {
      {10022, "WSAEINVAL: An invalid argument was supplied."},
      {10035,
       "WSAEWOULDBLOCK: A non-blocking socket operation could not be completed immediately."},
      {10040,
       "WSAEMSGSIZE: A message sent on a datagram socket was larger than the internal message "
       "buffer or some other network limit, or the buffer used to receive a datagram into was "
       "smaller than the datagram itself."},
      {10054, "WSAECONNRESET: An existing connection was forcibly closed by the remote host."},
      {10061,
       "WSAECONNREFUSED: No connection could be made because the target machine actively "
       "refused it."},
      {10093,
       "WSANOTINITIALISED: Either the application has not called WSAStartup, or WSAStartup "
       "failed."},
      {11001, "WSAHOST_NOT_FOUND: No such host is known."},
      {11004,
       "WSANO_DATA: The requested name is valid, but no data of the requested type was found."},
  };
  // Each text is compared in full, so a change to any word of a row breaks this check.
  for (const auto& [number, text] : cases) EXPECT_EQ(WinsockErrorText(number), text) << number;
}

TEST(WinsockErrorText, EveryRowStartsWithItsSymbolicName) {
  const std::pair<int, const char*> cases[] = {
      {10004, "WSAEINTR: "},           {10047, "WSAEAFNOSUPPORT: "},
      {10109, "WSATYPE_NOT_FOUND: "},  {11024, "WSA_QOS_EUNKOWNPSOBJ: "},
      {11033, "WSA_IPSEC_NAME_POLICY_ERROR: "},
  };
  for (const auto& [number, prefix] : cases) {
    const auto text = WinsockErrorText(number);
    // rfind with position 0 can only match at the start, so it returns 0 exactly when the text
    // begins with the prefix.
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    // The text must be at least two characters longer than the prefix, so some description follows
    // the symbolic name.
    EXPECT_GT(text.size(), std::string(prefix).size() + 1);
  }
}

TEST(MakeNativeSocketError, MapsErrnoOntoTheWinsockCodes) {
  // EAGAIN and EWOULDBLOCK may have the same value on some systems, and either way both must give
  // WOULD_BLOCK.
  const std::pair<int, ErrorCode> cases[] = {
      {EAGAIN, ErrorCode::WOULD_BLOCK},         {EWOULDBLOCK, ErrorCode::WOULD_BLOCK},
      {ECONNREFUSED, ErrorCode::CONNECTION_CLOSED}, {ECONNRESET, ErrorCode::CONNECTION_CLOSED},
      {ECONNABORTED, ErrorCode::CONNECTION_CLOSED}, {EPIPE, ErrorCode::CONNECTION_CLOSED},
      {EADDRINUSE, ErrorCode::ADDRESS},         {EADDRNOTAVAIL, ErrorCode::ADDRESS},
      {EMSGSIZE, ErrorCode::MESSAGE_SIZE},      {ENETUNREACH, ErrorCode::UNREACHABLE},
      {EHOSTUNREACH, ErrorCode::UNREACHABLE},   {ETIMEDOUT, ErrorCode::TIMED_OUT},
      {EINVAL, ErrorCode::INVALID},             {EISCONN, ErrorCode::INVALID},
      {ENOTCONN, ErrorCode::INVALID},           {ESHUTDOWN, ErrorCode::SHUTDOWN},
      {EMFILE, ErrorCode::UNKNOWN},             {EAFNOSUPPORT, ErrorCode::UNKNOWN},
      {9999, ErrorCode::UNKNOWN},
  };
  for (const auto& [native, code] : cases) {
    const auto error = MakeNativeSocketError(native);
    EXPECT_EQ(error.code, code) << native;
    EXPECT_FALSE(error.message.empty()) << native;
  }
}

TEST(MakeAddressInfoError, MapsResolverCodesOntoTheWinsockCodes) {
  const std::pair<int, ErrorCode> cases[] = {
      {EAI_NONAME, ErrorCode::ADDRESS},     {EAI_NODATA, ErrorCode::ADDRESS},
      {EAI_AGAIN, ErrorCode::UNREACHABLE},  {EAI_FAIL, ErrorCode::UNREACHABLE},
      {EAI_BADFLAGS, ErrorCode::INVALID},   {EAI_FAMILY, ErrorCode::UNKNOWN},
      {EAI_SERVICE, ErrorCode::UNKNOWN},    {EAI_MEMORY, ErrorCode::UNKNOWN},
  };
  for (const auto& [eai, code] : cases) {
    // The second argument is the errno value, and it only matters for EAI_SYSTEM, so 0 is passed
    // for the other codes.
    const auto error = MakeAddressInfoError(eai, 0);
    EXPECT_EQ(error.code, code) << eai;
    EXPECT_FALSE(error.message.empty()) << eai;
  }
  // A system failure of the lookup is reported as its errno.
  EXPECT_EQ(MakeAddressInfoError(EAI_SYSTEM, ECONNREFUSED).code, ErrorCode::CONNECTION_CLOSED);
}

TEST(ErrorCodeName, NamesTheSevenCodesAndNothingElse) {
  using shunt::ErrorCodeName;
  // names[i] must be the name of the enum value i, so the order follows the numeric values 0
  // through 6.
  const char* names[] = {"INVALID_ARGUMENT", "LOCAL_SHUTDOWN", "PAYLOAD", "REMOTE_SHUTDOWN",
                         "RESOLUTION",       "TIMEOUT",        "TRANSPORT"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(ErrorCodeName(static_cast<shunt::ErrorCode>(i)), names[i]);
  // Values past the seven named ones, such as 7 and 255, give "UNKNOWN".
  EXPECT_EQ(ErrorCodeName(static_cast<shunt::ErrorCode>(7)), "UNKNOWN");
  EXPECT_EQ(ErrorCodeName(static_cast<shunt::ErrorCode>(255)), "UNKNOWN");
}

TEST(ConvertNetcoreErrorCode, MapsEverySocketCode) {
  using shunt::ConvertNetcoreErrorCode;
  using T = shunt::ErrorCode;
  // Several netcore codes collapse into one shunt code: ADDRESS, UNREACHABLE, UNKNOWN and
  // CONNECT_FAILED all become TRANSPORT, and WOULD_BLOCK and INVALID both become INVALID_ARGUMENT.
  const std::pair<ErrorCode, T> cases[] = {
      {ErrorCode::WOULD_BLOCK, T::INVALID_ARGUMENT},
      {ErrorCode::CONNECTION_CLOSED, T::REMOTE_SHUTDOWN},
      {ErrorCode::ADDRESS, T::TRANSPORT},
      {ErrorCode::MESSAGE_SIZE, T::PAYLOAD},
      {ErrorCode::UNREACHABLE, T::TRANSPORT},
      {ErrorCode::TIMED_OUT, T::TIMEOUT},
      {ErrorCode::INVALID, T::INVALID_ARGUMENT},
      {ErrorCode::UNKNOWN, T::TRANSPORT},
      {ErrorCode::CONNECT_FAILED, T::TRANSPORT},
      {ErrorCode::SHUTDOWN, T::LOCAL_SHUTDOWN},
  };
  for (const auto& [from, to] : cases) EXPECT_EQ(ConvertNetcoreErrorCode(from), to);
}

TEST(TransportErrors, CarryTheirCodesAndTexts) {
  using namespace shunt::transport;
  using T = shunt::ErrorCode;
  // RemotePeerTimedOutError carries TRANSPORT, not TIMEOUT, and this table pins that.
  const std::tuple<shunt::TransportError, T, const char*> cases[] = {
      {InvalidMultiplexLevelError(), T::INVALID_ARGUMENT, "invalid multiplex level"},
      {MessageTooLargeError(), T::PAYLOAD, "message too large"},
      {AlreadyInUseError(), T::INVALID_ARGUMENT, "transport already in use"},
      {AlreadyListeningError(), T::INVALID_ARGUMENT, "transport already listening"},
      {NotConnectedError(), T::INVALID_ARGUMENT, "transport not connected"},
      {NotListeningError(), T::INVALID_ARGUMENT, "transport not listening"},
      {RemotePeerClosedError(), T::REMOTE_SHUTDOWN, "transport remote peer closed the connection"},
      {RemotePeerTimedOutError(), T::TRANSPORT, "transport remote peer timed out"},
      {ShutDownLocallyError(), T::LOCAL_SHUTDOWN, "transport was shut down locally"},
  };
  for (const auto& [error, code, text] : cases) {
    EXPECT_EQ(error.code, code) << text;
    // The expected text doubles as the failure label on the line above, so a mismatch names its
    // row.
    EXPECT_EQ(error.message, text);
  }
}

}  // namespace
