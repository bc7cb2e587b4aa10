/*
 * Checks the bit-packed writer and reader, the plain varint helpers and the big-endian byte reader
 * against exact bytes. The table tests write a prefix of single bits to set a starting bit offset,
 * then one field, and compare every touched byte, the cursor and the error flag; the read table
 * mirrors this by skipping bits first. Further tests show that a field that does not fit writes or
 * consumes nothing, and that a raised error flag persists, with later reads yielding zero. A
 * seeded random round trip and a comparison with protobuf's varint bytes, produced by a Python
 * helper, cover values the tables do not.
 */
#include "foundation/bit_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/hex.h"
#include "support/python_peer.h"

namespace {

using ByteVector = std::vector<unsigned char>;

// All 64 bits set; as an aligned varint this needs ten groups, nine of 7 bits and a last one
// holding the single top bit, 0x01.
constexpr std::uint64_t kMax64 = ~std::uint64_t{0};

// Writes one bit per character, '1' as true and anything else as false, so the field written next
// starts at a chosen bit offset.
void WritePrefix(BitWriter& writer, const std::string& bits) {
  for (char c : bits) writer.WriteBool(c == '1');
}
// Steps the reader one bit at a time; callers check error() afterwards, since a bool read on
// exhausted data raises the flag.
void SkipBits(BitReader& reader, unsigned bits) {
  for (unsigned i = 0; i < bits; ++i) reader.ReadBool();
}

// One writer scenario, where the prefix lets the same field be tested both at a byte boundary and
// mid-byte.
struct WriteCase {
  const char* name;
  std::string prefix;  // bits written first, one WriteBool each
  std::function<void(BitWriter&)> write;
  ByteVector want;  // every byte touched
  // Set when the write must raise the flag; the expected bytes and count are still checked in that
  // case.
  bool want_error = false;
};

TEST(BitWriter, WritesEveryFieldBitForBit) {
  const unsigned char text[] = {7};
  // Bits go most significant first: after prefix 1, WriteUint3(5) adds 101, giving 1101 0000,
  // 0xD0. A varint starting mid-byte puts a continuation bit and the low value bits in the rest of
  // that byte, then aligned 7-bit groups: after 1010, 9 becomes 1 then 001, giving 0xA9, then 0x01
  // for 9 >> 3. Refused values still take their width as zero bits, as the four zero bytes of the
  // 2^30 row show.
  const WriteCase cases[] = {
      {"bool at position 0 clears the rest of the byte", "",
       [](BitWriter& w) { w.WriteBool(true); }, {0x80}},
      {"bool at position 3 keeps the high bits", "111",
       [](BitWriter& w) { w.WriteBool(true); }, {0xF0}},
      {"3-bit field", "1", [](BitWriter& w) { w.WriteUint3(5); }, {0xD0}},
      {"4-bit field", "", [](BitWriter& w) { w.WriteUint4(0xA); }, {0xA0}},
      {"7-bit field", "1", [](BitWriter& w) { w.WriteUint7(0x55); }, {0xD5}},
      {"15-bit field at position 0", "", [](BitWriter& w) { w.WriteUint15(0x1234); }, {0x24, 0x68}},
      {"15-bit field straddles three bytes", "101",
       [](BitWriter& w) { w.WriteUint15(0x7FFF); }, {0xBF, 0xFF, 0xC0}},
      {"30-bit field", "1", [](BitWriter& w) { w.WriteUint30(0x3FFFFFFF); },
       {0xFF, 0xFF, 0xFF, 0xFE}},
      {"30-bit field refuses 2^30", "", [](BitWriter& w) { w.WriteUint30(1u << 30); },
       {0x00, 0x00, 0x00, 0x00}, true},
      {"3-bit field refuses 8", "", [](BitWriter& w) { w.WriteUint3(8); }, {0x00}, true},
      {"4-bit field refuses 16", "", [](BitWriter& w) { w.WriteUint4(16); }, {0x00}, true},
      {"7-bit field refuses 128", "", [](BitWriter& w) { w.WriteUint7(128); }, {0x00}, true},
      {"15-bit field refuses 2^15", "", [](BitWriter& w) { w.WriteUint15(1u << 15); },
       {0x00, 0x00}, true},
      {"varint 300 aligned", "", [](BitWriter& w) { w.WriteVarint32(300); }, {0xAC, 0x02}},
      {"varint 0 aligned is one zero byte", "", [](BitWriter& w) { w.WriteVarint32(0); }, {0x00}},
      {"varint 5 fits the rest of a byte", "1010", [](BitWriter& w) { w.WriteVarint32(5); },
       {0xA5}},
      {"varint 9 continues into the next byte", "1010",
       [](BitWriter& w) { w.WriteVarint32(9); }, {0xA9, 0x01}},
      {"chunk index 63 after the last-chunk bit", "1",
       [](BitWriter& w) { w.WriteVarint64(63); }, {0xBF}},
      {"chunk index 64", "0", [](BitWriter& w) { w.WriteVarint64(64); }, {0x40, 0x01}},
      {"chunk index 200", "0", [](BitWriter& w) { w.WriteVarint64(200); }, {0x48, 0x03}},
      {"varint 0 at position 7 is a clear continuation bit", "0000000",
       [](BitWriter& w) { w.WriteVarint32(0); }, {0x00}},
      {"varint 1 at position 7 is all groups", "1111111",
       [](BitWriter& w) { w.WriteVarint32(1); }, {0xFF, 0x01}},
      {"largest 32-bit varint", "", [](BitWriter& w) { w.WriteVarint32(0xFFFFFFFF); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"largest 64-bit varint", "", [](BitWriter& w) { w.WriteVarint64(kMax64); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"largest 64-bit varint at position 1", "1", [](BitWriter& w) { w.WriteVarint64(kMax64); },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}},
      {"uint16 aligns first", "10101", [](BitWriter& w) { w.WriteUint16(0xBEEF); },
       {0xA8, 0xBE, 0xEF}},
      {"uint8 aligns first", "1", [](BitWriter& w) { w.WriteUint8(0x7E); }, {0x80, 0x7E}},
      {"uint64 is big-endian", "",
       [](BitWriter& w) { w.WriteUint64(0x0102030405060708); },
       {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {"a skipped gap is left as it was", "",
       [](BitWriter& w) {
         // SkipBytes reserves two whole bytes without writing them, so the 0xFF fill shows through
         // ahead of the 9.
         ASSERT_NE(w.SkipBytes(2), nullptr);
         w.WriteUint8(9);
       },
       {0xFF, 0xFF, 0x09}},
      {"graceful shutdown frame with an empty text", "",
       [](BitWriter& w) {
         // Four zero bits, a clear bool and 2 in three bits make the one byte 0x02; the zero byte
         // follows and the empty trailing block adds nothing.
         w.WriteUint4(0);
         w.WriteBool(false);
         w.WriteUint3(2);
         w.WriteUint8(0);
         w.WriteTrailingBytes({});
       },
       {0x02, 0x00}},
      {"a write after the trailing block sets the error flag", "",
       [&](BitWriter& w) {
         // The bool after the trailing bytes still lands as 0x80 in the next byte, but the writer
         // raises its flag.
         w.WriteTrailingBytes(text);
         w.WriteBool(true);
       },
       {0x07, 0x80}, true},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0xFF fill exposes bytes the writer leaves alone and lets the last check catch a write
    // one byte past the field.
    ByteVector out(16, 0xFF);
    BitWriter writer(out.data(), out.size());
    WritePrefix(writer, c.prefix);
    c.write(writer);
    EXPECT_EQ(writer.error(), c.want_error);
    // BytesUsed counts a partly filled byte, so a lone 3-bit field reports one byte.
    ASSERT_EQ(writer.BytesUsed(), c.want.size());
    EXPECT_EQ(ByteVector(out.begin(), out.begin() + c.want.size()), c.want);
    EXPECT_EQ(out[c.want.size()], 0xFF) << "wrote past the field";
  }
}

TEST(BitWriter, VarintsLeaveTheWriterAligned) {
  ByteVector out(4);
  BitWriter writer(out.data(), out.size());
  writer.WriteBool(true);
  writer.WriteVarint32(3);
  // A varint fills out its last byte: after one bool, 3 fits in six data bits behind a clear
  // continuation bit, so the cursor ends at byte 1, bit 0.
  EXPECT_EQ(writer.bit_position(), 0u);
  EXPECT_EQ(writer.byte_index(), 1u);
}

TEST(BitWriter, WritesBeyondTheRangeSetTheErrorFlagAndWriteNothing) {
  const unsigned char three[] = {1, 2, 3};
  const std::function<void(BitWriter&)> writes[] = {
      [](BitWriter& w) { w.WriteUint15(1); },         // needs a third byte at position 3
      [](BitWriter& w) { w.WriteVarint32(1u << 14); },  // needs three bytes
      [](BitWriter& w) { w.WriteUint16(1); },          // aligns to byte 1, one byte left
      [&](BitWriter& w) { w.WriteBytes(three); },
      [](BitWriter& w) { EXPECT_EQ(w.SkipBytes(2), nullptr); },
  };
  for (const auto& write : writes) {
    ByteVector out(2, 0xEE);
    BitWriter writer(out.data(), out.size());
    WritePrefix(writer, "111");
    write(writer);
    EXPECT_TRUE(writer.error());
    // Byte 0 holds only the 111 prefix and byte 1 keeps its fill, so a field that does not fit
    // writes none of its bits, not even those that had room.
    EXPECT_EQ(out, (ByteVector{0xE0, 0xEE}));
  }
}

TEST(BitWriter, ErrorFlagIsSticky) {
  ByteVector out(8);
  BitWriter writer(out.data(), out.size());
  writer.WriteUint30(1u << 30);
  ASSERT_TRUE(writer.error());
  // Both values are in range, so the flag can still be set afterwards only because nothing clears
  // it.
  writer.WriteUint30(1);
  writer.WriteVarint32(1);
  EXPECT_TRUE(writer.error());
}

struct ReadCase {
  const char* name;
  ByteVector bytes;
  unsigned skip_bits;  // bits read with ReadBool first
  std::function<std::uint64_t(BitReader&)> read;
  std::uint64_t want;
  bool want_error;
  std::size_t want_byte;  // position afterwards
  unsigned want_bit;
};

TEST(BitReader, ReadsEveryFieldBitForBit) {
  auto varint32 = [](BitReader& r) -> std::uint64_t { return r.ReadVarint32(); };
  auto varint64 = [](BitReader& r) -> std::uint64_t { return r.ReadVarint64(); };
  // Failed reads return 0 and leave the cursor where the field began, as the cut-short rows show.
  // A 32-bit varint takes at most five groups and a 64-bit one ten, whatever the last continuation
  // bit says; with one bit skipped, the partial first group is followed by five full bytes, ending
  // at byte 6. ReadLowBits returns the unread rest of the current byte: after three bits of 0xE5,
  // that is 00101, or 5.
  const ReadCase cases[] = {
      {"largest 32-bit varint", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0, varint32, 0xFFFFFFFF, false, 5, 0},
      {"a 32-bit varint stops after five bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, varint32,
       0xFFFFFFFF, false, 5, 0},
      {"a 32-bit varint after an unaligned group still takes five bytes",
       {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1, varint32, 0xFFFFFFFF, false, 6, 0},
      {"a two-byte 64-bit varint ending the input", {0xAC, 0x02}, 0, varint64, 300, false, 2, 0},
      {"a two-byte 64-bit varint of zero", {0x80, 0x00, 0x05}, 0, varint64, 0, false, 2, 0},
      {"largest 64-bit varint",
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0, varint64, kMax64, false, 10, 0},
      {"a 64-bit varint stops after ten bytes", ByteVector(11, 0xFF), 0, varint64, kMax64, false, 10, 0},
      {"varint cut short", {0x80}, 0, varint32, 0, true, 0, 0},
      {"varint on no data", {}, 0, varint32, 0, true, 0, 0},
      {"varint in the rest of a byte", {0xA5}, 4, varint32, 5, false, 1, 0},
      {"varint continuing into the next byte", {0xA9, 0x01}, 4, varint32, 9, false, 2, 0},
      {"chunk index 63", {0x3F}, 1, varint64, 63, false, 1, 0},
      {"chunk index 64", {0x40, 0x01}, 1, varint64, 64, false, 2, 0},
      {"chunk index 200", {0x48, 0x03}, 1, varint64, 200, false, 2, 0},
      {"unaligned varint cut short", {0x40}, 1, varint64, 0, true, 0, 1},
      {"bool at the end of the data", {}, 0, [](BitReader& r) -> std::uint64_t { return r.ReadBool(); },
       0, true, 0, 0},
      {"3-bit field", {0xD0}, 1, [](BitReader& r) -> std::uint64_t { return r.ReadUint3(); }, 5, false, 0, 4},
      {"4-bit field", {0xA0}, 0, [](BitReader& r) -> std::uint64_t { return r.ReadUint4(); }, 10, false, 0, 4},
      {"7-bit field", {0xD5}, 1, [](BitReader& r) -> std::uint64_t { return r.ReadUint7(); }, 0x55, false, 1, 0},
      {"15-bit field", {0x5A, 0xBC}, 1, [](BitReader& r) -> std::uint64_t { return r.ReadUint15(); },
       0x5ABC, false, 2, 0},
      {"15-bit field needing a third byte", {0x5A, 0xBC}, 2,
       [](BitReader& r) -> std::uint64_t { return r.ReadUint15(); }, 0, true, 0, 2},
      {"30-bit field", {0xFF, 0xFF, 0xFF, 0xFE}, 1,
       [](BitReader& r) -> std::uint64_t { return r.ReadUint30(); }, 0x3FFFFFFF, false, 3, 7},
      {"30-bit field cut short", {0xFF, 0xFF, 0xFF}, 1,
       [](BitReader& r) -> std::uint64_t { return r.ReadUint30(); }, 0, true, 0, 1},
      {"low bits of a byte", {0xE5}, 3, [](BitReader& r) -> std::uint64_t { return r.ReadLowBits(); },
       0x05, false, 1, 0},
      {"low bits at the end", {0xE5}, 8, [](BitReader& r) -> std::uint64_t { return r.ReadLowBits(); },
       0, true, 1, 0},
      {"uint16 skips the rest of the byte", {0xFF, 0x12, 0x34}, 5,
       [](BitReader& r) -> std::uint64_t { return r.ReadUint16(); }, 0x1234, false, 3, 0},
      {"uint16 cut short", {0x12}, 0, [](BitReader& r) -> std::uint64_t { return r.ReadUint16(); },
       0, true, 0, 0},
      {"uint8 aligns first", {0x80, 0x7E}, 1, [](BitReader& r) -> std::uint64_t { return r.ReadUint8(); },
       0x7E, false, 2, 0},
      {"uint64 is big-endian", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, 0,
       [](BitReader& r) -> std::uint64_t { return r.ReadUint64(); }, 0x0102030405060708, false, 8, 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader gets exactly the case's bytes, so a field reaching past them must fail.
    BitReader reader(c.bytes.data(), c.bytes.size());
    SkipBits(reader, c.skip_bits);
    // Guards the setup: the skipped bits must fit before the field under test is read.
    ASSERT_FALSE(reader.error());
    EXPECT_EQ(c.read(reader), c.want);
    EXPECT_EQ(reader.error(), c.want_error);
    EXPECT_EQ(reader.byte_index(), c.want_byte);
    EXPECT_EQ(reader.bit_position(), c.want_bit);
  }
}

TEST(BitReader, ErrorFlagIsStickyAndLaterReadsYieldZero) {
  const ByteVector bytes = {0x12, 0xFF, 0xFF, 0xFF};
  // Only the first byte is visible, so the two-byte read cannot fit.
  BitReader reader(bytes.data(), 1);
  reader.ReadUint16();
  ASSERT_TRUE(reader.error());
  BitReader wide(bytes.data(), bytes.size());
  // Raising the flag by hand on four readable bytes shows that the later zeros and the unmoved
  // cursor come from the flag, not from running out of data.
  wide.SetError();
  EXPECT_FALSE(wide.ReadBool());
  EXPECT_EQ(wide.ReadUint7(), 0u);
  EXPECT_EQ(wide.ReadVarint32(), 0u);
  EXPECT_EQ(wide.ReadUint16(), 0u);
  EXPECT_TRUE(wide.ReadRemaining().empty());
  EXPECT_EQ(wide.byte_index(), 0u);
  EXPECT_TRUE(wide.error());
}

TEST(BitReader, RemainingBytesStartAtTheNextByteBoundary) {
  const ByteVector bytes = {0xFF, 0x01, 0x02};
  BitReader reader(bytes.data(), bytes.size());
  SkipBits(reader, 3);
  // A byte with any bit read already counts as consumed.
  EXPECT_EQ(reader.BytesConsumed(), 1u);
  // The five unread bits of byte 0 are dropped, and the rest starts at byte 1.
  const auto rest = reader.ReadRemaining();
  EXPECT_EQ(ByteVector(rest.begin(), rest.end()), (ByteVector{0x01, 0x02}));
  EXPECT_EQ(reader.BytesConsumed(), 3u);
  EXPECT_FALSE(reader.error());
}

TEST(BitReader, FlaggedUint15ListStopsWhereTheDataEnds) {
  // Entries: (1, 0x0102), (0, 0x7FFF), then a third that is not there.
  const ByteVector bytes = {0x03, 0x81, 0x02, 0x7F, 0xFF};
  // Starts non-empty, so the results below show that the reader replaces the list's contents
  // rather than appending.
  std::vector<FlaggedUint15> list = {{true, 1}};
  BitReader reader(bytes.data(), bytes.size());
  // The leading 0x03 announces three entries; each entry is two bytes with the flag in the top bit
  // and the value in the low 15, so 0x81 0x02 reads as (true, 0x0102). The missing third raises
  // the flag, but the two entries read are kept.
  reader.ReadFlaggedUint15List(list);
  EXPECT_TRUE(reader.error());
  EXPECT_EQ(list, (std::vector<FlaggedUint15>{{true, 0x0102}, {false, 0x7FFF}}));

  const ByteVector exact = {0x80, 0x02, 0x81, 0x02, 0x7F, 0xFF};  // one bit of padding first
  BitReader aligned(exact.data(), exact.size());
  // After the padding bit the count is taken from the next byte boundary, 0x02, and the two
  // entries end exactly at the end of the data.
  aligned.ReadBool();
  aligned.ReadFlaggedUint15List(list);
  EXPECT_FALSE(aligned.error());
  EXPECT_EQ(list, (std::vector<FlaggedUint15>{{true, 0x0102}, {false, 0x7FFF}}));

  BitReader empty(nullptr, 0);
  // With no data the flag is raised and the list still comes back emptied.
  empty.ReadFlaggedUint15List(list);
  EXPECT_TRUE(empty.error());
  EXPECT_TRUE(list.empty());
}

TEST(Varint, SizesAndPlainEncoding) {
  struct Case {
    std::uint32_t value;
    std::size_t size;
  };
  // Each 7 value bits add a byte: 0x7F is the largest one-byte value and 0x80 the smallest
  // two-byte one, up to 2^28, which needs a fifth byte.
  const Case cases[] = {{0, 1},       {0x7F, 1},     {0x80, 2},         {0x3FFF, 2},
                        {0x4000, 3},  {0x1FFFFF, 3}, {0x200000, 4},     {0xFFFFFFF, 4},
                        {1u << 28, 5}, {0xFFFFFFFF, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(VarintSize32(c.value), c.size);
    unsigned char plain[5] = {};
    ASSERT_EQ(EncodeVarint32(c.value, plain), c.size);
    // The bit-packed varint at a byte boundary is the same byte sequence.
    unsigned char packed[5] = {};
    BitWriter writer(packed, sizeof(packed));
    writer.WriteVarint32(c.value);
    EXPECT_EQ(writer.BytesUsed(), c.size);
    EXPECT_EQ(std::memcmp(plain, packed, c.size), 0);
  }
  unsigned char bytes[5];
  // 300 splits into 7-bit groups, low first: 300 & 0x7F is 0x2C, sent with the continuation bit as
  // 0xAC, then 300 >> 7, which is 2.
  EncodeVarint32(300, bytes);
  EXPECT_EQ(bytes[0], 0xAC);
  EXPECT_EQ(bytes[1], 0x02);
}

// Every field kind at random values and random bit offsets reads back as
// written, and both cursors agree on the bytes used.
TEST(BitCodecRoundTrip, RandomFieldsAtRandomOffsetsReadBackAsWritten) {
  enum Kind { kBool, kU3, kU4, kU7, kU15, kU30, kVarint32, kVarint64, kU8, kU16, kU64, kKinds };
  struct Field {
    Kind kind;
    std::uint64_t value;
  };
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    // Up to seven leading bits, so fields are also written starting mid-byte.
    const unsigned offset = static_cast<unsigned>(rng() % 8);
    std::vector<Field> fields(1 + rng() % 12);
    for (Field& f : fields) {
      f.kind = static_cast<Kind>(rng() % kKinds);
      // Shifting by 0 to 63 bits spreads values over all bit lengths, instead of leaving nearly
      // all of them near 2^64.
      const std::uint64_t random = rng() >> (rng() % 64);  // all magnitudes
      // Masking each value to its field's width keeps it writable, so the writer must finish
      // without error.
      switch (f.kind) {
        case kBool: f.value = random & 1; break;
        case kU3: f.value = random & 0x7; break;
        case kU4: f.value = random & 0xF; break;
        case kU7: f.value = random & 0x7F; break;
        case kU15: f.value = random & 0x7FFF; break;
        case kU30: f.value = random & 0x3FFFFFFF; break;
        case kVarint32: f.value = random & 0xFFFFFFFF; break;
        case kVarint64: f.value = random; break;
        case kU8: f.value = random & 0xFF; break;
        case kU16: f.value = random & 0xFFFF; break;
        case kU64: f.value = random; break;
        case kKinds: break;
      }
    }

    ByteVector out(256);
    BitWriter writer(out.data(), out.size());
    for (unsigned i = 0; i < offset; ++i) writer.WriteBool(i % 2 == 0);
    for (const Field& f : fields) {
      const auto v32 = static_cast<std::uint32_t>(f.value);
      switch (f.kind) {
        case kBool: writer.WriteBool(f.value != 0); break;
        case kU3: writer.WriteUint3(v32); break;
        case kU4: writer.WriteUint4(v32); break;
        case kU7: writer.WriteUint7(v32); break;
        case kU15: writer.WriteUint15(v32); break;
        case kU30: writer.WriteUint30(v32); break;
        case kVarint32: writer.WriteVarint32(v32); break;
        case kVarint64: writer.WriteVarint64(f.value); break;
        case kU8: writer.WriteUint8(static_cast<std::uint8_t>(f.value)); break;
        case kU16: writer.WriteUint16(static_cast<std::uint16_t>(f.value)); break;
        case kU64: writer.WriteUint64(f.value); break;
        case kKinds: break;
      }
    }
    ASSERT_FALSE(writer.error());

    // The reader sees exactly the bytes used, so a field read past them fails.
    BitReader reader(out.data(), writer.BytesUsed());
    // The prefix is read back first, so the fields start at the same bit offset they were written
    // at.
    for (unsigned i = 0; i < offset; ++i) ASSERT_EQ(reader.ReadBool(), i % 2 == 0);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const Field& f = fields[i];
      std::uint64_t got = 0;
      switch (f.kind) {
        case kBool: got = reader.ReadBool(); break;
        case kU3: got = reader.ReadUint3(); break;
        case kU4: got = reader.ReadUint4(); break;
        case kU7: got = reader.ReadUint7(); break;
        case kU15: got = reader.ReadUint15(); break;
        case kU30: got = reader.ReadUint30(); break;
        case kVarint32: got = reader.ReadVarint32(); break;
        case kVarint64: got = reader.ReadVarint64(); break;
        case kU8: got = reader.ReadUint8(); break;
        case kU16: got = reader.ReadUint16(); break;
        case kU64: got = reader.ReadUint64(); break;
        case kKinds: break;
      }
      ASSERT_EQ(got, f.value) << "round " << round << " field " << i << " kind " << f.kind
                              << " offset " << offset;
    }
    ASSERT_FALSE(reader.error());
    // A trailing partial byte counts for both cursors, so the totals match only if the reader used
    // the same bits as the writer.
    EXPECT_EQ(reader.BytesConsumed(), writer.BytesUsed());
  }
}

// Aligned varints are protobuf's varints: compare with python3-protobuf.
TEST(Varint, MatchesProtobufEncoding) {
  // Skips rather than fails when the Python module is not installed.
  if (!PythonHasModule("google.protobuf")) GTEST_SKIP() << "python3-protobuf not available";
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> values = {1, 127, 128, 300, 0xFFFFFFFF, kMax64};
  // The shift is applied before the bit-or, so the low bit is always set; zero is kept out because
  // proto3 omits a zero field from the serialized bytes, leaving no tag to strip.
  for (int i = 0; i < 200; ++i) values.push_back(rng() >> (rng() % 64) | 1);  // non-zero

  std::ostringstream input;
  for (std::uint64_t v : values) input << v << '\n';
  // UInt64Value serializes as the tag byte 0x08 followed by the varint.
  const std::string script = R"(
import sys
from google.protobuf import wrappers_pb2
for line in sys.stdin:
    print(wrappers_pb2.UInt64Value(value=int(line)).SerializeToString()[1:].hex())
)";
  // The script prints one hex line per input value, in order, so the loop below pairs lines with
  // values by position.
  const PythonResult result = RunPython(script, input.str());
  ASSERT_EQ(result.exit_code, 0);

  std::istringstream lines(result.output);
  for (std::uint64_t v : values) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want));
    unsigned char out[10];
    BitWriter writer(out, sizeof(out));
    writer.WriteVarint64(v);
    ASSERT_FALSE(writer.error());
    // A 64-bit varint written at a byte boundary must match protobuf's bytes exactly and must read
    // back to the same value.
    EXPECT_EQ(test_support::Hex(out, writer.BytesUsed(), ""), want) << v;
    BitReader reader(out, writer.BytesUsed());
    EXPECT_EQ(reader.ReadVarint64(), v);
    // Where the value fits in 32 bits, the plain encoder must produce the same length.
    if (v <= 0xFFFFFFFF) {
      unsigned char plain[5];
      EXPECT_EQ(EncodeVarint32(static_cast<std::uint32_t>(v), plain), writer.BytesUsed());
    }
  }
}

TEST(BigEndianReader, ReadsWhileBytesRemainThenFails) {
  const ByteVector bytes = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  BigEndianReader reader(bytes.data(), bytes.size());
  // Reads are big-endian and need no alignment to their size: the uint16 at offset 5 reads 0xBC
  // 0xDE.
  EXPECT_EQ(reader.ReadUint32(), 0x12345678u);
  EXPECT_EQ(reader.ReadUint8(), 0x9Au);
  EXPECT_EQ(reader.ReadUint16(), 0xBCDEu);
  EXPECT_FALSE(reader.failed());
  EXPECT_EQ(reader.Remaining().size(), 1u);

  // A read that does not fit returns 0, sets the failed flag and consumes nothing, so the position
  // stays at 7.
  EXPECT_EQ(reader.ReadUint16(), 0u);  // one byte left
  EXPECT_TRUE(reader.failed());
  EXPECT_EQ(reader.position(), 7u);
  EXPECT_EQ(reader.ReadUint8(), 0u);  // sticky

  BigEndianReader skipping(bytes.data(), bytes.size());
  // Skip moves the cursor without reading; skipping past the end fails just as a read would.
  skipping.Skip(6);
  EXPECT_EQ(skipping.ReadUint16(), 0xDEF0u);
  skipping.Skip(1);
  EXPECT_TRUE(skipping.failed());
}

}  // namespace
