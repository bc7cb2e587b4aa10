// The KCP core driven by hand: segments of the peer are written byte by byte
// and time is whatever the test hands to the core.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kcp_test_util.h"
#include "support/counting_allocator.h"
#include "support/hex.h"

namespace kcp_test {
namespace {

using namespace shunt::protocol;

// Drives a KCP control block by hand through the Endpoint helper. The test builds the peer's
// segments with SegmentBytes, sets kcp->current itself and calls KcpFlush, KcpUpdate or KcpCheck,
// then decodes what the output callback collected. Each test checks one rule of the core: message
// splitting, the wire layout, acknowledgement handling, fast and timed retransmission, window
// probing, receive window limits, setting clamps, output into caller storage, and release through
// the library allocator. kMss is the segment payload size a new block starts with, used to place
// messages at segment boundaries.
constexpr std::uint32_t kMss = 1376;

std::string Ack(std::uint32_t sn, std::uint32_t ts = 0, std::uint32_t una = 0) {
  return SegmentBytes({.cmd = kKcpCommandAck, .ts = ts, .sn = sn, .una = una});
}
// frg counts the fragments still to follow in the message, so 0 marks its last segment.
std::string Data(std::uint32_t sn, std::string payload, std::uint8_t frg = 0) {
  return SegmentBytes({.frg = frg, .sn = sn, .payload = std::move(payload)});
}

// Where the datagrams of KeepOwnOutput's block were built, with their bytes.
std::vector<std::pair<const std::uint8_t*, std::string>> g_own_output;
// Records the address each datagram was built at, together with a copy of its bytes, so a test can
// check which buffer the block wrote into.
int KeepOwnOutput(const std::uint8_t* bytes, int length, KcpControlBlock*, void*) {
  g_own_output.emplace_back(bytes, std::string(reinterpret_cast<const char*>(bytes),
                                               static_cast<std::size_t>(length)));
  return 0;
}

// Sets the clock and flushes, returning the data segments that left.
std::vector<DecodedSegment> FlushAt(Endpoint& e, std::uint32_t now) {
  // KcpFlush reads the clock from current, so setting it first decides which retransmissions are
  // due.
  e.kcp->current = now;
  KcpFlush(e.kcp);
  return e.TakeDataSegments();
}

TEST(KcpSend, MessagesSplitIntoAtMost127Segments) {
  struct Case {
    int length;
    int result;
    std::uint32_t queued;
  };
  // Each case gives the length, KcpSend's result and the segments queued. Zero bytes still queue
  // one segment, kMss + 1 needs two, and 127 × kMss fills the 127-segment limit. One byte more
  // returns -2 and queues nothing, and a negative length returns -1.
  for (const Case& c : std::vector<Case>{{0, 0, 1},
                                         {1, 0, 1},
                                         {kMss, 0, 1},
                                         {kMss + 1, 0, 2},
                                         {127 * kMss, 0, 127},
                                         {127 * kMss + 1, -2, 0},
                                         {-1, -1, 0}}) {
    Endpoint e;
    // A negative length gets an empty string; only the length argument carries the -1.
    std::string message(c.length > 0 ? c.length : 0, 'x');
    EXPECT_EQ(KcpSend(e.kcp, reinterpret_cast<const std::uint8_t*>(message.data()), c.length),
              c.result)
        << c.length;
    EXPECT_EQ(e.kcp->nsnd_que, c.queued) << c.length;
    EXPECT_EQ(KcpWaitSnd(e.kcp), static_cast<int>(c.queued));
  }
}

TEST(KcpWire, DataAndAcknowledgementSegmentsHaveTheLittleEndianLayout) {
  Endpoint a;
  KcpUpdate(a.kcp, 1234);
  ASSERT_EQ(a.Send("abc"), 0);
  a.kcp->current = 1234;
  KcpFlush(a.kcp);
  ASSERT_EQ(a.output.size(), 1u);
  // The expected bytes are the 24-byte header, its fields little-endian, followed by the three
  // payload bytes.
  EXPECT_EQ(test_support::Hex(a.output[0]),
            "01 00 00 00 51 00 80 00 d2 04 00 00 00 00 00 00 00 00 00 00 03 00 00 00 61 62 63");

  Endpoint b;
  KcpUpdate(b.kcp, 0);
  // The incoming data segment leaves b owing an acknowledgement, which the flush sends as the
  // datagram's only segment.
  ASSERT_EQ(b.Input(SegmentBytes({.ts = 77, .sn = 0, .payload = "z"})), 0);
  KcpFlush(b.kcp);
  ASSERT_EQ(b.output.size(), 1u);
  // wnd 127: one slot of the 128 is taken; una 1: segment 0 is in.
  EXPECT_EQ(test_support::Hex(b.output[0]),
            "01 00 00 00 52 00 7f 00 4d 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00");
  // KcpReadConv recovers the conversation from the raw datagram without needing a block.
  EXPECT_EQ(KcpReadConv(reinterpret_cast<const std::uint8_t*>(b.output[0].data())), 1u);
}

TEST(KcpInput, AcknowledgementFeedsTheEstimatorAndTheHook) {
  Endpoint a(1, 321);
  KcpUpdate(a.kcp, 1000);
  ASSERT_EQ(a.Send("m"), 0);
  ASSERT_EQ(FlushAt(a, 1000).size(), 1u);

  // The acknowledgement arrives at 1040 carrying ts 1000, so 1040 − 1000 = 40 is the one
  // round-trip sample.
  a.kcp->current = 1040;
  ASSERT_EQ(a.Input(Ack(0, 1000)), 0);
  EXPECT_EQ(a.round_trips, std::vector<std::int32_t>{40});
  EXPECT_EQ(a.kcp->rx_rto, 321);
  EXPECT_EQ(a.acknowledged, 1);
  // buckets[0] counts segments acknowledged after a single transmission.
  EXPECT_EQ(a.buckets[0], 1u);
  EXPECT_EQ(a.kcp->snd_una, 1u);
  EXPECT_EQ(a.kcp->nsnd_buf, 0u);

  // A timestamp from the future gives a negative round trip: not estimated.
  ASSERT_EQ(a.Input(Ack(0, 2000)), 0);
  EXPECT_EQ(a.round_trips.size(), 1u);
  EXPECT_EQ(a.acknowledged, 2);  // the hook hears of every acknowledgement segment
}

TEST(KcpFlush, DuplicateAcknowledgementsTriggerOneFastRetransmission) {
  struct Case {
    int fastresend;
    int retransmissions;
  };
  // fastresend is how many times later acknowledgements must skip a segment before it is resent
  // early. Segment 0 is skipped twice, so 2 triggers one resend, 3 needs one more skip, and 0
  // never resends.
  for (const Case& c : std::vector<Case>{{2, 1}, {3, 0}, {0, 0}}) {
    Endpoint a;
    KcpNoDelay(a.kcp, 0, -1, c.fastresend, 1);
    KcpUpdate(a.kcp, 0);
    for (const char* m : {"0", "1", "2"}) ASSERT_EQ(a.Send(m), 0);
    ASSERT_EQ(FlushAt(a, 0).size(), 3u);

    // Segments 1 and 2 are acknowledged, each in its own datagram: segment 0
    // is skipped twice.
    ASSERT_EQ(a.Input(Ack(1)), 0);
    ASSERT_EQ(a.Input(Ack(2)), 0);
    // At 10 no timeout is due yet, so any segment sent here is a fast retransmission.
    const auto resent = FlushAt(a, 10);
    ASSERT_EQ(resent.size(), static_cast<std::size_t>(c.retransmissions)) << c.fastresend;
    if (!resent.empty()) {
      EXPECT_EQ(resent[0].sn, 0u);
    }
    EXPECT_EQ(a.retransmitted, c.retransmissions);
    // The resend does not repeat at 20, because no new acknowledgement skipped the segment in
    // between.
    EXPECT_TRUE(FlushAt(a, 20).empty()) << "sent again without a new duplicate";
  }
}

TEST(KcpInput, AcknowledgedSegmentsCountTheirTransmissions) {
  struct Case {
    int transmissions;
    int bucket;
  };
  // Buckets 0 to 3 count acknowledged segments by their transmissions: one, two, three, and four
  // or more, so 5 and 25 both land in bucket 3.
  for (const Case& c : std::vector<Case>{{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 3}, {25, 3}}) {
    Endpoint a;
    KcpUpdate(a.kcp, 0);
    ASSERT_EQ(a.Send("m"), 0);
    std::uint32_t now = 0;
    for (int i = 0; i < c.transmissions; ++i) {
      ASSERT_EQ(FlushAt(a, now).size(), 1u);
      // Jumping 100000 ms each round makes the segment time out at every flush, so n flushes send
      // it n times.
      now += 100000;  // past any timeout
    }
    // xmit counts retransmissions only, hence transmissions − 1. From 20 transmissions on the
    // block is marked dead, yet the late acknowledgement still fills a bucket.
    EXPECT_EQ(a.kcp->xmit, static_cast<std::uint32_t>(c.transmissions - 1));
    EXPECT_EQ(a.kcp->state, c.transmissions >= 20 ? kKcpDeadState : 0u);
    ASSERT_EQ(a.Input(Ack(0)), 0);
    for (int b = 0; b < 4; ++b) {
      EXPECT_EQ(a.buckets[b], b == c.bucket ? 1u : 0u) << c.transmissions << " bucket " << b;
    }
  }
}

TEST(KcpFlush, TimeoutAddsHalfTheRtoInFastModeAndAllOfItOtherwise) {
  struct Case {
    int nodelay;
    std::uint32_t first_due;   // rx_rto, plus rx_rto / 8 outside fast mode
    std::uint32_t second_due;  // first_due + rx_rto + rx_rto / 2 or + 2 × rx_rto
  };
  // With rx_rto 200, fast mode is due at 200 and again at 200 + 200 + 100 = 500. Otherwise it is
  // due at 200 + 25 = 225 and then at 225 + 400 = 625.
  for (const Case& c : std::vector<Case>{{1, 200, 500}, {0, 225, 625}}) {
    Endpoint a;
    KcpNoDelay(a.kcp, c.nodelay, -1, -1, -1);
    KcpUpdate(a.kcp, 0);
    ASSERT_EQ(a.Send("m"), 0);
    ASSERT_EQ(FlushAt(a, 0).size(), 1u);
    EXPECT_TRUE(FlushAt(a, c.first_due - 1).empty()) << c.nodelay;
    EXPECT_EQ(FlushAt(a, c.first_due).size(), 1u) << c.nodelay;
    EXPECT_TRUE(FlushAt(a, c.second_due - 1).empty()) << c.nodelay;
    EXPECT_EQ(FlushAt(a, c.second_due).size(), 1u) << c.nodelay;
    EXPECT_EQ(a.retransmitted, 2);
    // A timeout drops the congestion window to 1 in both modes.
    EXPECT_EQ(a.kcp->cwnd, 1u);
  }
}

TEST(KcpInput, MalformedDatagramsStopAtTheFailingSegmentAndTheBlockKeepsWorking) {
  struct Case {
    const char* name;
    std::string tail;  // follows a valid data segment with sn 0
    int result;
  };
  // Byte 4, the command byte after the 4-byte conv, is set to a value no command uses.
  std::string unknown = Data(1, "u");
  unknown[4] = 85;
  // The length field gets its top bit set, which reads as negative when taken as a signed length.
  std::string negative = SegmentBytes({.sn = 1, .length_override = 0x80000000});
  const std::vector<Case> cases = {
      {"foreign conv", SegmentBytes({.conv = 2, .sn = 1, .payload = "f"}), -1},
      {"length beyond the datagram", SegmentBytes({.sn = 1, .payload = "ab", .length_override = 3}),
       -2},
      {"negative length", negative, -2},
      {"unknown command", unknown, -3},
      {"trailing bytes shorter than a header", std::string(23, '\0'), 0},
  };
  // Each datagram starts with a valid segment 0, so the error comes after that segment was already
  // taken in. The block must then still accept segment 1.
  for (const Case& c : cases) {
    Endpoint b;
    KcpUpdate(b.kcp, 0);
    EXPECT_EQ(b.Input(Data(0, "first") + c.tail), c.result) << c.name;
    std::string message;
    ASSERT_TRUE(b.Receive(message)) << c.name << ": the first segment was processed";
    EXPECT_EQ(message, "first");
    EXPECT_EQ(b.Input(Data(1, "next")), 0) << c.name;
    ASSERT_TRUE(b.Receive(message)) << c.name;
    EXPECT_EQ(message, "next");
  }

  Endpoint b;
  // A null datagram, or one shorter than a 24-byte header, is refused outright with -1.
  EXPECT_EQ(KcpInput(b.kcp, nullptr, 24), -1);
  EXPECT_EQ(b.Input(Data(0, "").substr(0, 23)), -1);
}

TEST(KcpRecv, ReportsEmptyIncompleteAndTooSmallAndPeeksWithoutTaking) {
  Endpoint b;
  std::uint8_t buffer[8];
  // -1 means no message is queued.
  EXPECT_EQ(KcpRecv(b.kcp, buffer, 8), -1);
  EXPECT_EQ(KcpPeekSize(b.kcp), -1);
  EXPECT_EQ(KcpPeekSegmentCount(b.kcp), -1);

  ASSERT_EQ(b.Input(Data(0, "ab", 1)), 0);
  // -2 means the first fragment is there but the message is not yet whole; both peeks also report
  // -1.
  EXPECT_EQ(KcpRecv(b.kcp, buffer, 8), -2);
  EXPECT_EQ(KcpPeekSize(b.kcp), -1);
  EXPECT_EQ(KcpPeekSegmentCount(b.kcp), -1);

  ASSERT_EQ(b.Input(Data(1, "cdef", 0)), 0);
  EXPECT_EQ(KcpPeekSize(b.kcp), 6);
  EXPECT_EQ(KcpPeekSegmentCount(b.kcp), 2);
  // -3 means the 6-byte message does not fit in 5 bytes. A negative length peeks: the message is
  // copied but stays queued, as the count of 1 afterwards shows.
  EXPECT_EQ(KcpRecv(b.kcp, buffer, 5), -3);
  EXPECT_EQ(KcpRecv(b.kcp, buffer, -6), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "abcdef");
  EXPECT_EQ(KcpCompleteMessageCount(b.kcp), 1u);
  // A null buffer takes the message off the queue without copying it.
  EXPECT_EQ(KcpRecv(b.kcp, nullptr, 6), 6);  // discarded
  EXPECT_EQ(KcpCompleteMessageCount(b.kcp), 0u);
  EXPECT_EQ(KcpRecv(b.kcp, buffer, 8), -1);
}

TEST(KcpFlush, WindowAsksBackOffFrom7000MsTo120000Ms) {
  Endpoint a;
  KcpUpdate(a.kcp, 0);
  // A window tell of 0 closes the remote window, which makes the block start probing with window
  // asks.
  ASSERT_EQ(a.Input(SegmentBytes({.cmd = kKcpCommandWindowTell, .wnd = 0})), 0);
  ASSERT_EQ(a.kcp->rmt_wnd, 0u);

  std::vector<std::uint32_t> asks;
  // Flushing every millisecond records the exact time each ask leaves.
  for (std::uint32_t now = 0; now <= 700000; ++now) {
    a.kcp->current = now;
    KcpFlush(a.kcp);
    for (const std::string& datagram : a.TakeOutput()) {
      for (const DecodedSegment& s : Segments(datagram)) {
        if (s.cmd == kKcpCommandWindowAsk) asks.push_back(now);
      }
    }
  }
  std::vector<std::uint32_t> gaps;
  for (std::size_t i = 0; i < asks.size(); ++i) gaps.push_back(asks[i] - (i ? asks[i - 1] : 0));
  // The first ask leaves 7000 ms after 0. Each later wait is 1.5 times the one before, truncated:
  // 35437 × 1.5 = 53155.5 gives 53155. This goes on until the wait reaches the 120000 cap.
  const std::vector<std::uint32_t> expected = {7000,  10500, 15750,  23625,  35437,
                                               53155, 79732, 119598, 120000, 120000};
  ASSERT_GE(gaps.size(), expected.size());
  EXPECT_EQ(std::vector<std::uint32_t>(gaps.begin(), gaps.begin() + expected.size()), expected);

  // A window tell reopening the window stops the asks.
  ASSERT_EQ(a.Input(SegmentBytes({.cmd = kKcpCommandWindowTell, .wnd = 5})), 0);
  a.kcp->current = 800000;
  KcpFlush(a.kcp);
  // probe_wait returns to 0 once the remote window is open again.
  EXPECT_EQ(a.kcp->probe_wait, 0u);
  EXPECT_TRUE(a.TakeOutput().empty());
}

TEST(KcpFlush, WindowAskIsAnsweredWithATell) {
  Endpoint b;
  KcpUpdate(b.kcp, 0);
  ASSERT_EQ(b.Input(SegmentBytes({.cmd = kKcpCommandWindowAsk})), 0);
  KcpFlush(b.kcp);
  ASSERT_EQ(b.output.size(), 1u);
  const auto segments = Segments(b.output[0]);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].cmd, kKcpCommandWindowTell);
  // The tell carries the full receive window of 128, since nothing is queued.
  EXPECT_EQ(segments[0].wnd, 128u);
}

