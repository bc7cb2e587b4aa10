// The forward error correction codec: the encoder's packets byte by byte, the
// decoder's delivery under every loss pattern that leaves k packets of a
// group, its window and counters, its errors, and the recovery data checked
// with cm256's own decoder apart from ours.

#include <cm256cc/cm256.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "metrics/catalogue.h"
#include "metrics/instances.h"
#include "net/modular/protocol/fec_codec.h"
#include "support/hex.h"

namespace {

using namespace shunt::protocol;
namespace ec = metric_handles::erasure_coding;

// Builds a buffer whose contents start after `headroom` free bytes. The default of 16 covers the
// encoder's 7-byte framing, which it writes in front of the payload; the test at 317 expects 16 −
// 7 = 9 bytes of front room left over.
FecBuffer Buffer(const std::string& bytes, std::size_t headroom = 16) {
  FecBuffer buffer = FecBuffer::with_capacity(headroom + bytes.size(), headroom);
  buffer.append(bytes.begin(), bytes.end());
  return buffer;
}

// Copies the bytes out so that a packet outlives the buffer it was emitted in, which the encoder
// or an output may reuse or move.
std::string Text(const FecBuffer& buffer) { return std::string(buffer.begin(), buffer.end()); }

// Payload i of a test: distinct bytes, a length of its own.
std::string Payload(std::size_t i, std::size_t length) {
  // Byte b of payload i is (i·31 + b·7 + 1) truncated to a char. For example, Payload(0, 3) is 01
  // 08 0f, the tail of the hex expected at 309. A length of 0 gives an empty payload.
  std::string text(length, '\0');
  for (std::size_t b = 0; b < length; ++b) text[b] = static_cast<char>(i * 31 + b * 7 + 1);
  return text;
}

// Returns every packet the encoder emits, originals and recovery alike, in emission order. A
// refused payload only records a non-fatal failure and the loop goes on.
std::vector<std::string> Encode(FecEncoder& encoder, const std::vector<std::string>& payloads) {
  std::vector<std::string> packets;
  // The output copies each packet and leaves the buffer itself with the encoder.
  const FecOutput output = [&packets](FecBuffer& packet) { packets.push_back(Text(packet)); };
  for (const std::string& payload : payloads) {
    FecBuffer buffer = Buffer(payload);
    EXPECT_TRUE(encoder.Encode(buffer, output));
  }
  return packets;
}

// Makes an encoder for k originals and m recovery packets per group, and records a test failure if
// Create refuses the parameters.
FecEncoder MakeEncoder(std::uint8_t k, std::uint8_t m) {
  auto created = FecEncoder::Create({k, m});
  EXPECT_TRUE(created);
  return std::move(created).Value();
}

// A decoder with its own metric set, recording what it delivers.
struct Receiver {
  // The decoder is created against `metrics`, which works because `metrics` is declared before
  // `decoder` and so is constructed first. The window defaults to 4 groups.
  Receiver(std::uint8_t k, std::uint8_t m, std::uint8_t window = 4)
      : decoder(std::move(FecDecoder::Create({k, m, window}, metrics)).Value()) {}

  // One receive buffer for every packet, as a connection keeps one: the
  // decoder takes the packets it keeps and hands back storage it held before.
  Result<> Feed(const std::string& packet) {
    // Clearing and refilling the one buffer mirrors a connection's single receive buffer, so the
    // test exercises how the decoder swaps storage with it.
    inbox.clear();
    inbox.append(packet.begin(), packet.end());
    // The span may point into storage the decoder keeps or reuses, so each payload is copied at
    // once.
    return decoder.Decode(inbox, [this](std::span<const unsigned char> payload) {
      delivered.emplace_back(payload.begin(), payload.end());
    });
  }
  // Reads from this receiver's own metric set, so counts never mix with another receiver's in the
  // same test.
  std::uint64_t Count(const CounterAndRateHandle& handle) {
    return metrics.Resolve(handle).counter->value();
  }

