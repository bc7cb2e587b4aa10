// Entity, component and authority messages from the runtime (written by
// protoc) through the scripted wire: the ops in their orders, the authority
// map they leave, the warnings, and what becomes of payloads that do not
// deserialize.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "worker/command_handler.h"
#include "worker/dispatch_harness.h"
#include "worker/outgoing_message.h"

namespace worker_test {
namespace {

// The warning texts are compared whole with EXPECT_EQ, so they must match the logged message
// character for character, including the differences in wording and the final full stop between
// the loss and the gain warnings.
constexpr const char* kLossWarning =
    "Received an authority loss for component (Component ID: 1000, Entity ID: 7) but the "
    "component is not present in the entity. This authority change will be dropped. Please "
    "provide data for this component in the initial entity snapshot. If you are trying to use the "
    "dynamic component feature, please enable this in your connection parameters";
constexpr const char* kGainWarning =
    "Received authority over a component (Component ID: 1000, Entity ID: 7) but the component is "
    "not present on the entity. This authority change will be dropped. Please provide data for "
    "this component in the initial entity snapshot. If you are trying to use the dynamic "
    "components feature, please enable this in your connection parameters.";

// Component 1000's data {1: value}, as a component data wrapper.
std::string Data(int value) {
  // The component id is the field number of the wrapper, and the data inside it is field 1 holding
  // `value`; through the recording vtable, `value` comes back as the handle's int (Data(5) appears
  // as "AddComponent 7 1000 5").
  return WireBytes().Message(kComponent, WireBytes().Varint(1, static_cast<std::uint64_t>(value))).str();
}
// An EntityComponentUpdate setting field 1 of component 1000 to `value`.
std::string Update(int value) { return WireBytes().Bytes(2, Data(value)).str(); }

// One line per op, "<type> <entity> [<component>] [<authority or value>]"
// (critical sections left out).
std::vector<std::string> Describe(OpListData& ops) {
  // Each op is reduced to a short string, so a whole op list can be compared with one EXPECT_EQ
  // against a case's expected lines.
  std::vector<std::string> lines;
  for (const Worker_Op& op : ops.op_span()) {
    switch (op.op_type) {
      case WORKER_OP_TYPE_ADD_ENTITY:
        lines.push_back("AddEntity " + std::to_string(op.op.add_entity.entity_id));
        break;
      case WORKER_OP_TYPE_REMOVE_ENTITY:
        lines.push_back("RemoveEntity " + std::to_string(op.op.remove_entity.entity_id));
        break;
      case WORKER_OP_TYPE_ADD_COMPONENT: {
        const Worker_ComponentData& data = op.op.add_component.data;
        lines.push_back("AddComponent " + std::to_string(op.op.add_component.entity_id) + " " +
                        std::to_string(data.component_id) + " " +
                        std::to_string(data.user_handle ? *reinterpret_cast<int*>(data.user_handle) : -1));
        break;
      }
      case WORKER_OP_TYPE_REMOVE_COMPONENT:
        lines.push_back("RemoveComponent " + std::to_string(op.op.remove_component.entity_id) + " " +
                        std::to_string(op.op.remove_component.component_id));
        break;
      case WORKER_OP_TYPE_AUTHORITY_CHANGE: {
        // The names follow the numbering that the cases' `after` maps use: 0 NotAuthoritative, 1
        // Authoritative and 2 LossImminent. The `% 3` keeps any other value inside the array.
        static const char* const kNames[] = {"NotAuthoritative", "Authoritative", "LossImminent"};
        lines.push_back("AuthorityChange " + std::to_string(op.op.authority_change.entity_id) + " " +
                        std::to_string(op.op.authority_change.component_id) + " " +
                        kNames[op.op.authority_change.authority % 3]);
        break;
      }
      case WORKER_OP_TYPE_COMPONENT_UPDATE: {
        const Worker_ComponentUpdate& update = op.op.component_update.update;
        lines.push_back("ComponentUpdate " + std::to_string(op.op.component_update.entity_id) + " " +
                        std::to_string(update.component_id) + " " +
                        std::to_string(update.user_handle ? *reinterpret_cast<int*>(update.user_handle) : -1));
        break;
      }
      // Critical sections are skipped, so the expected lines of a case never list them.
      case WORKER_OP_TYPE_CRITICAL_SECTION:
        break;
      default:
        // Any op type not handled above shows as its number, so a stray op still fails the
        // comparison visibly.
        lines.push_back("op " + std::to_string(op.op_type));
    }
  }
  return lines;
}

// entity 7's authority map: component -> state.
std::map<std::uint32_t, int> AuthorityOf(DispatchHarness& h, std::int64_t entity_id) {
  std::map<std::uint32_t, int> states;
  ConnectionSharedState& shared = h.connection->shared();
  // The map is copied under authority_mutex because the dispatch thread writes it.
  std::lock_guard<std::mutex> lock(shared.authority_mutex);
  const auto entity = shared.authority.find(entity_id);
  // An entity with no entry gives an empty map, so an expected `{}` passes whether the entry was
  // erased or never made.
  if (entity == shared.authority.end()) return states;
  for (const auto& [component, state] : entity->second) states[component] = static_cast<int>(state);
  return states;
}

// One scripted message: the authority set on entity 7 before it arrives, the ops it should
// produce, the authority it should leave, and the {level, text} logs it should queue.
struct AuthorityCase {
  const char* name;
  bool dynamic_components;
  std::vector<std::pair<std::uint32_t, AuthorityState>> before;  // entity 7
  std::string message;  // ToWorker text
  std::vector<std::string> ops;
  std::map<std::uint32_t, int> after;  // entity 7
  std::vector<std::pair<int, std::string>> logs;
};

TEST(EntityAuthority, OpOrdersAndTheMapTheyLeave) {
  using A = AuthorityState;
  // TextBytes turns raw wire bytes into a text-format literal, so hand-built payloads can be
  // embedded in the text that protoc encodes.
  const std::string update = TextBytes(Update(6));
  const std::string data = TextBytes(Data(5));
  // In these cases, removing a component or entity while Authoritative first passes through
  // LossImminent and then NotAuthoritative. An add_component resets authority to 0 with no op. A
  // delegate without data and with dynamic components off only warns.
  const std::vector<AuthorityCase> cases{
      {"remove_component while Authoritative", false, {{1000, A::kAuthoritative}},
       "remove_component { entity_id: 7 component_id: 1000 }",
       {"AuthorityChange 7 1000 LossImminent", "AuthorityChange 7 1000 NotAuthoritative",
        "RemoveComponent 7 1000"},
       {}, {}},
      {"remove_component while LossImminent", false, {{1000, A::kLossImminent}},
       "remove_component { entity_id: 7 component_id: 1000 }",
       {"AuthorityChange 7 1000 NotAuthoritative", "RemoveComponent 7 1000"}, {}, {}},
      {"remove_component never added", false, {}, "remove_component { entity_id: 7 component_id: 1000 }",
       {"RemoveComponent 7 1000"}, {}, {}},
      {"remove_entity", false, {{1001, A::kNotAuthoritative}, {1000, A::kAuthoritative}},
       "remove_entity { entity_id: 7 }",
       {"AuthorityChange 7 1000 LossImminent", "AuthorityChange 7 1000 NotAuthoritative",
        "RemoveComponent 7 1000", "RemoveComponent 7 1001", "RemoveEntity 7"},
       {}, {}},
      {"remove_entity again", false, {}, "remove_entity { entity_id: 7 }", {"RemoveEntity 7"}, {}, {}},
      {"add_entity leaves the map alone", false, {}, "add_entity { entity_id: 7 }", {"AddEntity 7"}, {}, {}},
      {"add_component overwrites authority without an op", false, {{1000, A::kAuthoritative}},
       "add_component { entity_id: 7 component_id: 1000 entity_state: " + data + " }",
       {"AddComponent 7 1000 5"}, {{1000, 0}}, {}},
      {"delegate while LossImminent with an update", false, {{1000, A::kLossImminent}},
       "delegate_component { entity_id: 7 component_id: 1000 entity_component_update: " + update + " }",
       {"AuthorityChange 7 1000 NotAuthoritative", "ComponentUpdate 7 1000 6",
        "AuthorityChange 7 1000 Authoritative"},
       {{1000, 1}}, {}},
      {"delegate without data, dynamic components off", false, {},
       "delegate_component { entity_id: 7 component_id: 1000 }", {}, {{1000, 0}}, {{3, kGainWarning}}},
      {"delegate without data, dynamic components on", true, {{1000, A::kNotAuthoritative}},
       "delegate_component { entity_id: 7 component_id: 1000 }",
       {"RemoveComponent 7 1000", "AuthorityChange 7 1000 Authoritative"}, {{1000, 1}}, {}},
      {"delegate with data, dynamic components on", true, {},
       "delegate_component { entity_id: 7 component_id: 1000 entity_component_update: " + update + " }",
       {"AddComponent 7 1000 6", "AuthorityChange 7 1000 Authoritative"}, {{1000, 1}}, {}},
      {"delegate with an update lacking entity_state, dynamic components on", true, {},
       "delegate_component { entity_id: 7 component_id: 1000 entity_component_update: \"\\010\\005\" }",
       {}, {{1000, 0}},
       {{4, "Failed to deserialize snapshot for component ID 1000: component update has no entity_state"}}},
      {"undelegate while Authoritative without data", false, {{1000, A::kAuthoritative}},
       "undelegate_component { entity_id: 7 component_id: 1000 }",
       {"AuthorityChange 7 1000 LossImminent", "AuthorityChange 7 1000 NotAuthoritative"},
       {{1000, 0}}, {{3, kLossWarning}}},
      {"undelegate with an update", false, {{1000, A::kLossImminent}},
       "undelegate_component { entity_id: 7 component_id: 1000 entity_component_update: " + update + " }",
       {"AuthorityChange 7 1000 NotAuthoritative", "ComponentUpdate 7 1000 6"}, {{1000, 0}}, {}},
      {"undelegate_component_imminent for a component never had", false, {},
       "undelegate_component_imminent { entity_id: 7 component_id: 1000 }",
       {"AuthorityChange 7 1000 LossImminent"}, {{1000, 2}}, {}},
      {"component_update for a component never added", false, {},
       "component_update { entity_id: 7 component_id: 1000 entity_component_update: " + update + " }",
       {"ComponentUpdate 7 1000 6"}, {}, {}},
  };
  // Each case gets a fresh harness, so authority, vtable counters and once-only reports cannot
  // leak from one case into the next.
  for (const AuthorityCase& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchHarness h(c.dynamic_components);
    for (const auto& [component, state] : c.before) h.SetAuthority(7, component, state);
    h.Deliver(EncodeToWorker(c.message));
    // Settle waits for the pong of a ping sent after the message, so the message has been handled
    // before TakePendingOps, which does not wait.
    h.Settle();
    OpListDataPtr ops = h.connection->pipeline().TakePendingOps();
    EXPECT_EQ(Describe(*ops), c.ops);
    EXPECT_EQ(AuthorityOf(h, 7), c.after);
    EXPECT_EQ(h.Logs(), c.logs);
    // The status stays 1 in every case; compare the 2 that the undecodable test expects after a
    // disconnect.
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(h.connection.get()), 1);
    // Freeing the op list releases the handles it holds. A zero count then shows that every handle
    // made by deserialize was freed, including those for dropped payloads.
    ops.reset();
    EXPECT_EQ(h.vtable.live_handles, 0);
  }
}

// Id 1234 is neither kComponent nor a plain id, so the harness treats it as unknown.
TEST(EntityAuthority, UnknownComponentsAreReportedOnce) {
  DispatchHarness h;
  const std::string add =
      "add_component { entity_id: 7 component_id: 1234 entity_state: " +
      TextBytes(WireBytes().Message(1234, WireBytes()).str()) + " }";
  h.Deliver(EncodeToWorker(add));
  // The second add and the following update for the same id produce no op and no second log line.
  h.Deliver(EncodeToWorker(add));
  h.Deliver(EncodeToWorker("component_update { entity_id: 7 component_id: 1234 }"));
  h.Settle();
  EXPECT_EQ(h.connection->pipeline().PendingOpCount(), 0u);
  const std::vector<std::pair<int, std::string>> expected{
      {4, "Encountered unknown component ID 1234. This will be reported once only for each "
          "component ID."}};
  EXPECT_EQ(h.Logs(), expected);
  // Messages for an unknown component do not touch the authority map either.
  EXPECT_TRUE(AuthorityOf(h, 7).empty());
}

TEST(EntityAuthority, VtableRefusalDropsThePayloadAndKeepsTheConnection) {
  DispatchHarness h;
  // With the vtable's deserialize refusing, the delegation's update is discarded along with the
  // authority change that would follow it.
  h.vtable.deserialize_result = false;
  h.Deliver(EncodeToWorker("delegate_component { entity_id: 7 component_id: 1000 "
                           "entity_component_update: " + TextBytes(Update(3)) + " }"));
  h.Settle();
  EXPECT_EQ(h.connection->pipeline().PendingOpCount(), 0u);  // no Authoritative either
  const std::vector<std::pair<int, std::string>> expected{
      {4, "Failed to deserialize update for component ID 1000: vtable deserialize returned false"}};
  EXPECT_EQ(h.Logs(), expected);
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(h.connection.get()), 1);
  // A refused payload must not leave a handle alive.
  EXPECT_EQ(h.vtable.live_handles, 0);
}

