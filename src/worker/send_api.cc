// The Worker_Connection_Send* functions: each validates what it can, takes
// over or copies the caller's payload, may echo the operation into the
// connection's pending local op list, and queues an outgoing message (or
// hands a command to the command handler). Everything runs on the caller's
// thread; see worker.h for who owns what across the call.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "foundation/clock.h"
#include "metrics/catalogue.h"
#include "worker/connection.h"
#include "worker/outgoing_message.h"
#include "worker/send_common.h"
#include "worker_sdk/schema.h"
#include "worker_sdk/worker.h"

namespace {

namespace protocol = pbio_temporary::solvenmark::protocol;
namespace metric = metric_handles::connection;
using message_pipeline::PendingRequestKind;

// Every line logged here goes under both the send and API categories.
constexpr auto kSentApi = logging::Category::kSend | logging::Category::kApi;

// Writes the line that `build` makes, when the logger would take it.
template <class Build>
void LogApi(Worker_Connection& connection, logging::Level level, Build build) {
  logging::Logger& logger = *connection.logger();
  // build runs only when the logger would take the line, so no text is made for a dropped message.
  if (logger.ShouldLog(kSentApi, level)) logger.Log(kSentApi, level, build());
}
template <class Build>
void LogApi(Worker_Connection& connection, Build build) {
  // The short form logs at Info.
  LogApi(connection, logging::Level::kInfo, std::move(build));
}

void Count(Worker_Connection& connection, const RateHandle& handle) {
  // Each call adds one to the connection's instance of the given rate metric.
  ResolveMetric(connection.metrics(), handle).Add(1);
}

std::string EntityText(const std::int64_t* entity_id) {
  // A null entity id prints as none, as for a create-entity request without a chosen id.
  return entity_id != nullptr ? std::to_string(*entity_id) : std::string("none");
}

std::string EntityComponentText(std::int64_t entity_id, std::uint32_t component_id) {
  // The text starts with a space: entity 42 and component 7 give " entity: 42, component: 7",
  // appended straight after the op tag.
  return " entity: " + std::to_string(entity_id) + ", component: " + std::to_string(component_id);
}

std::string NoVtableReason(std::string_view prefix, std::uint32_t component_id) {
  // For prefix "failed to add component" and component 7, the text is "failed to add component:
  // component with ID 7 was not registered and no default vtable was found."
  std::string reason(prefix);
  reason += ": component with ID " + std::to_string(component_id) +
            " was not registered and no default vtable was found.";
  return reason;
}

bool EchoesLocally(const Worker_SendUpdateOptions* options) {
  // Null options mean echo. Otherwise only a loopback value of exactly 1 echoes, so 0 or 2 do not.
  return options == nullptr || options->loopback == 1;
}

template <class Kind>
void DestroyCallerSchema(typename Kind::Schema*& schema) {
  // The caller's field is nulled before the object is destroyed, so the caller keeps no pointer to
  // it. A null field is left alone.
  if (schema != nullptr) payload_detail::DestroySchema<Kind>(std::exchange(schema, nullptr));
}

// The connection's record of a caller payload: the schema object taken over
// (the caller's pointer set to null) and the connection's own copy of the
// handle.
template <class Kind>
OwnedPayload<Kind> TakeCallerPayload(const Worker_ComponentVtable& vtable, PayloadIds ids,
                                     typename Kind::Schema*& schema,
                                     typename Kind::Handle* handle) {
  typename Kind::Handle* copy = CopyUserHandle<Kind>(vtable, ids, handle);
  // The exchange nulls the caller's schema field, and the returned payload holds the object
  // together with the handle copy.
  return OwnedPayload<Kind>(ids, &vtable, std::exchange(schema, nullptr), true, copy);
}

// A second record for a local echo: a copy of the schema object and a second
// copy of the handle.
template <class Kind>
OwnedPayload<Kind> EchoCopy(const OwnedPayload<Kind>& payload) {
  // A null schema stays null in the copy, leaving the echo with only its handle copy.
  typename Kind::Schema* schema = nullptr;
  if (payload.schema() != nullptr) {
    // Updates have their own copy function; every other kind is copied as component data.
    if constexpr (std::is_same_v<Kind, ComponentUpdateKind>) {
      schema = Schema_CopyComponentUpdate(payload.schema());
    } else {
      schema = Schema_CopyComponentData(payload.schema());
    }
  }
  typename Kind::Handle* handle =
      CopyUserHandle<Kind>(*payload.vtable(), payload.ids(), payload.handle());
  // The echo holds its own schema copy and handle copy, apart from the payload that is moved into
  // the outgoing message.
  return OwnedPayload<Kind>(payload.ids(), payload.vtable(), schema, true, handle);
}

constexpr std::string_view kAddWithoutDynamicComponents =
    "SendAddComponent called but the dynamic components feature is not enabled in the "
    "connection parameters.";
constexpr std::string_view kRemoveWithoutDynamicComponents =
    "SendRemoveComponent called but the dynamic components feature is not enabled in the "
    "connection parameters.";
constexpr std::string_view kUnknownResultType =
    "failed to send entity query request: the query result type is unknown. Valid query result "
    "types are: WORKER_RESULT_TYPE_COUNT, WORKER_RESULT_TYPE_SNAPSHOT.";
// The misspelt constant name is the text callers and their tools know.
constexpr std::string_view kUnknownConstraintType =
    "failed to send entity query request: the query constraint type is unknown. Valid query "
    "constraint types are: WORKER_CONSTRAINT_TYPE_ENTITY_ID, WORKER_CONSTRAINT_TYPE_COMPONENT, "
    "WORKER_CONSTRAINT_TYPE_SPHERE, WORKER_CONTRAINT_TYPE_AND, WORKER_CONSTRAINT_TYPE_OR, "
    "WORKER_CONSTRAINT_TYPE_NOT.";

// The create-entity request: the caller's components by reference under
// their ids. Every caller schema object (and every one a serialize callback
// made) is destroyed when it goes, whatever the outcome.
class CreateEntityRequest {
 public:
  // A null components array counts as zero components, so neither Send nor the destructor reads
  // it.
  CreateEntityRequest(Worker_Connection& connection, std::uint32_t count,
                      Worker_ComponentData* components, const Worker_EntityId* entity_id)
      : connection_(connection),
        count_(components != nullptr ? count : 0),
        components_(components),
        entity_id_(entity_id),
        message_(CreateOwnedPbioMessage<protocol::SystemCommandRequest>()) {}
  CreateEntityRequest(const CreateEntityRequest&) = delete;
  CreateEntityRequest& operator=(const CreateEntityRequest&) = delete;

