// The locator connects, the queue-status hand-off and the deployment lists
// against the python3-grpcio locator of the login tests, whose answers name a
// server-side runtime on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "login/login_test_util.h"
#include "net/modular/runtime/runtime_test_util.h"
#include "schema/pbio_message.h"
#include "support/log_capture.h"
#include "worker/connection_future.h"
#include "worker/locator.h"
#include "worker_sdk/worker.h"

namespace {

using runtime_test::ServerSide;
using Clock = std::chrono::steady_clock;

// rfind with a start position of 0 can only match at index 0, so this is a prefix test that does
// not scan the rest of the text; an empty start always matches.
bool StartsWith(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0;
}

// Log lines of a locator's logger, through a callback sink.
struct LogLines {
  // Static so that it fits the sink's plain function-pointer callback; the sink's user data is the
  // LogLines object. The lock is there because the locator may log from a thread other than the
  // test's.
  static void Add(void* self, const Worker_LogData* data) {
    auto* lines = static_cast<LogLines*>(self);
    std::lock_guard<std::mutex> lock(lines->mutex);
    lines->lines.emplace_back(data->content);
  }
  // Substring search over every captured line, under the same lock that Add takes.
  bool Contains(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& line : lines) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Lets LocatorPtr release a locator through the C interface when the pointer goes out of scope,
// including on an early ASSERT return.
struct LocatorDeleter {
  void operator()(Worker_Locator* locator) const { Worker_Locator_Destroy(locator); }
};
using LocatorPtr = std::unique_ptr<Worker_Locator, LocatorDeleter>;

// What the queue-status callback saw: each position, and the error of the
// last call when there was one.
struct QueueLog {
  // Runs as the queue-status callback with the QueueLog as user data. It records each position,
  // and it keeps the last non-null error.
  static std::uint8_t Record(void* self, const Worker_QueueStatus* status) {
    auto* log = static_cast<QueueLog*>(self);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->positions.push_back(status->queue_position);
    if (status->error != nullptr) log->error = status->error;
    // Returning 1 keeps queueing and 0 cancels it. With calls_before_cancel = 1, the first call
    // decrements it to 0 and returns 1, and the second call decrements it to -1 and returns 0, so
    // two positions are seen.
    return log->calls_before_cancel < 0 || --log->calls_before_cancel >= 0 ? 1 : 0;
  }
  // Locked, because the test polls this while the callback may run on another thread.
  std::size_t calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return positions.size();
  }
  std::mutex mutex;
  std::vector<std::uint32_t> positions;
  std::optional<std::string> error;
  int calls_before_cancel = -1;  // negative: never cancel
};

// The first op list of a failed connection ends with the disconnect report
// and the Disconnect op of the connection's code and detail.
void ExpectFailure(Worker_Connection* connection, std::uint8_t code, const std::string& detail) {
  // Takes ownership of the connection and destroys it at the end. An ASSERT failure here returns
  // only from this helper.
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection), code);
  const std::string actual = Worker_Connection_GetConnectionStatusDetailString(connection);
  // Only a prefix is compared, so a detail whose tail comes from the server can still match.
  EXPECT_TRUE(StartsWith(actual, detail)) << actual;
  Worker_OpList* list = Worker_Connection_GetOpList(connection, 0);
  // Checked before the pointer arithmetic below, so that ops - 3 never points before the array.
  ASSERT_GE(list->op_count, 3u);
  // The last three ops are the report at level 5 carrying the detail, a second log message, and
  // the Disconnect op carrying the code.
  const Worker_Op* last = list->ops + list->op_count - 3;
  EXPECT_EQ(last[0].op_type, WORKER_OP_TYPE_LOG_MESSAGE);
  EXPECT_EQ(last[0].op.log_message.level, 5);
  EXPECT_EQ(std::string(last[0].op.log_message.message), actual);
  EXPECT_EQ(last[1].op_type, WORKER_OP_TYPE_LOG_MESSAGE);
  EXPECT_EQ(last[2].op_type, WORKER_OP_TYPE_DISCONNECT);
  EXPECT_EQ(last[2].op.disconnect.connection_status_code, code);
  Worker_OpList_Destroy(list);
  Worker_Connection_Destroy(connection);
}