  // Must stay declared before `decoder`, which is built from it in the initializer list.
  InternalMetrics metrics;
  FecDecoder decoder;
  FecBuffer inbox;
  std::vector<std::string> delivered;
};

// The 5-byte packet header: a 32-bit big-endian group number, then an 8-bit index within the
// group. For example, group 1, index 0 is 00 00 00 01 00.
std::string Header(std::uint32_t group, std::uint8_t index) {
  return {static_cast<char>(group >> 24), static_cast<char>(group >> 16),
          static_cast<char>(group >> 8), static_cast<char>(group), static_cast<char>(index)};
}
// An original packet adds a 16-bit big-endian payload length after the header. Those 2 plus the 5
// header bytes are the 7 that Overhead() reports.
std::string Original(std::uint32_t group, std::uint8_t index, const std::string& payload) {
  return Header(group, index) + static_cast<char>(payload.size() >> 8) +
         static_cast<char>(payload.size()) + payload;
}

// With k = 10 and m = 2, payloads 0–9 fill group 0. Each one goes out at once, and the tenth is
// followed by the two recovery packets (indexes 10 and 11). Payload 10 opens group 1 at index 0,
// giving 13 packets.
TEST(FecEncoder, SendsEachOriginalAtOnceAndRecoveryAfterTheKth) {
  FecEncoder encoder = MakeEncoder(10, 2);
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < 11; ++i) payloads.push_back(Payload(i, 3 + i));
  const std::vector<std::string> packets = Encode(encoder, payloads);
  ASSERT_EQ(packets.size(), 13u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(packets[i], Original(0, i, payloads[i])) << i;
  EXPECT_EQ(packets[10].substr(0, 5), Header(0, 10));
  EXPECT_EQ(packets[11].substr(0, 5), Header(0, 11));
  EXPECT_EQ(packets[12], Original(1, 0, payloads[10]));
  // Five zero header bytes (group 0, index 0), length 00 03, then Payload(0, 3).
  EXPECT_EQ(test_support::Hex(packets[0]), "00 00 00 00 00 00 03 01 08 0f");
  // Recovery data is as long as the longest (length, payload) block: 2 + 12.
  EXPECT_EQ(packets[10].size(), 5u + 2 + 12);
  EXPECT_EQ(packets[11].size(), 5u + 2 + 12);
  EXPECT_EQ(FecEncoder::Overhead(), 7u);
  EXPECT_EQ(FecHeaderSize(), 5u);
}

TEST(FecEncoder, RecoveryPacketsLeaveWithHeadroom) {
  // With k = 1, every original closes its own group, so each Encode emits one original and one
  // recovery packet.
  FecEncoder encoder = MakeEncoder(1, 1);
  std::vector<std::size_t> headroom;
  FecBuffer packet = Buffer("x");
  ASSERT_TRUE(encoder.Encode(packet, [&](FecBuffer& p) { headroom.push_back(p.front_room()); }));
  ASSERT_EQ(headroom.size(), 2u);
  EXPECT_EQ(headroom[0], 16u - 7u) << "the original is framed in the caller's head-room";
  // The recovery packet is allocated by the encoder, so its front room is independent of the
  // caller's buffer: 128 less the 5-byte header written into it.
  EXPECT_EQ(headroom[1], 128u - 5u);
}

TEST(FecEncoder, PayloadsAbove65535BytesAreRefusedWithoutTouchingTheGroup) {
  FecEncoder encoder = MakeEncoder(2, 1);
  std::vector<std::string> sent;
  const FecOutput output = [&sent](FecBuffer& p) { sent.push_back(Text(p)); };

  // 65536 does not fit the 16-bit length field; 65535 (ff ff) is the largest accepted.
  FecBuffer too_long = Buffer(std::string(65536, 'a'));
  const Result<> refused = encoder.Encode(too_long, output);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.Error().message, "payload size exceeds 16-bit FEC limit");
  // The refused buffer keeps its size, so no header was prepended to it.
  EXPECT_EQ(too_long.size(), 65536u);
  EXPECT_TRUE(sent.empty());

