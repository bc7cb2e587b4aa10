// The KCP packetizer in its three send and receive modes: packing whole KCP
// datagrams up to the budget, the compressed packing with its ratio
// estimate, cutting received datagrams into segments and refusing ones that
// do not cut cleanly; a captured compressed datagram read by python's zstd.

#include "net/modular/protocol/kcp_packetizer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kcp_test_util.h"
#include "metrics/catalogue.h"
#include "support/python_peer.h"
#include "test_bytes.h"

namespace {

using shunt::ErrorCode;
using shunt::protocol::KcpPacketizer;
using Mode = KcpPacketizer::Mode;
using Buffer = KcpPacketizer::Buffer;
using protocol_test::ErrorText;
using protocol_test::RandomBytes;
using protocol_test::Text;

// Copies the test's text into the packetizer's own buffer type, byte for byte.
Buffer MakeBuffer(const std::string& bytes) { return Buffer(bytes.begin(), bytes.end()); }

// One KCP datagram of `total` bytes: a segment header and filler payload.
std::string Segment(std::size_t total, std::uint32_t conv, const std::string& filler) {
  // The payload is `total` minus the 24-byte header, so Segment(100, ...) takes 76 filler bytes.
  // `substr` stops at the filler's end, so a shorter filler gives a shorter segment: Segment(40,
  // 1, 16 bytes) is 40 bytes only because 16 + 24 = 40.
  kcp_test::SegmentFields fields;
  fields.conv = conv;
  fields.payload = filler.substr(0, total - 24);
  return kcp_test::SegmentBytes(fields);
}

// Wraps one packetizer, with the receive mode first and the send mode second. Every datagram it
// emits is recorded in `sent` as text, in order.
struct Harness {
  Harness(Mode receive, Mode send, std::uint64_t budget, std::uint64_t max_message = 0xFFFFFFFF)
      : packetizer(receive, send, metrics, budget, max_message,
                   [this](Buffer datagram) { sent.push_back(Text(datagram.span())); }) {}

  // Runs Parse and returns each segment as a separate string. A failed parse is recorded as a test
  // failure and returns an empty list, so the caller's comparison still runs and shows the
  // mismatch.
  std::vector<std::string> Cut(const std::string& datagram) {
    auto parsed = packetizer.Parse(MakeBuffer(datagram));
    EXPECT_TRUE(parsed) << ErrorText(parsed);
    std::vector<std::string> segments;
    if (parsed) {
      for (auto segment : parsed.Value().segments) segments.push_back(Text(segment));
    }
    return segments;
  }

