// The runtime's half of the day without a network: FromWorker bytes in,
// ToWorker bytes out, and the record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/messages.h"
#include "schema/pbio_message.h"
#include "support/test_runtime.h"
#include "worker_sdk/schema.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;
using test_runtime::Bytes;
using test_runtime::DayScript;
using test_runtime::EntityStore;
using test_runtime::Mode;

// Turns a built message into the bytes the script takes, as a worker's link would deliver them; a
// failed serialization is reported as a non-fatal failure.
Bytes Serialize(PbioMessage message) {
  auto bytes = PbioSerializeMessage(message);
  EXPECT_TRUE(bytes);
  return Bytes(bytes.Value().begin(), bytes.Value().end());
}

// The answers as JSON lines, one per ToWorker.
std::vector<std::string> Render(const std::vector<Bytes>& answers) {
  // Each answer is parsed back as a ToWorker and rendered; a parse failure is a non-fatal failure,
  // so a cut message still yields a line.
  std::vector<std::string> lines;
  for (const Bytes& bytes : answers) {
    auto message = CreateOwnedPbioMessage<proto::ToWorker>();
    EXPECT_TRUE(PbioParseMessage(message.Root(), PbioByteSpan(bytes.data(), bytes.size())));
    usl::string text;
    ToWorkerToJsonString(message.Root(), text);
    lines.emplace_back(text.data(), text.size());
  }
  return lines;
}

// Drives a DayScript over its own store without a network. The store must stay declared before the
// script: members are built in declaration order, and the script is constructed over the store.
struct Script {
  explicit Script(Mode mode = Mode::kDay) : script(store, mode) {}

  std::vector<std::string> Send(const OwnedPbioMessage<proto::FromWorker>& message,
                                bool* close_out = nullptr) {
    bool close = false;
    const Bytes bytes = Serialize(message.Root());
    // OnMessage always writes close; Send passes it on only to callers that ask for it.
    auto answers = script.OnMessage(bytes, close);
    if (close_out != nullptr) *close_out = close;
    return Render(answers);
  }

  EntityStore store;
  DayScript script;
};

// A system command request from the worker, filled by `fill`.
template <class Fill>
OwnedPbioMessage<proto::FromWorker> SystemCommand(std::uint32_t request_id, Fill fill) {
  auto message = CreateOwnedPbioMessage<proto::FromWorker>();
  auto begin = message.Root().mutable_begin_command();
  begin.set_request_id(request_id);
  fill(begin.mutable_request().mutable_system_command_request());
  return message;
}

// The endpoint is always component 1000. The payload is copied into the message's own arena, so
// the message stays valid after the payload string is gone.
OwnedPbioMessage<proto::FromWorker> EntityCommand(std::uint32_t request_id, std::int64_t entity,
                                                  const std::string& payload) {
  auto message = CreateOwnedPbioMessage<proto::FromWorker>();
  auto begin = message.Root().mutable_begin_command();
  begin.set_request_id(request_id);
  auto command = begin.mutable_request().mutable_entity_command_request();
  auto endpoint = command.mutable_endpoint();
  endpoint.set_entity_id(entity);
  endpoint.set_component_id(1000);
  command.set_payload(PbioCopyBytesToArena(
      message.Root(),
      PbioByteSpan(reinterpret_cast<const unsigned char*>(payload.data()), payload.size())));
  return message;
}

// Start alone yields the three opening messages. It records nothing, because only what the worker
// sends goes into the record.
TEST(DayScriptTest, StartsWithTheBatchAuthorityAndAPing) {
  Script s;
  const std::vector<std::string> start = Render(s.script.Start());
  ASSERT_EQ(start.size(), 3u);
  // One batch: AddEntity 1, then AddComponent 50, 54, 55 and 1000 of entity 1.
  EXPECT_EQ(start[0].rfind("{\"op_codes\":{\"code\":[{\"add_entity\":{\"entity_id\":1}},", 0), 0u)
      << start[0];
  // Each search starts where the previous match was found, so the four component ids must appear
  // in this order; once one is missing, every later search also returns npos and fails.
  std::size_t from = 0;
  for (const char* component : {"50", "54", "55", "1000"}) {
    const std::string key = "\"component_id\":" + std::string(component) + ",";
    from = start[0].find(key, from);
    EXPECT_NE(from, std::string::npos) << component << " in " << start[0];
  }
  EXPECT_EQ(start[1],
            "{\"delegate_component\":{\"authority_epoch\":1,\"component_id\":1000,"
            "\"entity_component_update\":\"12-0e-c2-3e-0b-08-07-12-07-6d-6f-72-6e-69-6e-67\","
            "\"entity_id\":1}}");
  EXPECT_EQ(start[2], "{\"ping\":{\"timestamp\":1}}");
  EXPECT_TRUE(s.script.record().empty());
}