// Bytes that do not decode end the connection; ops made before them stay.
TEST(EntityAuthority, UndecodableUpdateEndsTheConnection) {
  DispatchHarness h;
  h.Deliver(EncodeToWorker("op_codes { code { add_entity { entity_id: 7 } } code { component_update "
                           "{ entity_id: 7 component_id: 1000 entity_component_update: \"\\022\\377\" } } }"));
  // The test polls the status rather than calling Settle, because the end of the connection is the
  // event it waits for.
  DispatchHarness::WaitFor(
      [&] { return Worker_Connection_GetConnectionStatusCode(h.connection.get()) != 1; });
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(h.connection.get()), 2);
  const std::string detail = Worker_Connection_GetConnectionStatusDetailString(h.connection.get());
  const std::string prefix = "Disconnected: Failed to deserialize update for component ID 1000: ";
  EXPECT_EQ(detail.substr(0, prefix.size()), prefix);
  // Only the prefix is fixed; the rest of the detail is the decoder's reason and must simply be
  // non-empty.
  EXPECT_GT(detail.size(), prefix.size());
  OpListDataPtr ops = h.connection->pipeline().TakePendingOps();
  EXPECT_EQ(Describe(*ops), std::vector<std::string>{"AddEntity 7"});
  const auto logs = h.Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0].first, 4);
  // The first queued log, at level 4, carries the same text as the status detail without its
  // "Disconnected: " prefix.
  EXPECT_EQ("Disconnected: " + logs[0].second, detail);
}