// Takes ownership like ExpectFailure, and destroys the connection once it has been checked.
void ExpectConnected(Worker_Connection* connection) {
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection),
            WORKER_CONNECTION_STATUS_CODE_SUCCESS)
      << Worker_Connection_GetConnectionStatusDetailString(connection);
  EXPECT_STREQ(Worker_Connection_GetWorkerId(connection), "worker-7");
  Worker_Connection_Destroy(connection);
}

class LocatorTest : public ::testing::Test {
 protected:
  // One Python locator serves the whole suite. Each test then picks its answers through the
  // project name, the token or the deployment string.
  static void SetUpTestSuite() {
    server_ = new PythonServer(login_test::ReadScript("locator_server.py"),
                               TestSourceDir() + "/login");
    ASSERT_TRUE(server_->ok()) << "the python3-grpcio locator did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The server prints every call it answers: keep its pipe from filling.
  void TearDown() override { login_test::PrintedLines(*server_); }

  // A plain-text locator on the test server (or on `port`) for `project`.
  static LocatorPtr MakeLocator(const char* project, std::uint8_t credentials_type,
                                const char* player_identity_token = "pit",
                                LogLines* lines = nullptr,
                                std::optional<std::uint16_t> port = std::nullopt) {
    // parameters and sink are locals of this function, so they end when it returns.
    Worker_LogsinkParameters sink{};
    sink.logsink_type = WORKER_LOGSINK_TYPE_CALLBACK;
    sink.filter_categories = 0xffffffff;
    sink.filter_level = 1;
    sink.log_callback = &LogLines::Add;
    // Null when no lines are wanted. In that case logsink_count is 0 and the sink is never passed.
    sink.log_callback_user_data = lines;
    Worker_LocatorParameters parameters{};
    parameters.project_name = project;
    parameters.credentials_type = credentials_type;
    parameters.login_token.token = "login-token";
    parameters.steam = {"ticket", "tag"};
    parameters.player_identity = {player_identity_token, "login-token"};
    // The test server speaks plain-text gRPC on loopback.
    parameters.use_insecure_connection = 1;
    parameters.logsink_count = lines != nullptr ? 1 : 0;
    parameters.logsinks = lines != nullptr ? &sink : nullptr;
    // port overrides the server's port when it is given. An engaged optional holding 0 is still
    // used as given; only nullopt falls back to the server.
    return LocatorPtr(
        Worker_Locator_Create("127.0.0.1", port.value_or(server_->port()), &parameters));
  }

  // The timeout becomes the connect deadline, which also bounds how long queueing may take.
  static Worker_ConnectionParameters Parameters(std::uint64_t timeout_ms = 20000) {
    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.worker_type = "w";
    parameters.network.modular_tcp.security_type = 0;
    parameters.network.connection_timeout_millis = timeout_ms;
    return parameters;
  }

  static PythonServer* server_;
};

PythonServer* LocatorTest::server_ = nullptr;

// With a runtime that accepts the session token "good".
class LocatorConnect : public LocatorTest {
 protected:
  // Each LocatorConnect test gets a fresh runtime. It registers a server connection that accepts
  // the session token "good", and side_ receives its calls.
  void SetUp() override {
    runtime_ = runtime_test::StartServer(log_);
    ASSERT_TRUE(runtime_);
    side_.link = runtime_->impl().RegisterServerConnection(
        connection_test::ServerParameters("good"), &side_, log_.shared_logger(), {});
  }
  // The runtime's UDP port as decimal text. It is spliced into the tokens "runtime:<port>" and the
  // deployment strings "...@<port>", which tell the Python locator where to send the worker.
  std::string RuntimePort() { return std::to_string(runtime_->impl().udp_port()); }