TEST(KcpRecv, ReopeningAFullQueueTellsThePeer) {
  Endpoint b;
  KcpUpdate(b.kcp, 0);
  // 128 in-order segments fill the 128-slot queue, leaving no free slot to advertise.
  for (std::uint32_t sn = 0; sn < 128; ++sn) ASSERT_EQ(b.Input(Data(sn, "x")), 0);
  KcpFlush(b.kcp);
  const auto acks = Segments(b.TakeOutput().back());
  EXPECT_EQ(acks.back().wnd, 0u) << "a full queue advertises 0";
  std::string message;
  ASSERT_TRUE(b.Receive(message));
  // Taking one message frees a slot, so the next flush tells the peer the window is 1 without
  // being asked.
  KcpFlush(b.kcp);
  const auto tell = Segments(b.TakeOutput().at(0));
  ASSERT_EQ(tell.size(), 1u);
  EXPECT_EQ(tell[0].cmd, kKcpCommandWindowTell);
  EXPECT_EQ(tell[0].wnd, 1u);
}

TEST(KcpCheck, ADueSegmentMakesCheckReturnNowAndTheNextUpdateFlush) {
  Endpoint a;
  KcpUpdate(a.kcp, 0);  // next periodic flush at 100
  ASSERT_EQ(a.Send("m"), 0);
  a.kcp->current = 0;
  KcpFlush(a.kcp);  // resend due at 225
  a.TakeOutput();

  // At 40 the periodic flush at 100 comes before the resend due at 225, so check returns 100.
  EXPECT_EQ(KcpCheck(a.kcp, 40), 100u) << "the periodic flush comes first";
  KcpUpdate(a.kcp, 100);
  KcpUpdate(a.kcp, 200);  // next periodic flush at 300
  // 240 is past the resend time of 225 but before the period's 300, so this update sends nothing.
  KcpUpdate(a.kcp, 240);
  EXPECT_TRUE(a.TakeDataSegments().empty()) << "without a check the update waits for 300";
  EXPECT_EQ(KcpCheck(a.kcp, 250), 250u) << "the segment is overdue";
  KcpUpdate(a.kcp, 250);
  EXPECT_EQ(a.TakeDataSegments().size(), 1u);
  // A flush made by update sets the next period to now + 100.
  EXPECT_EQ(a.kcp->ts_flush, 350u);

  Endpoint idle;
  EXPECT_EQ(KcpCheck(idle.kcp, 1234), 1234u) << "before the first update";
}