  ~CreateEntityRequest() {
    // The message refers to the component fields, so it is released before any schema object goes.
    message_.Reset();  // it refers to the objects below
    // Objects made by serialize callbacks never appear in the caller's array, because serialize
    // runs only when the caller's schema field is null.
    for (Schema_ComponentData* made : serialized_) Schema_DestroyComponentData(made);
    // One object listed twice is destroyed once.
    std::vector<Schema_ComponentData*> owned;
    // Each caller schema object is taken out of the caller's array, nulling the field, whether
    // Send finished or stopped early.
    for (std::uint32_t i = 0; i < count_; ++i) {
      if (components_[i].schema_data != nullptr) {
        owned.push_back(std::exchange(components_[i].schema_data, nullptr));
      }
    }
    // Sorting groups repeated pointers so unique drops them. An array holding A, B, A sorts to A,
    // A, B and dedups to A, B, so each object is destroyed once.
    std::sort(owned.begin(), owned.end());
    owned.erase(std::unique(owned.begin(), owned.end()), owned.end());
    for (Schema_ComponentData* data : owned) Schema_DestroyComponentData(data);
  }

  std::int64_t Send(const std::uint32_t* timeout_ms) {
    // Builds the request in place: the entity id only if one was given, then one object reference
    // per component into the entity state.
    protocol::CreateEntityRequest create = message_.Root().mutable_create_entity_request();
    if (entity_id_ != nullptr) create.mutable_entity_id().set_id(*entity_id_);
    const protocol::EntityState state = create.mutable_template_().mutable_entity_state();
    for (std::uint32_t i = 0; i < count_; ++i) {
      Schema_ComponentData* data = Resolve(components_[i]);
      // Resolve has already disconnected with a reason; the destructor still frees every schema
      // object.
      if (data == nullptr) return -1;
      const std::uint32_t component_id = components_[i].component_id;
      // A component id already in the state only draws a warning; the later reference is still
      // added.
      if (pbio::GetObjectCount(state.object, component_id) != 0) {
        LogApi(connection_, logging::Level::kWarn, [&] {
          return "<CreateEntity> entity: " + EntityText(entity_id_) + " specifies component " +
                 std::to_string(component_id) +
                 " more than once; only the last value provided will be used";
        });
      }
      PbioAddObjectReference(state.object, component_id, Schema_GetComponentDataFields(data));
    }
    // Counted and logged only after every component resolved.
    Count(connection_, metric::connection_create_entity_request_send_rate);
    LogApi(connection_, [&] {
      return "<CreateEntity> entity: " + EntityText(entity_id_) +
             ", #components: " + std::to_string(count_);
    });
    // Without a chosen id, the pending entry records entity 0.
    return SendEntityRequest(connection_, PendingRequestKind::kCreateEntity,
                             entity_id_ != nullptr ? *entity_id_ : 0, timeout_ms,
                             message_.Root());
  }

