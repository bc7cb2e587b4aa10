// The test runtime's day script on arbitrary FromWorker bytes: whatever a
// worker sends, the runtime answers (or not) without crashing, and every
// answer is a ToWorker that parses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/messages.h"
#include "schema/pbio_message.h"
#include "support/test_runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test_runtime::EntityStore store;
  test_runtime::DayScript script(store, test_runtime::Mode::kDay);
  bool close = false;
  for (const test_runtime::Bytes& answer : script.OnMessage(std::span(data, size), close)) {
    auto message = CreateOwnedPbioMessage<pbio_temporary::solvenmark::protocol::ToWorker>();
    if (!PbioParseMessage(message.Root(), PbioByteSpan(answer.data(), answer.size()))) std::abort();
  }
  return 0;
}
