// The stream packer: payload types and their bytes, the size-triggered
// pre-flush, compression choices and accounting, the stream to flush, and
// unpacking with its limits.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "metrics/catalogue.h"
#include "metrics/instances.h"
#include "net/modular/protocol/stream_packer.h"
#include "net/modular/protocol/zstd_context.h"
#include "support/hex.h"
#include "test_bytes.h"

namespace {

using shunt::ErrorCode;
using shunt::protocol::StreamPacker;
using test_support::Hex;
using Buffer = StreamPacker::Buffer;
using PayloadType = StreamPacker::PayloadType;
using Span = std::span<const unsigned char>;
using protocol_test::Bytes;
using protocol_test::ErrorText;
using protocol_test::RandomBytes;
using protocol_test::Text;

// Copies the span, since Unpack takes its Buffer by value.
Buffer ToBuffer(Span bytes) { return Buffer(bytes.begin(), bytes.end()); }

// One call of the packer's send callback.
struct Sent {
  Buffer payload;
  std::uint64_t stream;
  PayloadType type;
};

// Compression level 3 with a window limit of 1 << 22 = 4194304 bytes; the ratio test gives these
// same values to its probe context.
constexpr StreamPacker::Compression kLevel3{3, 1 << 22};

// A packer whose output lands in `sent`.
struct Packer {
  InternalMetrics metrics;
  std::vector<Sent> sent;
  StreamPacker packer;

  // The same compression setting goes into both compression arguments. max_message_size defaults
  // to 0xFFFFFFFF.
  explicit Packer(std::optional<StreamPacker::Compression> compression = std::nullopt,
                  std::uint64_t streams = 1, std::uint64_t max_message_size = 0xFFFFFFFFu,
                  bool continuous = false, bool untyped = false)
      : packer(untyped, continuous, compression, compression, metrics,
               [this](Buffer payload, std::uint64_t stream, PayloadType type) {
                 sent.push_back({std::move(payload), stream, type});
               },
               streams, max_message_size) {}