 private:
  // The component's schema object, made by the vtable's serialize callback
  // when the caller gave only a handle; null (the connection ended) when
  // there is none.
  Schema_ComponentData* Resolve(const Worker_ComponentData& component) {
    const std::uint32_t component_id = component.component_id;
    const Worker_ComponentVtable* vtable =
        connection_.shared().FindVtable(component_id, connection_.log_queue());
    // An unregistered component with no default vtable ends the connection.
    if (vtable == nullptr) {
      DisconnectWithReason(connection_, NoVtableReason(ReasonPrefix(), component_id));
      return nullptr;
    }
    Schema_ComponentData* data = component.schema_data;
    // Serialization is tried only when the caller gave no schema object and the vtable has a
    // serialize callback. Whatever it makes is recorded for the destructor.
    if (data == nullptr && vtable->component_data_serialize != nullptr) {
      vtable->component_data_serialize(component_id, vtable->user_data, component.user_handle,
                                       &data);
      if (data != nullptr) serialized_.push_back(data);
    }
    // Covers both a callback that produced nothing and a vtable without a callback.
    if (data == nullptr) {
      DisconnectWithReason(
          connection_, ReasonPrefix() +
                           ": vtable serialize did not create a valid schema object for component "
                           "snapshot with component ID " +
                           std::to_string(component_id));
    }
    return data;
  }

  std::string ReasonPrefix() const {
    // With entity id 42, the prefix reads "failed to send create entity request for entity ID 42".
    std::string prefix = "failed to send create entity request";
    if (entity_id_ != nullptr) prefix += " for entity ID " + std::to_string(*entity_id_);
    return prefix;
  }

  Worker_Connection& connection_;
  std::uint32_t count_;
  Worker_ComponentData* components_;
  const Worker_EntityId* entity_id_;
  OwnedPbioMessage<protocol::SystemCommandRequest> message_;
  std::vector<Schema_ComponentData*> serialized_;
};

}  // namespace

