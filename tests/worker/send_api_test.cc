// The send functions over the scripted transport: what each puts on the wire
// (read back by protoc and python3-protobuf over the test .proto), local
// echoes, who owns the caller's payloads, the records the connection cannot
// serve, their rate metrics, and concurrent senders.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/hex.h"
#include "support/metric_value.h"
#include "support/python_peer.h"
#include "support/scripted_transport.h"
#include "support/wire_bytes.h"
#include "vtable_fixture.h"
#include "worker/connection.h"
#include "worker_sdk/schema.h"
#include "worker_sdk/worker.h"

namespace {

using test_support::Hex;
using test_support::ScriptedWire;
using worker_test::FakeVtable;

// API log lines of the connection's callback sink, "<level> <text>".
struct LogLines {
  // Guards `lines`, because the log callback is called from the connection's threads while the
  // test thread reads the lines through Count.
  std::mutex mutex;
  std::vector<std::string> lines;

  // A static trampoline: the sink hands back `log_callback_user_data`, which the harness sets to
  // its own LogLines. Each entry is the numeric level, a space and the content, so an info line at
  // level 2 is stored as "2 <RemoveComponent> ...".
  static void Callback(void* user_data, const Worker_LogData* data) {
    auto* self = static_cast<LogLines*>(user_data);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->lines.push_back(std::to_string(data->log_level) + " " + data->content);
  }
  // Counts exact whole-line matches under the mutex. A line that was never logged gives 0, so
  // tests can assert both that a line is absent and that it appeared exactly once.
  std::size_t Count(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t n = 0;
    for (const std::string& l : lines) n += l == line;
    return n;
  }
};

// The only id whose vtable is the FakeVtable, so only sends for this component exercise the
// serialize, copy and free callbacks that the tests count afterwards.
constexpr std::uint32_t kComponent = 1000;  // has the fake vtable
constexpr std::uint32_t kPlain = 54;        // a vtable without callbacks
constexpr std::uint32_t kUnknown = 77;      // no vtable, no default

// A connection over the scripted wire with its send thread running, and
// vtables for kComponent (FakeVtable) and kPlain.
class Harness {
 public:
  // Fills the vtables, the log sink and the parameters before the connection is built, because the
  // parameters hold pointers into this object's own `vtables`, `sink` and `log` members. The
  // connection then reads them while it is constructed.
  explicit Harness(bool dynamic_components = true, std::uint32_t metrics_period = 0) {
    // The fake vtable records each callback it receives for kComponent. Tests read that record
    // through `fake.Count` only after Stop.
    vtables[0] = fake.Make(kComponent);
    // Value-initialised, so every callback pointer is null. kPlain then travels only as schema
    // objects, with no user-handle callbacks.
    vtables[1] = Worker_ComponentVtable{};
    vtables[1].component_id = kPlain;
    parameters = Worker_DefaultConnectionParameters();
    // Only the dynamic-components test passes false, so that add and remove are refused there.
    parameters.enable_dynamic_components = dynamic_components ? 1 : 0;
    // Only the built-in-metrics test sets this, to 1 ms, so that a report comes due quickly.
    parameters.built_in_metrics_report_period_millis = metrics_period;
    // Enables logging at startup and routes the API log lines to LogLines::Callback, where tests
    // count them with strings such as "2 <Metrics>".
    parameters.enable_logging_at_startup = 1;
    parameters.component_vtable_count = 2;
    parameters.component_vtables = vtables;
    sink.logsink_type = WORKER_LOGSINK_TYPE_CALLBACK;
    sink.filter_categories = 0xff;
    sink.filter_level = 1;
    sink.log_callback = &LogLines::Callback;
    sink.log_callback_user_data = &log;
    parameters.logsink_count = 1;
    parameters.logsinks = &sink;
    // The connection is built from the parameters first. The vtable map, the transport and the
    // threads below are then attached to it in that order.
    connection = usl::MakeUnique<Worker_Connection>(parameters);
    // Builds the id-to-vtable map that the send functions look ids up in. kUnknown is absent from
    // it, which is what makes the "not registered" failures happen.
    BuildComponentVtableMap(parameters, connection->shared().vtables, nullptr);
    NetworkLayer& network = connection->network();
    // The transport shares `wire` with the harness, so the test thread can read every message sent
    // and can deliver incoming bytes.
    network.AttachTransport(test_support::MakeScriptedTransport(wire, network), connection->logger());
    WorkerConfiguration configuration;
    configuration.worker_id = usl::string("W");
    // The pipeline is started before the network threads, so the connection's work pipeline is
    // running by the time the send threads start.
    connection->pipeline().Start(std::move(configuration), parameters.thread_affinity);
    network.StartThreads(parameters.thread_affinity);
  }

  // The raw pointer that the C API functions take. It is valid until Stop resets the connection.
  Worker_Connection* c() { return connection.get(); }
  // The hex of every message sent, waiting (bounded) for `count` of them.
  std::vector<std::string> SentHex(std::size_t count) {
    // Tests follow this with an ASSERT on the size, because the wait is bounded and can return
    // fewer than `count` messages.
    std::vector<std::string> hex;
    for (const auto& sent : wire->WaitForSent(count)) hex.push_back(Hex(sent.bytes));
    return hex;
  }
  // Reads a rate from the connection's own metrics. The tests compare these values as exact counts
  // of calls.
  double Metric(const char* name) { return test_support::MetricValue(connection->metrics(), name); }
  // Writes the same shared authority map that the send functions consult. Tests use it to gate the
  // authority-loss acknowledgement and the command short-circuit without a runtime.
  void SetAuthority(std::int64_t entity_id, std::uint32_t component_id, AuthorityState state) {
    ConnectionSharedState& shared = connection->shared();
    // Takes the connection's authority mutex, because the connection's threads may read the map at
    // the same moment.
    std::lock_guard<std::mutex> lock(shared.authority_mutex);
    shared.authority[entity_id][component_id] = state;
  }
  // Takes one op list (kept until the harness goes) and returns its op types.
  std::vector<int> TakeTypes() {
    // Timeout 0: takes whatever ops are ready now. The list is kept in `lists`, so the op
    // references returned by Op stay valid until the list is destroyed.
    lists.emplace_back(Worker_Connection_GetOpList(connection.get(), 0));
    std::vector<int> types;
    // Copies only the op types out of the newest list, so a test can compare the whole sequence
    // with one vector.
    for (std::uint32_t i = 0; i < lists.back()->op_count; ++i) types.push_back(lists.back()->ops[i].op_type);
    return types;
  }
  // Indexes the most recent list taken. Callers check the types' size first, with an ASSERT.
  const Worker_Op& Op(std::size_t index) { return lists.back()->ops[index]; }
  // Ends the connection's threads, so that the fake vtable's record is
  // complete and read by this thread alone.
  void Stop() { connection.reset(); }

  // Returns op lists through the API's own destroy function, which the unique_ptr in `lists`
  // calls.
  struct ListDeleter {
    void operator()(Worker_OpList* list) const { Worker_OpList_Destroy(list); }
  };

  // Declared before `connection`, so it is destroyed after the connection. Any vtable frees done
  // during connection teardown therefore still reach a live fake.
  FakeVtable fake;
  Worker_ComponentVtable vtables[2];
  LogLines log;
  // Zero-initialised, so every sink field the constructor does not set is zero.
  Worker_LogsinkParameters sink{};
  Worker_ConnectionParameters parameters;
  // Created by the member initialiser, so the wire exists before the constructor body hands it to
  // the transport.
  std::shared_ptr<ScriptedWire> wire = std::make_shared<ScriptedWire>();
  // Declared before `connection`, so the connection is destroyed first. Tests that need echoed
  // payloads freed while the vtables are live clear `lists` before calling Stop.
  std::vector<std::unique_ptr<Worker_OpList, ListDeleter>> lists;
  usl::UniquePtr<Worker_Connection> connection;  // destroyed before the lists
};

// Reads one protobuf base-128 varint from `bytes` at `at` and advances `at` past it. Each byte
// adds its low 7 bits at the next shift, and a clear high bit ends the value. For example, bytes
// 0x85 0x01 give 5 | (1 << 7) = 133, and `at` moves by 2. At the end of the string it returns the
// bits gathered so far.
std::uint64_t ReadVarint(const std::string& bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0; at < bytes.size(); shift += 7) {
    const auto byte = static_cast<std::uint8_t>(bytes[at++]);
    value |= std::uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) break;
  }
  return value;
}

