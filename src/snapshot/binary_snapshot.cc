#include "snapshot/binary_snapshot.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "schema/fields.h"
#include "schema/scalar_types.h"
#include "schema/wire_forms.h"

namespace snapshot {
namespace {

std::atomic<std::uint32_t> g_max_record_length{kMaxRecordLength};

usl::string EntityText(std::string_view before, std::int64_t entity_id, std::string_view after) {
  usl::string text(before);
  text.append(std::to_string(entity_id)).append(after);
  return text;
}

usl::string ComponentText(std::string_view before, std::uint32_t component_id,
                          std::int64_t entity_id, std::string_view after) {
  usl::string text(before);
  text.append(std::to_string(component_id)).append(" in entity ");
  text.append(std::to_string(entity_id)).append(after);
  return text;
}

constexpr std::string_view kTooLargeText =
    "Pbio serialization failed: serialized length exceeds the 2GiB maximum";

std::uint64_t VarintSize(std::uint64_t value) {
  std::uint64_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Whether the component's data wrapper (its fields under the component id)
// stays below the serializer's 2 GiB limit.
bool FitsOneMessage(std::uint32_t component_id, Schema_Object* fields) {
  const std::uint64_t size = PbioComputeSize(fields);
  const std::uint64_t wrapped =
      VarintSize(std::uint64_t{component_id} << 3 | kPbioWireLengthDelimited) + VarintSize(size) + size;
  return wrapped < kPbioTooLargeLength;
}

constexpr std::string_view kHeaderUnreadable = "Unable to parse snapshot header from stream.";
constexpr std::string_view kEntryUnreadable = "Unable to parse the next SnapshotEntry.";

}  // namespace

void SetMaxRecordLengthForTesting(std::uint32_t length) {
  g_max_record_length.store(std::min(length, kMaxRecordLength), std::memory_order_relaxed);
}

RecordPrefix EncodeRecordPrefix(std::uint32_t length) {
  RecordPrefix prefix{};
  do {
    unsigned char byte = length & 0x7F;
    length >>= 7;
    if (length != 0) byte |= 0x80;
    prefix.bytes[prefix.size++] = byte;
  } while (length != 0);
  return prefix;
}

DecodedPrefix DecodeRecordPrefix(std::span<const unsigned char> bytes) {
  std::uint32_t length = 0;
  for (std::uint32_t i = 0; i < 5; ++i) {
    if (i == bytes.size()) return {PrefixStatus::kNeedMore, 0, 0};
    const unsigned char byte = bytes[i];
    if (i == 4 && byte > 0x0F) return {PrefixStatus::kInvalid, 0, 0};
    length |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return {PrefixStatus::kDecoded, length, i + 1};
  }
  return {PrefixStatus::kInvalid, 0, 0};
}

// ---------------------------------------------------------------------------
// Writer

BinarySnapshotWriter::BinarySnapshotWriter(std::ostream& out)
    : gzip_(GzipOutputStream::Create(out)) {}

bool BinarySnapshotWriter::FlushRecord() {
  const RecordPrefix prefix = EncodeRecordPrefix(static_cast<std::uint32_t>(record_.size()));
  if (!gzip_->Write({prefix.bytes, prefix.size})) return false;
  return static_cast<bool>(gzip_->Write(record_));
}

SnapshotResult<> BinarySnapshotWriter::WriteHeader() {
  OwnedPbioMessage<> header = CreateOwnedPbioMessage();
  if (!PbioSerializeMessageInto(header.Root(), record_)) {
    return BadStream("Could not write snapshot header to the stream.");
  }
  if (!FlushRecord()) return BadStream("Could not flush snapshot header to the stream.");
  return {};
}

SnapshotResult<> BinarySnapshotWriter::WriteEntity(std::int64_t entity_id,
                                                   ComponentList components) {
  OwnedPbioMessage<> entry = CreateOwnedPbioMessage();
  Schema_Object* root = entry.Root().object;
  pbio::ClearField(root, kEntryEntityField);
  Schema_Object* entity = pbio::AddObject(root, kEntryEntityField);
  pbio::ClearField(entity, kEntityIdField);
  pbio::Add<pbio::Uint64Type>(entity, kEntityIdField, static_cast<std::uint64_t>(entity_id));

  // The state refers to each component's fields object where it stands, so
  // that the entry is encoded in one pass and the caller's data is only read.
  Schema_Object* state = PbioNewObject(entry.arena());
  for (OwnedComponentData& component : components) {
    Schema_ComponentData* data = component.SerializeIfNeeded();
    if (data == nullptr) {
      return InvalidData(
          ComponentText("Failed to serialize component ", component.component_id(), entity_id, "."));
    }
    PbioAddObjectReference(state, component.component_id(), HolderObject(AsArenaHolder(data)));
  }
  // Only a state past the 2 GiB limit can hold a component past it; that
  // component is named first, as its own encoding would have failed.
  if (PbioComputeSize(state) >= kPbioTooLargeLength) {
    for (OwnedComponentData& component : components) {
      if (!FitsOneMessage(component.component_id(),
                          HolderObject(AsArenaHolder(component.schema())))) {
        return InvalidData(ComponentText("Failed to serialize component ",
                                         component.component_id(), entity_id, "."));
      }
    }
    usl::string text = EntityText("Entity ", entity_id,
                                  " can't be saved to snapshot due to serialization failure: ");
    text.append(kTooLargeText);
    return InvalidData(text);
  }
  // Field 3 is bytes: an object there is written as its encoding.
  PbioAddObjectReference(entity, kEntityStateField, state);

  if (!PbioSerializeMessageInto(entry.Root(), record_)) {
    return BadStream(EntityText("Couldn't write snapshot entry for entity ", entity_id, "."));
  }
  if (!FlushRecord()) {
    return BadStream(EntityText("Couldn't flush snapshot entry for entity ", entity_id, "."));
  }
  return {};
}

SnapshotResult<> BinarySnapshotWriter::Finish() {
  OwnedPbioMessage<> entry = CreateOwnedPbioMessage();
  pbio::Add<pbio::BoolType>(entry.Root().object, kEntryEofField, true);
  if (!PbioSerializeMessageInto(entry.Root(), record_)) {
    return BadStream("Unable to serialize EOF entry.");
  }
  if (!FlushRecord()) return BadStream("Couldn't flush EOF entry.");
  if (!gzip_->Finish()) return BadStream("Couldn't flush gzip stream.");
  return {};
}

// ---------------------------------------------------------------------------
// Reader

BinarySnapshotReader::BinarySnapshotReader(std::istream& in)
    : gzip_(GzipInputStream::Create(in)), entry_(CreateOwnedPbioMessage()) {}

bool BinarySnapshotReader::ReadRecord() {
  const std::uint32_t max_length = g_max_record_length.load(std::memory_order_relaxed);
  for (;;) {
    const std::span<const unsigned char> buffered(input_.data() + input_start_,
                                                  input_.size() - input_start_);
    const DecodedPrefix prefix = DecodeRecordPrefix(buffered);
    // A prefix that cannot decode, or a length the writer never produces,
    // fails now rather than after buffering the rest of the file.
    if (prefix.status == PrefixStatus::kInvalid) return false;
    if (prefix.status == PrefixStatus::kDecoded) {
      if (prefix.length > max_length) return false;
      if (std::uint64_t{prefix.size} + prefix.length <= buffered.size()) {
        const unsigned char* body = buffered.data() + prefix.size;
        record_.assign(body, body + prefix.length);
        input_start_ += prefix.size + prefix.length;
        return true;
      }
    }
    Result<std::span<const unsigned char>> bytes = gzip_->Read();
    if (!bytes || bytes.Value().empty()) return false;
    // The framed records go; the unframed tail moves to the front.
    if (input_start_ != 0) {
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(input_start_));
      input_start_ = 0;
    }
    input_.insert(input_.end(), bytes.Value().begin(), bytes.Value().end());
  }
}

SnapshotResult<> BinarySnapshotReader::PreReadEntry() {
  entry_ = CreateOwnedPbioMessage();
  if (!ReadRecord()) return BadStream(kEntryUnreadable);
  Schema_Object* root = entry_.Root().object;
  if (!PbioParseObject(root, record_)) return BadStream(kEntryUnreadable);
  // The entity is a nested message of the entry: it must parse as well.
  if (pbio::GetObjectCount(root, kEntryEntityField) != 0) {
    (void)pbio::GetObject(root, kEntryEntityField);
    if (pbio::GetError(root) != nullptr) return BadStream(kEntryUnreadable);
  }
  return {};
}

SnapshotResult<> BinarySnapshotReader::ReadHeader() {
  OwnedPbioMessage<> header = CreateOwnedPbioMessage();
  if (!ReadRecord() || !PbioParseObject(header.Root().object, record_)) {
    return BadStream(kHeaderUnreadable);
  }
  return PreReadEntry();
}

bool BinarySnapshotReader::HasNext() {
  return !pbio::Get<pbio::BoolType>(entry_.Root().object, kEntryEofField);
}

SnapshotResult<SnapshotEntityData> BinarySnapshotReader::ReadEntity() {
  Schema_Object* root = entry_.Root().object;
  if (pbio::GetObjectCount(root, kEntryEntityField) == 0) {
    return InvalidData("Read invalid snapshot entry: missing entity.");
  }
  Schema_Object* entity = pbio::GetObject(root, kEntryEntityField);
  SnapshotEntityData data;
  data.entity_id = pbio::Get<pbio::Int64Type>(entity, kEntityIdField);
  const pbio::BytesView state_bytes = pbio::GetBytes(entity, kEntityStateField);

  // The state is parsed once, in an arena of this call, and each component
  // is copied out of it.
  {
    OwnedPbioMessage<> state = CreateOwnedPbioMessage();
    Schema_Object* state_object = state.Root().object;
    if (Result<> parsed = PbioParseObject(
            state_object, PbioByteSpan(state_bytes.data, state_bytes.length));
        !parsed) {
      usl::string text("Failed to deserialize entity state: ");
      text.append(parsed.Error().message);
      return InvalidData(text);
    }
    // Each component is parsed from its own bytes into its own arena: the
    // occurrences of one id, concatenated, are the merge of their objects.
    // Ids below 50 are not components; values that are not length-delimited
    // hold no object and are passed over.
    const PbioFieldEntry* entry = state_object->entries;
    const PbioFieldEntry* const end = entry + state_object->count;
    while (entry != end && entry->field_id < kFirstEntityStateComponentId) ++entry;
    data.components.reserve(pbio::GetUniqueFieldIdCount(state_object));
    while (entry != end) {
      const std::uint32_t id = entry->field_id;
      const PbioFieldEntry* const first = entry;
      std::uint64_t length = 0;
      for (; entry != end && entry->field_id == id; ++entry) {
        if (entry->storage == PbioStorageKind::StorageBytes) length += entry->byte_length;
      }
      PbioArenaHolderPtr component = CreateGenericData();
      Schema_Object* fields = HolderObject(component.get());
      Result<> parsed;
      if (length != 0) {
        unsigned char* bytes = static_cast<unsigned char*>(
            PbioObjectAllocate(fields, static_cast<std::size_t>(length), 8));
        std::size_t at = 0;
        for (const PbioFieldEntry* part = first; part != entry; ++part) {
          if (part->storage != PbioStorageKind::StorageBytes || part->byte_length == 0) continue;
          std::memcpy(bytes + at, part->Pointer<unsigned char>(), part->byte_length);
          at += part->byte_length;
        }
        parsed = PbioParseObject(fields, {bytes, at});
      }
      if (!parsed) {
        usl::string text = ComponentText("Failed to read component ", id, data.entity_id, ": ");
        text.append(parsed.Error().message);
        return InvalidData(text);
      }
      data.components.push_back({id, std::move(component)});
    }
  }

  if (SnapshotResult<> next = PreReadEntry(); !next) return std::move(next).Error();
  return data;
}

}  // namespace snapshot
