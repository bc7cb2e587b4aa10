// Run: sh scripts/fuzz.sh protocol_fuzz 300
//
// Parses arbitrary bytes as a runtime-to-worker envelope and renders it as
// JSON text, then does the same for a worker-to-runtime envelope; every text
// must be valid JSON. Renders the ToWorker view twice, since the first
// rendering decodes nested objects in place and merges repeated
// sub-messages, and the second must read that state.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "protocol/messages.h"
#include "schema/pbio_message.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;

void CheckIsJson(const usl::string& text) {
  if (!nlohmann::json::accept(text.begin(), text.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const PbioByteSpan bytes(data, size);
  usl::string text;
  {
    auto owned = CreateOwnedPbioMessage<proto::ToWorker>();
    // A failed parse keeps what was decoded before the fault; render that.
    (void)PbioParseMessage(owned.Root(), bytes);
    CheckIsJson(ToWorkerToJsonString(owned.Root(), text));
    CheckIsJson(ToWorkerToJsonString(owned.Root(), text));
  }
  {
    auto owned = CreateOwnedPbioMessage<proto::FromWorker>();
    (void)PbioParseMessage(owned.Root(), bytes);
    CheckIsJson(FromWorkerToJsonString(owned.Root(), text));
  }
  return 0;
}
