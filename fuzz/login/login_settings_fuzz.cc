// Run: sh scripts/fuzz.sh login_settings_fuzz 300
//
// The first byte picks the connection type, the rest is a protocol settings
// message from a login service: it is parsed and checked into bridge
// connection details, which are then rendered (also after a failed check,
// when they hold what was parsed); the rendering must be valid JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "login/receptionist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint8_t kTypes[] = {0, 1, 2, 3, 4, 9};
  Worker_ConnectionParameters parameters{};
  parameters.network.connection_type = kTypes[data[0] % sizeof kTypes];
  auto details = CreateOwnedPbioMessage<login::proto::BridgeConnectionDetails>();
  const Result<> parsed = login::ParseProtocolSettings(parameters, {data + 1, size - 1}, details.Root());
  if (parsed) {
    if (details.Root().external_host().empty() || details.Root().internal_host().empty()) std::abort();
  }
  usl::string text;
  BridgeConnectionDetailsToJsonString(details.Root(), text);
  if (!nlohmann::json::accept(text.begin(), text.end())) std::abort();
  return 0;
}
