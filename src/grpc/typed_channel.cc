/*
 * Builds login errors out of gRPC statuses and runs the typed call's send, receive and finish
 * steps. GrpcErrorMessage names the code with StatusCodeName and maps it through kConnectionStatus
 * to a connection status. Unary chains SendMessage, ReceiveMessage and Finish in that order, so
 * Finish runs on every path.
 */
#include "grpc/typed_channel.h"

#include <iterator>

namespace ngrpc {

namespace {

// The message of the DEADLINE_EXCEEDED status that Finish returns for a call started after its
// deadline.
constexpr std::string_view kClientTimeoutExpired = "client timeout expired";

// The connection status of each gRPC status code 0..16 (names from
// StatusCodeName).
constexpr std::int32_t kConnectionStatus[] = {
    1,  // OK
    6,  // CANCELLED
    2,  // UNKNOWN
    7,  // INVALID_ARGUMENT
    5,  // DEADLINE_EXCEEDED
    7,  // NOT_FOUND
    7,  // ALREADY_EXISTS
    7,  // PERMISSION_DENIED
    2,  // RESOURCE_EXHAUSTED
    7,  // FAILED_PRECONDITION
    7,  // ABORTED
    7,  // OUT_OF_RANGE
    7,  // UNIMPLEMENTED
    2,  // INTERNAL
    4,  // UNAVAILABLE
    7,  // DATA_LOSS
    7,  // UNAUTHENTICATED
};

}  // namespace

const char* GrpcStatusName(std::int32_t code) noexcept { return StatusCodeName(code); }

std::int32_t GrpcStatusToConnectionStatusCode(std::int32_t code) noexcept {
  // Negative transport codes and 100 fall outside the table; for example UNAVAILABLE (14) maps to
  // 4, but TRANSPORT_TIMED_OUT (-4) maps to 2.
  if (code >= 0 && code < static_cast<std::int32_t>(std::size(kConnectionStatus)))
    return kConnectionStatus[code];
  return 2;  // the client's own errors and unknown codes
}

LoginError GrpcErrorMessage(const Status& status) {
  usl::string message("gRPC error ");
  message.append(GrpcStatusName(status.code)).append(": ").append(status.message);
  return LoginError(GrpcStatusToConnectionStatusCode(status.code), std::move(message));
}

LoginError GrpcErrorMessage(const Error& error) {
  // A transport code such as -3 gets the name "(UNKNOWN NGRPC STATUS CODE)" and connection status
  // 2.
  return GrpcErrorMessage(Status{static_cast<std::int32_t>(error.code), error.message});
}

Result<bool> TypedCall::SendMessage(PbioMessage request) {
  if (deadline_passed_) return false;
  Result<PbioByteVector> bytes = PbioSerializeMessage(request);
  if (!bytes) return std::move(bytes).Error();
  const PbioByteVector& encoded = bytes.Value();
  return call_.Send(encoded.data(), static_cast<std::uint32_t>(encoded.size()));
}

Result<bool> TypedCall::ReceiveMessage(PbioMessage response) {
  ByteVector body;
  // With the deadline passed, Receive is not called and the body stays empty, so the response is
  // still cleared and parsed from zero bytes.
  const bool received = !deadline_passed_ && call_.Receive(body);
  PbioClearMessage(response);
  const PbioCheckedByteSpan copy =
      PbioCopyBytesToArenaChecked(response, PbioByteSpan(body.data(), body.size()));
  if (Result<> parsed = PbioParseMessage(response, copy); !parsed) {
    return parsed.ErrorWithContext("failed to parse response");
  }
  return received;
}

Status TypedCall::Finish() {
  if (deadline_passed_) {
    return Status{static_cast<std::int32_t>(ErrorCode::DEADLINE_EXCEEDED),
                  usl::string(kClientTimeoutExpired)};
  }
  return call_.Finish();
}

Status TypedCall::Unary(PbioMessage request, PbioMessage response) {
  const std::int32_t internal = static_cast<std::int32_t>(ErrorCode::INTERNAL);
  Result<bool> sent = SendMessage(request);
  if (!sent) return Status{internal, std::move(sent).Error().message};
  // A refused send skips the receive; Finish supplies the reason.
  if (!sent.Value()) return Finish();
  Result<bool> received = ReceiveMessage(response);
  // Finish runs even after a parse failure; that failure is reported only when the service
  // answered OK.
  Status status = Finish();
  if (status.code == 0 && !received) return Status{internal, std::move(received).Error().message};
  return status;
}

}  // namespace ngrpc
