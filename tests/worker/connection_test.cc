// The connection object and its message pipeline over the scripted
// transport: op-list assembly, status, the pipeline's cases, batches and
// back pressure, worker configuration and flags, and destruction.

#include "worker/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "support/hex.h"
#include "support/scripted_transport.h"
#include "support/wire_bytes.h"

namespace {

using test_support::ScriptedWire;

// Log lines of the connection's callback sink, "<level> <text>".
struct LogLines {
  // The mutex guards lines, because the callback can run on the connection's threads while a test
  // calls Count.
  std::mutex mutex;
  std::vector<std::string> lines;

  static void Callback(void* user_data, const Worker_LogData* data) {
    auto* self = static_cast<LogLines*>(user_data);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.push_back(std::to_string(data->log_level) + " " + data->content);
  }
  std::size_t Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    // Each line counts once, however often the needle occurs in it.
    for (const std::string& line : lines) n += line.find(needle) != std::string::npos;
    return n;
  }
};

// The worker ID defaults to "W". There is always one attribute, "physics", and flags are inserted
// in the order given.
WorkerConfiguration Configuration(std::string worker_id = "W",
                                  std::vector<std::pair<std::string, std::string>> flags = {}) {
  WorkerConfiguration configuration;
  configuration.worker_id = usl::string(worker_id);
  configuration.attributes.emplace_back("physics");
  for (const auto& [name, value] : flags) {
    configuration.worker_flags.emplace(usl::string(name), usl::string(value));
  }
  return configuration;
}

// A connection over the scripted wire, its pipeline and send thread running.
class Harness {
 public:
  // The callback sink sends the connection's log lines into log. The transport is attached, then
  // the pipeline started with the configuration, then the network threads. The initial flags are
  // therefore queued before any delivered message.
  explicit Harness(std::uint32_t receive_capacity = 4096, std::uint32_t metrics_period = 0,
                   WorkerConfiguration configuration = Configuration(),
                   const char* protocol_log_prefix = nullptr) {
    parameters = Worker_DefaultConnectionParameters();
    parameters.receive_queue_capacity = receive_capacity;
    parameters.built_in_metrics_report_period_millis = metrics_period;
    parameters.enable_logging_at_startup = 1;
    sink.logsink_type = WORKER_LOGSINK_TYPE_CALLBACK;
    sink.filter_categories = 0xff;
    sink.filter_level = 1;
    sink.log_callback = &LogLines::Callback;
    sink.log_callback_user_data = &log;
    parameters.logsink_count = 1;
    parameters.logsinks = &sink;
    // The protocol log prefix is overridden only when one is given. Otherwise the default stays.
    if (protocol_log_prefix != nullptr) parameters.protocol_logging.log_prefix = protocol_log_prefix;
    connection = usl::MakeUnique<Worker_Connection>(parameters);
    NetworkLayer& network = connection->network();
    network.AttachTransport(test_support::MakeScriptedTransport(wire, network), connection->logger());
    connection->pipeline().Start(std::move(configuration), parameters.thread_affinity);
    network.StartThreads(parameters.thread_affinity);
  }

