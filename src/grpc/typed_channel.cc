#include "grpc/typed_channel.h"

#include <iterator>

namespace ngrpc {

namespace {

constexpr std::string_view kClientTimeoutExpired = "client timeout expired";

struct StatusRow {
  const char* name;
  std::int32_t connection_status;
};

// Indexed by gRPC status code 0..16.
constexpr StatusRow kStatusRows[] = {
    {"OK", 1},
    {"CANCELLED", 6},
    {"UNKNOWN", 2},
    {"INVALID_ARGUMENT", 7},
    {"DEADLINE_EXCEEDED", 5},
    {"NOT_FOUND", 7},
    {"ALREADY_EXISTS", 7},
    {"PERMISSION_DENIED", 7},
    {"RESOURCE_EXHAUSTED", 2},
    {"FAILED_PRECONDITION", 7},
    {"ABORTED", 7},
    {"OUT_OF_RANGE", 7},
    {"UNIMPLEMENTED", 7},
    {"INTERNAL", 2},
    {"UNAVAILABLE", 4},
    {"DATA_LOSS", 7},
    {"UNAUTHENTICATED", 7},
};

StatusRow LookUp(std::int32_t code) noexcept {
  if (code >= 0 && code < static_cast<std::int32_t>(std::size(kStatusRows))) {
    return kStatusRows[code];
  }
  if (code == static_cast<std::int32_t>(ErrorCode::NGRPC_CLIENT_ERROR)) {
    return {"NGRPC_CLIENT_ERROR", 2};
  }
  return {"(UNKNOWN NGRPC STATUS CODE)", 2};
}

}  // namespace

const char* GrpcStatusName(std::int32_t code) noexcept { return LookUp(code).name; }

std::int32_t GrpcStatusToConnectionStatusCode(std::int32_t code) noexcept {
  return LookUp(code).connection_status;
}

LoginError GrpcErrorMessage(const Status& status) {
  usl::string message("gRPC error ");
  message.append(GrpcStatusName(status.code)).append(": ").append(status.message);
  return LoginError(GrpcStatusToConnectionStatusCode(status.code), std::move(message));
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
  if (!sent.Value()) return Finish();
  Result<bool> received = ReceiveMessage(response);
  Status status = Finish();
  if (status.code == 0 && !received) return Status{internal, std::move(received).Error().message};
  return status;
}

}  // namespace ngrpc