// A new component-data object with int32 field 1 set to `value`. The send calls take it over,
// which tests check by seeing `schema_data` become null.
Schema_ComponentData* Data(int value) {
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_AddInt32(Schema_GetComponentDataFields(data), 1, value);
  return data;
}

// Each message as python3-protobuf reads it by the test .proto, then as
// protoc --decode_raw reads it, one line each.
std::string DecodeWithPeers(const std::vector<std::string>& hex_messages) {
  // One hex message per stdin line. The script strips the spaces itself.
  std::string lines;
  for (const std::string& hex : hex_messages) lines += hex + "\n";
  // The script compiles the test .proto into a temporary directory and imports the generated
  // module. It parses each line as a FromWorker message and prints it as one-line text. It then
  // pipes the same bytes through `protoc --decode_raw`, collapsing its whitespace. Each input
  // message therefore yields exactly two output lines.
  const PythonResult decoded = RunPython(R"(
import os, subprocess, sys, tempfile
)" + std::string("proto_dir = '") + TestSourceDir() + "/protocol'\n" + R"(
work = tempfile.mkdtemp()
subprocess.check_call(['protoc', '-I' + proto_dir, '--python_out=' + work,
                       os.path.join(proto_dir, 'worker_protocol.proto')])
sys.path.insert(0, work)
import worker_protocol_pb2
from google.protobuf import text_format
for line in sys.stdin.read().splitlines():
    raw = bytes.fromhex(line.replace(' ', ''))
    message = worker_protocol_pb2.FromWorker()
    message.ParseFromString(raw)
    print(text_format.MessageToString(message, as_one_line=True))
    out = subprocess.run(['protoc', '--decode_raw'], input=raw, capture_output=True, check=True)
    print(' '.join(out.stdout.decode().split()))
)",
                                         lines);
  // A failing script (a missing protoc, an import error or a parse error) shows its captured
  // output next to the failed exit code.
  EXPECT_EQ(decoded.exit_code, 0) << decoded.output;
  return decoded.output;
}

TEST(SendApi, ComponentMessagesOnTheWire) {
  // Five messages are expected: the remove, two interests, the loss-imminent acknowledgement and
  // the delete. The empty interest and the early acknowledgement add nothing.
  Harness h;
  Worker_Connection_SendRemoveComponent(h.c(), 7, kComponent, nullptr);
  const Worker_ComponentInterestEntry one[] = {{kComponent, 1}};
  Worker_Connection_SendComponentInterest(h.c(), 7, one, 1);
  const Worker_ComponentInterestEntry three[] = {{kComponent, 0}, {55, 1}, {56, 2}};
  Worker_Connection_SendComponentInterest(h.c(), 8, three, 3);
  // A count of 0 ignores the entries, so entity 9's interest never reaches the wire.
  Worker_Connection_SendComponentInterest(h.c(), 9, three, 0);  // sends nothing
  h.SetAuthority(7, kComponent, AuthorityState::kAuthoritative);
  // The authority is still plain authoritative here, so the acknowledgement is dropped. Only after
  // the switch to loss-imminent does the next call send one.
  Worker_Connection_SendAuthorityLossImminentAcknowledgement(h.c(), 7, kComponent);  // not sent
  h.SetAuthority(7, kComponent, AuthorityState::kLossImminent);
  Worker_Connection_SendAuthorityLossImminentAcknowledgement(h.c(), 7, kComponent);
  // Sent last so that its message can be recognised. If the empty interest or the early
  // acknowledgement had been sent, it would not land at index 4.
  Worker_Connection_SendDeleteEntityRequest(h.c(), 9, nullptr);  // marks the end

  // Waits for five messages. A message that should have been dropped would shift this one into a
  // different slot.
  const std::vector<std::string> sent = h.SentHex(5);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], "72 05 08 07 10 e8 07");
  EXPECT_EQ(sent[1], "1a 0b 08 07 1a 07 08 e8 07 12 02 08 01");
  EXPECT_EQ(sent[3], "5a 05 08 07 10 e8 07");
  // 0x4a is the key of field 9 with length-delimited wire type ((9 << 3) | 2). That is the
  // begin_command that the delete request travels in, so slot 4 holds the delete.
  EXPECT_EQ(sent[4].substr(0, 2), "4a");  // the empty interest sent nothing
  // The interest on entity 7 is routed by its entity id.
  EXPECT_EQ(h.wire->Sent()[1].routing_key, 7u);
  // For entity 8, the raw line keeps the caller's order 1000, 55, 56, while python's text form
  // lists the map entries by key. Both readings agree on the interest flags: 0 maps to false, and
  // 1 and 2 map to true.
  EXPECT_EQ(DecodeWithPeers({sent[0], sent[1], sent[2], sent[3]}),
            "remove_component { entity_id: 7 component_id: 1000 }\n"
            "14 { 1: 7 2: 1000 }\n"
            "component_interest { entity_id: 7 interest_update { key: 1000 value { "
            "is_interested: true } } }\n"
            "3 { 1: 7 3 { 1: 1000 2 { 1: 1 } } }\n"
            "component_interest { entity_id: 8 interest_update { key: 55 value { is_interested: "
            "true } } interest_update { key: 56 value { is_interested: true } } "
            "interest_update { key: 1000 value { is_interested: false } } }\n"
            "3 { 1: 8 3 { 1: 1000 2 { 1: 0 } } 3 { 1: 55 2 { 1: 1 } } 3 { 1: 56 2 { 1: 1 } } }\n"
            "undelegate_component_imminent_ack { entity_id: 7 component_id: 1000 }\n"
            "11 { 1: 7 2: 1000 }\n");
  // The API line of a three-entry interest names the first entry only.
  EXPECT_EQ(h.log.Count("2 <ComponentInterest> entity: 8, component: 1000, interest: 0"), 1u);
  // One API log line per call that was made, including the remove, whose message went out first.
  EXPECT_EQ(h.log.Count("2 <RemoveComponent> entity: 7, component: 1000"), 1u);
  EXPECT_EQ(h.log.Count("2 <AuthorityLossImminentAcknowledgement> entity: 7, component: 1000"), 1u);
}

TEST(SendApi, LogMessagesMapTheLevelAndStampTheTime) {
  Harness h;
  // A negative entity id, to show how a signed id is carried in an unsigned varint reading.
  const std::int64_t entity = -3;
  // Whole seconds since the epoch, the same unit the connection writes as the decimal timestamp.
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // `before` and `after` bracket the sends, so each stamp must fall in [before, after] even if a
  // second boundary passes between them.
  const std::int64_t before = now();
  // Levels 0, 6 and 3 go in. The expected text below shows 0 and 6 both sent as level 1, and 3
  // kept as 3. Only the middle record has an entity id.
  const Worker_LogMessageRecord records[] = {
      {0, "a", "zero", nullptr}, {6, "b", "six", &entity}, {3, "c", "three", nullptr}};
  for (const Worker_LogMessageRecord& record : records) Worker_Connection_SendLogMessage(h.c(), &record);
  const std::vector<test_support::SentMessage> sent = h.wire->WaitForSent(3);
  const std::int64_t after = now();
  ASSERT_EQ(sent.size(), 3u);

  const std::string decoded = DecodeWithPeers({Hex(sent[0].bytes), Hex(sent[1].bytes), Hex(sent[2].bytes)});
  // The timestamp is the decimal Unix time in whole seconds.
  std::vector<std::int64_t> stamps;
  // Finds each `timestamp: "` (12 characters) and parses the digits up to the closing quote. Only
  // the python lines spell the field name, so each message gives one stamp.
  for (std::size_t at = 0; (at = decoded.find("timestamp: \"", at)) != std::string::npos;) {
    at += 12;
    stamps.push_back(std::stoll(decoded.substr(at, decoded.find('"', at) - at)));
  }
  ASSERT_EQ(stamps.size(), 3u);
  std::string expected;
  const char* lines[][2] = {
      {"level: 1 logger_name: \"a\" rendered_message: \"zero\" timestamp: \"", "\" }"},
      {"level: 1 logger_name: \"b\" rendered_message: \"six\" timestamp: \"",
       "\" entity_id { entity_id: -3 } }"},
      {"level: 3 logger_name: \"c\" rendered_message: \"three\" timestamp: \"", "\" }"}};
  // The protoc lines for the same messages, with the timestamp as field 4 and the stamp spliced in
  // below.
  const char* raw[] = {"6 { 1: 1 2: \"a\" 3: \"zero\" 4: \"", "6 { 1: 1 2: \"b\" 3: \"six\" 4: \"",
                       "6 { 1: 3 2: \"c\" 3: \"three\" 4: \""};
  // protoc prints varints unsigned, so the entity id -3, carried as its 64-bit two's complement,
  // reads as 2^64 - 3 = 18446744073709551613.
  const char* raw_tail[] = {"\" }", "\" 5 { 1: 18446744073709551613 } }", "\" }"};
  // Each stamp must lie in the window, and then the exact text is rebuilt around it. A wrong
  // level, name or entity field therefore fails the whole comparison.
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(stamps[i], before);
    EXPECT_LE(stamps[i], after);
    const std::string stamp = std::to_string(stamps[i]);
    expected += std::string("worker_log_message { ") + lines[i][0] + stamp + lines[i][1] + "\n";
    expected += raw[i] + stamp + raw_tail[i] + "\n";
  }
  EXPECT_EQ(decoded, expected);
  // A record with a null entity pointer is logged as "entity: none", and the wire message has no
  // entity_id field.
  EXPECT_EQ(h.log.Count("2 <LogMessage> entity: none, msg: zero"), 1u);
  EXPECT_EQ(h.log.Count("2 <LogMessage> entity: -3, msg: six"), 1u);
}