  // `metrics` and `sent` are declared before `packetizer` so they are constructed first. The
  // packetizer is handed `metrics` and a callback that writes to `sent`.
  InternalMetrics metrics;
  std::vector<std::string> sent;
  KcpPacketizer packetizer;
};

// Single mode neither packs nor cuts. The trailing "tail" bytes, which belong to no segment, go
// out untouched and come back as one segment.
TEST(KcpPacketizer, SingleModePassesEachDatagramOnAndTakesOneWhole) {
  Harness harness(Mode::kSingle, Mode::kSingle, 1000);
  EXPECT_EQ(harness.packetizer.CompressedFlagSize(), 0u);
  const std::string datagram = Segment(100, 1, std::string(100, 'a')) + "tail";
  harness.packetizer.Add(MakeBuffer(datagram));
  EXPECT_EQ(harness.sent, std::vector<std::string>{datagram});
  EXPECT_EQ(harness.Cut(datagram), std::vector<std::string>{datagram});
}

// The budget is 1000 and each datagram is 400. `a` + `b` is 800 and fits; adding `c` would make
// 1200, so `a` + `b` leave together. Drain then sends `c` alone. That is 3 datagrams in 2 packets,
// an average of 1.5.
TEST(KcpPacketizer, PackedModeFillsTheBudgetAndAveragesDatagramsPerPacket) {
  Harness harness(Mode::kPacked, Mode::kPacked, 1000);
  const std::string filler(400, 'f');
  const std::string a = Segment(400, 1, filler), b = Segment(400, 2, filler),
                    c = Segment(400, 3, filler);
  harness.packetizer.Add(MakeBuffer(a));
  harness.packetizer.Add(MakeBuffer(b));
  EXPECT_TRUE(harness.sent.empty());
  harness.packetizer.Add(MakeBuffer(c));  // 1200 queued: one datagram leaves
  EXPECT_EQ(harness.sent, std::vector<std::string>{a + b});
  ASSERT_TRUE(harness.packetizer.Drain());
  EXPECT_EQ(harness.sent, (std::vector<std::string>{a + b, c}));
  EXPECT_DOUBLE_EQ(harness.packetizer.average_messages_per_packet(), 1.5);
  EXPECT_DOUBLE_EQ(harness.metrics
                       .Resolve(metric_handles::kcp_packetizer::kcp_packetizer_average_messages_per_packet)
                       .value(),
                   1.5);
  EXPECT_EQ(harness.Cut(a + b), (std::vector<std::string>{a, b}));
}

// Random filler does not shrink, so it is sent with flag byte 0 followed by the segment as is. The
// expected ratio assumes a starting estimate of 0.5 moved one eighth of the way towards the
// observed 1.0: 0.4375 + 0.125 = 0.5625.
TEST(KcpPacketizer, IncompressibleDataTravelsPlainAndMovesTheRatioTowardsOne) {
  Harness harness(Mode::kCompressed, Mode::kCompressed, 1000);
  EXPECT_EQ(harness.packetizer.CompressedFlagSize(), 1u);
  const std::string segment = Segment(300, 1, RandomBytes(300, 3));
  harness.packetizer.Add(MakeBuffer(segment));
  ASSERT_TRUE(harness.packetizer.Drain());
  ASSERT_EQ(harness.sent.size(), 1u);
  EXPECT_EQ(harness.sent[0], std::string(1, '\0') + segment);
  EXPECT_DOUBLE_EQ(harness.packetizer.compression_ratio_estimate(), 0.5 * 7 / 8 + 1.0 / 8);
  EXPECT_EQ(harness.Cut(harness.sent[0]), std::vector<std::string>{segment});
}

TEST(KcpPacketizer, CompressedDatagramsAlwaysFitTheBudgetAndCutBackIntoTheirSegments) {
  // Runs of compressible and incompressible datagrams throw the ratio
  // estimate off in both directions, which makes the retries happen.
  for (std::uint64_t budget : {200, 600, 1400}) {
    // The seed is the budget, so each budget replays the same runs.
    Harness harness(Mode::kCompressed, Mode::kCompressed, budget);
    std::mt19937 random(static_cast<unsigned>(budget));
    std::vector<std::string> queued;
    for (int run = 0; run < 40; ++run) {
      // Every third run (run 2, 5, 8, ...) is random bytes. The other runs repeat a single letter.
      const bool compressible = run % 3 != 2;
      const int count = 1 + static_cast<int>(random() % 30);
      for (int i = 0; i < count; ++i) {
        // Sizes range from 24 to budget − 1, so one segment plus its 1-byte flag is at most the
        // budget. For budget 200 the range is 24..199.
        const std::size_t size = 24 + random() % (budget - 1 - 24 + 1);
        const std::string filler =
            compressible ? std::string(size, static_cast<char>('a' + run % 26))
                         : RandomBytes(size, static_cast<unsigned>(run * 100 + i));
        queued.push_back(Segment(size, static_cast<std::uint32_t>(run), filler));
        harness.packetizer.Add(MakeBuffer(queued.back()));
      }
      // A drain after every fifth run forces partly filled packets in between the budget-driven
      // sends.
      if (run % 5 == 4) {
        ASSERT_TRUE(harness.packetizer.Drain());
      }
    }
    ASSERT_TRUE(harness.packetizer.Drain());
    EXPECT_EQ(harness.packetizer.queued_bytes(), 0u);
    std::vector<std::string> received;
    bool any_compressed = false;
    for (const std::string& datagram : harness.sent) {
      ASSERT_LE(datagram.size(), budget);
      // Flag byte 1 marks a datagram that was actually compressed.
      any_compressed |= datagram[0] == 1;
      for (std::string& segment : harness.Cut(datagram)) received.push_back(std::move(segment));
    }
    EXPECT_TRUE(any_compressed);
    // Concatenating the segments cut from all sent datagrams must give back exactly the queued
    // order.
    EXPECT_EQ(received, queued) << budget;
  }
}

// Byte 20 is the low byte of the little-endian length field, the offset the Python walker reads.
TEST(KcpPacketizer, RefusesDatagramsThatDoNotCutIntoWholeSegments) {
  const std::string one = Segment(40, 1, std::string(16, 's'));
  std::string past_end = one;
  past_end[20] = 17;  // one byte more than there is
  // The cases are: a length one past the payload; one stray byte after a whole segment; 23 stray
  // bytes, one short of a header; and a lone 23-byte fragment. The compressed harness gets each
  // one behind the plain flag 0.
  std::vector<std::string> bad = {past_end, one + std::string(1, 'x'), one + std::string(23, 'x'),
                                  std::string(23, 'x')};
  for (const std::string& datagram : bad) {
    Harness packed(Mode::kPacked, Mode::kPacked, 1000);
    auto parsed = packed.packetizer.Parse(MakeBuffer(datagram));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.Error().code, ErrorCode::PAYLOAD);
    EXPECT_EQ(ErrorText(parsed), "failed to parse packed KCP packets");
    Harness compressed(Mode::kCompressed, Mode::kCompressed, 1000);
    EXPECT_EQ(ErrorText(compressed.packetizer.Parse(MakeBuffer(std::string(1, '\0') + datagram))),
              "failed to parse packed KCP packets");
  }
  // A length field near 2^32 must not wrap past the end check.
  std::string huge = one;
  // Sets the length field to 0xFFFFFFFF.
  huge[20] = huge[21] = huge[22] = huge[23] = '\xff';
  EXPECT_EQ(ErrorText(Harness(Mode::kPacked, Mode::kPacked, 1000).packetizer.Parse(MakeBuffer(huge))),
            "failed to parse packed KCP packets");
  // Corrupt compressed data reports the decompressor's own message.
  Harness compressed(Mode::kCompressed, Mode::kCompressed, 1000);
  // Flag 1 followed by bytes that are not a valid compressed frame.
  auto corrupt = compressed.packetizer.Parse(MakeBuffer("\x01garbage"));
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.Error().code, ErrorCode::PAYLOAD);
  EXPECT_NE(ErrorText(corrupt), "failed to parse packed KCP packets");
}

