// A worker-side runtime talking to a server-side runtime over loopback, every
// kind of transport and protocol.

#include <gtest/gtest.h>

#include "end_to_end.h"

namespace runtime_test {
namespace {

TEST(ConnectionManagerRuntimeTest, WorkerRuntimeTalksToServerRuntimeOverLoopback) {
  for (const EndToEndCase& c : kEndToEndCases) {
    SCOPED_TRACE(c.name);
    RunEndToEndAndCheckCleanUp(c, nullptr);
  }
}

}  // namespace
}  // namespace runtime_test
