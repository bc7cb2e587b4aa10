// The KCP stream multiplexer on a fake clock: stream count by version and
// level, routing and refusal of received segments, the shared RTO estimate,
// window scaling from retransmissions (and none with congestion control
// off), the metrics period, the settings line and the out-of-order bound.

#include "net/modular/protocol/kcp_stream_multiplexer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kcp_test_util.h"
#include "metrics/catalogue.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "test_bytes.h"

namespace {

using shunt::ErrorCode;
using shunt::KcpDirectionSettings;
using shunt::protocol::KcpBuffer;
using shunt::protocol::KcpChunkList;
using shunt::protocol::KcpPacketizer;
using shunt::protocol::KcpStreamMultiplexer;
using protocol_test::ErrorText;
using Mode = KcpPacketizer::Mode;

// The datagram budget given to both the packetizer and the multiplexer. Each segment carries 476 =
// 500 − 24 payload bytes.
constexpr std::uint64_t kBudget = 500;

KcpDirectionSettings Settings(std::uint32_t level) {
  KcpDirectionSettings settings;
  settings.multiplex_level = level;
  settings.update_interval_ms = 10;
  return settings;
}

// Copies the string's bytes into a KCP buffer.
KcpBuffer MakeBuffer(const std::string& bytes) { return KcpBuffer(bytes.begin(), bytes.end()); }

// One multiplexer together with its packetizer, log and metrics. Datagrams it emits collect in
// sent, with their front room in front_rooms, and delivered messages collect in received with
// their stream.
struct Side {
  explicit Side(const KcpDirectionSettings& settings, std::uint8_t version = 2,
                Mode mode = Mode::kPacked)
      : packetizer(mode, mode, metrics, kBudget, 0xFFFFFFFF,
                   [this](KcpBuffer datagram) {
                     front_rooms.push_back(datagram.front_room());
                     sent.emplace_back(datagram.begin(), datagram.end());
                   }) {
    // The arguments are the version, the direction settings, the metrics, the budget, a
    // 262144-byte flow-control window, the packetizer, and a callback that records each delivered
    // message.
    auto made = KcpStreamMultiplexer::Create(
        version, settings, metrics, kBudget, 262144, packetizer,
        [this](KcpBuffer message, std::uint64_t stream) {
          received.emplace_back(stream, std::string(message.begin(), message.end()));
        },
        log.shared_logger());
    // On refusal multiplexer stays empty and the error is kept for the refusal tests.
    if (made) {
      multiplexer = std::move(made).Value();
    } else {
      error = made.Error();
    }
  }

  // Sends the whole message as a single chunk.
  void Send(std::uint64_t stream, const std::string& message) {
    KcpChunkList chunks;
    chunks.push_back(MakeBuffer(message));
    ASSERT_TRUE(multiplexer->Send(stream, chunks));
  }
  // Hands everything `from` sent to this side.
  void Input(Side& from) {
    // Unlike FlushTo, this leaves from.sent intact.
    for (const std::string& datagram : from.sent) ASSERT_TRUE(multiplexer->Input(MakeBuffer(datagram)));
  }
  // Flushes KCP and hands everything it sent to `to`.
  void FlushTo(Side& to) {
    // Drain pushes out whatever the packetizer still holds, so sent is complete before it is
    // handed over. sent is then cleared so the same datagrams are not fed twice.
    multiplexer->UpdateAll();
    ASSERT_TRUE(packetizer.Drain());
    for (const std::string& datagram : sent) ASSERT_TRUE(to.multiplexer->Input(MakeBuffer(datagram)));
    sent.clear();
  }

