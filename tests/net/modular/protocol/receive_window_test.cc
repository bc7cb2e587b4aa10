// The flow-control header and the receive window: wire bytes, credit,
// overrun, update timing, the counter's wrap at 2^30 and the divider.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "metrics/catalogue.h"
#include "metrics/instances.h"
#include "net/modular/protocol/flow_control.h"
#include "net/modular/protocol/receive_window.h"
#include "support/hex.h"
#include "test_bytes.h"

namespace {

using shunt::ErrorCode;
using shunt::protocol::DecodeFlowControlMessage;
using shunt::protocol::EncodeFlowControlMessage;
using shunt::protocol::FlowControlHeader;
using shunt::protocol::FlowControlMessage;
using shunt::protocol::ReceiveWindow;
using test_support::FromHex;
using test_support::Hex;
using Message = ReceiveWindow::Message;
using Span = std::span<const unsigned char>;
using protocol_test::Bytes;
using protocol_test::ErrorText;
using protocol_test::Text;

// Builds one received unit the way Receive expects it, with the header bytes first and then the
// body, so tests can feed raw wire bytes to a window.
Message Unit(Span header, Span body) {
  Message unit;
  unit.append(header.begin(), header.end());
  unit.append(body.begin(), body.end());
  return unit;
}
// Makes a unit of header bytes only, for malformed headers and for standalone updates that carry
// no body.
Message Unit(const std::string& bytes) { return Unit(Bytes(bytes), {}); }

constexpr char kDecodeError[] = "failed to decode flow control message";
constexpr char kOverrunError[] =
    "the peer sent more data than it is permitted to - this is either due to a buggy "
    "implementation, a misconfigured peer or a malicious peer";

TEST(FlowControlHeader, EncodesMostSignificantBitFirstAndDecodesBack) {
  struct Case {
    FlowControlMessage message;
    const char* hex;
  };
  // With the first field set, the header is four bytes: the top bit, then the 30-bit counter
  // shifted left by one, then the last field in the low bit. So 5 with true gives 0x80000000 +
  // 0x0a + 1 = "80 00 00 0b". With the first field clear, the header is the single byte 0x40.
  const Case cases[] = {
      {{false, 0, true}, "40"},
      {{true, 5, true}, "80 00 00 0b"},
      {{true, 5, false}, "80 00 00 0a"},
      {{true, (1u << 30) - 1, false}, "ff ff ff fe"},
      {{true, 0, true}, "80 00 00 01"},
  };
  for (const Case& c : cases) {
    FlowControlHeader header;
    ASSERT_FALSE(EncodeFlowControlMessage(c.message, header).HasError());
    EXPECT_EQ(Hex(header.span()), c.hex);
    // The trailing "rest" checks that decoding advances the span exactly past the header and no
    // further.
    const std::string bytes = FromHex(c.hex) + "rest";
    Span in = Bytes(bytes);
    EXPECT_EQ(DecodeFlowControlMessage(in).Value(), c.message) << c.hex;
    EXPECT_EQ(Text(in), "rest");
  }
}

TEST(FlowControlHeader, RefusesOversizedCounterAndShortInput) {
  // The byte already in the header must survive a refused encode, so a failed encode leaves
  // earlier content untouched.
  FlowControlHeader header;
  header.push_back(0x11);
  EXPECT_EQ(ErrorText(EncodeFlowControlMessage({true, 1u << 30, true}, header)),
            "failed to serialize: invalid data");
  EXPECT_EQ(Hex(header.span()), "11");

  // The inputs are empty, a four-byte header cut to one byte, and one cut to three bytes. After
  // each failed decode the span must not have advanced.
  for (const char* hex : {"", "80", "ff ff ff"}) {
    const std::string bytes = FromHex(hex);
    Span in = Bytes(bytes);
    EXPECT_EQ(ErrorText(DecodeFlowControlMessage(in)), "failed to deserialize: invalid data") << hex;
    EXPECT_EQ(in.size(), bytes.size());
  }
}

TEST(ReceiveWindowSizes, RoundUpToSixteenAndRefuseWhatBecomesZero) {
  InternalMetrics metrics;
  // Sizes round up to a multiple of 16, so 17 gives 32 and 262145 gives 262160. 4294967280 is the
  // largest multiple of 16 that fits in 32 bits, while 4294967281 would round up to 2^32, which is
  // refused.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {1, 16}, {16, 16}, {17, 32}, {262145, 262160}, {4294967280u, 4294967280u}};
  for (auto [size, rounded] : cases) {
    ASSERT_TRUE(shunt::protocol::IsValidWindowSize(size));
    ReceiveWindow window(size, size, metrics);
    EXPECT_EQ(window.local_window(), rounded);
    EXPECT_EQ(window.remote_window(), rounded);
  }
  EXPECT_FALSE(shunt::protocol::IsValidWindowSize(0));
  EXPECT_FALSE(shunt::protocol::IsValidWindowSize(4294967281u));
}

TEST(ReceiveWindowSend, AnyCreditAdmitsOneWholeMessageThenWaitsForAnUpdate) {
  InternalMetrics metrics;
  // The arguments are the local window (1024) and the remote window (64). Only the remote window
  // limits TrySend.
  ReceiveWindow window(1024, 64, metrics);
  auto& remote_gauge =
      metrics.Resolve(metric_handles::receive_window::remote_receive_window_available_bytes);
  EXPECT_EQ(remote_gauge.value(), 64u);

  const std::string big(1000, 'x');
  std::vector<std::string> sent;
  auto send = [&](Span header, Span body) { sent.push_back(Hex(header) + "|" + Text(body)); };
  // Even a 1000-byte message against 64 bytes of credit is sent whole. The gauge then reads 0
  // rather than going negative, and the next TrySend fails without calling send.
  EXPECT_TRUE(window.TrySend(Bytes(big), send));
  EXPECT_EQ(remote_gauge.value(), 0u);
  EXPECT_FALSE(window.TrySend(Bytes("y"), send));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "40|" + big);