TEST(SendApi, MetricsCarryLoadOnlyWhenGivenAndBucketsInOrder) {
  Harness h;
  // Passed by pointer. A null pointer, as in the second send, leaves the load field out of the
  // message.
  const double load = 0.5;
  const Worker_GaugeMetric gauges[] = {{"g1", 1.5}, {"g2", -2}};
  // Buckets with upper bounds 1, 2.5 and 1e300 and samples 3, 0 and 7. They come out as two
  // parallel repeated fields in the caller's order, bounds with bounds and samples with samples.
  const Worker_HistogramMetricBucket buckets[] = {{1, 3}, {2.5, 0}, {1e300, 7}};
  const Worker_HistogramMetric histograms[] = {{"h", 9.25, 3, buckets}};
  // Positional: load pointer, gauge count and array, histogram count and array.
  Worker_Metrics metrics{&load, 2, gauges, 1, histograms};
  Worker_Connection_SendMetrics(h.c(), &metrics);
  // A gauge count of 1 over the same two-element array sends only "g1". The null histogram array
  // goes with a histogram count of 0.
  metrics = Worker_Metrics{nullptr, 1, gauges, 0, nullptr};
  Worker_Connection_SendMetrics(h.c(), &metrics);
  const std::vector<std::string> sent = h.SentHex(2);
  ASSERT_EQ(sent.size(), 2u);
  // protoc shows the packed repeated fields as their bytes.
  EXPECT_EQ(DecodeWithPeers(sent), R"(worker_metrics { load: 0.5 gauge_metric { key: "g1" value: 1.5 } gauge_metric { key: "g2" value: -2.0 } histogram_metric { key: "h" sum: 9.25 bucket_le: 1.0 bucket_le: 2.5 bucket_le: 1e+300 bucket_samples: 3 bucket_samples: 0 bucket_samples: 7 } }
5 { 1: 0x3fe0000000000000 2 { 1: "g1" 2: 0x3ff8000000000000 } 2 { 1: "g2" 2: 0xc000000000000000 } 3 { 1: "h" 2: 0x4022800000000000 3: "\000\000\000\000\000\000\360?\000\000\000\000\000\000\004@\234u\000\210<\3447~" 4: "\003\000\007" } }
worker_metrics { gauge_metric { key: "g1" value: 1.5 } }
5 { 2 { 1: "g1" 2: 0x3ff8000000000000 } }
)");
  // Each call logs one "<Metrics>" line, whatever it carries.
  EXPECT_EQ(h.log.Count("2 <Metrics>"), 2u);
}

