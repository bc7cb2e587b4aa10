#include "net/modular/connection/tcp_framing.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "net/modular/connection/tcp_stream.h"
#include "support/byte_stream_pipe.h"
#include "support/hex.h"

namespace shunt::connection {
namespace {

using test_support::FromHex;
using test_support::Hex;

ByteSpan Bytes(const std::string& text) {
  return ByteSpan(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}
std::string Text(ByteSpan bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string Text(const ByteBuffer& buffer) { return Text(buffer.span()); }

TEST(TcpFramingVectors, WritersProduceTheWireBytes) {
  ByteBuffer request_frame;
  TcpHandshakeRequest request{0x55, true, 4, 0x0102030405060708};
  ASSERT_TRUE(WriteHandshakeRequest(request_frame, request));
  EXPECT_EQ(Hex(request_frame.span()), "0a 01 04 01 02 03 04 05 06 07 08");
  EXPECT_EQ(request.reserved, 0);

  ByteBuffer accept;
  ASSERT_TRUE(WriteHandshakeResponse(accept, TcpHandshakeResponse{}));
  EXPECT_EQ(Hex(accept.span()), "01 00");

  ByteBuffer refusal;
  ASSERT_TRUE(WriteHandshakeResponse(refusal, RefusalResponse("invalid handshake")));
  EXPECT_EQ(Text(refusal), FromHex("13 01 00") + "invalid handshake");

  ByteBuffer data;
  ASSERT_TRUE(WriteDataFrame(data, Bytes(std::string(300, 'x'))));
  ASSERT_EQ(data.size(), 302u);
  EXPECT_EQ(Hex(std::span(data.data(), 2)), "ac 02");
  ByteBuffer empty;
  ASSERT_TRUE(WriteDataFrame(empty, {}));
  EXPECT_EQ(Hex(empty.span()), "00");

  // Parts make the frame of their concatenation.
  const std::string body(300, 'x');
  const ByteSpan parts[] = {Bytes(body).first(1), {}, Bytes(body).subspan(1, 128),
                            Bytes(body).subspan(129)};
  ByteBuffer from_parts;
  ASSERT_TRUE(WriteDataFrameParts(from_parts, parts));
  EXPECT_EQ(Text(from_parts), Text(data));
  ByteBuffer no_parts;
  ASSERT_TRUE(WriteDataFrameParts(no_parts, {}));
  EXPECT_EQ(Hex(no_parts.span()), "00");
}

TEST(TcpFramingVectors, ReadersDecodeTheWireBytes) {
  const std::string request_bytes = FromHex("0a 01 04 01 02 03 04 05 06 07 08");
  std::optional<TcpHandshakeRequest> request;
  auto read = ReadHandshakeRequest(Bytes(request_bytes), kUnlimitedMessageSize, request);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.Value(), 11u);
  EXPECT_TRUE(request->tls);
  EXPECT_EQ(request->stream_count, 4);
  EXPECT_EQ(request->connection_id, 0x0102030405060708u);
  EXPECT_EQ(request->reserved, 0);

  // Reserved bits are tolerated and only noted.
  const std::string reserved = FromHex("0a fe 01 00 00 00 00 00 00 00 09");
  ASSERT_TRUE(ReadHandshakeRequest(Bytes(reserved), kUnlimitedMessageSize, request));
  EXPECT_FALSE(request->tls);
  EXPECT_EQ(request->reserved, 1);

  std::optional<TcpHandshakeResponse> response;
  const std::string refusal = FromHex("13 01 00") + "invalid handshake";
  read = ReadHandshakeResponse(Bytes(refusal), kUnlimitedMessageSize, response);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.Value(), 20u);
  ASSERT_TRUE(response->error);
  EXPECT_EQ(Text(response->error->text), "invalid handshake");
  const std::string accept = FromHex("01 00");
  ASSERT_TRUE(ReadHandshakeResponse(Bytes(accept), kUnlimitedMessageSize, response));
  EXPECT_FALSE(response->error);

  std::optional<ByteSpan> payload;
  const std::string empty = FromHex("00");
  read = ReadDataFrame(Bytes(empty), kUnlimitedMessageSize, payload);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.Value(), 1u);
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->empty());
}

enum class Reader { kData, kRequest, kResponse };