// Parse keeps the datagram, without its flag byte, as the bytes its segments
// tile; ParseView cuts the caller's bytes in place unless they were
// decompressed.
TEST(KcpPacketizer, ParsedSegmentsTileTheKeptBytesOrTheViewedDatagram) {
  // The two segments are 40 and 30 bytes, so the second one starts at offset 40.
  const std::string segments = Segment(40, 1, std::string(16, 'a')) + Segment(30, 2, std::string(6, 'b'));
  for (Mode mode : {Mode::kPacked, Mode::kCompressed}) {
    // In compressed mode the plain flag 0 is added in front, so the offset into the caller's bytes
    // is 1 there and 0 in packed mode.
    const std::string datagram = (mode == Mode::kCompressed ? std::string(1, '\0') : "") + segments;
    Harness harness(mode, mode, 1000);
    auto kept = harness.packetizer.Parse(MakeBuffer(datagram));
    ASSERT_TRUE(kept);
    EXPECT_EQ(Text(kept.Value().bytes.span()), segments);
    ASSERT_EQ(kept.Value().segments.size(), 2u);
    EXPECT_EQ(kept.Value().segments[0].data(), kept.Value().bytes.data());
    EXPECT_EQ(kept.Value().segments[1].data(), kept.Value().bytes.data() + 40);

    const Buffer caller = MakeBuffer(datagram);
    auto viewed = harness.packetizer.ParseView(caller.span());
    ASSERT_TRUE(viewed);
    ASSERT_EQ(viewed.Value().segments.size(), 2u);
    // The first view points into the caller's own buffer, just past any flag byte.
    EXPECT_EQ(viewed.Value().segments[0].data(), caller.data() + datagram.size() - segments.size());
    EXPECT_EQ(Text(viewed.Value().segments[1]), segments.substr(40));
  }
  // A compressed datagram is cut in the decompressed bytes the result keeps.
  Harness sender(Mode::kCompressed, Mode::kCompressed, 1000);
  // 176 identical bytes compress, so the sent datagram carries flag 1.
  const std::string repetitive = Segment(200, 1, std::string(176, 'r'));
  sender.packetizer.Add(MakeBuffer(repetitive));
  ASSERT_TRUE(sender.packetizer.Drain());
  ASSERT_EQ(sender.sent.size(), 1u);
  ASSERT_EQ(sender.sent[0][0], '\1');
  const Buffer caller = MakeBuffer(sender.sent[0]);
  auto inflated = sender.packetizer.ParseView(caller.span());
  ASSERT_TRUE(inflated);
  ASSERT_EQ(inflated.Value().segments.size(), 1u);
  // After decompression the segments point into the result's own bytes, not the caller's.
  EXPECT_EQ(inflated.Value().segments[0].data(), inflated.Value().bytes.data());
  EXPECT_EQ(Text(inflated.Value().segments[0]), repetitive);
}

