// The Shove engine with time as an argument: the packet header and bundle
// codecs, in-order delivery, acknowledgements, the round-trip estimate and
// time-out, loss by overtaking acknowledgements, pacing, fragmentation of
// oversized packets and re-sending them whole, and the malformed datagrams
// that end a connection.

#include "net/modular/protocol/shove_core.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/counting_allocator.h"
#include "test_bytes.h"

namespace {

using shunt::ErrorCode;
using shunt::protocol::ShoveBundleReader;
using shunt::protocol::ShoveBytes;
using shunt::protocol::ShoveCore;
using shunt::protocol::ShoveFragmentHeader;
using shunt::protocol::ShovePacketHeader;
using protocol_test::ErrorText;
using protocol_test::RandomBytes;
using protocol_test::Text;

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kStart = 1000 * kMs;

std::string Header(bool compressed, std::uint16_t sequence, std::vector<std::uint16_t> acks = {}) {
  std::string bytes(ShovePacketHeader::EncodedSize(acks.size()), '\0');
  EXPECT_TRUE(ShovePacketHeader::Encode(compressed, sequence, acks,
                                        reinterpret_cast<unsigned char*>(bytes.data())));
  return bytes;
}

std::string Varint(std::uint64_t value) {
  std::string bytes;
  while (value >= 0x80) {
    bytes += static_cast<char>(value | 0x80);
    value >>= 7;
  }
  return bytes + static_cast<char>(value);
}

struct Message {
  std::uint64_t id;
  std::string bytes;
};

std::string Bundle(std::vector<Message> messages) {
  std::uint64_t next = 0;
  std::string entries;
  for (const Message& m : messages) {
    next = std::max(next, m.id + 1);
    entries += Varint(m.id) + Varint(m.bytes.size()) + m.bytes;
  }
  return Varint(next) + entries;
}

struct Sent {
  std::string bytes;
  std::uint8_t type;
  std::int64_t at;

  ShovePacketHeader header() const {
    std::size_t consumed = 0;
    auto decoded = ShovePacketHeader::Decode(protocol_test::Bytes(bytes), &consumed);
    EXPECT_TRUE(decoded);
    return decoded ? decoded.Value() : ShovePacketHeader{};
  }
  std::string body() const { return bytes.substr(ShovePacketHeader::EncodedSize(header().ack_count)); }
  // Ids of the messages in an uncompressed data datagram.
  std::vector<std::uint64_t> ids() const {
    const std::string payload = body();
    ShoveBundleReader reader(protocol_test::Bytes(payload));
    std::vector<std::uint64_t> ids;
    ShoveBundleReader::Entry entry;
    while (reader.Next(&entry)) ids.push_back(entry.id);
    EXPECT_FALSE(reader.error());
    return ids;
  }
};

struct Side {
  explicit Side(std::uint64_t max_datagram = 1200, std::uint64_t max_message = 1 << 20,
                std::uint64_t receive_window = 262144)
      : core(
            metrics, max_datagram, max_message, receive_window,
            [this](ShoveBytes datagram, std::uint8_t type) {
              sent.push_back({Text(datagram.span()), type, now});
            },
            [this](ShoveBytes message) { messages.push_back(Text(message.span())); },
            [this](std::int64_t when) { scheduled = when; }) {}

  void Tick(std::int64_t at) {
    now = at;
    auto ticked = core.Tick(at);
    EXPECT_TRUE(ticked) << ErrorText(ticked);
  }
  // Ticks at every time the core asks for, up to `until`.
  void RunUntil(std::int64_t until) {
    while (scheduled <= until) Tick(std::max(scheduled, now));
  }
  ShoveCore::VoidResult Receive(const std::string& datagram, std::uint8_t type = 0) {
    return core.Receive(protocol_test::Bytes(datagram), type, now);
  }
  void Send(const std::string& message) { core.Enqueue(protocol_test::Bytes(message)); }

