/*
 * Moves component update fields between schema objects as per-field encoded chunks.
 * ExtractFieldChunks encodes each field id of an object into its own FieldChunk, and a chunk with
 * no pieces stands for a cleared field. Updates are split into field chunks and event chunks. They
 * are then either parsed into a data object, or merged with another update's chunks by field id
 * and rebuilt into a new update. The chunks own their bytes, so the source objects can be cleared
 * once the rebuild has succeeded.
 */
#include "schema/apply_merge.h"

#include <cstring>
#include <utility>

#include "schema/fields.h"
#include "schema/scalar_types.h"
#include "schema/wire_format.h"

namespace {

// The object's encoding in a vector of exactly its size; the caller has
// checked that it is below 2^31 bytes.
PbioByteVector EncodeObject(Schema_Object* object, std::uint32_t length) {
  // PbioWriteBackwards writes so that the encoding ends at the given end pointer. With a vector of
  // exactly length bytes, the encoding fills it from index 0.
  PbioByteVector bytes(length);
  PbioWriteBackwards(object, bytes.data() + length);
  return bytes;
}

// The chunk's bytes, copied into the object's arena, decoded into the object.
Result<> DecodeChunkInto(FieldChunk& chunk, Schema_Object* object) {
  const PbioMessage message = PbioMessageWrap(object);
  // The chunk is flattened first, so a chunk of several pieces is decoded as one encoding.
  return PbioParseMessage(message, PbioCopyBytesToArenaChecked(message, chunk.Flatten()));
}

}  // namespace

// The piece and its owning buffer are appended at the same position, so for a chunk built only
// this way, pieces[i] points into owned_buffers[i].
void FieldChunk::AddOwnedPiece(PbioByteVector bytes) {
  // Moving a vector keeps its buffer, so the span stays valid.
  pieces.emplace_back(bytes.data(), bytes.size());
  owned_buffers.emplace_back(std::move(bytes));
}

PbioByteVector FieldChunk::TakeBytes() {
  std::size_t total = 0;
  for (const PbioByteSpan& piece : pieces) total += piece.size();
  if (total == 0) return {};
  PbioByteVector bytes;
  std::size_t next = 0;
  // When the first piece is an owned buffer, that buffer becomes the start of the result and its
  // bytes are not copied again; the loop then starts at piece 1.
  if (owned_buffers[0].has_value()) {
    bytes = std::move(*owned_buffers[0]);
    next = 1;
  }
  bytes.reserve(total);
  for (; next < pieces.size(); ++next) {
    const PbioByteSpan piece = pieces[next];
    bytes.insert(bytes.end(), piece.begin(), piece.end());
  }
  pieces.clear();
  owned_buffers.clear();
  return bytes;
}

PbioByteSpan FieldChunk::Flatten() {
  if (pieces.empty()) return {};
  // With several pieces, TakeBytes empties both lists and AddOwnedPiece stores the joined bytes as
  // the only piece. For example, pieces of 3 and 5 bytes become one 8-byte piece, and later calls
  // return it without copying.
  if (pieces.size() == 1) return pieces[0];
  AddOwnedPiece(TakeBytes());
  return pieces[0];
}

Result<> ExtractFieldChunks(PbioMessage object, FieldChunkList& chunks) {
  chunks.clear();
  const PbioFieldIdVector ids = PbioGetUniqueFieldIdVector(object);
  chunks.reserve(ids.size());
  // The scratch object is allocated in the source's arena and is reused for every id, cleared
  // before each one.
  Schema_Object* scratch = pbio::AllocateObject(object.object);
  for (const std::uint32_t id : ids) {
    pbio::Clear(scratch);
    pbio::ShallowCopyField(object.object, scratch, id);
    const std::uint32_t length = PbioWriteBufferLength(scratch);
    if (length == kPbioTooLargeLength) return ErrorT<>(kFieldTooLargeToExtract);
    FieldChunk& chunk = chunks.emplace_back();
    chunk.field_id = id;
    // A zero-length encoding leaves the chunk without pieces, which BuildComponentUpdateFromChunks
    // reads as a cleared field.
    if (length != 0) chunk.AddOwnedPiece(EncodeObject(scratch, length));
  }
  return {};
}