TEST(KcpUpdate, ClockJumpsBeyond10000MsRestartThePeriod) {
  struct Case {
    std::int32_t offset;  // from the pending flush time
    bool flushes;
  };
  // Offsets count from the pending flush at 50100. At 10000 or more ahead, or more than 10000
  // behind, the update flushes at once and restarts the period from now. Up to 10000 behind, it
  // waits for the old time, and 0 is simply due.
  for (const Case& c : std::vector<Case>{{10000, true},
                                         {20000, true},
                                         {-10001, true},
                                         {-10000, false},
                                         {-1, false},
                                         {0, true}}) {
    Endpoint a;
    KcpUpdate(a.kcp, 50000);  // next flush at 50100
    ASSERT_EQ(a.Send("m"), 0);
    const std::uint32_t now = 50100 + c.offset;
    KcpUpdate(a.kcp, now);
    EXPECT_EQ(!a.TakeDataSegments().empty(), c.flushes) << c.offset;
    // After a flush the next one is at now + 100; otherwise ts_flush keeps 50100.
    EXPECT_EQ(a.kcp->ts_flush, c.flushes ? now + 100 : 50100u) << c.offset;
    if (!c.flushes) {
      KcpUpdate(a.kcp, 50099);
      EXPECT_TRUE(a.TakeDataSegments().empty());
      KcpUpdate(a.kcp, 50100);
      EXPECT_EQ(a.TakeDataSegments().size(), 1u) << "the old flush time came round";
    }
  }
}