  // A stale counter (backwards beyond window + largest message) is ignored;
  // the peer's report of 1000 bytes consumed (250 sixteenths of 64) restores
  // the full credit.
  const auto update = [](std::uint32_t counter) {
    FlowControlHeader header;
    (void)EncodeFlowControlMessage({true, counter, false}, header);
    return Message(header.begin(), header.end());
  };
  ASSERT_FALSE(window.Receive(update((1u << 30) - 1000)).HasError());
  EXPECT_EQ(window.Credit(), 0u);
  ASSERT_FALSE(window.Receive(update(250)).HasError());
  EXPECT_EQ(window.Credit(), 64u);
  // A header-only update leaves ReceivedCount at 0, so it is not counted as received data.
  EXPECT_EQ(window.ReceivedCount(), 0u);
  EXPECT_TRUE(window.TrySend(Bytes("y"), send));
}

TEST(ReceiveWindowReceive, AdmitsWindowPlusLargestMessageAndRefusesMalformedHeaders) {
  InternalMetrics metrics;
  ReceiveWindow window(64, 64, metrics);
  auto& available = metrics.Resolve(metric_handles::receive_window::receive_window_available_bytes);
  const std::string header = FromHex("40");
  // Each of these is refused before any byte is queued, and none raises ReceivedCount.
  for (const char* bad : {"", "80", "00", "80 00 00"}) {
    EXPECT_EQ(ErrorText(window.Receive(Unit(FromHex(bad)))), kDecodeError) << bad;
  }
  EXPECT_EQ(window.ReceivedCount(), 0u);

  ASSERT_FALSE(window.Receive(Unit(Bytes(header), Bytes(std::string(40, 'a')))).HasError());
  // 64 - 40 = 24 bytes remain available.
  EXPECT_EQ(available.value(), 24u);
  // The 64-byte message is admitted even though only 24 bytes are left. A window accepts up to its
  // size plus the largest message, here 40 + 64 + 24 = 128.
  ASSERT_FALSE(window.Receive(Unit(Bytes(header), Bytes(std::string(64, 'b')))).HasError());
  ASSERT_FALSE(window.Receive(Unit(Bytes(header), Bytes(std::string(24, 'c')))).HasError());
  EXPECT_EQ(window.queued_bytes(), 128u);  // 64 + the largest message
  EXPECT_EQ(available.value(), 0u);
  // One byte more makes 129, past the 128 limit. The refused unit still raises ReceivedCount to 4.
  const auto overrun = window.Receive(Unit(Bytes(header), Bytes("d")));
  ASSERT_TRUE(overrun.HasError());
  EXPECT_EQ(overrun.Error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(ErrorText(overrun), kOverrunError);
  EXPECT_EQ(window.ReceivedCount(), 4u);

  std::vector<std::string> updates;
  auto send_update = [&](Span header) { updates.push_back(Hex(header)); };
  // Pop hands back the body without its header. Consuming 40 bytes reaches 10 sixteenths of 4
  // bytes each, which is at least four sixteenths, so a standalone update is sent at once.
  EXPECT_EQ(Text(window.Pop(send_update)->span()), std::string(40, 'a'));
  EXPECT_EQ(updates, std::vector<std::string>{"80 00 00 14"});  // 10 sixteenths of 64
}

// Two windows joined back to back: each side's sends go into the other's
// Receive, and standalone updates too.
struct WindowPair {
  // The metrics members are declared before the windows, so they exist when a and b take
  // references to them.
  InternalMetrics metrics_a, metrics_b;
  ReceiveWindow a, b;
  std::vector<std::string> headers_to_b, updates_to_a;

  WindowPair(std::uint32_t a_local, std::uint32_t b_local)
      : a(a_local, b_local, metrics_a), b(b_local, a_local, metrics_b) {}

  bool SendToB(const std::string& body) { return SendToB(Bytes(body)); }
  bool SendToB(Span body) {
    return a.TrySend(body, [&](Span header, Span message) {
      headers_to_b.push_back(Hex(header));
      // ASSERT inside the lambda only returns from the lambda, so TrySend's result still reaches
      // the caller.
      ASSERT_FALSE(b.Receive(Unit(header, message)).HasError());
    });
  }
  bool SendToA(Span body) {
    return b.TrySend(body, [&](Span header, Span message) {
      ASSERT_FALSE(a.Receive(Unit(header, message)).HasError());
    });
  }
  std::optional<Message> PopAtB() {
    // Updates go straight back into a, so a's credit follows what b consumes.
    return b.Pop([&](Span header) {
      updates_to_a.push_back(Hex(header));
      ASSERT_FALSE(a.Receive(Message(header.begin(), header.end())).HasError());
    });
  }
};

TEST(ReceiveWindowUpdates, StandaloneAtFourSixteenthsPiggybackedAtOne) {
  WindowPair pair(1600, 1600);  // a sixteenth is 100 bytes
  const std::string hundred(100, 'm');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pair.SendToB(hundred));
  // Three pops consume 300 bytes, which is three sixteenths and below the four that trigger a
  // standalone update.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pair.PopAtB());
  EXPECT_TRUE(pair.updates_to_a.empty());
  ASSERT_TRUE(pair.PopAtB());
  EXPECT_EQ(pair.updates_to_a, std::vector<std::string>{"80 00 00 08"});  // counter 4
  // a sent 800 bytes and had 400 reported consumed, leaving 1600 - 800 + 400 = 1200.
  EXPECT_EQ(pair.a.Credit(), 1600u - 400u);

  // Three more sixteenths: still no standalone update, but the next data
  // message carries the counter (7), and only that one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pair.PopAtB());
  EXPECT_EQ(pair.updates_to_a.size(), 1u);
  std::string last_header;
  auto record = [&](Span header, Span) { last_header = Hex(header); };
  EXPECT_TRUE(pair.b.TrySend(Bytes("x"), record));
  // Counter 7 rides with the low bit set: 7 << 1 | 1 = 0x0f.
  EXPECT_EQ(last_header, "80 00 00 0f");
  EXPECT_TRUE(pair.b.TrySend(Bytes("x"), record));
  EXPECT_EQ(last_header, "40");
  // A sixteenth more (counter 8) rides again; 99 bytes after it do not.
  ASSERT_TRUE(pair.PopAtB());
  EXPECT_TRUE(pair.b.TrySend(Bytes("x"), record));
  // Eight sixteenths give 8 << 1 | 1 = 0x11.
  EXPECT_EQ(last_header, "80 00 00 11");
  ASSERT_TRUE(pair.SendToB(std::string(99, 'n')));
  // Consumption reaches 899 bytes, still eight whole sixteenths, so there is no new counter to
  // carry.
  ASSERT_TRUE(pair.PopAtB());
  EXPECT_TRUE(pair.b.TrySend(Bytes("x"), record));
  EXPECT_EQ(last_header, "40");
  EXPECT_EQ(pair.updates_to_a.size(), 1u);
}

