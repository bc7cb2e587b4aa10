/*
 * Renders a schema object's fields as JSON without a schema. For each field id it tries
 * length-delimited values first, then varints, then fixed64, then fixed32, and the first kind that
 * has values is the one shown. Length-delimited values are parsed as nested messages and dumped
 * recursively with depth + 1, falling back to text or hexadecimal when parsing fails. Past
 * kPbioJsonMaxDepth they are shown as hexadecimal only. Raw values are parsed into scratch objects
 * of a temporary arena that is created for each field.
 */
#include "protocol/unknown_fields_json.h"

#include <string_view>
#include <utility>
#include <vector>

#include "protocol/bytes_to_hex.h"
#include "schema/fields.h"
#include "schema/scalar_types.h"

namespace {

using JsonVector = std::vector<PbioJson, usl::allocator<PbioJson>>;

// Adapts the view to a span over the same bytes, without copying.
PbioByteSpan Span(pbio::BytesView bytes) { return {bytes.data, bytes.length}; }

// Returns true at the first byte in 0x20 to 0x7E. Empty input gives false, so an empty value takes
// the hexadecimal branch of RawValueText.
bool HasPrintableByte(PbioByteSpan bytes) {
  for (unsigned char byte : bytes) {
    if (byte >= 0x20 && byte <= 0x7E) return true;
  }
  return false;
}

// One raw value that did not parse: its bytes as text when one of them is
// printable, else their hexadecimal form.
PbioJson RawValueText(PbioByteSpan bytes) {
  // One printable byte is enough to show all of them as text. For example, {0x00, 0x41} contains
  // 0x41, so both bytes, including the 0x00, go into the string.
  if (HasPrintableByte(bytes)) {
    return PbioJsonText(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  return PbioJson(BytesToHexString(bytes));
}

// One value for one element, an array for several.
void StoreMember(PbioJson& value, const usl::string& key, JsonVector&& elements) {
  // A single element is stored bare rather than as a one-element array, which matches the
  // single-value rule used for scalars in DumpScalars.
  if (elements.size() == 1) {
    value[key] = std::move(elements.front());
    return;
  }
  PbioJson array = PbioJson::array();
  for (PbioJson& element : elements) array.push_back(std::move(element));
  value[key] = std::move(array);
}

// Every kind is cast to std::uint64_t, so signed values show as unsigned. For example, a varint
// holding int64 -1 shows as 18446744073709551615. A count of zero returns false, which lets the
// caller try the next wire kind.
template <class T>
bool DumpScalars(Schema_Object* object, std::uint32_t field_id, PbioJson& value,
                 const usl::string& key) {
  const std::uint32_t count = pbio::Count<T>(object, field_id);
  if (count == 0) return false;
  if (count == 1) {
    value[key] = static_cast<std::uint64_t>(pbio::Get<T>(object, field_id));
    return true;
  }
  PbioJson array = PbioJson::array();
  for (std::uint32_t i = 0; i < count; ++i) {
    array.push_back(static_cast<std::uint64_t>(pbio::Index<T>(object, field_id, i)));
  }
  value[key] = std::move(array);
  return true;
}

// Bytes entries are shown as they are. Object entries are serialized again to get their encoding,
// and a failed serialization yields an empty string rather than an error.
PbioJson ValueHex(PbioFieldEntry* entry) {
  if (entry->storage == PbioStorageKind::StorageBytes) {
    return PbioJson(BytesToHexString({entry->Pointer<unsigned char>(), entry->byte_length}));
  }
  Result<PbioByteVector> encoded = PbioSerializeMessage(PbioMessageWrap(entry->Object()));
  if (!encoded) return PbioJson(usl::string());
  return PbioJson(BytesToHexString(encoded.Value()));
}

}  // namespace

// The entries are walked from the first value that PbioFindValue finds up to the end of the entry
// array, using PbioNextValue. The count only decides the empty case and the reserve.
PbioJson PbioLengthDelimitedAsHex(Schema_Object* object, std::uint32_t field_id) {
  const std::uint32_t count = pbio::GetObjectCount(object, field_id);
  if (count == 0) return PbioJson();
  PbioFieldEntry* const end = object->entries + object->count;
  JsonVector texts;
  texts.reserve(count);
  for (PbioFieldEntry* entry = PbioFindValue(object, field_id, 0, PbioAccessKind::AccessObject);
       entry != end; entry = PbioNextValue(object, entry)) {
    texts.push_back(ValueHex(entry));
  }
  if (texts.size() == 1) return std::move(texts.front());
  PbioJson array = PbioJson::array();
  for (PbioJson& text : texts) array.push_back(std::move(text));
  return array;
}

PbioJson PbioDumpObjectToJson(Schema_Object* object, int depth) {
  PbioJson value;
  // Each id appears once in ids, so all the repeated values of one field land in a single member.
  const PbioFieldIdVector ids = PbioGetUniqueFieldIdVector(PbioMessageWrap(object));
  PbioDumpUnknownFieldsToJson(PbioMessageWrap(object), value, ids, depth);
  return value;
}

void PbioDumpUnknownFieldsToJson(PbioMessage message, PbioJson& value,
                                 std::span<const std::uint32_t> field_ids, int depth) {
  Schema_Object* const object = message.object;
  for (const std::uint32_t field_id : field_ids) {
    const usl::string key = PbioDecimalKey(field_id);
    // Length-delimited values come first. A field that holds both those and scalar values shows
    // only the length-delimited ones.
    if (PbioDumpFieldAsObjects(object, field_id, value, key, depth)) continue;
    if (PbioDumpFieldAsVarints(object, field_id, value, key)) continue;
    if (PbioDumpFieldAsFixed64(object, field_id, value, key)) continue;
    PbioDumpFieldAsFixed32(object, field_id, value, key);
  }
}

bool PbioDumpFieldAsObjects(Schema_Object* object, std::uint32_t field_id, PbioJson& value,
                            const usl::string& key, int depth) {
  const std::uint32_t count = pbio::GetObjectCount(object, field_id);
  if (count == 0) return false;
  // The depth check comes before any parsing, so a deep value is never parsed.
  if (depth >= kPbioJsonMaxDepth) {
    value[key] = PbioLengthDelimitedAsHex(object, field_id);
    return true;
  }
  // count covers both the values already parsed as objects and the values still raw; raw covers
  // only the latter. The three cases are all objects (raw 0), all raw (raw == count), and a mix.
  const std::uint32_t raw = pbio::GetBytesCount(object, field_id);
  if (raw == 0) {
    // Every value is already an object.
    if (count == 1) {
      value[key] = PbioDumpObjectToJson(pbio::GetObject(object, field_id), depth + 1);
      return true;
    }
    JsonVector dumps;
    dumps.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      dumps.push_back(PbioDumpObjectToJson(pbio::IndexObject(object, field_id, i), depth + 1));
    }
    StoreMember(value, key, std::move(dumps));
    return true;
  }
  // The temporary arena is freed when this pointer leaves scope at the end of the field, so the
  // dumps must not refer to its objects.
  const PbioArenaPtr temporary = PbioMakeArena();
  Schema_Object* const root = Arena::RootObject(temporary.get());
  if (raw == count) {
    // In the all-raw case, the arena's root object serves as the scratch object.
    PbioDumpFieldAsBytes(object, field_id, root, value, key, depth);
    return true;
  }
  // A mix of raw bytes and objects: encode the field and parse it again, so
  // that every value is raw bytes.
  Schema_Object* const copy = pbio::AllocateObject(object);
  pbio::ShallowCopyField(object, copy, field_id);
  const Result<PbioByteVector> encoded = PbioSerializeMessage(PbioMessageWrap(copy));
  // When encoding fails, the field counts as rendered even though nothing is written.
  if (!encoded) return true;
  const PbioByteVector& bytes = encoded.Value();
  if (!PbioParseMessage(PbioMessageWrap(root), bytes)) return true;  // cannot fail
  // root now holds the parsed field, so a new object of the temporary arena is used as scratch.
  PbioDumpFieldAsBytes(root, field_id, PbioNewObject(temporary.get()), value, key, depth);
  return true;
}

bool PbioDumpFieldAsBytes(Schema_Object* source, std::uint32_t field_id, Schema_Object* scratch,
                          PbioJson& value, const usl::string& key, int depth) {
  const std::uint32_t count = pbio::GetBytesCount(source, field_id);
  if (count == 0) return false;
  JsonVector rendered;
  rendered.reserve(count);
  if (depth < kPbioJsonMaxDepth) {
    for (std::uint32_t i = 0; i < count; ++i) {
      pbio::Clear(scratch);
      // One failed parse discards every dump made so far, so all the values of the field are shown
      // the same way. For example, with 3 values where the second fails to parse, all three are
      // shown as text or hexadecimal.
      if (!PbioParseMessage(PbioMessageWrap(scratch),
                            Span(pbio::IndexBytes(source, field_id, i)))) {
        rendered.clear();
        break;
      }
      rendered.push_back(PbioDumpObjectToJson(scratch, depth + 1));
    }
    if (!rendered.empty()) {
      StoreMember(value, key, std::move(rendered));
      return true;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      rendered.push_back(RawValueText(Span(pbio::IndexBytes(source, field_id, i))));
    }
  } else {
    // Past the depth limit, values are always hexadecimal, with no printable check.
    for (std::uint32_t i = 0; i < count; ++i) {
      rendered.push_back(PbioJson(BytesToHexString(Span(pbio::IndexBytes(source, field_id, i)))));
    }
  }
  StoreMember(value, key, std::move(rendered));
  return true;
}

bool PbioDumpFieldAsVarints(Schema_Object* object, std::uint32_t field_id, PbioJson& value,
                            const usl::string& key) {
  // Varints are read as unsigned 64-bit values; sint encodings are not decoded from zigzag.
  return DumpScalars<pbio::Uint64Type>(object, field_id, value, key);
}

bool PbioDumpFieldAsFixed64(Schema_Object* object, std::uint32_t field_id, PbioJson& value,
                            const usl::string& key) {
  return DumpScalars<pbio::Fixed64Type>(object, field_id, value, key);
}

bool PbioDumpFieldAsFixed32(Schema_Object* object, std::uint32_t field_id, PbioJson& value,
                            const usl::string& key) {
  return DumpScalars<pbio::Fixed32Type>(object, field_id, value, key);
}