TEST(KcpRecv, CompleteMessagesCountsWholeMessagesAfterAnyMixOfInputAndReceive) {
  Endpoint a, b;
  // The 50-byte mtu less the 24-byte header leaves an mss of 26, so messages of up to 129 bytes
  // become up to 5 segments.
  ASSERT_EQ(KcpSetMtu(a.kcp, 50), 0);  // mss 26
  KcpNoDelay(a.kcp, 1, 10, -1, 1);
  KcpWndSize(a.kcp, 1024, 1024);
  KcpWndSize(b.kcp, 1024, 1024);
  KcpUpdate(a.kcp, 0);
  KcpUpdate(b.kcp, 0);
  // Setting rmt_wnd by hand lets every queued segment leave in the one flush without waiting for
  // b's acknowledgements.
  a.kcp->rmt_wnd = 1024;
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(a.Send(std::string(random() % 130, 'a' + i % 26)), 0);
  }
  a.kcp->current = 0;
  KcpFlush(a.kcp);
  std::vector<std::string> segments;
  for (const std::string& datagram : a.TakeOutput()) {
    std::size_t at = 0;
    for (const DecodedSegment& s : Segments(datagram)) {
      // Each segment is its 24-byte header plus len payload bytes, which lets the datagrams be cut
      // into single segments.
      segments.push_back(datagram.substr(at, 24 + s.len));
      at += 24 + s.len;
    }
  }
  // Shuffling delivers fragments out of order and interleaves messages, so the count must hold for
  // any arrival order.
  std::shuffle(segments.begin(), segments.end(), random);

  int received = 0;
  std::size_t next = 0;
  // Runs until every segment is in and nothing remains to receive; inputs and receives alternate
  // in random batches.
  while (next < segments.size() || KcpPeekSize(b.kcp) >= 0) {
    for (int k = random() % 6; k > 0 && next < segments.size(); --k) {
      ASSERT_EQ(b.Input(segments[next++]), 0);
    }
    // Every counted message can be taken at once, and taking one lowers the
    // count by one.
    for (int k = random() % 4; k > 0; --k) {
      const std::uint32_t before = KcpCompleteMessageCount(b.kcp);
      std::string message;
      if (!b.Receive(message)) {
        EXPECT_EQ(before, 0u);
        break;
      }
      ++received;
      EXPECT_GE(before, 1u);
      EXPECT_EQ(KcpCompleteMessageCount(b.kcp), before - 1);
    }
  }
  EXPECT_EQ(received, 200);
  EXPECT_EQ(KcpCompleteMessageCount(b.kcp), 0u);
}

