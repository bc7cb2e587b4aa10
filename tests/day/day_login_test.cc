// The day's login services (tests/login/day_login_server.py) against the
// library's login clients: development tokens, and receptionist answers that
// name the test runtime's port for each connection type, with its token and
// certificate.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "login/login_test_util.h"
#include "login/receptionist.h"
#include "support/log_capture.h"
#include "support/test_runtime.h"
#include "worker_sdk/worker.h"

namespace {

using test_runtime::RuntimePorts;
using test_runtime::TestRuntime;

// Each test gets its own runtime, a details file describing it, and a Python login server that
// reads that file, so the server's answers name this runtime's ports, token and certificate.
class DayLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    runtime_ = TestRuntime::Start({}, error);
    ASSERT_TRUE(runtime_) << error;
    // The details are written before the server starts because the server is given the file's path
    // on its command line.
    std::ofstream(details_path_) << runtime_->DetailsJson() << "\n";
    login_.emplace(login_test::ReadScript("day_login_server.py"),
                   TestSourceDir() + "/login " + details_path_);
    ASSERT_TRUE(login_->ok()) << "the python3-grpcio login services did not start";
  }
  void TearDown() override {
    // The server goes first, then the runtime, and only then the details file the server was
    // reading.
    login_.reset();
    runtime_.reset();
    std::filesystem::remove(details_path_);
  }

  // The process id keeps parallel test processes from sharing the file; tests in one process reuse
  // the path, and each SetUp writes it afresh.
  const std::string details_path_ =
      (std::filesystem::temp_directory_path() / ("day-login-" + std::to_string(getpid()))).string();
  std::unique_ptr<TestRuntime> runtime_;
  std::optional<PythonServer> login_;
};

// Two steps chain together: the identity token obtained first is the input to the login-token
// request.
TEST_F(DayLogin, DevelopmentTokensForThePlayerAndTheDeployment) {
  Worker_Alpha_PlayerIdentityTokenRequest identity{};
  identity.text_1 = "development-auth-token";
  identity.text_2 = "player-7";
  identity.text_4 = "day-provider";
  identity.use_insecure_connection = 1;
  auto* identity_future =
      Worker_Alpha_CreateDevelopmentPlayerIdentityTokenAsync("127.0.0.1", login_->port(), &identity);
  std::string identity_token;
  // The callback copies the token only when the response carries one, so a failed request leaves
  // identity_token empty and the comparison below fails instead of the test reading a null
  // pointer.
  Worker_Alpha_PlayerIdentityTokenResponseFuture_Get(
      identity_future, nullptr, &identity_token,
      [](void* user_data, const Worker_Alpha_PlayerIdentityTokenResponse* response) {
        if (response->player_identity_token != nullptr) {
          *static_cast<std::string*>(user_data) = response->player_identity_token;
        }
      });
  Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy(identity_future);
  EXPECT_EQ(identity_token, "day-identity:player-7");

  Worker_Alpha_LoginTokensRequest tokens{};
  // The request holds identity_token's buffer by pointer, and that string lives until the end of
  // the test, past the future's Destroy.
  tokens.text_1 = identity_token.c_str();
  tokens.text_3 = "day-worker";
  tokens.use_insecure_connection = 1;
  auto* tokens_future =
      Worker_Alpha_CreateDevelopmentLoginTokensAsync("127.0.0.1", login_->port(), &tokens);
  std::vector<std::string> received;
  Worker_Alpha_LoginTokensResponseFuture_Get(
      tokens_future, nullptr, &received,
      [](void* user_data, const Worker_Alpha_LoginTokensResponse* response) {
        auto& out = *static_cast<std::vector<std::string>*>(user_data);
        // Each login token is flattened to "text_2 text_4"; the server is expected to return
        // exactly one, giving "day day-login-token".
        for (std::uint32_t i = 0; i < response->login_token_count; ++i) {
          out.push_back(std::string(response->login_tokens[i].text_2) + " " +
                        response->login_tokens[i].text_4);
        }
      });
  Worker_Alpha_LoginTokensResponseFuture_Destroy(tokens_future);
  EXPECT_EQ(received, std::vector<std::string>{"day day-login-token"});
}

TEST_F(DayLogin, TheReceptionistNamesTheRuntimePortOfEachConnectionType) {
  // Each case pairs a connection type number and KCP security setting with the runtime port the
  // answer must name. Both modular types share the one modular port, while the legacy KCP answers
  // split by security across two ports.
  struct Case {
    const char* name;
    std::uint8_t connection_type;
    std::uint8_t kcp_security;
    std::uint16_t RuntimePorts::*port;
  } cases[] = {
      {"legacy TCP", 0, 1, &RuntimePorts::legacy_tcp},
      {"RakNet", 1, 1, &RuntimePorts::legacy_raknet},
      {"legacy KCP, DTLS", 2, 1, &RuntimePorts::legacy_kcp},
      {"legacy KCP, insecure", 2, 0, &RuntimePorts::legacy_kcp_insecure},
      {"ModularKcp", 3, 1, &RuntimePorts::modular},
      {"ModularTcp", 4, 1, &RuntimePorts::modular},
  };
  test_support::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.worker_type = "day";
    parameters.network.connection_type = c.connection_type;
    parameters.network.kcp.security_type = c.kcp_security;
    // One deadline covers both the connect and the login of a case.
    const Deadline deadline(20000);
    // A fresh receptionist client is opened for every case.
    auto client = login::ReceptionistClient::Connect("127.0.0.1", login_->port(), deadline,
                                                     log.shared_logger());
    ASSERT_TRUE(client) << client.Error().message;
    auto details = CreateOwnedPbioMessage<login::proto::BridgeConnectionDetails>();
    // The details come as ProtocolSettingsV1 for the legacy stack and V2 for
    // the modular one; the client refuses the other kind.
    auto logged_in = client.Value().Login("day-worker-1", parameters, deadline, details.Root());
    ASSERT_TRUE(logged_in) << logged_in.Error().message;
    EXPECT_EQ(details.Root().internal_host(), "127.0.0.1");
    // The port must be the runtime's port for this case's connection type, and the token and
    // certificate must be the runtime's own, compared byte for byte.
    EXPECT_EQ(details.Root().internal_port(), runtime_->ports().*c.port);
    const auto token = details.Root().session().second.token();
    EXPECT_EQ(std::string(token.begin(), token.end()), runtime_->token());
    const auto certificate = details.Root().deployment_certificate();
    EXPECT_EQ(std::string(certificate.begin(), certificate.end()), runtime_->certificate());
  }
}

}  // namespace
