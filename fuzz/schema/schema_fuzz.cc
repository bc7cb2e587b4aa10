// Run: sh scripts/fuzz.sh schema_fuzz 300
//
// Decodes arbitrary bytes with Schema_MergeFromBuffer, checks the order of the
// entries, reads every field back through every getter (nested objects to a
// bounded depth, which decodes and merges them in place), then serializes the
// result, decodes that and checks that serializing again gives the same bytes.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "schema/object.h"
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

std::vector<std::uint8_t> Serialize(Schema_Object* object) {
  const std::uint32_t length = Schema_GetWriteBufferLength(object);
  Check(length < 0x80000000u);
  std::vector<std::uint8_t> out(length);
  Check(Schema_SerializeToBuffer(object, out.data(), length) == 1);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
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
  ReadAll(root, 0);
  const std::vector<std::uint8_t> first = Serialize(root);

  PbioArenaPtr again = PbioMakeArena();
  Schema_Object* copy = Arena::RootObject(again.get());
  Check(Schema_MergeFromBuffer(copy, first.data(), static_cast<std::uint32_t>(first.size())) == 1);
  Check(Serialize(copy) == first);
  g_objects_read = 0;
  ReadAll(copy, 0);
  return 0;
}