  // The serialized bytes reach the scripted wire as one incoming message.
  void Deliver(const WireBytes& message) { wire->Deliver(message.str()); }
  // Waits (bounded, to end a hung test) until `count` ops are pending.
  void WaitForPending(std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (connection->pipeline().PendingOpCount() < count &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // After the wait, the count must match exactly, so overshooting fails too.
    ASSERT_EQ(connection->pipeline().PendingOpCount(), count);
  }
  // Takes one list and returns its op types; the list is kept for reading.
  std::vector<int> TakeTypes(std::uint32_t timeout_ms = 0) {
    // Every taken list is kept in lists, so ops read through Op stay valid until the Harness is
    // destroyed.
    lists.emplace_back(Worker_Connection_GetOpList(connection.get(), timeout_ms));
    std::vector<int> types;
    for (std::uint32_t i = 0; i < lists.back()->op_count; ++i) types.push_back(lists.back()->ops[i].op_type);
    return types;
  }
  // This reads only from the most recently taken list.
  const Worker_Op& Op(std::size_t index) { return lists.back()->ops[index]; }

  struct ListDeleter {
    void operator()(Worker_OpList* list) const { Worker_OpList_Destroy(list); }
  };

  // log is declared first and so destroyed last, after the connection whose callback sink points
  // at it.
  LogLines log;
  Worker_LogsinkParameters sink{};
  Worker_ConnectionParameters parameters;
  // The wire is shared with the scripted transport built from it in the constructor.
  std::shared_ptr<ScriptedWire> wire = std::make_shared<ScriptedWire>();
  std::vector<std::unique_ptr<Worker_OpList, ListDeleter>> lists;
  usl::UniquePtr<Worker_Connection> connection;  // destroyed before the lists
};

// An add-entity message is field 2 holding varint field 1 set to the id. A flag is name in field
// 1, value in field 2, and field 3 set to 1 when deleted. A configuration update is wrapped in
// field 13.
WireBytes AddEntity(std::int64_t id) {
  return WireBytes().Message(2, WireBytes().Varint(1, static_cast<std::uint64_t>(id)));
}
WireBytes Flag(const std::string& name, const std::string& value, bool deleted = false) {
  WireBytes flag;
  flag.Bytes(1, name).Bytes(2, value);
  if (deleted) flag.Varint(3, 1);
  return flag;
}
WireBytes ConfigurationUpdate(const WireBytes& update) { return WireBytes().Message(13, update); }

constexpr int kDisconnect = WORKER_OP_TYPE_DISCONNECT;
constexpr int kFlagUpdate = WORKER_OP_TYPE_FLAG_UPDATE;
constexpr int kLog = WORKER_OP_TYPE_LOG_MESSAGE;
constexpr int kMetrics = WORKER_OP_TYPE_METRICS;
constexpr int kCritical = WORKER_OP_TYPE_CRITICAL_SECTION;
constexpr int kAddEntity = WORKER_OP_TYPE_ADD_ENTITY;

TEST(ConnectionOpList, EchoesThenMetricsThenLogsThenReceivedOps) {
  // The local echo comes first, then the metrics report, then the log queue in order, then the
  // received ops. The 2 ms sleep makes the 1 ms report period due.
  Harness h(4096, /*metrics_period=*/1);
  h.connection->shared().local_echoes->AppendOp(kAddEntity).op.add_entity.entity_id = 99;
  h.connection->log_queue().Log(2, "first");
  h.connection->log_queue().Log(3, "second");
  for (int id = 1; id <= 3; ++id) h.Deliver(AddEntity(id));
  h.WaitForPending(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the report is due
  EXPECT_EQ(h.TakeTypes(), (std::vector<int>{kAddEntity, kMetrics, kLog, kLog, kAddEntity,
                                             kAddEntity, kAddEntity}));
  EXPECT_EQ(h.Op(0).op.add_entity.entity_id, 99);
  EXPECT_STREQ(h.Op(2).op.log_message.message, "first");
  EXPECT_EQ(h.Op(3).op.log_message.level, 3);
  EXPECT_EQ(h.Op(6).op.add_entity.entity_id, 3);
  const Worker_Metrics& metrics = h.Op(1).op.metrics.metrics;
  EXPECT_EQ(metrics.load, nullptr);
  std::vector<std::string> keys;
  for (std::uint32_t i = 0; i < metrics.gauge_metric_count; ++i) {
    keys.push_back(metrics.gauge_metrics[i].key);
    // This gauge reads 3, the three received add-entity ops pending when the report was made.
    if (keys.back() == "connection_oplist_queue_size") {
      EXPECT_EQ(metrics.gauge_metrics[i].value, 3);
    }
  }
  for (const char* name : {"connection_send_queue_size", "connection_receive_queue_size",
                           "connection_oplist_queue_size", "scripted_transport_collections"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), name), keys.end()) << name;
  }
}