TEST(SendApi, TheBuiltInMetricsReportGoesToTheRuntimeToo) {
  // A 1 ms report period. A 2 ms sleep then passes the point where a report is due.
  Harness h(true, /*metrics_period=*/1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the report is due
  // The built-in report shows up as the first op of the first list. The same report is also sent
  // to the runtime, checked below against this op's gauge count.
  const std::vector<int> types = h.TakeTypes();
  ASSERT_FALSE(types.empty());
  ASSERT_EQ(types.front(), WORKER_OP_TYPE_METRICS);
  // A reference into the op list, which stays alive in `h.lists` while the sent copy is compared
  // against it.
  const Worker_Metrics& reported = h.Op(0).op.metrics.metrics;
  const std::vector<test_support::SentMessage> sent = h.wire->WaitForSent(1);
  ASSERT_EQ(sent.size(), 1u);
  const std::string decoded = DecodeWithPeers({Hex(sent[0].bytes)});
  // rfind at position 0 tests for a prefix: the message starts with a gauge and carries no load
  // before it.
  EXPECT_EQ(decoded.rfind("worker_metrics { gauge_metric { key: \"", 0), 0u) << decoded;
  std::size_t gauges = 0;
  // Only the python line spells "gauge_metric {", so this counts each gauge once. Moving `at` on
  // by one keeps the same match from being counted again.
  for (std::size_t at = 0; (at = decoded.find("gauge_metric {", at)) != std::string::npos; ++at) ++gauges;
  EXPECT_EQ(gauges, reported.gauge_metric_count);
  EXPECT_NE(decoded.find("key: \"connection_send_queue_size\""), std::string::npos);
  // The built-in report has no load value, so the word does not appear in either reading.
  EXPECT_EQ(decoded.find("load"), std::string::npos);
}

// and(or(entity 1, component 54), not(sphere 1, 2, 3, r 4))
struct NestedQuery {
  // The terms point at each other through raw pointers: and_terms holds pointers into or_terms and
  // to sphere, and query points at and_terms. A NestedQuery is therefore used in place and not
  // copied.
  Worker_QueryConstraint or_terms[2]{};
  Worker_QueryConstraint sphere{};
  Worker_QueryConstraint and_terms[2]{};
  Worker_EntityQueryRecord query{};

  NestedQuery() {
    or_terms[0].constraint_type = WORKER_CONSTRAINT_TYPE_ENTITY_ID;
    or_terms[0].constraint.entity_id_constraint.entity_id = 1;
    or_terms[1].constraint_type = WORKER_CONSTRAINT_TYPE_COMPONENT;
    or_terms[1].constraint.component_constraint.component_id = 54;
    sphere.constraint_type = WORKER_CONSTRAINT_TYPE_SPHERE;
    // Centre x, y and z, then radius, as the decoded sphere_constraint shows: centre 1, 2, 3 and
    // radius 4.
    sphere.constraint.sphere_constraint = {1, 2, 3, 4};
    and_terms[0].constraint_type = WORKER_CONSTRAINT_TYPE_OR;
    // An or-constraint of two terms over `or_terms`: entity 1 or component 54.
    and_terms[0].constraint.or_constraint = {2, or_terms};
    and_terms[1].constraint_type = WORKER_CONSTRAINT_TYPE_NOT;
    // The not-constraint holds a pointer to the single negated term.
    and_terms[1].constraint.not_constraint.constraint = &sphere;
    query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_AND;
    // The root: both and_terms must hold. Tests set `result_type` themselves, and one test
    // overwrites and_terms[1]'s type to reach a bad constraint deep in the tree.
    query.constraint.constraint.and_constraint = {2, and_terms};
  }
};

TEST(SendApi, EntityRequestsOnTheWire) {
  Harness h;
  NestedQuery nested;
  nested.query.result_type = WORKER_RESULT_TYPE_SNAPSHOT;
  // In milliseconds. It becomes `deadline_ms: 250`, while the calls with a null timeout get the
  // connection's default of 5000.
  const std::uint32_t timeout = 250;
  // Request ids are shared by every kind of request: queries take 0 to 3, the reserve takes 4 and
  // the delete takes 5.
  EXPECT_EQ(Worker_Connection_SendEntityQueryRequest(h.c(), &nested.query, &timeout), 0);

  Worker_EntityQueryRecord count{};
  count.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_ENTITY_ID;
  count.constraint.constraint.entity_id_constraint.entity_id = 5;
  count.result_type = WORKER_RESULT_TYPE_COUNT;
  EXPECT_EQ(Worker_Connection_SendEntityQueryRequest(h.c(), &count, nullptr), 1);
  // Component ids given but none listed: neither full_snapshot nor ids.
  const std::uint32_t ids[] = {54, 1000};
  Worker_EntityQueryRecord some{};
  some.constraint = count.constraint;
  some.result_type = WORKER_RESULT_TYPE_SNAPSHOT;
  // `ids` is set but the count is still 0 from value-initialisation. The result type then reads as
  // an empty snapshot, which is neither a full snapshot nor a list of ids.
  some.snapshot_component_ids = ids;
  EXPECT_EQ(Worker_Connection_SendEntityQueryRequest(h.c(), &some, nullptr), 2);
  // With the count set, the same two ids go out as a packed list of component ids.
  some.snapshot_component_id_count = 2;
  EXPECT_EQ(Worker_Connection_SendEntityQueryRequest(h.c(), &some, nullptr), 3);
  EXPECT_EQ(Worker_Connection_SendReserveEntityIdsRequest(h.c(), 5, nullptr), 4);
  // -9 with the caller's 250 ms timeout, read raw as 2^64 - 9.
  EXPECT_EQ(Worker_Connection_SendDeleteEntityRequest(h.c(), -9, &timeout), 5);

  const std::vector<std::string> sent = h.SentHex(6);
  ASSERT_EQ(sent.size(), 6u);
  // The nested query, the deadline the caller's timeout; then without a
  // timeout, the connection's default. protoc reads the deepest levels and
  // the packed ids as bytes.
  EXPECT_EQ(DecodeWithPeers(sent), R"(begin_command { request_id: 0 request { system_command_request { entity_query_request { query { constraint { and_constraint { conjunct { or_constraint { disjunct { entity_id_constraint { entity_id { id: 1 } } } disjunct { component_constraint { component: 54 } } } } conjunct { not_constraint { negated { sphere_constraint { centre { x: 1.0 y: 2.0 z: 3.0 } radius: 4.0 } } } } } } result_type { snapshot { full_snapshot: true } } } } } } deadline { deadline_ms: 250 } }
9 { 1: 0 2 { 2 { 4 { 1 { 1 { 6 { 1 { 7 { 1 { 4: "\n\002\010\001" } 1 { 5: "\0106" } } } 1 { 8 { 1 { 1: "\n\033\t\000\000\000\000\000\000\360?\021\000\000\000\000\000\000\000@\031\000\000\000\000\000\000\010@\021\000\000\000\000\000\000\020@" } } } } } 2 { 1 { 1: 1 } } } } } } 3 { 1: 250 } }
begin_command { request_id: 1 request { system_command_request { entity_query_request { query { constraint { entity_id_constraint { entity_id { id: 5 } } } result_type { count { } } } } } } deadline { deadline_ms: 5000 } }
9 { 1: 1 2 { 2 { 4 { 1 { 1 { 4 { 1 { 1: 5 } } } 2 { 2: "" } } } } } 3 { 1: 5000 } }
begin_command { request_id: 2 request { system_command_request { entity_query_request { query { constraint { entity_id_constraint { entity_id { id: 5 } } } result_type { snapshot { } } } } } } deadline { deadline_ms: 5000 } }
9 { 1: 2 2 { 2 { 4 { 1 { 1 { 4 { 1 { 1: 5 } } } 2 { 1: "" } } } } } 3 { 1: 5000 } }
begin_command { request_id: 3 request { system_command_request { entity_query_request { query { constraint { entity_id_constraint { entity_id { id: 5 } } } result_type { snapshot { component_id: 54 component_id: 1000 } } } } } } deadline { deadline_ms: 5000 } }
9 { 1: 3 2 { 2 { 4 { 1 { 1 { 4 { 1 { 1: 5 } } } 2 { 1 { 2: "6\350\007" } } } } } } 3 { 1: 5000 } }
begin_command { request_id: 4 request { system_command_request { reserve_entity_id_request { num_ids_to_reserve: 5 } } } deadline { deadline_ms: 5000 } }
9 { 1: 4 2 { 2 { 1 { 1: 5 } } } 3 { 1: 5000 } }
begin_command { request_id: 5 request { system_command_request { delete_entity_request { entity_id { id: -9 } } } } deadline { deadline_ms: 250 } }
9 { 1: 5 2 { 2 { 3 { 1 { 1: 18446744073709551607 } } } } 3 { 1: 250 } }
)");
  // The four queries each log one "<EntityQuery>" line and count once in the query send rate
  // checked after.
  EXPECT_EQ(h.log.Count("2 <EntityQuery>"), 4u);
  EXPECT_EQ(h.log.Count("2 <ReserveEntityIds> #entities: 5"), 1u);
  EXPECT_EQ(h.log.Count("2 <DeleteEntity> entity: -9"), 1u);
  EXPECT_EQ(h.Metric("connection_entity_query_request_send_rate"), 4);
}

TEST(SendApi, AQueryTheConnectionCannotServeEndsIt) {
  struct Case {
    const char* name;
    std::uint8_t result_type;
    // Replaces the type of the not-term below the root and, so the bad value sits a level down
    // rather than at the root.
    std::uint8_t bad_type;  // in the and-constraint's second term, 0 for none
    const char* reason;
  };
  const Case cases[] = {
      {"unknown constraint type deep inside", WORKER_RESULT_TYPE_COUNT, 7,
       "failed to send entity query request: the query constraint type is unknown. Valid query "
       "constraint types are: WORKER_CONSTRAINT_TYPE_ENTITY_ID, WORKER_CONSTRAINT_TYPE_COMPONENT, "
       "WORKER_CONSTRAINT_TYPE_SPHERE, WORKER_CONTRAINT_TYPE_AND, WORKER_CONSTRAINT_TYPE_OR, "
       "WORKER_CONSTRAINT_TYPE_NOT."},
      {"unknown result type", 3, 0,
       "failed to send entity query request: the query result type is unknown. Valid query "
       "result types are: WORKER_RESULT_TYPE_COUNT, WORKER_RESULT_TYPE_SNAPSHOT."},
  };
  // Each case gets a fresh harness, because the failure ends the connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    NestedQuery nested;
    nested.query.result_type = c.result_type;
    // Overwriting only the type keeps the rest of the tree the same. The rejection therefore comes
    // from the unknown type alone.
    if (c.bad_type != 0) nested.and_terms[1].constraint_type = c.bad_type;
    // -1 instead of a request id, with nothing queued.
    EXPECT_EQ(Worker_Connection_SendEntityQueryRequest(h.c(), &nested.query, nullptr), -1);
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(h.c()), WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT);
    EXPECT_EQ(std::string(Worker_Connection_GetConnectionStatusDetailString(h.c())),
              std::string("Disconnected: ") + c.reason);
    // No message reaches the wire and the rate does not count, so a rejected query costs no
    // request.
    EXPECT_TRUE(h.wire->Sent().empty());
    EXPECT_EQ(h.Metric("connection_entity_query_request_send_rate"), 0);
    // The first op list reports the disconnect once, with the reason.
    const std::vector<int> types = h.TakeTypes();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), WORKER_OP_TYPE_DISCONNECT);
    // The disconnect op's code is the number 3, read from the op itself rather than from the
    // status query above.
    EXPECT_EQ(h.Op(types.size() - 1).op.disconnect.connection_status_code, 3);
  }
}