TEST(KcpSettings, MtuWindowsAndIntervalAreChecked) {
  struct MtuCase {
    int mtu;
    int result;
    std::uint32_t mss;
  };
  // An mtu below 50 is refused and the mss stays 1376; otherwise the mss is the mtu less the
  // 24-byte header.
  for (const MtuCase& c : std::vector<MtuCase>{{49, -1, 1376}, {50, 0, 26}, {9000, 0, 8976}}) {
    Endpoint e;
    EXPECT_EQ(KcpSetMtu(e.kcp, c.mtu), c.result) << c.mtu;
    EXPECT_EQ(e.kcp->mss, c.mss) << c.mtu;
  }

  struct WindowCase {
    int snd, rcv;
    std::uint32_t snd_wnd, rcv_wnd;
  };
  for (const WindowCase& c : std::vector<WindowCase>{
           {0, 0, 32, 128}, {-5, -5, 32, 128}, {10, 10, 10, 128}, {64, 4096, 64, 4096}}) {
    Endpoint e;
    EXPECT_EQ(KcpWndSize(e.kcp, c.snd, c.rcv), 0);
    EXPECT_EQ(e.kcp->snd_wnd, c.snd_wnd);
    EXPECT_EQ(e.kcp->rcv_wnd, c.rcv_wnd);
  }
  // A null block is accepted and returns 0.
  EXPECT_EQ(KcpWndSize(nullptr, 1, 1), 0);

  struct IntervalCase {
    int interval;
    std::uint32_t applied;
  };
  for (const IntervalCase& c :
       std::vector<IntervalCase>{{-1, 100}, {5, 10}, {40, 40}, {6000, 5000}}) {
    Endpoint e;
    EXPECT_EQ(KcpNoDelay(e.kcp, -1, c.interval, -1, -1), 0);
    EXPECT_EQ(e.kcp->interval, c.applied) << c.interval;
  }
}

