/*
 * Runs a local runtime for worker tests: a modular connection manager on loopback and, when asked,
 * legacy listeners, each accepting workers that present the configured token. Every connection is
 * driven by its own DayScript, which sends a fixed opening, answers the worker's messages and
 * commands from the one EntityStore shared by all connections, and records each parsed message as
 * JSON. ModularPeer callbacks and LegacyListener threads forward new lines to the runtime's record
 * under a mutex, where tests read them or wait with WaitForRecord. Shutdown sets a stopping flag,
 * joins the legacy threads, then ends the modular stack before its peers are freed.
 */
#include "support/test_runtime.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

#include "foundation/allocator.h"
#include "logging/logger.h"
#include "net/core/error_codes.h"
#include "net/modular/connection/connection_impl.h"
#include "net/modular/connection/negotiation_messages.h"
#include "net/modular/runtime/connection_manager_runtime.h"
#include "net/core/resolve.h"
#include "net/core/socket.h"
#include "net/legacy/client.h"
#include "protocol/messages.h"
#include "schema/pbio_message.h"
#include "support/self_signed.h"
#include "worker_sdk/schema.h"

namespace test_runtime {

namespace proto = pbio_temporary::solvenmark::protocol;

namespace {

constexpr std::int32_t kStatusSuccess = 1;
constexpr std::int32_t kStatusNotFound = 5;
constexpr std::int32_t kStatusApplicationError = 6;
constexpr std::uint32_t kPositionComponentId = 54;

// A serialization failure yields empty bytes rather than an error, so callers always get a Bytes
// value.
Bytes Serialize(PbioMessage message) {
  auto bytes = PbioSerializeMessage(message);
  if (!bytes) return {};
  return Bytes(bytes.Value().begin(), bytes.Value().end());
}

// A byte string in the message's arena, so that it outlives the caller's.
PbioByteSpan Keep(PbioMessage message, std::span<const std::uint8_t> bytes) {
  return PbioCopyBytesToArena(message, PbioByteSpan(bytes.data(), bytes.size()));
}
std::string_view KeepText(PbioMessage message, std::string_view text) {
  const PbioByteSpan kept =
      Keep(message, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return {reinterpret_cast<const char*>(kept.data()), kept.size()};
}

// The fields object of each of the day's components.
Bytes DayComponentFields(std::uint32_t component_id) {
  // Fixed contents per component id: 50 gets one bytes field, and the position component gets a
  // coordinate object (1.5, 0, -2.5) in field 1. The day component gets an int32 7 and a bytes
  // field, and any other id, such as 55, gets an empty object.
  auto fields = CreateOwnedPbioMessage();
  Schema_Object* object = fields.Root().object;
  static const std::uint8_t kOwner[] = {'r', 'u', 'n', 't', 'i', 'm', 'e'};
  static const std::uint8_t kMorning[] = {'m', 'o', 'r', 'n', 'i', 'n', 'g'};
  switch (component_id) {
    case 50:
      Schema_AddBytes(object, 1, kOwner, sizeof kOwner);
      break;
    case kPositionComponentId: {
      Schema_Object* coordinates = Schema_AddObject(object, 1);
      Schema_AddDouble(coordinates, 1, 1.5);
      Schema_AddDouble(coordinates, 2, 0.0);
      Schema_AddDouble(coordinates, 3, -2.5);
      break;
    }
    case kDayComponentId:
      Schema_AddInt32(object, 1, 7);
      Schema_AddBytes(object, 2, kMorning, sizeof kMorning);
      break;
    default:
      break;
  }
  return Serialize(fields.Root());
}

EntityStore::Entity DayEntity(std::initializer_list<std::uint32_t> components) {
  EntityStore::Entity entity;
  // Each listed id maps to its serialized fields; a repeated id just overwrites the same key.
  for (std::uint32_t id : components) entity[id] = DayComponentFields(id);
  return entity;
}

// Fills `state` (an object whose field numbered by the component id holds the
// component's fields) from the entity, with every component or the listed ones.
void FillEntityState(PbioMessage state, const EntityStore::Entity& entity,
                     const std::vector<std::uint32_t>* only) {
  for (const auto& [id, fields] : entity) {
    // With `only`, components not in the list are skipped; a null list copies every component.
    if (only != nullptr && std::find(only->begin(), only->end(), id) == only->end()) continue;
    // The component's bytes are first copied into the state's arena, so the parsed sub-object
    // never points into `entity`, which may be gone before the state is serialized.
    Schema_Object* component = Schema_AddObject(state.object, id);
    (void)PbioParseMessage(PbioMessageWrap(component), Keep(state, fields));
  }
}

// The entity's components from an entity state object.
EntityStore::Entity EntityFromState(PbioMessage state) {
  EntityStore::Entity entity;
  for (std::uint32_t id : PbioGetUniqueFieldIdVector(state)) {
    // Field ids below 50 are not read as components.
    if (id < 50) continue;
    entity[id] = Serialize(PbioMessageWrap(Schema_GetObject(state.object, id)));
  }
  return entity;
}

// A component's data wrapper: one field, numbered by the component id.
Bytes ComponentDataBytes(std::uint32_t component_id, const Bytes& fields) {
  auto wrapper = CreateOwnedPbioMessage();
  EntityStore::Entity one{{component_id, fields}};
  // Reuses FillEntityState with a one-entry entity, so the wrapper's only field is numbered by
  // component_id and holds the fields.
  FillEntityState(wrapper.Root(), one, nullptr);
  return Serialize(wrapper.Root());
}

// An EntityComponentUpdate whose state sets the component's fields.
Bytes ComponentUpdateBytes(std::uint32_t component_id, const Bytes& fields) {
  auto update = CreateOwnedPbioMessage<proto::EntityComponentUpdate>();
  FillEntityState(update.Root().mutable_entity_state(), {{component_id, fields}}, nullptr);
  return Serialize(update.Root());
}

// The sub-message, or an empty one (in the parent's arena) when it is absent:
// what a peer leaves out reads as empty, never as a null view.
template <class M, class Parent>
M Or(std::pair<bool, M> field, Parent parent) {
  // 2^29 - 1 is the largest field number the wire format allows, and nothing here sets it, so
  // asking for it always gives the empty object.
  constexpr std::uint32_t kUnusedFieldId = (1u << 29) - 1;
  return field.first ? field.second
                     : PbioMessageWrapAs<M>(Schema_GetObject(parent.object, kUnusedFieldId));
}

// An id read either as a plain int64 field 1 or as a wrapped {1 id}.
std::int64_t WrappedId(PbioMessage message) {
  // A sub-object at field 1 means the wrapped form {1: {1: id}}; otherwise the int64 is read
  // straight from field 1.
  if (Schema_GetObjectCount(message.object, 1) != 0) {
    return Schema_GetInt64(Schema_GetObject(message.object, 1), 1);
  }
  return Schema_GetInt64(message.object, 1);
}

bool PositionOf(const EntityStore::Entity& entity, double (&xyz)[3]) {
  const auto it = entity.find(kPositionComponentId);
  if (it == entity.end()) return false;
  auto position = CreateOwnedPbioMessage();
  // Unparsable position bytes count as no position, so spatial constraints then match nothing.
  if (!PbioParseMessage(position.Root(), PbioByteSpan(it->second.data(), it->second.size()))) {
    return false;
  }
  Schema_Object* coordinates = Schema_GetObject(position.Root().object, 1);
  // Coordinate fields 1, 2 and 3 are read as x, y and z.
  for (std::uint32_t i = 0; i < 3; ++i) xyz[i] = Schema_GetDouble(coordinates, i + 1);
  return true;
}

// Constraints nested deeper than this match nothing (a peer's message may
// nest them as deep as its bytes allow).
constexpr int kMaxConstraintDepth = 64;

bool Matches(proto::Constraint constraint, std::int64_t id, const EntityStore::Entity& entity,
             int depth = 0) {
  // Depth counts nested and, or and not levels: the 65th level below the root returns false, and a
  // not above it turns that into true.
  if (depth > kMaxConstraintDepth) return false;
  if (constraint.has_entity_id_constraint()) {
    // The kinds are tried in this order and the first present one decides; a constraint carrying
    // several kinds is judged by the first only.
    return WrappedId(Or(constraint.entity_id_constraint(), constraint)) == id;
  }
  if (constraint.has_component_constraint()) {
    return entity.contains(Or(constraint.component_constraint(), constraint).component());
  }
  if (constraint.has_and_constraint()) {
    // An empty conjunct list matches every entity; an empty disjunct list below matches none.
    for (auto conjunct : Or(constraint.and_constraint(), constraint).conjunct_list()) {
      if (!Matches(conjunct, id, entity, depth + 1)) return false;
    }
    return true;
  }
  if (constraint.has_or_constraint()) {
    for (auto disjunct : Or(constraint.or_constraint(), constraint).disjunct_list()) {
      if (Matches(disjunct, id, entity, depth + 1)) return true;
    }
    return false;
  }
  if (constraint.has_not_constraint()) {
    // The negated constraint is field 1 of the not_constraint object.
    return !Matches(PbioMessageWrapAs<proto::Constraint>(
                        Schema_GetObject(Or(constraint.not_constraint(), constraint).object, 1)),
                    id, entity, depth + 1);
  }
  if (constraint.has_true_constraint()) return true;
  const bool sphere = constraint.has_sphere_constraint();
  if (sphere || constraint.has_cylinder_constraint()) {
    // A cylinder is read through the sphere view, with its centre at field 1 and the sphere's
    // radius field. Its dy is dropped, so the distance is taken in the x-z plane.
    const proto::SphereConstraint shape =
        sphere ? Or(constraint.sphere_constraint(), constraint)
               : PbioMessageWrapAs<proto::SphereConstraint>(
                     Or(constraint.cylinder_constraint(), constraint).object);
    double xyz[3];
    if (!PositionOf(entity, xyz)) return false;
    Schema_Object* centre = Schema_GetObject(shape.object, 1);
    const double dx = xyz[0] - Schema_GetDouble(centre, 1);
    const double dy = sphere ? xyz[1] - Schema_GetDouble(centre, 2) : 0.0;
    const double dz = xyz[2] - Schema_GetDouble(centre, 3);
    // With the seeded position (1.5, 0, -2.5) and a sphere at the origin, the distance is
    // sqrt(2.25 + 0 + 6.25) ≈ 2.92. The entity matches a radius of 3 but not one of 2.9.
    return std::sqrt(dx * dx + dy * dy + dz * dz) <= shape.radius();
  }
  // False, box and anything unknown match nothing.
  return false;
}

// The answer to a command payload: each request object of the component
// (field 2i - 1 for command index i) comes back as the response object of
// the same index (field 2i).
Bytes ResponsePayload(PbioByteSpan request, std::uint32_t component_id) {
  auto parsed = CreateOwnedPbioMessage();
  auto answer = CreateOwnedPbioMessage();
  if (!PbioParseMessage(parsed.Root(), request)) return {};
  Schema_Object* commands = Schema_GetObject(parsed.Root().object, component_id);
  Schema_Object* responses = Schema_AddObject(answer.Root().object, component_id);
  // Even fields are responses and the odd placeholder id 2^29 - 1 is no command, so both are
  // skipped. For example, request fields 1 and 3 become response fields 2 and 4.
  for (std::uint32_t field : PbioGetUniqueFieldIdVector(PbioMessageWrap(commands))) {
    if (field % 2 == 0 || field == (1u << 29) - 1) continue;
    // Serializing and reparsing copies the request object into the answer's arena, so the response
    // holds the same fields without pointing into `parsed`.
    const Bytes object = Serialize(PbioMessageWrap(Schema_GetObject(commands, field)));
    (void)PbioParseMessage(PbioMessageWrap(Schema_AddObject(responses, field + 1)),
                           Keep(answer.Root(), object));
  }
  return Serialize(answer.Root());
}

// Keeps each ToWorker's owned message alive until Take, so spans stored in its arena with Keep
// stay valid while it is built. Take serializes in Add order and empties the list.
class Outgoing {
 public:
  proto::ToWorker Add() {
    messages_.push_back(CreateOwnedPbioMessage<proto::ToWorker>());
    return messages_.back().Root();
  }
  std::vector<Bytes> Take() {
    std::vector<Bytes> bytes;
    for (auto& message : messages_) bytes.push_back(Serialize(message.Root()));
    messages_.clear();
    return bytes;
  }

 private:
  std::vector<OwnedPbioMessage<proto::ToWorker>> messages_;
};

void AddComponentMessage(proto::ToWorker message, std::int64_t entity_id,
                         std::uint32_t component_id) {
  // The component's data is the wrapper form, with the fields nested under the component id,
  // copied into the message's arena.
  auto add = message.mutable_add_component();
  add.set_entity_id(entity_id);
  add.set_component_id(component_id);
  add.set_entity_state(
      Keep(message, ComponentDataBytes(component_id, DayComponentFields(component_id))));
}

// A FromWorker that is one component update (field 4) as the ToWorker that
// carries the same update back (field 8): both fields hold the same
// ComponentUpdate message, so only the key byte changes. Nothing when the
// bytes are anything else.
std::optional<Bytes> EchoedUpdate(std::span<const std::uint8_t> bytes) {
  // Protobuf keys are (field << 3) | wire type, with 2 meaning length-delimited: 0x22 for field 4
  // and 0x42 for field 8.
  constexpr std::uint8_t kFromWorkerUpdateKey = (4 << 3) | 2;
  constexpr std::uint8_t kToWorkerUpdateKey = (8 << 3) | 2;
  if (bytes.empty() || bytes[0] != kFromWorkerUpdateKey) return std::nullopt;
  std::uint64_t length = 0;
  std::size_t at = 1;
  // Decodes the varint length after the key, at most five bytes (shifts 0 to 28), and echoes only
  // when it covers exactly the rest of the bytes. For example, 22 03 aa bb cc has length 3 with 3
  // bytes left, so 42 03 aa bb cc comes back.
  for (int shift = 0; at < bytes.size() && shift < 35; shift += 7) {
    const std::uint8_t byte = bytes[at++];
    length |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      if (length != bytes.size() - at) return std::nullopt;
      Bytes echo(bytes.begin(), bytes.end());
      echo[0] = kToWorkerUpdateKey;
      return echo;
    }
  }
  // Running out of bytes, or a varint longer than five bytes, gives nothing.
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// EntityStore

EntityStore::EntityStore() {
  // Both entities exist from the start, so queries and deletes find them before any create; only
  // the worker's entity also carries component 55.
  entities_[kWorkerEntityId] = DayEntity({50, kPositionComponentId, 55, kDayComponentId});
  entities_[kRuntimeEntityId] = DayEntity({50, kPositionComponentId, kDayComponentId});
}

bool EntityStore::Add(std::int64_t id, Entity entity) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entity untouched and reports false, which the create command turns
  // into an error.
  return entities_.emplace(id, std::move(entity)).second;
}

bool EntityStore::Remove(std::int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return entities_.erase(id) != 0;
}

// Hands out a contiguous block. With the counter at N, Reserve(3) returns N and the next call
// starts at N + 3.
std::int64_t EntityStore::Reserve(std::uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t first = next_reserved_;
  next_reserved_ += count;
  return first;
}

std::map<std::int64_t, EntityStore::Entity> EntityStore::Entities() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy taken under the lock, so a query can walk it while other connections add or remove
  // entities.
  return entities_;
}

// ---------------------------------------------------------------------------
// DayScript

Bytes InitialConfigurationMessage() {
  // The legacy handshake's first message, sent before worker_ready. It carries the same worker id,
  // entity, attributes and flags as ModularConfiguration.
  auto message = CreateOwnedPbioMessage<proto::ToWorker>();
  auto configuration = message.Root().mutable_configuration_update();
  configuration.set_is_complete_list(true);
  configuration.set_worker_id(kWorkerId);
  configuration.set_worker_entity_id(kWorkerEntityId);
  auto attributes = configuration.mutable_attribute_set();
  attributes.add_attribute("day");
  attributes.add_attribute("worker");
  for (const auto& [name, value] : {std::pair{"a", "1"}, std::pair{"b", "2"}}) {
    auto flag = configuration.add_worker_flag();
    flag.set_name(name);
    flag.set_value(value);
  }
  return Serialize(message.Root());
}

DayScript::DayScript(EntityStore& store, Mode mode) : store_(store), mode_(mode) {}

std::vector<Bytes> DayScript::Start() {
  Outgoing out;
  // The opening has three messages. First comes one op-codes batch adding the worker entity and
  // its four components, then a grant of the day component with epoch 1 and its fields. Last is a
  // ping with timestamp 1, whose pong drives the close and truncate modes.
  proto::ToWorker batch_message = out.Add();
  auto batch = batch_message.mutable_op_codes();
  batch.add_code().mutable_add_entity().set_entity_id(kWorkerEntityId);
  for (std::uint32_t id : {50u, kPositionComponentId, 55u, kDayComponentId}) {
    AddComponentMessage(batch.add_code(), kWorkerEntityId, id);
  }
  proto::ToWorker grant = out.Add();
  auto delegate = grant.mutable_delegate_component();
  delegate.set_entity_id(kWorkerEntityId);
  delegate.set_component_id(kDayComponentId);
  delegate.set_entity_component_update(
      Keep(grant, ComponentUpdateBytes(kDayComponentId, DayComponentFields(kDayComponentId))));
  delegate.set_authority_epoch(1);
  out.Add().mutable_ping().set_timestamp(1);
  return out.Take();
}

std::vector<Bytes> DayScript::OnMessage(std::span<const std::uint8_t> bytes, bool& close) {
  close = false;
  if (mode_ == Mode::kEcho) {
    // In echo mode, a FromWorker holding one update comes back as a ToWorker without being parsed
    // or recorded; anything else falls through to normal handling.
    if (std::optional<Bytes> echo = EchoedUpdate(bytes)) return {std::move(*echo)};
  }
  auto message = CreateOwnedPbioMessage<proto::FromWorker>();
  if (auto parsed = PbioParseMessage(message.Root(), PbioByteSpan(bytes.data(), bytes.size()));
      !parsed) {
    // Unparsable bytes are recorded with the parser's reason and get no answer.
    record_.push_back("unreadable: " + std::string(parsed.Error().message));
    return {};
  }
  proto::FromWorker from = message.Root();
  usl::string line;
  // Every parsed message is recorded as JSON before it is handled; callers compare record sizes to
  // see whether a line was added.
  FromWorkerToJsonString(from, line);
  record_.emplace_back(line.data(), line.size());

  Outgoing out;
  // Commands are parsed again in OnCommand from the raw bytes.
  if (from.has_begin_command()) return OnCommand(bytes);
  if (from.has_pong()) {
    if (mode_ == Mode::kClose) close = true;
    if (mode_ == Mode::kTruncate) {
      proto::ToWorker update_message = out.Add();
      auto update = update_message.mutable_component_update();
      update.set_entity_id(kWorkerEntityId);
      update.set_component_id(kDayComponentId);
      update.set_entity_component_update(
          Keep(update_message, ComponentUpdateBytes(kDayComponentId,
                                                    DayComponentFields(kDayComponentId))));
      std::vector<Bytes> cut = out.Take();
      // Dropping the last three bytes leaves a ToWorker whose declared lengths run past its end.
      cut.back().resize(cut.back().size() - 3);
      return cut;
    }
    return {};
  }
  // Only metrics that carry a load get an answer: a flag change (b becomes 3) and an imminent
  // undelegation of the day component.
  if (from.has_worker_metrics() && Or(from.worker_metrics(), from).has_load()) {
    auto flag = out.Add().mutable_configuration_update().add_worker_flag();
    flag.set_name("b");
    flag.set_value("3");
    auto imminent = out.Add().mutable_undelegate_component_imminent();
    imminent.set_entity_id(kWorkerEntityId);
    imminent.set_component_id(static_cast<std::int32_t>(kDayComponentId));
    return out.Take();
  }
  if (from.has_undelegate_component_imminent_ack()) {
    const auto ack = Or(from.undelegate_component_imminent_ack(), from);
    // An ack for any other entity or component is ignored.
    if (ack.entity_id() != kWorkerEntityId ||
        static_cast<std::uint32_t>(ack.component_id()) != kDayComponentId) {
      return {};
    }
    // With the component's data, as the grant had: a worker without dynamic
    // components takes it as an update.
    proto::ToWorker take = out.Add();
    auto undelegate = take.mutable_undelegate_component();
    undelegate.set_entity_id(kWorkerEntityId);
    undelegate.set_component_id(kDayComponentId);
    undelegate.set_entity_component_update(
        Keep(take, ComponentUpdateBytes(kDayComponentId, DayComponentFields(kDayComponentId))));
    // Epoch 2 follows the grant's epoch 1, and the entity's removal is queued after the
    // undelegation in the same answers.
    undelegate.set_authority_epoch(2);
    out.Add().mutable_remove_entity().set_entity_id(kWorkerEntityId);
    return out.Take();
  }
  return {};
}

std::vector<Bytes> DayScript::OnCommand(std::span<const std::uint8_t> bytes) {
  auto message = CreateOwnedPbioMessage<proto::FromWorker>();
  (void)PbioParseMessage(message.Root(), PbioByteSpan(bytes.data(), bytes.size()));
  // Or makes absent parts read as empty, so a command missing its parts still gets an end_command,
  // with request id 0 when none was given.
  const auto begin = Or(message.Root().begin_command(), message.Root());
  const auto request = Or(begin.request(), begin);

  Outgoing out;
  proto::ToWorker answer = out.Add();
  auto end = answer.mutable_end_command();
  // The reply starts as success. fail() clears any response set so far and puts its code and text,
  // copied into the reply's arena, in its place.
  end.set_request_id(begin.request_id());
  auto status = end.mutable_status();
  status.set_status_code(kStatusSuccess);
  auto fail = [&](std::int32_t code, const std::string& text) {
    end.clear_response();
    status.set_status_code(code);
    status.set_message(KeepText(answer, text));
  };

  if (request.has_entity_command_request()) {
    const auto command = Or(request.entity_command_request(), request);
    const std::int64_t entity_id = Or(command.endpoint(), command).entity_id();
    // Entity commands are answered only for the runtime's entity; each request object comes back
    // as its response.
    if (entity_id != kRuntimeEntityId) {
      fail(kStatusNotFound, "entity " + std::to_string(entity_id) + " is not the runtime's");
      return out.Take();
    }
    end.mutable_response().mutable_entity_command_response().set_payload(
        Keep(answer, ResponsePayload(command.payload(),
                                     Or(command.endpoint(), command).component_id())));
    // The runtime's own command to the worker's component.
    proto::ToWorker ask = out.Add();
    auto runtime_begin = ask.mutable_begin_command();
    // After the answer comes the runtime's own command to the worker's day component. Its payload
    // is {day: {1: {1: 42}}}, with a 10 s deadline and caller metadata naming the runtime.
    runtime_begin.set_request_id(kRuntimeCommandRequestId);
    auto runtime_command = runtime_begin.mutable_request().mutable_entity_command_request();
    auto endpoint = runtime_command.mutable_endpoint();
    endpoint.set_entity_id(kWorkerEntityId);
    endpoint.set_component_id(kDayComponentId);
    auto payload = CreateOwnedPbioMessage();
    Schema_AddInt32(Schema_AddObject(Schema_AddObject(payload.Root().object, kDayComponentId), 1),
                    1, 42);
    runtime_command.set_payload(Keep(ask, Serialize(payload.Root())));
    runtime_begin.mutable_deadline().set_deadline_ms(10000);
    auto caller = runtime_begin.mutable_caller_metadata();
    caller.set_worker_id("runtime");
    caller.mutable_attribute_set().add_attribute("runtime");
    return out.Take();
  }

  // Anything that is not an entity command is read as a system command; a request of neither kind
  // falls through to the unknown-command error.
  const auto system = Or(request.system_command_request(), request);
  auto response = end.mutable_response().mutable_system_command_response();
  if (system.has_reserve_entity_id_request()) {
    const std::int32_t count = Or(system.reserve_entity_id_request(), system).num_ids_to_reserve();
    // Zero or negative counts are refused before the cast to unsigned, so Reserve only gets
    // positive counts.
    if (count <= 0) {
      fail(kStatusApplicationError, "cannot reserve " + std::to_string(count) + " entity ids");
      return out.Take();
    }
    const std::int64_t first = store_.Reserve(static_cast<std::uint32_t>(count));
    response.mutable_reserve_entity_id_response().mutable_entity_id().set_id(first);
  } else if (system.has_create_entity_request()) {
    const auto create = Or(system.create_entity_request(), system);
    // Without an explicit id, one is taken from the same counter as reserve requests. The
    // components come from the template's entity state, skipping fields below 50.
    const std::int64_t id = create.has_entity_id() ? Or(create.entity_id(), create).id()
                                                   : store_.Reserve(1);
    EntityStore::Entity entity =
        EntityFromState(Or(Or(create.template_(), create).entity_state(), create));
    // A duplicate id is refused, and the store keeps the old entity.
    if (!store_.Add(id, std::move(entity))) {
      fail(kStatusApplicationError, "entity " + std::to_string(id) + " already exists");
      return out.Take();
    }
    response.mutable_create_entity_response().mutable_entity_id().set_id(id);
  } else if (system.has_delete_entity_request()) {
    const std::int64_t id = WrappedId(Or(system.delete_entity_request(), system));
    if (!store_.Remove(id)) {
      fail(kStatusNotFound, "no entity " + std::to_string(id));
      return out.Take();
    }
    response.mutable_delete_entity_response();
  } else if (system.has_entity_query_request()) {
    // One copy of the store answers every query in the request.
    const auto entities = store_.Entities();
    auto query_response = response.mutable_entity_query_response();
    for (auto query : Or(system.entity_query_request(), system).query_list()) {
      auto result = query_response.add_result();
      const auto constraint = Or(query.constraint(), query);
      const auto type = Or(query.result_type(), query);
      std::uint32_t count = 0;
      std::vector<std::uint32_t> only;
      const bool snapshot = type.has_snapshot();
      // full_snapshot copies all components; otherwise only the listed ids are copied, and an
      // empty list gives states with no components.
      const bool full = snapshot && Or(type.snapshot(), type).full_snapshot();
      if (snapshot) {
        for (std::uint32_t id : Or(type.snapshot(), type).component_id_list()) only.push_back(id);
      }
      for (const auto& [id, entity] : entities) {
        if (!Matches(constraint, id, entity)) continue;
        ++count;
        if (!snapshot) continue;
        auto found = result.add_snapshot();
        found.mutable_id().set_id(id);
        FillEntityState(found.mutable_state(), entity, full ? nullptr : &only);
      }
      // Count queries report the number of matches, and snapshot queries list one snapshot per
      // match instead. Both are marked complete because the whole copy was scanned.
      if (!snapshot) result.set_count(count);
      result.set_is_complete(true);
    }
  } else if (system.has_worker_info_request()) {
    auto info = response.mutable_worker_info_response();
    info.set_worker_id(kWorkerId);
    info.mutable_attribute_set().add_attribute("day");
  } else {
    fail(kStatusApplicationError, "unknown command");
  }
  return out.Take();
}

// Fixed limits for the modular server; only the heartbeat timeout and interval come from the
// options.
shunt::NegotiationLimits NegotiationLimitsFor(const RuntimeOptions& options) {
  return shunt::NegotiationLimits{
      .max_tcp_multiplex_level = 32,
      .max_kcp_multiplex_level = 32,
      .min_kcp_server_update_interval_ms = 10,
      .allow_non_concessional_flow_control = true,
      .max_server_receive_window_size_bytes = 1 << 24,
      .max_client_receive_window_size_bytes = 1 << 24,
      .min_receive_window_size_bytes = 1 << 12,
      .downstream_shutdown_timeout_ms = 5000,
      .downstream_shutdown_retry_interval_ms = 1000,
      .heartbeat_timeout_ms = options.heartbeat_timeout_ms,
      .heartbeat_interval_ms = options.heartbeat_interval_ms,
      .max_recovery_ratio = 1.0f,
      .max_erasure_packets = 1000,
      .default_compression_level = 3,
      .max_compression_level = 9,
      .max_downstream_compression_window_bytes = 1 << 20,
      .max_upstream_compression_window_bytes = 1 << 20,
      .max_message_size_bytes = 1 << 24,
  };
}


// ---------------------------------------------------------------------------
// TestRuntime

namespace {

// Formats an error as its code name, a colon and its message, the form used in the record lines.
std::string Describe(const ErrorT<shunt::ErrorCode>& error) {
  return std::string(shunt::ErrorCodeName(error.code)) + ": " + std::string(error.message);
}

shunt::InitialConfiguration ModularConfiguration() {
  shunt::InitialConfiguration configuration;
  configuration.worker_entity_id = kWorkerEntityId;
  configuration.worker_id = kWorkerId;
  configuration.worker_layer.emplace_back("day");
  configuration.worker_layer.emplace_back("worker");
  configuration.worker_flags.emplace("a", "1");
  configuration.worker_flags.emplace("b", "2");
  return configuration;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// A port of 127.0.0.1 that was free a moment ago (for the transports that
// cannot listen on port 0 and tell).
std::uint16_t FreePort(bool udp) {
  // Binding to port 0 lets the kernel pick a loopback port, which getsockname reads back. The
  // socket is then closed so the caller can bind that port, and 0 means none was found.
  const int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// The accepting side's legacy configuration: the worker's defaults for the
// link (TCP with 32 streams, KCP with one), and the runtime's certificate for
// DTLS.
shunt::LegacyClientConfig LegacyConfig(std::uint8_t type, bool dtls,
                                       const usl::string& certificate, const usl::string& key) {
  // The config holds pointers into `certificate` and `key`, so those strings must outlive it; the
  // callers pass the process-wide SelfSigned strings.
  shunt::LegacyClientConfig config;
  config.connection_type = type;
  config.tcp_multiplex_level = 32;
  config.kcp_multiplex_level = 1;
  config.kcp_heartbeat_interval_millis = 10000;
  config.kcp_heartbeat_timeout_millis = 60000;
  // DTLS is chosen through the KCP security type: 1 with DTLS, 0 without.
  config.kcp_security_type = dtls ? 1 : 0;
  config.server_certificate = certificate.data();
  config.server_certificate_length = certificate.size();
  config.server_private_key = key.data();
  config.server_private_key_length = key.size();
  return config;
}

}  // namespace

// One registration of the token on the modular side, and the connection that
// used it. Kept until the runtime is gone, since the stack calls it.
class ModularPeer : public shunt::connection::ConnectionManager::Callbacks {
 public:
  ModularPeer(TestRuntime::Impl& runtime, EntityStore& store, Mode mode)
      : runtime_(runtime), script_(store, mode) {}

  void Attach(std::shared_ptr<shunt::connection::ConnectionImpl> link) {
    std::lock_guard<std::mutex> lock(mutex_);
    link_ = std::move(link);
  }

  void OnConnected(const shunt::InitialConfiguration&, std::uint64_t) override;
  void OnConnectFailed(const ErrorT<shunt::ErrorCode>& reason) override;
  void OnMessages() override;
  void OnDisconnected(const ErrorT<shunt::ErrorCode>& reason) override;

 private:
  // Returns a copy under the lock, since callbacks may run while Attach sets the link.
  std::shared_ptr<shunt::connection::ConnectionImpl> Link() {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_;
  }
  // Each message goes out with routing key 0, and one flush after the loop pushes the whole batch.
  void SendAll(shunt::connection::ConnectionImpl& link, const std::vector<Bytes>& messages) {
    for (const Bytes& bytes : messages) link.Send(bytes, 0, true);
    link.Flush();
  }

  TestRuntime::Impl& runtime_;
  DayScript script_;  // the dispatcher thread's
  std::mutex mutex_;
  std::shared_ptr<shunt::connection::ConnectionImpl> link_;
};

// One accepting half of a legacy transport: a thread that listens on a fixed
// port and serves one worker at a time, each with a DayScript of its own.
// The worker gets the initial configuration first and must answer with
// worker_ready carrying the runtime's token.
class LegacyListener {
 public:
  using Factory = shunt::legacy::TransportFactory;

  LegacyListener(TestRuntime::Impl& runtime, std::string link, Factory factory,
                 shunt::netcore::Address address)
      : runtime_(runtime), link_(std::move(link)), factory_(std::move(factory)),
        address_(std::move(address)) {}
  ~LegacyListener() { Stop(); }

  // Listens once before returning, so that a worker may connect at once;
  // false when that fails.
  bool Start(std::string& error) {
    // The first transport listens on the calling thread, so a failure reaches the caller; Run then
    // takes ownership of it.
    usl::UniquePtr<shunt::transport::Transport> first = factory_();
    if (auto listening = first->Listen(address_); !listening) {
      error = link_ + ": " + Describe(listening.Error());
      return false;
    }
    thread_ = std::thread([this, first = std::move(first)]() mutable { Run(std::move(first)); });
    return true;
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      // Shutting the current transport wakes an Accept or Receive that is waiting, so the join
      // below does not wait out the 24 h accept timeout.
      if (current_ != nullptr) current_->Shutdown(shunt::transport::kShutdownBoth);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(usl::UniquePtr<shunt::transport::Transport> transport);
  void Serve(shunt::transport::Transport& transport);
  bool Send(shunt::transport::Transport& transport, const Bytes& bytes) {
    return static_cast<bool>(transport.Send(bytes.data(), bytes.size(), 0));
  }

  TestRuntime::Impl& runtime_;
  const std::string link_;
  const Factory factory_;
  const shunt::netcore::Address address_;
  std::thread thread_;
  std::mutex mutex_;
  bool stopping_ = false;                                 // guarded by mutex_
  shunt::transport::Transport* current_ = nullptr;        // guarded by mutex_
};

struct TestRuntime::Impl {
  RuntimeOptions options;
  std::shared_ptr<logging::Logger> logger = std::make_shared<logging::Logger>();
  EntityStore store;
  std::string certificate;

  std::mutex record_mutex;
  std::condition_variable record_changed;
  std::vector<std::string> record;
  // Called under record_mutex with each line before it is stored. It must not call Record,
  // WaitForRecord or SetRecordListener, which take the same mutex.
  std::function<void(const std::string&)> listener;

  std::mutex peers_mutex;
  std::vector<std::unique_ptr<ModularPeer>> peers;  // guarded by peers_mutex
  bool stopping = false;                             // guarded by peers_mutex
  std::optional<shunt::ConnectionManager> modular;
  RuntimePorts ports;
  // One metrics object shared by every legacy transport factory.
  std::shared_ptr<InternalMetrics> legacy_metrics = usl::MakeShared<InternalMetrics>();
  std::vector<std::unique_ptr<LegacyListener>> legacy;

  void Append(std::string line) {
    std::lock_guard<std::mutex> lock(record_mutex);
    if (listener) listener(line);
    record.push_back(std::move(line));
    // Wakes WaitForRecord after every line, so its predicate is rechecked.
    record_changed.notify_all();
  }

  // The legacy links' accepting halves, each on a port of its own.
  bool StartLegacy(const test_support::SelfSignedCredentials& credentials, std::string& error) {
    // The table fixes each link's type code, whether it uses DTLS, and where its chosen port is
    // stored.
    struct Link {
      const char* name;
      std::uint8_t type;
      bool dtls;
      std::uint16_t* port;
    } links[] = {
        {"tcp", 2, false, &ports.legacy_tcp},
        {"kcp", 3, true, &ports.legacy_kcp},
        {"kcp-insecure", 3, false, &ports.legacy_kcp_insecure},
        {"raknet", 1, false, &ports.legacy_raknet},
        {"in-process", 0, false, &ports.legacy_in_process},
    };
    for (const Link& link : links) {
      // The in-process link starts only when the options give it a port.
      if (link.type == 0 && options.in_process_port == 0) continue;
      const shunt::LegacyClientConfig config =
          LegacyConfig(link.type, link.dtls, credentials.certificate, credentials.key);
      auto factory = shunt::MakeLegacyTransportFactory(config, logger, legacy_metrics);
      // A port probed free may be taken by the time it is listened on.
      for (int attempt = 1;; ++attempt) {
        const std::uint16_t port =
            link.type == 0 ? options.in_process_port : FreePort(link.type != 2);
        auto address = shunt::netcore::Resolve(shunt::netcore::AddressFamily::IPv4, "127.0.0.1",
                                               port, 0);
        if (!address) {
          error = "legacy " + std::string(link.name) + ": " + std::string(address.Error().message);
          return false;
        }
        auto listener = std::make_unique<LegacyListener>(*this, link.name, factory,
                                                         address.Value().front());
        if (listener->Start(error)) {
          *link.port = port;
          legacy.push_back(std::move(listener));
          break;
        }
        // Each link gets up to five probes, and the in-process link gets one. When the last try
        // fails, `error` holds the last Start's message.
        if (attempt == 5 || link.type == 0) return false;
      }
    }
    return true;
  }

  // Files the token for the next worker (replacing an unused filing).
  void RegisterModular() {
    // Silent mode never files a token, so no modular worker can connect.
    if (options.mode == Mode::kSilent || !modular) return;
    shunt::connection::ServerConnectionParameters parameters;
    parameters.session_token = usl::string(options.token.data(), options.token.size());
    parameters.initial_configuration = ModularConfiguration();
    // A 24 h client timeout, so a filed token does not expire during a test run.
    parameters.client_timeout_ms = 24 * 3600 * 1000;
    std::lock_guard<std::mutex> lock(peers_mutex);
    // Checked under the lock the destructor sets it with, so no peer is filed once shutdown has
    // begun.
    if (stopping) return;
    peers.push_back(std::make_unique<ModularPeer>(*this, store, options.mode));
    ModularPeer& peer = *peers.back();
    // The peer is owned by `peers` and outlives its registration; Attach gives it the connection
    // its callbacks send through.
    peer.Attach(modular->impl().RegisterServerConnection(parameters, &peer, logger, {}));
  }
};

// Files a fresh registration first, so another worker can connect with the same token. It then
// sends the opening on this connection.
void ModularPeer::OnConnected(const shunt::InitialConfiguration&, std::uint64_t) {
  runtime_.Append("connected modular");
  runtime_.RegisterModular();
  if (auto link = Link()) SendAll(*link, script_.Start());
}

void ModularPeer::OnConnectFailed(const ErrorT<shunt::ErrorCode>& reason) {
  runtime_.Append("failed modular " + Describe(reason));
  // A failed attempt also files the token again, so the next try can connect.
  runtime_.RegisterModular();
}

void ModularPeer::OnMessages() {
  auto link = Link();
  if (!link) return;
  // Drains every queued message; each message's answers are sent and flushed before the next
  // message is handled.
  while (auto message = link->PopReceived()) {
    bool close = false;
    const std::size_t recorded = script_.record().size();
    const std::vector<Bytes> answers =
        script_.OnMessage(std::span<const std::uint8_t>(message->begin(), message->end()), close);
    // Only a line the script just added is forwarded to the runtime's record.
    if (script_.record().size() != recorded) runtime_.Append(script_.record().back());
    SendAll(*link, answers);
    if (close) {
      // Close mode shuts the connection with LOCAL_SHUTDOWN and kCloseText and leaves any later
      // queued messages unread.
      link->RequestShutdown(ErrorT<shunt::ErrorCode>(shunt::ErrorCode::LOCAL_SHUTDOWN, kCloseText));
      return;
    }
  }
}

void ModularPeer::OnDisconnected(const ErrorT<shunt::ErrorCode>& reason) {
  runtime_.Append("disconnected modular " + Describe(reason));
}

// Serves one worker at a time: it accepts on the current transport, serves until that worker ends,
// then replaces the transport. current_ is published under the lock so Stop can shut it.
void LegacyListener::Run(usl::UniquePtr<shunt::transport::Transport> transport) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      current_ = transport.get();
    }
    // Accept waits up to 24 h. A failed accept skips serving but still moves on to a new
    // transport.
    if (transport->Accept(24 * 3600 * 1000)) Serve(*transport);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_ = nullptr;
      if (stopping_) return;
    }
    transport.reset();
    // The next worker gets a new transport on the same port.
    transport = factory_();
    // A listen failure on the new transport is recorded and ends this link for the rest of the
    // run.
    if (auto listening = transport->Listen(address_); !listening) {
      runtime_.Append("failed legacy " + link_ + " " + Describe(listening.Error()));
      return;
    }
  }
}

