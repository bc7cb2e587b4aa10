// The start and the end of a worker's day against the test runtime: a worker
// logs in through the day's receptionist (python3-grpcio), connects over each
// modular connection type, gets its configuration and the runtime's first
// batch as ops, and shuts down gracefully; and the ways a day ends badly.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "login/login_test_util.h"
#include "support/counting_allocator.h"
#include "support/lossy_udp_relay.h"
#include "support/test_runtime.h"
#include "worker_sdk/worker.h"

namespace {

using test_runtime::Mode;
using test_runtime::RuntimeOptions;
using test_runtime::TestRuntime;

constexpr auto kBound = std::chrono::seconds(30);

// What a worker saw: its ops as lines, in order.
struct Ops {
  std::vector<std::string> lines;
  int disconnects = 0;

  void Take(Worker_OpList* list) {
    for (std::uint32_t i = 0; i < list->op_count; ++i) {
      const Worker_Op& op = list->ops[i];
      switch (op.op_type) {
        case WORKER_OP_TYPE_DISCONNECT:
          ++disconnects;
          lines.push_back("Disconnect " + std::to_string(op.op.disconnect.connection_status_code) +
                          " " + op.op.disconnect.reason);
          break;
        case WORKER_OP_TYPE_FLAG_UPDATE:
          lines.push_back(std::string("FlagUpdate ") + op.op.flag_update.name + "=" +
                          (op.op.flag_update.value ? op.op.flag_update.value : "<deleted>"));
          break;
        case WORKER_OP_TYPE_CRITICAL_SECTION:
          lines.push_back("CriticalSection " +
                          std::to_string(op.op.critical_section.in_critical_section));
          break;
        case WORKER_OP_TYPE_ADD_ENTITY:
          lines.push_back("AddEntity " + std::to_string(op.op.add_entity.entity_id));
          break;
        case WORKER_OP_TYPE_REMOVE_ENTITY:
          lines.push_back("RemoveEntity " + std::to_string(op.op.remove_entity.entity_id));
          break;
        case WORKER_OP_TYPE_LOG_MESSAGE:
          lines.push_back("LogMessage " + std::to_string(op.op.log_message.level) + " " +
                          op.op.log_message.message);
          break;
        default:
          break;  // metrics, and the ops of later steps of the day
      }
    }
    Worker_OpList_Destroy(list);
  }

  // Takes op lists until `done` holds for the lines, within the bound.
  bool TakeUntil(Worker_Connection* connection,
                 const std::function<bool(const std::vector<std::string>&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!done(lines)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Take(Worker_Connection_GetOpList(connection, 50));
    }
    return true;
  }
  bool TakeUntilLine(Worker_Connection* connection, const std::string& line) {
    return TakeUntil(connection, [&](const std::vector<std::string>& seen) {
      return std::find(seen.begin(), seen.end(), line) != seen.end();
    });
  }
  bool TakeUntilDisconnect(Worker_Connection* connection) {
    return TakeUntil(connection, [&](const std::vector<std::string>&) { return disconnects != 0; });
  }
  // The lines without log messages and the disconnect.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    for (const std::string& line : lines) {
      if (line.rfind("LogMessage ", 0) != 0 && line.rfind("Disconnect ", 0) != 0) {
        events.push_back(line);
      }
    }
    return events;
  }
};