  FecBuffer longest = Buffer(std::string(65535, 'b'));
  ASSERT_TRUE(encoder.Encode(longest, output));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].substr(0, 7), Header(0, 0) + "\xff\xff");

  Receiver receiver(2, 1);
  FecBuffer small = Buffer("s");
  // The refusal left the group at index 0, so "s" becomes index 1. That completes k = 2, and the
  // recovery packet follows, for 3 packets sent.
  ASSERT_TRUE(encoder.Encode(small, output));
  ASSERT_EQ(sent.size(), 3u);
  // Lose the long original: it comes back from the recovery packet.
  ASSERT_TRUE(receiver.Feed(sent[1]));
  ASSERT_TRUE(receiver.Feed(sent[2]));
  EXPECT_EQ(receiver.delivered, (std::vector<std::string>{"s", std::string(65535, 'b')}));
}

TEST(FecParameters, SumsUpTo256AreValid) {
  struct Case {
    int k, m, window;
    bool valid;
  };
  // Valid means k ≥ 1, m ≥ 1, k + m ≤ 256 and window ≥ 1. For example, 200 + 57 = 257 is refused,
  // while 128 + 128 = 256 passes.
  for (const Case& c : std::vector<Case>{{1, 255, 1, true},
                                         {255, 1, 1, true},
                                         {128, 128, 255, true},
                                         {0, 1, 1, false},
                                         {1, 0, 1, false},
                                         {200, 57, 1, false},
                                         {10, 2, 0, false}}) {
    const auto k = static_cast<std::uint8_t>(c.k), m = static_cast<std::uint8_t>(c.m);
    InternalMetrics metrics;
    const auto decoder = FecDecoder::Create({k, m, static_cast<std::uint8_t>(c.window)}, metrics);
    EXPECT_EQ(decoder.HasValue(), c.valid) << c.k << "+" << c.m << " window " << c.window;
    if (!c.valid) {
      EXPECT_EQ(decoder.Error().message, "invalid forward error-correction parameters");
    }
    // The window only concerns the decoder. So the encoder and ValidateFecParameters are checked
    // only where the window is nonzero, where validity depends on k and m alone.
    if (c.window != 0) {
      EXPECT_EQ(ValidateFecParameters(k, m).HasError(), !c.valid);
      EXPECT_EQ(FecEncoder::Create({k, m}).HasValue(), c.valid);
    }
  }
  EXPECT_EQ(InitCm256Once(), 0);
}

TEST(FecDecoder, AnyTwoLossesOfTwelveStillDeliverAllTenPayloads) {
  std::vector<std::string> payloads;
  // Lengths are (i·37) % 90: 0, 37, 74, 21, 58, 5, 42, 79, 26, 63. The group therefore holds an
  // empty payload and varied block padding.
  for (std::size_t i = 0; i < 10; ++i) payloads.push_back(Payload(i, (i * 37) % 90));
  FecEncoder encoder = MakeEncoder(10, 2);
  const std::vector<std::string> packets = Encode(encoder, payloads);
  ASSERT_EQ(packets.size(), 12u);

  // All 66 pairs of two losses among the 12 packets, each with a fresh receiver.
  for (std::size_t lost_a = 0; lost_a < 12; ++lost_a) {
    for (std::size_t lost_b = lost_a + 1; lost_b < 12; ++lost_b) {
      Receiver receiver(10, 2);
      for (std::size_t p = 0; p < 12; ++p) {
        if (p != lost_a && p != lost_b) {
          ASSERT_TRUE(receiver.Feed(packets[p]));
        }
      }
      // Originals in arrival order, then the rebuilt ones in index order, each
      // at its own length.
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < 10; ++i) {
        if (i != lost_a && i != lost_b) expected.push_back(payloads[i]);
      }
      // Lost recovery packets (index 10 or 11) have no payload to expect.
      for (std::size_t i : {lost_a, lost_b}) {
        if (i < 10) expected.push_back(payloads[i]);
      }
      EXPECT_EQ(receiver.delivered, expected) << "lost " << lost_a << " and " << lost_b;
      // lost_a < lost_b, so lost_a ≥ 10 means only the two recovery packets were lost and nothing
      // needed rebuilding.
      EXPECT_EQ(receiver.Count(ec::erasure_coding_recovered_batches), lost_a < 10 ? 1u : 0u);
      EXPECT_EQ(receiver.Count(ec::erasure_coding_completed_batches), 0u);
    }
  }
}

