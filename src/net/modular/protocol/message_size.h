#pragma once
// The error with which a connection protocol refuses a message above the
// negotiated maximum message size.

#include <cstdint>

#include "foundation/result.h"
#include "net/core/error_codes.h"
#include "net/modular/protocol/decimal_text.h"

namespace shunt::protocol {

inline ErrorT<ErrorCode> MessageTooLargeError(std::uint64_t size, std::uint64_t limit) {
  usl::string text("trying to send a message of size ");
  AppendDecimal(text, size);
  text.append("B which exceeds the limit of ");
  AppendDecimal(text, limit);
  text.append("B");
  return ErrorT<ErrorCode>(ErrorCode::PAYLOAD, std::move(text));
}

}  // namespace shunt::protocol
