#pragma once
// The error log of the whole legacy stack: every error that the legacy
// connection or a legacy transport returns passes through LogNetStatusError
// once, by the operation that made it.

#include <concepts>
#include <string_view>

#include "foundation/allocator.h"
#include "logging/logger.h"
#include "net/core/error_codes.h"
#include "net/modular/protocol/decimal_text.h"

namespace shunt {

// Writes "<CODE>: <message>" at Error in "(NetStatus)" and returns the error.
TransportError LogNetStatusError(logging::Logger& logger, TransportError error);

// Writes the text at Info in "(NetStatus)".
void LogNetStatusInfo(logging::Logger& logger, std::string_view text);

// The parts of a log or error text in order; integers in decimal.
template <class... Parts>
usl::string NetText(const Parts&... parts) {
  usl::string text;
  const auto append = [&text](const auto& part) {
    if constexpr (std::integral<std::remove_cvref_t<decltype(part)>>) {
      protocol::AppendDecimal(text, part);
    } else {
      text.append(std::string_view(part));
    }
  };
  (append(parts), ...);
  return text;
}

}  // namespace shunt
