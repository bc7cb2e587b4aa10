/*
 * Pins the behaviour of the deadline and clock helpers, the string hash, the worker API version,
 * and two types whose storage goes through the counting allocator hook. The Deadline tests
 * construct a FakeClock first, so SteadyNowMs and each deadline read a time that the test advances
 * by hand. The sleep test instead uses the real clock and the thread's timer slack. A live
 * CountingAllocator sees every allocation, which is how the JSON and file stream tests show that
 * no block is left behind.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <chrono>
#include <fstream>
#include <string>

#include "foundation/clock.h"
#include "foundation/file_stream.h"
#include "foundation/hash.h"
#include "foundation/json_text.h"
#include "support/counting_allocator.h"
#include "support/fake_clock.h"
#include "worker_sdk/schema.h"
#include "worker_sdk/worker.h"

namespace {

TEST(Deadline, ZeroHasExpiredWithNothingRemaining) {
  FakeClock clock;
  // A zero timeout has already expired at construction, and RemainingMs reports 0.
  Deadline deadline(0);
  EXPECT_TRUE(deadline.HasExpired());
  EXPECT_EQ(deadline.RemainingMs(), 0u);
}

TEST(Deadline, ClampsToSevenDays) {
  FakeClock clock;
  const std::uint64_t start = SteadyNowMs();
  // UINT64_MAX would overflow start + timeout, so the timeout is capped at 604800000 and
  // deadline_ms is start plus that cap.
  Deadline deadline(UINT64_MAX);
  EXPECT_EQ(deadline.timeout_ms, 604800000u);
  EXPECT_EQ(deadline.deadline_ms, start + 604800000u);
  // One millisecond before the deadline, 1 ms remains; the deadline instant itself counts as
  // expired.
  clock.AdvanceMs(604799999);
  EXPECT_FALSE(deadline.HasExpired());
  EXPECT_EQ(deadline.RemainingMs(), 1u);
  clock.AdvanceMs(1);
  EXPECT_TRUE(deadline.HasExpired());
}

TEST(Deadline, RemainingNeverUnderflowsAndRestartStartsAgain) {
  FakeClock clock;
  Deadline deadline(100);
  clock.AdvanceMs(250);
  // At 250 ms past a 100 ms timeout, RemainingMs clamps at 0 instead of wrapping the unsigned
  // difference.
  EXPECT_EQ(deadline.RemainingMs(), 0u);
  // Restart measures the same timeout again from the current fake time.
  deadline.Restart();
  EXPECT_EQ(deadline.RemainingMs(), 100u);
}

TEST(Clock, RealSteadyClockIsMonotonic) {
  const std::uint64_t a = SteadyNowNs();
  const std::uint64_t b = SteadyNowNs();
  EXPECT_LE(a, b);
  EXPECT_EQ(SteadyNowMs() / 1000, SteadyNowNs() / 1000000000u);
}

TEST(Clock, SleepCloselySleepsTheWholeDurationAndLeavesTheTimerSlackAsItWas) {
  // Timer slack is per thread, so it is saved here and put back at the end.
  const int original = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  ASSERT_GT(original, 0);
  for (const unsigned long slack : {123457UL, 1UL}) {
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0), 0);
    const auto start = std::chrono::steady_clock::now();
    SleepClosely(std::chrono::microseconds(1500));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::microseconds(1500));
    // Zero and negative durations are accepted and still leave the slack as set.
    SleepClosely(std::chrono::nanoseconds(0));
    SleepClosely(std::chrono::nanoseconds(-5));
    EXPECT_EQ(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), static_cast<int>(slack));
  }
  prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(original), 0, 0, 0);
}

TEST(HashString, Vectors) {
  // Empty input hashes to 0, not to the seed.
  EXPECT_EQ(HashString(""), 0u);
  EXPECT_EQ(HashString(std::string_view("\0", 1)),
            0xcbf29ce484222325ull * 0x100000001b3ull + 0x9e3779b9ull);
  // Two bytes: the second step folds in the running value.
  const std::uint64_t h1 = ((0xcbf29ce484222325ull ^ 'a') * 0x100000001b3ull) + 0x9e3779b9ull;
  // For later bytes, each byte's value is mixed with the running hash shifted left 6 and right 2,
  // then XORed into it.
  const std::uint64_t h2 =
      h1 ^ (((0xcbf29ce484222325ull ^ 'b') * 0x100000001b3ull) + (h1 << 6) + (h1 >> 2) + 0x9e3779b9ull);
  EXPECT_EQ(HashString("ab"), h2);
  // The bucket is the hash masked with 15, here h2 & 15.
  EXPECT_EQ(StringKeyBucket("ab", 15), h2 & 15);
}

TEST(Version, NumberAndText) {
  // Both the numeric and the text form are pinned, so changing one alone fails here.
  EXPECT_EQ(Worker_ApiVersion(), 919041u);
  EXPECT_STREQ(Worker_ApiVersionStr(), "14.6.1");
}

TEST(SchemaJson, HandleOwnsItsTextThroughTheHook) {
  CountingAllocator counting;
  Schema_Json* json = usl::MakeSchemaJson(usl::string(100, 'j'));
  EXPECT_EQ(std::string(Schema_Json_GetJsonString(json)), std::string(100, 'j'));
  Schema_Json_Destroy(json);
  // Destroying a null handle is accepted.
  Schema_Json_Destroy(nullptr);
  EXPECT_EQ(counting.live_blocks(), 0u);
}

TEST(FileStream, WritesAndReadsThroughHookedBuffers) {
  CountingAllocator counting;
  const std::string path = ::testing::TempDir() + "/file_stream_test.bin";
  {
    usl::basic_ofstream out;
    out.open(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good());
    out << "hello\n";
  }
  {
    usl::basic_ifstream in;
    in.open(path, std::ios::binary);
    std::string word;
    in >> word;
    EXPECT_EQ(word, "hello");
  }
  {
    usl::basic_ifstream missing;
    missing.open(path + ".missing", std::ios::binary);
    // Opening a missing file sets failbit rather than throwing.
    EXPECT_TRUE(missing.fail());
  }
  EXPECT_EQ(counting.live_blocks(), 0u);
  // A non-zero allocation count shows that the stream buffers use the hook, and zero live blocks
  // shows that they were all returned.
  EXPECT_GT(counting.allocations(), 0u);
}

}  // namespace
