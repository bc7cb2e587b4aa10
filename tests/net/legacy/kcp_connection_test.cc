// Two legacy KCP connections over the seeded in-memory pipe on a fake clock,
// each update pass run by hand: stream choice, whole and ordered delivery
// through loss, duplication and reordering (with and without FEC), credits
// and budget, control messages, malformed input, end markers and the ends
// of a connection.

#include "net/legacy/transport/kcp_connection.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "kcp_pipe_path.h"
#include "support/metric_value.h"

namespace kcp_legacy_test {
namespace {

using namespace shunt::transport;
using shunt::ErrorCode;

std::vector<std::uint8_t> Payload(std::size_t size, std::uint32_t tag) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(tag * 31 + i * 13);
  return bytes;
}

// Receives one message from a connection that has one queued.
Message TakeQueued(KcpPipePair& pair, KcpConnection& connection) {
  std::atomic<bool> done{false};
  Result<Message, ErrorCode> result = Message{};
  std::thread receiver([&] {
    result = connection.Receive();
    done = true;
  });
  pair.RunUntil([&] { return done.load(); });
  receiver.join();
  EXPECT_TRUE(result) << (result ? "" : result.Error().message.c_str());
  return result ? std::move(result).Value() : Message{};
}

TEST(KcpConnectionTest, ChannelsWrapOntoDataStreamsAndArriveNumberedFromZero) {
  KcpPipePair pair(PairSettings(32));
  ASSERT_TRUE(pair.a && pair.b);
  EXPECT_EQ(pair.a->stream_count(), 33u);
  for (std::uint32_t id = 0; id < 33; ++id) EXPECT_EQ(pair.a->stream(id).block->conv, id);
  const std::pair<std::size_t, std::uint64_t> cases[] = {{0, 0}, {32, 0}, {64, 0}, {31, 31}, {33, 1}};
  std::uint32_t tag = 0;
  for (const auto& [channel, stream] : cases) {
    const auto payload = Payload(10, ++tag);
    ASSERT_TRUE(pair.a->Send(payload.data(), payload.size(), channel));
    const Message message = TakeQueued(pair, *pair.b);
    EXPECT_EQ(message.stream, stream) << channel;
    EXPECT_EQ(std::vector<std::uint8_t>(message.data.begin(), message.data.end()), payload);
  }
}

struct LossyCase {
  const char* name;
  DatagramPipe::Faults faults;
  bool fec;
  std::uint64_t seed;
};

class KcpLossyTransfer : public testing::TestWithParam<LossyCase> {};

// Messages of 0 B to 255 × c on three streams both ways arrive once, whole and
// in order per stream; afterwards the credits and the budget are back at the
// windows and the metrics moved.
TEST_P(KcpLossyTransfer, EveryMessageArrivesOnceWholeAndInOrder) {
  const LossyCase& c = GetParam();
  KcpTransportSettings settings = PairSettings(3);
  if (c.fec) settings.erasure_codec = KcpErasureCodec{10, 2, 16};
  // A small MTU keeps the largest message small: c = 32 × 176 − 1.
  constexpr std::uint64_t kPayload = 200;
  KcpPipePair pair(settings, c.faults, kPayload, c.seed);
  ASSERT_TRUE(pair.a && pair.b);
  pair.pace = std::chrono::microseconds(50);
  const std::uint64_t mtu = c.fec ? kPayload - 7 : kPayload;
  const std::uint64_t limit = KcpFragmentPayloadLimit(mtu);
  EXPECT_EQ(pair.a->stream(1).mtu, mtu);
  const std::vector<std::size_t> sizes = {0, 1, 100, limit - 1, limit, limit + 1, 3 * limit,
                                          255 * limit, 7};

  struct Side {
    KcpConnection* from;
    KcpConnection* to;
    std::map<std::uint64_t, std::vector<std::vector<std::uint8_t>>> received;
    std::atomic<bool> sent{false};
    std::atomic<bool> receiving{true};
    std::atomic<std::size_t> count{0};
  };
  Side sides[2];
  sides[0].from = pair.a.get();
  sides[0].to = pair.b.get();
  sides[1].from = pair.b.get();
  sides[1].to = pair.a.get();
  const std::size_t expected = 3 * sizes.size();
  std::vector<std::thread> threads;
  for (Side& side : sides) {
    threads.emplace_back([&side, &sizes] {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
          const auto payload = Payload(sizes[i], static_cast<std::uint32_t>(i * 3 + channel));
          if (!side.from->Send(payload.data(), payload.size(), channel)) return;
        }
      }
      side.sent = true;
    });
    threads.emplace_back([&side, expected] {
      while (side.count.load() < expected) {
        auto message = side.to->Receive();
        if (!message) break;
        side.received[message.Value().stream].emplace_back(message.Value().data.begin(),
                                                           message.Value().data.end());
        side.count.fetch_add(1);
      }
      side.receiving = false;
    });
  }
  // Each pass first waits for the receivers to drain what was delivered, so
  // that the fake clock does not run away from them on a loaded machine. The
  // run fails only when nothing moves (no message received, no credit
  // returned) for many passes: far longer than the longest back-off.
  const auto all_received = [&] {
    return sides[0].count.load() == expected && sides[1].count.load() == expected;
  };
  const auto drained = [](Side& side) {
    return side.to->queued_messages() == 0 || !side.receiving.load();
  };
  const auto progress = [&] {
    return std::array<std::uint64_t, 4>{sides[0].count.load(), sides[1].count.load(),
                                        pair.a->send_queue().credits(),
                                        pair.b->send_queue().credits()};
  };
  bool finished = false;
  auto last_progress = progress();
  int idle_passes = 0;
  while (!(finished = all_received()) && idle_passes < 300000 && !pair.failed_a &&
         !pair.failed_b) {
    while (!drained(sides[0]) || !drained(sides[1])) std::this_thread::yield();
    pair.Step();
    const auto now = progress();
    idle_passes = now == last_progress ? idle_passes + 1 : 0;
    last_progress = now;
  }
  if (!finished) {
    pair.a->ShutdownReceive();
    pair.b->ShutdownReceive();
    pair.a->send_queue().Close();
    pair.b->send_queue().Close();
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(finished) << sides[0].count.load() << " " << sides[1].count.load() << " failed "
                        << pair.failed_a << pair.failed_b;
  EXPECT_FALSE(pair.failed_a || pair.failed_b);
  for (Side& side : sides) {
    for (std::uint64_t stream = 0; stream < 3; ++stream) {
      const auto& got = side.received[stream];
      ASSERT_EQ(got.size(), sizes.size());
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(got[i], Payload(sizes[i], static_cast<std::uint32_t>(i * 3 + stream)))
            << c.name << " stream " << stream << " message " << i;
      }
    }
  }
  // Everything acknowledged: the credits and the budget are whole again.
  pair.RunUntil([&] {
    return pair.a->send_queue().credits() == 128 && pair.b->send_queue().credits() == 128;
  });
  pair.Step();
  EXPECT_EQ(pair.a->send_queue().credits(), 128u);
  EXPECT_EQ(pair.a->receive_budget(), 128);
  EXPECT_EQ(pair.b->receive_budget(), 128);
  EXPECT_EQ(test_support::MetricValue(*pair.metrics_a, "kcp_recv_queue_size_packets"), 128);
  EXPECT_EQ(test_support::MetricValue(*pair.metrics_a, "kcp_send_queue_size_packets"), 0);
  const std::span<MetricInstance> set(pair.metrics_a->data(), pair.metrics_a->size());
  EXPECT_GT(ResolveMetric(set, metric_handles::kcp_transport::kcp_smoothed_round_trip_time_seconds)
                .value(),
            0.0);
  if (c.faults.drop > 0) {
    EXPECT_GT(pair.pipe.dropped(), 0u);
  }
  // The resend histogram: acknowledged segments, most sent once, some more.
  MetricsSnapshot snapshot;
  CollectMetrics(std::span<MetricInstance>(pair.metrics_a->data(), pair.metrics_a->size()), 1000,
                 snapshot);
  bool found = false;
  for (const HistogramReading& reading : snapshot.histograms) {
    if (std::string_view(reading.name) != "kcp_packet_send_count") continue;
    found = true;
    ASSERT_EQ(reading.buckets.size(), 4u);
    EXPECT_GT(reading.buckets[0].count, 1000u);
    if (c.faults.drop >= 0.05 && !c.fec) {
      EXPECT_GT(reading.buckets[1].count + reading.buckets[2].count + reading.buckets[3].count, 0u);
    }
  }
  EXPECT_TRUE(found);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KcpLossyTransfer,
    testing::Values(LossyCase{"clean", {}, false, 1},
                    LossyCase{"five_percent", {0.05, 0.05, 0.05}, false, 7},
                    LossyCase{"fec_twenty_percent", {0.20, 0.02, 0.05}, true, 11},
                    LossyCase{"fec_clean", {}, true, 3}),
    [](const testing::TestParamInfo<LossyCase>& info) { return std::string(info.param.name); });

