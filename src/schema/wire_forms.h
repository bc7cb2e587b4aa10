#pragma once
// The byte forms in which component data, component updates and command
// payloads travel inside protocol messages, and their encoders and decoders.
//
// - Component data: a wrapper object whose one field, numbered by the
//   component id, is the data's object.
// - Component update (the EntityComponentUpdate message): field 1 the
//   cleared field ids (each once), field 2 "entity_state" and field 3
//   "entity_event", each an object whose one field, numbered by the
//   component id, is the update's fields or events object, and each absent
//   when that object is empty.
// - Command payload: an object whose field numbered by the component id holds
//   an object whose one field is the command's object, numbered 2i - 1 for
//   the request and 2i for the response of command index i (from 1).
//
// Encoders wrap the handle's objects by reference in a small object that
// stays in the handle's arena, and copy nothing else. Decoders return new
// handles that own everything they point into (decoded updates copy the
// input into their arena; data and payloads copy the one object they return)
// and report every loss of data as an error. One thread at a time per handle.

#include <cstdint>

#include "foundation/result.h"
#include "schema/diff_format.h"
#include "schema/handles.h"
#include "schema/pbio_message.h"

// Field numbers of the EntityComponentUpdate message.
inline constexpr std::uint32_t kEntityComponentUpdateFieldsToClear = 1;
inline constexpr std::uint32_t kEntityComponentUpdateEntityState = 2;
inline constexpr std::uint32_t kEntityComponentUpdateEntityEvent = 3;

// Component ids of an entity state start here; lower field ids are not
// components.
inline constexpr std::uint32_t kFirstEntityStateComponentId = 50;

Result<PbioByteVector> EncodeComponentUpdate(std::uint32_t component_id,
                                             const Schema_ComponentUpdate& update);

// The bytes of EncodeComponentUpdate without its wrapper object, for a
// writer that puts them straight into a larger message: their size (which
// EncodeComponentUpdate refuses from 2^31 bytes up), and the bytes written so
// that they end at `end`, with room for that size before it. Neither changes
// the update.
std::uint64_t ComponentUpdateEncodedSize(std::uint32_t component_id,
                                         const Schema_ComponentUpdate& update);
unsigned char* WriteComponentUpdateBackwards(std::uint32_t component_id,
                                             const Schema_ComponentUpdate& update,
                                             unsigned char* end);

// The update's cleared ids come from field 1 (list and set agree), its fields
// and events objects from the one component of fields 2 and 3. Fails on
// bytes that do not decode, on a field 2 or 3 that holds more than one
// component, and on nested values that fail to decode.
Result<Schema_ComponentUpdate> DecodeComponentUpdate(PbioByteSpan bytes);

Result<PbioByteVector> EncodeComponentData(std::uint32_t component_id,
                                           const PbioArenaHolder& data);

// `bytes_are_fields`: the bytes are the component's own encoded fields;
// otherwise they are a component data wrapper, from which the component's
// object (several occurrences merged, none giving empty data) is taken. Fails
// when the bytes or the component's fields do not decode.
Result<PbioArenaHolderPtr> DecodeComponentData(std::uint32_t component_id, PbioByteSpan bytes,
                                               bool bytes_are_fields);

Result<PbioByteVector> EncodeCommandRequest(std::uint32_t component_id,
                                            std::uint32_t command_index,
                                            const PbioArenaHolder& request);
Result<PbioByteVector> EncodeCommandResponse(std::uint32_t component_id,
                                             std::uint32_t command_index,
                                             const PbioArenaHolder& response);

struct DecodedCommand {
  PbioArenaHolderPtr payload;
  std::uint32_t command_index;
};

// The object under the component id must hold exactly one command field k;
// the command index is (k + 1) / 2 for a request and k / 2 for a response.
Result<DecodedCommand> DecodeCommandRequest(std::uint32_t component_id, PbioByteSpan bytes);
Result<DecodedCommand> DecodeCommandResponse(std::uint32_t component_id, PbioByteSpan bytes);

// The component ids of an entity state: its distinct field ids from 50 up,
// ascending.
PbioFieldIdVector GetEntityStateComponentIds(PbioMessage entity_state);