TEST(FecDecoder, ThreeLostOriginalsCountAsUnrecoverableWhenPushedOutOfTheWindow) {
  FecEncoder encoder = MakeEncoder(10, 2);
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < 30; ++i) payloads.push_back(Payload(i, 20));
  const std::vector<std::string> packets = Encode(encoder, payloads);
  ASSERT_EQ(packets.size(), 36u);

  // A window of 2 groups, so the third group to arrive pushes the oldest out.
  Receiver receiver(10, 2, 2);
  // Group 0 loses originals 2, 5 and 9, one more than m = 2. Its 7 surviving originals are
  // delivered, but 9 of 10 blocks cannot rebuild the rest.
  for (std::size_t p = 0; p < 12; ++p) {
    if (p != 2 && p != 5 && p != 9) {
      ASSERT_TRUE(receiver.Feed(packets[p]));
    }
  }
  EXPECT_EQ(receiver.delivered.size(), 7u);
  for (std::size_t p = 12; p < 24; ++p) ASSERT_TRUE(receiver.Feed(packets[p]));
  EXPECT_EQ(receiver.Count(ec::erasure_coding_unrecoverable_batches), 0u) << "still in the window";
  // Packet 24 is group 2's index 0.
  ASSERT_TRUE(receiver.Feed(packets[24]));  // a third group pushes the first out
  EXPECT_EQ(receiver.Count(ec::erasure_coding_unrecoverable_batches), 1u);
  EXPECT_EQ(receiver.decoder.group_count(), 2u);
  for (std::size_t p = 25; p < 36; ++p) ASSERT_TRUE(receiver.Feed(packets[p]));
  EXPECT_EQ(receiver.Count(ec::erasure_coding_unrecoverable_batches), 1u)
      << "a complete group pushed out is not unrecoverable";
  EXPECT_EQ(receiver.Count(ec::erasure_coding_completed_batches), 2u);
  // 7 from group 0 plus 10 each from groups 1 and 2.
  EXPECT_EQ(receiver.delivered.size(), 27u);

  // A late original of the group that left the window opens a new record and
  // is delivered.
  ASSERT_TRUE(receiver.Feed(packets[2]));
  EXPECT_EQ(receiver.delivered.back(), payloads[2]);
}

TEST(FecDecoder, DuplicatesAreNeitherDeliveredTwiceNorCounted) {
  struct Case {
    int k, m;
  };
  // k + m = 256 is where an 8-bit packet count wraps.
  for (const Case& c : std::vector<Case>{{3, 1}, {10, 2}, {200, 56}, {255, 1}}) {
    const auto k = static_cast<std::uint8_t>(c.k), m = static_cast<std::uint8_t>(c.m);
    FecEncoder encoder = MakeEncoder(k, m);
    std::vector<std::string> payloads;
    // Lengths cycle through 1 to 7, so no payload is empty.
    for (int i = 0; i < c.k; ++i) payloads.push_back(Payload(i, 1 + i % 7));
    const std::vector<std::string> packets = Encode(encoder, payloads);
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(c.k + c.m));

    Receiver receiver(k, m);
    // Collecting: the first original twice, then everything but the last
    // original, so that the group is rebuilt from a recovery packet.
    ASSERT_TRUE(receiver.Feed(packets[0]));
    // The second copy of packet 0 must not be delivered again.
    ASSERT_TRUE(receiver.Feed(packets[0]));
    // Original k − 1 is withheld, so the group can only be finished from a recovery packet.
    for (int p = 1; p < c.k + c.m; ++p) {
      if (p != c.k - 1) {
        ASSERT_TRUE(receiver.Feed(packets[p]));
      }
    }
    // Sorted because the rebuilt payload arrives after later originals.
    std::vector<std::string> sorted_delivered = receiver.delivered, sorted_payloads = payloads;
    std::sort(sorted_delivered.begin(), sorted_delivered.end());
    std::sort(sorted_payloads.begin(), sorted_payloads.end());
    EXPECT_EQ(sorted_delivered, sorted_payloads) << c.k << "+" << c.m;
    EXPECT_EQ(receiver.Count(ec::erasure_coding_recovered_batches), 1u);
    EXPECT_EQ(receiver.Count(ec::erasure_coding_completed_batches), 0u);

    // Resolved: every packet again, and the late original, twice over.
    for (int round = 0; round < 2; ++round) {
      for (const std::string& packet : packets) ASSERT_TRUE(receiver.Feed(packet));
    }
    EXPECT_EQ(receiver.delivered.size(), payloads.size()) << c.k << "+" << c.m;
    EXPECT_EQ(receiver.Count(ec::erasure_coding_completed_batches), 1u) << c.k << "+" << c.m;
  }
}