Result<> SplitUpdateIntoFieldChunks(Schema_Object* fields, Schema_Object* events,
                                    const PbioFieldIdSet& cleared, FieldChunkList& field_chunks,
                                    FieldChunkList& event_chunks) {
  if (fields != nullptr) {
    if (Result<> extracted = ExtractFieldChunks(PbioMessageWrap(fields), field_chunks);
        !extracted) {
      return extracted;
    }
  }
  if (events != nullptr) {
    if (Result<> extracted = ExtractFieldChunks(PbioMessageWrap(events), event_chunks);
        !extracted) {
      return extracted;
    }
  }
  // Each cleared id that has no value chunk gets an empty chunk, and inserting into present also
  // removes duplicates among the cleared ids. A cleared field that also has a value keeps only its
  // value chunk.
  if (!cleared.empty()) {
    PbioFieldIdSet present;
    for (const FieldChunk& chunk : field_chunks) present.insert(chunk.field_id);
    for (const std::uint32_t id : cleared) {
      if (present.insert(id).second) field_chunks.emplace_back().field_id = id;
    }
  }
  return {};
}

Result<> SplitComponentUpdate(const Schema_ComponentUpdate& update, FieldChunkList& field_chunks,
                              FieldChunkList& event_chunks) {
  return SplitUpdateIntoFieldChunks(update.fields, update.events, update.cleared, field_chunks,
                                    event_chunks);
}

Result<Schema_ComponentUpdate> BuildComponentUpdateFromChunks(FieldChunkList& field_chunks,
                                                              FieldChunkList& event_chunks) {
  Schema_ComponentUpdate update = Schema_ComponentUpdate::New();
  for (const FieldChunk& chunk : field_chunks) {
    if (chunk.pieces.empty()) update.AddClearedField(chunk.field_id);
  }
  // When every chunk is a cleared one, there is nothing to decode into update.fields.
  if (update.cleared.size() < field_chunks.size()) {
    for (FieldChunk& chunk : field_chunks) {
      if (Result<> decoded = DecodeChunkInto(chunk, update.fields); !decoded) {
        // On failure, the partly built update is dropped and only the error is returned.
        return std::move(decoded).Error();
      }
    }
  }
  for (FieldChunk& chunk : event_chunks) {
    if (Result<> decoded = DecodeChunkInto(chunk, update.events); !decoded) {
      return std::move(decoded).Error();
    }
  }
  return update;
}

// A chunk of from replaces any chunk of into with the same id, and the new chunks go to the end.
// For example, into {1, 2, 3} and from {2, 5} give {1, 3, 2, 5}.
void ReplaceFieldChunksById(FieldChunkList&& from, FieldChunkList& into) {
  PbioFieldIdSet replaced;
  for (const FieldChunk& chunk : from) replaced.insert(chunk.field_id);
  std::erase_if(into,
                [&](const FieldChunk& chunk) { return replaced.contains(chunk.field_id); });
  for (FieldChunk& chunk : from) into.push_back(std::move(chunk));
  from.clear();
}

bool ApplyComponentUpdateToData(const Schema_ComponentUpdate& update, Schema_Object* data) {
  FieldChunkList field_chunks;
  FieldChunkList event_chunks;  // events are never applied to data
  if (!SplitComponentUpdate(update, field_chunks, event_chunks)) return false;
  // Every field named by a chunk is cleared before any is parsed, including fields that only have
  // a cleared chunk, which are cleared and nothing more.
  for (const FieldChunk& chunk : field_chunks) pbio::ClearField(data, chunk.field_id);
  for (FieldChunk& chunk : field_chunks) {
    const PbioByteVector bytes = chunk.TakeBytes();
    const auto length = static_cast<std::uint32_t>(bytes.size());
    unsigned char* buffer = pbio::AllocateBuffer(data, length);
    if (length != 0) std::memcpy(buffer, bytes.data(), length);
    // A failure returns false with the fields already cleared and the earlier chunks already
    // parsed into data.
    if (!PbioParseFields(data, buffer, length)) return false;
  }
  return true;
}

