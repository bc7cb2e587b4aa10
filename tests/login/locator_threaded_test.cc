// Two threads running operations on one locator at once: the locator runs
// them one after the other, so its channel is never driven by two threads.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "login/locator.h"
#include "login_test_util.h"
#include "support/log_capture.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;

TEST(LocatorThreads, TwoOperationsAtOnceOnOneLocatorRunOneAfterTheOther) {
  PythonServer server(login_test::ReadScript("locator_server.py"), TestSourceDir() + "/login");
  ASSERT_TRUE(server.ok());
  test_support::LogCapture capture;
  const Worker_LoginTokenCredentials token{"t"};
  const Worker_SteamCredentials steam{};
  const Worker_PlayerIdentityCredentials player{};
  // Listing "slow" takes the service 200 ms; the locator opens its channel
  // in whichever operation comes first.
  login::LocatorCommunicator locator("127.0.0.1", server.port(), "slow", true,
                                     WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS, token, steam, player,
                                     capture.shared_logger());
  Worker_ConnectionParameters parameters = login_test::DefaultParameters(4);
  parameters.worker_type = "client";
  constexpr int kRounds = 3;
  int listed = 0;
  int logged_in = 0;
  std::thread lister([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto response = CreateOwnedPbioMessage<proto::ListDeploymentsForProjectResponse>();
      if (locator.ListDeploymentsForProject(Deadline(10000), response.Root()) &&
          response.Root().deployments_size() == 2)
        ++listed;
    }
  });
  std::thread player_login([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto details = CreateOwnedPbioMessage<proto::BridgeConnectionDetails>();
      if (locator.LoginV2(parameters, Deadline(10000), capture.shared_logger(), details.Root()))
        ++logged_in;
    }
  });
  lister.join();
  player_login.join();
  EXPECT_EQ(listed, kRounds);
  EXPECT_EQ(logged_in, kRounds);
  EXPECT_EQ(capture.Count("connecting to LocateService at "), 1u);
  const std::vector<std::string> lines = login_test::PrintedLines(server);
  int calls = 0;
  for (const std::string& line : lines) {
    EXPECT_NE(line.rfind("overlap ", 0), 0u) << line;
    calls += line.rfind("call ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(calls, 2 * kRounds);
}

}  // namespace
