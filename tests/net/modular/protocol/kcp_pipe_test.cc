// Two KCP control blocks over the seeded lossy datagram pipe, on a fake
// clock: every message arrives once, whole and in order, in both directions,
// whatever the pipe loses, duplicates or reorders. Bounded in simulated time.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/clock.h"
#include "kcp_test_util.h"
#include "support/datagram_pipe.h"
#include "support/fake_clock.h"

namespace kcp_test {
namespace {

using namespace shunt::protocol;

// Both sides use the same conversation id.
constexpr std::uint32_t kConv = 7;
constexpr std::uint32_t kMtu = 1200;
// 1176 payload bytes per segment once the 24-byte header is taken from the MTU.
constexpr std::uint32_t kMss = kMtu - 24;
// Both the update interval given to KcpNoDelay and each fake-clock step.
constexpr std::uint32_t kStepMs = 10;
// 20 simulated minutes, which is 1,200,000 ms.
constexpr std::uint32_t kSimulatedLimitMs = 20 * 60 * 1000;

// One side: its control block, its address and the messages it should get.
struct Side {
  explicit Side(shunt::netcore::Address address_in) : endpoint(kConv, 150), address(address_in) {
    KcpSetMtu(endpoint.kcp, kMtu);
    KcpNoDelay(endpoint.kcp, 1, kStepMs, 2, 1);
    KcpWndSize(endpoint.kcp, 256, 256);
  }