void LegacyListener::Serve(shunt::transport::Transport& transport) {
  // A failed first send ends this worker without a record line; Run then waits for the next
  // worker.
  if (!Send(transport, InitialConfigurationMessage())) return;
  auto ready = transport.Receive();
  if (!ready) {
    runtime_.Append("failed legacy " + link_ + " " + Describe(ready.Error()));
    return;
  }
  auto message = CreateOwnedPbioMessage<proto::FromWorker>();
  const auto& data = ready.Value().data;
  const bool parsed =
      static_cast<bool>(PbioParseMessage(message.Root(), PbioByteSpan(data.data(), data.size())));
  // The Or chain turns a missing worker_ready or session into an empty token, so the check below
  // rejects it instead of reading a null view.
  const auto token = Or(Or(message.Root().worker_ready(), message.Root()).session(),
                        message.Root()).token();
  const std::string& expected = runtime_.options.token;
  if (!parsed || !message.Root().has_worker_ready() ||
      std::string_view(reinterpret_cast<const char*>(token.data()), token.size()) != expected) {
    runtime_.Append("failed legacy " + link_ + " no worker_ready with the session token");
    transport.Shutdown(shunt::transport::kShutdownBoth);
    return;
  }
  runtime_.Append("connected legacy " + link_);
  // Each legacy worker gets a fresh DayScript over the shared store, so script history is per
  // connection but entities are shared.
  DayScript script(runtime_.store, runtime_.options.mode);
  for (const Bytes& bytes : script.Start()) Send(transport, bytes);
  for (;;) {
    auto received = transport.Receive();
    if (!received) {
      runtime_.Append("disconnected legacy " + link_ + " " + Describe(received.Error()));
      return;
    }
    bool close = false;
    const auto& bytes = received.Value().data;
    const std::size_t recorded = script.record().size();
    const std::vector<Bytes> answers =
        script.OnMessage(std::span<const std::uint8_t>(bytes.data(), bytes.size()), close);
    if (script.record().size() != recorded) runtime_.Append(script.record().back());
    // Send results are not checked; a broken link shows up at the next Receive.
    for (const Bytes& answer : answers) Send(transport, answer);
    if (close) {
      transport.Shutdown(shunt::transport::kShutdownBoth);
      runtime_.Append("disconnected legacy " + link_ + " closed by the runtime");
      return;
    }
  }
}

