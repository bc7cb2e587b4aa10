#pragma once
// The text form of bytes in every JSON rendering: two lower-case hexadecimal
// digits per byte, high half first, and one "-" between bytes, so 0x0a 0xff
// reads "0a-ff" and no bytes read as the empty text.

#include "foundation/allocator.h"
#include "schema/pbio_message.h"

usl::string BytesToHexString(PbioByteSpan bytes);