WORKER_API int8_t Worker_Connection_SendAddComponent(Worker_Connection* connection,
                                                     Worker_EntityId entity_id,
                                                     Worker_ComponentData* component_data,
                                                     const Worker_SendUpdateOptions* options) {
  // A null component returns -1 before anything is logged, counted or freed.
  if (component_data == nullptr) return -1;
  // Adding components needs the dynamic components parameter. The caller's schema object is still
  // destroyed on this refusal.
  if (connection->parameters().enable_dynamic_components == 0) {
    connection->log_queue().Log(WORKER_LOG_LEVEL_ERROR, kAddWithoutDynamicComponents);
    DestroyCallerSchema<ComponentDataKind>(component_data->schema_data);
    return -1;
  }
  const std::uint32_t component_id = component_data->component_id;
  const Worker_ComponentVtable* vtable =
      connection->shared().FindVtable(component_id, connection->log_queue());
  // With no vtable, the connection is disconnected with a reason and the caller's schema object is
  // destroyed.
  if (vtable == nullptr) {
    DisconnectWithReason(*connection, NoVtableReason("failed to add component", component_id));
    DestroyCallerSchema<ComponentDataKind>(component_data->schema_data);
    return -1;
  }
  OwnedComponentData data = TakeCallerPayload<ComponentDataKind>(
      *vtable, {component_id, 0}, component_data->schema_data, component_data->user_handle);
  // The echo copy is made before data is moved into the outgoing message below.
  if (EchoesLocally(options)) {
    OpListData& echoes = *connection->shared().local_echoes;
    // The op list keeps the echo payload and returns the view that the add-component op refers to.
    const Worker_ComponentData view = echoes.AddComponentData(EchoCopy(data));
    Worker_AddComponentOp& op = echoes.AppendOp(WORKER_OP_TYPE_ADD_COMPONENT).op.add_component;
    op.entity_id = entity_id;
    op.data = view;
  }
  // Once queued, the outgoing message holds the payload and the call returns 0.
  connection->network().Send(
      usl::MakeUnique<OutgoingAddComponent>(entity_id, component_id, std::move(data)));
  Count(*connection, metric::connection_add_component_send_rate);
  LogApi(*connection, [&] { return "<AddComponent>" + EntityComponentText(entity_id, component_id); });
  return 0;
}

WORKER_API int8_t Worker_Connection_SendComponentUpdate(Worker_Connection* connection,
                                                        Worker_EntityId entity_id,
                                                        Worker_ComponentUpdate* component_update,
                                                        const Worker_SendUpdateOptions* options) {
  // Same flow as SendAddComponent, without the dynamic components check.
  if (component_update == nullptr) return -1;
  const std::uint32_t component_id = component_update->component_id;
  const Worker_ComponentVtable* vtable =
      connection->shared().FindVtable(component_id, connection->log_queue());
  if (vtable == nullptr) {
    DisconnectWithReason(*connection,
                         NoVtableReason("failed to send component update", component_id));
    DestroyCallerSchema<ComponentUpdateKind>(component_update->schema_update);
    return -1;
  }
  OwnedComponentUpdate update = TakeCallerPayload<ComponentUpdateKind>(
      *vtable, {component_id, 0}, component_update->schema_update, component_update->user_handle);
  if (EchoesLocally(options)) {
    OpListData& echoes = *connection->shared().local_echoes;
    const Worker_ComponentUpdate view = echoes.AddComponentUpdate(EchoCopy(update));
    Worker_ComponentUpdateOp& op =
        echoes.AppendOp(WORKER_OP_TYPE_COMPONENT_UPDATE).op.component_update;
    op.entity_id = entity_id;
    op.update = view;
  }
  connection->network().Send(
      usl::MakeUnique<OutgoingComponentUpdate>(entity_id, component_id, std::move(update)));
  Count(*connection, metric::connection_component_update_send_rate);
  LogApi(*connection,
         [&] { return "<ComponentUpdate>" + EntityComponentText(entity_id, component_id); });
  return 0;
}