TEST(FecDecoder, RefusesMalformedPacketsWithTheirTexts) {
  struct Case {
    const char* name;
    int k, m;
    std::vector<std::string> packets;  // the last one fails
    const char* error;
  };
  // Each case's bytes are chosen to hit one check. A length of 3 or 1 against 2 payload bytes;
  // index 3 where k + m = 3 allows 0–2; recovery data of 3 bytes against 2. With k = 1, a rebuilt
  // length of 0xffff before one byte, or one byte where a 2-byte length is needed; and a recovery
  // packet with nothing after its header.
  const std::vector<Case> cases = {
      {"shorter than the header", 2, 1, {std::string("\0\0\0\0", 4)},
       "buffer size was smaller than FEC header size"},
      {"original without a length", 2, 1, {Header(0, 0) + "x"},
       "invalid encoding of original FEC packet"},
      {"length longer than the original", 2, 1, {Header(0, 0) + std::string("\0\x03", 2) + "ab"},
       "invalid encoding of original FEC packet"},
      {"length shorter than the original", 2, 1, {Header(0, 1) + std::string("\0\x01", 2) + "ab"},
       "invalid encoding of original FEC packet"},
      {"index beyond k + m", 2, 1, {Header(0, 3) + "rr"}, "FEC packet ID out of range"},
      {"recovery sizes differ", 2, 2, {Header(0, 2) + "rrr", Header(0, 3) + "rr"},
       "mismatched FEC recovery packets"},
      // With k = 1 the recovery block is the original's block itself.
      {"rebuilt length beyond the block", 1, 1, {Header(0, 1) + "\xff\xff" "a"},
       "invalid encoding of recovered FEC packet"},
      {"rebuilt block shorter than a length", 1, 1, {Header(0, 1) + "a"},
       "invalid encoding of recovered FEC packet"},
      {"empty recovery block", 2, 1, {Original(0, 0, "a"), Header(0, 2)}, "cm256_decode failed"},
  };
  for (const Case& c : cases) {
    Receiver receiver(static_cast<std::uint8_t>(c.k), static_cast<std::uint8_t>(c.m));
    for (std::size_t i = 0; i + 1 < c.packets.size(); ++i) {
      ASSERT_TRUE(receiver.Feed(c.packets[i])) << c.name;
    }
    const Result<> result = receiver.Feed(c.packets.back());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.Error().message, c.error) << c.name;

    // The decoder goes on with other groups.
    ASSERT_TRUE(receiver.Feed(Original(7, 0, "ok"))) << c.name;
    EXPECT_EQ(receiver.delivered.back(), "ok") << c.name;
  }
}

TEST(FecDecoder, AGroupWhoseRebuildFailedIsNotRetried) {
  Receiver receiver(2, 1);
  ASSERT_TRUE(receiver.Feed(Original(0, 0, "a")));
  // The recovery packet carries no block, so the rebuild fails.
  ASSERT_FALSE(receiver.Feed(Header(0, 2)));
  // Once the rebuild has failed, group 0 accepts later originals without error but delivers
  // nothing more from them.
  ASSERT_TRUE(receiver.Feed(Original(0, 1, "b")));
  EXPECT_EQ(receiver.delivered, std::vector<std::string>{"a"});
}

