#pragma once
// The entity, component and authority cases of the runtime's messages, and
// the receive-side deserialization of component payloads that they share
// with the command handler.
//
// The handlers keep the connection's authority map (entity -> component ->
// the worker's authority): an entry exists from the moment a component is
// added until it is removed, and a lookup of an entry that is absent creates
// it. They append their ops, in the orders below, to the DispatchContext's
// pending ops, each followed by its "<--" "(API)" log line.
//
// Threads: the dispatch thread, under the pipeline lock. The authority lock
// is taken for each lookup or update only, never across an op append or a
// user callback; the send functions read the map meanwhile through
// ConnectionSharedState::GetAuthority.

#include <cstdint>
#include <optional>

#include "protocol/messages.h"
#include "schema/pbio_message.h"
#include "worker/component_vtable.h"
#include "worker/dispatch_context.h"
#include "worker_sdk/worker.h"

namespace message_pipeline {

// Received component data: the vtable, the decode (bytes that do not decode
// end the connection with PAYLOAD) and the vtable's deserialize callback (a
// failure is reported and the connection kept). Nothing when any step
// fails, each failure queued as a level-4 error. `bytes_are_fields`: the
// bytes are the component's own fields, not a component data wrapper.
std::optional<OwnedComponentData> DeserializeReceivedComponentData(std::uint32_t component_id,
                                                                   PbioByteSpan bytes,
                                                                   bool bytes_are_fields,
                                                                   DispatchContext& context);
// The same for an update in its EntityComponentUpdate form.
std::optional<OwnedComponentUpdate> DeserializeReceivedComponentUpdate(std::uint32_t component_id,
                                                                       PbioByteSpan bytes,
                                                                       DispatchContext& context);

// The entity of one snapshot entry of an entity query result: the components
// of its state (ids from 50 up, ascending) that deserialize, copied into the
// op list's arena; entity id 0 when the entry has none.
Worker_Entity BuildQueryResultEntity(pbio_temporary::solvenmark::protocol::SnapshotEntity entry,
                                     DispatchContext& context);

void HandleAddEntity(std::int64_t entity_id, DispatchContext& context);
// Every component of the entity leaves (authoritative ones losing authority
// first), in ascending component id order, then the entity.
void HandleRemoveEntity(std::int64_t entity_id, DispatchContext& context);
// Whether the AddComponent op was produced (the payload deserialized).
bool HandleAddComponent(std::int64_t entity_id, std::uint32_t component_id, PbioByteSpan bytes,
                        DispatchContext& context);
void HandleRemoveComponent(std::int64_t entity_id, std::uint32_t component_id,
                           DispatchContext& context);
// Whether the ComponentUpdate op was produced. The authority map is not read.
bool HandleComponentUpdate(std::int64_t entity_id, std::uint32_t component_id, PbioByteSpan bytes,
                           DispatchContext& context);
void HandleDelegateComponent(std::int64_t entity_id, std::uint32_t component_id,
                             PbioByteSpan bytes, DispatchContext& context);
void HandleUndelegateComponent(std::int64_t entity_id, std::uint32_t component_id,
                               PbioByteSpan bytes, DispatchContext& context);
void HandleUndelegateComponentImminent(std::int64_t entity_id, std::uint32_t component_id,
                                       DispatchContext& context);

}  // namespace message_pipeline
