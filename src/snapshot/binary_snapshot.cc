#include "snapshot/binary_snapshot.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "schema/fields.h"
#include "schema/scalar_types.h"
#include "schema/wire_format.h"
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

// One field of wire data as NextWireField reads it.
struct WireField {
  std::uint32_t id;
  std::uint32_t wire_type;
  std::uint64_t value;         // varint and fixed values
  const unsigned char* bytes;  // length-delimited values
  std::uint32_t length;

  std::span<const unsigned char> Bytes() const { return {bytes, length}; }
};

// A varint of at most nine bytes, whose value every decoder agrees on.
bool ReadShortVarint(const unsigned char*& p, const unsigned char* end, std::uint64_t& out) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9 && p != end; ++i) {
    const unsigned char byte = *p++;
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) {
      out = value;
      return true;
    }
  }
  return false;
}

// Reads the next field at p. False when the data is malformed or outside
// this plain reading (a varint of ten bytes), where the message parser
// decides instead; every field read here decodes the same way there.
bool NextWireField(const unsigned char*& p, const unsigned char* end, WireField& field) {
  std::uint64_t tag;
  if (p != end && *p < 0x80) {
    tag = *p++;
  } else if (!ReadShortVarint(p, end, tag) || tag > UINT32_MAX) {
    return false;
  }
  field.id = static_cast<std::uint32_t>(tag) >> 3;
  field.wire_type = static_cast<std::uint32_t>(tag) & 7;
  switch (field.wire_type) {
    case kPbioWireVarint:
      if (p != end && *p < 0x80) {
        field.value = *p++;
        return true;
      }
      return ReadShortVarint(p, end, field.value);
    case kPbioWireLengthDelimited: {
      std::uint64_t length;
      if (p != end && *p < 0x80) {
        length = *p++;
      } else if (!ReadShortVarint(p, end, length)) {
        return false;
      }
      if (length > static_cast<std::uint64_t>(end - p)) return false;
      field.bytes = p;
      field.length = static_cast<std::uint32_t>(length);
      p += length;
      return true;
    }
    case kPbioWireFixed64:
      if (end - p < 8) return false;
      field.value = PbioLoad64(p);
      p += 8;
      return true;
    case kPbioWireFixed32:
      if (end - p < 4) return false;
      field.value = PbioLoad32(p);
      p += 4;
      return true;
    default:
      return false;
  }
}

