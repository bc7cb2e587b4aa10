#pragma once
// Text that came from a peer (a rejection reason, a shutdown message, a
// handshake refusal) is escaped before it reaches a log line, so that a peer
// cannot forge lines or drive a terminal: control characters become "\n",
// "\r", "\t" or "\xNN", and a backslash becomes "\\". Printable ASCII and
// well-formed UTF-8 sequences are kept as they are; every byte of binary
// data (a byte that starts no well-formed sequence) and the C1 control
// characters U+0080..U+009F become "\xNN".

#include <string>
#include <string_view>

namespace logging {

// Appends the escaped form of `text` to `out`.
void AppendEscaped(std::string& out, std::string_view text);

inline std::string EscapePeerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

}  // namespace logging