// An empty packed datagram, a lone plain flag, and a completely empty compressed datagram each
// parse successfully with no segments.
TEST(KcpPacketizer, EmptyRemaindersYieldNoSegments) {
  EXPECT_TRUE(Harness(Mode::kPacked, Mode::kPacked, 1000).Cut("").empty());
  EXPECT_TRUE(Harness(Mode::kCompressed, Mode::kCompressed, 1000).Cut(std::string(1, '\0')).empty());
  EXPECT_TRUE(Harness(Mode::kCompressed, Mode::kCompressed, 1000).Cut("").empty());
}

TEST(KcpPacketizer, PythonZstdDecompressesACapturedDatagramAndWalksItsSegments) {
  if (!PythonHasModule("zstandard")) GTEST_SKIP() << "python3-zstandard is not installed";
  Harness harness(Mode::kCompressed, Mode::kCompressed, 1200);
  std::vector<std::size_t> lengths;
  for (std::uint32_t i = 0; i < 10; ++i) {
    // Sizes run 24, 61, ..., 357 and total 1905 bytes, more than the 1200 budget. The repeated 'k'
    // filler compresses well enough that all ten still leave in one datagram.
    const std::size_t size = 24 + 37 * i;
    lengths.push_back(size - 24);
    harness.packetizer.Add(MakeBuffer(Segment(size, i % 3, std::string(size, 'k'))));
  }
  ASSERT_TRUE(harness.packetizer.Drain());
  ASSERT_EQ(harness.sent.size(), 1u);
  ASSERT_EQ(harness.sent[0][0], 1);
  // Python checks flag 1, decompresses the rest, and walks the 24-byte headers using the length at
  // offset 20. It asserts the segments tile the data exactly, then prints the lengths separated by
  // spaces.
  const PythonResult result = RunPython(R"(
import struct, sys, zstandard
data = sys.stdin.buffer.read()
assert data[0] == 1
plain = zstandard.ZstdDecompressor().decompressobj().decompress(data[1:])
offset, lengths = 0, []
while offset < len(plain):
    conv, = struct.unpack_from('<I', plain, offset)
    length, = struct.unpack_from('<I', plain, offset + 20)
    lengths.append(length)
    offset += 24 + length
assert offset == len(plain)
print(' '.join(map(str, lengths)))
)",
                                        harness.sent[0]);
  ASSERT_EQ(result.exit_code, 0);
  std::string expected;
  // Builds the same space-separated list, 0 37 ... 333. Python's print adds the trailing newline.
  for (std::size_t length : lengths) expected += (expected.empty() ? "" : " ") + std::to_string(length);
  EXPECT_EQ(result.output, expected + "\n");
}

}  // namespace
