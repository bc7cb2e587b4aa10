/*
 * Tests the length prefix codec and StreamBuffer, which cuts a byte stream into prefixed messages.
 * A prefix carries seven bits of the length per byte, lowest group first, with the high bit
 * marking that another byte follows. Every test drives the buffer in the order it requires:
 * PrepareRead for room, fill its parts, CommitRead with the count written, then TakeMessage until
 * it returns something other than a message. The cases cover the codec table and its limits,
 * sticky refusals, the inclusive maximum, seeded random splits, and how room is sized for short
 * and long messages.
 */
#include "net/legacy/transport/stream_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/byte_stream_pipe.h"
#include "support/hex.h"

namespace shunt::transport {
namespace {

using test_support::FromHex;
using test_support::Hex;

// Encodes into a stack array of the largest prefix size but returns hex of only the bytes used, so
// comparing with a table string checks both the bytes and the size.
std::string Prefix(std::uint32_t length) {
  std::uint8_t bytes[kMaxLengthPrefixBytes];
  const std::size_t size = EncodeLengthPrefix(length, bytes);
  return Hex(bytes, size);
}

// Reads the bytes in as few reads as the buffer's room allows, each filling
// the room's parts in order as a scatter receive does.
void Feed(StreamBuffer& buffer, const std::string& bytes) {
  std::size_t done = 0;
  do {
    // Asks for room for the whole remainder; the buffer may offer less, so the loop repeats. With
    // empty input the do-while still pairs one PrepareRead with a CommitRead(0).
    const StreamBuffer::Room room = buffer.PrepareRead(bytes.size() - done);
    std::size_t copied = 0;
    for (const std::span<std::uint8_t> part : room.Parts()) {
      // Each part is capped by what is left, so `copied` may end up smaller than the room offered.
      const std::size_t n = std::min(part.size(), bytes.size() - done - copied);
      std::copy_n(bytes.data() + done + copied, n, part.data());
      copied += n;
    }
    buffer.CommitRead(copied);
    done += copied;
  } while (done < bytes.size());
}

// Worked example: 300 is 2*128 + 44, so the first byte is 44 | 0x80 = ac and the second is 02. The
// largest 32-bit length needs five bytes, and its last byte 0f carries only the top four bits.
TEST(LengthPrefixTest, EncodesAndDecodesTheTable) {
  const struct {
    std::uint32_t length;
    const char* hex;
  } cases[] = {{0, "00"},
               {127, "7f"},
               {128, "80 01"},
               {300, "ac 02"},
               {8388608, "80 80 80 04"},
               {4294967295u, "ff ff ff ff 0f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(Prefix(c.length), c.hex);
    const auto bytes = FromHex<std::vector<std::uint8_t>>(c.hex);
    const LengthPrefix prefix = DecodeLengthPrefix(bytes);
    EXPECT_EQ(prefix.status, LengthPrefix::Status::kComplete);
    EXPECT_EQ(prefix.length, c.length);
    EXPECT_EQ(prefix.size, bytes.size());
  }
}

// Five bytes give 35 bits, so the fifth byte may hold only values up to 0f. A continuation bit or
// any value of 10 or above there is refused at once, without waiting for a sixth byte. Four
// continuation bytes with no end are just incomplete.
TEST(LengthPrefixTest, RefusesPrefixesBeyondThirtyTwoBitsAndWaitsForUnfinishedOnes) {
  const struct {
    const char* hex;
    LengthPrefix::Status status;
  } cases[] = {
      {"", LengthPrefix::Status::kIncomplete},
      {"80", LengthPrefix::Status::kIncomplete},
      {"80 80 80 80", LengthPrefix::Status::kIncomplete},
      {"80 80 80 80 80", LengthPrefix::Status::kTooLarge},
      {"80 80 80 80 80 01", LengthPrefix::Status::kTooLarge},
      {"80 80 80 80 10", LengthPrefix::Status::kTooLarge},
      {"ff ff ff ff 1f", LengthPrefix::Status::kTooLarge},
      {"80 80 80 80 0f", LengthPrefix::Status::kComplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(DecodeLengthPrefix(FromHex<std::vector<std::uint8_t>>(c.hex)).status, c.status);
  }
}

// A refusal must stick: the second TakeMessage reports the same outcome rather than re-parsing or
// asking for more. "81 80 80 04" decodes to 1 + 4*2^21 = 8388609, one over the limit, and that
// value is reported as declared_length; refused prefixes report 0.
TEST(StreamBufferTest, RefusedPrefixOrLengthIsRefusedAgainOnTheNextCall) {
  const struct {
    const char* hex;
    StreamBuffer::Outcome outcome;
    std::uint64_t declared;
  } cases[] = {
      {"80 80 80 80 80", StreamBuffer::Outcome::kTooLargePrefix, 0},
      {"80 80 80 80 10 00", StreamBuffer::Outcome::kTooLargePrefix, 0},
      {"81 80 80 04", StreamBuffer::Outcome::kTooLargeMessage, 8388609},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    StreamBuffer buffer;
    Feed(buffer, FromHex(c.hex));
    for (int round = 0; round < 2; ++round) {
      ByteVector out;
      const StreamBuffer::Next next = buffer.TakeMessage(8388608, &out);
      EXPECT_EQ(next.outcome, c.outcome);
      EXPECT_EQ(next.declared_length, c.declared);
    }
  }
}

// "80 80 80 04" is 4*2^21 = 8388608, equal to the limit, so the limit is inclusive and the buffer
// ends empty.
TEST(StreamBufferTest, MessageOfExactlyTheMaximumIsHandedOut) {
  StreamBuffer buffer;
  Feed(buffer, FromHex("80 80 80 04") + std::string(8388608, 'x'));
  ByteVector out;
  EXPECT_EQ(buffer.TakeMessage(8388608, &out).outcome, StreamBuffer::Outcome::kMessage);
  EXPECT_EQ(out.size(), 8388608u);
  EXPECT_TRUE(buffer.Empty());
}

TEST(StreamBufferTest, SeededSplitsDeliverEveryMessageWholeAndInOrder) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 random(seed);
    ByteStreamPipe pipe(seed);
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) {
      // One message in four is 128 to 20000 bytes, needing a two or three byte prefix. The rest
      // are 0 to 130 bytes, covering empty messages and the 127/128 prefix boundary.
      const std::size_t size = std::uniform_int_distribution<int>(0, 3)(random) == 0
                                   ? std::uniform_int_distribution<std::size_t>(128, 20000)(random)
                                   : std::uniform_int_distribution<std::size_t>(0, 130)(random);
      std::string message(size, '\0');
      for (char& c : message) c = static_cast<char>(random());
      std::uint8_t prefix[kMaxLengthPrefixBytes];
      const std::size_t prefix_size = EncodeLengthPrefix(static_cast<std::uint32_t>(size), prefix);
      pipe.Write(ByteStreamPipe::kA, std::span<const std::uint8_t>(prefix, prefix_size));
      pipe.Write(ByteStreamPipe::kA, std::span<const std::uint8_t>(
                                         reinterpret_cast<const std::uint8_t*>(message.data()), size));
      sent.push_back(std::move(message));
    }
    StreamBuffer buffer;
    std::vector<std::string> received;
    // Bytes written on side kA are read back on kB piece by piece, and each piece is fed before
    // draining every message it completes.
    while (pipe.Pending(ByteStreamPipe::kB) != 0) {
      const std::vector<std::uint8_t> piece = pipe.Read(ByteStreamPipe::kB);
      Feed(buffer, std::string(piece.begin(), piece.end()));
      for (;;) {
        ByteVector out;
        const StreamBuffer::Next next = buffer.TakeMessage(8388608, &out);
        // Every prefix written is valid, so the only other allowed outcome is kNeedMore.
        if (next.outcome != StreamBuffer::Outcome::kMessage) {
          ASSERT_EQ(next.outcome, StreamBuffer::Outcome::kNeedMore);
          break;
        }
        received.emplace_back(out.begin(), out.end());
      }
    }
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(buffer.Empty());
  }
}

}  // namespace
}  // namespace shunt::transport