bool HasLine(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          (name + "-" + std::to_string(getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
      .string();
}

// How a case connects.
struct Link {
  const char* name;
  std::uint8_t connection_type;  // 2 legacy KCP, 3 modular KCP, 4 modular TCP
  bool secure;
  bool compression_and_fec = false;
};

// Connection parameters for the link; the records it points to live in it.
struct Parameters {
  explicit Parameters(const Link& link) {
    parameters = Worker_DefaultConnectionParameters();
    parameters.worker_type = "day";
    parameters.network.connection_type = link.connection_type;
    parameters.network.connection_timeout_millis = 20000;
    // The runtime's record is compared whole: no built-in metrics report
    // comes into it, however slow the machine.
    parameters.built_in_metrics_report_period_millis = 0;
    parameters.network.modular_tcp.security_type = link.secure ? 1 : 0;
    parameters.network.modular_tcp.downstream_flush_delay_millis = 0;
    parameters.network.modular_tcp.upstream_flush_delay_millis = 0;
    parameters.network.modular_kcp.security_type = link.secure ? 1 : 0;
    if (link.compression_and_fec) {
      Worker_ModularKcpParameters& kcp = parameters.network.modular_kcp;
      kcp.downstream_compression = &compression;
      kcp.upstream_compression = &compression;
      kcp.downstream_erasure_codec = &erasure_codec;
      kcp.upstream_erasure_codec = &erasure_codec;
    }
  }
  // A heartbeat both ways that notices a dead peer within seconds.
  void ShortHeartbeat() {
    parameters.network.modular_kcp.downstream_heartbeat = &heartbeat;
    parameters.network.modular_kcp.upstream_heartbeat = &heartbeat;
    parameters.network.modular_tcp.downstream_heartbeat = &heartbeat;
    parameters.network.modular_tcp.upstream_heartbeat = &heartbeat;
  }

  Worker_ConnectionParameters parameters;
  Worker_CompressionParameters compression{};
  Worker_ErasureCodecParameters erasure_codec{4, 2, 8};
  Worker_HeartbeatParameters heartbeat{500, 3000};
};

const Link kLinks[] = {
    {"ModularTcp plain", 4, false},
    {"ModularTcp TLS", 4, true},
    {"ModularKcp insecure", 3, false},
    {"ModularKcp DTLS, compression and FEC", 3, true, true},
};

Worker_Connection* Take(Worker_ConnectionFuture* future) {
  Worker_Connection* connection = Worker_ConnectionFuture_Get(future, nullptr);
  Worker_ConnectionFuture_Destroy(future);
  return connection;
}

// An in-process runtime and the day's login services naming it.
class DayConnect : public ::testing::Test {
 protected:
  void StartRuntime(const RuntimeOptions& options = {}) {
    std::string error;
    runtime_ = TestRuntime::Start(options, error);
    ASSERT_TRUE(runtime_) << error;
    std::ofstream(details_path_) << runtime_->DetailsJson() << "\n";
  }
  void StartLogin() {
    login_.emplace(login_test::ReadScript("day_login_server.py"),
                   TestSourceDir() + "/login " + details_path_);
    ASSERT_TRUE(login_->ok()) << "the python3-grpcio login services did not start";
  }
  void TearDown() override {
    if (connection_ != nullptr) Worker_Connection_Destroy(connection_);
    login_.reset();
    runtime_.reset();
    std::filesystem::remove(details_path_);
  }

  // Logs in through the receptionist as `worker_type` and connects.
  Worker_Connection* ConnectThroughReceptionist(Parameters& parameters,
                                                const char* worker_type = "day") {
    parameters.parameters.worker_type = worker_type;
    return Take(Worker_ConnectAsync("127.0.0.1", login_->port(), test_runtime::kWorkerId,
                                    &parameters.parameters));
  }
  Worker_Connection* ConnectDirect(Parameters& parameters, std::uint16_t port,
                                   const std::string& token, std::string certificate = {}) {
    if (certificate.empty() && runtime_) certificate = runtime_->certificate();
    return Take(Worker_Test_ConnectDirectAsync(
        "127.0.0.1", port, token.c_str(), reinterpret_cast<const std::uint8_t*>(certificate.data()),
        certificate.size(), &parameters.parameters));
  }

  // The worker's first ops and the runtime's record of its start (of an
  // in-process runtime).
  // `ends_early`: the runtime ends the day once the worker answered its ping,
  // which may be before the status is read.
  void ExpectTheDayBegins(Worker_Connection* connection, Ops& ops, bool ends_early = false) {
    ASSERT_NE(connection, nullptr);
    if (!ends_early) {
      ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection),
                WORKER_CONNECTION_STATUS_CODE_SUCCESS)
          << Worker_Connection_GetConnectionStatusDetailString(connection);
    }
    EXPECT_STREQ(Worker_Connection_GetWorkerId(connection), test_runtime::kWorkerId);
    const Worker_WorkerAttributes* attributes = Worker_Connection_GetWorkerAttributes(connection);
    // The runtime's attributes, then, over the modular stack, the worker's
    // own; the legacy configuration adds none.
    const bool modular = recorded_link_ == "modular";
    ASSERT_EQ(attributes->attribute_count, modular ? 3u : 2u);
    EXPECT_STREQ(attributes->attributes[0], "day");
    EXPECT_STREQ(attributes->attributes[1], "worker");
    if (modular) {
      EXPECT_EQ(attributes->attributes[2], "workerId:" + std::string(test_runtime::kWorkerId));
    }
    ASSERT_TRUE(ops.TakeUntilLine(connection, "CriticalSection 0")) << ::testing::PrintToString(ops.lines);
    std::vector<std::string> events = ops.Events();
    // Flags come in the order of the runtime's map: compare them as a set.
    ASSERT_GE(events.size(), 2u);
    std::sort(events.begin(), events.begin() + 2);
    EXPECT_EQ(events, (std::vector<std::string>{"FlagUpdate a=1", "FlagUpdate b=2",
                                                "CriticalSection 1", "AddEntity 1",
                                                "CriticalSection 0"}));
    if (!runtime_) return;
    // The pipeline answered the runtime's ping.
    const auto record = runtime_->WaitForRecord([](const std::vector<std::string>& lines) {
      return HasLine(lines, R"({"pong":)");
    });
    ASSERT_GE(record.size(), 2u);
    EXPECT_EQ(record[0], "connected " + recorded_link_);
    EXPECT_EQ(record[1], R"({"pong":{"timestamp":1}})");
  }

  // Destroys the connection; the runtime records the graceful shutdown.
  void ExpectGracefulShutdown(Worker_Connection*& connection) {
    Worker_Connection_Destroy(std::exchange(connection, nullptr));
    const std::string disconnected = "disconnected " + recorded_link_;
    const auto record = runtime_->WaitForRecord([&](const std::vector<std::string>& lines) {
      return HasLine(lines, disconnected);
    });
    ASSERT_TRUE(HasLine(record, disconnected));
    if (recorded_link_ == "modular") {
      EXPECT_EQ(record.back(),
                "disconnected modular REMOTE_SHUTDOWN: the client shutdown with message: "
                "LOCAL_SHUTDOWN: connection shut down locally");
    } else {
      // A legacy link ends with the orderly end of its stream.
      EXPECT_EQ(record.back().rfind(disconnected + " ", 0), 0u) << record.back();
    }
  }

  // How the runtime's record names the link of the case ("modular", or
  // "legacy " and the link).
  std::string recorded_link_ = "modular";

  const std::string details_path_ = TempPath("day-runtime");
  std::unique_ptr<TestRuntime> runtime_;
  std::optional<PythonServer> login_;
  Worker_Connection* connection_ = nullptr;
};