TEST(FecDecoder, AStreamOfGroupsWithUpToMLossesEachDeliversEveryPayload) {
  // One encoder and one decoder over many groups of mixed sizes, so that the
  // decoder reuses the storage of earlier groups for later ones.
  constexpr int k = 4, m = 2, groups = 60;
  FecEncoder encoder = MakeEncoder(k, m);
  // The window of 3 keeps a few groups alive while later ones reuse storage freed by earlier ones.
  Receiver receiver(k, m, 3);
  std::mt19937 random(9);
  std::vector<std::string> expected;
  for (int g = 0; g < groups; ++g) {
    std::vector<std::string> payloads;
    for (int i = 0; i < k; ++i) payloads.push_back(Payload(g * k + i, random() % 300));
    std::vector<std::string> packets = Encode(encoder, payloads);
    ASSERT_EQ(packets.size(), static_cast<std::size_t>(k + m));
    // Shuffling lets recovery packets arrive before originals, and dropping the first `lost`
    // packets (0 to m) removes random ones of either kind.
    std::shuffle(packets.begin(), packets.end(), random);
    const std::size_t lost = random() % (m + 1);
    const std::size_t before = receiver.delivered.size();
    for (std::size_t p = lost; p < packets.size(); ++p) ASSERT_TRUE(receiver.Feed(packets[p]));
    // Only this group's deliveries, sorted because their order follows the shuffle.
    std::vector<std::string> got(receiver.delivered.begin() + before, receiver.delivered.end());
    std::sort(got.begin(), got.end());
    std::sort(payloads.begin(), payloads.end());
    EXPECT_EQ(got, payloads) << "group " << g << " lost " << lost;
  }
  EXPECT_EQ(receiver.Count(ec::erasure_coding_unrecoverable_batches), 0u);
}

// The encoder sums recovery blocks up as originals pass; the bytes must be
// cm256_encode's over the zero-padded blocks, for groups whose longest
// original comes late, for k = 1, and for groups after one whose recovery
// packets the output took.
TEST(FecWire, RecoveryPacketsEqualCm256EncodeOfThePaddedGroup) {
  struct Case {
    int k, m;
    std::vector<std::size_t> lengths;  // per original, cycled over the group
  };
  const Case cases[] = {
      {1, 1, {9}}, {1, 3, {0, 40}}, {2, 1, {3, 30}}, {10, 2, {5, 1200, 7, 0}},
      {20, 5, {1200, 1200, 1300}}, {5, 4, {100, 2, 2000, 64}}};
  CM256 cm256;
  ASSERT_TRUE(cm256.isInitialized());
  for (const Case& c : cases) {
    FecEncoder encoder = MakeEncoder(static_cast<std::uint8_t>(c.k), static_cast<std::uint8_t>(c.m));
    for (int group = 0; group < 3; ++group) {
      std::vector<std::string> payloads;
      for (int i = 0; i < c.k; ++i) {
        // Lengths cycle with the group number, so the longest original lands at different
        // positions. For example, case {2, 1, {3, 30}} gives lengths 3, 30 in group 0 and 30, 3 in
        // group 1.
        payloads.push_back(Payload(group * 7 + i, c.lengths[(group + i) % c.lengths.size()]));
      }
      std::vector<std::string> packets;
      // The second group's output takes its packets, as a transport does.
      const FecOutput output = [&packets, group](FecBuffer& packet) {
        packets.push_back(Text(packet));
        // Moving the packet into a local that is destroyed at once takes the encoder's recovery
        // storage, as a transport that keeps the packet would.
        if (group == 1) FecBuffer taken = std::move(packet);
      };
      for (const std::string& payload : payloads) {
        FecBuffer buffer = Buffer(payload);
        ASSERT_TRUE(encoder.Encode(buffer, output));
      }
      ASSERT_EQ(packets.size(), static_cast<std::size_t>(c.k + c.m));

      // The block size is the longest (length, payload) pair. For example, case {10, 2, {5, 1200,
      // 7, 0}} in group 0 has 1200 + 2 = 1202.
      std::size_t block_bytes = 0;
      for (const std::string& payload : payloads) block_bytes = std::max(block_bytes, payload.size() + 2);
      std::vector<std::string> blocks;
      std::vector<CM256::cm256_block> descriptors;
      blocks.reserve(c.k);
      for (int i = 0; i < c.k; ++i) {
        // Dropping the 5-byte header leaves length plus payload, which is zero-padded to the block
        // size under index i.
        blocks.push_back(packets[i].substr(5));
        blocks.back().resize(block_bytes, '\0');
        descriptors.push_back({blocks.back().data(), static_cast<unsigned char>(i)});
      }
      // cm256_encode writes the m recovery blocks back to back in this one buffer.
      std::string recovery(block_bytes * c.m, '\0');
      ASSERT_EQ(cm256.cm256_encode({c.k, c.m, static_cast<int>(block_bytes)}, descriptors.data(),
                                   recovery.data()),
                0);
      for (int j = 0; j < c.m; ++j) {
        // The encoder numbers its groups 0, 1, 2, so group `group` carries that number in its
        // header.
        EXPECT_EQ(packets[c.k + j], Header(group, static_cast<std::uint8_t>(c.k + j)) +
                                        recovery.substr(j * block_bytes, block_bytes))
            << c.k << "+" << c.m << " group " << group << " recovery " << j;
      }
    }
  }
}

