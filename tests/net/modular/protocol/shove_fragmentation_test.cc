// Cutting Shove packets into fragments and joining them again: piece sizes
// against the varint header, pieces in any order, the late and repeated
// fragments that a lossy, duplicating network delivers (dropped), and the
// fragments no correct sender makes (refused).

#include "net/modular/protocol/shove_fragmentation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/counting_allocator.h"
#include "test_bytes.h"

namespace {

using shunt::protocol::ShoveBytes;
using shunt::protocol::ShoveFragmenter;
using shunt::protocol::ShoveFragmentHeader;
using shunt::protocol::ShoveReassembler;
using Verdict = ShoveReassembler::Verdict;
using protocol_test::ErrorText;
using protocol_test::RandomBytes;
using protocol_test::Text;

// A fragment of `counter` declaring `total` bytes, with the piece at `offset`.
std::string Fragment(std::uint64_t counter, std::uint32_t total, std::uint32_t offset,
                     const std::string& piece) {
  const ShoveFragmentHeader header{counter, total, offset};
  std::string bytes(header.EncodedSize(), '\0');
  header.Encode(reinterpret_cast<unsigned char*>(bytes.data()));
  return bytes + piece;
}

// The piece of `packet` at [start, end) as a fragment of counter 1.
std::string Piece(const std::string& packet, std::uint32_t start, std::uint32_t end,
                  std::uint64_t counter = 1) {
  return Fragment(counter, static_cast<std::uint32_t>(packet.size()), start,
                  packet.substr(start, end - start));
}

Verdict Feed(ShoveReassembler& reassembler, const std::string& fragment) {
  auto result = reassembler.Receive(protocol_test::Bytes(fragment));
  EXPECT_TRUE(result) << ErrorText(result);
  return result ? result.Value() : Verdict::kDropped;
}

std::string Refusal(ShoveReassembler& reassembler, const std::string& fragment) {
  return ErrorText(reassembler.Receive(protocol_test::Bytes(fragment)));
}

TEST(ShoveFragmenter, CutsAfterTheVaryingHeaderAndCountsPackets) {
  const std::string packet = RandomBytes(3000, 1);
  ShoveFragmenter fragmenter;
  ASSERT_TRUE(fragmenter.Start(ShoveBytes(packet.begin(), packet.end())));
  EXPECT_EQ(fragmenter.Counter(), 1u);
  EXPECT_EQ(ErrorText(fragmenter.Start(ShoveBytes(3, 0))), "Fragmentation already in progress");

  std::vector<std::size_t> pieces;
  std::string joined;
  while (fragmenter.InProgress()) {
    auto fragment = fragmenter.Next(1200);
    ASSERT_TRUE(fragment) << ErrorText(fragment);
    EXPECT_LE(fragment.Value().size(), 1200u);
    std::size_t consumed = 0;
    ASSERT_TRUE(ShoveFragmentHeader::Decode(fragment.Value().span(), &consumed));
    pieces.push_back(fragment.Value().size() - consumed);
    joined += Text(fragment.Value().span().subspan(consumed));
  }
  EXPECT_EQ(pieces, (std::vector<std::size_t>{1196, 1195, 609}));
  EXPECT_EQ(joined, packet);
  EXPECT_EQ(ErrorText(fragmenter.Next(1200)), "No fragmentation in progress");

  // Counter 2's header (1 + 1 + 1 bytes for a 10-byte packet) fills a limit
  // of 3; abandoning another counter changes nothing, its own stops it.
  ASSERT_TRUE(fragmenter.Start(ShoveBytes(10, 7)));
  EXPECT_EQ(ErrorText(fragmenter.Next(3)), "Fragmentation size limit too small");
  fragmenter.Abandon(1);
  EXPECT_TRUE(fragmenter.InProgress());
  fragmenter.Abandon(2);
  EXPECT_FALSE(fragmenter.InProgress());
}

TEST(ShoveFragmenter, RefusesALimitNoLargerThanTheHeader) {
  ShoveFragmenter fragmenter;
  ASSERT_TRUE(fragmenter.Start(ShoveBytes(3000, 1)));  // header 1 + 2 + 1 bytes
  EXPECT_EQ(ErrorText(fragmenter.Next(4)), "Fragmentation size limit too small");
  auto one_byte = fragmenter.Next(5);
  ASSERT_TRUE(one_byte);
  EXPECT_EQ(one_byte.Value().size(), 5u);
}

TEST(ShoveReassembler, JoinsPiecesInAnyOrderWhenTheLastGapCloses) {
  const std::string packet = RandomBytes(3000, 2);
  ShoveReassembler reassembler(4096);
  EXPECT_EQ(Feed(reassembler, Piece(packet, 1196, 2391)), Verdict::kTaken);
  EXPECT_FALSE(reassembler.TakeMessage());
  EXPECT_EQ(Feed(reassembler, Piece(packet, 0, 1196)), Verdict::kTaken);
  EXPECT_FALSE(reassembler.TakeMessage());
  EXPECT_EQ(Feed(reassembler, Piece(packet, 2391, 3000)), Verdict::kTaken);
  auto joined = reassembler.TakeMessage();
  ASSERT_TRUE(joined);
  EXPECT_EQ(Text(joined->span()), packet);
  EXPECT_FALSE(reassembler.TakeMessage());

  // A gap closed from both sides, then the next packet in one piece.
  for (auto [start, end] : {std::pair{0u, 10u}, {20u, 30u}, {10u, 20u}}) {
    Feed(reassembler, Piece(packet.substr(0, 30), start, end, 2));
  }
  joined = reassembler.TakeMessage();
  ASSERT_TRUE(joined);
  EXPECT_EQ(Text(joined->span()), packet.substr(0, 30));
  Feed(reassembler, Piece("x", 0, 1, 3));
  joined = reassembler.TakeMessage();
  ASSERT_TRUE(joined);
  EXPECT_EQ(Text(joined->span()), "x");
}

TEST(ShoveReassembler, DropsLateAndRepeatedFragmentsAndKeepsAssembling) {
  const std::string packet = RandomBytes(300, 3);
  ShoveReassembler reassembler(4096);
  Feed(reassembler, Piece(packet, 0, 100, 3));
  // A piece of a packet given up for counter 3, and a copy of a held piece
  // or of part of one.
  EXPECT_EQ(Feed(reassembler, Piece(packet, 100, 200, 2)), Verdict::kDropped);
  EXPECT_EQ(Feed(reassembler, Piece(packet, 0, 100, 3)), Verdict::kDropped);
  EXPECT_EQ(Feed(reassembler, Piece(packet, 10, 50, 3)), Verdict::kDropped);
  Feed(reassembler, Piece(packet, 100, 300, 3));
  auto joined = reassembler.TakeMessage();
  ASSERT_TRUE(joined);
  EXPECT_EQ(Text(joined->span()), packet);
  // A copy of a fragment of the packet just completed.
  EXPECT_EQ(Feed(reassembler, Piece(packet, 100, 300, 3)), Verdict::kDropped);
  EXPECT_FALSE(reassembler.TakeMessage());
}

TEST(ShoveReassembler, RefusesFragmentsNoSenderMakes) {
  const std::string packet = RandomBytes(3000, 4);
  struct Case {
    const char* name;
    std::string fragment;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"partial overlap", Piece(packet, 100, 200), "Invalid fragment"},
      {"overlap with the next range", Piece(packet, 400, 600), "Invalid fragment"},
      {"piece past the end", Fragment(1, 3000, 2990, std::string(11, 'x')),
       "Invalid fragment size"},
      {"another total length", Fragment(1, 2999, 150, "abc"), "Received invalid fragment size"},
      {"empty piece", Fragment(1, 3000, 200, ""), "Empty segment"},
      {"above the limit", Fragment(9, 5000, 0, "a"), "Message too large"},
      {"header cut off", std::string("\x01\xb8", 2),
       "Failed to deserialize fragment: failed to deserialize: invalid data"},
  };
  for (const Case& c : cases) {
    ShoveReassembler reassembler(4096);
    Feed(reassembler, Piece(packet, 0, 150));
    Feed(reassembler, Piece(packet, 500, 700));
    EXPECT_EQ(Refusal(reassembler, c.fragment), c.error) << c.name;
  }
}

TEST(ShoveReassembler, LeavesRoomForTheFramingOfTheLargestMessage) {
  // A packet holding one message of the maximum size: its 3-byte header and
  // three varints of up to 10 bytes come on top.
  ShoveReassembler reassembler(4096);
  Feed(reassembler, Fragment(1, 4096 + 33, 0, "a"));
  EXPECT_EQ(Refusal(reassembler, Fragment(2, 4096 + 34, 0, "a")), "Message too large");
}

TEST(ShoveReassembler, HoldsOnlyTheBytesReceivedWhateverTheDeclaredLength) {
  CountingAllocator counting;
  {
    ShoveReassembler reassembler(0xFFFFFFFF);
    for (std::uint32_t i = 0; i < 16; ++i) {
      Feed(reassembler, Fragment(1, 0xFFFFFFF0, i * 1000, std::string(100, 'p')));
    }
    EXPECT_LT(counting.live_bytes(), 16 * 1024u);
  }
  EXPECT_EQ(counting.live_blocks(), 0u);
}

}  // namespace
