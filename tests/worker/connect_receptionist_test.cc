// Worker_ConnectAsync against the python3-grpcio receptionist of the login
// tests, whose answers name a server-side runtime on loopback.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "login/login_test_util.h"
#include "net/modular/runtime/runtime_test_util.h"
#include "support/log_capture.h"
#include "worker_sdk/worker.h"

namespace {

using runtime_test::ServerSide;

// One receptionist process serves the whole suite, while each test gets a fresh runtime. The
// worker type tells the receptionist which answer to give, and "runtime:<port>" makes it name this
// test's runtime.
class ReceptionistConnect : public ::testing::Test {
 protected:
  // Started once per suite because it is a separate process; a failed start fails the suite setup.
  static void SetUpTestSuite() {
    server_ = new PythonServer(login_test::ReadScript("receptionist_server.py"),
                               TestSourceDir() + "/login");
    ASSERT_TRUE(server_->ok()) << "the python3-grpcio receptionist did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // A new runtime for each test, with a server connection registered so the runtime has a side
    // to call; side_ keeps the returned link.
    runtime_ = runtime_test::StartServer(log_);
    ASSERT_TRUE(runtime_);
    auto parameters = connection_test::ServerParameters("good");
    side_.link =
        runtime_->impl().RegisterServerConnection(parameters, &side_, log_.shared_logger(), {});
  }

  // Connects as `worker_type` through the receptionist on `port`.
  Worker_Connection* Connect(const std::string& worker_type, std::uint16_t port,
                             bool use_external_ip = false) {
    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.worker_type = worker_type.c_str();
    parameters.network.modular_tcp.security_type = 0;
    parameters.network.use_external_ip = use_external_ip ? 1 : 0;
    parameters.network.connection_timeout_millis = 20000;
    // The worker id "worker-7" is what ExpectStatus checks after a successful connect.
    Worker_ConnectionFuture* future =
        Worker_ConnectAsync("127.0.0.1", port, "worker-7", &parameters);
    Worker_Connection* connection = Worker_ConnectionFuture_Get(future, nullptr);
    Worker_ConnectionFuture_Destroy(future);
    return connection;
  }
  // The runtime's UDP port, in decimal, goes into the worker type so the receptionist can name it
  // back.
  std::string RuntimePort() { return std::to_string(runtime_->impl().udp_port()); }

  static PythonServer* server_;
  test_support::LogCapture log_;
  ServerSide side_;  // outlives the runtime, which calls it
  // Declared after log_ and side_, so it is destroyed before the objects it calls.
  std::optional<shunt::ConnectionManager> runtime_;
};

PythonServer* ReceptionistConnect::server_ = nullptr;

struct StatusCase {
  std::string worker_type;
  std::uint8_t code;
  std::string detail;
};

// rfind at position 0 makes the detail check a prefix test. On failure, the last op must be a
// disconnect carrying the same code; the list and the connection are destroyed either way.
void ExpectStatus(Worker_Connection* connection, const StatusCase& c) {
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection), c.code) << c.worker_type;
  const std::string detail = Worker_Connection_GetConnectionStatusDetailString(connection);
  EXPECT_EQ(detail.rfind(c.detail, 0), 0u) << c.worker_type << ": " << detail;
  Worker_OpList* list = Worker_Connection_GetOpList(connection, 0);
  if (c.code == WORKER_CONNECTION_STATUS_CODE_SUCCESS) {
    EXPECT_STREQ(Worker_Connection_GetWorkerId(connection), "worker-7");
  } else {
    ASSERT_GE(list->op_count, 1u);
    const Worker_Op& last = list->ops[list->op_count - 1];
    EXPECT_EQ(last.op_type, WORKER_OP_TYPE_DISCONNECT);
    EXPECT_EQ(last.op.disconnect.connection_status_code, c.code);
  }
  Worker_OpList_Destroy(list);
  Worker_Connection_Destroy(connection);
}

TEST_F(ReceptionistConnect, LogsInThenConnectsOrReportsWhy) {
  // Code 1 is success. The gRPC failures map to codes 4 to 7, while INTERNAL and a runtime answer
  // without a session both give 2.
  const StatusCase cases[] = {
      {"runtime:" + RuntimePort(), 1, "OK"},
      {"status:UNAVAILABLE", 4, "Log in via receptionist failed: "},
      {"status:DEADLINE_EXCEEDED", 5, "Log in via receptionist failed: "},
      {"status:CANCELLED", 6, "Log in via receptionist failed: "},
      {"status:PERMISSION_DENIED", 7, "Log in via receptionist failed: "},
      {"status:INTERNAL", 2, "Log in via receptionist failed: "},
      {"runtime-no-session:" + RuntimePort(), 2,
       "The new network stack requires a session token."},
  };
  for (const StatusCase& c : cases) ExpectStatus(Connect(c.worker_type, server_->port()), c);
}

// With use_external_ip set and no external port in the answer, connecting must still succeed by
// using the internal port.
TEST_F(ReceptionistConnect, ExternalIpWithoutExternalPortTakesTheInternalPort) {
  ExpectStatus(Connect("external:" + RuntimePort(), server_->port(), true),
               {"external", 1, "OK"});
}

TEST_F(ReceptionistConnect, AClosedReceptionistPortFailsToConnect) {
  // The runtime's port is a TCP listener that speaks no gRPC; a port just
  // released by a runtime has none.
  std::uint16_t closed;
  {
    test_support::LogCapture log;
    auto other = runtime_test::StartServer(log);
    ASSERT_TRUE(other);
    // The port comes from a runtime that is destroyed at the end of this block, so nothing listens
    // on it when the worker connects.
    closed = other->impl().udp_port();
  }
  Worker_Connection* connection = Connect("runtime:1", closed);
  ASSERT_NE(connection, nullptr);
  EXPECT_NE(Worker_Connection_GetConnectionStatusCode(connection),
            WORKER_CONNECTION_STATUS_CODE_SUCCESS);
  EXPECT_EQ(std::string(Worker_Connection_GetConnectionStatusDetailString(connection))
                .rfind("Failed to connect to the receptionist: ", 0),
            0u)
      << Worker_Connection_GetConnectionStatusDetailString(connection);
  Worker_Connection_Destroy(connection);
}

}  // namespace
