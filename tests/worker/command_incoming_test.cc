// Requests delivered to the worker: the runtime's begin_command (written by
// protoc) through the scripted wire into CommandRequest ops or automatic
// replies, the worker's answers (read back by protoc), the incoming
// deadlines, and the answers to short-circuited requests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/catalogue.h"
#include "support/log_capture.h"
#include "worker/command_handler.h"
#include "worker/dispatch_harness.h"

namespace worker_test {
namespace {

using message_pipeline::CommandStatusCode;

// Builds begin_command for entity 42 as text and encodes it. `extra` is spliced inside the
// begin_command block, so deadline and caller metadata are optional.
std::string BeginCommand(std::uint32_t id, std::uint32_t component_id, const std::string& payload,
                         const std::string& extra) {
  return EncodeToWorker("begin_command { request_id: " + std::to_string(id) +
                        " request { entity_command_request { endpoint { entity_id: 42 "
                        "component_id: " + std::to_string(component_id) +
                        " } payload: " + TextBytes(payload) + " } } " + extra + " }");
}

// The response object holds int32 field 1 set to `value`, for command index 1; the value shows up
// only where the serialized payload is compared.
OwnedCommandResponse Response(std::uint32_t component_id, std::int32_t value) {
  Schema_CommandResponse* schema = Schema_CreateCommandResponse();
  Schema_AddInt32(Schema_GetCommandResponseObject(schema), 1, value);
  return OwnedCommandResponse(PayloadIds{component_id, 1}, nullptr, schema, true, nullptr);
}

OwnedCommandRequest Request(std::uint32_t component_id) {
  return OwnedCommandRequest(PayloadIds{component_id, 1}, nullptr, Schema_CreateCommandRequest(),
                             true, nullptr);
}

// Matches level and text exactly; where the log text has a variable tail, the test checks the
// prefix by hand instead.
bool Contains(const std::vector<std::pair<int, std::string>>& logs, int level,
              const std::string& text) {
  for (const auto& [l, t] : logs) {
    if (l == level && t == text) return true;
  }
  return false;
}

// A delivered request becomes one CommandRequest op. The first answer for its id is sent and
// removes the incoming entry, so any later answer for that id is refused and logged.
TEST(CommandIncoming, RequestBecomesAnOpAndItsAnswersGoBackOnce) {
  DispatchHarness h;
  // deadline_ms 5000 becomes timeout_millis 5000, and the caller metadata takes the place of the
  // worker's own identity.
  h.Deliver(BeginCommand(7, kComponent, CommandPayload(kComponent, 1, 33),
                         "deadline { deadline_ms: 5000 } caller_metadata { worker_id: \"other\" "
                         "attribute_set { attribute: \"a\" attribute: \"b\" } }"));
  // No caller metadata: an empty caller.
  h.Deliver(BeginCommand(8, kComponent, CommandPayload(kComponent, 3, 34), ""));
  OpListDataPtr ops = h.TakeOps(2);
  ASSERT_EQ(ops->op_count(), 2u);
  const Worker_CommandRequestOp& op = ops->ops()[0].op.command_request;
  EXPECT_EQ(ops->ops()[0].op_type, WORKER_OP_TYPE_COMMAND_REQUEST);
  EXPECT_EQ(op.request_id, 7);
  EXPECT_EQ(op.entity_id, 42);
  EXPECT_EQ(op.timeout_millis, 5000u);
  EXPECT_STREQ(op.caller_worker_id, "other");
  ASSERT_EQ(op.caller_attribute_set.attribute_count, 2u);
  EXPECT_STREQ(op.caller_attribute_set.attributes[1], "b");
  EXPECT_EQ(op.request.component_id, kComponent);
  EXPECT_EQ(op.request.command_index, 1u);
  ASSERT_NE(op.request.user_handle, nullptr);
  // The handle is an int holding the value encoded into the payload, 33 here.
  EXPECT_EQ(*reinterpret_cast<int*>(op.request.user_handle), 33);
  const Worker_CommandRequestOp& bare = ops->ops()[1].op.command_request;
  // Without a deadline the timeout is 0; without caller metadata the caller id is empty and the
  // attribute array null.
  EXPECT_EQ(bare.timeout_millis, 0u);
  EXPECT_EQ(bare.request.command_index, 2u);
  EXPECT_STREQ(bare.caller_worker_id, "");
  EXPECT_EQ(bare.caller_attribute_set.attribute_count, 0u);
  EXPECT_EQ(bare.caller_attribute_set.attributes, nullptr);

  // The response goes back to the runtime once; the second answer is refused.
  EXPECT_FALSE(h.handler->SendCommandResponse(7, Response(kComponent, 5)));
  // The answer goes out as an entity command response whose payload is the serialized schema
  // object.
  EXPECT_EQ(h.SentAsText(0),
            "end_command {\n  request_id: 7\n  response {\n    entity_command_response {\n"
            "      payload: \"\\302>\\004\\022\\002\\010\\005\"\n    }\n  }\n}\n");
  // Request 7 was already answered, so this failure is refused and logged at level 3 as unknown.
  EXPECT_FALSE(h.handler->SendCommandFailure(7, "late"));
  // A failure for the other request, a second one refused.
  EXPECT_FALSE(h.handler->SendCommandFailure(8, "no can do"));
  EXPECT_EQ(h.SentAsText(1),
            "end_command {\n  request_id: 8\n  application_error_message: \"no can do\"\n}\n");
  // Likewise for 8 after its failure; the response path's log line also names the component id.
  EXPECT_FALSE(h.handler->SendCommandResponse(8, Response(kComponent, 5)));
  const auto logs = h.Logs();
  EXPECT_TRUE(Contains(logs, 3,
                       "Tried to send outgoing command failure for unknown request ID 7. This is "
                       "usually because a failure was sent after the command timed out locally."));
  EXPECT_TRUE(Contains(logs, 3,
                       "Tried to send outgoing command response for unknown request ID 8 to "
                       "component ID 1000. This is usually because a response was sent after the "
                       "command timed out locally."));
  // Only the first answer for each id reached the wire.
  EXPECT_EQ(h.wire->Sent().size(), 2u);
}

// Requests the worker cannot decode are answered at once with unimplemented_error_message and
// never become ops.
TEST(CommandIncoming, UndecodableRequestsAreAnsweredByTheWorkerItself) {
  DispatchHarness h;
  // Component 1234 has no vtable, so the reply says it is not in the registry, and the id is
  // logged once at level 4.
  h.Deliver(BeginCommand(1, 1234, CommandPayload(1234, 1, 0), ""));  // no vtable
  // The component's object holds no command field.
  h.Deliver(BeginCommand(2, kComponent, WireBytes().Message(kComponent, WireBytes()).str(), ""));
  h.vtable.deserialize_result = false;  // read on the dispatch thread only after this
  // The vtable now refuses to deserialize, so this well-formed request fails with the same reply
  // text as the one before it.
  h.Deliver(BeginCommand(3, kComponent, CommandPayload(kComponent, 1, 1), ""));
  EXPECT_EQ(h.SentAsText(0),
            "end_command {\n  request_id: 1\n  unimplemented_error_message: \"Worker W "
            "authoritative over target component 1234 does not have the component in its "
            "registry.\"\n}\n");
  const std::string failed =
      "unimplemented_error_message: \"Worker W authoritative over target component 1000 failed "
      "to deserialize the request.\"";
  EXPECT_NE(h.SentAsText(1).find("request_id: 2\n  " + failed), std::string::npos);
  EXPECT_NE(h.SentAsText(2).find("request_id: 3\n  " + failed), std::string::npos);
  // After settling, no op is pending and no incoming entry remains: the automatic replies consumed
  // their requests.
  h.Settle();
  EXPECT_EQ(h.connection->pipeline().PendingOpCount(), 0u);
  EXPECT_EQ(h.connection->shared().incoming_requests.size(), 0u);
  const auto logs = h.Logs();
  EXPECT_TRUE(Contains(logs, 4,
                       "Encountered unknown component ID 1234. This will be reported once only "
                       "for each component ID."));
  EXPECT_TRUE(Contains(logs, 4,
                       "Failed to deserialize incoming command request with local request ID 3 "
                       "to entity ID 42 and component ID 1000: vtable deserialize returned false"));
  // The reason given for request 2 is not fixed text, so only the log line's prefix is matched.
  bool no_command = false;
  for (const auto& [level, text] : logs) {
    if (level == 4 && text.rfind("Failed to deserialize incoming command request with local "
                                 "request ID 2 to entity ID 42 and component ID 1000: ", 0) == 0) {
      no_command = true;
    }
  }
  EXPECT_TRUE(no_command);
  // No vtable handle is left alive, failed requests included.
  EXPECT_EQ(h.vtable.live_handles, 0);
}

// An answer naming the wrong component is rejected but still consumes the request, so a corrected
// retry finds the id unknown.
TEST(CommandIncoming, ComponentMismatchConsumesTheRequest) {
  DispatchHarness h;
  h.Deliver(BeginCommand(9, kComponent, CommandPayload(kComponent, 1, 1), ""));
  h.TakeOps(1);
  EXPECT_FALSE(h.handler->SendCommandResponse(9, Response(1001, 5)));
  EXPECT_FALSE(h.handler->SendCommandResponse(9, Response(kComponent, 5)));
  const auto logs = h.Logs();
  EXPECT_TRUE(Contains(logs, 4,
                       "Tried to send outgoing command response for request ID 9 to entity ID 42 "
                       "and component ID 1001, but the incoming request was for component ID "
                       "1000"));
  EXPECT_TRUE(Contains(logs, 3,
                       "Tried to send outgoing command response for unknown request ID 9 to "
                       "component ID 1000. This is usually because a response was sent after the "
                       "command timed out locally."));
  h.Settle();
  EXPECT_EQ(h.wire->Sent().size(), 1u);  // the pong only
}

// No deadline: timeout 0. The next sweep warns; an answer is then dropped
// silently until the hard deadline (1000 ms), and refused as unknown after.
TEST(CommandIncoming, UnansweredRequestsExpire) {
  DispatchHarness h;
  h.Deliver(BeginCommand(11, kComponent, CommandPayload(kComponent, 1, 1), ""));
  h.Deliver(BeginCommand(12, kComponent, CommandPayload(kComponent, 1, 1), ""));
  h.TakeOps(2);
  // Advancing 1 ms passes both zero timeouts, so the next sweep warns about each request.
  h.clock.AdvanceMs(1);
  ASSERT_TRUE(h.WaitForLog("Incoming command request with ID 12"));
  // Between the deadlines the failure is dropped silently: nothing is sent and no unknown-request
  // line is logged for 11.
  EXPECT_FALSE(h.handler->SendCommandFailure(11, "too late"));
  // Now past the 1000 ms hard deadline, so the sweep erases both entries and 12 becomes unknown.
  h.clock.AdvanceMs(1000);
  DispatchHarness::WaitFor([&] { return h.connection->shared().incoming_requests.size() == 0; });
  EXPECT_FALSE(h.handler->SendCommandFailure(12, "much too late"));
  const auto logs = h.KeptAndNewLogs();
  EXPECT_TRUE(Contains(logs, 3,
                       "Incoming command request with ID 11 to entity ID 42 and component ID "
                       "1000 was not handled by the worker within the given timeout."));
  EXPECT_TRUE(Contains(logs, 3,
                       "Tried to send outgoing command failure for unknown request ID 12. This is "
                       "usually because a failure was sent after the command timed out locally."));
  // No unknown-request line may mention 11, because its late answer was silent.
  for (const auto& [level, text] : logs) EXPECT_EQ(text.find("ID 11. This"), std::string::npos);
  h.Settle();
  EXPECT_EQ(h.wire->Sent().size(), 1u);  // the pong only
}

// Short-circuited requests are answered in the local-echo op list: success
// while the worker is still authoritative (or about to lose it), "authority
// lost" after.
TEST(CommandIncoming, ShortCircuitAnswers) {
  DispatchHarness h;
  h.SetAuthority(7, kComponent, AuthorityState::kAuthoritative);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    const auto sent = h.handler->SendCommandRequest(7, Request(kComponent), 60000, true);
    ASSERT_TRUE(sent.short_circuited);
    ids.push_back(sent.request_id);
  }
  // While loss is only imminent, a response still succeeds with its payload, and a failure becomes
  // status 6 with its message.
  h.SetAuthority(7, kComponent, AuthorityState::kLossImminent);
  EXPECT_TRUE(h.handler->SendCommandResponse(ids[0], Response(kComponent, 5)));
  EXPECT_TRUE(h.handler->SendCommandFailure(ids[1], "refused"));
  // Once the worker is not authoritative, even a response becomes status 4, "authority lost", with
  // no payload.
  h.SetAuthority(7, kComponent, AuthorityState::kNotAuthoritative);
  EXPECT_TRUE(h.handler->SendCommandResponse(ids[2], Response(kComponent, 6)));
  // The requester's entry already gone: still local, nothing delivered.
  ASSERT_TRUE(h.connection->shared().outgoing_requests.Take(ids[3]));
  EXPECT_TRUE(h.handler->SendCommandFailure(ids[3], "nobody asked"));