// The reader's outcome: bytes taken (0 = wait) or the error text.
std::string ReadWith(Reader reader, const std::string& bytes, std::uint64_t max = kUnlimitedMessageSize) {
  FrameSize read = std::size_t{0};
  bool decoded = false;
  if (reader == Reader::kData) {
    std::optional<ByteSpan> out;
    read = ReadDataFrame(Bytes(bytes), max, out);
    decoded = out.has_value();
  } else if (reader == Reader::kRequest) {
    std::optional<TcpHandshakeRequest> out = TcpHandshakeRequest{};
    read = ReadHandshakeRequest(Bytes(bytes), max, out);
    decoded = out.has_value();
  } else {
    std::optional<TcpHandshakeResponse> out = TcpHandshakeResponse{};
    read = ReadHandshakeResponse(Bytes(bytes), max, out);
    decoded = out.has_value();
  }
  if (!read) return std::string(read.Error().message) + (decoded ? " (out kept)" : "");
  return std::to_string(read.Value());
}

TEST(TcpFramingReaders, PrefixBodyAndLimitCases) {
  const std::string malformed = "failed to deserialize: invalid data";
  struct Case {
    const char* name;
    Reader reader;
    std::string bytes;
    std::uint64_t max;
    std::string expected;
  };
  const Case cases[] = {
      {"three prefix bytes with the top bit wait", Reader::kData, FromHex("80 80 80"),
       kUnlimitedMessageSize, "0"},
      {"four prefix bytes with the top bit wait", Reader::kData, FromHex("ff ff ff 8f"),
       kUnlimitedMessageSize, "0"},
      {"the fifth prefix byte ends the prefix", Reader::kData, FromHex("80 80 80 80 80"),
       kUnlimitedMessageSize, "5"},
      {"bits beyond 32 are dropped", Reader::kData, FromHex("81 80 80 80 f0") + "x",
       kUnlimitedMessageSize, "6"},
      {"incomplete body waits", Reader::kData, FromHex("05") + "abcd", kUnlimitedMessageSize, "0"},
      {"length equal to the maximum passes", Reader::kData, FromHex("05") + "abcde", 5, "6"},
      {"one more than the maximum fails", Reader::kData, FromHex("06") + "abcdef", 5,
       "TCP message of size 6B exceeds the maximum message size of 5B"},
      {"limit applies before the body arrives", Reader::kData, FromHex("ff ff ff ff 0f"), 1000,
       "TCP message of size 4294967295B exceeds the maximum message size of 1000B"},
      {"request prefix of 11", Reader::kRequest, FromHex("0b 01 04 01 02 03 04 05 06 07 08 09"),
       kUnlimitedMessageSize, malformed},
      {"request prefix of 9", Reader::kRequest, FromHex("09 01 04 01 02 03 04 05 06 07"),
       kUnlimitedMessageSize, malformed},
      {"request limited like data", Reader::kRequest, FromHex("0a 01 04 01 02 03 04 05 06 07 08"),
       9, "TCP message of size 10B exceeds the maximum message size of 9B"},
      {"empty request body", Reader::kRequest, FromHex("00"), kUnlimitedMessageSize, malformed},
      {"refusal flag without its reserved byte", Reader::kResponse, FromHex("01 01"),
       kUnlimitedMessageSize, malformed},
      {"accepting response longer than its field", Reader::kResponse, FromHex("02 00 00"),
       kUnlimitedMessageSize, malformed},
      {"empty response body", Reader::kResponse, FromHex("00"), kUnlimitedMessageSize, malformed},
      {"refusal with an empty text", Reader::kResponse, FromHex("02 01 00"),
       kUnlimitedMessageSize, "3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadWith(c.reader, c.bytes, c.max), c.expected) << c.name;
  }
}

TEST(TcpFramingReaders, TwoFramesAreReadOneAtATime) {
  ByteBuffer buffer;
  ASSERT_TRUE(WriteDataFrame(buffer, Bytes("first")));
  ASSERT_TRUE(WriteDataFrame(buffer, Bytes("second!")));
  std::optional<ByteSpan> payload;
  auto read = ReadDataFrame(buffer.span(), kUnlimitedMessageSize, payload);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.Value(), 6u);
  EXPECT_EQ(Text(*payload), "first");
  buffer.drop_front(read.Value());
  read = ReadDataFrame(buffer.span(), kUnlimitedMessageSize, payload);
  ASSERT_TRUE(read);
  EXPECT_EQ(Text(*payload), "second!");
}