TEST(ConnectionOpList, NothingPendingGivesAnEmptyListAndPeriodZeroNeverReports) {
  // Period 0 means no metrics op and no sent metrics message. Both the zero wait and the 10 ms
  // wait return empty lists.
  Harness h(4096, /*metrics_period=*/0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(h.TakeTypes(0).empty());
  EXPECT_TRUE(h.TakeTypes(10).empty());
  EXPECT_EQ(h.wire->Sent().size(), 0u);  // no metrics message either
}

TEST(ConnectionOpList, AFinalStatusEndsALongWait) {
  Harness h;
  // The disconnect comes 50 ms in. The 60000 ms Get has to return with the level-5 log op and the
  // disconnect op.
  std::thread disconnect([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    h.wire->Disconnect({shunt::ErrorCode::REMOTE_SHUTDOWN, "runtime going away"});
  });
  // Returns once the status is final, long before a minute passes.
  EXPECT_EQ(h.TakeTypes(60000), (std::vector<int>{kLog, kDisconnect}));
  disconnect.join();
}

TEST(ConnectionStatus, NetworkErrorsMapToStatusCodes) {
  // The unknown code 9 falls back to 2, the same as PAYLOAD. REMOTE_SHUTDOWN gives 12 here.
  const std::pair<shunt::ErrorCode, int> cases[] = {
      {shunt::ErrorCode::INVALID_ARGUMENT, 3}, {shunt::ErrorCode::LOCAL_SHUTDOWN, 6},
      {shunt::ErrorCode::REMOTE_SHUTDOWN, 12}, {shunt::ErrorCode::RESOLUTION, 4},
      {shunt::ErrorCode::TIMEOUT, 5},          {shunt::ErrorCode::TRANSPORT, 4},
      {shunt::ErrorCode::PAYLOAD, 2},          {static_cast<shunt::ErrorCode>(9), 2},
  };
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(ConnectionStatusCodeOf(code), expected) << int(code);
  }
}

TEST(ConnectionStatus, TheDisconnectComesInExactlyOneList) {
  Harness h;
  Worker_Connection* c = h.connection.get();
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(c), 1);
  EXPECT_STREQ(Worker_Connection_GetConnectionStatusDetailString(c), "OK");
  EXPECT_EQ(Worker_Connection_IsConnected(c), 1);
  h.wire->Disconnect({shunt::ErrorCode::REMOTE_SHUTDOWN, "bye"});
  // The status is read straight after Disconnect with no wait, so the disconnect changes the
  // status before the call returns.
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(c), 12);
  EXPECT_STREQ(Worker_Connection_GetConnectionStatusDetailString(c), "Disconnected: bye");
  EXPECT_EQ(Worker_Connection_IsConnected(c), 0);
  EXPECT_EQ(h.TakeTypes(), (std::vector<int>{kLog, kDisconnect}));
  EXPECT_EQ(h.Op(0).op.log_message.level, 5);
  EXPECT_STREQ(h.Op(0).op.log_message.message, "Disconnected: bye");
  EXPECT_EQ(h.Op(1).op.disconnect.connection_status_code, 12);
  EXPECT_STREQ(h.Op(1).op.disconnect.reason, "Disconnected: bye");
  EXPECT_EQ(h.log.Count("<Disconnect> reason: Disconnected: bye"), 1u);
  // The disconnect ops come only once. A second list is empty and the status stays at 12.
  EXPECT_TRUE(h.TakeTypes().empty());
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(c), 12);
}

TEST(ConnectionStatus, AFailedConnectReportsItsStatusFirst) {
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  // This connection has no transport and no pipeline, so its ops come only from the final status.
  auto connection = usl::MakeUnique<Worker_Connection>(parameters);
  connection->SetFinalStatus(4, "connect: resolve: no such host");
  // Code 4 stays, but the second text still appears as a log op. The list holds the first text at
  // level 5, "later", another level-5 op, and a disconnect with code 4.
  connection->SetFinalStatus(5, "later");  // the first status wins
  Worker_OpList* list = Worker_Connection_GetOpList(connection.get(), 0);
  // The warning of the missing vtables is not given here: the connect flow
  // builds the map.
  ASSERT_EQ(list->op_count, 4u);
  EXPECT_EQ(list->ops[0].op.log_message.level, 5);
  EXPECT_STREQ(list->ops[0].op.log_message.message, "connect: resolve: no such host");
  EXPECT_STREQ(list->ops[1].op.log_message.message, "later");
  EXPECT_EQ(list->ops[2].op.log_message.level, 5);
  EXPECT_EQ(list->ops[3].op_type, kDisconnect);
  EXPECT_EQ(list->ops[3].op.disconnect.connection_status_code, 4);
  Worker_OpList_Destroy(list);
  Worker_Connection_Destroy(connection.release());
  // A null connection is passed to show that Destroy accepts it.
  Worker_Connection_Destroy(nullptr);
}