// Entity query results: each snapshot's components from id 50 up that
// deserialize.
TEST(EntityAuthority, QueryResultEntitiesSkipNonComponentFields) {
  DispatchHarness h;
  StoredOutgoingMessage request(0);
  request.message().mutable_begin_command().mutable_request().mutable_system_command_request();
  // The response below is matched to this registered request through the returned id, which it
  // carries in field 1.
  const std::int64_t id = h.handler->RegisterEntityRequest(
      60000, message_pipeline::PendingRequestKind::kEntityQuery,
      request.message().begin_command().second.request().second.system_command_request().second, 0);
  // protoc cannot write the state's fields (the state message declares none).
  const WireBytes state = WireBytes()
                              .Message(49, WireBytes().Varint(1, 1))
                              .Message(kComponent, WireBytes().Varint(1, 8));
  // Field 1 of the snapshot is the entity id (5, as checked below), and field 2 is the state.
  const WireBytes snapshot = WireBytes().Message(1, WireBytes().Varint(1, 5)).Message(2, state);
  const WireBytes result = WireBytes().Varint(2, 1).Message(3, snapshot);
  const WireBytes response =
      WireBytes().Message(2, WireBytes().Message(4, WireBytes().Message(1, result)));
  h.Deliver(WireBytes().Message(
      15, WireBytes()
              .Varint(1, static_cast<std::uint64_t>(id))
              .Message(2, response)
              .Message(3, WireBytes().Varint(1, 1))));
  // TakeOps waits for the op itself, since no ping is sent after this message.
  OpListDataPtr ops = h.TakeOps(1);
  ASSERT_EQ(ops->op_count(), 1u);
  const Worker_EntityQueryResponseOp& op = ops->ops()[0].op.entity_query_response;
  EXPECT_EQ(op.status_code, 1);
  ASSERT_EQ(op.result_count, 1u);
  EXPECT_EQ(op.results[0].entity_id, 5);
  ASSERT_EQ(op.results[0].component_count, 1u);
  EXPECT_EQ(op.results[0].components[0].component_id, kComponent);
  // The single component's handle holds 8, the value written into the state, which shows that it
  // went through the recording vtable.
  EXPECT_EQ(*reinterpret_cast<int*>(op.results[0].components[0].user_handle), 8);
}

}  // namespace
}  // namespace worker_test