// A payload of 2^32 bytes in reserved, never touched address space.
class HugePayload {
 public:
  HugePayload() {
    memory_ = mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~HugePayload() {
    if (memory_ != MAP_FAILED) munmap(memory_, kSize);
  }
  bool ok() const { return memory_ != MAP_FAILED; }
  ByteSpan span() const { return ByteSpan(static_cast<const unsigned char*>(memory_), kSize); }

 private:
  static constexpr std::size_t kSize = std::size_t{1} << 32;
  void* memory_;
};

TEST(TcpFramingWriters, PayloadsOfFourGibibytesAreRefusedWithoutWriting) {
  HugePayload huge;
  ASSERT_TRUE(huge.ok());
  ByteBuffer buffer;
  ASSERT_TRUE(WriteDataFrame(buffer, Bytes("kept")));
  auto data = WriteDataFrame(buffer, huge.span());
  ASSERT_FALSE(data);
  EXPECT_EQ(data.Error().message, "failed to serialize: invalid data");
  // Parts, each below the limit, that reach it together.
  const ByteSpan halves[] = {huge.span().first(huge.span().size() / 2),
                             huge.span().subspan(huge.span().size() / 2)};
  auto parts = WriteDataFrameParts(buffer, halves);
  ASSERT_FALSE(parts);
  EXPECT_EQ(parts.Error().message, "failed to serialize: invalid data");
  TcpHandshakeResponse refusal;
  refusal.error = TcpHandshakeResponse::Refusal{false, huge.span()};
  auto response = WriteHandshakeResponse(buffer, refusal);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.Error().message, "failed to serialize: invalid data");
  EXPECT_EQ(Text(buffer), FromHex("04") + "kept");
}

// Forty data frames of random bytes and sizes from small to past 64 KiB,
// written into the pipe at once; returns their payloads.
std::vector<std::string> WriteRandomFrames(ByteStreamPipe& pipe, std::mt19937_64& random) {
  std::vector<std::string> sent;
  ByteBuffer outgoing;
  for (int i = 0; i < 40; ++i) {
    const std::size_t sizes[] = {0, 1, 127, 128, 300, 16383, 16384, 70000};
    std::string payload(sizes[random() % std::size(sizes)], '\0');
    for (char& c : payload) c = static_cast<char>(random());
    EXPECT_TRUE(WriteDataFrame(outgoing, Bytes(payload)));
    sent.push_back(std::move(payload));
  }
  pipe.Write(ByteStreamPipe::kA, outgoing.span());
  return sent;
}

// Frames of many sizes cross a stream that splits them anywhere; each is
// delivered once its last byte is in, and the rest waits in the buffer.
TEST(TcpFramingDelivery, FramesSplitAnywhereArriveWholeAndInOrder) {
  InternalMetrics metrics;
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    ByteStreamPipe pipe(seed);
    std::mt19937_64 random(seed);
    const std::vector<std::string> sent = WriteRandomFrames(pipe, random);

    std::vector<std::string> received;
    ByteBuffer incoming;
    while (pipe.Pending(ByteStreamPipe::kB) != 0) {
      const std::vector<std::uint8_t> piece = pipe.Read(ByteStreamPipe::kB);
      incoming.append(piece.begin(), piece.end());
      auto delivered = DeliverFrames(incoming, kUnlimitedMessageSize, metrics,
                                     [&](ByteSpan payload) { received.push_back(Text(payload)); });
      ASSERT_TRUE(delivered);
    }
    EXPECT_TRUE(incoming.empty());
    ASSERT_EQ(received.size(), sent.size()) << "seed " << seed;
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(received[i], sent[i]) << "seed " << seed;
  }
}