WORKER_API void Worker_Connection_SendRemoveComponent(Worker_Connection* connection,
                                                      Worker_EntityId entity_id,
                                                      Worker_ComponentId component_id,
                                                      const Worker_SendUpdateOptions* options) {
  if (connection->parameters().enable_dynamic_components == 0) {
    connection->log_queue().Log(WORKER_LOG_LEVEL_ERROR, kRemoveWithoutDynamicComponents);
    return;
  }
  // The message carries only ids, so there is no payload to take over or copy.
  auto stored = usl::MakeUnique<StoredOutgoingMessage>(entity_id);
  protocol::RemoveComponent remove = stored->message().mutable_remove_component();
  remove.set_entity_id(entity_id);
  remove.set_component_id(static_cast<std::int32_t>(component_id));
  connection->network().Send(std::move(stored));
  Count(*connection, metric::connection_remove_component_send_rate);
  LogApi(*connection,
         [&] { return "<RemoveComponent>" + EntityComponentText(entity_id, component_id); });
  // Unlike add and update, the echo follows the queuing.
  if (EchoesLocally(options)) {
    // The echo is an op holding just the entity and component ids.
    Worker_RemoveComponentOp& op = connection->shared()
                                       .local_echoes->AppendOp(WORKER_OP_TYPE_REMOVE_COMPONENT)
                                       .op.remove_component;
    op.entity_id = entity_id;
    op.component_id = component_id;
  }
}

WORKER_API void Worker_Connection_SendComponentInterest(
    Worker_Connection* connection, Worker_EntityId entity_id,
    const Worker_ComponentInterestEntry* interest, uint32_t interest_count) {
  // An empty count or a null list sends nothing and is not counted.
  if (interest_count == 0 || interest == nullptr) return;
  auto stored = usl::MakeUnique<StoredOutgoingMessage>(entity_id);
  protocol::ComponentInterest message = stored->message().mutable_component_interest();
  message.set_entity_id(entity_id);
  for (std::uint32_t i = 0; i < interest_count; ++i) {
    message.add_interest_update_entry(interest[i].component_id)
        .set_is_interested(interest[i].is_interested != 0);
  }
  connection->network().Send(std::move(stored));
  Count(*connection, metric::connection_component_interest_send_rate);
  LogApi(*connection, [&] {
    // The log line shows only the first entry, whatever the count.
    return "<ComponentInterest>" + EntityComponentText(entity_id, interest[0].component_id) +
           ", interest: " + std::to_string(interest[0].is_interested);
  });
}

WORKER_API void Worker_Connection_SendAuthorityLossImminentAcknowledgement(
    Worker_Connection* connection, Worker_EntityId entity_id, Worker_ComponentId component_id) {
  // The acknowledgement goes out only while the connection records loss as imminent for that
  // component. Otherwise the call does nothing, with no count or log.
  if (connection->shared().GetAuthority(entity_id, component_id) != AuthorityState::kLossImminent) {
    return;
  }
  auto stored = usl::MakeUnique<StoredOutgoingMessage>(entity_id);
  protocol::UndelegateComponentImminentAck ack =
      stored->message().mutable_undelegate_component_imminent_ack();
  ack.set_entity_id(entity_id);
  ack.set_component_id(static_cast<std::int32_t>(component_id));
  connection->network().Send(std::move(stored));
  Count(*connection, metric::connection_authority_loss_imminent_acknowledgement_send_rate);
  LogApi(*connection, [&] {
    return "<AuthorityLossImminentAcknowledgement>" + EntityComponentText(entity_id, component_id);
  });
}

WORKER_API Worker_RequestId Worker_Connection_SendCommandRequest(
    Worker_Connection* connection, Worker_EntityId entity_id, Worker_CommandRequest* request,
    const uint32_t* timeout_millis, const Worker_SendCommandOptions* options) {
  // A null request returns -1. With no vtable, the connection is disconnected and -1 returned.
  if (request == nullptr) return -1;
  const std::uint32_t component_id = request->component_id;
  const Worker_ComponentVtable* vtable =
      connection->shared().FindVtable(component_id, connection->log_queue());
  if (vtable == nullptr) {
    DisconnectWithReason(*connection,
                         NoVtableReason("failed to send command request", component_id));
    return -1;
  }
  OwnedCommandRequest owned = TakeCallerPayload<CommandRequestKind>(
      *vtable, {component_id, request->command_index}, request->schema_request,
      request->user_handle);
  // CommandTimeoutMs receives the caller's pointer, which may be null.
  const std::uint32_t timeout = CommandTimeoutMs(*connection, timeout_millis);
  Count(*connection, metric::connection_command_request_send_rate);
  // The command handler allocates the id and decides whether the request is short-circuited.
  // Short-circuiting is allowed only with options whose allow_short_circuit is non-zero.
  const message_pipeline::CommandHandler::SentRequest sent =
      connection->command_handler().SendCommandRequest(
          entity_id, std::move(owned), timeout,
          options != nullptr && options->allow_short_circuit != 0);
  if (sent.short_circuited) Count(*connection, metric::connection_command_request_short_circuit_rate);
  return sent.request_id;
}

