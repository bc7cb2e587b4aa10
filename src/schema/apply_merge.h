#pragma once
// Field-by-field work on objects and updates: cutting an object into one
// encoded chunk per field id, replacing chunks by field id, rebuilding an
// update from chunks, applying an update to component data, merging one
// update into another, and the default value of a singular field.
//
// A FieldChunk owns its bytes (the encoding of every entry of one field id,
// as tagged fields), so a chunk list stays valid after the object it was cut
// from is cleared or destroyed. Chunks, their lists and their buffers are
// allocated through the allocator hook. One thread at a time, like the
// objects and updates they come from.

#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/allocator.h"
#include "foundation/result.h"
#include "schema/handles.h"
#include "schema/pbio_message.h"

// One field id's encoded entries, as pieces whose concatenation is the
// encoding. A chunk without pieces stands for a cleared field (also when the
// field's entries encode to nothing, as empty lists do).
struct FieldChunk {
  std::uint32_t field_id = 0;
  std::vector<PbioByteSpan, usl::allocator<PbioByteSpan>> pieces;
  // One per piece: the vector that the piece covers exactly, or none when the
  // piece points into memory owned elsewhere.
  std::vector<std::optional<PbioByteVector>, usl::allocator<std::optional<PbioByteVector>>>
      owned_buffers;

  // Appends a piece that owns its bytes.
  void AddOwnedPiece(PbioByteVector bytes);

  // All bytes in one vector (moving the first piece's own vector rather than
  // copying it); the chunk is left without pieces. No bytes: an empty vector,
  // the chunk unchanged.
  PbioByteVector TakeBytes();
  // All bytes as one span; several pieces are first joined into one owned
  // piece.
  PbioByteSpan Flatten();
};

using FieldChunkList = std::vector<FieldChunk, usl::allocator<FieldChunk>>;

inline constexpr char kFieldTooLargeToExtract[] =
    "failed to extract fields out of component data: serialized length of a field exceeds "
    "the 2GiB maximum";

// Replaces the list's content by one chunk per field id of the object,
// ascending. A field of 2^31 bytes or more fails (the chunks made before it
// stay). Leaves one scratch object in the object's arena.
Result<> ExtractFieldChunks(PbioMessage object, FieldChunkList& chunks);

// Chunks of the given fields and events objects (either may be null: that
// list is left as it is), then one chunk without pieces for each cleared id
// that has no chunk yet (a field that is both set and cleared keeps its
// values).
Result<> SplitUpdateIntoFieldChunks(Schema_Object* fields, Schema_Object* events,
                                    const PbioFieldIdSet& cleared, FieldChunkList& field_chunks,
                                    FieldChunkList& event_chunks);
Result<> SplitComponentUpdate(const Schema_ComponentUpdate& update, FieldChunkList& field_chunks,
                              FieldChunkList& event_chunks);

// A new update: each field chunk without pieces becomes a cleared id, the
// others are decoded into the fields object, and the event chunks into the
// events object (the chunks' bytes are copied into the update's arena; several
// pieces are joined first). Fails, building nothing, when a chunk does not
// decode.
Result<Schema_ComponentUpdate> BuildComponentUpdateFromChunks(FieldChunkList& field_chunks,
                                                              FieldChunkList& event_chunks);

// Drops every chunk of `into` whose field id occurs in `from`, then moves
// `from`'s chunks, in order, to the end of `into`.
void ReplaceFieldChunksById(FieldChunkList&& from, FieldChunkList& into);

// Every field the update sets replaces all of the data's entries of that id;
// every field it only clears is removed; events are not applied. False when
// the update cannot be split (nothing changed) or a field's bytes fail to
// decode into the data (the fields handled before stay changed, and the
// data's arena holds the error text).
bool ApplyComponentUpdateToData(const Schema_ComponentUpdate& update, Schema_Object* data);

// Merges `update` into `target`: the update's set and cleared fields replace
// the target's fields of those ids, the update's events follow the target's.
// The target gets a new arena (objects fetched from it before are invalid);
// `update` keeps its cleared fields and loses its field values and events.
// False, with both updates unchanged, when either cannot be split or the
// merged update cannot be rebuilt.
bool MergeComponentUpdateIntoUpdate(Schema_ComponentUpdate& update,
                                    Schema_ComponentUpdate& target);

// A field's type as the schema describes it: a reference to an enum, a
// reference to a type defined in the schema, or a primitive type code (0
// double, 1 float, 2 int32, 3 int64, 4 uint32, 5 uint64, 6 sint32, 7 sint64,
// 8 fixed32, 9 fixed64, 10 sfixed32, 11 sfixed64, 12 bool, 13 string, 14
// bytes, 15 EntityId, 16 Entity). The enum reference is tested first.
struct FieldValueType {
  bool is_enum = false;
  bool is_type = false;
  std::uint32_t primitive = 0;
};

// A chunk holding the default value of a singular field of that type (built
// in the cleared scratch object and encoded), or no piece for an unknown
// primitive code.
FieldChunk WriteDefaultFieldValue(std::uint32_t field_id, const FieldValueType& type,
                                  Schema_Object* scratch);
