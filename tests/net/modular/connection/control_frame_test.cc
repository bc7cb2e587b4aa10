/*
 * These tests cover the control frame codec. Serialize prepends a frame's header in front of
 * whatever the buffer already holds, and EncodedSize predicts that header's length without the
 * data. Parse reads a frame back, reports how many bytes the header took, and gives chunk and
 * shutdown payloads as spans into the input. SerializeData and DataHeader write the data header
 * without building a frame and must agree with Serialize for all 256 kinds. The fixed heartbeat
 * and acknowledgement helpers must match the one-byte encodings.
 */
#include "net/modular/connection/control_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/hex.h"

namespace shunt::connection {
namespace {

using test_support::FromHex;
using test_support::Hex;

ByteSpan Span(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string Text(ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }

// The buffer starts with data as its contents. Serialize must put the frame in front of it, and
// the whole buffer is returned as text.
std::string Encode(ControlFrame frame, std::string_view data = {}) {
  ByteBuffer buffer(Span(data).begin(), Span(data).end());
  const Result<> result = ControlFrame::Serialize(frame, buffer);
  EXPECT_TRUE(result);
  return Text(buffer.span());
}

// Chunks go out as kind 0 with the reserved bit clear. The span points into payload, which must
// outlive the frame.
ControlFrame Chunk(bool is_last, std::uint64_t index, std::string_view payload) {
  return {0, false, HandshakeChunk{is_last, index, Span(payload)}};
}

TEST(ControlFrame, EncodesEveryAlternativeByteForByte) {
  // Ten bytes of data already sit in the buffer for the payload type 2 row.
  const std::string data(10, 'd');
  struct Case {
    const char* name;
    ControlFrame frame;
    std::string data;  // already in the buffer
    std::string want;
  } cases[] = {
      {"heartbeat", {0, false, Heartbeat{}}, "", "01"},
      {"acknowledgement", {0, false, GracefulShutdownAck{}}, "", "03"},
      {"data of payload type 2 before 10 bytes", {2, false, Data{}}, data,
       "24 " + Hex(data)},
      {"data of payload type 3", {3, false, Data{}}, "", "34"},
      {"last chunk, index 0", Chunk(true, 0, "abc"), "", "00 80 61 62 63"},
      {"chunk index 63", Chunk(false, 63, ""), "", "00 3f"},
      {"chunk index 64", Chunk(false, 64, "abc"), "", "00 40 01 61 62 63"},
      {"last chunk index 64", Chunk(true, 64, "abc"), "", "00 c0 01 61 62 63"},
      {"chunk index 200", Chunk(false, 200, ""), "", "00 48 03"},
      {"largest chunk index", Chunk(true, ~std::uint64_t{0}, "z"), "",
       "00 ff ff ff ff ff ff ff ff ff 03 7a"},
      {"graceful shutdown", {0, false, GracefulShutdown{false, Span("x")}}, "", "02 00 78"},
      {"graceful shutdown without text", {0, false, GracefulShutdown{}}, "", "02 00"},
      {"reserved members are written as zero", {1, true, GracefulShutdown{true, Span("x")}}, "",
       "12 00 78"},
  };
  for (Case& c : cases) {
    // EncodedSize counts only the frame's own bytes. In the payload type 2 row, one header byte
    // plus ten data bytes makes the 11 encoded bytes checked below.
    const ControlFrameSize size = ControlFrame::EncodedSize(c.frame);
    const std::string encoded = Encode(c.frame, c.data);
    EXPECT_EQ(Hex(encoded), c.want) << c.name;
    EXPECT_FALSE(size.error) << c.name;
    EXPECT_EQ(size.bytes + c.data.size(), encoded.size()) << c.name;
  }
}

TEST(ControlFrame, SerializeResetsTheReservedMembers) {
  // Both reserved flags start set, and Serialize takes the frame by reference, so the test can
  // watch them being cleared.
  ControlFrame frame{0, true, GracefulShutdown{true, {}}};
  ByteBuffer buffer;
  ASSERT_TRUE(ControlFrame::Serialize(frame, buffer));
  EXPECT_FALSE(frame.reserved);
  EXPECT_FALSE(std::get<GracefulShutdown>(*frame.payload).reserved);
}

TEST(ControlFrame, SerializeGrowsMissingHeadRoomAndKeepsTheContents) {
  // Sizes 0 to 100 include an empty buffer and one holding a single byte.
  for (std::size_t size : {0, 1, 5, 100}) {
    std::string contents(size, 'p');
    // A head room of 0 forces Serialize to make room before it can write the header.
    ByteBuffer buffer = ByteBuffer::with_capacity(size, 0);
    buffer.append(Span(contents));
    ASSERT_EQ(buffer.front_room(), 0u);
    ControlFrame frame{1, false, Data{}};
    ASSERT_TRUE(ControlFrame::Serialize(frame, buffer));
    // The header byte must now come first, followed by every original byte unchanged.
    EXPECT_EQ(Text(buffer.span()), "\x14" + contents) << size;

    ControlFrame chunk = Chunk(true, 1000, "abc");
    ByteBuffer empty;
    ASSERT_TRUE(ControlFrame::Serialize(chunk, empty));
    EXPECT_EQ(Hex(Text(empty.span())), "00 e8 0f 61 62 63");
  }
}

TEST(ControlFrame, FramesThatCannotBeEncodedLeaveTheBufferAsItWas) {
  // Kind 16 is out of range for both data and heartbeat frames, kind 255 for a chunk, and a frame
  // without a payload has nothing to encode.
  ControlFrame cases[] = {
      {16, false, Data{}},
      {16, false, Heartbeat{}},
      {255, false, Chunk(true, 0, "abc").payload},
      {0, false, std::nullopt},
  };
  for (ControlFrame& frame : cases) {
    // Four bytes of head room and the contents "keep" must both survive a refused frame.
    ByteBuffer buffer = ByteBuffer::with_capacity(16, 4);
    buffer.append(Span("keep"));
    // EncodedSize must refuse the same frames that Serialize refuses.
    EXPECT_TRUE(ControlFrame::EncodedSize(frame).error);
    const Result<> result = ControlFrame::Serialize(frame, buffer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.Error().message, "failed to serialize: invalid data");
    EXPECT_EQ(Text(buffer.span()), "keep");
    EXPECT_EQ(buffer.front_room(), 4u);
  }
}

// The data header written without building a frame (the send paths' forms).
TEST(ControlFrame, SerializeDataWritesWhatSerializeWritesForEveryKind) {
  // All 256 kind values are tried. Only kinds below 16 may encode.
  for (unsigned kind = 0; kind < 256; ++kind) {
    ByteBuffer direct = ByteBuffer::with_capacity(16, 4);
    direct.append(Span("keep"));
    // Copies of the same buffer go through both paths, so their results can be compared byte for
    // byte.
    ByteBuffer framed = direct;
    ControlFrame frame{static_cast<std::uint8_t>(kind), false, Data{}};
    const bool encoded = static_cast<bool>(ControlFrame::Serialize(frame, framed));
    EXPECT_EQ(encoded, kind < 16) << kind;
    EXPECT_EQ(ControlFrame::SerializeData(static_cast<std::uint8_t>(kind), direct), encoded) << kind;
    EXPECT_EQ(Text(direct.span()), Text(framed.span())) << kind;
    // 0xEE is a sentinel. A refused kind must leave the header untouched.
    unsigned char header = 0xEE;
    EXPECT_EQ(ControlFrame::DataHeader(static_cast<std::uint8_t>(kind), header), encoded) << kind;
    if (encoded) {
      EXPECT_EQ(header, framed[0]) << kind;
    }
    if (!encoded) {
      EXPECT_EQ(header, 0xEE) << kind;
    }
  }
}

TEST(ControlFrame, ParsesWhatTheSenderWrote) {
  {
    // A data header followed by ten data bytes.
    const std::string bytes = FromHex("24") + std::string(10, 'd');
    const ParsedControlFrame parsed = ControlFrame::Parse(Span(bytes));
    ASSERT_FALSE(parsed.error);
    EXPECT_EQ(parsed.frame.kind, 2);
    EXPECT_TRUE(std::holds_alternative<Data>(*parsed.frame.payload));
    // Parsing consumes only the header, and the data after it stays in the input for the caller.
    EXPECT_EQ(parsed.consumed, 1u);
  }
  // Heartbeat and acknowledgement frames parse even when bytes follow them, as in "01 ff 00".
  for (const char* hex : {"01", "01 ff 00", "03", "03 61"}) {
    const std::string bytes = FromHex(hex);
    const ParsedControlFrame parsed = ControlFrame::Parse(Span(bytes));
    ASSERT_FALSE(parsed.error) << hex;
    // For these two frames the payload alternative's index equals the first byte.
    EXPECT_EQ(parsed.frame.payload->index(), static_cast<std::size_t>(bytes[0])) << hex;
  }
  {
    const std::string bytes = FromHex("00 c0 01 61 62 63");
    const ParsedControlFrame parsed = ControlFrame::Parse(Span(bytes));
    ASSERT_FALSE(parsed.error);
    const auto& chunk = std::get<HandshakeChunk>(*parsed.frame.payload);
    EXPECT_TRUE(chunk.is_last);
    EXPECT_EQ(chunk.index, 64u);
    EXPECT_EQ(Text(chunk.payload), "abc");
    // The chunk payload is a view into the input three bytes in, not a copy, so the input must
    // outlive the parsed frame.
    EXPECT_EQ(chunk.payload.data(), reinterpret_cast<const unsigned char*>(bytes.data()) + 3);
  }
  {
    // A set reserved bit and a non-zero reserved byte are kept, not refused.
    const std::string bytes = FromHex("0a 01 78");
    // Parse keeps reserved bits it finds, while Serialize clears them.
    const ParsedControlFrame parsed = ControlFrame::Parse(Span(bytes));
    ASSERT_FALSE(parsed.error);
    EXPECT_TRUE(parsed.frame.reserved);
    const auto& shutdown = std::get<GracefulShutdown>(*parsed.frame.payload);
    EXPECT_TRUE(shutdown.reserved);
    EXPECT_EQ(Text(shutdown.message), "x");
  }
}

TEST(ControlFrame, RefusesShortAndUnknownFrames) {
  // Each input either ends before the frame is complete or names an alternative with no meaning.
  const char* cases[] = {
      "",                                  // no header
      "02",                                // shutdown without its reserved byte
      "05", "06", "07", "f7",              // alternatives 5 to 7
      "00",                                // chunk without its index
      "00 40",                             // index continues past the end
      "00 ff ff ff",                       //
  };
  for (const char* hex : cases) {
    const std::string bytes = FromHex(hex);
    EXPECT_TRUE(ControlFrame::Parse(Span(bytes)).error) << '"' << hex << '"';
  }
  // An unknown alternative followed by a byte still gives no payload.
  const std::string unknown = FromHex("05 00");
  EXPECT_FALSE(ControlFrame::Parse(Span(unknown)).frame.payload.has_value());
}

TEST(ControlFrame, RandomFramesSurviveARoundTrip) {
  // A fixed seed makes the 2000 random frames the same on every run.
  std::mt19937_64 random(7);
  std::string bytes(300, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (int i = 0; i < 2000; ++i) {
    // Bodies are 0 to 299 bytes long and start at the beginning of the random bytes.
    const std::string_view body(bytes.data(), random() % bytes.size());
    ControlFrame frame{0, false, Heartbeat{}};
    switch (random() % 5) {
      case 0:
        // Shifting a random value right by a random 0 to 63 spreads chunk indexes over every
        // encoded length, not just the longest.
        frame.payload = HandshakeChunk{random() % 2 == 0, random() >> (random() % 64), Span(body)};
        break;
      case 1: frame.payload = Heartbeat{}; break;
      case 2: frame.payload = GracefulShutdown{false, Span(body)}; break;
      case 3: frame.payload = GracefulShutdownAck{}; break;
      // Data frames take a random kind below 16, the range Serialize accepts.
      case 4: frame.kind = static_cast<std::uint8_t>(random() % 16); frame.payload = Data{}; break;
    }
    // Only data frames carry their body after the header in the buffer. The other kinds carry
    // their body inside the frame.
    const std::string data = frame.payload->index() == ControlFrame::kDataIndex ? std::string(body) : "";
    const std::string encoded = Encode(frame, data);
    const ParsedControlFrame parsed = ControlFrame::Parse(Span(encoded));
    ASSERT_FALSE(parsed.error);
    EXPECT_EQ(parsed.frame.kind, frame.kind);
    ASSERT_EQ(parsed.frame.payload->index(), frame.payload->index());
    if (auto* chunk = std::get_if<HandshakeChunk>(&*frame.payload)) {
      const auto& got = std::get<HandshakeChunk>(*parsed.frame.payload);
      EXPECT_EQ(got.is_last, chunk->is_last);
      EXPECT_EQ(got.index, chunk->index);
      EXPECT_EQ(Text(got.payload), Text(chunk->payload));
      // The predicted chunk size plus one byte must equal the whole encoding.
      EXPECT_EQ(HandshakeChunkEncodedSize(*chunk) + 1, encoded.size());
    } else if (auto* shutdown = std::get_if<GracefulShutdown>(&*frame.payload)) {
      EXPECT_EQ(Text(std::get<GracefulShutdown>(*parsed.frame.payload).message),
                Text(shutdown->message));
    } else if (std::holds_alternative<Data>(*frame.payload)) {
      // Everything after the consumed header must be the original data.
      EXPECT_EQ(encoded.substr(parsed.consumed), data);
    }
  }
}

TEST(ControlFrame, FixedFramesAreOneByteAndSharedBytesMatch) {
  EXPECT_EQ(Hex(Text(MakeHeartbeatFrame().span())), "01");
  EXPECT_EQ(Hex(Text(MakeGracefulShutdownAckFrame().span())), "03");
  EXPECT_EQ(Hex(Text(HeartbeatFrameBytes())), "01");
  EXPECT_EQ(Hex(Text(GracefulShutdownAckFrameBytes())), "03");
  // The same storage comes back on every call, so the pointers compare equal.
  EXPECT_EQ(HeartbeatFrameBytes().data(), HeartbeatFrameBytes().data());
}

}  // namespace
}  // namespace shunt::connection
