// The example worker's day as the acceptance test: for each login route and
// connection type, a fresh test runtime in this process, the day's login
// services, and examples/example_worker run against them. The example exits
// 0 only when its ops followed the runtime's script; the runtime's record
// must hold what the worker sent.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "day/day_record.h"
#include "login/login_test_util.h"
#include "support/test_runtime.h"

namespace {

using test_runtime::TestRuntime;

struct DayCase {
  const char* route;  // "receptionist", "locator", "queue" or "test"
  const char* type;   // the example's connection type
  // How the runtime's record names the link the worker came by.
  const char* link = "modular";
};

// The example's output and exit status.
struct ExampleRun {
  std::string output;
  int status = -1;
};

ExampleRun RunExample(const std::string& arguments) {
  const std::string command =
      std::string(std::getenv("WORKER_BINARY_DIR")) + "/examples/example_worker " + arguments + " 2>&1";
  ExampleRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t read;
  while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, read);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class DayExample : public ::testing::TestWithParam<DayCase> {};

TEST_P(DayExample, TheDayGoesAsTheRuntimesScriptSays) {
  const DayCase& c = GetParam();
  const std::string details_path =
      (std::filesystem::temp_directory_path() /
       ("day-example-" + std::to_string(getpid()) + "-" + c.route + "-" + c.type))
          .string();
  std::string error;
  auto runtime = TestRuntime::Start({}, error);
  ASSERT_TRUE(runtime) << error;
  std::ofstream(details_path) << runtime->DetailsJson() << "\n";
  std::optional<PythonServer> login;
  std::string arguments = std::string("day ") + c.route + " " + c.type + " ";
  if (std::string(c.route) != "test") {
    login.emplace(login_test::ReadScript("day_login_server.py"),
                  TestSourceDir() + "/login " + details_path);
    ASSERT_TRUE(login->ok());
    arguments += "127.0.0.1 " + std::to_string(login->port());
  } else {
    arguments += details_path;
  }
  const ExampleRun run = RunExample(arguments);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("the day went as the runtime's script says"), std::string::npos)
      << run.output;
  // The example lives the day twice (the second must leave no block behind).
  const auto record = runtime->WaitForRecord(
      [](const std::vector<std::string>& lines) { return day_record::HasDays(lines, 2); });
  day_record::ExpectTheDays(record, c.link, 2);
  // The login services' calls, by route (the day twice).
  if (login) {
    const std::map<std::string, std::vector<std::string>> kCalls = {
        {"receptionist", {"call ReceptionistService/Login example"}},
        {"locator",
         {"call CreateDevelopmentPlayerIdentityToken player-7", "call CreateLoginTokens",
          "call ListDeploymentsForProject day-project", "call LocateServiceV2/Login modular"}},
        {"queue",
         {"call QueueForDeployment day 2", "call QueueForDeployment day 1",
          "call QueueForDeployment day 0", "call LoginToDeployment day modular"}},
    };
    std::vector<std::string> expected;
    for (int day_number = 0; day_number < 2; ++day_number) {
      for (const std::string& call : kCalls.at(c.route)) expected.push_back(call);
    }
    std::vector<std::string> calls = login_test::PrintedLines(*login);
    // The receptionist's line ends with the link it named.
    for (std::string& call : calls) {
      if (call.rfind("call ReceptionistService/Login example", 0) == 0) {
        call = "call ReceptionistService/Login example";
      }
    }
    EXPECT_EQ(calls, expected);
  }
  login.reset();
  runtime.reset();
  std::filesystem::remove(details_path);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, DayExample,
    ::testing::Values(DayCase{"receptionist", "modular-tcp-tls"}, DayCase{"test", "modular-tcp-tls"},
                      DayCase{"locator", "modular-tcp-tls"}, DayCase{"queue", "modular-tcp-tls"},
                      DayCase{"receptionist", "modular-tcp"}, DayCase{"receptionist", "modular-kcp"},
                      DayCase{"receptionist", "modular-kcp-dtls"},
                      DayCase{"receptionist", "tcp", "legacy tcp"},
                      DayCase{"receptionist", "kcp", "legacy kcp-insecure"},
                      DayCase{"receptionist", "kcp-dtls", "legacy kcp"},
                      DayCase{"receptionist", "raknet", "legacy raknet"}),
    [](const ::testing::TestParamInfo<DayCase>& info) {
      std::string name = std::string(info.param.route) + "_" + info.param.type;
      for (char& c : name) {
        if (c == '-') c = '_';
      }
      return name;
    });

}  // namespace