  test_support::LogCapture log_;
  ServerSide side_;  // outlives the runtime, which calls it
  // Declared after side_, so it is destroyed first. That is what makes side_ outlive it.
  std::optional<shunt::ConnectionManager> runtime_;
};

// A null timeout makes the Get block until the connect ends. The future is destroyed right away
// and the caller owns the returned connection.
Worker_Connection* ConnectWith(const Worker_Locator* locator,
                               const Worker_ConnectionParameters& parameters) {
  Worker_ConnectionFuture* future = Worker_Locator_ConnectAsync(locator, &parameters);
  Worker_Connection* connection = Worker_ConnectionFuture_Get(future, nullptr);
  Worker_ConnectionFuture_Destroy(future);
  return connection;
}

// Queues for `deployment` with a getter waiting from the start.
Worker_Connection* QueueWith(const Worker_Locator* locator, const std::string& deployment,
                             const Worker_ConnectionParameters& parameters, QueueLog& log) {
  // log is passed as the callback's user data. It stays alive because the blocking Get and the
  // Destroy both happen before this function returns.
  Worker_ConnectionFuture* future = Worker_Locator_ConnectAndQueueAsync(
      locator, deployment.c_str(), &parameters, &log, &QueueLog::Record);
  Worker_Connection* connection = Worker_ConnectionFuture_Get(future, nullptr);
  Worker_ConnectionFuture_Destroy(future);
  return connection;
}

TEST_F(LocatorConnect, PlayerLoginConnectsToTheRuntimeItNames) {
  // The player identity token "runtime:<port>" makes the locator answer with the runtime started
  // in SetUp.
  LocatorPtr locator =
      MakeLocator("p", WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS, ("runtime:" + RuntimePort()).c_str());
  ExpectConnected(ConnectWith(locator.get(), Parameters()));
}

// Each case checks that a failure keeps its own status code and detail rather than a generic one.
// The two non-player credential types are turned down by ConnectAsync itself.
TEST_F(LocatorConnect, PlayerLoginFailuresKeepTheirStatus) {
  const struct {
    std::uint8_t credentials;
    const char* token;
    std::uint8_t code;
    const char* detail;
  } cases[] = {
      {WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS, "pit", 3,
       "ConnectAsync requires PlayerIdentity credentials to be provided."},
      {WORKER_LOCATOR_STEAM_CREDENTIALS, "pit", 3,
       "ConnectAsync requires PlayerIdentity credentials to be provided."},
      {WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS, "refuse:1", 10,
       "Log in via locator failed: code 1: refused 1"},
      {WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS, "status:UNAVAILABLE", 4,
       "Log in via locator failed: "},
      {WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS, "status:PERMISSION_DENIED", 7,
       "Log in via locator failed: "},
  };
  // A fresh locator for each case, so that the credentials type can differ.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    LocatorPtr locator = MakeLocator("p", c.credentials, c.token);
    ExpectFailure(ConnectWith(locator.get(), Parameters()), c.code, c.detail);
  }
}

TEST_F(LocatorConnect, QueuePositionsReachAWaitingGetterThenItConnects) {
  // Login token credentials, because queueing goes through ConnectAndQueueAsync rather than player
  // login.
  LocatorPtr locator = MakeLocator("p", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS);
  QueueLog log;
  // Status 0 with retry 0 queues again at once.
  ExpectConnected(
      QueueWith(locator.get(), "script:0/0/3,0/0/2,1/0/1@" + RuntimePort(), Parameters(), log));
  // One entry per callback call. Four calls for the three scripted steps, the 1 twice, and no
  // error stored before the connect.
  EXPECT_EQ(log.positions, (std::vector<std::uint32_t>{3, 2, 1, 1}));
  EXPECT_FALSE(log.error);
}