TEST_F(DayConnect, EachModularTypeThroughTheReceptionist) {
  StartRuntime();
  StartLogin();
  for (const Link& link : kLinks) {
    SCOPED_TRACE(link.name);
    Parameters parameters(link);
    Ops ops;
    connection_ = ConnectThroughReceptionist(parameters);
    ExpectTheDayBegins(connection_, ops);
    const std::size_t before = runtime_->Record().size();
    ExpectGracefulShutdown(connection_);
    // Nothing but the shutdown after the pong.
    const auto record = runtime_->Record();
    EXPECT_EQ(record.size(), before + 1) << ::testing::PrintToString(record);
    EXPECT_EQ(ops.disconnects, 0);
    // The next case starts with an empty record.
    runtime_.reset();
    StartRuntime();
  }
  const std::vector<std::string> calls = login_test::PrintedLines(*login_);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "call ReceptionistService/Login day modular"),
            static_cast<long>(std::size(kLinks)));
}

TEST_F(DayConnect, ModularKcpThroughALossyRelay) {
  std::uint64_t seed = 51;
  for (const Link& link : {kLinks[2], kLinks[3]}) {
    SCOPED_TRACE(link.name);
    StartRuntime();
    // 5% of the datagrams each way lost, 5% doubled and 5% reordered.
    LossyUdpRelay relay(runtime_->ports().modular, seed++, DatagramPipe::Faults{0.05, 0.05, 0.05});
    ASSERT_NE(relay.port(), 0);
    Parameters parameters(link);
    Ops ops;
    connection_ = ConnectDirect(parameters, relay.port(), runtime_->token());
    ExpectTheDayBegins(connection_, ops);
    ExpectGracefulShutdown(connection_);
    EXPECT_GT(relay.received(), 0u);
    runtime_.reset();
  }
}

