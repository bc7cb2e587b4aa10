// Run: sh scripts/fuzz.sh schema_fuzz 300
//
// Decodes arbitrary bytes with Schema_MergeFromBuffer, checks the order of the
// entries and the varint fields against a plain field-by-field decoder, reads
// every field back through every getter (nested objects to a bounded depth,
// which decodes and merges them in place), then serializes the result,
// decodes that and checks that serializing again gives the same bytes. The
// same input also drives a sequence of appends whose encoding must survive a
// decode unchanged.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "schema/object.h"
#include "support/wire_bytes.h"
#include "worker_sdk/schema.h"

namespace {

constexpr int kMaxDepth = 12;
constexpr std::uint32_t kMaxIndexed = 256;  // values read one by one per field
// Objects read per input: reading both every occurrence and the merge of a
// field at every level would otherwise grow exponentially with the depth.
constexpr int kMaxObjectsRead = 2000;
int g_objects_read = 0;

volatile std::uint64_t g_sink;

void Check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void Consume(T value) {
  std::uint64_t bits = 0;
  __builtin_memcpy(&bits, &value, sizeof(value) < sizeof(bits) ? sizeof(value) : sizeof(bits));
  g_sink = g_sink + bits;
}

// The list holds what indexing reads, value by value (compared bit for bit,
// as a NaN equals nothing).
#define READ_SCALARS(Name)                                                         \
  {                                                                                \
    const std::uint32_t count = Schema_Get##Name##Count(object, id);               \
    Consume(Schema_Get##Name(object, id));                                         \
    std::vector<decltype(Schema_Get##Name(object, id))> values(count);             \
    Schema_Get##Name##List(object, id, values.data());                             \
    for (std::uint32_t i = 0; i < count && i < kMaxIndexed; ++i) {                 \
      const auto value = Schema_Index##Name(object, id, i);                        \
      Consume(value);                                                              \
      Check(__builtin_memcmp(&value, &values[i], sizeof(value)) == 0);             \
    }                                                                              \
    if (count != 0) Consume(Schema_Index##Name(object, id, count - 1));            \
    Check(Schema_Index##Name(object, id, count) == 0);                             \
    if (count != 0)                                                                \
      Check(values.back() == Schema_Get##Name(object, id) ||                       \
            values.back() != values.back()); /* NaN */                             \
  }

void ReadAll(Schema_Object* object, int depth) {
  if (++g_objects_read > kMaxObjectsRead) return;
  std::vector<std::uint32_t> ids(Schema_GetUniqueFieldIdCount(object));
  Schema_GetUniqueFieldIds(object, ids.data());
  for (std::uint32_t id : ids) {
    READ_SCALARS(Bool)
    READ_SCALARS(Int32)
    READ_SCALARS(Uint32)
    READ_SCALARS(Enum)
    READ_SCALARS(Int64)
    READ_SCALARS(EntityId)
    READ_SCALARS(Uint64)
    READ_SCALARS(Sint32)
    READ_SCALARS(Sint64)
    READ_SCALARS(Float)
    READ_SCALARS(Fixed32)
    READ_SCALARS(Sfixed32)
    READ_SCALARS(Double)
    READ_SCALARS(Fixed64)
    READ_SCALARS(Sfixed64)

    const std::uint32_t bytes = Schema_GetBytesCount(object, id);
    for (std::uint32_t i = 0; i < bytes && i < kMaxIndexed; ++i) {
      const std::uint8_t* data = Schema_IndexBytes(object, id, i);
      const std::uint32_t length = Schema_IndexBytesLength(object, id, i);
      if (length != 0) Consume(data[0] + data[length - 1]);
    }
    const std::uint8_t* last = Schema_GetBytes(object, id);
    const std::uint32_t last_length = Schema_GetBytesLength(object, id);
    if (last_length != 0) Consume(last[last_length - 1]);
    Check(Schema_IndexBytes(object, id, bytes) == nullptr);

    if (depth >= kMaxDepth) continue;
    // Read in order, then found again from the other end.
    const std::uint32_t objects = Schema_GetObjectCount(object, id);
    std::vector<Schema_Object*> occurrences;
    for (std::uint32_t i = 0; i < objects && i < kMaxIndexed; ++i) {
      occurrences.push_back(Schema_IndexObject(object, id, i));
      ReadAll(occurrences.back(), depth + 1);
    }
    for (std::uint32_t i = static_cast<std::uint32_t>(occurrences.size()); i-- > 0;) {
      Check(Schema_IndexObject(object, id, i) == occurrences[i]);
    }
    ReadAll(Schema_GetObject(object, id), depth + 1);
    Check(Schema_GetObjectCount(object, id) == (objects > 1 ? 1u : objects));
  }
}

// The wire-type-0 values of each field id up to the first fault, in wire
// order, and the ids that also have fields of another wire type.
void PlainVarintFields(const std::uint8_t* p, const std::uint8_t* end,
                       std::map<std::uint32_t, std::vector<std::uint64_t>>& varints,
                       std::map<std::uint32_t, bool>& mixed) {
  std::uint64_t tag;
  while (p != end && ReadPlainVarint(p, end, tag) && tag <= 0xFFFFFFFFu) {
    const auto id = static_cast<std::uint32_t>(tag >> 3);
    std::uint64_t value;
    switch (tag & 7) {
      case 0:
        if (!ReadPlainVarint(p, end, value)) return;
        varints[id].push_back(value);
        continue;
      case 1:
      case 5: {
        const std::size_t size = (tag & 7) == 1 ? 8 : 4;
        if (static_cast<std::size_t>(end - p) < size) return;
        p += size;
        break;
      }
      case 2:
        if (!ReadPlainVarint(p, end, value) || value > static_cast<std::uint64_t>(end - p)) return;
        p += value;
        break;
      default:
        return;
    }
    mixed[id] = true;
  }
}

std::vector<std::uint8_t> Serialize(Schema_Object* object) {
  const std::uint32_t length = Schema_GetWriteBufferLength(object);
  Check(length < 0x80000000u);
  std::vector<std::uint8_t> out(length);
  Check(Schema_SerializeToBuffer(object, out.data(), length) == 1);
  return out;
}

// Decodes and checks the input, reads it whole when `read_all`, then checks
// its round trip.
void CheckMessage(const std::uint8_t* data, std::size_t size, bool read_all) {
  g_objects_read = 0;
  PbioArenaPtr arena = PbioMakeArena();
  Schema_Object* root = Arena::RootObject(arena.get());
  const bool parsed = Schema_MergeFromBuffer(root, data, static_cast<std::uint32_t>(size));
  Check(parsed == (Schema_GetError(root) == nullptr));
  // Decoded entries are in id order, those of one id in wire order (bytes
  // values point into the input, so their addresses rise).
  for (std::uint64_t i = 1; i < root->count; ++i) {
    const PbioFieldEntry& previous = root->entries[i - 1];
    const PbioFieldEntry& entry = root->entries[i];
    Check(previous.field_id <= entry.field_id);
    if (previous.field_id == entry.field_id &&
        previous.storage == PbioStorageKind::StorageBytes &&
        entry.storage == PbioStorageKind::StorageBytes) {
      Check(previous.value < entry.value);
    }
  }
  // Varint fields read back what a plain decoder finds, however the decoder
  // stored them.
  std::map<std::uint32_t, std::vector<std::uint64_t>> varints;
  std::map<std::uint32_t, bool> mixed;
  PlainVarintFields(data, data + size, varints, mixed);
  for (const auto& [id, expected] : varints) {
    if (mixed.count(id) != 0) continue;
    Check(Schema_GetUint64Count(root, id) == expected.size());
    std::vector<std::uint64_t> values(expected.size());
    Schema_GetUint64List(root, id, values.data());
    Check(values == expected);
    Check(Schema_GetUint64(root, id) == expected.back());
    Check(Schema_IndexUint64(root, id, static_cast<std::uint32_t>(expected.size() / 2)) ==
          expected[expected.size() / 2]);
  }
  if (read_all) ReadAll(root, 0);
  const std::vector<std::uint8_t> first = Serialize(root);

  PbioArenaPtr again = PbioMakeArena();
  Schema_Object* copy = Arena::RootObject(again.get());
  Check(Schema_MergeFromBuffer(copy, first.data(), static_cast<std::uint32_t>(first.size())) == 1);
  Check(Serialize(copy) == first);
  g_objects_read = 0;
  if (read_all) ReadAll(copy, 0);
}

// Builds an object from the input read as appends: an operation byte, a
// field id byte and up to eight value bytes each. Ids mostly ascend (so the
// arena keeps its sizes as it grows) and sometimes repeat or fall back
// (which ends that); two operations open and close nested objects, and the
// closing one sizes the whole object when none is open. The length the
// builder reports must be what it writes, a length reported before later
// appends must be refused, and a decode of those bytes must write them back
// the same, as must the writer's pass over the entries.
void CheckBuilt(const std::uint8_t* data, std::size_t size) {
  static const std::uint8_t kBytes[300] = {0x08, 0x01, 0x80};
  PbioArenaPtr arena = PbioMakeArena();
  std::vector<Schema_Object*> open = {Arena::RootObject(arena.get())};
  std::vector<std::uint32_t> last_ids = {0};
  // The last length reported in the middle, and whether appends followed it.
  std::uint32_t sized = 0;
  bool sized_in_middle = false;
  bool appended_since = false;
  const std::uint8_t* p = data;
  const std::uint8_t* const end = data + size;
  while (end - p >= 2) {
    const std::uint8_t op = *p++;
    const std::uint8_t step = *p++;
    std::uint64_t value = 0;
    const std::size_t n = static_cast<std::size_t>(end - p) < 8 ? end - p : 8;
    __builtin_memcpy(&value, p, n);
    p += n;
    value >>= (op >> 5) * 8;  // short values as often as long ones
    std::uint32_t& last = last_ids.back();
    // Steps 0-199 ascend, the rest repeat the last id or fall back; every
    // eighth id jumps to where tags take two and three bytes.
    std::uint32_t id = step < 200 ? last + 1 + step % 8 : (step & 1 ? last : last / 2 + 1);
    if (step % 8 == 7) id += (step & 8) ? 2000 : 300000;
    if (id == 0 || id > 0x1FFFFFFF) id = 1;
    last = id > last ? id : last;
    Schema_Object* const object = open.back();
    switch (op % 18) {
      case 0: Schema_AddBool(object, id, static_cast<std::uint8_t>(value)); break;
      case 1: Schema_AddInt32(object, id, static_cast<std::int32_t>(value)); break;
      case 2: Schema_AddUint32(object, id, static_cast<std::uint32_t>(value)); break;
      case 3: Schema_AddInt64(object, id, static_cast<std::int64_t>(value)); break;
      case 4: Schema_AddUint64(object, id, value); break;
      case 5: Schema_AddSint32(object, id, static_cast<std::int32_t>(value)); break;
      case 6: Schema_AddSint64(object, id, static_cast<std::int64_t>(value)); break;
      case 7: Schema_AddFloat(object, id, static_cast<float>(value)); break;
      case 8: Schema_AddDouble(object, id, static_cast<double>(value)); break;
      case 9: Schema_AddFixed32(object, id, static_cast<std::uint32_t>(value)); break;
      case 10: Schema_AddFixed64(object, id, value); break;
      case 11: Schema_AddSfixed32(object, id, static_cast<std::int32_t>(value)); break;
      case 12: Schema_AddSfixed64(object, id, static_cast<std::int64_t>(value)); break;
      case 13: Schema_AddEnum(object, id, static_cast<std::uint32_t>(value)); break;
      case 14:
        Schema_AddBytes(object, id, kBytes, static_cast<std::uint32_t>(value % sizeof(kBytes)));
        break;
      case 15:
      case 16:
        if (open.size() < 8) {
          open.push_back(Schema_AddObject(object, id));
          last_ids.push_back(0);
          appended_since = true;
        }
        break;
      default:
        if (open.size() > 1) {
          open.pop_back();
          last_ids.pop_back();
        } else {
          sized = Schema_GetWriteBufferLength(object);
          sized_in_middle = true;
          appended_since = false;
        }
        break;
    }
    if (op % 18 < 15) appended_since = true;
  }
  if (sized_in_middle && appended_since) {
    // Every append adds bytes, so the earlier length is not the size.
    std::vector<std::uint8_t> stale(sized + 1);
    Check(Schema_SerializeToBuffer(open.front(), stale.data(), sized) == 0);
  }
  const std::vector<std::uint8_t> built = Serialize(open.front());
  // Written again by passes over the entries, without what was kept while
  // building: the same bytes.
  arena->sizes_tracked = false;
  Check(Serialize(open.front()) == built);
  PbioArenaPtr again = PbioMakeArena();
  Schema_Object* copy = Arena::RootObject(again.get());
  Check(Schema_MergeFromBuffer(copy, built.data(), static_cast<std::uint32_t>(built.size())) == 1);
  Check(Serialize(copy) == built);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFFFFFFu - 2048) return 0;
  CheckMessage(data, size, true);
  CheckBuilt(data, size);
  // Once more after a field of 1025 bytes (id 0x1FFFFFFF), as the
  // decoder stores runs of one field's varints differently in messages of
  // that length. The bytes (0xFF) hold no whole varint and no whole fixed
  // values, and fail at once when read as an object.
  std::vector<std::uint8_t> padded = {0xFA, 0xFF, 0xFF, 0xFF, 0x0F, 0x81, 0x08};
  padded.resize(padded.size() + 1025, 0xFF);
  padded.insert(padded.end(), data, data + size);
  CheckMessage(padded.data(), padded.size(), false);
  return 0;
}