TEST(SendApi, CreateEntitySendsComponentsByReferenceAndFreesEverySchemaObject) {
  Harness h;
  // Zeroed first, so each slot starts with null pointers before the braces below fill it.
  Worker_ComponentData components[3] = {};
  components[0] = {nullptr, kPlain, Data(1), nullptr};
  // No schema data, only a user handle, so the fake vtable's serialize is what builds this
  // component's object.
  components[1] = {nullptr, kComponent, nullptr, h.fake.NewHandle(2)};  // serialized by the vtable
  components[2] = {nullptr, kPlain, Data(3), nullptr};                  // the same component again
  // Request id 0. Every component's schema object is taken over by the call.
  EXPECT_EQ(Worker_Connection_SendCreateEntityRequest(h.c(), 3, components, nullptr, nullptr), 0);
  const std::int64_t id = 12;
  Worker_ComponentData single = {nullptr, kPlain, Data(4), nullptr};
  // Request id 1. The caller's entity id 12 goes out as the entity_id field.
  EXPECT_EQ(Worker_Connection_SendCreateEntityRequest(h.c(), 1, &single, &id, nullptr), 1);
  // Each schema pointer is nulled, the duplicate's too. The connection took every one of them,
  // whichever way it was built.
  for (const Worker_ComponentData& component : components) EXPECT_EQ(component.schema_data, nullptr);
  EXPECT_EQ(single.schema_data, nullptr);
  // The handle stays with the caller, who deletes it at the end of the test.
  ASSERT_NE(components[1].user_handle, nullptr);  // the caller's own

  const std::vector<std::string> sent = h.SentHex(2);
  ASSERT_EQ(sent.size(), 2u);
  // Both kPlain values, 1 and 3, reach the wire next to the serialized kComponent one. The level-3
  // warning below says that only the last value of a duplicated id is used.
  EXPECT_EQ(DecodeWithPeers(sent),
            "begin_command { request_id: 0 request { system_command_request { "
            "create_entity_request { template_ { entity_state { } } } } } deadline { "
            "deadline_ms: 5000 } }\n"
            "9 { 1: 0 2 { 2 { 2 { 1 { 1 { 54 { 1: 1 } 54 { 1: 3 } 1000 { 1: 2 } } } } } } 3 { 1: "
            "5000 } }\n"
            "begin_command { request_id: 1 request { system_command_request { "
            "create_entity_request { template_ { entity_state { } } entity_id { id: 12 } } } } "
            "deadline { deadline_ms: 5000 } }\n"
            "9 { 1: 1 2 { 2 { 2 { 1 { 1 { 54 { 1: 4 } } } 2 { 1: 12 } } } } 3 { 1: 5000 } }\n");
  EXPECT_EQ(h.log.Count("3 <CreateEntity> entity: none specifies component 54 more than once; "
                        "only the last value provided will be used"),
            1u);
  EXPECT_EQ(h.log.Count("2 <CreateEntity> entity: none, #components: 3"), 1u);
  EXPECT_EQ(h.log.Count("2 <CreateEntity> entity: 12, #components: 1"), 1u);
  // The fake's record is read only after the threads stop, as Stop's comment says.
  h.Stop();
  // Serialize runs once, for the one handle. The handle is never copied, so the fake still holds
  // only the caller's handle.
  EXPECT_EQ(h.fake.Count("serialize", "data"), 1u);
  EXPECT_EQ(h.fake.Count("copy", "data"), 0u);  // handles are only read
  EXPECT_EQ(h.fake.live_handles, 1);
  // NewHandle hands out an int, so the caller deletes it as one.
  delete static_cast<int*>(components[1].user_handle);
}

TEST(SendApi, ACreateRequestTheConnectionCannotServeEndsIt) {
  struct Case {
    const char* name;
    std::uint32_t bad_component;
    bool with_id;
    const char* reason;
  };
  const Case cases[] = {
      {"no vtable", kUnknown, true,
       "failed to send create entity request for entity ID 12: component with ID 77 was not "
       "registered and no default vtable was found."},
      {"a handle the vtable does not serialize", kComponent, false,
       "failed to send create entity request: vtable serialize did not create a valid schema "
       "object for component snapshot with component ID 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // With this flag off, the fake's serialize yields no schema object, which is what the second
    // case's reason reports.
    h.fake.serialize_makes_object = false;
    // On the stack. It is never the fake's own handle, so the fake's live-handle count does not
    // include it.
    int handle = 5;
    Worker_ComponentData components[3] = {{nullptr, kPlain, Data(1), nullptr},
                                          {nullptr, c.bad_component, nullptr, &handle},
                                          {nullptr, kPlain, Data(2), nullptr}};
    const std::int64_t id = 12;
    // -1 with no request id. The middle component is the failure in both cases, one with no vtable
    // and one with no serialized object.
    EXPECT_EQ(Worker_Connection_SendCreateEntityRequest(h.c(), 3, components,
                                                        c.with_id ? &id : nullptr, nullptr),
              -1);
    // Every schema object went, the one after the failure too.
    for (const Worker_ComponentData& component : components) EXPECT_EQ(component.schema_data, nullptr);
    EXPECT_EQ(std::string(Worker_Connection_GetConnectionStatusDetailString(h.c())),
              std::string("Disconnected: ") + c.reason);
    // The same numeric status that the query failures produce.
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(h.c()), 3);
    EXPECT_TRUE(h.wire->Sent().empty());
    // Neither the wire nor the create rate sees a failed request.
    EXPECT_EQ(h.Metric("connection_create_entity_request_send_rate"), 0);
  }
}

TEST(SendApi, PayloadsAreTakenOverAndHandlesCopied) {
  // Runs once without and once with a local echo. The echo adds one copy of each handle, on top of
  // the one for the wire.
  for (const bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "with an echo" : "without an echo");
    Harness h;
    // Held sends keep every payload in the connection until Stop, so the fake is only touched from
    // this thread.
    h.wire->HoldSends();  // the fake vtable is for one thread: nothing is freed before Stop
    // Loopback 1 asks for an echo and 0 does not, as the echo test below shows case by case.
    const Worker_SendUpdateOptions options{static_cast<std::uint8_t>(echo ? 1 : 0)};
    int* data_handle = h.fake.NewHandle(1);
    Worker_ComponentData data{nullptr, kComponent, Data(1), data_handle};
    EXPECT_EQ(Worker_Connection_SendAddComponent(h.c(), 7, &data, &options), 0);
    // The schema object is taken over. The handle pointer is left in place for the caller, who
    // still owns it.
    EXPECT_EQ(data.schema_data, nullptr);
    EXPECT_EQ(data.user_handle, data_handle);

    int* update_handle = h.fake.NewHandle(2);
    Schema_ComponentUpdate* schema_update = Schema_CreateComponentUpdate();
    Schema_AddInt32(Schema_GetComponentUpdateFields(schema_update), 1, 2);
    Worker_ComponentUpdate update{nullptr, kComponent, schema_update, update_handle};
    EXPECT_EQ(Worker_Connection_SendComponentUpdate(h.c(), 7, &update, &options), 0);
    EXPECT_EQ(update.schema_update, nullptr);
    EXPECT_EQ(update.user_handle, update_handle);

    // A request without vtable is left as it was.
    Schema_CommandRequest* schema_request = Schema_CreateCommandRequest();
    int request_handle = 3;
    // kUnknown has no vtable, so the request fails with -1. Its schema object and handle are
    // handed back unchanged, and the caller destroys the schema object below.
    Worker_CommandRequest request{nullptr, kUnknown, 1, schema_request, &request_handle};
    EXPECT_EQ(Worker_Connection_SendCommandRequest(h.c(), 7, &request, nullptr, nullptr), -1);
    EXPECT_EQ(request.schema_request, schema_request);
    EXPECT_EQ(request.user_handle, &request_handle);
    Schema_DestroyCommandRequest(schema_request);

    // Takes the op list that holds any echoes, then destroys it while the connection and its
    // vtables are still alive, because freeing the echoes goes through them.
    h.TakeTypes();
    h.lists.clear();  // its echoes use the connection's vtables
    h.Stop();
    // One copy for the wire. With the echo, one more for the op. Each copy is freed again, so only
    // the caller's two handles remain live.
    const std::size_t copies = echo ? 2 : 1;
    EXPECT_EQ(h.fake.Count("copy", "data"), copies);
    EXPECT_EQ(h.fake.Count("copy", "update"), copies);
    EXPECT_EQ(h.fake.Count("free", "data"), copies);
    EXPECT_EQ(h.fake.Count("free", "update"), copies);
    EXPECT_EQ(h.fake.live_handles, 2);  // the caller's two
    delete data_handle;
    delete update_handle;
  }
}