TEST(TcpFramingDelivery, OversizedFrameStopsDeliveryWithTheReadersText) {
  InternalMetrics metrics;
  ByteBuffer buffer;
  ASSERT_TRUE(WriteDataFrame(buffer, Bytes("ok")));
  ASSERT_TRUE(WriteDataFrame(buffer, Bytes("far too long")));
  ASSERT_TRUE(WriteDataFrame(buffer, Bytes("never")));
  std::vector<std::string> received;
  auto delivered = DeliverFrames(buffer, 4, metrics,
                                 [&](ByteSpan payload) { received.push_back(Text(payload)); });
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.Error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(delivered.Error().message, "TCP message of size 12B exceeds the maximum message size of 4B");
  EXPECT_EQ(received, std::vector<std::string>{"ok"});
  EXPECT_EQ(TcpIngressMessages(metrics).counter->value(), 1u);
}

// The assembler fed the way a stream reads: each read fills at most the room
// it offers, and delivery runs whenever the room closes and after each piece.
class AssemblerFeed {
 public:
  AssemblerFeed(FrameAssembler& assembler, InternalMetrics& metrics, std::uint64_t limit)
      : assembler_(assembler), metrics_(metrics), limit_(limit) {}

  TransportResult Read(ByteSpan piece) {
    while (!piece.empty()) {
      std::span<unsigned char> room = assembler_.ReadRoom(4096);
      if (room.empty()) {
        if (auto delivered = Deliver(); !delivered) return delivered;
        room = assembler_.ReadRoom(4096);
        if (room.empty()) return TransportError(ErrorCode::TRANSPORT, "room stays closed");
      }
      // The read goes on into the room after it, as a socket's does.
      const std::span<unsigned char> next = assembler_.NextRoom();
      std::size_t count = std::min(room.size(), piece.size());
      std::memcpy(room.data(), piece.data(), count);
      const std::size_t more = count == room.size() ? std::min(next.size(), piece.size() - count) : 0;
      if (more != 0) std::memcpy(next.data(), piece.data() + count, more);
      count += more;
      assembler_.Commit(count);
      piece = piece.subspan(count);
    }
    return Deliver();
  }

  TransportResult Deliver() {
    return assembler_.Deliver(limit_, metrics_, [&](ByteBuffer& payload) {
      received.push_back(Text(payload));
      taken.push_back(std::move(payload));
    });
  }

  std::vector<std::string> received;
  std::vector<ByteBuffer> taken;

 private:
  FrameAssembler& assembler_;
  InternalMetrics& metrics_;
  std::uint64_t limit_;
};

// Small and large frames, split anywhere, with large ones in buffers of
// their own, come out whole and in order; turning own buffers on midway
// (after a handshake) loses nothing.
TEST(TcpFrameAssembler, FramesSplitAnywhereArriveWholeAndInOrder) {
  InternalMetrics metrics;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    ByteStreamPipe pipe(seed);
    std::mt19937_64 random(seed);
    const std::vector<std::string> sent = WriteRandomFrames(pipe, random);

    FrameAssembler assembler(seed % 2 == 0 ? 128 : FrameAssembler::kOwnFrameSize, 1000);
    if (seed % 3 != 0) assembler.EnableOwnFrames(kUnlimitedMessageSize);
    AssemblerFeed feed(assembler, metrics, kUnlimitedMessageSize);
    while (pipe.Pending(ByteStreamPipe::kB) != 0) {
      const std::vector<std::uint8_t> piece = pipe.Read(ByteStreamPipe::kB);
      ASSERT_TRUE(feed.Read(ByteSpan(piece.data(), piece.size())));
      assembler.EnableOwnFrames(kUnlimitedMessageSize);
    }
    EXPECT_TRUE(assembler.Buffer().empty());
    ASSERT_EQ(feed.received.size(), sent.size()) << "seed " << seed;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(feed.received[i], sent[i]) << "seed " << seed << " frame " << i;
    }
  }
}

