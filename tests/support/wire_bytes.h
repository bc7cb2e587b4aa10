#pragma once
// Hand-made protobuf encodings for tests: fields appended in call order, so
// a test can write what no accessor would (a named field with the wrong wire
// type, repeated occurrences, malformed bytes).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

class WireBytes {
 public:
  WireBytes& Varint(std::uint32_t field, std::uint64_t value) {
    Tag(field, 0);
    Raw(value);
    return *this;
  }
  WireBytes& Fixed64(std::uint32_t field, std::uint64_t value) {
    Tag(field, 1);
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }
  WireBytes& Fixed32(std::uint32_t field, std::uint32_t value) {
    Tag(field, 5);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
    return *this;
  }
  WireBytes& Bytes(std::uint32_t field, const std::string& value) {
    Tag(field, 2);
    Raw(value.size());
    bytes_ += value;
    return *this;
  }
  WireBytes& Message(std::uint32_t field, const WireBytes& nested) {
    return Bytes(field, nested.str());
  }

  const std::string& str() const { return bytes_; }

 private:
  void Tag(std::uint32_t field, std::uint32_t wire_type) { Raw((field << 3) | wire_type); }
  void Raw(std::uint64_t value) {
    while (value >= 0x80) {
      bytes_.push_back(static_cast<char>(value | 0x80));
      value >>= 7;
    }
    bytes_.push_back(static_cast<char>(value));
  }

  std::string bytes_;
};

// Wraps `innermost` `levels` times, each time as the only length-delimited
// value of the next field of `fields` (innermost first, cycled). Written back
// to front, so that deep nesting takes linear time.
inline std::string NestWire(const std::string& innermost,
                            std::initializer_list<std::uint32_t> fields, int levels) {
  std::string reversed(innermost.rbegin(), innermost.rend());
  for (int i = 0; i < levels; ++i) {
    std::string prefix;
    const std::uint32_t field = fields.begin()[static_cast<std::size_t>(i) % fields.size()];
    const std::uint64_t tag = (std::uint64_t{field} << 3) | 2;
    for (std::uint64_t value : {tag, std::uint64_t{reversed.size()}}) {
      while (value >= 0x80) {
        prefix.push_back(static_cast<char>(value | 0x80));
        value >>= 7;
      }
      prefix.push_back(static_cast<char>(value));
    }
    reversed.append(prefix.rbegin(), prefix.rend());
  }
  return std::string(reversed.rbegin(), reversed.rend());
}

// A plain reference reader of one varint of at most ten bytes (the tenth
// adding only bit 63), as a protobuf decoder reads it; false when the input
// ends inside it or a tenth byte continues.
inline bool ReadPlainVarint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
  out = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return false;
    const std::uint8_t byte = *p++;
    if (i == 9) {
      out |= std::uint64_t{byte & 1u} << 63;
      return (byte & 0x80) == 0;
    }
    out |= std::uint64_t{byte & 0x7Fu} << (7 * i);
    if (!(byte & 0x80)) return true;
  }
  return false;
}
