/*
 * Renders bytes as lower-case hexadecimal pairs joined by dashes, written into a string sized up
 * front.
 */
#include "protocol/bytes_to_hex.h"

usl::string BytesToHexString(PbioByteSpan bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  usl::string text;
  if (bytes.empty()) return text;
  // Two digits per byte and one dash between bytes, so 3 bytes take 8 characters.
  text.resize(bytes.size() * 3 - 1);
  char* out = text.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) *out++ = '-';
    *out++ = kDigits[bytes[i] >> 4];
    *out++ = kDigits[bytes[i] & 0x0F];
  }
  return text;
}