// Writes the varint at `out`; returns the end of it.
unsigned char* WriteVarint(unsigned char* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<unsigned char>(value);
  return out;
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
                                                   ComponentList& components) {
  // The entry is encoded here directly, from each component's fields object
  // where it stands: the caller's data is only read, and only once sized.
  // The state holds the components in ascending id, equal ids in the
  // caller's order, as an object adding them one by one would.
  sized_.clear();
  bool sorted = true;
  for (OwnedComponentData& component : components) {
    Schema_ComponentData* data = component.SerializeIfNeeded();
    if (data == nullptr) {
      return InvalidData(
          ComponentText("Failed to serialize component ", component.component_id(), entity_id, "."));
    }
    const std::uint32_t id = component.component_id();
    if (!sized_.empty() && id < sized_.back().component_id) sorted = false;
    sized_.push_back({id, 0, HolderObject(AsArenaHolder(data))});
  }
  if (!sorted) {
    std::stable_sort(sized_.begin(), sized_.end(),
                     [](const SizedComponent& a, const SizedComponent& b) {
                       return a.component_id < b.component_id;
                     });
  }
  std::uint64_t state_size = 0;
  for (SizedComponent& component : sized_) {
    component.size = PbioComputeSize(component.fields);
    state_size += PbioVarintSize32(PbioMakeTag(component.component_id, kPbioWireLengthDelimited)) +
                  PbioLengthPrefixedSize(component.size);
  }
  // Only a state past the 2 GiB limit can hold a component past it; that
  // component is named first, as its own encoding would have failed.
  if (state_size >= kPbioTooLargeLength) {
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
  const auto id_value = static_cast<std::uint64_t>(entity_id);
  const std::uint64_t entity_size =
      1 + PbioVarintSize64(id_value) + 1 + PbioLengthPrefixedSize(state_size);
  const std::uint64_t entry_size = 1 + PbioLengthPrefixedSize(entity_size);
  if (entry_size >= kPbioTooLargeLength) {
    return BadStream(EntityText("Couldn't write snapshot entry for entity ", entity_id, "."));
  }

  // The record: its length prefix, then the entry.
  const RecordPrefix prefix = EncodeRecordPrefix(static_cast<std::uint32_t>(entry_size));
  record_.resize(prefix.size + entry_size);
  unsigned char* out = record_.data();
  std::memcpy(out, prefix.bytes, prefix.size);
  out += prefix.size;
  out = WriteVarint(out, PbioMakeTag(kEntryEntityField, kPbioWireLengthDelimited));
  out = WriteVarint(out, entity_size);
  out = WriteVarint(out, PbioMakeTag(kEntityIdField, kPbioWireVarint));
  out = WriteVarint(out, id_value);
  // Field 3 is bytes: the state's encoding.
  out = WriteVarint(out, PbioMakeTag(kEntityStateField, kPbioWireLengthDelimited));
  out = WriteVarint(out, state_size);
  for (const SizedComponent& component : sized_) {
    out = WriteVarint(out, PbioMakeTag(component.component_id, kPbioWireLengthDelimited));
    out = WriteVarint(out, component.size);
    out += component.size;
    PbioWriteBackwards(component.fields, out);
  }
  if (!gzip_->Write(record_)) {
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

BinarySnapshotReader::BinarySnapshotReader(std::istream& in, ComponentArenas& arenas)
    : gzip_(GzipInputStream::Create(in)), arenas_(arenas) {}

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
        record_ = buffered.subspan(prefix.size, prefix.length);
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
  next_ = NextEntry{};
  entry_.Reset();
  if (!ReadRecord()) return BadStream(kEntryUnreadable);
  // The entries the writer produces take the direct path; anything else is
  // parsed as a message, which decides what it means.
  const unsigned char* p = record_.data();
  const unsigned char* const end = p + record_.size();
  bool seen_eof = false;
  std::span<const unsigned char> entity;
  WireField field{};
  while (p != end) {
    if (!NextWireField(p, end, field)) return ParseEntry();
    if (field.id == kEntryEofField && field.wire_type == kPbioWireVarint && !seen_eof) {
      seen_eof = true;
      next_.eof = field.value != 0;
    } else if (field.id == kEntryEntityField && field.wire_type == kPbioWireLengthDelimited &&
               !next_.has_entity) {
      next_.has_entity = true;
      entity = field.Bytes();
    } else {
      return ParseEntry();
    }
  }
  p = entity.data();
  const unsigned char* const entity_end = p + entity.size();
  bool seen_id = false;
  bool seen_state = false;
  while (p != entity_end) {
    if (!NextWireField(p, entity_end, field)) return ParseEntry();
    if (field.id == kEntityIdField && field.wire_type == kPbioWireVarint && !seen_id) {
      seen_id = true;
      next_.entity_id = static_cast<std::int64_t>(field.value);
    } else if (field.id == kEntityStateField && field.wire_type == kPbioWireLengthDelimited &&
               !seen_state) {
      seen_state = true;
      next_.state = field.Bytes();
    } else {
      return ParseEntry();
    }
  }
  return {};
}

SnapshotResult<> BinarySnapshotReader::ParseEntry() {
  next_ = NextEntry{};
  entry_ = CreateOwnedPbioMessage();
  Schema_Object* root = entry_.Root().object;
  const bool parsed = static_cast<bool>(PbioParseObject(root, record_));
  // What a malformed entry decoded before the fault still answers HasNext.
  next_.eof = pbio::Get<pbio::BoolType>(root, kEntryEofField);
  if (!parsed) return BadStream(kEntryUnreadable);
  if (pbio::GetObjectCount(root, kEntryEntityField) != 0) {
    // The entity is a nested message of the entry: it must parse as well.
    Schema_Object* entity = pbio::GetObject(root, kEntryEntityField);
    if (pbio::GetError(root) != nullptr) return BadStream(kEntryUnreadable);
    next_.has_entity = true;
    next_.entity_id = pbio::Get<pbio::Int64Type>(entity, kEntityIdField);
    const pbio::BytesView state = pbio::GetBytes(entity, kEntityStateField);
    next_.state = PbioByteSpan(state.data, state.length);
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

SnapshotResult<> BinarySnapshotReader::CollectStatePieces(OwnedPbioMessage<>& state) {
  pieces_.clear();
  // A state in the writer's form (well formed, components in ascending id)
  // is read directly. Ids below 50 are not components.
  const unsigned char* p = next_.state.data();
  const unsigned char* const end = p + next_.state.size();
  std::uint32_t last_id = 0;
  WireField field{};
  bool direct = true;
  while (p != end) {
    if (!NextWireField(p, end, field)) {
      direct = false;
      break;
    }
    if (field.id < kFirstEntityStateComponentId) continue;
    if (field.id < last_id) {
      direct = false;
      break;
    }
    last_id = field.id;
    const bool bytes = field.wire_type == kPbioWireLengthDelimited;
    pieces_.push_back({field.id, bytes ? field.length : 0, bytes ? field.bytes : nullptr});
  }
  if (direct) return {};

  // Otherwise the state is parsed once, in an arena of this call, which
  // reports a malformed state and sorts the fields by id.
  pieces_.clear();
  state = CreateOwnedPbioMessage();
  Schema_Object* state_object = state.Root().object;
  if (Result<> parsed = PbioParseObject(state_object, next_.state); !parsed) {
    usl::string text("Failed to deserialize entity state: ");
    text.append(parsed.Error().message);
    return InvalidData(text);
  }
  const PbioFieldEntry* entry = state_object->entries;
  const PbioFieldEntry* const entries_end = entry + state_object->count;
  for (; entry != entries_end; ++entry) {
    if (entry->field_id < kFirstEntityStateComponentId) continue;
    const bool bytes = entry->storage == PbioStorageKind::StorageBytes;
    pieces_.push_back({entry->field_id, bytes ? entry->byte_length : 0,
                       bytes ? entry->Pointer<unsigned char>() : nullptr});
  }
  return {};
}

SnapshotResult<> BinarySnapshotReader::ReadEntity(SnapshotEntityData& data) {
  if (next_unreadable_) return BadStream(kEntryUnreadable);
  if (!next_.has_entity) return InvalidData("Read invalid snapshot entry: missing entity.");
  data.entity_id = next_.entity_id;

  OwnedPbioMessage<> state;
  if (SnapshotResult<> collected = CollectStatePieces(state); !collected) {
    return collected;
  }
  // Each component is parsed from its own bytes into its own arena: the
  // values of one id, concatenated, are the merge of their objects. Values
  // that are not length-delimited hold no object and are passed over.
  data.components.reserve(pieces_.size());
  const StatePiece* piece = pieces_.data();
  const StatePiece* const end = piece + pieces_.size();
  while (piece != end) {
    const std::uint32_t id = piece->component_id;
    const StatePiece* const first = piece;
    std::uint64_t length = 0;
    for (; piece != end && piece->component_id == id; ++piece) length += piece->length;
    ComponentArenas::Handle component = arenas_.Create();
    if (length != 0) {
      Schema_Object* fields = HolderObject(component.get());
      unsigned char* bytes = static_cast<unsigned char*>(
          PbioObjectAllocate(fields, static_cast<std::size_t>(length), 8));
      std::size_t at = 0;
      for (const StatePiece* part = first; part != piece; ++part) {
        if (part->length == 0) continue;
        std::memcpy(bytes + at, part->bytes, part->length);
        at += part->length;
      }
      // At most the state's length, which a record's limit keeps below 2^31.
      if (!PbioParseFields(fields, bytes, static_cast<std::uint32_t>(at))) {
        const char* error = pbio::GetError(fields);
        usl::string text = ComponentText("Failed to read component ", id, data.entity_id, ": ");
        text.append(error != nullptr ? error : kPbioErrorNoErrorText);
        return InvalidData(text);
      }
    }
    data.components.push_back({id, std::move(component)});
  }
  state.Reset();

  // The entity is whole whatever follows it; an entry that cannot be read
  // is reported by the next call.
  if (!PreReadEntry()) next_unreadable_ = true;
  return {};
}

}  // namespace snapshot