// Once a large frame's prefix is in, the rest of its body is read straight
// into the buffer that delivery hands over; the read after it offers room
// for a frame as large, and the next prefix, in the emptied shared buffer.
TEST(TcpFrameAssembler, LargeFrameIsReadIntoTheBufferDeliveryHandsOver) {
  InternalMetrics metrics;
  FrameAssembler assembler(100, 4096);
  assembler.EnableOwnFrames(kUnlimitedMessageSize);
  ByteBuffer frames;
  const std::string large(1000, 'L');
  ASSERT_TRUE(WriteDataFrame(frames, Bytes("small")));
  ASSERT_TRUE(WriteDataFrame(frames, Bytes(large)));
  ASSERT_TRUE(WriteDataFrame(frames, Bytes("after")));
  const ByteSpan all = frames.span();
  const std::size_t large_start = 1 + 5 + 2;  // body after "small"'s frame and a 2-byte prefix

  // The small frame, the large one's prefix and 10 bytes of its body.
  std::span<unsigned char> room = assembler.ReadRoom(4096);
  ASSERT_GE(room.size(), large_start + 10);
  std::memcpy(room.data(), all.data(), large_start + 10);
  assembler.Commit(large_start + 10);
  EXPECT_EQ(assembler.Buffer().size(), 6u);  // the small frame alone

  room = assembler.ReadRoom(4096);
  ASSERT_EQ(room.size(), large.size() - 10);  // the rest of the large body, exactly
  unsigned char* const rest_at = room.data();
  std::memcpy(room.data(), all.data() + large_start + 10, room.size());
  assembler.Commit(room.size());
  EXPECT_TRUE(assembler.ReadRoom(4096).empty());  // until delivery

  AssemblerFeed feed(assembler, metrics, kUnlimitedMessageSize);
  ASSERT_TRUE(feed.Deliver());
  ASSERT_EQ(feed.received, (std::vector<std::string>{"small", large}));
  EXPECT_EQ(feed.taken[1].data() + 10, rest_at);
  EXPECT_EQ(TcpIngressMessages(metrics).counter->value(), 2u);

  room = assembler.ReadRoom(4096);
  EXPECT_GE(room.size(), 2 + large.size() + FrameAssembler::kProbeSize);
  EXPECT_TRUE(assembler.NextRoom().empty());  // no frame of its own open
  ASSERT_TRUE(feed.Read(all.subspan(large_start + large.size())));
  EXPECT_EQ(feed.received.back(), "after");
}

// The read that can complete a frame of its own goes on into the shared
// buffer, for the next frame's prefix: two large frames back to back cost
// one read each once the first prefix is in. A read that stops short of the
// frame's end puts nothing after it.
TEST(TcpFrameAssembler, ReadCompletingALargeFrameBringsTheNextPrefix) {
  InternalMetrics metrics;
  FrameAssembler assembler(100, 4096);
  assembler.EnableOwnFrames(kUnlimitedMessageSize);
  ByteBuffer frames;
  const std::string first(1000, 'F');
  const std::string second(700, 'S');
  ASSERT_TRUE(WriteDataFrame(frames, Bytes(first)));
  ASSERT_TRUE(WriteDataFrame(frames, Bytes(second)));
  ASSERT_TRUE(WriteDataFrame(frames, Bytes("end")));
  const ByteSpan all = frames.span();
  AssemblerFeed feed(assembler, metrics, kUnlimitedMessageSize);
  std::size_t at = 0;
  // A read of at most `limit` bytes of what is left, as a socket would give.
  const auto read = [&](std::size_t limit) {
    limit = std::min(limit, all.size() - at);
    const std::span<unsigned char> room = assembler.ReadRoom(4096);
    const std::span<unsigned char> next = assembler.NextRoom();
    std::size_t count = std::min(room.size(), limit);
    std::memcpy(room.data(), all.data() + at, count);
    if (count == room.size()) {
      const std::size_t more = std::min(next.size(), limit - count);
      if (more != 0) std::memcpy(next.data(), all.data() + at + count, more);
      count += more;
    }
    assembler.Commit(count);
    at += count;
    return std::make_pair(room.size(), next.size());
  };

  read(12);  // the first prefix and 10 body bytes
  EXPECT_EQ(read(500), std::make_pair(first.size() - 10, FrameAssembler::kProbeSize));
  EXPECT_TRUE(assembler.Buffer().empty());  // stopped short
  EXPECT_EQ(read(100000), std::make_pair(first.size() - 510, FrameAssembler::kProbeSize));
  ASSERT_TRUE(feed.Deliver());
  ASSERT_EQ(feed.received, std::vector<std::string>{first});
  // The probe brought the second prefix and the start of its body, which
  // now has a buffer of its own: the next read is its rest and the last frame.
  EXPECT_EQ(read(100000),
            std::make_pair(second.size() - (FrameAssembler::kProbeSize - 2), FrameAssembler::kProbeSize));
  ASSERT_TRUE(feed.Deliver());
  EXPECT_EQ(feed.received, (std::vector<std::string>{first, second, "end"}));
  EXPECT_EQ(at, all.size());
  EXPECT_TRUE(assembler.Buffer().empty());
}