TEST(KcpConnectionTest, StreamCreationChecksTheMtu) {
  KcpTransportSettings settings = PairSettings(1);
  settings.erasure_codec = KcpErasureCodec{10, 2, 16};
  struct Case {
    std::uint64_t payload;
    bool fec;
    const char* error;  // null: created
    std::uint64_t mtu;
  };
  const Case cases[] = {
      {6, true, "failed to create stream: FEC was enabled but MTU is too small to use it", 0},
      {1200, true, nullptr, 1193},
      {1200, false, nullptr, 1200},
      {49, false, "failed to create stream: MTU is too small for KCP", 0},
      {50, false, nullptr, 50},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    DatagramPipe pipe;
    test_support::LogCapture log;
    auto path = usl::MakeUnique<PipePath>(pipe, MakeTestAddress("10.0.0.1", 1),
                                          MakeTestAddress("10.0.0.2", 2), c.payload);
    KcpTransportSettings s = PairSettings(1);
    if (c.fec) s.erasure_codec = KcpErasureCodec{10, 2, 16};
    auto metrics = KcpMetrics();
    ASSERT_TRUE(SetUpKcpFec(*path, s, std::span<MetricInstance>(metrics->data(), metrics->size())));
    auto made = KcpConnection::Create(s, log.logger(), std::move(path), metrics);
    if (c.error != nullptr) {
      ASSERT_FALSE(made) << c.payload;
      EXPECT_EQ(made.Error().code, ErrorCode::TRANSPORT);
      EXPECT_EQ(made.Error().message, c.error);
      EXPECT_TRUE(log.Lines().empty());
    } else {
      ASSERT_TRUE(made) << made.Error().message;
      EXPECT_EQ(made.Value()->stream(1).mtu, c.mtu);
      EXPECT_EQ(made.Value()->stream(1).block->mtu, c.mtu);
      EXPECT_EQ(made.Value()->stream(0).block->snd_wnd, 128u);
    }
  }
  // Windows below 32 are raised; the core raises the receive window to 128.
  KcpTransportSettings small = PairSettings(1);
  small.send_window_size = 0;
  small.receive_window_size = 10;
  KcpPipePair pair(small);
  ASSERT_TRUE(pair.a);
  EXPECT_EQ(pair.a->stream(1).block->snd_wnd, 32u);
  EXPECT_EQ(pair.a->stream(1).block->rcv_wnd, 128u);
  // Invalid FEC parameters and multiplex levels.
  KcpTransportSettings bad_fec = PairSettings(1);
  bad_fec.erasure_codec = KcpErasureCodec{0, 2, 16};
  DatagramPipe pipe;
  PipePath path(pipe, MakeTestAddress("10.0.0.1", 1), MakeTestAddress("10.0.0.2", 2), 1200);
  auto metrics = KcpMetrics();
  auto fec = SetUpKcpFec(path, bad_fec, std::span<MetricInstance>(metrics->data(), metrics->size()));
  ASSERT_FALSE(fec);
  EXPECT_EQ(fec.Error().code, ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(fec.Error().message, "invalid forward error-correction parameters");
  for (std::uint32_t level : {0u, 4294967295u}) {
    test_support::LogCapture log;
    auto made = KcpConnection::Create(PairSettings(level), log.logger(),
                                      usl::MakeUnique<PipePath>(pipe, MakeTestAddress("10.0.0.1", 1),
                                                                MakeTestAddress("10.0.0.2", 2), 1200),
                                      metrics);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.Error().message, "invalid multiplex level");
    EXPECT_TRUE(log.Contains("INVALID_ARGUMENT: invalid multiplex level"));
  }
}

