// The test runtime's day script on arbitrary FromWorker bytes, in the day's
// mode and in echo mode: whatever a worker sends, the runtime answers (or
// not) without crashing, and every answer is a ToWorker that parses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/messages.h"
#include "schema/pbio_message.h"
#include "support/test_runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The day, and the benchmarks' echo, which reads an update's key and length
  // itself.
  for (test_runtime::Mode mode : {test_runtime::Mode::kDay, test_runtime::Mode::kEcho}) {
    test_runtime::EntityStore store;
    test_runtime::DayScript script(store, mode);
    bool close = false;
    for (const test_runtime::Bytes& answer : script.OnMessage(std::span(data, size), close)) {
      auto message = CreateOwnedPbioMessage<pbio_temporary::solvenmark::protocol::ToWorker>();
      if (!PbioParseMessage(message.Root(), PbioByteSpan(answer.data(), answer.size()))) {
        std::abort();
      }
    }
  }
  return 0;
}