TEST(SendApi, PayloadsStillQueuedAtDestructionAreFreedThroughTheirVtable) {
  Harness h;
  h.wire->HoldSends();
  // Loopback 0: no echo copies, so every copy counted belongs to a send.
  const Worker_SendUpdateOptions no_echo{0};
  int* handle = h.fake.NewHandle(1);
  // The same caller handle is sent three times. Each send makes its own copy, so three copies are
  // freed in the end.
  for (int i = 0; i < 3; ++i) {
    Worker_ComponentUpdate update{nullptr, kComponent, Schema_CreateComponentUpdate(), handle};
    EXPECT_EQ(Worker_Connection_SendComponentUpdate(h.c(), 7, &update, &no_echo), 0);
  }
  // Waits until the transport holds the first message, so two payloads are still queued when Stop
  // runs.
  ASSERT_TRUE(h.wire->WaitUntilSendHeld());  // one is in the transport, two are queued
  // Teardown frees the held and queued payloads through the fake's free. That is why all three
  // copies come back.
  h.Stop();
  EXPECT_EQ(h.fake.Count("copy", "update"), 3u);
  EXPECT_EQ(h.fake.Count("free", "update"), 3u);
  EXPECT_EQ(h.fake.live_handles, 1);
  delete handle;
}

TEST(SendApi, EchoesComeFirstInTheNextOpList) {
  struct Case {
    const char* name;
    const Worker_SendUpdateOptions* options;
    bool echoed;
  };
  // 0 and 2 give no echo, 1 does, and null options count as an echo.
  const Worker_SendUpdateOptions loopback[] = {{0}, {1}, {2}};
  const Case cases[] = {{"null options", nullptr, true},
                        {"loopback 1", &loopback[1], true},
                        {"loopback 0", &loopback[0], false},
                        {"loopback 2", &loopback[2], false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // A log op queued before the sends. Echoes from the later calls still come ahead of it in the
    // next list.
    h.connection->log_queue().Log(WORKER_LOG_LEVEL_INFO, "queued before");
    Worker_ComponentData data{nullptr, kPlain, Data(4), nullptr};
    EXPECT_EQ(Worker_Connection_SendAddComponent(h.c(), 7, &data, c.options), 0);
    Schema_ComponentUpdate* schema_update = Schema_CreateComponentUpdate();
    Schema_AddInt32(Schema_GetComponentUpdateFields(schema_update), 1, 5);
    Worker_ComponentUpdate update{nullptr, kPlain, schema_update, nullptr};
    EXPECT_EQ(Worker_Connection_SendComponentUpdate(h.c(), 7, &update, c.options), 0);
    Worker_Connection_SendRemoveComponent(h.c(), 7, kPlain, c.options);
    // Every call is sent whether or not it is echoed, so waiting for all three means their echoes
    // are queued too.
    h.wire->WaitForSent(3);

    const std::vector<int> types = h.TakeTypes();
    // Without an echo, the list holds only the earlier log line.
    if (!c.echoed) {
      EXPECT_EQ(types, std::vector<int>{WORKER_OP_TYPE_LOG_MESSAGE});
      continue;
    }
    // Add, update and remove come first, in call order, followed by the log line queued before
    // them.
    ASSERT_EQ(types, (std::vector<int>{WORKER_OP_TYPE_ADD_COMPONENT, WORKER_OP_TYPE_COMPONENT_UPDATE,
                                       WORKER_OP_TYPE_REMOVE_COMPONENT, WORKER_OP_TYPE_LOG_MESSAGE}));
    const Worker_AddComponentOp& add = h.Op(0).op.add_component;
    EXPECT_EQ(add.entity_id, 7);
    EXPECT_EQ(add.data.component_id, kPlain);
    // The echo carries its own readable data with the sent value 4. The caller's object was taken,
    // so the data here is not the caller's.
    EXPECT_EQ(Schema_GetInt32(Schema_GetComponentDataFields(add.data.schema_data), 1), 4);
    const Worker_ComponentUpdateOp& updated = h.Op(1).op.component_update;
    EXPECT_EQ(updated.entity_id, 7);
    EXPECT_EQ(Schema_GetInt32(Schema_GetComponentUpdateFields(updated.update.schema_update), 1), 5);
    EXPECT_EQ(h.Op(2).op.remove_component.entity_id, 7);
    EXPECT_EQ(h.Op(2).op.remove_component.component_id, kPlain);
    // An echo is shown once.
    EXPECT_EQ(h.TakeTypes(), std::vector<int>{});
  }
}

// With dynamic components off, add and remove become error log ops and not failures of the
// connection.
TEST(SendApi, DynamicComponentsOffRefusesAddAndRemove) {
  Harness h(/*dynamic_components=*/false);
  Worker_ComponentData data{nullptr, kPlain, Data(1), nullptr};
  EXPECT_EQ(Worker_Connection_SendAddComponent(h.c(), 7, &data, nullptr), -1);
  // The refused add still takes over the caller's schema object.
  EXPECT_EQ(data.schema_data, nullptr);
  Worker_Connection_SendRemoveComponent(h.c(), 7, kPlain, nullptr);
  // One error log op for each refused call, in call order.
  ASSERT_EQ(h.TakeTypes(), (std::vector<int>{WORKER_OP_TYPE_LOG_MESSAGE, WORKER_OP_TYPE_LOG_MESSAGE}));
  EXPECT_EQ(h.Op(0).op.log_message.level, WORKER_LOG_LEVEL_ERROR);
  EXPECT_STREQ(h.Op(0).op.log_message.message,
               "SendAddComponent called but the dynamic components feature is not enabled in the "
               "connection parameters.");
  EXPECT_EQ(h.Op(1).op.log_message.level, WORKER_LOG_LEVEL_ERROR);
  EXPECT_STREQ(h.Op(1).op.log_message.message,
               "SendRemoveComponent called but the dynamic components feature is not enabled in "
               "the connection parameters.");
  // Unlike an unknown component, a refused add or remove leaves the connection up, counts no rate
  // and sends nothing.
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(h.c()), WORKER_CONNECTION_STATUS_CODE_SUCCESS);
  EXPECT_EQ(h.Metric("connection_add_component_send_rate"), 0);
  EXPECT_EQ(h.Metric("connection_remove_component_send_rate"), 0);
  EXPECT_TRUE(h.wire->Sent().empty());
}

TEST(SendApi, AComponentWithoutVtableEndsTheConnection) {
  struct Case {
    const char* name;
    // Returns int64 so that the command request, which returns an id, and the calls that return an
    // int8 fit one case type.
    std::function<std::int64_t(Worker_Connection*)> send;
    const char* reason;
  };
  const Case cases[] = {
      {"add",
       [](Worker_Connection* c) -> std::int64_t {
         Worker_ComponentData data{nullptr, kUnknown, Data(1), nullptr};
         // An add that fails still takes the schema object, as the check after it shows.
         const std::int8_t result = Worker_Connection_SendAddComponent(c, 7, &data, nullptr);
         EXPECT_EQ(data.schema_data, nullptr);
         return result;
       },
       "failed to add component: component with ID 77 was not registered and no default vtable "
       "was found."},
      {"update",
       [](Worker_Connection* c) -> std::int64_t {
         Worker_ComponentUpdate update{nullptr, kUnknown, Schema_CreateComponentUpdate(), nullptr};
         const std::int8_t result = Worker_Connection_SendComponentUpdate(c, 7, &update, nullptr);
         EXPECT_EQ(update.schema_update, nullptr);
         return result;
       },
       "failed to send component update: component with ID 77 was not registered and no default "
       "vtable was found."},
      {"command response",
       [](Worker_Connection* c) -> std::int64_t {
         Worker_CommandResponse response{nullptr, kUnknown, 1, Schema_CreateCommandResponse(), nullptr};
         const std::int8_t result = Worker_Connection_SendCommandResponse(c, 3, &response);
         EXPECT_EQ(response.schema_response, nullptr);
         return result;
       },
       "failed to send command response: component with ID 77 was not registered and no default "
       "vtable was found."},
      {"command request",
       [](Worker_Connection* c) -> std::int64_t {
         // No schema object is needed: the missing vtable is found first.
         Worker_CommandRequest request{nullptr, kUnknown, 1, nullptr, nullptr};
         return Worker_Connection_SendCommandRequest(c, 7, &request, nullptr, nullptr);
       },
       "failed to send command request: component with ID 77 was not registered and no default "
       "vtable was found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Each case fails with -1 and ends its own harness's connection with code 3 and the case's
    // reason.
    EXPECT_EQ(c.send(h.c()), -1);
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(h.c()), 3);
    EXPECT_EQ(std::string(Worker_Connection_GetConnectionStatusDetailString(h.c())),
              std::string("Disconnected: ") + c.reason);
    EXPECT_TRUE(h.wire->Sent().empty());
    // The unknown id is reported once, as for a received component.
    const std::vector<int> types = h.TakeTypes();
    ASSERT_GE(types.size(), 1u);
    EXPECT_STREQ(h.Op(0).op.log_message.message,
                 "Encountered unknown component ID 77. This will be reported once only for each "
                 "component ID.");
  }
}