  Endpoint endpoint;
  shunt::netcore::Address address;
  std::vector<std::string> expected;
  std::size_t received = 0;
  // The highest receive-buffer count seen right after an input batch, before messages are drained.
  std::uint32_t most_buffered = 0;
};

// A message unique to its index, of the given size.
std::string Message(std::size_t index, std::size_t size) {
  // The bytes come from a generator seeded with the index. The "index:" tag is then written over
  // the start and cut to fit, so index 12 at size 2 gives "12", and size 0 gives an empty message.
  std::string text(size, '\0');
  std::mt19937 random(static_cast<std::uint32_t>(index));
  for (char& c : text) c = static_cast<char>(random());
  const std::string tag = std::to_string(index) + ":";
  text.replace(0, std::min(tag.size(), size), tag.substr(0, std::min(tag.size(), size)));
  return text;
}

std::vector<std::size_t> MessageSizes(std::uint64_t seed) {
  // The fixed sizes cover empty messages, the edges around one segment, and one message of 127
  // full segments. Forty random sizes below 8 segments follow.
  std::vector<std::size_t> sizes = {0, 1, kMss - 1, kMss, kMss + 1, 127 * kMss, 0};
  std::mt19937_64 random(seed);
  for (int i = 0; i < 40; ++i) sizes.push_back(random() % (8 * kMss));
  return sizes;
}

// Runs both sides until each has every message, or the simulated limit.
// `withhold` may drop a datagram from a to b instead of sending it.
template <class Withhold>
void RunUntilDelivered(DatagramPipe& pipe, FakeClock& clock, Side& a, Side& b, Withhold withhold) {
  // Time moves only through clock.AdvanceMs in the loop below, so each pass is one 10 ms step.
  auto now = [] { return static_cast<std::uint32_t>(SteadyNowMs()); };
  const std::uint32_t start = now();
  KcpUpdate(a.endpoint.kcp, start);
  KcpUpdate(b.endpoint.kcp, start);
  auto receive = [&](Side& side) {
    while (auto datagram = pipe.Receive(side.address)) {
      const std::string bytes(datagram->bytes.begin(), datagram->bytes.end());
      ASSERT_EQ(side.endpoint.Input(bytes), 0);
    }
    side.most_buffered = std::max(side.most_buffered, side.endpoint.kcp->nrcv_buf);
    std::string message;
    while (side.endpoint.Receive(message)) {
      ASSERT_LT(side.received, side.expected.size()) << "more messages than sent";
      ASSERT_EQ(message, side.expected[side.received]) << "message " << side.received;
      ++side.received;
    }
  };
  // Only a→b traffic may be withheld. b's acknowledgements always reach a.
  auto send = [&](Side& from, Side& to, bool may_withhold) {
    for (const std::string& datagram : from.endpoint.TakeOutput()) {
      if (may_withhold && withhold(datagram)) continue;
      pipe.Send(from.address, to.address,
                std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()));
    }
  };
  // Each pass receives, updates both sides, sends their output, then advances time. Output
  // produced by an update reaches the pipe within the same step.
  while (a.received < a.expected.size() || b.received < b.expected.size()) {
    ASSERT_LT(now() - start, kSimulatedLimitMs) << "a got " << a.received << ", b got "
                                                << b.received;
    receive(a);
    receive(b);
    KcpUpdate(a.endpoint.kcp, now());
    KcpUpdate(b.endpoint.kcp, now());
    send(a, b, true);
    send(b, a, false);
    clock.AdvanceMs(kStepMs);
  }
}

// The parameters are the fault rate, applied to all three pipe faults, and the pipe seed.
class KcpOverLossyPipe : public testing::TestWithParam<std::tuple<double, std::uint64_t>> {};

TEST_P(KcpOverLossyPipe, EveryMessageArrivesOnceAndInOrderBothWays) {
  const auto [fault, seed] = GetParam();
  FakeClock clock;
  DatagramPipe pipe(seed, DatagramPipe::Faults{fault, fault, fault});
  Side a(MakeTestAddress("10.0.0.1", 1000));
  Side b(MakeTestAddress("10.0.0.2", 2000));

  // Indices alternate between directions, so all messages are distinct even when sizes repeat.
  std::size_t index = 0;
  for (std::size_t size : MessageSizes(seed)) {
    const std::string to_b = Message(index++, size);
    const std::string to_a = Message(index++, size);
    ASSERT_EQ(a.endpoint.Send(to_b), 0) << size;
    ASSERT_EQ(b.endpoint.Send(to_a), 0) << size;
    b.expected.push_back(to_b);
    a.expected.push_back(to_a);
  }
  RunUntilDelivered(pipe, clock, a, b, [](const std::string&) { return false; });
  EXPECT_EQ(a.received, a.expected.size());
  EXPECT_EQ(b.received, b.expected.size());
  // Confirms the pipe really did drop something for this seed and rate.
  EXPECT_GT(pipe.dropped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(FivePercentAndTwentyPercent, KcpOverLossyPipe,
                         testing::Combine(testing::Values(0.05, 0.20),
                                          testing::Values(1u, 2u, 3u)));

TEST(KcpOverPipe, APeerWithholdingTheNextSegmentCannotGrowTheReceiverPastItsWindow) {
  FakeClock clock;
  DatagramPipe pipe(11);
  Side a(MakeTestAddress("10.0.0.1", 1000));
  Side b(MakeTestAddress("10.0.0.2", 2000));
  // a may send up to 4096 segments ahead, while b's receive window is 150. Each 300-byte message
  // is one segment.
  KcpWndSize(a.endpoint.kcp, 4096, 256);
  KcpWndSize(b.endpoint.kcp, 256, 150);

  for (std::size_t i = 0; i < 2000; ++i) {
    const std::string message = Message(i, 300);
    ASSERT_EQ(a.endpoint.Send(message), 0);
    b.expected.push_back(message);
  }
  // Every datagram that carries segment 0 is lost for the first 30 s.
  const std::uint64_t release_at = SteadyNowMs() + 30000;
  // Segment 0 is held back, so b can deliver nothing and can only buffer what follows it.
  RunUntilDelivered(pipe, clock, a, b, [&](const std::string& datagram) {
    if (SteadyNowMs() >= release_at) return false;
    for (const DecodedSegment& s : Segments(datagram)) {
      if (s.cmd == kKcpCommandPush && s.sn == 0) return true;
    }
    return false;
  });
  EXPECT_EQ(b.received, b.expected.size());
  // Up to 149 means b never buffered past its 150-segment window. At least 140 shows that a did
  // fill it while the gap lasted.
  EXPECT_LE(b.most_buffered, 149u);
  EXPECT_GE(b.most_buffered, 140u) << "the sender did run ahead of the gap";
}

}  // namespace
}  // namespace kcp_test