TEST(Pipeline, ABatchIsOneCriticalSectionInOneListWhateverTheOpLimit) {
  // A capacity of 4 gives an op limit of 4. Even so, the ten flag updates and the two
  // critical-section markers arrive as one list of 12.
  Harness h(/*receive_capacity=*/4);
  WireBytes batch;
  for (int i = 0; i < 10; ++i) {
    // Each batch item is field 1 holding a configuration update that sets one flag, f0 to f9, to
    // "1".
    batch.Message(1, ConfigurationUpdate(WireBytes().Message(2, Flag("f" + std::to_string(i), "1"))));
  }
  h.Deliver(WireBytes().Message(9, batch));
  h.WaitForPending(12);
  std::vector<int> expected{kCritical};
  expected.insert(expected.end(), 10, kFlagUpdate);
  expected.push_back(kCritical);
  EXPECT_EQ(h.TakeTypes(), expected);
  EXPECT_EQ(h.Op(0).op.critical_section.in_critical_section, 1);
  EXPECT_EQ(h.Op(11).op.critical_section.in_critical_section, 0);
  EXPECT_EQ(h.connection->pipeline().op_limit(), 4u);
}

TEST(Pipeline, CasesThatProduceNothing) {
  Harness h;
  // Even an empty batch produces an opening and a closing critical-section op.
  h.Deliver(WireBytes().Message(9, WireBytes()));  // an empty batch
  h.WaitForPending(2);
  EXPECT_EQ(h.TakeTypes(), (std::vector<int>{kCritical, kCritical}));

  // A batch inside a batch, then top-level cases that are not handled.
  h.Deliver(WireBytes().Message(9, WireBytes().Message(1, WireBytes().Message(9, WireBytes().Message(1, AddEntity(5))))));
  h.Deliver(WireBytes().Message(17, WireBytes()));
  h.Deliver(WireBytes().Varint(16, 3));
  h.Deliver(WireBytes().Message(11, WireBytes().Bytes(1, "host")));
  for (std::uint32_t layer_case : {20u, 21u, 22u}) h.Deliver(WireBytes().Message(layer_case, WireBytes()));
  // Both add_entity and remove_entity: only the first case in order.
  h.Deliver(WireBytes().Message(3, WireBytes().Varint(1, 8)).Message(2, WireBytes().Varint(1, 7)));
  h.WaitForPending(3);
  EXPECT_EQ(h.TakeTypes(), (std::vector<int>{kCritical, kCritical, kAddEntity}));
  // The message carrying both fields yields only add_entity 7.
  EXPECT_EQ(h.Op(2).op.add_entity.entity_id, 7);
  EXPECT_EQ(h.wire->Sent().size(), 0u);
}

TEST(Pipeline, APingSendsAPongAndMakesNoOp) {
  Harness h;
  // A ping with varint 123456789 makes exactly one sent message, whose bytes are compared below,
  // and no op.
  h.Deliver(WireBytes().Message(1, WireBytes().Varint(1, 123456789)));
  const auto sent = h.wire->WaitForSent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(test_support::Hex(sent[0].bytes), "0a 05 08 95 9a ef 3a");
  // Delivered after the ping, this entity is the only op, which shows the ping produced none.
  // "<Ping>" is logged once.
  h.Deliver(AddEntity(1));  // after the ping in the same queue
  h.WaitForPending(1);
  EXPECT_EQ(h.TakeTypes(), (std::vector<int>{kAddEntity}));
  EXPECT_EQ(h.log.Count("<Ping>"), 1u);
}

TEST(Pipeline, CapacityOneHoldsTheNextMessageUntilTheListIsTaken) {
  Harness h(/*receive_capacity=*/1);
  EXPECT_EQ(h.connection->pipeline().op_limit(), 1u);
  h.Deliver(AddEntity(1));
  h.WaitForPending(1);
  // With an op limit of 1, this message stays out of the pending ops while the first list is
  // untaken. The 20 ms sleep gives it time to get in if it could.
  h.Deliver(AddEntity(2));  // queued; the dispatch thread waits for the list
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(h.connection->pipeline().PendingOpCount(), 1u);
  EXPECT_EQ(h.TakeTypes(), (std::vector<int>{kAddEntity}));
  h.WaitForPending(1);
  EXPECT_EQ(h.TakeTypes(), (std::vector<int>{kAddEntity}));
  EXPECT_EQ(h.Op(0).op.add_entity.entity_id, 2);
}