TEST(SendApi, CommandRequestsGoToTheRuntimeOrAreAnsweredLocally) {
  Harness h;
  // kPlain's command 2. The same request struct is refilled with a new schema object before each
  // send, because each send takes the previous one.
  Worker_CommandRequest request{nullptr, kPlain, 2, Schema_CreateCommandRequest(), nullptr};
  const std::uint32_t timeout = 300;
  // Not authoritative, so the request goes to the runtime as request 0 with a 300 ms deadline.
  EXPECT_EQ(Worker_Connection_SendCommandRequest(h.c(), 7, &request, &timeout, nullptr), 0);
  EXPECT_EQ(request.schema_request, nullptr);
  // Allowed but not authoritative: to the runtime.
  const Worker_SendCommandOptions allow{1};
  request.schema_request = Schema_CreateCommandRequest();
  // Still sent with id 1, because authority is missing. The short-circuit rate stays at 0.
  EXPECT_EQ(Worker_Connection_SendCommandRequest(h.c(), 7, &request, nullptr, &allow), 1);
  EXPECT_EQ(h.Metric("connection_command_request_short_circuit_rate"), 0);

  h.SetAuthority(7, kPlain, AuthorityState::kAuthoritative);
  request.schema_request = Schema_CreateCommandRequest();
  const Worker_SendCommandOptions disallow{0};
  // Authoritative but disallowed, so the request goes out as id 2.
  EXPECT_EQ(Worker_Connection_SendCommandRequest(h.c(), 7, &request, nullptr, &disallow), 2);
  request.schema_request = Schema_CreateCommandRequest();
  // Both allowed and authoritative, so the request stays local. Its id is at least 2^32, which
  // sets it apart from the runtime ids 0, 1 and 2 given so far.
  const std::int64_t local = Worker_Connection_SendCommandRequest(h.c(), 7, &request, nullptr, &allow);
  EXPECT_GE(local, std::int64_t{1} << 32);
  EXPECT_EQ(h.Metric("connection_command_request_short_circuit_rate"), 1);
  // All four calls count as sent, the local one too, while only one counts as a short-circuit.
  EXPECT_EQ(h.Metric("connection_command_request_send_rate"), 4);

  const std::vector<std::string> sent = h.SentHex(3);
  ASSERT_EQ(sent.size(), 3u);
  // The first carries the caller's timeout, the others the default.
  EXPECT_NE(sent[0].find("1a 03 08 ac 02"), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find("1a 03 08 88 27"), std::string::npos) << sent[1];
  // Only the local request becomes an op. The three sent ones are the runtime's to answer.
  ASSERT_EQ(h.TakeTypes(), std::vector<int>{WORKER_OP_TYPE_COMMAND_REQUEST});
  EXPECT_EQ(h.Op(0).op.command_request.request_id, local);
}

// A runtime begin_command for kPlain's command 1, with a decodable payload.
std::string BeginCommand(std::uint32_t request_id) {
  // The payload nests kPlain's command 1 with field 1 set to 5, so the request decodes through
  // kPlain's plain vtable.
  const WireBytes payload = WireBytes().Message(kPlain, WireBytes().Message(1, WireBytes().Varint(1, 5)));
  // The request names entity 7 and kPlain, with the payload as bytes.
  const WireBytes request = WireBytes().Message(
      1, WireBytes().Message(1, WireBytes().Varint(1, 7).Varint(2, kPlain)).Bytes(2, payload.str()));
  // The outer field 14 wraps the request id given by the caller, so two calls with 9 and 10 make
  // two distinct incoming commands.
  return WireBytes()
      .Message(14, WireBytes().Varint(1, request_id).Message(2, request).Message(3, WireBytes().Varint(1, 1000)))
      .str();
}

