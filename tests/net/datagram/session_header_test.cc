/*
 * Pins the wire format of SessionHeader. Byte zero packs the security-protocol, rejection and
 * identifier-width fields, and the carried low bytes of the identifier follow it, most significant
 * first. Serialize writes into a buffer the caller sizes from SerializedSize. Parse takes either a
 * span or a DatagramBuffer. The buffer overload strips the header and leaves the payload, and on
 * failure leaves the buffer untouched. Rejection and truncation-reset datagrams come from free
 * builder functions and are checked byte for byte, and the top version bits of byte zero are shown
 * to be ignored.
 */
#include "net/datagram/session_header.h"

#include <gtest/gtest.h>

#include <vector>

#include "datagram_test_util.h"

namespace shunt::datagram {
namespace {

using Bytes = std::vector<unsigned char>;

// Sizes the output from SerializedSize and fails the test non-fatally if Serialize reports an
// error.
Bytes Serialized(const SessionHeader& header) {
  Bytes out(header.SerializedSize());
  EXPECT_TRUE(header.Serialize(out));
  return out;
}

Bytes ToBytes(const DatagramBuffer& buffer) { return Bytes(buffer.begin(), buffer.end()); }

// Every byte is distinct, so each width's share is easy to spot: width one carries 0xEF, width two
// carries 0xCD 0xEF, and the full width carries all eight.
constexpr std::uint64_t kId = 0x0123456789ABCDEFull;

TEST(SessionHeader, CarriesTheLowBytesOfTheIdentifierAtEachWidth) {
  struct Case {
    SessionIdWidth width;
    Bytes expected;
  };
  const Case cases[] = {
      {kIdWidthNone, {0x00}},
      {kIdWidthOne, {0x01, 0xEF}},
      {kIdWidthTwo, {0x02, 0xCD, 0xEF}},
      {kIdWidthFull, {0x03, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
  };
  for (const Case& c : cases) {
    SessionHeader header;
    // With the advertised width left at none, byte zero holds only the carried width. For example,
    // width two gives 0x02 followed by 0xCD 0xEF.
    header.advertised_width = kIdWidthNone;
    header.session_id = TruncateSessionId(kId, c.width);
    EXPECT_EQ(Serialized(header), c.expected) << int(c.width);
    auto parsed = SessionHeader::Parse(std::span<const unsigned char>(c.expected));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.Value().IdWidth(), c.width);
    // Compared with the truncated header's id rather than kId, because only the carried low bytes
    // survive the round trip.
    EXPECT_EQ(parsed.Value().CarriedId(), header.CarriedId());
  }
}

TEST(SessionHeader, PacksProtocolRejectionAndWidthsIntoByteZero) {
  SessionHeader header;
  header.security_protocol = 7;  // any non-zero protocol travels as 1
  header.advertised_width = kIdWidthTwo;
  header.session_id = TruncateSessionId(kId, kIdWidthOne);
  // 0x29 is the expected byte zero for protocol 1, advertised width two and carried width one, and
  // 0xEF is the single carried identifier byte.
  EXPECT_EQ(Serialized(header), (Bytes{0x29, 0xEF}));
  auto parsed = SessionHeader::Parse(std::span<const unsigned char>(Serialized(header)));
  ASSERT_TRUE(parsed);
  // The protocol comes back as 1, not the 7 that was set.
  EXPECT_EQ(parsed.Value().security_protocol, 1);
  EXPECT_EQ(parsed.Value().advertised_width, kIdWidthTwo);
  EXPECT_FALSE(parsed.Value().rejection);
}

TEST(SessionHeader, RejectionDatagramIsExactlyTheDocumentedBytes) {
  const std::string reason = "session limit exceeded";
  // Byte zero, eight identifier bytes, a reserved zero byte, then the 22-byte reason with no
  // terminator: 1 + 8 + 1 + 22 = 32 bytes.
  Bytes expected = {0x1F, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00};
  expected.insert(expected.end(), reason.begin(), reason.end());
  const DatagramBuffer datagram = BuildRejectionDatagram(kId, reason);
  EXPECT_EQ(datagram.size(), 32u);
  EXPECT_EQ(ToBytes(datagram), expected);

  // A copy is parsed because the buffer overload consumes what it reads. The reason is taken as
  // part of the rejection, so nothing is left as payload.
  DatagramBuffer copy = datagram;
  auto parsed = SessionHeader::Parse(copy);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed.Value().rejection);
  EXPECT_EQ(
      std::string(parsed.Value().rejection->reason.begin(), parsed.Value().rejection->reason.end()),
      reason);
  EXPECT_EQ(parsed.Value().CarriedId(), kId);
  EXPECT_TRUE(copy.empty());
}

TEST(SessionHeader, TruncationResetRequestIsNineBytes) {
  // Byte zero followed by eight zero identifier bytes.
  EXPECT_EQ(ToBytes(BuildTruncationResetDatagram()), (Bytes{0x0F, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(SessionHeader, ParseRemovesTheHeaderAndKeepsThePayload) {
  // 0x02 announces two identifier bytes (0xCD 0xEF), and everything after them is payload.
  DatagramBuffer datagram = datagram_test::Bytes("\x02\xCD\xEFpayload");
  auto parsed = SessionHeader::Parse(datagram);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(datagram_test::Text(datagram), "payload");
}

TEST(SessionHeader, TruncatedHeadersFailToParse) {
  // Each input ends before the bytes its byte zero announces.
  const Bytes cases[] = {
      {},                              // nothing
      {0x02},                          // width 2 announced, no id
      {0x03, 1, 2, 3, 4, 5},           // width 3, five id bytes
      {0x13, 1, 2, 3, 4, 5, 6, 7, 8},  // rejection without the reserved byte
  };
  for (const Bytes& bytes : cases) {
    auto parsed = SessionHeader::Parse(std::span<const unsigned char>(bytes));
    ASSERT_FALSE(parsed) << bytes.size();
    // Every truncation gives the same message.
    EXPECT_EQ(parsed.Error().message, "failed to deserialize: invalid data");
    DatagramBuffer buffer(bytes.begin(), bytes.end());
    EXPECT_FALSE(SessionHeader::Parse(buffer));
    // A failed parse leaves the buffer exactly as it was.
    EXPECT_EQ(buffer.size(), bytes.size());  // left as it was
  }
}

TEST(SessionHeader, EmptyRejectionReasonIsValid) {
  // A rejection that carries no identifier and has nothing after its reserved byte is the shortest
  // valid rejection, and its reason is empty.
  const Bytes bytes = {0x10, 0x00};
  auto parsed = SessionHeader::Parse(std::span<const unsigned char>(bytes));
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed.Value().rejection);
  EXPECT_TRUE(parsed.Value().rejection->reason.empty());
}

TEST(SessionHeader, VersionBitsAreIgnored) {
  for (unsigned version : {1u, 2u, 3u}) {
    // The version goes in the top two bits above 0x29. Every field must parse exactly as for 0x29
    // alone.
    const Bytes bytes = {static_cast<unsigned char>((version << 6) | 0x29), 0xEF};
    auto parsed = SessionHeader::Parse(std::span<const unsigned char>(bytes));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed.Value().security_protocol, 1);
    EXPECT_EQ(parsed.Value().advertised_width, kIdWidthTwo);
    EXPECT_EQ(parsed.Value().CarriedId(), 0xEFu);
  }
}

TEST(SessionHeader, HeaderWithoutIdentifierSetsTheErrorFlag) {
  // A default header carries no identifier, and Serialize returns false for it even with room for
  // byte zero.
  SessionHeader header;
  Bytes out(1);
  EXPECT_FALSE(header.Serialize(out));
}

}  // namespace
}  // namespace shunt::datagram