TEST(ReceiveWindowUpdates, CounterWrapsFromTopToZeroAndCreditKeepsGrowing) {
  // With a 16-byte window every byte is a sixteenth, so the counter is the
  // consumed position itself and wraps after 2^30 bytes. One body buffer
  // travels back and forth so that no gibibyte is copied.
  WindowPair pair(16, 16);
  // With a 16-byte window each byte is one sixteenth, so 64 chunks of 2^24 bytes reach 2^30.
  constexpr std::size_t kChunk = std::size_t{1} << 24;
  // The extra capacity leaves room for the header that extend_front prepends, so the buffer is
  // reused rather than copied.
  Message body = Message::with_capacity(kChunk + 8, 8);
  body.resize(kChunk, 'w');
  std::uint64_t consumed = 0;
  auto consume = [&](std::size_t size) {
    body.resize(size, 'w');
    const bool sent = pair.a.TrySend(body.span(), [&](Span header, Span) {
      std::memcpy(body.extend_front(header.size()), header.data(), header.size());
    });
    ASSERT_TRUE(sent) << consumed;
    ASSERT_FALSE(pair.b.Receive(std::move(body)).HasError());
    // Clearing first means updates_to_a holds only what this pop produced.
    pair.updates_to_a.clear();
    std::optional<Message> popped = pair.PopAtB();
    ASSERT_TRUE(popped);
    ASSERT_EQ(popped->size(), size);
    // The popped body, now without its header, becomes the buffer for the next round.
    body = std::move(*popped);
    consumed += size;
  };
  for (int i = 0; i < 63; ++i) {
    consume(kChunk);
    // After each full chunk the standalone update has restored a's whole credit.
    ASSERT_EQ(pair.a.Credit(), 16u) << consumed;
  }
  consume(kChunk - 1);
  // Consumption is 63 * 2^24 + 2^24 - 1 = 2^30 - 1. The standalone form leaves the low bit clear.
  EXPECT_EQ(pair.updates_to_a, std::vector<std::string>{"ff ff ff fe"});  // 2^30 − 1
  // One more byte wraps the counter to 0; the distance of 1 rides on data.
  consume(1);
  EXPECT_TRUE(pair.updates_to_a.empty());
  // One byte is only one sixteenth, below the standalone threshold, so a's credit stays at 16 - 1
  // = 15 until data from b carries the counter.
  EXPECT_EQ(pair.a.Credit(), 15u);
  ASSERT_TRUE(pair.SendToA(Bytes("ack")));
  // a accepts counter 0 after 2^30 - 1 as a step of one across the wrap.
  EXPECT_EQ(pair.a.Credit(), 16u);
  for (int i = 0; i < 3; ++i) {
    consume(kChunk);
    ASSERT_EQ(pair.a.Credit(), 16u) << consumed;
  }
}

TEST(FastDivider, MatchesPlainDivisionOnRandomInputs) {
  std::mt19937_64 engine(11);
  for (int d = 0; d < 2000; ++d) {
    // Most divisors are multiples of 16 up to (2^32 - 1) * 16, and every fourth is small, from 2
    // to 1001. The fixed seed makes failures reproducible.
    std::uint64_t divisor = (engine() % 0xFFFFFFFFu + 1) * 16;  // window sizes
    if (d % 4 == 0) divisor = engine() % 1000 + 2;
    const shunt::protocol::FastDivider fast(divisor);
    for (int n = 0; n < 50; ++n) {
      // The first numerator is the largest 64-bit value. The others are shifted by a random amount
      // so that every magnitude is tried.
      const std::uint64_t numerator = n == 0 ? ~std::uint64_t{0} : engine() >> (engine() % 64);
      ASSERT_EQ(fast.Divide(numerator), numerator / divisor) << numerator << " / " << divisor;
    }
  }
}

}  // namespace