TEST(KcpInput, EverySegmentInsideTheReceiveWindowIsKeptAndAcknowledgedNoneBeyondIt) {
  Endpoint b;
  // A receive window of 200 with rcv_nxt at 0 means only sn 0..199 fit.
  KcpWndSize(b.kcp, 32, 200);
  KcpUpdate(b.kcp, 0);
  const auto acknowledged = [&b] {
    std::vector<std::uint32_t> acked;
    KcpFlush(b.kcp);
    for (const std::string& datagram : b.TakeOutput()) {
      for (const DecodedSegment& s : Segments(datagram)) {
        if (s.cmd == kKcpCommandAck) acked.push_back(s.sn);
      }
    }
    return acked;
  };
  // Segment 0 is withheld; 1..1000 arrive: 1..199 are inside the window.
  for (std::uint32_t sn = 1; sn <= 1000; ++sn) ASSERT_EQ(b.Input(Data(sn, "p")), 0);
  // Segment 0 is missing, so 1..199 wait in rcv_buf, and 200..1000 are dropped without
  // acknowledgement.
  EXPECT_EQ(b.kcp->nrcv_buf, 199u);
  std::vector<std::uint32_t> acked = acknowledged();
  ASSERT_EQ(acked.size(), 199u);
  EXPECT_EQ(acked.front(), 1u);
  EXPECT_EQ(acked.back(), 199u);

  // A duplicate of a stored segment is acknowledged again, not stored twice;
  // the withheld segment completes the window.
  ASSERT_EQ(b.Input(Data(5, "p")), 0);
  EXPECT_EQ(acknowledged(), std::vector<std::uint32_t>{5});
  EXPECT_EQ(b.kcp->nrcv_buf, 199u);
  // Segment 0 closes the gap: all 200 leave rcv_buf in order, and rcv_nxt becomes 200.
  ASSERT_EQ(b.Input(Data(0, "p")), 0);
  EXPECT_EQ(b.kcp->rcv_nxt, 200u);
  EXPECT_EQ(b.kcp->nrcv_buf, 0u);
  // The window moves on as the messages are taken.
  std::vector<std::uint8_t> buffer(16);
  const auto take_all = [&] {
    while (KcpRecv(b.kcp, buffer.data(), static_cast<int>(buffer.size())) > 0) {
    }
  };
  take_all();
  // Each new segment is taken at once, so the queue never fills and every sn up to 1000 is
  // accepted in order.
  for (std::uint32_t sn = 200; sn <= 1000; ++sn) {
    ASSERT_EQ(b.Input(Data(sn, "p")), 0);
    take_all();
  }
  EXPECT_EQ(b.kcp->rcv_nxt, 1001u);
}