namespace shunt::transport {
namespace {

// "90 4e" is 0x10 + 0x4e*128 = 10000. Twelve bytes are buffered: the two prefix bytes and ten of
// the body.
TEST(StreamBufferTest, OneReadTakesTheRestOfAnUnfinishedMessageAndOneChunkAfterIt) {
  // 10000 bytes declared: short enough to be buffered and copied out.
  ASSERT_LE(2 + 10000u, StreamBuffer::kLongMessageBytes);
  StreamBuffer buffer;
  Feed(buffer, test_support::FromHex("90 4e") + "0123456789");
  ByteVector out;
  EXPECT_EQ(buffer.TakeMessage(8388608, &out).outcome, StreamBuffer::Outcome::kNeedMore);
  EXPECT_EQ(buffer.Buffered(), 12u);

  const StreamBuffer::Room room = buffer.PrepareRead(8192);
  ASSERT_EQ(room.count, 1u);
  // The room is one part holding the 9990 missing bytes plus the 8192 asked for, so a single read
  // can finish the message and start the next.
  ASSERT_EQ(room.parts[0].size(), 10000u - 10 + 8192);
  // After the body's rest comes "02 ab", a complete second message of two bytes, which must also
  // be taken from the same read.
  const std::string rest = std::string(10000 - 10, 'x') + test_support::FromHex("02") + "ab";
  std::copy(rest.begin(), rest.end(), room.parts[0].begin());
  buffer.CommitRead(rest.size());

  ASSERT_EQ(buffer.TakeMessage(8388608, &out).outcome, StreamBuffer::Outcome::kMessage);
  ASSERT_EQ(out.size(), 10000u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 11), "0123456789x");
  ASSERT_EQ(buffer.TakeMessage(8388608, &out).outcome, StreamBuffer::Outcome::kMessage);
  EXPECT_EQ(std::string(out.begin(), out.end()), "ab");
  EXPECT_EQ(buffer.TakeMessage(8388608, &out).outcome, StreamBuffer::Outcome::kNeedMore);
  EXPECT_TRUE(buffer.Empty());
  // The next read is one chunk again.
  const StreamBuffer::Room next = buffer.PrepareRead(8192);
  EXPECT_EQ(next.parts[0].size(), 8192u);
  // Commits zero bytes to close the prepared read without adding data.
  buffer.CommitRead(0);
}

// Long messages are received straight into their own storage. The room offered grows with what has
// arrived, not with the declared length, so a large claim alone does not allocate its full size.
TEST(StreamBufferTest, ALongMessageArrivesInPlaceInRoomThatGrowsWithWhatArrivedNotWithItsClaim) {
  const struct {
    const char* prefix;
    std::size_t length;
    std::size_t reads;
  } cases[] = {
      {"80 80 04", 65536, 1},        // the rest and a chunk after it in one read
      {"80 80 10", 262144, 1},       // still the whole rest at once
      {"81 80 10", 262145, 3},       // room from 64 KiB, doubling with what arrived
      {"80 80 80 04", 8388608, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    StreamBuffer buffer;
    Feed(buffer, test_support::FromHex(c.prefix) + "0123456789");
    ByteVector out;
    EXPECT_EQ(buffer.TakeMessage(8388608, &out).outcome, StreamBuffer::Outcome::kNeedMore);
    std::size_t arrived = 10;
    std::size_t reads = 0;
    const std::uint8_t* last_room = nullptr;
    std::size_t last_offset = 0;
    while (arrived < c.length) {
      const StreamBuffer::Room room = buffer.PrepareRead(8192);
      // Up to 262144 the whole rest comes at once. Beyond that the room is max(65536, arrived),
      // capped by what is left. For 262145: 10 arrived gives 65536, then 65546, then min(131053,
      // 131092) = 131053, which is three reads. For 8388608 the same doubling takes eight.
      const std::size_t expected =
          c.length <= 262144
              ? c.length - arrived
              : std::min<std::size_t>(c.length - arrived, std::max<std::size_t>(65536, arrived));
      ASSERT_EQ(room.parts[0].size(), expected);
      // A chunk after the message only once the message's rest fits.
      ASSERT_EQ(room.count, arrived + expected == c.length ? 2u : 1u);
      last_room = room.parts[0].data();
      last_offset = arrived;
      buffer.CommitRead(expected);
      arrived += expected;
      ++reads;
      EXPECT_EQ(buffer.Buffered(), arrived);
    }
    EXPECT_EQ(reads, c.reads);
    ASSERT_EQ(buffer.TakeMessage(8388608, &out).outcome, StreamBuffer::Outcome::kMessage);
    EXPECT_EQ(out.size(), c.length);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 10), "0123456789");
    // The last room's pointer, offset by where that read began, must match the output's storage,
    // which shows the bytes were never copied.
    EXPECT_EQ(out.data() + last_offset, last_room);  // received in place, not copied
    EXPECT_TRUE(buffer.Empty());
  }
}

}  // namespace
}  // namespace shunt::transport