// The cases share one locator. The "@1" target is never reached, because each case ends before it
// would connect.
TEST_F(LocatorTest, QueueingEndsWithTheStatusOfWhatStoppedIt) {
  const struct {
    const char* name;
    const char* deployment;
    std::uint64_t timeout_ms;
    int calls_before_cancel;
    std::uint8_t code;
    const char* detail;
    std::vector<std::uint32_t> positions;
    bool error_shown;
  } cases[] = {
      {"callback cancels", "script:0/0/3,0/0/2,1/0/1@1", 20000, 1, 6,
       "Log in via locator failed: queuing cancelled", {3, 2}, false},
      {"queue call fails", "script:0/0/3,fail:UNAVAILABLE@1", 20000, -1, 4,
       "Log in via locator failed: ", {3, 3}, true},
      {"deadline passes", "script:0/30/5@1", 2000, -1, 5,
       "Timeout reached while trying to establish a connection through the locator", {5, 5},
       true},
  };
  LocatorPtr locator = MakeLocator("p", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueLog log;
    // Only the "callback cancels" case stops through the callback, after its second call.
    log.calls_before_cancel = c.calls_before_cancel;
    Worker_Connection* connection =
        QueueWith(locator.get(), c.deployment, Parameters(c.timeout_ms), log);
    // Read before ExpectFailure destroys the connection. It is empty when the connection is null,
    // and ExpectFailure then fails on its ASSERT.
    const std::string detail =
        connection != nullptr ? Worker_Connection_GetConnectionStatusDetailString(connection) : "";
    ExpectFailure(connection, c.code, c.detail);
    // When a failed call or the deadline ends queueing, the last position is reported a second
    // time, so {3, 3} and {5, 5}.
    EXPECT_EQ(log.positions, c.positions);
    ASSERT_EQ(log.error.has_value(), c.error_shown);
    if (c.error_shown) {
      // The error the callback last saw is exactly the connection's detail.
      EXPECT_EQ(*log.error, detail);
    }
  }
}

TEST_F(LocatorTest, AHugeRetryWaitsOnlyUntilTheConnectDeadline) {
  LocatorPtr locator = MakeLocator("p", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS);
  // Retry values far past the 2 s deadline, given as a number and as "max".
  for (const char* retry : {"1000000000", "max"}) {
    SCOPED_TRACE(retry);
    QueueLog log;
    const auto start = Clock::now();
    Worker_Connection* connection = QueueWith(
        locator.get(), std::string("script:0/") + retry + "/9@1", Parameters(2000), log);
    const auto elapsed = Clock::now() - start;
    ExpectFailure(connection, WORKER_CONNECTION_STATUS_CODE_TIMEOUT, "Timeout reached");
    // At least 1900 ms, which leaves 100 ms of slack below the 2000 ms deadline, so the wait is
    // neither skipped nor cut short.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));
    EXPECT_LT(elapsed, std::chrono::seconds(60));  // not the retry's length
  }
}

