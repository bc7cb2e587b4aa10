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
  LossyLink total;
  std::uint64_t seed = 0;
  for (const EndToEndCase& c : kEndToEndCases) {
    if (c.tcp) continue;
    SCOPED_TRACE(c.name);
    LossyLink link{++seed};
    RunEndToEndAndCheckCleanUp(c, &link);
    total.received += link.received;
    total.dropped += link.dropped;
    total.duplicated += link.duplicated;
    total.reordered += link.reordered;
  }
  // Compressed cases need few datagrams; all cases together meet every fault.
  EXPECT_GT(total.dropped, 0u) << "of " << total.received;
  EXPECT_GT(total.duplicated, 0u) << "of " << total.received;
  EXPECT_GT(total.reordered, 0u) << "of " << total.received;
}

}  // namespace
}  // namespace runtime_test