// Malformed packets end the connection; afterwards Receive and Send fail at
// once and a full shutdown does not wait (it waited its whole time-out, and
// Send queued fragments that never left).
TEST(KcpConnectionTest, MalformedPacketsEndTheConnection) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
  };
  const Case cases[] = {
      {"three bytes", {1, 0, 0}},
      {"stream 40 of 33", {40, 0, 0, 0, 81, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    KcpPipePair pair(PairSettings(32));
    pair.Step();
    pair.pipe.Send(MakeTestAddress("10.0.0.2", 2000), MakeTestAddress("10.0.0.1", 1000), c.packet);
    pair.Step();
    EXPECT_TRUE(pair.failed_a) << c.name;
    EXPECT_TRUE(pair.log_a.Contains("PAYLOAD: invalid KCP packet received")) << c.name;
    auto received = pair.a->Receive();
    ASSERT_FALSE(received);
    EXPECT_EQ(received.Error().message, "transport was shut down locally");
    const std::uint8_t byte = 1;
    auto sent = pair.a->Send(&byte, 1, 0);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.Error().message, "transport was shut down locally");
    const auto start = std::chrono::steady_clock::now();
    pair.a->ShutdownFull();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(pair.log_a.Contains("KCP shutdown timed out"));
  }
}

// Fragments that do not continue their message (or no fragment at all) end
// the connection with the fragment error.
TEST(KcpConnectionTest, InvalidFragmentsEndTheConnection) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> fragments;
  };
  const Case cases[] = {
      {"empty KCP message", {{}}},
      {"count 0", {{0, 'a'}}},
      {"count repeated", {{2, 'a'}, {2, 'b'}}},
      {"count skipped", {{3, 'a'}, {1, 'b'}}},
  };
  for (const Case& c : cases) {
    KcpPipePair pair(PairSettings(2));
    KcpItemList items;
    for (const auto& fragment : c.fragments) items.push_back({KcpBytes(fragment.begin(), fragment.end()), 2});
    ASSERT_TRUE(pair.b->send_queue().Enqueue(items, 1176));
    pair.RunUntil([&] { return pair.failed_a; }, 1000);
    EXPECT_TRUE(pair.failed_a) << c.name;
    EXPECT_TRUE(pair.log_a.Contains("PAYLOAD: invalid KCP fragment received")) << c.name;
  }
}

