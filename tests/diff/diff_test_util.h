#pragma once
// Byte-string helpers for the diff tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "diff/formats.h"
#include "diff/op_stream.h"

namespace diff_test {

inline const unsigned char* Bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}
inline std::uint32_t Length(const std::string& text) {
  return static_cast<std::uint32_t>(text.size());
}

// Validates then applies `ops` to `old_value`; the error text on failure.
struct Applied {
  bool ok = false;
  std::string value;  // the result, or the error text
};

inline Applied ValidateAndApply(const std::string& old_value, const std::string& ops) {
  Result<std::uint32_t> length =
      diff::ValidateDiffOps(Bytes(old_value), Length(old_value), Bytes(ops), Length(ops));
  if (!length) return {false, std::string(length.Error().message)};
  std::string result(length.Value(), '\0');
  diff::ApplyDiffOps(Bytes(old_value), Length(old_value), Bytes(ops), Length(ops),
                     reinterpret_cast<unsigned char*>(result.data()));
  return {true, result};
}

// The same in the one pass, into an output of exactly old length + diff
// length bytes, so that a byte written past it is caught.
inline Applied ValidateAndApplyInOnePass(const std::string& old_value, const std::string& ops) {
  std::vector<unsigned char> output(old_value.size() + ops.size());
  Result<std::uint32_t> length = diff::ValidateAndApplyDiffOps(
      Bytes(old_value), Length(old_value), Bytes(ops), Length(ops), output.data());
  if (!length) return {false, std::string(length.Error().message)};
  return {true, std::string(output.begin(), output.begin() + length.Value())};
}

// Encodes with `format` into exactly `capacity` bytes; nullopt on failure
// (with the error text in `error`).
inline std::optional<std::string> Encode(DiffFormat format, const std::string& old_value,
                                         const std::string& new_value, std::uint32_t capacity,
                                         std::string* error = nullptr) {
  std::vector<unsigned char> output(capacity + 1, 0xEE);
  Result<std::uint32_t> written =
      diff::EncodeDiff(format, Bytes(old_value), Length(old_value), Bytes(new_value),
                       Length(new_value), output.data(), capacity);
  if (!written) {
    if (error) *error = std::string(written.Error().message);
    return std::nullopt;
  }
  return std::string(output.begin(), output.begin() + written.Value());
}

}  // namespace diff_test