TEST_F(LocatorTest, DestroyDuringTheRetrySleepCancelsTheQueueing) {
  // A 600 s deadline, so only cancellation can end these queues within the bounds the test checks.
  const Worker_ConnectionParameters parameters = Parameters(600000);
  // Queues with a fresh locator until the thread sleeps out a retry of
  // INT64_MAX seconds; the locator goes at once.
  const auto queue_until_asleep = [&](QueueLog& log) {
    // The locator is destroyed when the lambda returns, while its future keeps queueing.
    LocatorPtr locator = MakeLocator("p", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS);
    Worker_ConnectionFuture* future = Worker_Locator_ConnectAndQueueAsync(
        locator.get(), "script:0/max/4@1", &parameters, &log, &QueueLog::Record);
    // A timed get shows the position, after which the thread sleeps; the
    // future stays usable.
    const std::uint32_t step = 50;
    while (log.calls() == 0) EXPECT_EQ(Worker_ConnectionFuture_Get(future, &step), nullptr);
    return future;
  };

  QueueLog first;
  Worker_ConnectionFuture* future = queue_until_asleep(first);
  // The third argument true is the get that destroy performs; it ends the sleeping queue with
  // CANCELLED.
  ExpectFailure(connection_future::Get(*future, nullptr, true),
                WORKER_CONNECTION_STATUS_CODE_CANCELLED,
                "Log in via locator failed: queuing cancelled");
  Worker_ConnectionFuture_Destroy(future);
  // Only the first position was seen, so the cancel came during the retry sleep.
  EXPECT_EQ(first.positions, (std::vector<std::uint32_t>{4}));

  // The same through the C interface: the destroy returns without waiting
  // out the retry, and the detached thread ends (what it held is freed, or
  // the leak check at exit fails the test).
  const std::size_t threads = runtime_test::ProcessThreads();
  QueueLog second;
  const auto start = Clock::now();
  // Destroy is given the future straight away, without any get in between.
  Worker_ConnectionFuture_Destroy(queue_until_asleep(second));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));  // not the 600 s timeout
  // The detached thread may need a moment to exit, so the count is polled for up to 20 s.
  const auto give_up = Clock::now() + std::chrono::seconds(20);
  while (runtime_test::ProcessThreads() > threads && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(runtime_test::ProcessThreads(), threads);
  EXPECT_EQ(second.positions, (std::vector<std::uint32_t>{4}));
}

// Never cancels. seen is read only after the reporter thread is joined.
std::uint8_t KeepQueueing(void* seen, const Worker_QueueStatus* status) {
  static_cast<std::vector<std::uint32_t>*>(seen)->push_back(status->queue_position);
  return 1;
}

TEST(QueueHandOff, AWaitingGetterSeesEveryPositionInOrder) {
  // Fifty rounds vary how the reporter and the waiting getter interleave.
  for (int round = 0; round < 50; ++round) {
    std::vector<std::uint32_t> seen;
    connection_future::QueueHandOff queue(&seen, &KeepQueueing);
    std::thread reporter([&] {
      for (std::uint32_t position = 1; position <= 20; ++position) {
        // Report returns true only when the callback cancelled, which KeepQueueing never does.
        EXPECT_FALSE(queue.Report(position));
      }
      // Finishes with an empty result, which ends the getter's wait.
      queue.Finish({});
    });
    EXPECT_TRUE(queue.Wait(nullptr, false));
    reporter.join();
    // Positions reported before the get began show only as the latest one.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 20u);
    // Whatever round the getter joins in, each position after the first one it sees is exactly one
    // more than the one before.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
  }
}

TEST(QueueHandOff, ADestroyRacingTheEndOfTheQueueingNeverHangs) {
  // Two hundred rounds to race the end of queueing against the destroy's get.
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint32_t> seen;
    connection_future::QueueHandOff queue(&seen, &KeepQueueing);
    bool cancelled = false;
    std::thread reporter([&] {
      // Short-circuits at the first call that reports a cancel. Each round sleeps round % 3
      // between the reports.
      cancelled = queue.Report(1) || queue.Sleep(round % 3) || queue.Report(2);
      // Finish runs only when nothing was cancelled, alternating between "failed" and an empty
      // result.
      if (!cancelled) queue.Finish(round % 2 == 0 ? "failed" : "");
    });
    // A timed get now and then, then the destroy's get.
    if (round % 4 == 0) {
      const auto until = Clock::now() + std::chrono::microseconds(round);
      queue.Wait(&until, false);
    }
    // The destroy-style get must return whether the reporter is still reporting, sleeping or
    // finished.
    EXPECT_TRUE(queue.Wait(nullptr, true));
    reporter.join();
    for (std::uint32_t position : seen) EXPECT_LE(position, 2u);
  }
}

