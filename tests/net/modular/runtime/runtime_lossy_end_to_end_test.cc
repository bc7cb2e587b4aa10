// A worker-side runtime talking to a server-side runtime over datagrams
// through a lossy UDP relay.

#include <gtest/gtest.h>

#include <cstdint>

#include "end_to_end.h"

namespace runtime_test {
namespace {

// The datagram cases again with 5% of the datagrams lost, 5% doubled and 5%
// reordered on the way: the same messages arrive, in the same order.
TEST(ConnectionManagerRuntimeTest, DatagramCasesGiveTheSameResultsOverALossyLink) {
  std::uint64_t received = 0;
  std::uint64_t dropped = 0;
  std::uint64_t seed = 0;
  for (const EndToEndCase& c : kEndToEndCases) {
    if (c.tcp) continue;
    SCOPED_TRACE(c.name);
    LossyLink link{++seed};
    RunEndToEndAndCheckCleanUp(c, &link);
    received += link.received;
    dropped += link.dropped;
  }
  // Compressed cases need few datagrams; all cases together meet losses.
  EXPECT_GT(dropped, 0u) << "of " << received;
}

}  // namespace
}  // namespace runtime_test