  InternalMetrics metrics;
  std::vector<Sent> sent;
  std::vector<std::string> messages;
  std::int64_t now = kStart;
  std::int64_t scheduled = kStart;
  ShoveCore core;
};

// Hands every datagram `from` sent so far to `to`.
void Transfer(Side& from, Side& to) {
  for (const Sent& datagram : from.sent) {
    auto received = to.Receive(datagram.bytes, datagram.type);
    EXPECT_TRUE(received) << ErrorText(received);
  }
  from.sent.clear();
}

TEST(ShovePacketHeader, CodesBitsMostSignificantFirstAndRefusesCutOffHeaders) {
  const std::string header = Header(true, 0x1234, {0x7FFF, 1});
  EXPECT_EQ(header, std::string("\x92\x34\x02\x7f\xff\x00\x01", 7));
  // The reserved bit in front of an acknowledgement is ignored.
  std::string reserved = header;
  reserved[5] = '\x80';
  std::size_t consumed = 0;
  auto decoded = ShovePacketHeader::Decode(protocol_test::Bytes(reserved + "tail"), &consumed);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded.Value().compressed);
  EXPECT_EQ(decoded.Value().sequence, 0x1234);
  ASSERT_EQ(decoded.Value().ack_count, 2);
  EXPECT_EQ(decoded.Value().acks[0], 0x7FFF);
  EXPECT_EQ(decoded.Value().acks[1], 1);
  EXPECT_EQ(consumed, 7u);

  for (const std::string& cut : {std::string("\x00", 1), std::string("\x00\x01", 2),
                                std::string("\x00\x01\x03\x00\x01\x00\x02", 7)}) {
    EXPECT_EQ(ErrorText(ShovePacketHeader::Decode(protocol_test::Bytes(cut), &consumed)),
              "failed to deserialize: invalid data")
        << cut.size();
  }
  unsigned char out[ShovePacketHeader::kMaxSize + 2];
  const std::vector<std::uint16_t> too_many(256, 1);
  EXPECT_EQ(ErrorText(ShovePacketHeader::Encode(false, 1, too_many, out)),
            "failed to serialize: invalid data");
  EXPECT_EQ(ErrorText(ShovePacketHeader::Encode(false, 0x8000, {}, out)),
            "failed to serialize: invalid data");
}

TEST(ShoveCoreReceive, AcknowledgementOnlyDatagramsAreNotAcknowledged) {
  Side sender, receiver;
  sender.Send("hello");
  sender.Tick(kStart);
  ASSERT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.core.in_flight_count(), 1u);
  Transfer(sender, receiver);
  EXPECT_EQ(receiver.messages, std::vector<std::string>{"hello"});
  receiver.Tick(kStart + 10 * kMs);
  ASSERT_EQ(receiver.sent.size(), 1u);
  EXPECT_EQ(receiver.sent[0].bytes, Header(false, 0, {0}));  // 3 + 2 bytes, no payload
  Transfer(receiver, sender);
  EXPECT_EQ(sender.core.in_flight_count(), 0u);
  EXPECT_EQ(sender.core.pending_ack_count(), 0u);
  // Nothing is owed for it, so the sender stays silent.
  sender.Tick(kStart + 100 * kMs);
  EXPECT_TRUE(sender.sent.empty());
}

TEST(ShoveCoreReceive, DeliversEachMessageOnceInIdOrder) {
  Side receiver;
  ASSERT_TRUE(receiver.Receive(Header(false, 0) + Bundle({{2, "two"}})));
  EXPECT_TRUE(receiver.messages.empty());
  ASSERT_TRUE(receiver.Receive(Header(false, 1) + Bundle({{0, "zero"}})));
  EXPECT_EQ(receiver.messages, std::vector<std::string>{"zero"});
  // Any payload type but 1 is a whole packet; the empty message is carried.
  ASSERT_TRUE(receiver.Receive(Header(false, 2) + Bundle({{1, "one"}, {3, ""}, {1, "one"}}), 7));
  ASSERT_TRUE(receiver.Receive(Header(false, 3) + Bundle({{1, "one"}, {2, "two"}})));
  EXPECT_EQ(receiver.messages, (std::vector<std::string>{"zero", "one", "two", ""}));
  EXPECT_EQ(receiver.core.pending_ack_count(), 4u);
}