// The retry in seconds is capped by the remaining milliseconds. A non-positive retry waits 0, so 3
// s against 2000 ms waits 2000, and 1 s against 999 ms waits 999.
TEST(QueueRetryWait, IsTheRetryBoundedByTheDeadline) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::int64_t retry_seconds;
    std::uint64_t remaining_ms;
    std::uint64_t wait_ms;
  } cases[] = {
      {0, 2000, 0},          {-1, 2000, 0},           {std::numeric_limits<std::int64_t>::min(), 2000, 0},
      {1, 2000, 1000},       {2, 2000, 2000},         {3, 2000, 2000},
      {1000000000, 2000, 2000}, {kMax, 2000, 2000},   {kMax, 604800000, 604800000},
      {5, 0, 0},             {1, 999, 999},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locator::QueueRetryWaitMs(c.retry_seconds, c.remaining_ms), c.wait_ms)
        << c.retry_seconds << " " << c.remaining_ms;
  }
}

// A deployment list as the callback saw it.
struct SeenList {
  // Copies every field into owned values, so that nothing the test checks points into the list
  // once the callback returns.
  static void Record(void* self, const Worker_DeploymentList* list) {
    auto* seen = static_cast<SeenList*>(self);
    ++seen->calls;
    seen->count = list->deployment_count;
    seen->null_array = list->deployments == nullptr;
    // An error is kept only when the list has one, so a successful listing leaves this as nullopt.
    seen->error = list->error != nullptr ? std::optional<std::string>(list->error) : std::nullopt;
    for (std::uint32_t i = 0; i < list->deployment_count; ++i) {
      const Worker_Deployment& d = list->deployments[i];
      // The name may be null, as with the "no-id" project. That is kept as nullopt, which is
      // different from an empty string.
      seen->entries.push_back({d.deployment_name != nullptr
                                   ? std::optional<std::string>(d.deployment_name)
                                   : std::nullopt,
                               d.assembly_name, d.description, d.users_logged, d.users_capacity});
    }
  }
  struct Entry {
    std::optional<std::string> name;
    std::string assembly;
    std::string description;
    std::uint32_t logged;
    std::uint32_t capacity;
    // The defaulted equality lets EXPECT_EQ compare whole entry vectors.
    bool operator==(const Entry&) const = default;
  };
  int calls = 0;
  std::uint32_t count = 0;
  // Tells a null deployments array apart from an empty one.
  bool null_array = false;
  std::optional<std::string> error;
  std::vector<Entry> entries;
};

// A null timeout blocks until the list exists, so the callback runs once before Destroy.
SeenList ListOnce(const Worker_Locator* locator) {
  SeenList seen;
  Worker_DeploymentListFuture* future = Worker_Locator_GetDeploymentListAsync(locator);
  Worker_DeploymentListFuture_Get(future, nullptr, &seen, &SeenList::Record);
  Worker_DeploymentListFuture_Destroy(future);
  return seen;
}

TEST_F(LocatorTest, ListsTheProjectsDeploymentsInOrder) {
  // The temporary locator lives until the end of the full expression, so it outlasts the whole
  // ListOnce call.
  const SeenList seen = ListOnce(MakeLocator("p", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS).get());
  EXPECT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.error);
  EXPECT_EQ(seen.entries,
            (std::vector<SeenList::Entry>{
                {"alpha", "a1", "the alpha deployment \xc3\xa9", 2, 100},
                {"beta", "a1", "the beta deployment \xc3\xa9", 2, 100},
            }));

  const SeenList nameless =
      ListOnce(MakeLocator("no-id", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS).get());
  EXPECT_EQ(nameless.entries,
            (std::vector<SeenList::Entry>{{std::nullopt, "a2", "nameless", 1, 4}}));

  // An empty listing arrives with a count of 0, a null array and no error.
  const SeenList none = ListOnce(MakeLocator("none", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS).get());
  EXPECT_EQ(none.calls, 1);
  EXPECT_EQ(none.count, 0u);
  EXPECT_TRUE(none.null_array);
  EXPECT_FALSE(none.error);
}