// The steps share one store and run in order, each relying on the ones before it: 102 is created
// before the duplicate create, the count and the snapshot, and it is deleted before the second
// delete.
TEST(DayScriptTest, AnswersEntityRequestsFromTheStore) {
  Script s;
  struct Step {
    const char* name;
    OwnedPbioMessage<proto::FromWorker> message;
    std::string answer;
  };
  Step steps[] = {
      {"reserve 5", SystemCommand(1, [](auto system) {
         system.mutable_reserve_entity_id_request().set_num_ids_to_reserve(5);
       }),
       R"({"end_command":{"request_id":1,"response":{"system_command_response":{"reserve_entity_id_response":{"entity_id":{"id":100}}}},"status":{"status_code":1}}})"},
      {"reserve 0 is refused", SystemCommand(2, [](auto system) {
         system.mutable_reserve_entity_id_request().set_num_ids_to_reserve(0);
       }),
       R"({"end_command":{"request_id":2,"status":{"message":"cannot reserve 0 entity ids","status_code":6}}})"},
      {"create at 102 with component 1000", SystemCommand(3, [](auto system) {
         auto create = system.mutable_create_entity_request();
         create.mutable_entity_id().set_id(102);
         // Field 1 of component 1000 is set to 9 on entity 102; the snapshot step expects to read
         // 9 back.
         Schema_Object* state = create.mutable_template_().mutable_entity_state().object;
         Schema_AddInt32(Schema_AddObject(state, 1000), 1, 9);
       }),
       R"({"end_command":{"request_id":3,"response":{"system_command_response":{"create_entity_response":{"entity_id":{"id":102}}}},"status":{"status_code":1}}})"},
      {"create at 102 again", SystemCommand(4, [](auto system) {
         // This create carries no state, so it is refused only because entity 102 already exists.
         system.mutable_create_entity_request().mutable_entity_id().set_id(102);
       }),
       R"({"end_command":{"request_id":4,"status":{"message":"entity 102 already exists","status_code":6}}})"},
      {"count of component 1000", SystemCommand(5, [](auto system) {
         auto query = system.mutable_entity_query_request().add_query();
         query.mutable_constraint().mutable_component_constraint().set_component(1000);
         query.mutable_result_type().mutable_count();
       }),
       R"({"end_command":{"request_id":5,"response":{"system_command_response":{"entity_query_response":{"result":[{"count":3,"is_complete":true}]}}},"status":{"status_code":1}}})"},
      {"snapshot of 102, component 1000 only", SystemCommand(6, [](auto system) {
         auto query = system.mutable_entity_query_request().add_query();
         // The and-constraint requires both component 1000 and entity 102. The snapshot is limited
         // to component 1000, so the single result holds only that component's state.
         auto both = query.mutable_constraint().mutable_and_constraint();
         both.add_conjunct().mutable_component_constraint().set_component(1000);
         // The entity id 102 goes into field 1 of the constraint's own object.
         Schema_AddInt64(Schema_AddObject(both.add_conjunct().mutable_entity_id_constraint().object, 1),
                         1, 102);
         query.mutable_result_type().mutable_snapshot().add_component_id(1000);
       }),
       R"({"end_command":{"request_id":6,"response":{"system_command_response":{"entity_query_response":{"result":[{"is_complete":true,"snapshot":[{"id":{"id":102},"state":{"1000":{"1":9}}}]}]}}},"status":{"status_code":1}}})"},
      {"delete 102", SystemCommand(7, [](auto system) {
         system.mutable_delete_entity_request().mutable_entity_id().set_id(102);
       }),
       R"({"end_command":{"request_id":7,"response":{"system_command_response":{"delete_entity_response":null}},"status":{"status_code":1}}})"},
      {"delete 102 again", SystemCommand(8, [](auto system) {
         system.mutable_delete_entity_request().mutable_entity_id().set_id(102);
       }),
       R"({"end_command":{"request_id":8,"status":{"message":"no entity 102","status_code":5}}})"},
      {"command to entity 7", EntityCommand(9, 7, "hi"),
       R"({"end_command":{"request_id":9,"status":{"message":"entity 7 is not the runtime's","status_code":5}}})"},
  };
  // Every step must produce exactly one answer, whether it is accepted or refused.
  for (Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::vector<std::string> answers = s.Send(step.message);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], step.answer);
  }
  // Every message is recorded, refused ones included, so the record has one line per step.
  EXPECT_EQ(s.script.record().size(), std::size(steps));
}

