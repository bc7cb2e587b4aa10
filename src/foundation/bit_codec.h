#pragma once
// Bit-level and big-endian cursors over caller-owned bytes, and LEB128 varints.
//
// `BitWriter` and `BitReader` pack fields most significant bit first: bit
// position b (0..7) counts the bits already used in the current byte, so the
// next bit is bit (7 − b) of it, and a field may straddle bytes. A varint at a
// byte boundary is plain LEB128 (7-bit groups, least significant first, 0x80
// on every byte but the last); at bit position b it first fills the rest of
// the current byte with a continuation bit and the value's low 7 − b bits.
//
// Neither cursor allocates or owns its bytes. Failures are recorded in a
// sticky error flag that codecs test once after a whole record:
// - the writer sets it for a write that does not fit the range it was given
//   (and then writes nothing), for a value that does not fit its field width
//   (the low bits are written), and for any write after the trailing byte
//   block that closes a record;
// - the reader sets it whenever a field needs more bytes than remain; once set,
//   every read yields 0 (or nothing) and the position stays where it was.
// A cursor is used by one thread at a time.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// Writes `value` as LEB128 into `destination`, which must have room for 5
// bytes, and returns the number of bytes written (1..5). Checks no bounds.
inline std::size_t EncodeVarint32(std::uint32_t value, unsigned char* destination) noexcept {
  std::size_t count = 0;
  while (value >= 0x80) {
    destination[count++] = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  destination[count++] = static_cast<unsigned char>(value);
  return count;
}

// The length of EncodeVarint32(value): 1 below 0x80, 2 below 0x4000, 3 below
// 0x200000, 4 up to 0xFFFFFFF, else 5.
constexpr std::size_t VarintSize32(std::uint32_t value) noexcept {
  return (static_cast<std::size_t>(std::bit_width(value | 1u)) + 6) / 7;
}

// Writes fields into the byte range [data, data + size).
class BitWriter {
 public:
  BitWriter(unsigned char* data, std::size_t size) noexcept : data_(data), size_(size) {}
  explicit BitWriter(std::span<unsigned char> out) noexcept : BitWriter(out.data(), out.size()) {}

  // One bit: 1 for true. Keeps the b high bits of the current byte and clears
  // the bits below the written one.
  void WriteBool(bool value) noexcept { WriteBits<1>(value ? 1u : 0u); }

  // The low Width bits of `value`, most significant first. The first byte
  // keeps its used high bits; the last byte touched is written whole with the
  // bits after the field cleared. A value above 2^Width − 1 sets the error
  // flag.
  template <unsigned Width>
  void WriteBits(std::uint32_t value) noexcept {
    static_assert(Width >= 1 && Width <= 32);
    CheckOpen();
    if constexpr (Width < 32) {
      if (value >> Width != 0) error_ = true;
    }
    const unsigned total = bit_ + Width;
    const std::size_t bytes = (total + 7) / 8;
    if (size_ - byte_ < bytes) [[unlikely]] {
      error_ = true;
      return;
    }
    std::uint64_t field = bit_ != 0 ? data_[byte_] >> (8 - bit_) : 0;
    field = (field << Width) | (value & LowMask(Width));
    field <<= bytes * 8 - total;
    for (std::size_t i = 0; i < bytes; ++i) {
      data_[byte_ + i] = static_cast<unsigned char>(field >> (8 * (bytes - 1 - i)));
    }
    byte_ += total / 8;
    bit_ = total % 8;
  }
  void WriteUint3(std::uint32_t value) noexcept { WriteBits<3>(value); }
  void WriteUint4(std::uint32_t value) noexcept { WriteBits<4>(value); }
  void WriteUint7(std::uint32_t value) noexcept { WriteBits<7>(value); }
  void WriteUint15(std::uint32_t value) noexcept { WriteBits<15>(value); }
  void WriteUint30(std::uint32_t value) noexcept { WriteBits<30>(value); }

  // Bit-packed varints; the writer is byte-aligned afterwards.
  void WriteVarint32(std::uint32_t value) noexcept { WriteVarint(value); }
  void WriteVarint64(std::uint64_t value) noexcept { WriteVarint(value); }

  // Sets the low 8 − b bits of *byte to v and keeps its b high bits (b 1..7).
  static void WriteLowBits(unsigned char* byte, unsigned b, unsigned v) noexcept {
    const unsigned low = 0xFFu >> b;
    *byte = static_cast<unsigned char>((*byte & ~low) | (v & low));
  }

  // Moves to the next byte boundary; the rest of a partial byte stays as
  // written (cleared by the last field).
  void Align() noexcept {
    if (bit_ != 0) {
      bit_ = 0;
      ++byte_;
    }
  }

  // Whole-byte writes: each aligns first.
  void WriteUint8(std::uint8_t value) noexcept { WriteBigEndian(value, 1); }
  void WriteUint16(std::uint16_t value) noexcept { WriteBigEndian(value, 2); }
  void WriteUint64(std::uint64_t value) noexcept { WriteBigEndian(value, 8); }
  void WriteBytes(std::span<const unsigned char> bytes) noexcept {
    if (unsigned char* target = SkipBytes(bytes.size()); target != nullptr && !bytes.empty()) {
      std::memcpy(target, bytes.data(), bytes.size());
    }
  }
  // Leaves a gap of n bytes for a later step to fill in and returns its first
  // byte, or null (error flag set) when the gap does not fit.
  unsigned char* SkipBytes(std::size_t n) noexcept {
    CheckOpen();
    Align();
    if (size_ - byte_ < n) [[unlikely]] {
      error_ = true;
      return nullptr;
    }
    unsigned char* gap = data_ + byte_;
    byte_ += n;
    return gap;
  }
  // The block that runs to the end of a record: written aligned, and closes
  // the writer, so that any later write sets the error flag.
  void WriteTrailingBytes(std::span<const unsigned char> bytes) noexcept {
    WriteBytes(bytes);
    closed_ = true;
  }

  void SetError() noexcept { error_ = true; }
  bool error() const noexcept { return error_; }
  bool closed() const noexcept { return closed_; }
  std::size_t byte_index() const noexcept { return byte_; }
  unsigned bit_position() const noexcept { return bit_; }
  // Bytes touched so far: whole bytes plus a partly used one.
  std::size_t BytesUsed() const noexcept { return byte_ + (bit_ != 0 ? 1 : 0); }

 private:
  static constexpr std::uint64_t LowMask(unsigned bits) noexcept {
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  }

  void CheckOpen() noexcept {
    if (closed_) [[unlikely]] error_ = true;
  }

  void WriteBigEndian(std::uint64_t value, std::size_t bytes) noexcept {
    unsigned char* target = SkipBytes(bytes);
    if (target == nullptr) return;
    for (std::size_t i = 0; i < bytes; ++i) {
      target[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
    }
  }

  template <class U>
  void WriteVarint(U value) noexcept {
    CheckOpen();
    // At bit position b the first group is the rest of the current byte:
    // a continuation bit and the value's low r − 1 bits (r = 8 − b).
    const unsigned low_bits = bit_ != 0 ? 8 - bit_ - 1 : 0;
    const U rest = value >> low_bits;
    const bool more = bit_ == 0 || rest != 0;
    const std::size_t groups = more ? (std::bit_width(rest | 1u) + 6) / 7 : 0;
    if (size_ - byte_ < (bit_ != 0 ? 1 : 0) + groups) [[unlikely]] {
      error_ = true;
      return;
    }
    if (bit_ != 0) {
      const auto first = static_cast<unsigned>(value & LowMask(low_bits));
      WriteLowBits(data_ + byte_, bit_, (more ? 1u << low_bits : 0u) | first);
      Align();
    }
    if (!more) return;
    U v = rest;
    for (std::size_t i = 1; i < groups; ++i) {
      data_[byte_++] = static_cast<unsigned char>(v | 0x80);
      v >>= 7;
    }
    data_[byte_++] = static_cast<unsigned char>(v);
  }

  unsigned char* data_;
  std::size_t size_;
  std::size_t byte_ = 0;
  unsigned bit_ = 0;
  bool closed_ = false;
  bool error_ = false;
};

// One entry of a flagged 15-bit list: a flag bit and a 15-bit value.
struct FlaggedUint15 {
  bool flag = false;
  std::uint16_t value = 0;
  friend bool operator==(const FlaggedUint15&, const FlaggedUint15&) = default;
};

// Reads fields from the byte range [data, data + size); the mirror of
// BitWriter. Never reads past the range.
class BitReader {
 public:
  BitReader(const unsigned char* data, std::size_t size) noexcept : data_(data), size_(size) {}
  explicit BitReader(std::span<const unsigned char> in) noexcept
      : BitReader(in.data(), in.size()) {}

  bool ReadBool() noexcept { return ReadBits<1>() != 0; }

  template <unsigned Width>
  std::uint32_t ReadBits() noexcept {
    static_assert(Width >= 1 && Width <= 32);
    const unsigned total = bit_ + Width;
    const std::size_t bytes = (total + 7) / 8;
    if (error_ || size_ - byte_ < bytes) [[unlikely]] return Fail();
    std::uint64_t field = 0;
    for (std::size_t i = 0; i < bytes; ++i) field = (field << 8) | data_[byte_ + i];
    field >>= bytes * 8 - total;
    byte_ += total / 8;
    bit_ = total % 8;
    return static_cast<std::uint32_t>(field & ((std::uint64_t{1} << Width) - 1));
  }
  std::uint32_t ReadUint3() noexcept { return ReadBits<3>(); }
  std::uint32_t ReadUint4() noexcept { return ReadBits<4>(); }
  std::uint32_t ReadUint7() noexcept { return ReadBits<7>(); }
  std::uint32_t ReadUint15() noexcept { return ReadBits<15>(); }
  std::uint32_t ReadUint30() noexcept { return ReadBits<30>(); }

  // The remaining 8 − b bits of the current byte; aligns.
  std::uint32_t ReadLowBits() noexcept {
    if (error_ || byte_ >= size_) [[unlikely]] return Fail();
    const unsigned value = data_[byte_] & (0xFFu >> bit_);
    bit_ = 0;
    ++byte_;
    return value;
  }

  // Bit-packed varints. The 32-bit form takes at most 5 whole bytes after the
  // first group, the 64-bit form at most 10; the last permitted byte ends the
  // value whatever its top bit, and value bits beyond the width are dropped.
  std::uint32_t ReadVarint32() noexcept {
    if (bit_ == 0 && !error_ && byte_ < size_ && data_[byte_] < 0x80) return data_[byte_++];
    return static_cast<std::uint32_t>(ReadVarintSlow(32, 5));
  }
  std::uint64_t ReadVarint64() noexcept {
    if (bit_ == 0 && !error_ && byte_ < size_ && data_[byte_] < 0x80) return data_[byte_++];
    // Two aligned bytes (values below 2^14, such as message lengths).
    if (bit_ == 0 && !error_ && size_ - byte_ >= 2 && data_[byte_ + 1] < 0x80) {
      const std::uint64_t value = (data_[byte_] & 0x7Fu) | std::uint64_t{data_[byte_ + 1]} << 7;
      byte_ += 2;
      return value;
    }
    return ReadVarintSlow(64, 10);
  }

  // Skips the rest of a partly read byte.
  void Align() noexcept {
    if (bit_ != 0) {
      bit_ = 0;
      ++byte_;
    }
  }

  // Whole-byte reads, big-endian: each aligns first.
  std::uint8_t ReadUint8() noexcept { return static_cast<std::uint8_t>(ReadBigEndian(1)); }
  std::uint16_t ReadUint16() noexcept { return static_cast<std::uint16_t>(ReadBigEndian(2)); }
  std::uint64_t ReadUint64() noexcept { return ReadBigEndian(8); }
  // Everything after the next byte boundary.
  std::span<const unsigned char> ReadRemaining() noexcept {
    if (error_) return {};
    Align();
    std::span<const unsigned char> rest(data_ + byte_, size_ - byte_);
    byte_ = size_;
    return rest;
  }

  // A count byte (after aligning) and that many entries of a flag bit and a
  // 15-bit value, appended to `list` after clearing it. Stops at the first
  // entry that does not fit, with the error flag set; that entry is not added.
  template <class List>
  void ReadFlaggedUint15List(List& list) {
    if (error_) return;
    Align();
    list.clear();
    if (byte_ >= size_) {
      error_ = true;
      return;
    }
    const unsigned count = data_[byte_++];
    for (unsigned i = 0; i < count; ++i) {
      FlaggedUint15 entry;
      entry.flag = ReadBool();
      entry.value = static_cast<std::uint16_t>(ReadUint15());
      if (error_) return;
      list.push_back(entry);
    }
  }

  void SetError() noexcept { error_ = true; }
  bool error() const noexcept { return error_; }
  std::size_t byte_index() const noexcept { return byte_; }
  unsigned bit_position() const noexcept { return bit_; }
  std::size_t size() const noexcept { return size_; }
  // Bytes consumed so far: whole bytes plus a partly read one.
  std::size_t BytesConsumed() const noexcept { return byte_ + (bit_ != 0 ? 1 : 0); }

 private:
  std::uint32_t Fail() noexcept {
    error_ = true;
    return 0;
  }

  std::uint64_t ReadBigEndian(std::size_t bytes) noexcept {
    if (error_) return 0;
    Align();
    if (size_ - byte_ < bytes) [[unlikely]] return Fail();
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | data_[byte_ + i];
    byte_ += bytes;
    return value;
  }

  // Unaligned starts, multi-byte values and errors.
  std::uint64_t ReadVarintSlow(unsigned width, unsigned max_bytes) noexcept;

  const unsigned char* data_;
  std::size_t size_;
  std::size_t byte_ = 0;
  unsigned bit_ = 0;
  bool error_ = false;
};

// Reads big-endian integers from [data, data + size). A read that needs more
// bytes than remain sets the failed flag and yields 0; the flag is sticky and
// later reads yield 0 too. Used by one thread at a time.
class BigEndianReader {
 public:
  BigEndianReader(const unsigned char* data, std::size_t size) noexcept
      : data_(data), end_(data + size), position_(data) {}
  explicit BigEndianReader(std::span<const unsigned char> in) noexcept
      : BigEndianReader(in.data(), in.size()) {}

  std::uint8_t ReadUint8() noexcept { return static_cast<std::uint8_t>(Read(1)); }
  std::uint16_t ReadUint16() noexcept { return static_cast<std::uint16_t>(Read(2)); }
  std::uint32_t ReadUint32() noexcept { return static_cast<std::uint32_t>(Read(4)); }
  // Steps over n bytes; fails like a read when fewer remain.
  void Skip(std::size_t n) noexcept {
    if (failed_ || Remaining().size() < n) {
      failed_ = true;
      return;
    }
    position_ += n;
  }

  std::span<const unsigned char> Remaining() const noexcept {
    return {position_, static_cast<std::size_t>(end_ - position_)};
  }
  std::size_t position() const noexcept { return static_cast<std::size_t>(position_ - data_); }
  bool failed() const noexcept { return failed_; }

 private:
  std::uint64_t Read(std::size_t bytes) noexcept {
    if (failed_ || static_cast<std::size_t>(end_ - position_) < bytes) [[unlikely]] {
      failed_ = true;
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | position_[i];
    position_ += bytes;
    return value;
  }

  const unsigned char* data_;
  const unsigned char* end_;
  const unsigned char* position_;
  bool failed_ = false;
};