// A peer that sends messages past the next one expected fills at most the
// receive window: a datagram whose messages do not fit goes unacknowledged,
// a copy of a held message is not stored again, and once the missing message
// arrives everything held is delivered and the window takes more.
TEST(ShoveCoreReceive, MessagesAheadOfTheirTurnWaitWithinTheReceiveWindow) {
  constexpr std::uint64_t kWindow = 262144;
  CountingAllocator allocations;
  Side receiver(1200, 1 << 20, kWindow);
  const std::size_t baseline = allocations.live_bytes();
  std::uint64_t id = 1;  // 0 never comes
  std::uint64_t received_bytes = 0;
  std::vector<std::string> datagrams;
  for (std::uint16_t sequence = 0; sequence < 2000; ++sequence) {
    std::vector<Message> empty;
    while (empty.size() < 350) empty.push_back({id++, ""});
    datagrams.push_back(Header(false, sequence) + Bundle(empty));
    received_bytes += datagrams.back().size();
    ASSERT_TRUE(receiver.Receive(datagrams.back()));
    ASSERT_LE(receiver.core.held_bytes(), kWindow);
  }
  EXPECT_GT(received_bytes, 2000000u);
  EXPECT_TRUE(receiver.messages.empty());
  const std::size_t held = receiver.core.held_count();
  EXPECT_EQ(held, kWindow / ShoveCore::kHeldMessageOverhead);
  EXPECT_LE(allocations.live_bytes() - baseline, kWindow + 64 * 1024);
  // Only the datagrams taken whole are owed an acknowledgement.
  EXPECT_EQ(receiver.core.pending_ack_count(), held / 350);
  ASSERT_TRUE(receiver.Receive(datagrams[0]));
  EXPECT_EQ(receiver.core.held_count(), held);

  ASSERT_TRUE(receiver.Receive(Header(false, 2000) + Bundle({{0, "zero"}})));
  EXPECT_EQ(receiver.messages.size(), held + 1);
  EXPECT_EQ(receiver.core.held_bytes(), 0u);
  for (const std::string& datagram : datagrams) ASSERT_TRUE(receiver.Receive(datagram));
  EXPECT_EQ(receiver.messages.size(), id);
  EXPECT_EQ(receiver.core.held_count(), 0u);
}

// Over a link that loses datagrams, with a window of a few datagrams: what
// does not fit is sent again until it does, and everything arrives once, in
// order.
TEST(ShoveCoreReceive, ASmallWindowStillDeliversEverythingOverALossyLink) {
  constexpr std::uint64_t kWindow = 90 * (100 + ShoveCore::kHeldMessageOverhead);
  Side sender;
  Side receiver(1200, 1 << 20, kWindow);
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    expected.push_back(std::to_string(i) + ":" + RandomBytes(100, i));
    sender.Send(expected.back());
  }
  std::mt19937 random(5);
  std::int64_t now = kStart;
  for (int step = 0; step < 20000 && receiver.messages.size() < expected.size(); ++step) {
    now += 5 * kMs;
    sender.RunUntil(now);
    receiver.RunUntil(now);
    for (const Sent& datagram : sender.sent) {
      if (random() % 10 != 0) {
        ASSERT_TRUE(receiver.Receive(datagram.bytes, datagram.type));
      }
    }
    sender.sent.clear();
    ASSERT_LE(receiver.core.held_bytes(), kWindow);
    for (const Sent& datagram : receiver.sent) {
      if (random() % 10 != 0) {
        ASSERT_TRUE(sender.Receive(datagram.bytes, datagram.type));
      }
    }
    receiver.sent.clear();
  }
  ASSERT_EQ(receiver.messages.size(), expected.size())
      << "queued " << sender.core.queued_bundles() << " in flight " << sender.core.in_flight_count()
      << " held " << receiver.core.held_count() << " rto " << sender.core.rto_ns() << " sched "
      << sender.scheduled << " now " << now;
  EXPECT_TRUE(receiver.messages == expected);
}

TEST(ShoveCoreReceive, RefusesMalformedDatagrams) {
  struct Case {
    const char* name;
    std::string datagram;
    std::uint8_t type;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"header cut off", "\x00", 0, "failed to deserialize packet header"},
      {"ack entries cut off", std::string("\x00\x01\x03\x00\x01\x00\x02", 7), 0,
       "failed to deserialize packet header"},
      {"entry past the end", Header(false, 0) + Varint(1) + Varint(0) + Varint(9) + "short", 0,
       "failed to deserialize: invalid data"},
      {"varint cut off", Header(false, 0) + Varint(1) + "\x80", 0,
       "failed to deserialize: invalid data"},
      {"not a zstd frame", Header(true, 0) + "not zstd", 0, "Unknown frame descriptor"},
      {"bad fragment", Header(false, 0) + "\x01\x05\x09z", 1, "Invalid fragment size"},
      {"inner header cut off", Header(false, 0) + std::string("\x01\x02\x00", 3) + "ab", 1,
       "failed to deserialize packet header"},
  };
  for (const Case& c : cases) {
    Side receiver;
    auto received = receiver.Receive(c.datagram, c.type);
    ASSERT_TRUE(received.HasError()) << c.name;
    EXPECT_EQ(received.Error().code, ErrorCode::PAYLOAD) << c.name;
    EXPECT_EQ(ErrorText(received), c.error) << c.name;
  }
}