// Two answers come back: first the end_command for request 3, then a command the runtime itself
// begins towards entity 1 with a 10000 ms deadline. For the second, only the start up to the
// payload is fixed.
TEST(DayScriptTest, ACommandToEntityTwoIsEchoedAndAnsweredWithTheRuntimesOwn) {
  Script s;
  // Command index 1 of component 1000: its request object in field 1 comes
  // back as the response object in field 2.
  const std::string request("\xc2\x3e\x04\x0a\x02\x08\x05", 7);
  const std::vector<std::string> answers = s.Send(EntityCommand(3, 2, request));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0],
            R"({"end_command":{"request_id":3,"response":{"entity_command_response":{"payload":"c2-3e-04-12-02-08-05"}},"status":{"status_code":1}}})");
  EXPECT_EQ(answers[1].rfind(R"({"begin_command":{"caller_metadata":{"attribute_set":{"attribute":["runtime"]},"worker_id":"runtime"},"deadline":{"deadline_ms":10000},"request":{"entity_command_request":{"endpoint":{"component_id":1000,"entity_id":1},"payload":)",
                             0),
            0u)
      << answers[1];
}

// The first metrics message carries a load. It is answered with a flag change and the
// undelegate-imminent notice that leads to the acknowledgement.
TEST(DayScriptTest, MetricsWithALoadThenTheAcknowledgementEndTheDay) {
  Script s;
  auto metrics = CreateOwnedPbioMessage<proto::FromWorker>();
  metrics.Root().mutable_worker_metrics().set_load(0.5);
  EXPECT_EQ(s.Send(metrics), (std::vector<std::string>{
                                 R"({"configuration_update":{"worker_flag":[{"name":"b","value":"3"}]}})",
                                 R"({"undelegate_component_imminent":{"component_id":1000,"entity_id":1}})"}));
  // A second metrics message, with a gauge but no load, gets no answer at all.
  auto built_in = CreateOwnedPbioMessage<proto::FromWorker>();
  built_in.Root().mutable_worker_metrics().add_gauge_metric().set_key("k");
  EXPECT_TRUE(s.Send(built_in).empty());

  // The acknowledgement ends the day: authority is handed back at epoch 2 (the delegation at the
  // start was epoch 1), and entity 1 is removed.
  auto ack = CreateOwnedPbioMessage<proto::FromWorker>();
  auto body = ack.Root().mutable_undelegate_component_imminent_ack();
  body.set_entity_id(1);
  body.set_component_id(1000);
  EXPECT_EQ(s.Send(ack), (std::vector<std::string>{
                             R"({"undelegate_component":{"authority_epoch":2,"component_id":1000,"entity_component_update":"12-0e-c2-3e-0b-08-07-12-07-6d-6f-72-6e-69-6e-67","entity_id":1}})",
                             R"({"remove_entity":{"entity_id":1}})"}));
  EXPECT_EQ(s.script.record().back(),
            R"({"undelegate_component_imminent_ack":{"component_id":1000,"entity_id":1}})");
}

