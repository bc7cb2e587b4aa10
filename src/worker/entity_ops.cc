/*
 * Turns received entity and component messages into ops on the dispatch context's op list and
 * keeps the connection's shared authority map in step. Component bytes go through the component's
 * vtable. Bytes that fail to decode are logged and end the connection; data that decodes but fails
 * to deserialize is logged and dropped. Removals and authority losses are reported in stages: an
 * Authoritative component first becomes LossImminent and then NotAuthoritative before it is
 * removed. The authority handlers return to the data and update handlers for any payload they
 * carry.
 */
#include "worker/entity_ops.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "schema/handles.h"
#include "schema/wire_forms.h"

namespace message_pipeline {

namespace {

using logging::Category;
using logging::Level;
using pbio_temporary::solvenmark::protocol::EntityComponentUpdate;

// The category of every op line logged in this file.
constexpr auto kReceivedApi = Category::kReceive | Category::kApi;

std::string_view AuthorityText(AuthorityState state) {
  switch (state) {
    case AuthorityState::kNotAuthoritative: return "(NotAuthoritative)";
    case AuthorityState::kAuthoritative: return "(Authoritative)";
    case AuthorityState::kLossImminent: return "(LossImminent)";
  }
  // Reached only for a value outside the three named states, which then reads as NotAuthoritative.
  return "(NotAuthoritative)";
}

// "<Tag> entity: E" and, when given, ", component: C".
void LogOp(logging::Logger& logger, std::string_view tag, std::int64_t entity_id,
           std::optional<std::uint32_t> component_id) {
  // Checked first, so the line is not built when info logging is off for this category.
  if (!logger.ShouldLog(kReceivedApi, Level::kInfo)) return;
  std::string line(tag);
  line += " entity: " + std::to_string(entity_id);
  if (component_id) line += ", component: " + std::to_string(*component_id);
  logger.Log(kReceivedApi, Level::kInfo, line);
}

// The entry's state; an absent entry is created NotAuthoritative.
AuthorityState LookUpAuthority(ConnectionSharedState& shared, std::int64_t entity_id,
                               std::uint32_t component_id) {
  std::lock_guard<std::mutex> lock(shared.authority_mutex);
  // operator[] inserts both the entity and the component entry when they are missing,
  // value-initialised to 0 (NotAuthoritative). So even a read leaves an entry behind, which
  // HandleRemoveEntity later treats like any other.
  return shared.authority[entity_id][component_id];
}

void SetAuthority(ConnectionSharedState& shared, std::int64_t entity_id,
                  std::uint32_t component_id, AuthorityState state) {
  std::lock_guard<std::mutex> lock(shared.authority_mutex);
  shared.authority[entity_id][component_id] = state;
}

// An AuthorityChange op; its line names the component unless `entity_only`.
void AppendAuthorityChange(std::int64_t entity_id, std::uint32_t component_id,
                           AuthorityState state, DispatchContext& context,
                           bool entity_only = false) {
  // AppendOp returns the new op in place, so its fields are filled directly in the list.
  Worker_AuthorityChangeOp& op = context.ops.AppendOp(WORKER_OP_TYPE_AUTHORITY_CHANGE).op.authority_change;
  op.entity_id = entity_id;
  op.component_id = component_id;
  op.authority = static_cast<std::uint8_t>(state);
  // Checked here as well so that the tag string is not concatenated when nothing would be logged.
  if (context.logger.ShouldLog(kReceivedApi, Level::kInfo)) {
    LogOp(context.logger, "<AuthorityChange> " + std::string(AuthorityText(state)), entity_id,
          entity_only ? std::nullopt : std::optional<std::uint32_t>(component_id));
  }
}

// Adds no log line and does not touch the authority map; HandleRemoveEntity uses it and erases the
// whole entity afterwards.
void AppendRemoveComponentOp(std::int64_t entity_id, std::uint32_t component_id,
                             DispatchContext& context) {
  Worker_RemoveComponentOp& op = context.ops.AppendOp(WORKER_OP_TYPE_REMOVE_COMPONENT).op.remove_component;
  op.entity_id = entity_id;
  op.component_id = component_id;
}

// Erases the entry (present or not) and appends a logged RemoveComponent op.
void AppendRemoveComponent(std::int64_t entity_id, std::uint32_t component_id,
                           DispatchContext& context) {
  {
    std::lock_guard<std::mutex> lock(context.shared.authority_mutex);
    // find rather than operator[], so a removal creates no entity entry for an untracked entity.
    const auto entity = context.shared.authority.find(entity_id);
    if (entity != context.shared.authority.end()) entity->second.erase(component_id);
  }
  AppendRemoveComponentOp(entity_id, component_id, context);
  LogOp(context.logger, "<RemoveComponent>", entity_id, component_id);
}

std::string SnapshotPrefix(std::uint32_t component_id) {
  return "Failed to deserialize snapshot for component ID " + std::to_string(component_id) + ": ";
}

std::string UpdatePrefix(std::uint32_t component_id) {
  return "Failed to deserialize update for component ID " + std::to_string(component_id) + ": ";
}

// Bytes that do not decode: the error, and the end of the connection.
void FailUndecodable(std::string text, DispatchContext& context) {
  context.log_queue.Log(WORKER_LOG_LEVEL_ERROR, text);
  // The same text goes to both the user's log and the shutdown, tagged as a payload error.
  context.network.Shutdown(shunt::ErrorCode::PAYLOAD, text);
}

// Declared ahead because ApplyAuthorityPayload uses them before their definitions.
std::string AuthorityGainWarning(std::int64_t entity_id, std::uint32_t component_id);
std::string AuthorityLossWarning(std::int64_t entity_id, std::uint32_t component_id);

// The payload an authority message carries, applied as the component's data
// (dynamic components) or as an update. Whether it produced its op; empty
// bytes without dynamic components draw the gain's or the loss's warning
// instead.
bool ApplyAuthorityPayload(std::int64_t entity_id, std::uint32_t component_id, PbioByteSpan bytes,
                           bool gain, DispatchContext& context) {
  // Without dynamic components the bytes are an update to a component that must already be
  // present; empty bytes carry nothing to apply. The false return stops HandleDelegateComponent
  // from marking the component authoritative.
  if (!context.dynamic_components) {
    if (!bytes.empty()) return HandleComponentUpdate(entity_id, component_id, bytes, context);
    context.log_queue.Log(WORKER_LOG_LEVEL_WARN, gain ? AuthorityGainWarning(entity_id, component_id)
                                                      : AuthorityLossWarning(entity_id, component_id));
    return false;
  }
  // With dynamic components, empty bytes mean the component is gone: its entry is erased and a
  // RemoveComponent op is appended.
  if (bytes.empty()) {
    AppendRemoveComponent(entity_id, component_id, context);
    return true;
  }
  // The update's entity state is the component's data. Bytes that do not
  // parse, or hold no entity state, give no data: the payload is dropped as
  // one that failed to deserialize, with its error, and the connection kept.
  auto update = CreateOwnedPbioMessage<EntityComponentUpdate>();
  std::string failure;
  if (Result<> parsed = PbioParseMessage(update.Root(), bytes); !parsed) {
    failure = std::string(parsed.Error().message);
  } else if (const auto state = update.Root().entity_state(); !state.first) {
    failure = "component update has no entity_state";
  } else if (Result<PbioByteVector> data = PbioSerializeMessage(state.second); !data) {
    failure = std::string(data.Error().message);
  } else {
    // The re-serialized state goes in as component data, and its outcome becomes this function's.
    // HandleAddComponent also resets the entry to NotAuthoritative.
    return HandleAddComponent(entity_id, component_id, data.Value(), context);
  }
  context.log_queue.Log(WORKER_LOG_LEVEL_ERROR, SnapshotPrefix(component_id) + failure);
  return false;
}

std::string AuthorityGainWarning(std::int64_t entity_id, std::uint32_t component_id) {
  return "Received authority over a component (Component ID: " + std::to_string(component_id) +
         ", Entity ID: " + std::to_string(entity_id) +
         ") but the component is not present on the entity. This authority change will be "
         "dropped. Please provide data for this component in the initial entity snapshot. If you "
         "are trying to use the dynamic components feature, please enable this in your "
         "connection parameters.";
}

std::string AuthorityLossWarning(std::int64_t entity_id, std::uint32_t component_id) {
  return "Received an authority loss for component (Component ID: " +
         std::to_string(component_id) + ", Entity ID: " + std::to_string(entity_id) +
         ") but the component is not present in the entity. This authority change will be "
         "dropped. Please provide data for this component in the initial entity snapshot. If you "
         "are trying to use the dynamic component feature, please enable this in your connection "
         "parameters";
}

}  // namespace

std::optional<OwnedComponentData> DeserializeReceivedComponentData(std::uint32_t component_id,
                                                                   PbioByteSpan bytes,
                                                                   bool bytes_are_fields,
                                                                   DispatchContext& context) {
  // Checked before any decoding, so an unknown component returns nothing without touching the
  // bytes and without ending the connection.
  const Worker_ComponentVtable* vtable = context.shared.FindVtable(component_id, context.log_queue);
  if (vtable == nullptr) return std::nullopt;
  // `bytes_are_fields` is passed straight to DecodeComponentData; every call in this file passes
  // false.
  Result<PbioArenaHolderPtr> decoded = DecodeComponentData(component_id, bytes, bytes_are_fields);
  if (!decoded) {
    FailUndecodable(SnapshotPrefix(component_id) + std::string(decoded.Error().message), context);
    return std::nullopt;
  }
  Result<OwnedComponentData> owned = DeserializeComponentData(
      component_id, vtable, AsHandle<Schema_ComponentData>(decoded.Value().release()));
  // Unlike a decode failure, a deserialize failure is only logged: the data is dropped and the
  // connection kept.
  if (!owned) {
    context.log_queue.Log(WORKER_LOG_LEVEL_ERROR,
                          SnapshotPrefix(component_id) + std::string(owned.Error().message));
    return std::nullopt;
  }
  return std::move(owned.Value());
}

std::optional<OwnedComponentUpdate> DeserializeReceivedComponentUpdate(std::uint32_t component_id,
                                                                       PbioByteSpan bytes,
                                                                       DispatchContext& context) {
  const Worker_ComponentVtable* vtable = context.shared.FindVtable(component_id, context.log_queue);
  if (vtable == nullptr) return std::nullopt;
  Result<Schema_ComponentUpdate> decoded = DecodeComponentUpdate(bytes);
  if (!decoded) {
    FailUndecodable(UpdatePrefix(component_id) + std::string(decoded.Error().message), context);
    return std::nullopt;
  }
  Result<OwnedComponentUpdate> owned = DeserializeComponentUpdate(
      component_id, vtable,
      usl::MakeUnique<Schema_ComponentUpdate>(std::move(decoded.Value())).release());
  if (!owned) {
    context.log_queue.Log(WORKER_LOG_LEVEL_ERROR,
                          UpdatePrefix(component_id) + std::string(owned.Error().message));
    return std::nullopt;
  }
  return std::move(owned.Value());
}

Worker_Entity BuildQueryResultEntity(pbio_temporary::solvenmark::protocol::SnapshotEntity entry,
                                     DispatchContext& context) {
  // An entry without an id keeps id 0; one without a state, or a state with no components, gives
  // an entity with no components and a null array.
  Worker_Entity entity{0, 0, nullptr};
  if (const auto id = entry.id(); id.first) entity.entity_id = id.second.id();
  const auto state = entry.state();
  if (!state.first) return entity;
  const PbioFieldIdVector ids = GetEntityStateComponentIds(state.second);
  if (ids.empty()) return entity;
  // The state is a component data wrapper for each of its components.
  Result<PbioByteVector> bytes = PbioSerializeMessage(state.second);
  if (!bytes) {
    // The failure is reported under the first component's id, and the connection is shut down.
    FailUndecodable(SnapshotPrefix(ids.front()) + std::string(bytes.Error().message), context);
    return entity;
  }
  std::vector<Worker_ComponentData, usl::allocator<Worker_ComponentData>> components;
  components.reserve(ids.size());
  for (const std::uint32_t component_id : ids) {
    std::optional<OwnedComponentData> data =
        DeserializeReceivedComponentData(component_id, bytes.Value(), false, context);
    // Components that fail are skipped. For example, ids {5, 7} with 7 unknown give a component
    // count of 1.
    if (data) components.push_back(context.ops.AddComponentData(std::move(*data)));
  }
  // The array lives in the op list's arena, so it lasts as long as the ops that point to it; the
  // local vector is only scratch space.
  Worker_ComponentData* array = context.ops.arena().AllocateArray<Worker_ComponentData>(components.size());
  std::copy(components.begin(), components.end(), array);
  entity.component_count = static_cast<std::uint32_t>(components.size());
  entity.components = array;
  return entity;
}

void HandleAddEntity(std::int64_t entity_id, DispatchContext& context) {
  context.ops.AppendOp(WORKER_OP_TYPE_ADD_ENTITY).op.add_entity.entity_id = entity_id;
  LogOp(context.logger, "<AddEntity>", entity_id, std::nullopt);
}

void HandleRemoveEntity(std::int64_t entity_id, DispatchContext& context) {
  std::vector<std::pair<std::uint32_t, AuthorityState>,
              usl::allocator<std::pair<std::uint32_t, AuthorityState>>>
      components;
  {
    std::lock_guard<std::mutex> lock(context.shared.authority_mutex);
    // operator[] creates an empty map for an untracked entity; the erase below removes it again.
    const auto& map = context.shared.authority[entity_id];
    // The entries are copied under the lock, so the ops below are appended with the lock released.
    components.assign(map.begin(), map.end());
  }
  // Sorted by component id because unordered_map order is unspecified, which keeps the op order
  // stable.
  std::sort(components.begin(), components.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // For {3: Authoritative, 1: NotAuthoritative} the ops are RemoveComponent 1; AuthorityChange
  // LossImminent 3; AuthorityChange NotAuthoritative 3; RemoveComponent 3; then RemoveEntity.
  for (const auto& [component_id, state] : components) {
    if (state == AuthorityState::kAuthoritative) {
      AppendAuthorityChange(entity_id, component_id, AuthorityState::kLossImminent, context, true);
    }
    if (state != AuthorityState::kNotAuthoritative) {
      AppendAuthorityChange(entity_id, component_id, AuthorityState::kNotAuthoritative, context,
                            true);
    }
    AppendRemoveComponentOp(entity_id, component_id, context);
  }
  {
    std::lock_guard<std::mutex> lock(context.shared.authority_mutex);
    context.shared.authority.erase(entity_id);
  }
  context.ops.AppendOp(WORKER_OP_TYPE_REMOVE_ENTITY).op.remove_entity.entity_id = entity_id;
  LogOp(context.logger, "<RemoveEntity>", entity_id, std::nullopt);
}

bool HandleAddComponent(std::int64_t entity_id, std::uint32_t component_id, PbioByteSpan bytes,
                        DispatchContext& context) {
  std::optional<OwnedComponentData> data =
      DeserializeReceivedComponentData(component_id, bytes, false, context);
  // On failure no op is appended and the authority map is left unchanged.
  if (!data) return false;
  // Overwrites any earlier state for the pair, so a re-added component always starts as
  // NotAuthoritative.
  SetAuthority(context.shared, entity_id, component_id, AuthorityState::kNotAuthoritative);
  const Worker_ComponentData view = context.ops.AddComponentData(std::move(*data));
  Worker_AddComponentOp& op = context.ops.AppendOp(WORKER_OP_TYPE_ADD_COMPONENT).op.add_component;
  op.entity_id = entity_id;
  op.data = view;
  LogOp(context.logger, "<AddComponent>", entity_id, component_id);
  return true;
}

void HandleRemoveComponent(std::int64_t entity_id, std::uint32_t component_id,
                           DispatchContext& context) {
  // A pair not yet tracked reads as NotAuthoritative and gets only the RemoveComponent op; the
  // lookup's new entry is then erased by AppendRemoveComponent.
  const AuthorityState state = LookUpAuthority(context.shared, entity_id, component_id);
  if (state == AuthorityState::kAuthoritative) {
    AppendAuthorityChange(entity_id, component_id, AuthorityState::kLossImminent, context);
  }
  if (state != AuthorityState::kNotAuthoritative) {
    AppendAuthorityChange(entity_id, component_id, AuthorityState::kNotAuthoritative, context);
  }
  AppendRemoveComponent(entity_id, component_id, context);
}

bool HandleComponentUpdate(std::int64_t entity_id, std::uint32_t component_id, PbioByteSpan bytes,
                           DispatchContext& context) {
  std::optional<OwnedComponentUpdate> update =
      DeserializeReceivedComponentUpdate(component_id, bytes, context);
  // An update never changes authority; one that fails appends nothing.
  if (!update) return false;
  const Worker_ComponentUpdate view = context.ops.AddComponentUpdate(std::move(*update));
  Worker_ComponentUpdateOp& op = context.ops.AppendOp(WORKER_OP_TYPE_COMPONENT_UPDATE).op.component_update;
  op.entity_id = entity_id;
  op.update = view;
  LogOp(context.logger, "<ComponentUpdate>", entity_id, component_id);
  return true;
}

void HandleDelegateComponent(std::int64_t entity_id, std::uint32_t component_id,
                             PbioByteSpan bytes, DispatchContext& context) {
  // A component in LossImminent is first reported NotAuthoritative, so the caller sees
  // LossImminent, then NotAuthoritative, then Authoritative rather than a direct jump.
  if (LookUpAuthority(context.shared, entity_id, component_id) == AuthorityState::kLossImminent) {
    SetAuthority(context.shared, entity_id, component_id, AuthorityState::kNotAuthoritative);
    AppendAuthorityChange(entity_id, component_id, AuthorityState::kNotAuthoritative, context);
  }
  // When the payload yields no op, the pair stays NotAuthoritative; an untracked pair gains a
  // NotAuthoritative entry from the lookup.
  if (!ApplyAuthorityPayload(entity_id, component_id, bytes, true, context)) {
    return;
  }
  // For LossImminent with valid update bytes the ops are: AuthorityChange NotAuthoritative,
  // ComponentUpdate, AuthorityChange Authoritative.
  SetAuthority(context.shared, entity_id, component_id, AuthorityState::kAuthoritative);
  AppendAuthorityChange(entity_id, component_id, AuthorityState::kAuthoritative, context);
}

void HandleUndelegateComponent(std::int64_t entity_id, std::uint32_t component_id,
                               PbioByteSpan bytes, DispatchContext& context) {
  // Only Authoritative gets the LossImminent step; from LossImminent the change goes straight to
  // NotAuthoritative.
  if (LookUpAuthority(context.shared, entity_id, component_id) == AuthorityState::kAuthoritative) {
    AppendAuthorityChange(entity_id, component_id, AuthorityState::kLossImminent, context);
  }
  SetAuthority(context.shared, entity_id, component_id, AuthorityState::kNotAuthoritative);
  // NotAuthoritative is appended even when the pair already had that state.
  AppendAuthorityChange(entity_id, component_id, AuthorityState::kNotAuthoritative, context);
  // The payload comes after the authority ops, and its outcome is ignored: the loss stands either
  // way.
  ApplyAuthorityPayload(entity_id, component_id, bytes, false, context);
}

void HandleUndelegateComponentImminent(std::int64_t entity_id, std::uint32_t component_id,
                                       DispatchContext& context) {
  // Set whatever the prior state, including for an untracked pair; the message carries no payload.
  SetAuthority(context.shared, entity_id, component_id, AuthorityState::kLossImminent);
  AppendAuthorityChange(entity_id, component_id, AuthorityState::kLossImminent, context);
}

}  // namespace message_pipeline