TestRuntime::TestRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Builds the modular manager, files the first token and reads its port, then starts the legacy
// links when asked. Any failure returns null with `error` set, and the partly built Impl is
// destroyed.
std::unique_ptr<TestRuntime> TestRuntime::Start(const RuntimeOptions& options, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  const test_support::SelfSignedCredentials& credentials = test_support::SelfSigned();
  impl->certificate.assign(credentials.certificate.data(), credentials.certificate.size());

  shunt::ConnectionManagerSettings settings;
  settings.bind_host = "127.0.0.1";
  settings.tcp_thread_count = 1;
  shunt::ServerSettings server;
  server.certificate_pem = credentials.certificate;
  server.private_key_pem = credentials.key;
  server.accept_timeout_ms = 10000;
  server.negotiation_limits = NegotiationLimitsFor(options);
  // The listener takes the UDP socket's port; another process may hold it
  // for TCP, so a build that finds it taken is tried again.
  for (int attempt = 1;; ++attempt) {
    auto built = shunt::detail::ConnectionManagerImpl::Build(settings, impl->logger, server);
    if (built) {
      impl->modular.emplace(std::move(built).Value());
      break;
    }
    // Up to five builds when the port is taken; any other error ends the start at once.
    if (attempt == 5 || std::string_view(built.Error().message).find("Address already in use") ==
                            std::string_view::npos) {
      error = "modular runtime: " + Describe(built.Error());
      return nullptr;
    }
  }
  impl->RegisterModular();
  // The modular port is the UDP listener's port.
  impl->ports.modular = impl->modular->impl().udp_port();
  if (options.legacy && !impl->StartLegacy(credentials, error)) return nullptr;
  return std::unique_ptr<TestRuntime>(new TestRuntime(std::move(impl)));
}