TEST(Pipeline, DestroyingWhileHeldByTheOpLimitEndsTheThreads) {
  Harness h(/*receive_capacity=*/1);
  h.Deliver(AddEntity(1));
  h.WaitForPending(1);
  EXPECT_EQ(h.TakeTypes(), (std::vector<int>{kAddEntity}));
  h.Deliver(AddEntity(2));
  h.WaitForPending(1);
  h.Deliver(AddEntity(3));  // held
  // Entity 3 is held while entity 2 is pending. The connection is reset without taking the list,
  // and the test ends only if the destructor ends the threads. The lists outlive the connection,
  // so Op(0) still reads entity 1.
  h.connection.reset();
  // The list taken earlier stays readable.
  EXPECT_EQ(h.Op(0).op.add_entity.entity_id, 1);
}

TEST(Pipeline, AMessageThatDoesNotParseEndsTheConnection) {
  Harness h(/*receive_capacity=*/2);
  h.Deliver(AddEntity(1));
  h.Deliver(AddEntity(2));
  h.WaitForPending(2);
  // Entity 3 holds the dispatch thread until the list is taken (the ops are
  // at their limit), so the broken item and entity 4 are both queued before
  // it can be read: a queue of two takes them, or the second waits until
  // entity 3 leaves it.
  h.Deliver(AddEntity(3));
  h.wire->Deliver(std::string("\x12\x05\x08", 3));  // add_entity cut short
  h.Deliver(AddEntity(4));
  // The list may be taken before or after the broken item ends the
  // connection: gather ops until the entity after it arrived too.
  std::vector<Worker_Op> ops;
  std::vector<std::string> reasons;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    h.TakeTypes(5);
    for (std::uint32_t i = 0; i < h.lists.back()->op_count; ++i) {
      ops.push_back(h.Op(i));
      if (h.Op(i).op_type == kDisconnect) reasons.push_back(h.Op(i).op.disconnect.reason);
    }
    // The loop stops once a disconnect has been seen and six ops gathered: four entities, a log
    // and a disconnect. Otherwise it gives up after 30 s.
    if (!reasons.empty() && ops.size() >= 6) break;
  }
  std::vector<std::int64_t> entities;
  std::size_t disconnects = 0;
  for (const Worker_Op& op : ops) {
    if (op.op_type == kAddEntity) entities.push_back(op.op.add_entity.entity_id);
    if (op.op_type == kDisconnect) {
      ++disconnects;
      // A message that fails to parse ends the connection with code 2, the code the status table
      // gives PAYLOAD.
      EXPECT_EQ(op.op.disconnect.connection_status_code, 2);
    }
  }
  // Nothing of the broken message; the item after it is still drained.
  EXPECT_EQ(entities, (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(disconnects, 1u);
  EXPECT_EQ(ops.size(), 6u);  // and the level-5 log message
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_EQ(reasons[0].rfind("Disconnected: ", 0), 0u);
  // The reason carries text after the "Disconnected: " prefix.
  EXPECT_GT(reasons[0].size(), std::string("Disconnected: ").size());
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(h.connection.get()), 2);
}

// Initial configuration and configuration updates.
struct FlagCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> initial;
  WireBytes update;
  // Flag updates are expected in this order.
  std::vector<std::pair<std::string, const char*>> expected;  // null: deleted
};