// Unexpected control messages are only logged; "PI" is answered while the
// caller's data waits for credits, so the peer's keep-alive holds.
TEST(KcpConnectionTest, ControlMessagesAndPingUnderBlockedCredits) {
  KcpTransportSettings settings_a = PairSettings(1);
  settings_a.send_window_size = 32;
  KcpTransportSettings settings_b = PairSettings(1);
  settings_b.heartbeat = KcpHeartbeat{100, 500};
  KcpPipePair pair(settings_a, settings_b);
  pair.b->send_queue().EnqueueControl("XX");
  pair.b->send_queue().EnqueueControl("ABC");
  pair.RunUntil([&] { return pair.log_a.Count("unexpected KCP control message received") == 2; },
                1000);
  EXPECT_EQ(pair.log_a.Count("PAYLOAD: unexpected KCP control message received"), 2u);
  EXPECT_FALSE(pair.failed_a);

  // B never receives: its budget and KCP window fill, A's credits run out
  // and the sender blocks.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    const auto payload = Payload(30000, 1);
    while (!stop.load()) {
      if (!pair.a->Send(payload.data(), payload.size(), 0)) return;
      sent.fetch_add(1);
    }
  });
  // Until the sender is held (fewer credits than one message's 26 segments
  // and nothing sent for a while), giving it real time to react.
  int stable = 0, last = -1;
  for (int i = 0; i < 20000 && stable < 50; ++i) {
    pair.Step(5);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (sent.load() == last && pair.a->send_queue().credits() < 26) {
      ++stable;
    } else {
      stable = 0;
      last = sent.load();
    }
  }
  ASSERT_EQ(stable, 50);
  // Held for far longer than B's heartbeat time-out.
  for (int i = 0; i < 400; ++i) {
    pair.Step(5);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_EQ(sent.load(), last);
  EXPECT_FALSE(pair.b->peer_timed_out());
  EXPECT_FALSE(pair.a->peer_timed_out());
  stop = true;
  pair.a->send_queue().Close();
  sender.join();
  EXPECT_GT(sent.load(), 0);
}