TEST(FecWire, RecoveryPacketsDecodeWithCm256Directly) {
  constexpr int k = 10, m = 2;
  std::vector<std::string> payloads;
  for (int i = 0; i < k; ++i) payloads.push_back(Payload(i, 5 + (i * 13) % 40));
  FecEncoder encoder = MakeEncoder(k, m);
  const std::vector<std::string> packets = Encode(encoder, payloads);
  // Every recovery packet carries a full block, so its size less the header is the block size.
  const std::size_t block_bytes = packets[k].size() - 5;

  // Originals 3 and 7 are lost; the recovery packets take their places.
  std::vector<std::string> blocks(k);
  CM256::cm256_block descriptors[k];
  int next_recovery = 0;
  for (int i = 0; i < k; ++i) {
    const bool lost = i == 3 || i == 7;
    // Lost slot 3 takes recovery packet 10, and slot 7 takes packet 11.
    const std::string& packet = lost ? packets[k + next_recovery] : packets[i];
    blocks[i] = packet.substr(5);
    blocks[i].resize(block_bytes, '\0');
    descriptors[i].Block = blocks[i].data();
    descriptors[i].Index = static_cast<unsigned char>(lost ? k + next_recovery++ : i);
  }
  CM256 cm256;
  ASSERT_TRUE(cm256.isInitialized());
  // cm256_decode rebuilds in place. Each slot that held a recovery block ends up holding the lost
  // original, and its Index is rewritten to that original's index.
  ASSERT_EQ(cm256.cm256_decode({k, m, static_cast<int>(block_bytes)}, descriptors), 0);
  for (int i : {3, 7}) {
    const int position = i;  // the recovery block placed there now holds original i
    EXPECT_EQ(descriptors[position].Index, i);
    // A rebuilt block is the 2-byte big-endian length, the payload, and zero padding up to the
    // block size.
    std::string expected = std::string{static_cast<char>(payloads[i].size() >> 8),
                                       static_cast<char>(payloads[i].size())} +
                           payloads[i];
    expected.resize(block_bytes, '\0');
    EXPECT_EQ(test_support::Hex(blocks[position]), test_support::Hex(expected)) << i;
  }
}