TEST(SendApi, CommandAnswersGoToTheRuntimeOrStayLocal) {
  Harness h;
  // Two incoming commands with runtime ids 9 and 10.
  h.wire->Deliver(BeginCommand(9));
  h.wire->Deliver(BeginCommand(10));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls for up to 30 seconds until both are decoded into ops, so the first TakeTypes sees both.
  while (h.connection->pipeline().PendingOpCount() < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(h.TakeTypes(), (std::vector<int>{WORKER_OP_TYPE_COMMAND_REQUEST, WORKER_OP_TYPE_COMMAND_REQUEST}));
  Worker_CommandResponse response{nullptr, kPlain, 1, Schema_CreateCommandResponse(), nullptr};
  Schema_AddInt32(Schema_GetCommandResponseObject(response.schema_response), 1, 6);
  // Answers the runtime's request 9. The schema object is taken and sent back as end_command with
  // the encoded payload.
  EXPECT_EQ(Worker_Connection_SendCommandResponse(h.c(), 9, &response), 0);
  EXPECT_EQ(response.schema_response, nullptr);
  // A failure for 10 goes back as an application error message, with no payload.
  Worker_Connection_SendCommandFailure(h.c(), 10, "refused");
  const std::vector<std::string> sent = h.SentHex(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(DecodeWithPeers(sent), R"(end_command { request_id: 9 response { entity_command_response { payload: "\262\003\004\022\002\010\006" } } }
10 { 1: 9 2 { 1 { 1 { 54 { 2 { 1: 6 } } } } } }
end_command { request_id: 10 application_error_message: "refused" }
10 { 1: 10 3: "refused" }
)");

  // Short-circuited requests are answered in the local-echo op list.
  h.SetAuthority(7, kPlain, AuthorityState::kAuthoritative);
  const Worker_SendCommandOptions allow{1};
  Worker_CommandRequest request{nullptr, kPlain, 1, Schema_CreateCommandRequest(), nullptr};
  const std::int64_t first = Worker_Connection_SendCommandRequest(h.c(), 7, &request, nullptr, &allow);
  request.schema_request = Schema_CreateCommandRequest();
  const std::int64_t second = Worker_Connection_SendCommandRequest(h.c(), 7, &request, nullptr, &allow);
  response.schema_response = Schema_CreateCommandResponse();
  // The local id makes the response and the failure become ops rather than wire messages.
  EXPECT_EQ(Worker_Connection_SendCommandResponse(h.c(), first, &response), 0);
  Worker_Connection_SendCommandFailure(h.c(), second, "busy");
  // Two responses and two failures were counted in all, each pair split into one to the runtime
  // and one local.
  EXPECT_EQ(h.Metric("connection_command_response_send_rate"), 2);
  EXPECT_EQ(h.Metric("connection_command_response_short_circuit_rate"), 1);
  EXPECT_EQ(h.Metric("connection_command_failure_send_rate"), 2);
  EXPECT_EQ(h.Metric("connection_command_failure_short_circuit_rate"), 1);
  // The two local requests come first, then their two answers in call order.
  ASSERT_EQ(h.TakeTypes(), (std::vector<int>{WORKER_OP_TYPE_COMMAND_REQUEST, WORKER_OP_TYPE_COMMAND_REQUEST,
                                             WORKER_OP_TYPE_COMMAND_RESPONSE, WORKER_OP_TYPE_COMMAND_RESPONSE}));
  EXPECT_EQ(h.Op(2).op.command_response.request_id, first);
  EXPECT_EQ(h.Op(2).op.command_response.status_code, WORKER_STATUS_CODE_SUCCESS);
  EXPECT_EQ(h.Op(3).op.command_response.request_id, second);
  // A local failure arrives as an application-error response, carrying the caller's text.
  EXPECT_EQ(h.Op(3).op.command_response.status_code, WORKER_STATUS_CODE_APPLICATION_ERROR);
  EXPECT_STREQ(h.Op(3).op.command_response.message, "busy");
}

TEST(SendApi, AResponseIsTakenOverAndItsHandleCopied) {
  Harness h;
  h.SetAuthority(7, kComponent, AuthorityState::kAuthoritative);
  const Worker_SendCommandOptions allow{1};
  Worker_CommandRequest request{nullptr, kComponent, 1, Schema_CreateCommandRequest(), nullptr};
  // A short-circuited request, so the response below is answered locally and its handle must be
  // copied for the op.
  const std::int64_t id = Worker_Connection_SendCommandRequest(h.c(), 7, &request, nullptr, &allow);
  int* handle = h.fake.NewHandle(4);
  Worker_CommandResponse response{nullptr, kComponent, 1, Schema_CreateCommandResponse(), handle};
  EXPECT_EQ(Worker_Connection_SendCommandResponse(h.c(), id, &response), 0);
  EXPECT_EQ(response.schema_response, nullptr);
  // The schema object is taken, but the handle stays the caller's.
  EXPECT_EQ(response.user_handle, handle);
  ASSERT_EQ(h.TakeTypes().size(), 2u);
  // The op has the connection's copy of the handle, not the caller's pointer.
  EXPECT_NE(h.Op(1).op.command_response.response.user_handle, handle);  // the connection's copy
  // Destroying the list frees the copy through the fake while the connection is still alive. Stop
  // then makes the fake's record final.
  h.lists.clear();
  h.Stop();
  EXPECT_EQ(h.fake.Count("copy", "response"), 1u);
  EXPECT_EQ(h.fake.Count("free", "response"), 1u);
  EXPECT_EQ(h.fake.live_handles, 1);
  delete handle;
}

TEST(SendApi, EachCallCountsItsRateOnce) {
  Harness h;
  // Loss-imminent, so the acknowledgement case below is actually sent and counted.
  h.SetAuthority(7, kPlain, AuthorityState::kLossImminent);
  const Worker_ComponentInterestEntry interest{kPlain, 1};
  const Worker_LogMessageRecord log{2, "l", "m", nullptr};
  Worker_EntityQueryRecord query{};
  query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_COMPONENT;
  query.result_type = WORKER_RESULT_TYPE_COUNT;
  // Zero metrics: no load, no gauges and no histograms. It is still sent as one message.
  const Worker_Metrics metrics{};
  struct Case {
    const char* metric;
    std::function<void(Worker_Connection*)> send;
  };
  const Case cases[] = {
      {"connection_add_component_send_rate",
       [](Worker_Connection* c) {
         Worker_ComponentData data{nullptr, kPlain, Data(1), nullptr};
         Worker_Connection_SendAddComponent(c, 7, &data, nullptr);
       }},
      {"connection_component_update_send_rate",
       [](Worker_Connection* c) {
         Worker_ComponentUpdate update{nullptr, kPlain, Schema_CreateComponentUpdate(), nullptr};
         Worker_Connection_SendComponentUpdate(c, 7, &update, nullptr);
       }},
      {"connection_remove_component_send_rate",
       [](Worker_Connection* c) { Worker_Connection_SendRemoveComponent(c, 7, kPlain, nullptr); }},
      {"connection_component_interest_send_rate",
       [&](Worker_Connection* c) { Worker_Connection_SendComponentInterest(c, 7, &interest, 1); }},
      {"connection_authority_loss_imminent_acknowledgement_send_rate",
       [](Worker_Connection* c) {
         Worker_Connection_SendAuthorityLossImminentAcknowledgement(c, 7, kPlain);
       }},
      {"connection_command_request_send_rate",
       [](Worker_Connection* c) {
         Worker_CommandRequest request{nullptr, kPlain, 1, Schema_CreateCommandRequest(), nullptr};
         Worker_Connection_SendCommandRequest(c, 7, &request, nullptr, nullptr);
       }},
      {"connection_command_response_send_rate",
       [](Worker_Connection* c) {
         // An unknown id: counted, then dropped with a warning.
         Worker_CommandResponse response{nullptr, kPlain, 1, Schema_CreateCommandResponse(), nullptr};
         // An unknown id: the response is counted, then dropped with a warning.
         Worker_Connection_SendCommandResponse(c, 12345, &response);
       }},
      {"connection_command_failure_send_rate",
       [](Worker_Connection* c) { Worker_Connection_SendCommandFailure(c, 12345, "no"); }},
      {"connection_reserve_entity_ids_request_send_rate",
       [](Worker_Connection* c) { Worker_Connection_SendReserveEntityIdsRequest(c, 1, nullptr); }},
      {"connection_create_entity_request_send_rate",
       [](Worker_Connection* c) {
         // An empty create is still one request, counted and sent.
         Worker_Connection_SendCreateEntityRequest(c, 0, nullptr, nullptr, nullptr);
       }},
      {"connection_delete_entity_request_send_rate",
       [](Worker_Connection* c) { Worker_Connection_SendDeleteEntityRequest(c, 7, nullptr); }},
      {"connection_entity_query_request_send_rate",
       [&](Worker_Connection* c) { Worker_Connection_SendEntityQueryRequest(c, &query, nullptr); }},
      {"connection_log_message_send_rate",
       [&](Worker_Connection* c) { Worker_Connection_SendLogMessage(c, &log); }},
      {nullptr, [&](Worker_Connection* c) { Worker_Connection_SendMetrics(c, &metrics); }},
  };
  for (const Case& c : cases) {
    // One harness for all cases, so each case's effect is measured as the change from the values
    // just before it.
    SCOPED_TRACE(c.metric != nullptr ? c.metric : "metrics");
    std::vector<double> before;
    // Takes the value of every rate before the call. The metrics case records 0 and is skipped
    // below.
    for (const Case& other : cases) before.push_back(other.metric ? h.Metric(other.metric) : 0);
    c.send(h.c());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      if (cases[i].metric == nullptr) continue;
      // Only the case's own rate rises, by exactly 1. Every other rate must stay where it was.
      EXPECT_EQ(h.Metric(cases[i].metric) - before[i], &cases[i] == &c ? 1 : 0) << cases[i].metric;
    }
  }
  // Fourteen calls, less the two answers to unknown ids, give 12 messages.
  EXPECT_EQ(h.wire->WaitForSent(12).size(), 12u);  // the answers to unknown ids send nothing
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(h.c()), WORKER_CONNECTION_STATUS_CODE_SUCCESS);
}

TEST(SendApiThreads, ConcurrentSendersWhileTheSendThreadRuns) {
  Harness h;
  // 4 threads of 200 iterations, each iteration sending one update and one command request: 1600
  // messages in all.
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  const Worker_SendUpdateOptions no_echo{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value and used as the entity id, so each thread sends on its own entity.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Worker_ComponentUpdate update{nullptr, kPlain, Schema_CreateComponentUpdate(), nullptr};
        Schema_AddInt32(Schema_GetComponentUpdateFields(update.schema_update), 1, i);
        EXPECT_EQ(Worker_Connection_SendComponentUpdate(h.c(), t, &update, &no_echo), 0);
        Worker_CommandRequest request{nullptr, kPlain, 1, Schema_CreateCommandRequest(), nullptr};
        // Request ids come from the same counter across all threads and must all be distinct.
        EXPECT_GE(Worker_Connection_SendCommandRequest(h.c(), t, &request, nullptr, nullptr), 0);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Waits for every message. The two rates below must come out as 800 each, with none lost to the
  // races.
  EXPECT_EQ(h.wire->WaitForSent(2 * kThreads * kEach).size(), std::size_t{2 * kThreads * kEach});
  EXPECT_EQ(h.Metric("connection_component_update_send_rate"), kThreads * kEach);
  EXPECT_EQ(h.Metric("connection_command_request_send_rate"), kThreads * kEach);
  // Every request id was given once: begin_command {request_id, ...}.
  std::set<std::uint64_t> ids;
  for (const auto& sent : h.wire->Sent()) {
    std::size_t at = 0;
    // 0x4a is the key of the begin_command that carries command requests. Updates start with
    // another key and are skipped.
    if (ReadVarint(sent.bytes, at) != 0x4a) continue;
    // Skips the length of the embedded message, which leaves `at` on its first field.
    ReadVarint(sent.bytes, at);  // the length
    // 0x08 is field 1 as a varint, the request id, read next.
    EXPECT_EQ(ReadVarint(sent.bytes, at), 0x08u);
    ids.insert(ReadVarint(sent.bytes, at));
  }
  // 800 distinct ids, the largest being 799. Since ids are unsigned, this means every value from 0
  // to 799 was given exactly once.
  EXPECT_EQ(ids.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*ids.rbegin(), std::uint64_t{kThreads * kEach - 1});
}

}  // namespace