// Acknowledgements that free segments while a sender waits for credits end
// the receive step, so that the pass pumps at once instead of after its wait
// (the next flush, which the sender's fragments would then miss); without a
// waiting sender they do not.
TEST(KcpConnectionTest, AcknowledgementsForAWaitingSenderEndTheReceiveStep) {
  for (const bool starved : {false, true}) {
    SCOPED_TRACE(starved ? "a sender waits" : "no sender waits");
    KcpTransportSettings settings = PairSettings(1);
    settings.send_window_size = 32;
    KcpPipePair pair(settings);
    ASSERT_TRUE(pair.a && pair.b);
    const auto& path = static_cast<const PipePath&>(pair.a->path());
    // 20 segments of 1176 bytes in flight leave 12 credits; the second
    // message needs 20.
    const auto first = Payload(20 * 1176 - 1, 1);
    ASSERT_TRUE(pair.a->Send(first.data(), first.size(), 0));
    pair.clock.AdvanceMs(1);
    ASSERT_TRUE(pair.a->Pass());
    EXPECT_EQ(pair.a->send_queue().credits(), 12u);
    std::atomic<bool> second_sent{false};
    std::thread sender;
    struct Joiner {
      KcpConnection& connection;
      std::thread& thread;
      ~Joiner() {
        if (!thread.joinable()) return;
        connection.send_queue().Close();  // a failed check must not leave it waiting
        thread.join();
      }
    } joiner{*pair.a, sender};
    if (starved) {
      sender = std::thread([&] {
        const auto second = Payload(20 * 1176 - 1, 2);
        second_sent = static_cast<bool>(pair.a->Send(second.data(), second.size(), 0));
      });
      for (int i = 0; i < 300000 && !pair.a->send_queue().starved(); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      ASSERT_TRUE(pair.a->send_queue().starved());
    }
    EXPECT_EQ(path.stopped, 0u);
    // Until the first message is acknowledged.
    ASSERT_TRUE(pair.RunUntil(
        [&] { return shunt::protocol::KcpWaitSnd(pair.a->stream(1).block.get()) == 0; }, 1000));
    if (starved) {
      EXPECT_GE(path.stopped, 1u);
      // The pump that followed returned the credits; the sender needs no
      // further pass.
      for (int i = 0; i < 300000 && !second_sent; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      sender.join();
      EXPECT_TRUE(second_sent);
      EXPECT_FALSE(pair.a->send_queue().starved());
    } else {
      EXPECT_EQ(path.stopped, 0u);
    }
    EXPECT_EQ(TakeQueued(pair, *pair.b).data.size(), first.size());
  }
}

TEST(KcpConnectionTest, HeartbeatWithoutRepliesTimesThePeerOut) {
  KcpTransportSettings settings = PairSettings(1);
  settings.heartbeat = KcpHeartbeat{100, 500};
  KcpPipePair pair(settings);
  pair.RunUntil([&] { return false; }, 50);
  pair.pipe.SetFaults({1.0, 0, 0});
  pair.RunUntil([&] { return pair.a->peer_timed_out(); }, 1000);
  ASSERT_TRUE(pair.a->peer_timed_out());
  auto received = pair.a->Receive();
  ASSERT_FALSE(received);
  EXPECT_EQ(received.Error().message, "transport remote peer timed out");
  const std::uint8_t byte = 0;
  auto sent = pair.a->Send(&byte, 1, 0);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.Error().code, ErrorCode::TRANSPORT);
  EXPECT_EQ(sent.Error().message, "transport remote peer timed out");
}

// B half-closes after its messages: A takes them all, then sees the end.
TEST(KcpConnectionTest, EndMarkersCloseThePeerAfterItsMessages) {
  KcpPipePair pair(PairSettings(3), DatagramPipe::Faults{0.05, 0.05, 0.05});
  for (std::size_t i = 0; i < 6; ++i) {
    const auto payload = Payload(2000, static_cast<std::uint32_t>(i));
    ASSERT_TRUE(pair.b->Send(payload.data(), payload.size(), i));
  }
  std::thread closer([&] { pair.b->ShutdownSend(60000); });
  closer.join();
  EXPECT_EQ(pair.log_b.Count("sending shutdown message on stream "), 3u);
  EXPECT_TRUE(pair.log_b.Contains("sending shutdown message on stream 3"));
  pair.RunUntil([&] { return pair.a->remote_send_closed(); });
  ASSERT_TRUE(pair.a->remote_send_closed());
  for (std::size_t i = 0; i < 6; ++i) {
    auto message = pair.a->Receive();
    ASSERT_TRUE(message);
    EXPECT_EQ(message.Value().data.size(), 2000u);
  }
  auto end = pair.a->Receive();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.Error().code, ErrorCode::REMOTE_SHUTDOWN);
  EXPECT_EQ(end.Error().message, "transport remote peer closed the connection");
  const std::uint8_t byte = 0;
  auto sent = pair.b->Send(&byte, 1, 0);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.Error().message, "transport was shut down locally");
}