  OpListData& echoes = *h.connection->shared().local_echoes;
  // The four request echoes come first, so the three responses start at index 4.
  ASSERT_EQ(echoes.op_count(), 7u);  // four requests, three responses
  struct Expected {
    std::int64_t id;
    int status;
    const char* message;
    bool payload;
  };
  const Expected expected[] = {{ids[0], 1, "success", true},
                               {ids[1], 6, "refused", false},
                               {ids[2], 4, "authority lost", false}};
  for (std::size_t i = 0; i < 3; ++i) {
    const Worker_Op& op = echoes.ops()[4 + i];
    ASSERT_EQ(op.op_type, WORKER_OP_TYPE_COMMAND_RESPONSE);
    const Worker_CommandResponseOp& response = op.op.command_response;
    EXPECT_EQ(response.request_id, expected[i].id);
    EXPECT_EQ(response.entity_id, 7);
    EXPECT_EQ(response.status_code, expected[i].status) << i;
    EXPECT_STREQ(response.message, expected[i].message);
    EXPECT_EQ(response.response.component_id, kComponent);
    EXPECT_EQ(response.response.schema_response != nullptr, expected[i].payload) << i;
  }
  // Both maps are empty and nothing went over the wire: each answer consumed its incoming entry
  // and its outgoing one.
  EXPECT_EQ(h.connection->shared().incoming_requests.size(), 0u);
  EXPECT_EQ(h.connection->shared().outgoing_requests.size(), 0u);
  EXPECT_EQ(h.wire->Sent().size(), 0u);
}

// A short-circuited request nobody answers: the incoming entry warns, the
// outgoing one times out in the pending ops.
TEST(CommandIncoming, UnansweredShortCircuitTimesOutOnBothSides) {
  DispatchHarness h;
  h.SetAuthority(7, kComponent, AuthorityState::kAuthoritative);
  const std::int64_t id = h.handler->SendCommandRequest(7, Request(kComponent), 100, true).request_id;
  // 101 ms is past the 100 ms deadline, so the outgoing side times out as a pending op, not as a
  // local echo.
  h.clock.AdvanceMs(101);
  OpListDataPtr ops = h.TakeOps(1);
  ASSERT_EQ(ops->op_count(), 1u);
  const Worker_CommandResponseOp& op = ops->ops()[0].op.command_response;
  EXPECT_EQ(op.request_id, id);
  EXPECT_EQ(op.status_code, 2);
  EXPECT_STREQ(op.message, "timed out locally");
  // The incoming entry for the first local id warns separately, just as a runtime request would.
  EXPECT_TRUE(h.WaitForLog("Incoming command request with ID 4294967296 to entity ID 7 and "
                           "component ID 1000 was not handled by the worker within the given "
                           "timeout."));
  // The answer comes after the deadline and is dropped: false is returned, and the echo list still
  // holds just the request.
  EXPECT_FALSE(h.handler->SendCommandFailure(id, "late"));  // dropped silently
  EXPECT_EQ(h.connection->shared().local_echoes->op_count(), 1u);
}

// Each kind's timeout op (status 2, "timed out locally") and its Warn line.
TEST(CommandIncoming, TimeoutOpsOfEachKind) {
  using message_pipeline::PendingRequestKind;
  DispatchHarness h;
  test_support::LogCapture log;
  // AppendTimeoutOp is called directly on a fresh list, so each kind is checked without a sweep or
  // clock.
  OpListDataPtr ops = OpListData::Create();
  struct Case {
    PendingRequestKind kind;
    std::uint8_t op_type;
    const char* line;
  };
  const Case cases[] = {
      {PendingRequestKind::kEntityCommand, WORKER_OP_TYPE_COMMAND_RESPONSE,
       "Warn <Command> ==TIMEOUT== request: 10, entity: 7, component: 1000, command: 2"},
      {PendingRequestKind::kReserveEntityIds, WORKER_OP_TYPE_RESERVE_ENTITY_IDS_RESPONSE,
       "Warn <ReserveEntityIds> ==TIMEOUT== request: 11"},
      {PendingRequestKind::kCreateEntity, WORKER_OP_TYPE_CREATE_ENTITY_RESPONSE,
       "Warn <CreateEntity> ==TIMEOUT== request: 12"},
      {PendingRequestKind::kDeleteEntity, WORKER_OP_TYPE_DELETE_ENTITY_RESPONSE,
       "Warn <DeleteEntity> ==TIMEOUT== request: 13, entity: 7"},
      {PendingRequestKind::kEntityQuery, WORKER_OP_TYPE_ENTITY_QUERY_RESPONSE,
       "Warn <EntityQuery> ==TIMEOUT== request: 14"},
  };
  std::int64_t id = 10;
  for (const Case& c : cases) {
    // Every pending request has entity 7, kComponent and command 2; which of these a kind's op and
    // log line carry differs by kind.
    message_pipeline::AppendTimeoutOp(
        *ops, id++, message_pipeline::MakePendingRequest(0, 100, c.kind, 7, kComponent, 2),
        log.logger(), h.connection->metrics());
  }
  ASSERT_EQ(ops->op_count(), 5u);
  const Worker_Op* op = ops->ops();
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(op[i].op_type, cases[i].op_type) << i;
  EXPECT_EQ(op[0].op.command_response.status_code, 2);
  EXPECT_STREQ(op[0].op.command_response.message, "timed out locally");
  EXPECT_EQ(op[0].op.command_response.entity_id, 7);
  EXPECT_EQ(op[0].op.command_response.response.component_id, kComponent);
  EXPECT_EQ(op[0].op.command_response.response.schema_response, nullptr);
  EXPECT_EQ(op[1].op.reserve_entity_ids_response.status_code, 2);
  EXPECT_EQ(op[1].op.reserve_entity_ids_response.number_of_entity_ids, 0u);
  EXPECT_STREQ(op[2].op.create_entity_response.message, "timed out locally");
  // Create reports entity 0, while delete keeps entity 7 from the pending request.
  EXPECT_EQ(op[2].op.create_entity_response.entity_id, 0);
  EXPECT_EQ(op[3].op.delete_entity_response.entity_id, 7);
  EXPECT_EQ(op[4].op.entity_query_response.status_code, 2);
  EXPECT_EQ(op[4].op.entity_query_response.results, nullptr);
  std::vector<std::string> expected;
  for (const Case& c : cases) expected.emplace_back(c.line);
  // Exactly one Warn line per kind, in append order.
  EXPECT_EQ(log.Lines(), expected);
  // Five timeout ops were appended, yet the local-timeout counter reads 1.
  EXPECT_EQ(ResolveMetric(h.connection->metrics(),
                          metric_handles::op_list::connection_local_command_timeouts)
                .counter->value(),
            1);
}

}  // namespace
}  // namespace worker_test