TEST(WorkerConfiguration, FlagUpdatesFromTheRuntime) {
  // A complete list (field 1 set to 1) deletes the flags it does not name. An unchanged value,
  // deleting an unknown flag, or setting and then deleting a new flag each produce no op.
  const FlagCase cases[] = {
      {"complete list drops b", {{"a", "1"}, {"b", "2"}},
       WireBytes().Varint(1, 1).Message(2, Flag("a", "1")), {{"b", nullptr}}},
      {"same value", {{"a", "1"}}, WireBytes().Message(2, Flag("a", "1")), {}},
      {"new value", {{"a", "1"}}, WireBytes().Message(2, Flag("a", "3")), {{"a", "3"}}},
      {"delete unknown", {{"a", "1"}}, WireBytes().Message(2, Flag("x", "", true)), {}},
      {"delete", {{"a", "1"}}, WireBytes().Message(2, Flag("a", "", true)), {{"a", nullptr}}},
      {"complete and empty", {{"a", "1"}}, WireBytes().Varint(1, 1), {{"a", nullptr}}},
      {"set and delete in order", {}, WireBytes().Message(2, Flag("c", "1")).Message(2, Flag("c", "", true)), {}},
  };
  for (const FlagCase& c : cases) {
    Harness h(4096, 0, Configuration("W", c.initial));
    // The first list holds one flag update for each initial flag.
    EXPECT_EQ(h.TakeTypes().size(), c.initial.size()) << c.name;
    h.Deliver(ConfigurationUpdate(c.update));
    // The marker makes the pending count expected.size() + 1 once the update has been processed,
    // so the wait is exact.
    h.Deliver(AddEntity(1));  // a marker after the update
    h.WaitForPending(c.expected.size() + 1);
    const std::vector<int> types = h.TakeTypes();
    ASSERT_EQ(types.size(), c.expected.size() + 1) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_STREQ(h.Op(i).op.flag_update.name, c.expected[i].first.c_str()) << c.name;
      if (c.expected[i].second == nullptr) {
        EXPECT_EQ(h.Op(i).op.flag_update.value, nullptr) << c.name;
      } else {
        EXPECT_STREQ(h.Op(i).op.flag_update.value, c.expected[i].second) << c.name;
      }
    }
    // Each configuration update is logged once.
    EXPECT_EQ(h.log.Count("<ConfigurationUpdate>"), 1u) << c.name;
  }
}

TEST(WorkerConfiguration, InitialFlagsComeBeforeTheFirstReceivedOp) {
  Harness h(4096, 0, Configuration("W", {{"a", "1"}, {"b", "2"}}));
  h.Deliver(AddEntity(1));
  h.WaitForPending(3);
  EXPECT_EQ(h.TakeTypes(), (std::vector<int>{kFlagUpdate, kFlagUpdate, kAddEntity}));
  EXPECT_STREQ(Worker_Connection_GetWorkerId(h.connection.get()), "W");
  const Worker_WorkerAttributes* attributes = Worker_Connection_GetWorkerAttributes(h.connection.get());
  ASSERT_EQ(attributes->attribute_count, 1u);
  EXPECT_STREQ(attributes->attributes[0], "physics");
}

TEST(WorkerConfiguration, ANewWorkerIdIsRefusedWithAWarning) {
  Harness h;
  // A second configuration that carries worker ID "other" gives a level-3 warning. The ID stays
  // "W".
  h.Deliver(ConfigurationUpdate(WireBytes().Bytes(3, "other")));
  h.Deliver(AddEntity(1));
  h.WaitForPending(1);
  EXPECT_EQ(h.TakeTypes(), (std::vector<int>{kLog, kAddEntity}));
  EXPECT_EQ(h.Op(0).op.log_message.level, 3);
  EXPECT_STREQ(h.Op(0).op.log_message.message,
               "Received initial worker configuration more than once. New values ignored.");
  EXPECT_STREQ(Worker_Connection_GetWorkerId(h.connection.get()), "W");
}

TEST(WorkerConfiguration, AnEmptyWorkerIdIsAnError) {
  Harness h(4096, 0, Configuration(""));
  // An empty ID gives only a level-4 log op, and the worker ID reads back as "".
  EXPECT_EQ(h.TakeTypes(), (std::vector<int>{kLog}));
  EXPECT_EQ(h.Op(0).op.log_message.level, 4);
  EXPECT_STREQ(h.Op(0).op.log_message.message,
               "Received an empty worker ID in the worker configuration.");
  EXPECT_STREQ(Worker_Connection_GetWorkerId(h.connection.get()), "");
}

TEST(ConnectionAccessors, WorkerFlagCallsBackOnce) {
  Harness h(4096, 0, Configuration("W", {{"a", "1"}}));
  std::vector<std::string> seen;
  auto callback = [](void* user_data, const char* value) {
    static_cast<std::vector<std::string>*>(user_data)->push_back(value != nullptr ? value : "(null)");
  };
  // The callback runs once for each lookup. A flag that does not exist passes null.
  Worker_Connection_GetWorkerFlag(h.connection.get(), "a", &seen, callback);
  Worker_Connection_GetWorkerFlag(h.connection.get(), "zz", &seen, callback);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "(null)"}));
}