// A group's rebuilt payloads are cm256_decode's over the same blocks, also
// when the recovery data does not fit the originals (bytes changed in transit
// behind the length): the rebuild solves the same equations, whose solution
// is unique. Groups of mixed lengths, up to m losses, k = 1 and a wide group.
TEST(FecDecoder, RebuildsWhatCm256DecodeRebuildsFromTheSameBytes) {
  struct Case {
    int k, m, lost;
  };
  // Losses run up to m. The cases include k = 1, a 130-packet group and a group with 200 recovery
  // packets.
  const Case cases[] = {{1, 2, 1}, {2, 1, 1}, {10, 2, 2}, {10, 2, 1}, {20, 5, 5},
                        {5, 4, 3}, {100, 30, 30}, {3, 200, 3}};
  CM256 cm256;
  ASSERT_TRUE(cm256.isInitialized());
  std::mt19937 random(21);
  for (const Case& c : cases) {
    for (int round = 0; round < 4; ++round) {
      std::vector<std::string> payloads;
      for (int i = 0; i < c.k; ++i) payloads.push_back(Payload(round * 131 + i, random() % 200));
      FecEncoder encoder = MakeEncoder(static_cast<std::uint8_t>(c.k), static_cast<std::uint8_t>(c.m));
      std::vector<std::string> packets = Encode(encoder, payloads);
      const std::size_t block_bytes = packets[c.k].size() - 5;
      // Recovery packets past the first two bytes (the rebuilt lengths) changed.
      if (round % 2 == 1) {
        for (int j = 0; j < c.m; ++j) {
          for (std::size_t b = 5 + 2; b < packets[c.k + j].size(); ++b) {
            packets[c.k + j][b] = static_cast<char>(packets[c.k + j][b] ^ (random() & 0xFF));
          }
        }
      }
      // Lose c.lost distinct originals; the first c.lost recovery packets (in
      // a shuffled choice of m) stand in.
      std::vector<int> originals(c.k), rows(c.m);
      for (int i = 0; i < c.k; ++i) originals[i] = i;
      for (int j = 0; j < c.m; ++j) rows[j] = j;
      std::shuffle(originals.begin(), originals.end(), random);
      std::shuffle(rows.begin(), rows.end(), random);
      // Both choices are sorted, so the n-th lost original's slot gets the n-th used recovery row.
      // That is the pairing given to cm256_decode below.
      std::vector<int> lost(originals.begin(), originals.begin() + c.lost);
      std::vector<int> used(rows.begin(), rows.begin() + c.lost);
      std::sort(lost.begin(), lost.end());
      std::sort(used.begin(), used.end());

      Receiver receiver(static_cast<std::uint8_t>(c.k), static_cast<std::uint8_t>(c.m));
      std::vector<std::string> blocks(c.k);
      std::vector<CM256::cm256_block> descriptors(c.k);
      std::size_t next = 0;
      for (int i = 0; i < c.k; ++i) {
        const bool is_lost = std::find(lost.begin(), lost.end(), i) != lost.end();
        // The packet index placed in slot i: the original itself, or k plus the recovery row that
        // stands in for it.
        const int index = is_lost ? c.k + used[next++] : i;
        if (!is_lost) {
          ASSERT_TRUE(receiver.Feed(packets[i]));
        }
        blocks[i] = packets[index].substr(5);
        blocks[i].resize(block_bytes, '\0');
        descriptors[i] = {blocks[i].data(), static_cast<unsigned char>(index)};
      }
      // Recovery packets arrive after all surviving originals, in ascending row order.
      for (const int j : used) {
        ASSERT_TRUE(receiver.Feed(packets[c.k + j]));
      }
      ASSERT_EQ(cm256.cm256_decode({c.k, c.m, static_cast<int>(block_bytes)}, descriptors.data()), 0);

      std::vector<std::string> expected;
      for (int i = 0; i < c.k; ++i) {
        if (std::find(lost.begin(), lost.end(), i) == lost.end()) expected.push_back(payloads[i]);
      }
      for (const int i : lost) {
        const std::string& block = blocks[i];
        // The rebuilt length is read big-endian from the block's first two bytes. The payload is
        // taken at that length, which substr clips at the block's end.
        const std::size_t length = static_cast<unsigned char>(block[0]) << 8 | static_cast<unsigned char>(block[1]);
        expected.push_back(block.substr(2, length));
        // Only unaltered rounds must give back the original payloads. Altered rounds need only
        // agree with cm256_decode.
        if (round % 2 == 0) {
          EXPECT_EQ(expected.back(), payloads[i]);
        }
      }
      // Surviving originals in feed order, then the rebuilt ones in ascending index order.
      EXPECT_EQ(receiver.delivered, expected) << c.k << "+" << c.m << " round " << round;
    }
  }
}

}  // namespace
