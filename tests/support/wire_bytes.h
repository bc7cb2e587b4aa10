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
