// The command handler's outgoing side over the scripted transport, on the
// fake clock: request ids, deadlines, the short circuit, the runtime status
// codes and the unexpected-response metric.

#include "worker/command_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "metrics/catalogue.h"
#include "support/fake_clock.h"
#include "support/scripted_transport.h"
#include "support/wire_bytes.h"
#include "worker/connection.h"
#include "worker/outgoing_message.h"
#include "worker_sdk/schema.h"

namespace message_pipeline {
namespace {

using test_support::ScriptedWire;

// A connection over the scripted wire with a command handler over its parts.
class Harness {
 public:
  // The scripted transport is attached before the pipeline and network threads start, so outgoing
  // bytes land in `wire` and delivered bytes reach the dispatch thread. The worker id W and the
  // single attribute set here are what short-circuited requests later report as their caller.
  Harness() {
    parameters = Worker_DefaultConnectionParameters();
    connection = usl::MakeUnique<Worker_Connection>(parameters);
    NetworkLayer& network = connection->network();
    network.AttachTransport(test_support::MakeScriptedTransport(wire, network), connection->logger());
    WorkerConfiguration configuration;
    configuration.worker_id = usl::string("W");
    configuration.attributes.emplace_back("physics");
    connection->pipeline().Start(std::move(configuration), parameters.thread_affinity);
    network.StartThreads(parameters.thread_affinity);
    handler = &connection->command_handler();
  }

  // A command request carrying only its component id and command index around an empty schema
  // request; no test here reads its payload.
  static OwnedCommandRequest Request(std::uint32_t component_id, std::uint32_t command_index) {
    return OwnedCommandRequest(PayloadIds{component_id, command_index}, nullptr,
                               Schema_CreateCommandRequest(), true, nullptr);
  }
  // Writes the authority map under the shared state's mutex, so a test can flip authority between
  // sends without racing connection threads that take that lock.
  void SetAuthority(std::int64_t entity_id, std::uint32_t component_id, AuthorityState state) {
    ConnectionSharedState& shared = connection->shared();
    std::lock_guard<std::mutex> lock(shared.authority_mutex);
    shared.authority[entity_id][component_id] = state;
  }
  // Reads the unexpected-command-response counter; the tests compare it before and after a call,
  // so only its increments matter.
  std::int64_t Unexpected() {
    return static_cast<std::int64_t>(
        ResolveMetric(connection->metrics(),
                      metric_handles::command_handler::connection_unexpected_command_response_receives)
            .counter->value());
  }

  // Members are destroyed in reverse order, so the clock outlives the connection and its threads.
  FakeClock clock;
  Worker_ConnectionParameters parameters;
  // Shared with the transport built from it in the constructor, so the test scripts and inspects
  // the same wire the connection uses.
  std::shared_ptr<ScriptedWire> wire = std::make_shared<ScriptedWire>();
  usl::UniquePtr<Worker_Connection> connection;
  // Not owned: it points into the connection and is valid only while `connection` lives.
  CommandHandler* handler;

