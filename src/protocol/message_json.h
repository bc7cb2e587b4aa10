#pragma once
// The JSON renderer behind every generated message type's renderer: it
// renders a message by its layout's field descriptors.
//
// Named fields are rendered in ascending number when present by their kind
// (a varint for the integer kinds and bool, a fixed64 value for double, a
// fixed32 value for float, a length-delimited value for string, bytes and
// messages, an entry for maps): integers by their kind's signedness, strings
// as their bytes (invalid UTF-8 replaced), bytes as hexadecimal text (a
// JSON array of byte values inside maps), secrets as "<redacted N bytes>"
// (N their length; never their content), messages by their own layout,
// repeated fields as arrays, maps as objects keyed by the decimal key (or
// the string key of a string map), with incomplete entries reported under
// "_malformed_entries" ("_" appended while a real key of a string map holds
// that name). The remaining
// field numbers are dumped schema-less (unknown_fields_json.h). A message
// without fields stays null.
//
// Reading goes through the getters, which may decode nested objects in place
// and merge a sub-message's occurrences, so a message is rendered only by the
// thread that owns it. Nesting deeper than kPbioJsonMaxDepth is shown as
// hexadecimal bytes.

#include "protocol/json.h"
#include "protocol/layout.h"
#include "schema/pbio_message.h"

// Renders `message` into `value` (null on entry). `depth` is the message's
// nesting level in the rendering (0 at the top).
void PbioRenderMessage(PbioMessage message, const PbioLayoutDescriptor& layout, PbioJson& value,
                       int depth = 0);