TEST(KcpFlush, DatagramsBuiltInCallerStorageAreTheBytesOfTheOwnBuffer) {
  // One block builds in its own buffer, the other in storage that its output
  // keeps, handing fresh storage back for each next datagram.
  struct Kept {
    std::vector<std::vector<std::uint8_t>> storage;
    std::vector<std::string> datagrams;
    int built_in_place = 0;
    // Allocates mtu bytes and registers them as the storage the next datagram is built in.
    void Renew(KcpControlBlock* kcp) {
      storage.emplace_back(kcp->mtu);
      KcpSetOutputStorage(kcp, storage.back().data());
    }
    static int Output(const std::uint8_t* bytes, int length, KcpControlBlock* kcp, void* user) {
      auto& self = *static_cast<Kept*>(user);
      // A datagram counts as built in place only if it was written into the storage handed over
      // last.
      if (bytes == self.storage.back().data()) ++self.built_in_place;
      self.datagrams.emplace_back(reinterpret_cast<const char*>(bytes),
                                  static_cast<std::size_t>(length));
      // Fresh storage for each datagram keeps the earlier ones from being overwritten.
      self.Renew(kcp);
      return 0;
    }
  };
  Endpoint own;
  Endpoint kept_endpoint;
  Kept kept;
  kept_endpoint.kcp->user = &kept;
  KcpSetOutput(kept_endpoint.kcp, &Kept::Output);
  for (Endpoint* e : {&own, &kept_endpoint}) {
    ASSERT_EQ(KcpSetMtu(e->kcp, 200), 0);
    KcpWndSize(e->kcp, 64, 128);
    KcpNoDelay(e->kcp, -1, -1, -1, 1);
    KcpUpdate(e->kcp, 0);
  }
  // Storage must be in place before the first flush builds a datagram.
  kept.Renew(kept_endpoint.kcp);
  for (Endpoint* e : {&own, &kept_endpoint}) {
    // The two incoming segments put acknowledgements in front of the data. At mtu 200 the
    // 1000-byte message spans several segments, so at least six datagrams result.
    ASSERT_EQ(e->Input(Data(0, "ab") + Data(1, "cd")), 0);  // acknowledgements to send
    ASSERT_EQ(e->Send(std::string(1000, 'm')), 0);
    ASSERT_EQ(e->Send("tail"), 0);
    e->kcp->current = 5;
    KcpFlush(e->kcp);
  }
  const std::vector<std::string> expected = own.TakeOutput();
  ASSERT_GE(expected.size(), 6u);
  // Both blocks run the same inputs at the same clock, so caller storage must yield the same bytes
  // in the same order.
  EXPECT_EQ(kept.datagrams, expected);
  EXPECT_EQ(kept.built_in_place, static_cast<int>(expected.size()));
  for (const std::string& datagram : kept.datagrams) EXPECT_LE(datagram.size(), 200u);

  // Without caller storage the block builds in its own buffer again.
  KcpSetOutputStorage(kept_endpoint.kcp, nullptr);
  KcpSetOutput(kept_endpoint.kcp, &KeepOwnOutput);
  ASSERT_EQ(kept_endpoint.Send("again"), 0);
  KcpFlush(kept_endpoint.kcp);
  ASSERT_EQ(g_own_output.size(), 1u);
  // With the storage cleared, the datagram is built in kcp->buffer.
  EXPECT_EQ(g_own_output[0].first, kept_endpoint.kcp->buffer);
}

