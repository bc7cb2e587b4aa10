// The message layer of the legacy KCP transport on its own: the fragment
// format, the reassembly's checks, the round-trip-time estimator, the window
// floor and the send queue's credits and wake-ups.

#include "net/legacy/transport/kcp_messages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "metrics/catalogue.h"
#include "net/legacy/transport/kcp_session.h"

namespace kcp_legacy_test {
namespace {

using namespace shunt::transport;
using shunt::ErrorCode;

constexpr std::uint64_t kMtu = 1200;
// One byte below 32 segments' worth, because each fragment also carries its leading count byte: a
// full fragment is kLimit + 1 = 32 × 1176 bytes.
constexpr std::uint64_t kLimit = 37631;  // 32 × 1176 − 1

// A position-dependent pattern that wraps modulo 256, so a dropped, repeated or misplaced byte
// changes the joined result; for example, seed 0 at i = 37 gives 259, stored as 3.
std::vector<std::uint8_t> Bytes(std::size_t size, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

// The first byte of each fragment is the number of fragments still to come, itself included, so
// counts fall to 1. An empty message still yields one fragment that holds only that byte, and
// kLimit + 1 bytes split into a full fragment plus a one-byte fragment, counts {2, 1}.
TEST(KcpFragmentTest, CountsAndSizesAtMtu1200) {
  EXPECT_EQ(KcpFragmentPayloadLimit(kMtu), kLimit);
  struct Case {
    std::uint64_t length;
    std::vector<std::uint8_t> counts;
    std::uint64_t first_size;
  };
  const Case cases[] = {
      {0, {1}, 1},
      {1, {1}, 2},
      {kLimit, {1}, kLimit + 1},
      {kLimit + 1, {2, 1}, kLimit + 1},
      {3 * kLimit, {3, 2, 1}, kLimit + 1},
  };
  // Dropping each fragment's count byte and joining the rest must give back the message exactly.
  for (const Case& c : cases) {
    const auto message = Bytes(c.length);
    KcpItemList fragments;
    ASSERT_TRUE(FragmentKcpMessage(message, 5, kMtu, fragments)) << c.length;
    ASSERT_EQ(fragments.size(), c.counts.size()) << c.length;
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      EXPECT_EQ(fragments[i].stream, 5u);
      EXPECT_EQ(fragments[i].bytes[0], c.counts[i]);
      joined.insert(joined.end(), fragments[i].bytes.begin() + 1, fragments[i].bytes.end());
    }
    // The first fragment is its payload plus the count byte: 1 for the empty message, kLimit + 1
    // whenever the message fills it.
    EXPECT_EQ(fragments[0].bytes.size(), c.first_size);
    EXPECT_EQ(joined, message);
  }
  // One full fragment fills exactly 32 segments.
  EXPECT_EQ(KcpSegmentCount(kLimit + 1, kMtu - 24), 32u);
}

// The count byte cannot exceed 255, so 255 full fragments is the largest message that can be
// split.
TEST(KcpFragmentTest, At255FragmentsTheLimitHolds) {
  KcpItemList fragments;
  const auto largest = Bytes(255 * kLimit);
  ASSERT_TRUE(FragmentKcpMessage(largest, 1, kMtu, fragments));
  EXPECT_EQ(fragments.size(), 255u);
  EXPECT_EQ(fragments.front().bytes[0], 255);
  EXPECT_EQ(fragments.back().bytes[0], 1);

  // One byte more would need 256 fragments and is refused. The list, which still held the 255
  // earlier fragments, is left empty after the failure.
  const auto too_large = Bytes(255 * kLimit + 1);
  auto refused = FragmentKcpMessage(too_large, 1, kMtu, fragments);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.Error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(refused.Error().message, "failed to fragment KCP message: message too large");
  EXPECT_TRUE(fragments.empty());
}

// A first fragment may start at any count from 1 up; each later one must be exactly one less than
// the one before. Count 1 completes the message, while an empty fragment, count 0, or a repeated,
// skipped or larger count is invalid.
TEST(KcpReassemblyTest, JoinsContinuingCountsAndRefusesTheRest) {
  using Outcome = KcpReassembly::Outcome;
  struct Step {
    std::vector<std::uint8_t> fragment;
    Outcome outcome;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Only compared when the last step completes; the invalid cases leave it empty.
    std::vector<std::uint8_t> message;  // of the last complete step
  };
  const Case cases[] = {
      {"empty message", {{{1}, Outcome::kComplete}}, {}},
      {"one fragment", {{{1, 'a', 'b'}, Outcome::kComplete}}, {'a', 'b'}},
      {"three fragments",
       {{{3, 'a'}, Outcome::kIncomplete}, {{2, 'b'}, Outcome::kIncomplete}, {{1, 'c'}, Outcome::kComplete}},
       {'a', 'b', 'c'}},
      {"empty KCP message", {{{}, Outcome::kInvalid}}, {}},
      {"count 0", {{{0, 'x'}, Outcome::kInvalid}}, {}},
      {"count repeated", {{{2, 'a'}, Outcome::kIncomplete}, {{2, 'b'}, Outcome::kInvalid}}, {}},
      {"count skipped", {{{3, 'a'}, Outcome::kIncomplete}, {{1, 'b'}, Outcome::kInvalid}}, {}},
      {"count grows", {{{2, 'a'}, Outcome::kIncomplete}, {{3, 'b'}, Outcome::kInvalid}}, {}},
  };
  for (const Case& c : cases) {
    KcpReassembly reassembly;
    KcpBytes message;
    std::uint64_t segments = 0;
    for (const Step& step : c.steps) {
      EXPECT_EQ(reassembly.Add(step.fragment, 2, message, segments), step.outcome) << c.name;
    }
    if (c.steps.back().outcome == Outcome::kComplete) {
      EXPECT_EQ(std::vector<std::uint8_t>(message.begin(), message.end()), c.message) << c.name;
      EXPECT_EQ(segments, 2 * c.steps.size()) << c.name;
      // After a complete message, expected() reads 0 again, so the next fragment starts a new
      // message.
      EXPECT_EQ(reassembly.expected(), 0) << c.name;
    }
  }
}

// The first sample sets smoothed to 100 and variation to half of it, 50; the result, 300, is 100 +
// 4 × 50. The sample 140 moves variation to 3/4 × 50 + 1/4 × 40 = 47 and smoothed to 7/8 × 100 +
// 1/8 × 140 = 105, giving 105 + 4 × 47 = 293.
TEST(KcpStreamRtoEstimatorTest, SamplesAndBounds) {
  KcpStreamRtoEstimator estimator(10, 10);
  EXPECT_EQ(estimator.Estimate(100), 300);
  EXPECT_EQ(estimator.smoothed(), 100);
  EXPECT_EQ(estimator.variation(), 50);
  EXPECT_EQ(estimator.Estimate(140), 293);
  EXPECT_EQ(estimator.variation(), 47);
  EXPECT_EQ(estimator.smoothed(), 105);

  // A huge sample is held at 60000, repeatedly; with a first argument of 100, zero samples never
  // go below 100.
  KcpStreamRtoEstimator late(30, 10);
  EXPECT_EQ(late.Estimate(2000000000), 60000);
  EXPECT_EQ(late.Estimate(2000000000), 60000);
  KcpStreamRtoEstimator tiny(100, 10);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(tiny.Estimate(0), 100);
}

// The window is at least 32 and at most 2147483647. The minimum RTO is 100 without fast
// retransmission and 30 with it, and a huge configured value is clamped the same way. Stream 0 is
// the control stream, and stream n from 1 up is named n − 1.
TEST(KcpSettingsTest, WindowsAndMinimumRto) {
  EXPECT_EQ(KcpEffectiveWindow(0), 32u);
  EXPECT_EQ(KcpEffectiveWindow(10), 32u);
  EXPECT_EQ(KcpEffectiveWindow(1000), 1000u);
  EXPECT_EQ(KcpEffectiveWindow(4294967295u), 2147483647u);
  KcpTransportSettings settings;
  settings.fast_retransmission = 0;
  EXPECT_EQ(KcpMinimumRto(settings), 100u);
  settings.fast_retransmission = 1;
  EXPECT_EQ(KcpMinimumRto(settings), 30u);
  settings.min_rto_millis = 4294967295u;
  EXPECT_EQ(KcpMinimumRto(settings), 2147483647u);
  EXPECT_EQ(KcpStreamName(0), "KCP control stream");
  EXPECT_EQ(KcpStreamName(1), "KCP stream 0");
  EXPECT_EQ(KcpStreamName(33), "KCP stream 32");
}

// Two senders short of credits and a closed queue: both wake (a close that
// woke one left the other waiting for ever).
TEST(KcpSendQueueTest, CloseWakesEveryWaitingSender) {
  // The queue is built with 32; the 3200-byte item enqueued with 100 leaves credits() at 0, so the
  // next data Enqueue has to wait.
  InternalMetrics metrics;
  std::vector<KcpStream> streams(2);
  KcpSendQueue queue(32, streams, std::span<MetricInstance>(metrics.data(), metrics.size()));
  KcpItemList fill;
  fill.push_back({KcpBytes(32 * 100, 1), 1});
  ASSERT_TRUE(queue.Enqueue(fill, 100));
  EXPECT_EQ(queue.credits(), 0u);

  std::atomic<int> failed{0};
  std::thread first([&] {
    KcpItemList items;
    items.push_back({KcpBytes(10, 1), 1});
    if (!queue.Enqueue(items, 100)) failed.fetch_add(1);
  });
  std::thread second([&] {
    KcpItemList items;
    items.push_back({KcpBytes(10, 2), 1});
    if (!queue.Enqueue(items, 100)) failed.fetch_add(1);
  });
  // Gives both threads time to block in Enqueue before the control message and the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Control messages need no credits.
  queue.EnqueueControl("PO");
  // The filling item plus the control message; neither blocked item has been queued.
  EXPECT_EQ(queue.size(), 2u);
  queue.Close();
  first.join();
  second.join();
  // Close makes both blocked Enqueue calls return failure.
  EXPECT_EQ(failed.load(), 2);
  // Control messages are still accepted after Close.
  queue.EnqueueControl("CF");
  EXPECT_EQ(queue.size(), 3u);
}

}  // namespace
}  // namespace kcp_legacy_test