bool MergeComponentUpdateIntoUpdate(Schema_ComponentUpdate& update,
                                    Schema_ComponentUpdate& target) {
  FieldChunkList update_fields;
  FieldChunkList update_events;
  FieldChunkList target_fields;
  FieldChunkList target_events;
  if (!SplitComponentUpdate(update, update_fields, update_events)) return false;
  // Both updates are split before anything is changed, so when any step up to the rebuild fails,
  // both updates are left untouched.
  if (!SplitComponentUpdate(target, target_fields, target_events)) return false;
  ReplaceFieldChunksById(std::move(update_fields), target_fields);
  // Events are not replaced by id: the update's events follow the target's.
  for (FieldChunk& chunk : update_events) target_events.push_back(std::move(chunk));
  Result<Schema_ComponentUpdate> merged =
      BuildComponentUpdateFromChunks(target_fields, target_events);
  if (!merged) return false;
  // Only now that nothing can fail: the chunks own their bytes, so the
  // update's objects may be emptied after the rebuild.
  pbio::Clear(update.fields);
  pbio::Clear(update.events);
  target = std::move(merged).Value();
  return true;
}

FieldChunk WriteDefaultFieldValue(std::uint32_t field_id, const FieldValueType& type,
                                  Schema_Object* scratch) {
  // kNoBytes gives AddBytes an address for the zero-length string and bytes value.
  static constexpr unsigned char kNoBytes[1] = {0};
  pbio::Clear(scratch);
  // Each value is the zero of its type's encoding. Enums are written as uint32 0, and user types
  // and Entity are written as an empty object.
  if (type.is_enum) {
    pbio::Add<pbio::Uint32Type>(scratch, field_id, 0);
  } else if (type.is_type) {
    pbio::AddObject(scratch, field_id);
  } else {
    switch (type.primitive) {
      case 0:  // double
        pbio::Add<pbio::DoubleType>(scratch, field_id, 0.0);
        break;
      case 1:  // float
        pbio::Add<pbio::FloatType>(scratch, field_id, 0.0f);
        break;
      case 2:  // int32
      case 4:  // uint32
        pbio::Add<pbio::Uint32Type>(scratch, field_id, 0);
        break;
      case 3:   // int64
      case 5:   // uint64
      case 15:  // EntityId
        pbio::Add<pbio::Uint64Type>(scratch, field_id, 0);
        break;
      case 6:  // sint32
        pbio::Add<pbio::Sint32Type>(scratch, field_id, 0);
        break;
      case 7:  // sint64
        pbio::Add<pbio::Sint64Type>(scratch, field_id, 0);
        break;
      case 8:   // fixed32
      case 10:  // sfixed32
        pbio::Add<pbio::Fixed32Type>(scratch, field_id, 0);
        break;
      case 9:   // fixed64
      case 11:  // sfixed64
        pbio::Add<pbio::Fixed64Type>(scratch, field_id, 0);
        break;
      case 12:  // bool
        pbio::Add<pbio::BoolType>(scratch, field_id, 0);
        break;
      case 13:  // string
      case 14:  // bytes
        pbio::AddBytes(scratch, field_id, kNoBytes, 0);
        break;
      case 16:  // Entity
        pbio::AddObject(scratch, field_id);
        break;
      // A primitive code not listed adds nothing, so the encoding is empty and the chunk has no
      // pieces, which reads as a cleared field.
      default:
        break;
    }
  }
  FieldChunk chunk;
  chunk.field_id = field_id;
  const std::uint32_t length = PbioWriteBufferLength(scratch);
  if (length != 0) chunk.AddOwnedPiece(EncodeObject(scratch, length));
  return chunk;
}