// Each close flag starts at the opposite of the expected value, so the test proves OnMessage sets
// the flag both ways rather than leaving it alone.
TEST(DayScriptTest, ModesEndTheDayAtThePong) {
  auto pong = CreateOwnedPbioMessage<proto::FromWorker>();
  pong.Root().mutable_pong().set_timestamp(1);
  {
    Script day;
    bool close = true;
    EXPECT_TRUE(day.Send(pong, &close).empty());
    EXPECT_FALSE(close);
  }
  {
    Script closing(Mode::kClose);
    bool close = false;
    EXPECT_TRUE(closing.Send(pong, &close).empty());
    EXPECT_TRUE(close);
  }
  {
    Script truncating(Mode::kTruncate);
    bool close = true;
    const Bytes bytes = Serialize(pong.Root());
    // OnMessage is called directly here because Render would report the cut answer's failed parse
    // as a test failure.
    const std::vector<Bytes> cut = truncating.script.OnMessage(bytes, close);
    EXPECT_FALSE(close);
    ASSERT_EQ(cut.size(), 1u);
    auto message = CreateOwnedPbioMessage<proto::ToWorker>();
    // In kTruncate the pong's answer is a single ToWorker cut short, so it must fail to parse, and
    // the link stays open.
    EXPECT_FALSE(PbioParseMessage(message.Root(), PbioByteSpan(cut[0].data(), cut[0].size())));
  }
}

// In kEcho a component update is sent back as a ToWorker component_update and is not recorded.
TEST(DayScriptTest, EchoModeSendsUpdatesBackUnrecorded) {
  Script s(Mode::kEcho);
  auto message = CreateOwnedPbioMessage<proto::FromWorker>();
  auto update = message.Root().mutable_component_update();
  update.set_entity_id(1);
  update.set_component_id(1000);
  static const unsigned char kBytes[] = {0x12, 0x00};
  update.set_entity_component_update(PbioByteSpan(kBytes, sizeof kBytes));
  EXPECT_EQ(s.Send(message), std::vector<std::string>{
                                 R"({"component_update":{"component_id":1000,"entity_component_update":"12-00","entity_id":1}})"});
  // Every field of the update comes back, whatever the length's size.
  for (std::size_t size : {std::size_t{100}, std::size_t{20000}}) {
    SCOPED_TRACE(size);
    auto big = CreateOwnedPbioMessage<proto::FromWorker>();
    auto body = big.Root().mutable_component_update();
    body.set_entity_id(7);
    body.set_component_id(1000);
    body.set_authority_epoch(3);
    const std::vector<std::uint8_t> payload(size, 0x5a);
    body.set_entity_component_update(PbioByteSpan(payload.data(), payload.size()));
    usl::string sent;
    // The JSON of the FromWorker that was sent is compared with the JSON of the echo, so every
    // field, authority_epoch 3 included, must come back unchanged.
    FromWorkerToJsonString(big.Root(), sent);
    EXPECT_EQ(s.Send(big), std::vector<std::string>{std::string(sent.data(), sent.size())});
  }
  EXPECT_TRUE(s.script.record().empty());
  // Anything else is played and recorded as on any day.
  auto pong = CreateOwnedPbioMessage<proto::FromWorker>();
  pong.Root().mutable_pong().set_timestamp(1);
  EXPECT_TRUE(s.Send(pong).empty());
  EXPECT_EQ(s.script.record(), std::vector<std::string>{R"({"pong":{"timestamp":1}})"});
}

// Bytes that do not parse as a FromWorker get no answer and one record line starting "unreadable:
// ".
TEST(DayScriptTest, UnreadableBytesAreRecordedAndAnsweredWithNothing) {
  Script s;
  bool close = false;
  const Bytes garbage = {0x22, 0x05, 0x01};
  EXPECT_TRUE(s.script.OnMessage(garbage, close).empty());
  ASSERT_EQ(s.script.record().size(), 1u);
  EXPECT_EQ(s.script.record()[0].rfind("unreadable: ", 0), 0u) << s.script.record()[0];
}

// The initial configuration is built outside any script; the legacy runtime test expects this same
// text from Connect.
TEST(DayScriptTest, InitialConfigurationCarriesWorkerIdAttributesAndFlags) {
  const Bytes bytes = test_runtime::InitialConfigurationMessage();
  EXPECT_EQ(Render({bytes})[0],
            R"({"configuration_update":{"attribute_set":{"attribute":["day","worker"]},"is_complete_list":true,"worker_entity_id":1,"worker_flag":[{"name":"a","value":"1"},{"name":"b","value":"2"}],"worker_id":"day-worker-1"}})");
}

}  // namespace