TestRuntime::~TestRuntime() {
  {
    // No new filing while the modular side shuts down.
    std::lock_guard<std::mutex> lock(impl_->peers_mutex);
    impl_->stopping = true;
  }
  // Each LegacyListener's destructor stops and joins its thread while the store and record it uses
  // still exist.
  impl_->legacy.clear();
  // The stack's threads end before the peers they call go.
  impl_->modular.reset();
}

RuntimePorts TestRuntime::ports() const { return impl_->ports; }

const std::string& TestRuntime::token() const { return impl_->options.token; }
const std::string& TestRuntime::certificate() const { return impl_->certificate; }

std::string TestRuntime::DetailsJson() const {
  // The in-process port is not part of the details.
  const RuntimePorts p = ports();
  return "{\"host\":\"127.0.0.1\",\"token\":" + JsonString(token()) +
         ",\"certificate\":" + JsonString(certificate()) +
         ",\"modular_port\":" + std::to_string(p.modular) +
         ",\"legacy_tcp_port\":" + std::to_string(p.legacy_tcp) +
         ",\"legacy_kcp_port\":" + std::to_string(p.legacy_kcp) +
         ",\"legacy_kcp_insecure_port\":" + std::to_string(p.legacy_kcp_insecure) +
         ",\"legacy_raknet_port\":" + std::to_string(p.legacy_raknet) + "}";
}

std::vector<std::string> TestRuntime::Record() {
  std::lock_guard<std::mutex> lock(impl_->record_mutex);
  return impl_->record;
}

std::vector<std::string> TestRuntime::WaitForRecord(
    const std::function<bool(const std::vector<std::string>&)>& done,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->record_mutex);
  // Returns the record whether `done` became true or the timeout passed, so callers check it
  // again.
  impl_->record_changed.wait_for(lock, timeout, [&] { return done(impl_->record); });
  return impl_->record;
}

void TestRuntime::SetRecordListener(std::function<void(const std::string&)> listener) {
  std::lock_guard<std::mutex> lock(impl_->record_mutex);
  impl_->listener = std::move(listener);
}

}  // namespace test_runtime
