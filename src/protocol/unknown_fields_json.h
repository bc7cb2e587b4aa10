#pragma once
// JSON renderings of fields that no schema describes.
//
// The dump shows each field of a schema object under its decimal number:
// length-delimited values as nested objects where they parse as encodings
// (recursively, so bytes that happen to form a valid encoding show as
// objects), otherwise as text (when a byte is printable) or hexadecimal
// bytes; then varints, 64-bit and 32-bit fixed values as unsigned numbers.
// One value gives the value itself, several an array. It is a guide for logs,
// not a reversible form.
//
// The dump reads the source object through the getters, which move its lookup
// cache, so the object's arena must not be used by another thread meanwhile;
// it never converts the source's values (raw values are parsed into scratch
// objects of temporary arenas that live for one field). In the mixed case
// (a field holding both raw bytes and objects) it leaves one copy of the
// field's entries allocated in the source's arena.
//
// Nesting is bounded: values nested more than kPbioJsonMaxDepth levels below
// the object being rendered are not parsed but shown as hexadecimal bytes, so
// a small hostile message cannot exhaust the stack. Typed renderings share the
// same budget (message_json.h).

#include <cstdint>
#include <span>

#include "foundation/allocator.h"
#include "protocol/json.h"
#include "schema/pbio_message.h"

inline constexpr int kPbioJsonMaxDepth = 64;

// Adds to `value` (an object, or null, which becomes one) one member per
// listed field id that holds a value, keyed by the id in decimal; ids without
// values add nothing. `depth` is the nesting level of the message (0 at the
// top of a rendering).
void PbioDumpUnknownFieldsToJson(PbioMessage message, PbioJson& value,
                                 std::span<const std::uint32_t> field_ids, int depth = 0);

// The dump of every field of the object: null when it has none.
PbioJson PbioDumpObjectToJson(Schema_Object* object, int depth = 0);

// The parts of the dump. Each adds the member `key` to `value` and returns
// true when it rendered the field, or adds nothing and returns false.
//
// Length-delimited values: all objects -> their dumps; all raw bytes -> as
// PbioDumpFieldAsBytes; a mix -> the field is re-encoded and parsed again so
// that every value is raw (nothing is written when it is too large to encode,
// and the field still counts as rendered).
bool PbioDumpFieldAsObjects(Schema_Object* object, std::uint32_t field_id, PbioJson& value,
                            const usl::string& key, int depth = 0);
// The raw values of `source`'s field, each parsed into `scratch` (cleared
// first): when all parse, their dumps; otherwise every value as a string,
// holding the bytes when at least one is printable (0x20 to 0x7E) and their
// hexadecimal text otherwise.
bool PbioDumpFieldAsBytes(Schema_Object* source, std::uint32_t field_id, Schema_Object* scratch,
                          PbioJson& value, const usl::string& key, int depth = 0);
bool PbioDumpFieldAsVarints(Schema_Object* object, std::uint32_t field_id, PbioJson& value,
                            const usl::string& key);
bool PbioDumpFieldAsFixed64(Schema_Object* object, std::uint32_t field_id, PbioJson& value,
                            const usl::string& key);
bool PbioDumpFieldAsFixed32(Schema_Object* object, std::uint32_t field_id, PbioJson& value,
                            const usl::string& key);

// The field's length-delimited values as hexadecimal text, without parsing
// them (an object value is shown as its encoding): one text for one value,
// an array for several, null for none. What a rendering shows past the depth
// limit.
PbioJson PbioLengthDelimitedAsHex(Schema_Object* object, std::uint32_t field_id);