// Messages dropped after a receive shutdown still count as taken, so the end
// markers behind them are seen (the first stream's record stalled the rest).
TEST(KcpConnectionTest, MessagesAfterReceiveShutdownAreDroppedAndTheEndStillCounts) {
  KcpPipePair pair(PairSettings(2));
  pair.a->ShutdownReceive();
  for (std::size_t i = 0; i < 4; ++i) {
    const auto payload = Payload(100, static_cast<std::uint32_t>(i));
    ASSERT_TRUE(pair.b->Send(payload.data(), payload.size(), i));
  }
  std::thread closer([&] { pair.b->ShutdownSend(60000); });
  closer.join();
  pair.RunUntil([&] { return pair.a->remote_send_closed(); }, 2000);
  EXPECT_TRUE(pair.a->remote_send_closed());
  EXPECT_EQ(pair.a->end_markers(), 2u);
  EXPECT_EQ(pair.a->readable_records(), 0u);
  EXPECT_EQ(pair.a->receive_budget(), 128);
}

// The send half-shutdown gives up after its time-out when the credits never
// come back; the shutdown and a blocked Send both return.
TEST(KcpConnectionTest, SendHalfShutdownIsBoundedByItsTimeout) {
  KcpTransportSettings settings = PairSettings(2);
  settings.send_window_size = 32;
  KcpPipePair pair(settings);
  KcpItemList fill;
  fill.push_back({KcpBytes(32 * 1176, 1), 1});
  ASSERT_TRUE(pair.a->send_queue().Enqueue(fill, 1176));
  std::atomic<bool> send_done{false};
  std::thread sender([&] {
    const auto payload = Payload(10, 1);
    (void)pair.a->Send(payload.data(), payload.size(), 0);
    send_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  pair.a->ShutdownSend(200);  // no pass runs: nothing is ever acknowledged
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(pair.log_a.Contains("TIMEOUT: KCP send half-shutdown timed out"));
  sender.join();
  EXPECT_TRUE(send_done.load());
}

}  // namespace
}  // namespace kcp_legacy_test