TEST(ShoveCoreSend, QueuedMessagesLeaveAtTheNextTickAtMostSixtyPerSecond) {
  Side sender;
  sender.Send("early");
  EXPECT_TRUE(sender.sent.empty());
  sender.Tick(kStart);
  ASSERT_EQ(sender.sent.size(), 1u);
  sender.Send("later");
  sender.Tick(kStart + 5 * kMs);  // within the send interval
  EXPECT_EQ(sender.sent.size(), 1u);
  EXPECT_EQ(sender.scheduled, kStart + ShoveCore::kSendIntervalNs);

  // A queue that never empties, ticked every millisecond for a second.
  const std::string big = RandomBytes(1000, 5);
  sender.sent.clear();
  for (int i = 0; i < 200; ++i) sender.Send(big);
  for (std::int64_t t = kStart + 20 * kMs; t < kStart + 1020 * kMs; t += kMs) {
    if (sender.core.queued_bundles() < 50) sender.Send(big);
    sender.Tick(t);
    // Whatever the core declares lost goes back into the queue; the pace holds.
  }
  EXPECT_LE(sender.sent.size(), 60u);
  EXPECT_GE(sender.sent.size(), 59u);
  for (std::size_t i = 1; i < sender.sent.size(); ++i) {
    EXPECT_GE(sender.sent[i].at - sender.sent[i - 1].at, ShoveCore::kSendIntervalNs);
  }
}

TEST(ShoveCoreSend, AnAcknowledgementTwoPlacesAheadMarksOlderDatagramsLost) {
  Side sender;
  for (int i = 0; i < 8; ++i) {
    sender.Send("m" + std::to_string(i));
    sender.Tick(kStart + i * 20 * kMs);
  }
  ASSERT_EQ(sender.sent.size(), 8u);
  const std::int64_t now = kStart + 150 * kMs;
  for (std::uint16_t s = 0; s < 5; ++s) sender.core.OnAck(s, now);
  EXPECT_EQ(sender.core.in_flight_count(), 3u);  // 5, 6, 7
  sender.core.OnAck(7, now);
  sender.Send("m8");
  sender.sent.clear();
  sender.Tick(now + 10 * kMs);
  ASSERT_EQ(sender.sent.size(), 1u);
  // 5's message goes first; 6 is one place before 7 and is not re-sent.
  EXPECT_EQ(sender.sent[0].ids(), (std::vector<std::uint64_t>{5, 8}));
  EXPECT_EQ(sender.sent[0].header().sequence, 8);
}

TEST(ShoveCoreSend, WithoutAcknowledgementsTheTimeOutDoubles) {
  Side sender;
  sender.Send("lonely");
  sender.RunUntil(kStart + 2000 * kMs);
  std::vector<std::int64_t> sends;
  for (const Sent& datagram : sender.sent) sends.push_back(datagram.at - kStart);
  ASSERT_EQ(sends.size(), 4u);
  // Each copy is declared lost 200, then 400, then 800 ms after it left, and
  // the next one waits for the next send slot.
  const std::int64_t timeouts[] = {200 * kMs, 400 * kMs, 800 * kMs};
  EXPECT_EQ(sends[0], 0);
  for (int i = 1; i < 4; ++i) {
    EXPECT_GE(sends[i] - sends[i - 1], timeouts[i - 1]) << i;
    EXPECT_LE(sends[i] - sends[i - 1], timeouts[i - 1] + ShoveCore::kSendIntervalNs) << i;
  }
  EXPECT_EQ(sender.core.rto_ns(), 1600 * kMs);
}