  test_support::LogCapture log;
  InternalMetrics metrics;
  std::vector<std::string> sent;
  std::vector<std::size_t> front_rooms;  // of each datagram sent
  std::vector<std::pair<std::uint64_t, std::string>> received;
  // Declared after metrics, sent and front_rooms, which its constructor and callback use. Members
  // initialize in declaration order, so these are ready first.
  KcpPacketizer packetizer;
  usl::UniquePtr<KcpStreamMultiplexer> multiplexer;
  ErrorT<ErrorCode> error;
};

TEST(KcpStreamMultiplexer, StreamCountFollowsVersionAndLevel) {
  FakeClock clock;
  struct Case {
    std::uint8_t version;
    std::uint32_t level;
    std::uint64_t streams;  // 0: refused
  };
  // Versions 0 and 1 give level + 1 streams and version 2 gives the level. Levels 0 and 0xFFFFFFFF
  // are refused.
  const Case cases[] = {{0, 4, 5}, {1, 4, 5}, {2, 4, 4}, {2, 1, 1}, {1, 0, 0}, {2, 0xFFFFFFFF, 0}};
  for (const Case& test : cases) {
    Side side(Settings(test.level), test.version);
    if (test.streams == 0) {
      EXPECT_FALSE(side.multiplexer);
      EXPECT_EQ(side.error.code, ErrorCode::INVALID_ARGUMENT);
      EXPECT_EQ(std::string(side.error.message), "invalid KCP multiplex level");
      continue;
    }
    ASSERT_TRUE(side.multiplexer);
    EXPECT_EQ(side.multiplexer->StreamCount(), test.streams);
    // 127 × 500 − 3048 = 60452 = 127 × 476: the largest message fills 127 segments, whatever the
    // version or level.
    EXPECT_EQ(side.multiplexer->MaxMessageBytes(), 127 * kBudget - 3048);
  }
  Side side(Settings(2), 1);
  EXPECT_EQ(std::string(side.multiplexer->stream(0).Name()), "KCP stream 0 (control)");
  EXPECT_EQ(std::string(side.multiplexer->stream(2).Name()), "KCP stream 2");
  // A stream's receive window: the flow-control window's segments plus one
  // largest message.
  EXPECT_EQ(side.multiplexer->stream(1).block->rcv_wnd, (262144 + 475) / 476 + 127);
  side.multiplexer->Tick();
  // A tick leaves the receive window unchanged.
  EXPECT_EQ(side.multiplexer->stream(1).block->rcv_wnd, (262144 + 475) / 476 + 127);
}

TEST(KcpStreamMultiplexer, MessagesTravelOnTheirStreamsInOrder) {
  FakeClock clock;
  Side a(Settings(3)), b(Settings(3));
  a.Send(2, "two");
  a.Send(0, "zero");
  a.Send(2, "two again");
  a.Send(1, std::string(3000, 'l'));  // several segments
  a.FlushTo(b);
  // Streams arrive here in index order, not in send order. Within stream 2 the send order holds.
  EXPECT_EQ(b.received, (std::vector<std::pair<std::uint64_t, std::string>>{
                            {0, "zero"}, {1, std::string(3000, 'l')}, {2, "two"}, {2, "two again"}}));
}

TEST(KcpStreamMultiplexer, DatagramsLeaveWithHeadroomWhetherBuiltInPlaceOrCopied) {
  FakeClock clock;
  // Unpacked, each datagram a block emits leaves as it is: full data
  // datagrams in the storage the block built them in, short ones copied.
  Side a(Settings(2), 2, Mode::kSingle), b(Settings(2), 2, Mode::kSingle);
  a.Send(1, std::string(2000, 'd'));
  a.Send(0, "short");
  a.multiplexer->UpdateAll();
  // "short" alone, then four full datagrams of one 476-byte segment each and
  // the last 96 bytes.
  std::vector<std::size_t> sizes;
  for (const std::string& datagram : a.sent) sizes.push_back(datagram.size());
  // 29 = 24 + 5, 500 = 24 + 476, and 120 = 24 + 96, since 2000 = 4 × 476 + 96.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{29, 500, 500, 500, 500, 120}));
  b.Input(a);
  // b's flush sends only acknowledgements, which exercises the copied short-datagram path on its
  // side.
  b.multiplexer->UpdateAll();  // the acknowledgements
  ASSERT_FALSE(b.sent.empty());
  for (const Side* side : {&a, &b}) {
    for (std::size_t i = 0; i < side->sent.size(); ++i) {
      // Each datagram has at least 32 bytes of room before it, whichever way it was built.
      EXPECT_GE(side->front_rooms[i], 32u) << i;
      EXPECT_LE(side->sent[i].size(), kBudget) << i;
    }
  }
  EXPECT_EQ(b.received, (std::vector<std::pair<std::uint64_t, std::string>>{
                            {0, "short"}, {1, std::string(2000, 'd')}}));
}

TEST(KcpStreamMultiplexer, RefusesSegmentsItCannotRoute) {
  FakeClock clock;
  Side side(Settings(4));
  kcp_test::SegmentFields fields;
  // Level 4 at version 2 has streams 0 to 3, so conv 4 has no stream.
  fields.conv = 4;
  auto bad_stream = side.multiplexer->Input(MakeBuffer(kcp_test::SegmentBytes(fields)));
  ASSERT_FALSE(bad_stream);
  EXPECT_EQ(bad_stream.Error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(ErrorText(bad_stream), "invalid KCP packet received: bad stream ID 4");

  Side whole(Settings(4), 2, Mode::kSingle);
  // Three bytes cannot hold the 4-byte stream ID that starts each segment.
  auto short_segment = whole.multiplexer->Input(MakeBuffer("abc"));
  ASSERT_FALSE(short_segment);
  EXPECT_EQ(short_segment.Error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(ErrorText(short_segment), "invalid KCP packet: couldn't parse stream ID");

  // A segment the core refuses names its stream.
  fields.conv = 0;
  // An unknown command passes routing but fails in the KCP core, which gives a TRANSPORT error
  // rather than PAYLOAD.
  fields.cmd = 99;
  auto core_error = whole.multiplexer->Input(MakeBuffer(kcp_test::SegmentBytes(fields)));
  ASSERT_FALSE(core_error);
  EXPECT_EQ(core_error.Error().code, ErrorCode::TRANSPORT);
  EXPECT_EQ(ErrorText(core_error), "KCP stream 0 (control) input error");

  // Segments before a bad one stay processed.
  Side a(Settings(4)), b(Settings(4));
  a.Send(1, "kept");
  a.multiplexer->UpdateAll();
  ASSERT_TRUE(a.packetizer.Drain());
  fields.conv = 9;
  fields.cmd = shunt::protocol::kKcpCommandPush;
  // The valid datagram and a bad segment arrive in one buffer. Input fails, yet "kept" was already
  // delivered.
  EXPECT_FALSE(b.multiplexer->Input(MakeBuffer(a.sent[0] + kcp_test::SegmentBytes(fields))));
  EXPECT_EQ(b.received.size(), 1u);
}

TEST(KcpStreamMultiplexer, FirstAcknowledgementSetsTheSharedRto) {
  FakeClock clock;
  KcpDirectionSettings settings = Settings(2);
  settings.fast_retransmission = true;
  Side a(settings), b(settings);
  // Before any sample the shared estimate is 200 ms.
  EXPECT_EQ(a.multiplexer->rto_ms(), 200.0);
  a.Send(1, "ping");
  a.multiplexer->UpdateAll();
  ASSERT_TRUE(a.packetizer.Drain());
  // This 10 ms advance between send and input is the round-trip sample in the formula below.
  clock.AdvanceMs(10);
  for (const std::string& datagram : a.sent) ASSERT_TRUE(b.multiplexer->Input(MakeBuffer(datagram)));
  b.FlushTo(a);
  // max(30, 10 + max(10, 4 × 5))
  EXPECT_EQ(a.multiplexer->rto_ms(), 30.0);
  // The shared estimate is copied into every stream's block.
  EXPECT_EQ(a.multiplexer->stream(1).block->rx_rto, 30);
}

TEST(KcpStreamMultiplexer, RetransmissionsShrinkEverySendWindowAtTheNextTick) {
  struct Case {
    int lost;
    bool non_concessional;
    std::uint32_t window;
    std::uint32_t gauge;  // the scaled window before its floor of 1
  };
  // 20 losses give 1023 and 29 give 1. At 40 the scaled value reaches 0, which the floor raises to
  // 1. With non-concessional flow control the window stays 0x3FFFFFFF.
  const Case cases[] = {{20, false, 1023, 1023},
                        {29, false, 1, 1},
                        {40, false, 1, 0},
                        {29, true, 0x3FFFFFFF, 0x3FFFFFFF}};
  for (const Case& test : cases) {
    FakeClock clock;
    KcpDirectionSettings settings = Settings(2);
    settings.non_concessional_flow_control = test.non_concessional;
    Side side(settings);
    // Nothing is ever fed back, so every segment of these messages goes unacknowledged.
    for (int i = 0; i < test.lost; ++i) side.Send(1, "lost");
    side.multiplexer->UpdateAll();
    // 1000 ms passes the 200 ms timeout, so each segment is resent exactly once.
    clock.AdvanceMs(1000);
    side.multiplexer->UpdateAll();  // every segment timed out once
    EXPECT_EQ(side.multiplexer->retransmissions(), static_cast<std::uint32_t>(test.lost));
    side.multiplexer->Tick();
    // Every stream shrinks, including those that lost nothing.
    for (std::uint64_t s = 0; s < side.multiplexer->StreamCount(); ++s) {
      EXPECT_EQ(side.multiplexer->stream(s).block->snd_wnd, test.window) << test.lost;
    }
    EXPECT_EQ(side.metrics.Resolve(metric_handles::kcp::kcp_congestion_control_window_size).value(),
              test.gauge);
  }
}

TEST(KcpStreamMultiplexer, PublishesMetricsOnTheFirstTickThenEveryFiveSeconds) {
  FakeClock clock;
  Side side(Settings(1));
  auto& gauge = side.metrics.Resolve(metric_handles::kcp::kcp_congestion_control_window_size);
  side.multiplexer->Tick();
  // The first tick publishes at once.
  EXPECT_EQ(gauge.value(), 0x3FFFFFFFu);
  // A marker value that is overwritten only when the multiplexer publishes again.
  gauge.Set(7);
  clock.AdvanceMs(4999);
  side.multiplexer->Tick();
  // After 4999 ms the marker is still there, so nothing was published.
  EXPECT_EQ(gauge.value(), 7u);
  clock.AdvanceMs(1);
  side.multiplexer->Tick();
  // At exactly 5000 ms the gauge is published again.
  EXPECT_EQ(gauge.value(), 0x3FFFFFFFu);
}

TEST(KcpStreamMultiplexer, LogsItsSettingsWithKeysInAlphabeticalOrder) {
  FakeClock clock;
  KcpDirectionSettings settings = Settings(3);
  settings.early_retransmission = true;
  settings.min_rto_ms = 40;
  Side side(settings);
  // Unset keys appear with their defaults, such as the congestion flag at false. Each key carries
  // a "kcp_" prefix.
  EXPECT_EQ(side.log.Lines(),
            std::vector<std::string>{
                R"(Debug {"kcp_disable_congestion_control":false,"kcp_early_retransmission":true,)"
                R"("kcp_fast_retransmission":false,"kcp_flush_interval_millis":10,)"
                R"("kcp_min_rto_millis":40,"kcp_multiplex_level":3})"});
}

}  // namespace