TEST(ConnectionAccessors, ProtocolLoggingAddsOneFile) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("worker_protocol_log_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string prefix = (dir / "protocol-").string();
  {
    Harness h(4096, 0, Configuration(), prefix.c_str());
    Worker_Connection_SetProtocolLoggingEnabled(h.connection.get(), 1);
    // Enabling twice must still leave a single file.
    Worker_Connection_SetProtocolLoggingEnabled(h.connection.get(), 1);
    h.Deliver(AddEntity(1));
    h.WaitForPending(1);
    // Flush runs before the harness scope ends. Files are counted only after the connection is
    // destroyed.
    Worker_Connection_Alpha_Flush(h.connection.get());
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
  std::filesystem::remove_all(dir);
}

TEST(Pipeline, TheTimeoutThreadFailsExpiredRequests) {
  Harness h;
  const std::int64_t now = static_cast<std::int64_t>(SteadyNowMs());
  // The request is registered at now with a 100 ms timeout. The 60000 ms Get returns once it
  // expires, with status 2 and "timed out locally". The time check shows it did not fire early.
  h.connection->shared().outgoing_requests.Register(
      0, message_pipeline::MakePendingRequest(now, 100, message_pipeline::PendingRequestKind::kEntityCommand,
                                              7, 1000, 1));
  EXPECT_EQ(h.TakeTypes(60000), (std::vector<int>{WORKER_OP_TYPE_COMMAND_RESPONSE}));
  EXPECT_GE(static_cast<std::int64_t>(SteadyNowMs()), now + 100);
  EXPECT_EQ(h.Op(0).op.command_response.status_code, 2);
  EXPECT_STREQ(h.Op(0).op.command_response.message, "timed out locally");
  EXPECT_EQ(h.log.Count("<Command> ==TIMEOUT== request: 0, entity: 7, component: 1000, command: 1"), 1u);
}

TEST(ConnectionThreads, OpListsRaceTheDispatchThread) {
  Harness h(/*receive_capacity=*/8);
  std::thread runtime([&] {
    for (int i = 0; i < 2000; ++i) {
      h.Deliver(i % 100 == 0 ? WireBytes().Message(9, WireBytes().Message(1, AddEntity(i)))
                             : AddEntity(i));
    }
  });
  // Requests that expire at once, for the timeout thread.
  const std::int64_t now = static_cast<std::int64_t>(SteadyNowMs());
  // Each of the 20 requests has a timeout of 0, so it expires at once and gives one op from the
  // timeout thread.
  for (int id = 0; id < 20; ++id) {
    h.connection->shared().outgoing_requests.Register(
        id, message_pipeline::MakePendingRequest(now, 0, message_pipeline::PendingRequestKind::kCreateEntity,
                                                 0, 0, 0));
  }
  std::size_t received = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // 2000 add-entity ops, 20 batches (i % 100 == 0 for i from 0 to 1999) each adding two
  // critical-section ops, and 20 timeouts make 2060. The loop gives up after 60 s.
  while (received < 2000 + 2 * 20 + 20 && std::chrono::steady_clock::now() < give_up) {
    Worker_OpList* list = Worker_Connection_GetOpList(h.connection.get(), 5);
    received += list->op_count;
    Worker_OpList_Destroy(list);
  }
  runtime.join();
  EXPECT_EQ(received, 2060u);
}

TEST(ConnectionThreads, DestructionDuringDispatch) {
  for (int round = 0; round < 5; ++round) {
    Harness h(/*receive_capacity=*/4);
    std::thread runtime([&] {
      for (int i = 0; i < 50; ++i) h.Deliver(AddEntity(i));
    });
    // Each round sleeps round milliseconds, 0 to 4, so destruction hits the dispatch at different
    // points.
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    Worker_OpList_Destroy(Worker_Connection_GetOpList(h.connection.get(), 0));
    h.wire->Disconnect({shunt::ErrorCode::REMOTE_SHUTDOWN, "bye"});  // frees a blocked deliverer
    // The delivering thread is joined before the reset, so it no longer uses h when the connection
    // is destroyed.
    runtime.join();
    h.connection.reset();
  }
}

}  // namespace