TEST_F(LocatorTest, AFailedListingIsAnEmptyListWithItsError) {
  const struct {
    const char* project;
    std::uint8_t credentials;
    const char* error;
  } cases[] = {
      {"refuse", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS,
       "Listing deployments failed: gRPC error PERMISSION_DENIED: no access"},
      {"garbage", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS,
       "Listing deployments failed: gRPC error INTERNAL: failed to parse response"},
      {"p", WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS,
       "Listing deployments failed: no locator credentials provided."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    // Each project name makes the server answer with a different failure. The player identity case
    // fails because the locator has no credentials for listing.
    const SeenList seen = ListOnce(MakeLocator(c.project, c.credentials).get());
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.count, 0u);
    EXPECT_TRUE(seen.null_array);
    ASSERT_TRUE(seen.error);
    EXPECT_TRUE(StartsWith(*seen.error, c.error)) << *seen.error;
  }
}

TEST_F(LocatorTest, PortZeroIsTheLocatorsPort443) {
  LogLines lines;
  // Port 0 is passed as an engaged optional, so the locator gets 0 rather than the test server's
  // port.
  const SeenList seen =
      ListOnce(MakeLocator("p", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS, "pit", &lines, 0).get());
  ASSERT_TRUE(seen.error);  // nothing serves gRPC there in a test
  // The log shows that 0 was turned into 443 before connecting.
  EXPECT_TRUE(lines.Contains("connecting to LocateService at 127.0.0.1:443"));
}

TEST_F(LocatorTest, ListFutureHandsTheListOutOnce) {
  LocatorPtr locator = MakeLocator("slow", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS);
  Worker_DeploymentListFuture* future = Worker_Locator_GetDeploymentListAsync(locator.get());
  // The locator may go while its listing runs.
  locator.reset();
  SeenList seen;
  const std::uint32_t zero = 0;
  // A zero timeout returns at once without calling back, because the list is not ready yet.
  Worker_DeploymentListFuture_Get(future, &zero, &seen, &SeenList::Record);
  EXPECT_EQ(seen.calls, 0);  // the server answers after 200 ms
  Worker_DeploymentListFuture_Get(future, nullptr, &seen, &SeenList::Record);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.count, 2u);
  // Once the list has been handed out, neither a blocking get nor a zero-timeout get calls back
  // again.
  Worker_DeploymentListFuture_Get(future, nullptr, &seen, &SeenList::Record);
  Worker_DeploymentListFuture_Get(future, &zero, &seen, &SeenList::Record);
  EXPECT_EQ(seen.calls, 1);
  Worker_DeploymentListFuture_Destroy(future);

  // Destroying an uncollected future waits for its listing.
  LocatorPtr again = MakeLocator("slow", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS);
  // The listing's future is destroyed before anything collects it.
  Worker_DeploymentListFuture_Destroy(Worker_Locator_GetDeploymentListAsync(again.get()));
}

TEST(DeploymentList, AnEntryThatDoesNotReadBackFailsTheList) {
  // One deployment whose id (field 1) holds a truncated field.
  const unsigned char bytes[] = {0x0a, 0x04, 0x0a, 0x02, 0x12, 0x05};
  auto response = CreateOwnedPbioMessage<login::proto::ListDeploymentsForProjectResponse>();
  // The outer message parses, and the defect shows only when the entry is read back.
  ASSERT_TRUE(PbioParseMessage(response.Root(), PbioByteSpan(bytes, sizeof bytes)));
  // Built directly, so that FillDeploymentList can be checked without a server.
  Worker_DeploymentListFuture future;
  locator::FillDeploymentList(response.Root(), future);
  // The failure leaves neither a count nor an array, only the error.
  EXPECT_EQ(future.list.deployment_count, 0u);
  EXPECT_EQ(future.list.deployments, nullptr);
  ASSERT_NE(future.list.error, nullptr);
  EXPECT_TRUE(StartsWith(future.list.error, "Listing deployments failed: failed to parse response"))
      << future.list.error;
}

}  // namespace
