// Run: sh scripts/fuzz.sh locator_response_fuzz 300
//
// The first byte picks the locator answer that the rest is read as, and the
// connection type of the logins: a deployment list or a queue answer is
// rendered as for its log line; a deployment login or a player login answer
// completes its login into bridge connection details. Renderings must be
// valid JSON, a finished login must hold checked details, and a failed one a
// status code that the logins produce.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "login/locator.h"

namespace {

namespace proto = login::proto;

void CheckJson(const usl::string& text) {
  if (!nlohmann::json::accept(text.begin(), text.end())) std::abort();
}

void CheckLogin(const login::LoginResult<>& result, proto::BridgeConnectionDetails details) {
  if (result) {
    if (details.external_host().empty() || details.internal_host().empty()) std::abort();
    if (static_cast<std::uint32_t>(details.internal_port()) > 65535) std::abort();
    if (static_cast<std::uint32_t>(details.external_port()) > 65535) std::abort();
  } else {
    const std::int32_t code = result.Error().code;
    if (code != 2 && (code < 8 || code > 11)) std::abort();
  }
  usl::string text;
  CheckJson(BridgeConnectionDetailsToJsonString(details, text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint8_t kTypes[] = {0, 1, 2, 3, 4, 9};
  Worker_ConnectionParameters parameters{};
  parameters.network.connection_type = kTypes[(data[0] >> 2) % sizeof kTypes];
  const PbioByteSpan bytes(data + 1, size - 1);
  usl::string text;
  switch (data[0] & 3) {
    case 0: {
      auto response = CreateOwnedPbioMessage<proto::ListDeploymentsForProjectResponse>();
      if (PbioParseMessage(response.Root(), bytes)) {
        CheckJson(ListDeploymentsForProjectResponseToJsonString(response.Root(), text));
      }
      break;
    }
    case 1: {
      auto response = CreateOwnedPbioMessage<proto::QueueForDeploymentResponse>();
      if (PbioParseMessage(response.Root(), bytes)) {
        CheckJson(QueueForDeploymentResponseToJsonString(response.Root(), text));
      }
      break;
    }
    case 2: {
      auto response = CreateOwnedPbioMessage<proto::LoginToDeploymentResponse>();
      auto details = CreateOwnedPbioMessage<proto::BridgeConnectionDetails>();
      if (PbioParseMessage(response.Root(), bytes)) {
        CheckLogin(login::CompleteLocatorLogin(parameters, response.Root().protocol_settings(),
                                               details.Root(), nullptr),
                   details.Root());
      }
      break;
    }
    default: {
      auto response = CreateOwnedPbioMessage<proto::LocateServiceV2LoginResponse>();
      auto details = CreateOwnedPbioMessage<proto::BridgeConnectionDetails>();
      if (PbioParseMessage(response.Root(), bytes)) {
        CheckLogin(login::CompletePlayerLogin(parameters, response.Root(), details.Root(), nullptr),
                   details.Root());
      }
      break;
    }
  }
  return 0;
}