WORKER_API int8_t Worker_Connection_SendCommandResponse(Worker_Connection* connection,
                                                        Worker_RequestId request_id,
                                                        Worker_CommandResponse* response) {
  // A null response returns -1. Once the payload is taken, the result is 0 whether or not it was
  // short-circuited.
  if (response == nullptr) return -1;
  const std::uint32_t component_id = response->component_id;
  const Worker_ComponentVtable* vtable =
      connection->shared().FindVtable(component_id, connection->log_queue());
  if (vtable == nullptr) {
    DisconnectWithReason(*connection,
                         NoVtableReason("failed to send command response", component_id));
    DestroyCallerSchema<CommandResponseKind>(response->schema_response);
    return -1;
  }
  OwnedCommandResponse owned = TakeCallerPayload<CommandResponseKind>(
      *vtable, {component_id, response->command_index}, response->schema_response,
      response->user_handle);
  Count(*connection, metric::connection_command_response_send_rate);
  // True from the handler means the response was short-circuited, and it is counted once more.
  if (connection->command_handler().SendCommandResponse(request_id, std::move(owned))) {
    Count(*connection, metric::connection_command_response_short_circuit_rate);
  }
  return 0;
}

WORKER_API void Worker_Connection_SendCommandFailure(Worker_Connection* connection,
                                                     Worker_RequestId request_id,
                                                     const char* message) {
  Count(*connection, metric::connection_command_failure_send_rate);
  // A null message is passed on as an empty string.
  if (connection->command_handler().SendCommandFailure(request_id,
                                                        message != nullptr ? message : "")) {
    Count(*connection, metric::connection_command_failure_short_circuit_rate);
  }
}

WORKER_API Worker_RequestId Worker_Connection_SendReserveEntityIdsRequest(
    Worker_Connection* connection, uint32_t number_of_entity_ids, const uint32_t* timeout_millis) {
  auto request = CreateOwnedPbioMessage<protocol::SystemCommandRequest>();
  // The field is int32 on the wire; the runtime reads the same 32 bits back.
  request.Root().mutable_reserve_entity_id_request().set_num_ids_to_reserve(
      static_cast<std::int32_t>(number_of_entity_ids));
  Count(*connection, metric::connection_reserve_entity_ids_request_send_rate);
  LogApi(*connection,
         [&] { return "<ReserveEntityIds> #entities: " + std::to_string(number_of_entity_ids); });
  // The pending entry carries no entity id.
  return SendEntityRequest(*connection, PendingRequestKind::kReserveEntityIds, 0, timeout_millis,
                           request.Root());
}

WORKER_API Worker_RequestId Worker_Connection_SendCreateEntityRequest(
    Worker_Connection* connection, uint32_t component_count, Worker_ComponentData* components,
    const Worker_EntityId* entity_id, const uint32_t* timeout_millis) {
  // The request object destroys every schema object it took when this function returns, whether
  // Send succeeded or returned -1.
  CreateEntityRequest request(*connection, component_count, components, entity_id);
  return request.Send(timeout_millis);
}

WORKER_API Worker_RequestId Worker_Connection_SendDeleteEntityRequest(
    Worker_Connection* connection, Worker_EntityId entity_id, const uint32_t* timeout_millis) {
  auto request = CreateOwnedPbioMessage<protocol::SystemCommandRequest>();
  request.Root().mutable_delete_entity_request().mutable_entity_id().set_id(entity_id);
  Count(*connection, metric::connection_delete_entity_request_send_rate);
  LogApi(*connection, [&] { return "<DeleteEntity> entity: " + std::to_string(entity_id); });
  return SendEntityRequest(*connection, PendingRequestKind::kDeleteEntity, entity_id,
                           timeout_millis, request.Root());
}