TEST_F(DayConnect, LegacyKcpThroughALossyRelay) {
  StartRuntime();
  recorded_link_ = "legacy kcp-insecure";
  // 5% of the datagrams each way lost, 5% doubled and 5% reordered.
  LossyUdpRelay relay(runtime_->ports().legacy_kcp_insecure, 52,
                      DatagramPipe::Faults{0.05, 0.05, 0.05});
  ASSERT_NE(relay.port(), 0);
  Parameters parameters(Link{"legacy KCP insecure", 2, false});
  parameters.parameters.network.kcp.security_type = 0;
  Ops ops;
  connection_ = ConnectDirect(parameters, relay.port(), runtime_->token());
  ExpectTheDayBegins(connection_, ops);
  ExpectGracefulShutdown(connection_);
  EXPECT_GT(relay.received(), 0u);
}

// The test runtime in a process of its own, to be killed.
class RuntimeProcess {
 public:
  RuntimeProcess(const std::string& details_path, const char* heartbeat_interval_ms,
                 const char* heartbeat_timeout_ms) {
    const std::string program = std::string(std::getenv("WORKER_BINARY_DIR")) + "/tests/test_runtime";
    pid_ = fork();
    if (pid_ == 0) {
      std::freopen("/dev/null", "w", stdout);
      execl(program.c_str(), program.c_str(), details_path.c_str(), "--heartbeat",
            heartbeat_interval_ms, heartbeat_timeout_ms, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~RuntimeProcess() { Kill(); }
  RuntimeProcess(const RuntimeProcess&) = delete;
  RuntimeProcess& operator=(const RuntimeProcess&) = delete;

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The one JSON number of `key` in the details line.
std::uint16_t DetailsPort(const std::string& details, const std::string& key) {
  const std::size_t at = details.find("\"" + key + "\":");
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::stoul(details.substr(at + key.size() + 3)));
}
// The JSON string of `key`, unescaped (the details escape only quotes,
// backslashes and control characters).
std::string DetailsText(const std::string& details, const std::string& key) {
  const std::size_t at = details.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  std::string text;
  for (std::size_t i = at + key.size() + 4; i < details.size() && details[i] != '"'; ++i) {
    if (details[i] != '\\' || i + 1 == details.size()) {
      text += details[i];
    } else if (details[++i] == 'n') {
      text += '\n';
    } else if (details[i] == 'u') {
      text += static_cast<char>(std::stoi(details.substr(i + 1, 4), nullptr, 16));
      i += 4;
    } else {
      text += details[i];
    }
  }
  return text;
}

// Ends the day and checks how: the status, the detail's start and a text in
// it, and exactly one Disconnect op, the last.
void ExpectEnd(Worker_Connection* connection, Ops& ops, std::vector<std::uint8_t> codes,
               const std::string& detail_start, const std::string& detail_part) {
  ASSERT_TRUE(ops.TakeUntilDisconnect(connection)) << ::testing::PrintToString(ops.lines);
  ops.Take(Worker_Connection_GetOpList(connection, 100));
  EXPECT_EQ(ops.disconnects, 1) << ::testing::PrintToString(ops.lines);
  EXPECT_EQ(ops.lines.back().rfind("Disconnect ", 0), 0u) << ops.lines.back();
  const std::uint8_t code = Worker_Connection_GetConnectionStatusCode(connection);
  EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end())
      << int(code) << " " << Worker_Connection_GetConnectionStatusDetailString(connection);
  const std::string detail = Worker_Connection_GetConnectionStatusDetailString(connection);
  EXPECT_EQ(detail.rfind(detail_start, 0), 0u) << detail;
  EXPECT_NE(detail.find(detail_part), std::string::npos) << detail;
  EXPECT_EQ(ops.lines.back(), "Disconnect " + std::to_string(code) + " " + detail);
}

// One link of each stack kind: destroying a connection whose connect was
// refused waits out the modular stack's shutdown wait (5 s).
TEST_F(DayConnect, AnUnknownSessionTokenIsRejected) {
  StartRuntime();
  StartLogin();
  for (const Link& link : {kLinks[1], kLinks[2]}) {
    SCOPED_TRACE(link.name);
    Parameters parameters(link);
    Ops ops;
    Worker_Connection* connection = ConnectThroughReceptionist(parameters, "unknown-token");
    ASSERT_NE(connection, nullptr);
    ExpectEnd(connection, ops, {WORKER_CONNECTION_STATUS_CODE_REJECTED}, "Connection failed: ",
              "unknown session token");
    Worker_Connection_Destroy(connection);
  }
  // The runtime saw no worker.
  EXPECT_EQ(runtime_->Record(), std::vector<std::string>{});
}

TEST_F(DayConnect, TheRuntimeEndingTheDayIsReported) {
  struct Case {
    const char* name;
    Mode mode;
    std::uint8_t code;
    std::string detail_start;
    std::string detail_part;
  } cases[] = {
      {"closed by the runtime", Mode::kClose, WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN,
       "Disconnected: ", test_runtime::kCloseText},
      {"a message cut short", Mode::kTruncate, WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR,
       "Disconnected: ", ""},
  };
  for (const Case& c : cases) {
    for (const Link& link : {kLinks[1], kLinks[3]}) {
      SCOPED_TRACE(std::string(c.name) + ", " + link.name);
      RuntimeOptions options;
      options.mode = c.mode;
      StartRuntime(options);
      Parameters parameters(link);
      Ops ops;
      connection_ = ConnectDirect(parameters, runtime_->ports().modular, runtime_->token());
      ExpectTheDayBegins(connection_, ops, true);
      ExpectEnd(connection_, ops, {c.code}, c.detail_start, c.detail_part);
      Worker_Connection_Destroy(std::exchange(connection_, nullptr));
      runtime_.reset();
    }
  }
}

// Over TCP the killed process's socket is closed or reset, which the stack
// takes for the peer's close (REMOTE_SHUTDOWN, so 12, "connection closed by
// remote peer" or "Connection reset by peer"); over datagrams the heartbeat
// runs out.
TEST_F(DayConnect, AKilledRuntimeEndsTheDay) {
  struct Case {
    Link link;
    std::vector<std::uint8_t> codes;
    const char* detail_part;
  } cases[] = {
      {kLinks[1], {WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN}, "peer"},
      {kLinks[3],
       {WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR, WORKER_CONNECTION_STATUS_CODE_TIMEOUT},
       ""},
  };
  for (const Case& c : cases) {
    const Link& link = c.link;
    SCOPED_TRACE(link.name);
    std::filesystem::remove(details_path_);
    RuntimeProcess process(details_path_, "500", "3000");
    std::string details;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (details.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::ifstream in(details_path_);
      std::getline(in, details);
    }
    ASSERT_FALSE(details.empty()) << "the test runtime did not start";
    Parameters parameters(link);
    // Over datagrams only the heartbeat shows a dead peer.
    parameters.ShortHeartbeat();
    Ops ops;
    connection_ = ConnectDirect(parameters, DetailsPort(details, "modular_port"),
                                DetailsText(details, "token"), DetailsText(details, "certificate"));
    ExpectTheDayBegins(connection_, ops);
    process.Kill();
    ExpectEnd(connection_, ops, c.codes, "Disconnected: ", c.detail_part);
    Worker_Connection_Destroy(std::exchange(connection_, nullptr));
  }
}

// A runtime that takes the connection (TCP) or the datagrams and never says a
// word: the connect ends at its deadline.
TEST_F(DayConnect, ARuntimeThatNeverAnswersTimesOut) {
  for (const Link& link : {kLinks[0], kLinks[2]}) {
    SCOPED_TRACE(link.name);
    const bool tcp = link.connection_type == WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
    const int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (tcp) {
      ASSERT_EQ(listen(fd, 4), 0);
    }
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    Parameters parameters(link);
    parameters.parameters.network.connection_timeout_millis = 2000;
    Ops ops;
    const auto start = std::chrono::steady_clock::now();
    Worker_Connection* connection = ConnectDirect(parameters, ntohs(address.sin_port), "token");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
    ASSERT_NE(connection, nullptr);
    ExpectEnd(connection, ops, {WORKER_CONNECTION_STATUS_CODE_TIMEOUT}, "Connection failed: ", "");
    Worker_Connection_Destroy(connection);
    close(fd);
  }
}

// The locator queues the worker at position 9 and asks it to come back in
// 100000 s: the queueing waits no longer than the connect timeout.
TEST_F(DayConnect, AQueueThatOutlastsTheConnectTimeoutTimesOut) {
  StartRuntime();
  StartLogin();
  Worker_LocatorParameters locator_parameters{};
  locator_parameters.project_name = "day-project";
  locator_parameters.credentials_type = WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS;
  locator_parameters.login_token.token = "day-login-token";
  locator_parameters.use_insecure_connection = 1;
  Worker_Locator* locator = Worker_Locator_Create("127.0.0.1", login_->port(), &locator_parameters);
  Parameters parameters(kLinks[1]);
  parameters.parameters.network.connection_timeout_millis = 2000;
  std::vector<std::uint32_t> positions;
  const auto start = std::chrono::steady_clock::now();
  Worker_ConnectionFuture* future = Worker_Locator_ConnectAndQueueAsync(
      locator, "slow-queue", &parameters.parameters, &positions,
      [](void* user_data, const Worker_QueueStatus* status) -> std::uint8_t {
        if (status->error == nullptr) {
          static_cast<std::vector<std::uint32_t>*>(user_data)->push_back(status->queue_position);
        }
        return 1;
      });
  Worker_Locator_Destroy(locator);
  Worker_Connection* connection = Take(future);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(positions, std::vector<std::uint32_t>{9});
  Ops ops;
  ExpectEnd(connection, ops, {WORKER_CONNECTION_STATUS_CODE_TIMEOUT}, "", "");
  Worker_Connection_Destroy(connection);
  // Nothing reached the runtime.
  EXPECT_TRUE(runtime_->Record().empty()) << ::testing::PrintToString(runtime_->Record());
}

std::size_t ProcessThreads() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// The counting allocator hook, installed before any thread of this process
// starts (so that no thread ever reads the hook while it changes) and never
// removed, since detached threads may free through it until the very end.
CountingAllocator& Allocations() {
  static CountingAllocator* const allocations = new CountingAllocator;
  return *allocations;
}
const bool kCountingFromTheStart = (Allocations(), true);

// A day's start and end with runtime and worker in this process: once both
// are gone (the detached connect thread ends by itself, soon after it handed
// the connection over), every block taken during the day is back and no
// thread is left.
TEST_F(DayConnect, NothingIsLeftAfterTheDay) {
  // The modular side alone: the legacy KCP listener's accept thread is
  // detached and ends on its own time after the runtime is gone.
  RuntimeOptions modular_only;
  modular_only.legacy = false;
  const Link links[] = {kLinks[1], kLinks[3]};
  // Process-wide tables (OpenSSL's, logging's table of threads) are filled by
  // a first day of each kind; they stay.
  for (const Link& link : links) {
    StartRuntime(modular_only);
    Parameters parameters(link);
    Ops ops;
    connection_ = ConnectDirect(parameters, runtime_->ports().modular, runtime_->token());
    ExpectTheDayBegins(connection_, ops);
    Worker_Connection_Destroy(std::exchange(connection_, nullptr));
    runtime_.reset();
  }
  const auto settled = [](std::size_t threads, std::size_t blocks) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while ((ProcessThreads() != threads || Allocations().live_blocks() != blocks) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // The warm-up's detached connect threads end by themselves.
  std::size_t threads_before = ProcessThreads();
  for (int quiet = 0; quiet < 20;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t now = ProcessThreads();
    quiet = now == threads_before ? quiet + 1 : 0;
    threads_before = now;
  }
  const std::size_t blocks_before = Allocations().live_blocks();
  const std::size_t mismatches_before = Allocations().size_mismatches();
  for (const Link& link : links) {
    SCOPED_TRACE(link.name);
    const std::size_t allocations_before = Allocations().allocations();
    StartRuntime(modular_only);
    Parameters parameters(link);
    Ops ops;
    connection_ = ConnectDirect(parameters, runtime_->ports().modular, runtime_->token());
    ExpectTheDayBegins(connection_, ops);
    ExpectGracefulShutdown(connection_);
    runtime_.reset();
    settled(threads_before, blocks_before);
    EXPECT_GT(Allocations().allocations(), allocations_before);
    EXPECT_EQ(Allocations().live_blocks(), blocks_before);
    EXPECT_EQ(Allocations().size_mismatches(), mismatches_before);
    EXPECT_EQ(ProcessThreads(), threads_before);
  }
}

}  // namespace