TEST(ShoveCoreSend, RoundTripSamplesSetTheTimeOutWithinItsFloor) {
  Side sender;
  sender.Send("a");
  sender.Tick(kStart);
  sender.core.OnAck(0, kStart + 100 * kMs);
  EXPECT_EQ(sender.core.smoothed_rtt_ms(), 100.0);
  EXPECT_EQ(sender.core.rto_ns(), 300 * kMs);  // 100 + max(16.67, 4 * 50)

  std::int64_t t = kStart + 200 * kMs;
  for (std::uint16_t s = 1; s < 60; ++s, t += 20 * kMs) {
    sender.Send("b");
    sender.Tick(t);
    sender.core.OnAck(s, t + kMs);
    EXPECT_GE(sender.core.rto_ns(), 20 * kMs);
  }
  EXPECT_EQ(sender.core.rto_ns(), 20 * kMs);
}

TEST(ShoveCoreSend, AcknowledgesAtMost255SequencesPerDatagram) {
  Side receiver;
  for (std::uint16_t s = 0; s < 300; ++s) {
    ASSERT_TRUE(receiver.Receive(Header(false, s) + Bundle({{s, "x"}})));
  }
  receiver.Tick(kStart);
  receiver.Tick(kStart + 20 * kMs);
  receiver.Tick(kStart + 40 * kMs);
  ASSERT_EQ(receiver.sent.size(), 2u);
  EXPECT_EQ(receiver.sent[0].header().ack_count, 255);
  EXPECT_EQ(receiver.sent[0].bytes.size(), 3u + 2 * 255);
  EXPECT_EQ(receiver.sent[1].header().ack_count, 45);
  std::vector<bool> seen(300, false);
  for (const Sent& datagram : receiver.sent) {
    const ShovePacketHeader header = datagram.header();
    for (int i = 0; i < header.ack_count; ++i) seen[header.acks[i]] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 300);
}

TEST(ShoveCoreSend, LosingAFragmentResendsTheWholePacketUnderANewCounter) {
  Side sender(200), receiver(200);
  const std::string message = RandomBytes(1000, 6);  // does not compress
  sender.Send(message);
  sender.Send("after");
  for (int i = 0; i < 6; ++i) sender.Tick(kStart + i * 20 * kMs);
  ASSERT_EQ(sender.sent.size(), 6u);  // one fragment per tick
  std::vector<Sent> first = sender.sent;
  for (const Sent& datagram : first) {
    EXPECT_EQ(datagram.type, 1);
    EXPECT_LE(datagram.bytes.size(), 200u);
  }
  // Fragment 1 is lost: acknowledging 0, 2 and 3 declares it.
  for (std::uint16_t s : {0, 2, 3}) sender.core.OnAck(s, kStart + 120 * kMs);
  sender.sent.clear();
  for (int i = 0; i < 8; ++i) sender.Tick(kStart + (130 + i * 20) * kMs);
  ASSERT_GE(sender.sent.size(), 6u);
  std::size_t consumed = 0;
  auto fragment = ShoveFragmentHeader::Decode(protocol_test::Bytes(sender.sent[0].body()), &consumed);
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment.Value().message_counter, 2u);
  EXPECT_EQ(fragment.Value().offset, 0u);

  // The receiver got every first fragment but 1, then the new packet, then
  // the late fragment 1: the message arrives once, and the late fragment is
  // dropped without an acknowledgement.
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (i != 1) {
      ASSERT_TRUE(receiver.Receive(first[i].bytes, 1));
    }
  }
  Transfer(sender, receiver);
  EXPECT_EQ(receiver.messages, (std::vector<std::string>{message, "after"}));
  const std::size_t owed = receiver.core.pending_ack_count();
  ASSERT_TRUE(receiver.Receive(first[1].bytes, 1));
  EXPECT_EQ(receiver.core.pending_ack_count(), owed);
  EXPECT_EQ(receiver.messages.size(), 2u);
}

TEST(ShoveCoreSend, CarriesAMessageOfExactlyTheMaximumSize) {
  // Compressed into one datagram, and incompressible in fragments: both
  // packets exceed the maximum message size by their framing.
  for (const std::string& message : {std::string(4096, 'z'), RandomBytes(4096, 7)}) {
    Side sender(1200, 4096), receiver(1200, 4096);
    sender.Send(message);
    for (int i = 0; i < 8; ++i) {
      sender.Tick(kStart + i * 20 * kMs);
      Transfer(sender, receiver);
    }
    EXPECT_EQ(receiver.messages, std::vector<std::string>{message});
  }
}

}  // namespace