  void Deliver(const WireBytes& message) { wire->Deliver(message.str()); }
  // Waits (bounded, to end a hung test) for `count` pending ops and takes them.
  OpListDataPtr TakeOps(std::size_t count) {
    // Real steady time bounds the wait, not the fake clock, which moves only when a test advances
    // it and so could never end the loop.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (connection->pipeline().PendingOpCount() < count &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Takes whatever is pending even if fewer than `count` ops arrived, so a missing op shows up
    // as a failed op_count assertion instead of a hang.
    return connection->pipeline().TakePendingOps();
  }
  // Registers a system-command entity request with a 60000 ms timeout and returns its id; with
  // reserve 0 the number of ids to reserve is left unset.
  std::int64_t Register(PendingRequestKind kind, std::int32_t reserve = 0) {
    StoredOutgoingMessage request(0);
    auto system = request.message().mutable_begin_command().mutable_request().mutable_system_command_request();
    if (reserve != 0) system.mutable_reserve_entity_id_request().set_num_ids_to_reserve(reserve);
    return handler->RegisterEntityRequest(
        60000, kind, request.message().begin_command().second.request().second.system_command_request().second, 0);
  }
};

// Remote request ids, for commands and entity requests alike, come from one counter starting at 0.
// Short-circuited requests draw from a separate counter that starts at 4294967296 (2^32), so the
// two ranges stay apart.
TEST(CommandHandler, RemoteIdsAreSharedAndLocalIdsStartAtTwoToThe32) {
  Harness h;
  // Taken before any send; the deadlines checked at the end are exact offsets from it because the
  // clock does not move in between.
  const std::int64_t t0 = static_cast<std::int64_t>(SteadyNowMs());
  // The short circuit is allowed, but no authority is set yet, so the request goes remote and
  // takes id 0.
  EXPECT_EQ(h.handler->SendCommandRequest(7, Harness::Request(1000, 1), 100, true).request_id, 0);
  EXPECT_EQ(h.handler->SendCommandRequest(7, Harness::Request(1000, 2), 5000, false).request_id, 1);
  StoredOutgoingMessage reserve(0);
  reserve.message().mutable_begin_command().mutable_request().mutable_system_command_request()
      .mutable_reserve_entity_id_request().set_num_ids_to_reserve(5);
  // Entity requests share the remote counter: after commands 0 and 1 this one gets 2.
  EXPECT_EQ(h.handler->RegisterEntityRequest(
                300, PendingRequestKind::kReserveEntityIds,
                reserve.message().begin_command().second.request().second.system_command_request().second,
                0),
            2);
  // Registering the entity request sends nothing, so only the two command requests are on the
  // wire.
  ASSERT_EQ(h.wire->WaitForSent(2).size(), 2u);  // the two command requests went out

  // LossImminent does not short-circuit; Authoritative does, unless not allowed.
  h.SetAuthority(7, 1000, AuthorityState::kLossImminent);
  // LossImminent does not short-circuit, so this request goes remote with id 3; the next one, with
  // the short circuit disallowed, takes id 4.
  EXPECT_FALSE(h.handler->SendCommandRequest(7, Harness::Request(1000, 1), 100, true).short_circuited);
  h.SetAuthority(7, 1000, AuthorityState::kAuthoritative);
  EXPECT_FALSE(h.handler->SendCommandRequest(7, Harness::Request(1000, 1), 100, false).short_circuited);
  // Authoritative with the short circuit allowed: the request stays local and takes the first
  // local id.
  const auto local = h.handler->SendCommandRequest(7, Harness::Request(1000, 3), 100, true);
  EXPECT_TRUE(local.short_circuited);
  EXPECT_EQ(local.request_id, 4294967296);
  EXPECT_TRUE(IsLocalRequestId(local.request_id));
  EXPECT_EQ(h.handler->SendCommandRequest(7, Harness::Request(1000, 3), 100, true).request_id,
            4294967297);
  EXPECT_FALSE(IsLocalRequestId(3));
  // Four command requests went out; the two short-circuited ones added nothing to the wire.
  EXPECT_EQ(h.wire->WaitForSent(4).size(), 4u);

  // The short-circuited requests are in the local-echo list, with the worker
  // itself as the caller, and recorded as incoming.
  OpListData& echoes = *h.connection->shared().local_echoes;
  // Each short-circuited request is echoed as a CommandRequest op, in send order.
  ASSERT_EQ(echoes.op_count(), 2u);
  const Worker_CommandRequestOp& op = echoes.ops()[0].op.command_request;
  EXPECT_EQ(op.request_id, 4294967296);
  EXPECT_EQ(op.entity_id, 7);
  EXPECT_EQ(op.timeout_millis, 100u);
  EXPECT_STREQ(op.caller_worker_id, "W");
  ASSERT_EQ(op.caller_attribute_set.attribute_count, 1u);
  EXPECT_STREQ(op.caller_attribute_set.attributes[0], "physics");
  EXPECT_EQ(op.request.component_id, 1000u);
  EXPECT_EQ(op.request.command_index, 3u);
  // Both local requests are also registered as incoming, so the worker's own answers to them can
  // be matched.
  EXPECT_EQ(h.connection->shared().incoming_requests.size(), 2u);

  // Deadlines: +100 and +1100 for 100 ms, +5000 and +10000 for 5000 ms.
  const auto first = h.connection->shared().outgoing_requests.Take(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->deadline, t0 + 100);
  EXPECT_EQ(first->hard_deadline, t0 + 1100);
  EXPECT_EQ(first->component_id, 1000u);
  EXPECT_EQ(first->command_index, 1u);
  const auto second = h.connection->shared().outgoing_requests.Take(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->deadline, t0 + 5000);
  EXPECT_EQ(second->hard_deadline, t0 + 10000);
  const auto entity_request = h.connection->shared().outgoing_requests.Take(2);
  ASSERT_TRUE(entity_request);
  EXPECT_EQ(entity_request->kind, PendingRequestKind::kReserveEntityIds);
  EXPECT_EQ(entity_request->component_id, 5u);  // the number of ids to reserve
}

// Three 100 ms requests: a is answered in time, b after its deadline, and c after its hard
// deadline at t0 + 1100.
TEST(CommandHandler, LateResponsesAreSilentUntilTheHardDeadlineThenUnexpected) {
  Harness h;
  RequestMap& outgoing = h.connection->shared().outgoing_requests;
  const std::int64_t t0 = static_cast<std::int64_t>(SteadyNowMs());
  const std::int64_t a = h.handler->SendCommandRequest(7, Harness::Request(1000, 1), 100, false).request_id;
  const std::int64_t b = h.handler->SendCommandRequest(7, Harness::Request(1000, 1), 100, false).request_id;
  const std::int64_t c = h.handler->SendCommandRequest(7, Harness::Request(1000, 1), 100, false).request_id;

  // An id that was never issued counts as an unexpected response, moving the counter from 0 to 1.
  EXPECT_FALSE(h.handler->TakeOutgoingRequest(77));  // never used
  EXPECT_EQ(h.Unexpected(), 1);
  // Taken before any sweep: the entry is found and the counter stays at 1.
  EXPECT_TRUE(h.handler->TakeOutgoingRequest(a));  // in time
  EXPECT_EQ(h.Unexpected(), 1);

  ExpiredRequests expired;
  // t0 + 600 is past the deadline but before the hard deadline at t0 + 1100, so b and c are
  // reported expired but stay in the map; a is already gone, hence 2.
  outgoing.Expire(t0 + 600, expired);  // 500 ms after the deadline
  EXPECT_EQ(expired.size(), 2u);
  EXPECT_FALSE(h.handler->TakeOutgoingRequest(b));
  EXPECT_EQ(h.Unexpected(), 1);  // dropped without a trace
  expired.clear();
  // t0 + 2100 is past the hard deadline, so c's entry is erased and its response now counts as
  // unexpected.
  outgoing.Expire(t0 + 2100, expired);  // 2 s after: erased
  EXPECT_FALSE(h.handler->TakeOutgoingRequest(c));
  EXPECT_EQ(h.Unexpected(), 2);
}

// Runtime codes 1, 4, 6, 7, 8 and 9 map to op codes 1 through 6; every other value tried (0, -1,
// 2, 5) falls to 7, the code the malformed-response tests below expect.
TEST(CommandHandler, RuntimeStatusCodes) {
  const std::vector<std::pair<std::int32_t, int>> cases{
      {1, 1}, {4, 2}, {6, 3}, {7, 4}, {8, 5}, {9, 6}, {5, 7}, {0, 7}, {-1, 7}, {2, 7}};
  for (const auto& [runtime, op] : cases) {
    EXPECT_EQ(static_cast<int>(MapRuntimeStatus(runtime)), op) << runtime;
  }
}

// end_command {1 request_id, 2 response, 3 status {1 code, 2 message}}.
WireBytes EndCommand(std::int64_t id, const WireBytes& response, std::int64_t status,
                     const std::string& message = "") {
  // Request id goes in field 1. The response is written only when non-empty and the status only
  // when non-negative, so -1 yields a message with no status at all. The whole is wrapped as field
  // 15.
  WireBytes end;
  end.Varint(1, static_cast<std::uint64_t>(id));
  if (!response.str().empty()) end.Message(2, response);
  if (status >= 0) end.Message(3, WireBytes().Varint(1, static_cast<std::uint64_t>(status)).Bytes(2, message));
  return WireBytes().Message(15, end);
}
WireBytes System(std::uint32_t kind, const WireBytes& body) {
  // Nests the body in field `kind` inside field 2; the tests use 1 for reserve, 2 for create, 3
  // for delete and 4 for query.
  return WireBytes().Message(2, WireBytes().Message(kind, body));
}
WireBytes EntityId(std::int64_t id) {
  return WireBytes().Message(1, WireBytes().Varint(1, static_cast<std::uint64_t>(id)));
}

// Six registered requests, each answered once, give six response ops in delivery order; the stray
// response for 99 gives no op and only bumps the counter.
TEST(CommandHandler, EntityRequestResponses) {
  Harness h;
  const std::int64_t reserve = h.Register(PendingRequestKind::kReserveEntityIds, 5);
  const std::int64_t create = h.Register(PendingRequestKind::kCreateEntity);
  const std::int64_t two_results = h.Register(PendingRequestKind::kEntityQuery);
  const std::int64_t incomplete = h.Register(PendingRequestKind::kEntityQuery);
  const std::int64_t deleted = h.Register(PendingRequestKind::kDeleteEntity);
  const std::int64_t failed = h.Register(PendingRequestKind::kCreateEntity);
  // Delivered first: messages are handled in order, so the counter has moved
  // by the time the six ops below are pending.
  h.Deliver(EndCommand(99, WireBytes(), 1));  // never used: no op
  // The reserve response carries only the first entity id; the op's count of 5 comes from the
  // registered request.
  h.Deliver(EndCommand(reserve, System(1, EntityId(100)), 1));
  h.Deliver(EndCommand(create, System(2, WireBytes()), 1));  // no entity_id
  // Two result messages in one query response are reported as malformed, status 7.
  h.Deliver(EndCommand(two_results, System(4, WireBytes().Message(1, WireBytes().Varint(1, 1)).Message(1, WireBytes())), 1));
  h.Deliver(EndCommand(incomplete, System(4, WireBytes().Message(1, WireBytes().Varint(1, 4).Varint(2, 0))), 1));
  h.Deliver(EndCommand(deleted, System(3, WireBytes()), 1));
  // No response body and runtime status 8: the op gets status 5 and the runtime's message.
  h.Deliver(EndCommand(failed, WireBytes(), 8, "denied"));
  OpListDataPtr ops = h.TakeOps(6);
  ASSERT_EQ(ops->op_count(), 6u);
  const Worker_Op* op = ops->ops();
  EXPECT_EQ(op[0].op.reserve_entity_ids_response.request_id, reserve);
  EXPECT_EQ(op[0].op.reserve_entity_ids_response.status_code, 1);
  EXPECT_STREQ(op[0].op.reserve_entity_ids_response.message, "success");
  EXPECT_EQ(op[0].op.reserve_entity_ids_response.first_entity_id, 100);
  EXPECT_EQ(op[0].op.reserve_entity_ids_response.number_of_entity_ids, 5u);
  EXPECT_EQ(op[1].op.create_entity_response.status_code, 7);
  EXPECT_STREQ(op[1].op.create_entity_response.message, "malformed response");
  EXPECT_EQ(op[2].op.entity_query_response.status_code, 7);
  EXPECT_STREQ(op[2].op.entity_query_response.message, "malformed response");
  EXPECT_EQ(op[3].op.entity_query_response.status_code, 6);
  EXPECT_STREQ(op[3].op.entity_query_response.message, "incomplete result set");
  EXPECT_EQ(op[3].op.entity_query_response.result_count, 4u);
  EXPECT_EQ(op[3].op.entity_query_response.results, nullptr);
  EXPECT_EQ(op[4].op_type, WORKER_OP_TYPE_DELETE_ENTITY_RESPONSE);
  EXPECT_STREQ(op[4].op.delete_entity_response.message, "success");
  EXPECT_EQ(op[5].op.create_entity_response.status_code, 5);
  EXPECT_STREQ(op[5].op.create_entity_response.message, "denied");
  // Only the response for 99 was unexpected; each of the six matched a pending request.
  EXPECT_EQ(h.Unexpected(), 1);
}

TEST(CommandHandler, QuerySnapshotsBecomeEntities) {
  Harness h;
  const std::int64_t id = h.Register(PendingRequestKind::kEntityQuery);
  // Two entities: one with an id and a state holding component 1234 (no
  // vtable: skipped), one with neither.
  const WireBytes first = EntityId(5).Message(2, WireBytes().Message(1234, WireBytes()));
  const WireBytes result =
      WireBytes().Varint(2, 1).Message(3, first).Message(3, WireBytes());
  h.Deliver(EndCommand(id, System(4, WireBytes().Message(1, result)), 1));
  OpListDataPtr ops = h.TakeOps(1);
  ASSERT_EQ(ops->op_count(), 1u);
  const Worker_EntityQueryResponseOp& op = ops->ops()[0].op.entity_query_response;
  EXPECT_EQ(op.status_code, 1);
  EXPECT_STREQ(op.message, "success");
  ASSERT_EQ(op.result_count, 2u);
  ASSERT_NE(op.results, nullptr);
  EXPECT_EQ(op.results[0].entity_id, 5);
  // Component 1234 is skipped rather than failing the response, leaving entity 5 with no
  // components; the empty entity reads as id 0.
  EXPECT_EQ(op.results[0].component_count, 0u);
  EXPECT_EQ(op.results[1].entity_id, 0);
  EXPECT_EQ(h.connection->shared().unknown_components.count(1234), 1u);
}

// None of the five responses has a decodable payload, yet each becomes a CommandResponse op with
// status 7 and a null schema response; component id and command index come from the pending
// request.
TEST(CommandHandler, CommandResponsesWithoutAUsablePayload) {
  Harness h;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(h.handler->SendCommandRequest(7, Harness::Request(1234, 1), 60000, false).request_id);
  }
  const WireBytes entity_response_with = WireBytes().Message(1, WireBytes().Bytes(1, std::string("\x0a\x00", 2)));
  h.Deliver(EndCommand(ids[0], WireBytes(), 5, "gone"));             // runtime code 5
  h.Deliver(EndCommand(ids[1], WireBytes(), 1));                     // no response
  h.Deliver(EndCommand(ids[2], WireBytes().Message(1, WireBytes()), 1));  // empty payload
  h.Deliver(EndCommand(ids[3], entity_response_with, 1));            // no vtable for 1234
  // -1 omits the status field; the op still gets status 7, with an empty message.
  h.Deliver(EndCommand(ids[4], WireBytes(), -1));                    // no status
  OpListDataPtr ops = h.TakeOps(5);
  ASSERT_EQ(ops->op_count(), 5u);
  const std::vector<std::pair<int, std::string>> expected{
      {7, "gone"}, {7, "missing entity command response"}, {7, "malformed response"},
      {7, "missing component id"}, {7, ""}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Worker_CommandResponseOp& op = ops->ops()[i].op.command_response;
    EXPECT_EQ(op.request_id, ids[i]);
    EXPECT_EQ(op.entity_id, 7);
    EXPECT_EQ(op.status_code, expected[i].first) << i;
    EXPECT_STREQ(op.message, expected[i].second.c_str()) << i;
    EXPECT_EQ(op.response.component_id, 1234u);
    EXPECT_EQ(op.response.command_index, 1u);
    EXPECT_EQ(op.response.schema_response, nullptr);
  }
}

// Caller threads send at once: every id is taken exactly once.
TEST(CommandHandlerThreads, ConcurrentSendsTakeDistinctIds) {
  // Two threads take 200 ids each, alternating command and entity requests, all from the one
  // remote counter.
  Harness h;
  constexpr int kPerThread = 200;
  std::vector<std::int64_t> ids[2];
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ids[t].push_back(
            i % 2 == 0 ? h.handler->SendCommandRequest(7, Harness::Request(1000, 1), 60000, false).request_id
                       : h.handler->RegisterEntityRequest(60000, PendingRequestKind::kDeleteEntity, {}, 9));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<std::int64_t> all(ids[0]);
  all.insert(all.end(), ids[1].begin(), ids[1].end());
  std::sort(all.begin(), all.end());
  // After sorting, the 400 ids must be exactly 0 through 399, so any duplicate or gap fails here.
  for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<std::int64_t>(i));
  // No request was answered, so each id still holds one pending entry.
  EXPECT_EQ(h.connection->shared().outgoing_requests.size(), all.size());
}

}  // namespace
}  // namespace message_pipeline