  // Fails the test on any Pack error. now defaults to 1000 for tests that don't check times.
  void Pack(std::uint64_t key, const std::string& prefix, const std::string& body,
            std::int64_t now = 1000) {
    ASSERT_FALSE(packer.Pack(key, Bytes(prefix), Bytes(body), now).HasError());
  }
  // Signed, because a payload that grows when compressed makes the counter negative.
  std::int64_t BytesSaved() {
    return static_cast<std::int64_t>(
        metrics.Resolve(metric_handles::stream_packer::stream_packer_compression_bytes_saved)
            .counter->value());
  }
  double RatioGauge() {
    return metrics.Resolve(metric_handles::stream_packer::stream_packer_compression_ratio_estimate)
        .value();
  }
};

std::vector<std::string> Messages(const StreamPacker::UnpackedMessages& unpacked) {
  std::vector<std::string> messages;
  for (Span message : unpacked.messages) messages.push_back(Text(message));
  return messages;
}

// A lone message is sent as kSingle, which is prefix and body with no length. Several messages are
// sent as kMultiple, a varint length before each message.
TEST(StreamPackerPack, OneMessageIsTypeZeroAndSeveralGetLengthsWithTheFirstInHeadroom) {
  Packer p;
  p.Pack(0, "H", "abc");
  ASSERT_TRUE(p.packer.FlushStream(0));
  ASSERT_EQ(p.sent.size(), 1u);
  EXPECT_EQ(p.sent[0].type, PayloadType::kSingle);
  EXPECT_EQ(Text(p.sent[0].payload.span()), "Habc");
  EXPECT_GE(p.sent[0].payload.front_room(), StreamPacker::kUncompressedHeadroom);

  // 200 is above 127, so its varint needs two bytes: 0xc8 (low seven bits 0x48 with the
  // continuation bit) then 0x01.
  const std::string long_body(200, 'z');  // a two-byte length
  p.Pack(0, "H", "abc");
  p.Pack(0, "", long_body);
  p.Pack(0, "x", "");
  ASSERT_TRUE(p.packer.FlushAll());
  ASSERT_EQ(p.sent.size(), 2u);
  EXPECT_EQ(p.sent[1].type, PayloadType::kMultiple);
  EXPECT_GE(p.sent[1].payload.front_room(), StreamPacker::kUncompressedHeadroom);
  // Length 4 then "Habc", length c8 01 then the 200 bytes, length 01 then "x".
  EXPECT_EQ(Hex(p.sent[1].payload.span()),
            "04 48 61 62 63 c8 01 " + Hex(long_body) + " 01 78");
  EXPECT_EQ(Messages(p.packer.Unpack(std::move(p.sent[1].payload), 0, PayloadType::kMultiple).Value()),
            (std::vector<std::string>{"Habc", long_body, "x"}));
  // Nothing waits any more: a further flush sends nothing.
  ASSERT_TRUE(p.packer.FlushAll());
  // Still two: FlushAll finds nothing pending.
  EXPECT_EQ(p.sent.size(), 2u);
}

// Keys 1, 3 and 5 with two streams all land in stream 1, since FlushStream(1) sends them all. The
// receiver, configured alike, must recover the same three messages in both compression modes.
TEST(StreamPackerPack, CompressedTypesRoundTripThroughAPeerPacker) {
  for (bool continuous : {false, true}) {
    Packer sender(kLevel3, 2, 0xFFFFFFFFu, continuous);
    Packer receiver(kLevel3, 2, 0xFFFFFFFFu, continuous);
    const std::string text(500, 'q');
    sender.Pack(1, "H", text);
    ASSERT_TRUE(sender.packer.FlushStream(1));
    sender.Pack(3, "H", text + "1");
    sender.Pack(5, "H", text + "2");
    ASSERT_TRUE(sender.packer.FlushStream(1));
    ASSERT_EQ(sender.sent.size(), 2u);
    EXPECT_EQ(sender.sent[0].type, PayloadType::kSingleCompressed);
    EXPECT_EQ(sender.sent[1].type, PayloadType::kMultipleCompressed);
    EXPECT_EQ(sender.sent[0].stream, 1u);
    // Compressed payloads keep exactly the compression headroom in front, not just at least it.
    EXPECT_EQ(sender.sent[0].payload.front_room(), compression::kCompressedHeadroom);
    std::vector<std::string> received;
    for (Sent& s : sender.sent) {
      auto unpacked = receiver.packer.Unpack(std::move(s.payload), s.stream, s.type);
      ASSERT_FALSE(unpacked.HasError()) << ErrorText(unpacked);
      for (const std::string& m : Messages(unpacked.Value())) received.push_back(m);
    }
    EXPECT_EQ(received, (std::vector<std::string>{"H" + text, "H" + text + "1", "H" + text + "2"}));
  }
}

// Half the maximum of 100 is 50. The 80-byte message goes into an empty stream. "b" would push the
// stream past 50, so the 80 bytes are flushed first as a single payload.
TEST(StreamPackerPack, FlushesFirstWhenTheStreamWouldPassHalfTheMaximum) {
  Packer p(std::nullopt, 1, 100);
  p.Pack(0, "", std::string(80, 'a'));  // above half, accepted into an empty stream
  EXPECT_TRUE(p.sent.empty());
  p.Pack(0, "", "b");
  ASSERT_EQ(p.sent.size(), 1u);
  EXPECT_EQ(Text(p.sent[0].payload.span()), std::string(80, 'a'));
  p.Pack(0, "", std::string(48, 'c'));  // 1 + 48 = 49 <= 50: joins
  EXPECT_EQ(p.sent.size(), 1u);
  // Two messages now carry lengths: 1 for "b", 1 byte, 1 for the 48-byte length, and 48 bytes make
  // 51.
  EXPECT_EQ(p.packer.TotalPendingBytes(), 1u + 1 + 1 + 48);

  // With no maximum the pre-flush waits for half of 0xFFFFFFFF.
  Packer unlimited;
  // Two 1 MiB messages are far below half of 0xFFFFFFFF, about 2 GiB, so nothing is flushed.
  unlimited.Pack(0, "", std::string(1 << 20, 'd'));
  unlimited.Pack(0, "", std::string(1 << 20, 'e'));
  EXPECT_TRUE(unlimited.sent.empty());
}

// For each setup, PackAndFlush must produce the same payload bytes, stream, type, headroom and
// metrics as Pack followed by FlushStream, and leave nothing pending.
TEST(StreamPackerPack, PackAndFlushSendsWhatPackThenFlushSends) {
  struct Case {
    const char* name;
    std::optional<StreamPacker::Compression> compression;
    bool continuous;
    bool untyped;
    const char* waiting;  // a message already in the stream, or none
    const char* body;
  };
  const Case cases[] = {
      {"plain, empty stream", std::nullopt, false, false, nullptr, "body"},
      {"plain, empty message", std::nullopt, false, false, nullptr, ""},
      {"plain, message waiting", std::nullopt, false, false, "older", "body"},
      {"frames, empty stream", kLevel3, false, false, nullptr, "body body body body"},
      {"frames, message waiting", kLevel3, false, false, "older", "body"},
      {"continuous, empty stream", kLevel3, true, false, nullptr, "body"},
      {"untyped", std::nullopt, false, true, nullptr, "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packer separate(c.compression, 2, 0xFFFFFFFFu, c.continuous, c.untyped);
    Packer joined(c.compression, 2, 0xFFFFFFFFu, c.continuous, c.untyped);
    if (c.waiting) {
      separate.Pack(5, "", c.waiting);
      joined.Pack(5, "", c.waiting);
    }
    // Twice, so that continuous compression also compares a continued stream.
    for (int round = 0; round < 2; ++round) {
      separate.Pack(5, "H", c.body);
      // Untyped Pack sends at once, so there is nothing to flush.
      if (!c.untyped) {
        ASSERT_TRUE(separate.packer.FlushStream(1));
      }
      ASSERT_TRUE(joined.packer.PackAndFlush(5, Bytes("H"), Bytes(c.body), 1000));
    }
    ASSERT_EQ(joined.sent.size(), separate.sent.size());
    for (std::size_t i = 0; i < joined.sent.size(); ++i) {
      EXPECT_EQ(Hex(joined.sent[i].payload.span()), Hex(separate.sent[i].payload.span()));
      EXPECT_EQ(joined.sent[i].stream, separate.sent[i].stream);
      EXPECT_EQ(joined.sent[i].type, separate.sent[i].type);
      EXPECT_EQ(joined.sent[i].payload.front_room(), separate.sent[i].payload.front_room());
    }
    EXPECT_EQ(joined.packer.TotalPendingBytes(), 0u);
    EXPECT_FALSE(joined.packer.EarliestPendingTime());
    EXPECT_EQ(joined.BytesSaved(), separate.BytesSaved());
    EXPECT_EQ(joined.RatioGauge(), separate.RatioGauge());
  }
}

// With three streams, keys 4 and 1 land in stream 1 and key 2 in stream 2. Stream 0 is never used.
TEST(StreamPackerAccounting, TracksPendingBytesAndTimesAndRecomputesAfterFlush) {
  Packer p(std::nullopt, 3);
  EXPECT_FALSE(p.packer.EarliestPendingTime());
  p.Pack(4, "", "abcd", 500);  // stream 1
  p.Pack(2, "", "xy", 300);    // stream 2
  p.Pack(1, "", "e", 900);     // stream 1 again: length prefixes
  EXPECT_EQ(*p.packer.EarliestPendingTime(), 500);  // kept, not lowered, until a flush
  auto streams = p.packer.PendingStreams();
  EXPECT_EQ(streams[0].pending_bytes, 0u);
  EXPECT_FALSE(streams[0].first_message_time_ns);
  // The second message adds length prefixes: 1 + 4 for "abcd", 1 + 1 for "e".
  EXPECT_EQ(streams[1].pending_bytes, 1u + 4 + 1 + 1);
  EXPECT_EQ(*streams[1].first_message_time_ns, 500);
  EXPECT_EQ(p.packer.TotalPendingBytes(), 7u + 2);

  ASSERT_TRUE(p.packer.FlushStream(1));
  // The flush recomputes the earliest time from what is left: stream 2's 300.
  EXPECT_EQ(*p.packer.EarliestPendingTime(), 300);
  EXPECT_EQ(p.packer.TotalPendingBytes(), 2u);
  ASSERT_TRUE(p.packer.FlushStream(2));
  EXPECT_FALSE(p.packer.EarliestPendingTime());
  EXPECT_EQ(p.packer.TotalPendingBytes(), 0u);
}

// The argument is compared with the total pending bytes. Streams hold 4, 4 and 2, a total of 10,
// so 11 returns nothing and 10 picks a stream. With all streams empty, 0 still returns stream 0.
TEST(StreamPackerAccounting, StreamToFlushPicksTheFullestThenTheOlderThenTheLower) {
  Packer p(std::nullopt, 4);
  EXPECT_EQ(p.packer.StreamToFlush(0), 0u);  // all empty
  p.Pack(1, "", "aaaa", 200);
  p.Pack(2, "", "bbbb", 100);
  p.Pack(3, "", "cc", 50);
  EXPECT_FALSE(p.packer.StreamToFlush(11));
  EXPECT_EQ(p.packer.StreamToFlush(10), 2u);  // equal bytes, older first message
  Packer q(std::nullopt, 4);
  q.Pack(2, "", "bbbb", 100);
  q.Pack(1, "", "aaaa", 100);
  // Total 8 meets the threshold. Both streams hold 4 bytes from time 100, so the lower index, 1,
  // wins.
  EXPECT_EQ(q.packer.StreamToFlush(8), 1u);  // equal bytes and times: lower index
  q.Pack(3, "", "ccccc", 900);
  EXPECT_EQ(q.packer.StreamToFlush(8), 3u);  // most bytes
}

// Frame mode falls back to the plain payload when compression doesn't shrink it, leaving the ratio
// at 1.0 and bytes saved at 0. Continuous mode sends compressed anyway, so savings go negative and
// the ratio goes above 1.
TEST(StreamPackerCompression, FrameModeSendsIncompressiblePayloadsPlainStreamModeAlwaysCompresses) {
  const std::string noise = RandomBytes(400, 1);
  Packer frames(kLevel3);
  frames.Pack(0, "", noise);
  ASSERT_TRUE(frames.packer.FlushAll());
  EXPECT_EQ(frames.sent[0].type, PayloadType::kSingle);
  EXPECT_EQ(Text(frames.sent[0].payload.span()), noise);
  EXPECT_EQ(frames.packer.compression_ratio_estimate(), 1.0);
  EXPECT_EQ(frames.BytesSaved(), 0);

  Packer stream(kLevel3, 1, 0xFFFFFFFFu, true);
  stream.Pack(0, "", noise);
  ASSERT_TRUE(stream.packer.FlushAll());
  EXPECT_EQ(stream.sent[0].type, PayloadType::kSingleCompressed);
  const auto growth = static_cast<std::int64_t>(stream.sent[0].payload.size()) - 400;
  EXPECT_GT(growth, 0);
  EXPECT_EQ(stream.BytesSaved(), -growth);
  EXPECT_GT(stream.packer.compression_ratio_estimate(), 1.0);
  EXPECT_EQ(stream.RatioGauge(), stream.packer.compression_ratio_estimate());
}

TEST(StreamPackerCompression, RatioEstimateAfterOneThousandBytesToTwoHundredFifty) {
  // Find a 1000-byte input that this zstd compresses to exactly 250 bytes:
  // random bytes followed by zeros.
  compression::ZstdContextParameters parameters;
  parameters.compression_level = kLevel3.compression_level;
  parameters.compression_memory_budget = kLevel3.max_window_size_bytes;
  auto probe = compression::ZstdContext::Create(compression::ZstdMode::kFrame, parameters);
  std::string input;
  // Tries random prefix lengths 200 to 259, padded with zeros to 1000 bytes. It keeps the first
  // input that a frame context with the packer's level and budget compresses to exactly 250 bytes.
  for (std::size_t random = 200; random < 260 && input.empty(); ++random) {
    std::string candidate = RandomBytes(random, 2) + std::string(1000 - random, '\0');
    if (probe.Compress(Bytes(candidate)).Value().size() == 250) input = candidate;
  }
  ASSERT_FALSE(input.empty());

  Packer p(kLevel3);
  p.Pack(0, "", input);
  ASSERT_TRUE(p.packer.FlushAll());
  // The packer's output matches the probe's 250 bytes, so the numbers below rest on that size.
  ASSERT_EQ(p.sent[0].payload.size(), 250u);
  // 0.90625 is what one step of weight 1/8 from 1.0 toward 250/1000 = 0.25 gives: 0.875 + 0.03125.
  EXPECT_EQ(p.packer.compression_ratio_estimate(), 0.90625);
  EXPECT_EQ(p.RatioGauge(), 0.90625);
  EXPECT_EQ(p.BytesSaved(), 750);
}

// A kMultiple payload with any bad length record fails as a whole with a PAYLOAD error, and no
// partial message list is returned. An empty payload is zero messages.
TEST(StreamPackerUnpack, RefusesBadLengthRecordsWholly) {
  Packer p;
  struct Case {
    const char* hex;
    const char* error;  // null: succeeds
    std::size_t messages;
  };
  const Case cases[] = {
      {"", nullptr, 0},
      {"02 61 62 00", nullptr, 2},
      {"02 61 62 03 61 62", "failed to deserialize: invalid data", 0},  // last length past the end
      {"02 61 62 80", "failed to deserialize: invalid data", 0},        // length cut short
      {"ff ff ff ff ff ff ff ff ff 01", "failed to deserialize: invalid data", 0},
  };
  for (const Case& c : cases) {
    const std::string bytes = test_support::FromHex(c.hex);
    auto result = p.packer.Unpack(ToBuffer(Bytes(bytes)), 0, PayloadType::kMultiple);
    if (c.error == nullptr) {
      ASSERT_FALSE(result.HasError()) << c.hex;
      EXPECT_EQ(result.Value().messages.size(), c.messages) << c.hex;
    } else {
      ASSERT_TRUE(result.HasError()) << c.hex;
      EXPECT_EQ(result.Error().code, ErrorCode::PAYLOAD);
      EXPECT_EQ(ErrorText(result), c.error) << c.hex;
    }
  }
  // Uncompressed typed mode ignores the compressed bit; types without the
  // several-messages bit are one message.
  auto one = p.packer.Unpack(ToBuffer(Bytes("\x02xy")), 0, PayloadType::kSingleCompressed);
  EXPECT_EQ(Messages(one.Value()), std::vector<std::string>{"\x02xy"});
  // The first byte is read as the type. Here the remaining bytes are split as length records into
  // "a" and "b".
  auto typed = p.packer.UnpackWithTypeByte(ToBuffer(Bytes("\x02\x01" "a\x01" "b")), 0);
  EXPECT_EQ(Messages(typed.Value()), (std::vector<std::string>{"a", "b"}));
}

// The receiver's decompression limit is its maximum plus a 4-byte header: 1000 + 4 = 1004. The
// sender's larger maximum lets it send 1005.
TEST(StreamPackerUnpack, DecompressedLimitIsTheMaximumPlusAFlowControlHeader) {
  constexpr std::uint64_t kMax = 1000;
  Packer sender(kLevel3, 1, 1 << 20);  // sends beyond the receiver's maximum
  Packer receiver(kLevel3, 1, kMax);
  const std::string header("\x80\x00\x00\x01", 4);
  sender.Pack(0, header, std::string(kMax, 'm'));
  ASSERT_TRUE(sender.packer.FlushAll());
  sender.Pack(0, header, std::string(kMax + 1, 'm'));
  ASSERT_TRUE(sender.packer.FlushAll());
  ASSERT_EQ(sender.sent.size(), 2u);
  auto exact = receiver.packer.Unpack(std::move(sender.sent[0].payload), 0, sender.sent[0].type);
  ASSERT_FALSE(exact.HasError()) << ErrorText(exact);
  EXPECT_EQ(exact.Value().messages[0].size(), kMax + 4);
  auto over = receiver.packer.Unpack(std::move(sender.sent[1].payload), 0, sender.sent[1].type);
  EXPECT_EQ(ErrorText(over), "decompressed message size would exceed the limit of 1004B");
  EXPECT_EQ(over.Error().code, ErrorCode::PAYLOAD);

  // A bad stream index, and bad data, are refused too.
  EXPECT_EQ(ErrorText(receiver.packer.Unpack(ToBuffer(Bytes("zz")), 1, PayloadType::kSingleCompressed)),
            "bad stream ID 1");
  // Four bytes with nothing after them are refused as invalid zstd data rather than decoded.
  const std::string magic_only = test_support::FromHex("28 b5 2f fd");
  EXPECT_EQ(ErrorText(receiver.packer.Unpack(ToBuffer(Bytes(magic_only)), 0,
                                             PayloadType::kSingleCompressed)),
            "invalid zstd data");
}

// Untyped mode sends on every Pack, under the key itself (7, not a stream index), as kSingle with
// uncompressed headroom despite the compression setting. It keeps nothing pending.
TEST(StreamPackerUntyped, SendsEveryMessageAtOnceUnderItsKey) {
  Packer p(kLevel3, 2, 0xFFFFFFFFu, false, /*untyped=*/true);
  p.Pack(7, "H", "body");
  ASSERT_EQ(p.sent.size(), 1u);
  EXPECT_EQ(p.sent[0].stream, 7u);
  EXPECT_EQ(p.sent[0].type, PayloadType::kSingle);
  EXPECT_EQ(Text(p.sent[0].payload.span()), "Hbody");
  EXPECT_EQ(p.sent[0].payload.front_room(), StreamPacker::kUncompressedHeadroom);
  EXPECT_FALSE(p.packer.EarliestPendingTime());
  // Received payloads are one message whatever their first byte.
  auto unpacked = p.packer.UnpackWithTypeByte(ToBuffer(Bytes("\x03raw")), 9);
  EXPECT_EQ(Messages(unpacked.Value()), std::vector<std::string>{"\x03raw"});
}

}  // namespace