WORKER_API Worker_RequestId Worker_Connection_SendEntityQueryRequest(
    Worker_Connection* connection, const Worker_EntityQueryRecord* entity_query,
    const uint32_t* timeout_millis) {
  if (entity_query == nullptr) return -1;
  auto request = CreateOwnedPbioMessage<protocol::SystemCommandRequest>();
  protocol::EntityQuery query = request.Root().mutable_entity_query_request().add_query();
  // The result type is checked before the constraint. An unknown one disconnects the connection
  // and returns -1.
  switch (entity_query->result_type) {
    case WORKER_RESULT_TYPE_COUNT:
      query.mutable_result_type().mutable_count();
      break;
    case WORKER_RESULT_TYPE_SNAPSHOT: {
      protocol::SnapshotResultType snapshot = query.mutable_result_type().mutable_snapshot();
      // A null id list asks for a full snapshot; a non-null list with count 0 asks for no
      // components.
      if (entity_query->snapshot_component_ids == nullptr) {
        snapshot.set_full_snapshot(true);
      } else {
        for (std::uint32_t i = 0; i < entity_query->snapshot_component_id_count; ++i) {
          snapshot.add_component_id(entity_query->snapshot_component_ids[i]);
        }
      }
      break;
    }
    default:
      DisconnectWithReason(*connection, kUnknownResultType);
      return -1;
  }
  // A constraint that cannot be encoded also disconnects and returns -1.
  if (!EncodeQueryConstraint(entity_query->constraint, query.mutable_constraint())) {
    DisconnectWithReason(*connection, kUnknownConstraintType);
    return -1;
  }
  Count(*connection, metric::connection_entity_query_request_send_rate);
  LogApi(*connection, [] { return std::string("<EntityQuery>"); });
  return SendEntityRequest(*connection, PendingRequestKind::kEntityQuery, 0, timeout_millis,
                           request.Root());
}

WORKER_API void Worker_Connection_SendLogMessage(Worker_Connection* connection,
                                                 const Worker_LogMessageRecord* log_message) {
  if (log_message == nullptr) return;
  // Built with 0 where the other senders pass the entity id; the log's entity id is set on the
  // message below.
  auto stored = usl::MakeUnique<StoredOutgoingMessage>(0);
  protocol::WorkerLogMessage message = stored->message().mutable_worker_log_message();
  const std::uint8_t level = log_message->level;
  // Levels 2 to 5 pass through and any other value becomes 1: 3 stays 3, while 0 or 9 is sent as
  // 1.
  message.set_level(level >= 2 && level <= 5 ? level : 1);
  // Each text is copied into the message's own storage by CopyTextToMessage.
  message.set_logger_name(CopyTextToMessage(message, log_message->logger_name));
  message.set_rendered_message(CopyTextToMessage(message, log_message->message));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(SystemNow().time_since_epoch()).count();
  // The timestamp is whole seconds since the clock's epoch, sent as decimal text.
  message.set_timestamp(CopyTextToMessage(message, std::to_string(seconds).c_str()));
  if (log_message->entity_id != nullptr) {
    message.mutable_entity_id().set_entity_id(*log_message->entity_id);
  }
  connection->network().Send(std::move(stored));
  Count(*connection, metric::connection_log_message_send_rate);
  // The log line shows an empty message in place of a null one.
  LogApi(*connection, [&] {
    return "<LogMessage> entity: " + EntityText(log_message->entity_id) +
           ", msg: " + (log_message->message != nullptr ? log_message->message : "");
  });
}

WORKER_API void Worker_Connection_SendMetrics(Worker_Connection* connection,
                                              const Worker_Metrics* metrics) {
  if (metrics == nullptr) return;
  // A null metrics pointer sends nothing; otherwise the message is queued and logged at Info.
  QueueWorkerMetricsMessage(*connection, *metrics);
  LogApi(*connection, [] { return std::string("<Metrics>"); });
}
