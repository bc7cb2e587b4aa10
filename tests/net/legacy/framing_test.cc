/*
 * Checks the legacy framing helpers. ExtractChannelId reports as stream the low byte of the last
 * varint field 16 and hands the input back unchanged as one piece. InsertPassThrough returns the
 * message as one piece with no storage of its own, and InsertResult::Valid rejects piece and size
 * lists of different lengths. The last test shows that both plain functions fit the transport's
 * InsertFunction and ExtractFunction objects.
 */
#include "net/legacy/framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/wire_bytes.h"

namespace shunt::transport {
namespace {

// Views the string's characters as bytes so that returned piece pointers can be compared with the
// string's own buffer.
const std::uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

TEST(ExtractChannelIdTest, StreamIsTheLowByteOfTheLastChannelIdAndTheBytesGoUpUnchanged) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint8_t stream;
  };
  // The expected stream keeps only the low byte: channel 300 is 256 + 44, so 44. A repeated field
  // 16 gives the later value. Input that fails to parse gives 0, or the value read before the
  // fault.
  const Case cases[] = {
      {"empty", "", 0},
      {"channel 300", WireBytes().Varint(16, 300).str(), 44},
      {"field 16 twice", WireBytes().Varint(16, 3).Varint(16, 9).str(), 9},
      {"no field 16", WireBytes().Varint(1, 5).str(), 0},
      {"field 16 beside others", WireBytes().Bytes(2, "xy").Varint(16, 7).Varint(1, 1).str(), 7},
      {"does not parse", std::string("\x82\x01\xff\xff", 4), 0},
      {"field 16 before a fault", WireBytes().Varint(16, 5).str() + std::string("\x0a\x7f", 2), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty input is passed as a null pointer with size 0, so null is checked too.
    const ExtractResult result = ExtractChannelId(c.bytes.empty() ? nullptr : Bytes(c.bytes),
                                                  c.bytes.size());
    EXPECT_EQ(result.stream, c.stream);
    ASSERT_EQ(result.pieces.size(), 1u);
    ASSERT_EQ(result.sizes.size(), 1u);
    EXPECT_EQ(result.sizes[0], c.bytes.size());
    if (!c.bytes.empty()) {
      // Compares pointers, not contents: the piece must point into the caller's buffer.
      EXPECT_EQ(result.pieces[0], Bytes(c.bytes));
    }
    EXPECT_TRUE(result.Valid());
  }
}

TEST(InsertPassThroughTest, WritesTheMessageAsOnePieceAndIgnoresTheStream) {
  const std::string message = "hello";
  const InsertResult result = InsertPassThrough(Bytes(message), message.size(), 17);
  EXPECT_TRUE(result.storage.empty());
  ASSERT_EQ(result.pieces.size(), 1u);
  EXPECT_EQ(result.pieces[0], Bytes(message));
  EXPECT_EQ(result.sizes[0], 5u);

  const InsertResult empty = InsertPassThrough(nullptr, 0, 0);
  ASSERT_EQ(empty.sizes.size(), 1u);
  EXPECT_EQ(empty.sizes[0], 0u);
}

TEST(InsertResultTest, TwoPiecesWithOneSizeAreInvalid) {
  InsertResult result;
  const std::uint8_t byte = 1;
  result.pieces = {&byte, &byte};
  result.sizes = {1};
  EXPECT_FALSE(result.Valid());
}

TEST(FramingFunctionTest, PlainFunctionsFitTheTransportsFunctionObjects) {
  InsertFunction insert(&InsertPassThrough);
  ExtractFunction extract(&ExtractChannelId);
  const std::string message = WireBytes().Varint(16, 4).str();
  EXPECT_EQ(insert(Bytes(message), message.size(), 0).sizes[0], message.size());
  EXPECT_EQ(extract(Bytes(message), message.size()).stream, 4);
}

}  // namespace
}  // namespace shunt::transport