TEST(KcpRelease, ReturnsEveryBlockThroughTheLibraryAllocator) {
  // Counts the blocks the library allocates and frees while it lives, and any free whose size
  // differs from its allocation.
  CountingAllocator counter;
  {
    Endpoint a, b;
    KcpNoDelay(a.kcp, -1, -1, -1, 1);
    KcpUpdate(a.kcp, 0);
    KcpUpdate(b.kcp, 0);
    ASSERT_EQ(a.Send(std::string(5000, 'q')), 0);
    ASSERT_EQ(a.Send("queued"), 0);
    a.kcp->current = 0;
    KcpFlush(a.kcp);
    const auto datagrams = a.TakeOutput();
    ASSERT_GE(datagrams.size(), 2u);
    ASSERT_EQ(b.Input(datagrams[1]), 0);  // out of order: stays in rcv_buf
    ASSERT_EQ(b.Input(datagrams[0]), 0);
    // Segment 9 leaves a gap, so it too stays in rcv_buf when the block is released.
    ASSERT_EQ(b.Input(Data(9, "")), 0);
    EXPECT_GT(counter.live_blocks(), 0u);
    // KcpRelease must accept a null block.
    KcpRelease(nullptr);
  }
  // Leaving the scope destroys both endpoints, whose blocks still held queued and buffered
  // segments; every block must have come back.
  EXPECT_EQ(counter.live_blocks(), 0u);
  EXPECT_EQ(counter.size_mismatches(), 0u);
}

}  // namespace
}  // namespace kcp_test