// Large frames that each arrive only after the last was delivered: the
// first read of each brings it whole into the shared buffer, which becomes
// the frame's own buffer, and the bytes behind the frame go on in a new one.
// A frame that arrives a few bytes at a time is copied out of a shared
// buffer much larger than itself instead of keeping that buffer alive.
TEST(TcpFrameAssembler, LargeFrameAtTheFrontTakesTheSharedBufferAsItsOwn) {
  InternalMetrics metrics;
  FrameAssembler assembler(100, 4096);
  assembler.EnableOwnFrames(kUnlimitedMessageSize);
  AssemblerFeed feed(assembler, metrics, kUnlimitedMessageSize);
  ByteBuffer first, second;
  const std::string a(3000, 'A'), b(3000, 'B');
  ASSERT_TRUE(WriteDataFrame(first, Bytes(a)));
  ASSERT_TRUE(WriteDataFrame(second, Bytes(b)));
  ASSERT_TRUE(WriteDataFrame(second, Bytes("end")));
  ASSERT_TRUE(feed.Read(first.span()));
  ASSERT_EQ(feed.received, std::vector<std::string>{a});

  const std::span<unsigned char> room = assembler.ReadRoom(64);
  ASSERT_GE(room.size(), second.size());
  EXPECT_TRUE(assembler.NextRoom().empty());
  std::memcpy(room.data(), second.data(), second.size());
  assembler.Commit(second.size());
  EXPECT_TRUE(assembler.ReadRoom(64).empty());  // the frame waits whole
  ASSERT_TRUE(feed.Deliver());
  ASSERT_EQ(feed.received, (std::vector<std::string>{a, b, "end"}));
  EXPECT_EQ(feed.taken[1].data(), room.data() + 2);  // read once, never copied
  EXPECT_TRUE(assembler.Buffer().empty());

  // A shared buffer grown by small frames stays shared.
  ByteBuffer smalls, large;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(WriteDataFrame(smalls, Bytes("small frame")));
  ASSERT_TRUE(WriteDataFrame(large, Bytes(std::string(150, 'L'))));
  ASSERT_TRUE(feed.Read(smalls.span()));
  const std::span<unsigned char> shared = assembler.ReadRoom(4096);
  ASSERT_GE(shared.size(), large.size());
  std::memcpy(shared.data(), large.data(), large.size());
  assembler.Commit(large.size());
  ASSERT_TRUE(feed.Deliver());
  EXPECT_EQ(feed.received.back(), std::string(150, 'L'));
  EXPECT_NE(feed.taken.back().data(), shared.data() + 2);
}

// A declared length costs a bounded buffer until its bytes come; a frame
// over the limit never gets one and fails delivery with the reader's text.
TEST(TcpFrameAssembler, DeclaredLengthsCostLittleAndOversizedFramesFail) {
  InternalMetrics metrics;
  FrameAssembler assembler(100, 4096);
  assembler.EnableOwnFrames(kUnlimitedMessageSize);
  const unsigned char huge_prefix[] = {0x80, 0x80, 0x80, 0x80, 0x08};  // 2^31 bytes
  std::span<unsigned char> room = assembler.ReadRoom(64);
  std::memcpy(room.data(), huge_prefix, sizeof(huge_prefix));
  assembler.Commit(sizeof(huge_prefix));
  EXPECT_EQ(assembler.ReadRoom(64).size(), 4096u);

  FrameAssembler limited(100, 4096);
  limited.EnableOwnFrames(500);
  AssemblerFeed feed(limited, metrics, 500);
  ByteBuffer frames;
  ASSERT_TRUE(WriteDataFrame(frames, Bytes("ok")));
  ASSERT_TRUE(WriteDataFrame(frames, Bytes(std::string(501, 'x'))));
  const auto delivered = feed.Read(frames.span().first(10));
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.Error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(delivered.Error().message,
            "TCP message of size 501B exceeds the maximum message size of 500B");
  EXPECT_EQ(feed.received, std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace shunt::connection
