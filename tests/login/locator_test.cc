// The locator against python3-grpcio locator services built from a test-only
// .proto, over plain TCP and over TLS with a test PKI.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "grpc/tls_test_util.h"
#include "login/locator.h"
#include "login/service_transport.h"
#include "login_test_util.h"
#include "support/log_capture.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;

using login::LocatorCommunicator;
using login_test::DefaultParameters;
using login_test::PrintedLines;

// The server's lines tagged `tag`, without the tag.
std::vector<std::string> Tagged(const std::vector<std::string>& lines, const std::string& tag) {
  // Lines that are exactly the tag, with no space after it, are dropped. For example, tag "call"
  // turns "call LocateServiceV2/Login authorization=none" into "LocateServiceV2/Login
  // authorization=none".
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.rfind(tag + " ", 0) == 0) found.push_back(line.substr(tag.size() + 1));
  }
  return found;
}

// Whether `result` failed with `code` and `message`.
::testing::AssertionResult FailedWith(const login::LoginResult<>& result, std::int32_t code,
                                      const std::string& message) {
  // Returning an AssertionResult lets a failed EXPECT_TRUE print the actual code and message, or
  // that the result succeeded.
  if (result) return ::testing::AssertionFailure() << "succeeded";
  if (result.Error().code == code && std::string_view(result.Error().message) == message) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "failed with " << result.Error().code << " \"" << result.Error().message << "\"";
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The parameter: true over TLS, false over plain TCP.
class Locator : public ::testing::TestWithParam<bool> {
 protected:
  // One script runs twice: servers_[0] over plain TCP, and servers_[1] with the test certificate
  // and key. The root override to the test CA is set once for the whole suite, so TLS clients
  // accept that server; it is lifted in TearDownTestSuite.
  static void SetUpTestSuite() {
    const grpc_test::TestPki& pki = grpc_test::Pki();
    const std::string proto_dir = TestSourceDir() + "/login";
    const std::string script = login_test::ReadScript("locator_server.py");
    servers_[0] = new PythonServer(script, proto_dir);
    servers_[1] = new PythonServer(script, proto_dir + " " + pki.Path("localhost_cert.pem") + " " +
                                               pki.Path("localhost_key.pem"));
    ngrpc::StringList roots;
    roots.emplace_back(pki.ca_cert);
    login::OverrideRootCertificatesForTesting(std::move(roots));
  }
  static void TearDownTestSuite() {
    login::OverrideRootCertificatesForTesting(std::nullopt);
    for (PythonServer*& server : servers_) {
      delete server;
      server = nullptr;
    }
  }
  void SetUp() override {
    ASSERT_TRUE(server().ok()) << "the python3-grpcio locator did not start";
    // PrintedLines is called only to drain, so each test then reads just its own lines.
    PrintedLines(server());  // what earlier tests left
  }

  static PythonServer& server() { return *servers_[GetParam() ? 1 : 0]; }
  // Over TLS the locator connects to "localhost"; over plain TCP it connects to 127.0.0.1.
  static const char* host() { return GetParam() ? "localhost" : "127.0.0.1"; }

  // A locator of project `project` with credentials of `kind`: the login
  // token `first`; the Steam ticket `first` and tag `second`; the player
  // identity token `first` and login token `second`.
  std::unique_ptr<LocatorCommunicator> Make(const char* project, std::uint8_t kind,
                                            const char* first = "", const char* second = "") {
    // insecure is the negation of the parameter, so the plain run does not use TLS.
    return MakeAt(host(), server().port(), !GetParam(), project, kind, first, second);
  }
  std::unique_ptr<LocatorCommunicator> MakeAt(const char* at, std::uint16_t port, bool insecure,
                                              const char* project, std::uint8_t kind,
                                              const char* first = "", const char* second = "") {
    // All three credential structs are built from the same two texts; kind decides which of them
    // the locator uses.
    const Worker_LoginTokenCredentials token{first};
    const Worker_SteamCredentials steam{first, second};
    const Worker_PlayerIdentityCredentials player{first, second};
    return std::make_unique<LocatorCommunicator>(at, port, project, insecure, kind, token, steam,
                                                 player, capture_.shared_logger());
  }

  // Each operation writes its parsed response into one of the fixture's owned messages, which the
  // tests read afterwards.
  login::LoginResult<> List(LocatorCommunicator& locator, const Deadline& deadline = Deadline(10000)) {
    return locator.ListDeploymentsForProject(deadline, deployments_.Root());
  }
  login::LoginResult<> Queue(LocatorCommunicator& locator, const char* deployment,
                             const char* token = "") {
    return locator.QueueForDeployment(usl::string(deployment), usl::string(token), Deadline(10000),
                                      capture_.shared_logger(), queued_.Root());
  }
  login::LoginResult<> LoginTo(LocatorCommunicator& locator, const char* deployment,
                               std::uint8_t connection_type = 4) {
    // parameters_ is rebuilt on every login, and worker_type "client" shows up in the request the
    // service prints. Connection type 4 is the default; 0 serves the legacy case below.
    parameters_ = DefaultParameters(connection_type);
    parameters_.worker_type = "client";
    return locator.LoginToDeployment(usl::string(deployment), usl::string("admitted"), parameters_,
                                     Deadline(10000), capture_.shared_logger(), details_.Root());
  }
  login::LoginResult<> LoginV2(LocatorCommunicator& locator) {
    parameters_ = DefaultParameters(4);
    parameters_.worker_type = "client";
    return locator.LoginV2(parameters_, Deadline(10000), capture_.shared_logger(), details_.Root());
  }

  static inline PythonServer* servers_[2] = {nullptr, nullptr};
  test_support::LogCapture capture_;
  Worker_ConnectionParameters parameters_{};
  OwnedPbioMessage<proto::ListDeploymentsForProjectResponse> deployments_ =
      CreateOwnedPbioMessage<proto::ListDeploymentsForProjectResponse>();
  OwnedPbioMessage<proto::QueueForDeploymentResponse> queued_ =
      CreateOwnedPbioMessage<proto::QueueForDeploymentResponse>();
  OwnedPbioMessage<proto::BridgeConnectionDetails> details_ =
      CreateOwnedPbioMessage<proto::BridgeConnectionDetails>();
};

// One locator runs all four operations. The three LocateService calls carry the login token as a
// bearer token, and the V2 login carries none. The connecting line appears once. The checked
// values come from the service's canned answers.
TEST_P(Locator, ListingQueueingAndDeploymentLoginCarryTheBearerTokenThePlayerLoginNone) {
  std::unique_ptr<LocatorCommunicator> locator =
      Make("p", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS, "token-1");
  ASSERT_TRUE(List(*locator));
  ASSERT_TRUE(Queue(*locator, "wait", "q"));
  ASSERT_TRUE(LoginTo(*locator, "d"));
  ASSERT_TRUE(LoginV2(*locator));
  EXPECT_EQ(Tagged(PrintedLines(server()), "call"),
            (std::vector<std::string>{
                "LocateService/ListDeploymentsForProject authorization=bearer token-1",
                "LocateService/QueueForDeployment authorization=bearer token-1",
                "LocateService/LoginToDeployment authorization=bearer token-1",
                "LocateServiceV2/Login authorization=none",
            }));
  // One channel serves every operation.
  EXPECT_EQ(capture_.Count("connecting to LocateService at "), 1u);

  ASSERT_EQ(deployments_.Root().deployments_size(), 2u);
  EXPECT_EQ(deployments_.Root().deployments(1).users_queueing(), -3);
  EXPECT_EQ(queued_.Root().queue_token(), "q+");
  EXPECT_EQ(queued_.Root().status(), 0);
  EXPECT_EQ(queued_.Root().queue_position(), 3);
  EXPECT_EQ(details_.Root().external_host(), "runtime.example");
  EXPECT_EQ(details_.Root().internal_port(), 7777);
}

// The Steam ticket is exchanged for "steam-token" before the first call that needs authorization.
// Later calls reuse that token without a second exchange, and the ticket text never reaches the
// log.
TEST_P(Locator, SteamCredentialsAreExchangedOnceBeforeTheFirstAuthorizedCall) {
  std::unique_ptr<LocatorCommunicator> locator =
      Make("p", WORKER_LOCATOR_STEAM_CREDENTIALS, "ticket-1", "tag-1");
  ASSERT_TRUE(Queue(*locator, "d"));
  std::vector<std::string> lines = PrintedLines(server());
  EXPECT_EQ(Tagged(lines, "call"),
            (std::vector<std::string>{
                "AuthService/ExchangeSteamToken authorization=none",
                "LocateService/QueueForDeployment authorization=bearer steam-token",
            }));
  EXPECT_EQ(Tagged(lines, "request").front(),
            "project_id { name: \"p\" } steam_ticket: \"ticket-1\" deployment_tag: \"tag-1\"");
  ASSERT_TRUE(List(*locator));
  ASSERT_TRUE(LoginTo(*locator, "d"));
  EXPECT_EQ(Tagged(PrintedLines(server()), "call"),
            (std::vector<std::string>{
                "LocateService/ListDeploymentsForProject authorization=bearer steam-token",
                "LocateService/LoginToDeployment authorization=bearer steam-token",
            }));
  EXPECT_EQ(capture_.Count("ticket-1"), 0u);
}

// For "empty-first", the first exchange yields an empty token, so the listing fails with code 3
// before calling LocateService. Nothing of that token is kept, so the next listing exchanges again
// and then succeeds.
TEST_P(Locator, AnEmptyExchangedTokenFailsTheOperationAndTheNextOneExchangesAgain) {
  std::unique_ptr<LocatorCommunicator> locator =
      Make("p", WORKER_LOCATOR_STEAM_CREDENTIALS, "empty-first", "tag");
  EXPECT_TRUE(FailedWith(List(*locator), 3, "no locator credentials provided."));
  EXPECT_EQ(capture_.Lines().back(), "Error no locator credentials provided.");
  EXPECT_EQ(Tagged(PrintedLines(server()), "call"),
            (std::vector<std::string>{"AuthService/ExchangeSteamToken authorization=none"}));

  ASSERT_TRUE(List(*locator));
  EXPECT_EQ(Tagged(PrintedLines(server()), "call"),
            (std::vector<std::string>{
                "AuthService/ExchangeSteamToken authorization=none",
                "LocateService/ListDeploymentsForProject authorization=bearer steam-token",
            }));
}

// The first of the three log lines is the connecting line. The exchange's error then appears twice
// in the same words, and no LocateService call follows.
TEST_P(Locator, ARefusedExchangeFailsTheOperationAndIsLoggedTwice) {
  std::unique_ptr<LocatorCommunicator> locator =
      Make("p", WORKER_LOCATOR_STEAM_CREDENTIALS, "refuse", "tag");
  EXPECT_TRUE(FailedWith(Queue(*locator, "d"), 7, "gRPC error UNAUTHENTICATED: bad ticket"));
  const std::vector<std::string> lines = capture_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Error gRPC error UNAUTHENTICATED: bad ticket");
  EXPECT_EQ(lines[2], lines[1]);
  EXPECT_EQ(Tagged(PrintedLines(server()), "call"),
            (std::vector<std::string>{"AuthService/ExchangeSteamToken authorization=none"}));
}

TEST_P(Locator, PlayerIdentityCredentialsServeOnlyThePlayerLogin) {
  std::unique_ptr<LocatorCommunicator> locator =
      Make("p", WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS, "pit-secret", "login-secret");
  // With only player identity credentials, listing finds no credentials for LocateService and
  // fails with code 3.
  EXPECT_TRUE(FailedWith(List(*locator), 3, "no locator credentials provided."));
  // The channel was opened, but no call made.
  EXPECT_EQ(capture_.Count("connecting to LocateService at "), 1u);
  EXPECT_TRUE(PrintedLines(server()).empty());

  capture_.Clear();
  ASSERT_TRUE(LoginV2(*locator));
  const std::vector<std::string> lines = PrintedLines(server());
  EXPECT_EQ(Tagged(lines, "call"),
            (std::vector<std::string>{"LocateServiceV2/Login authorization=none"}));
  EXPECT_EQ(Tagged(lines, "request").front(),
            "player_identity_token: \"pit-secret\" login_token: \"login-secret\" worker_type: "
            "\"client\" protocol_capabilities: \"\\022\\000\"");
  // The log shows the tokens' lengths only.
  const std::string parameters = Tagged(lines, "parameters").front();
  // "pit-secret" is 10 bytes long, so its redaction reads "<redacted 10 bytes>". No text
  // containing "secret" may reach the log.
  EXPECT_NE(parameters.find("\"<redacted 10 bytes>\""), std::string::npos) << parameters;
  EXPECT_EQ(capture_.Lines(), (std::vector<std::string>{
                                  "Info Calling LocateServiceV2::Login",
                                  "Debug parameters: " + parameters,
                                  "Info parsing protocol settings",
                                  "Info successfully completed Locator flow",
                                  "Debug protocol settings: " + Tagged(lines, "settings").front(),
                              }));
  EXPECT_EQ(capture_.Count("secret"), 0u);
  const std::vector<test_support::CapturedRecord> records = capture_.Records();
  EXPECT_EQ(records[0].categories.bits(), 16);
  EXPECT_EQ(records[1].categories.bits(), 16 + 2);
  EXPECT_EQ(records[4].categories.bits(), 16 + 1);
}

// The service prints each call's parameters and response, and the log must hold the same texts in
// this order. Neither the credential token nor "session-token-9" may appear. LoginToDeployment
// logs no response line of its own.
TEST_P(Locator, EachOperationLogsItsRequestAndResponseAsTheServiceSawThem) {
  std::unique_ptr<LocatorCommunicator> locator =
      Make("p", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS, "token-1");
  ASSERT_TRUE(List(*locator));
  ASSERT_TRUE(Queue(*locator, "d"));
  ASSERT_TRUE(LoginTo(*locator, "d"));
  const std::vector<std::string> lines = PrintedLines(server());
  const std::vector<std::string> parameters = Tagged(lines, "parameters");
  const std::vector<std::string> responses = Tagged(lines, "response");
  ASSERT_EQ(parameters.size(), 3u);
  ASSERT_GE(responses.size(), 2u);
  const std::string port = std::to_string(server().port());
  EXPECT_EQ(capture_.Lines(),
            (std::vector<std::string>{
                "Info connecting to LocateService at " + std::string(host()) + ":" + port,
                "Info calling LocateService::ListDeploymentsForProject",
                "Debug parameters: " + parameters[0],
                "Debug list deployments response: " + responses[0],
                "Info calling LocateService::QueueForDeployment",
                "Debug parameters: " + parameters[1],
                "Debug queue response: " + responses[1],
                "Info calling LocateService::LoginToDeployment",
                "Debug parameters: " + parameters[2],
                "Info parsing protocol settings",
                "Info successfully completed Locator flow",
                "Debug protocol settings: " + Tagged(lines, "settings").front(),
            }));
  EXPECT_EQ(capture_.Count("token-1"), 0u);
  EXPECT_EQ(capture_.Count("session-token-9"), 0u);
}

// The token "refuse:n" makes the service refuse the player login with n. Refusals 1 to 4 map to
// 10, 11, 9 and 8; the other values tried, 0, 5 and -1, give 2. The message is logged exactly
// once, as the last line.
TEST_P(Locator, PlayerLoginRefusalsMapToTheirConnectionStatus) {
  const struct {
    int refusal;
    std::int32_t status;
  } cases[] = {{1, 10}, {2, 11}, {3, 9}, {4, 8}, {0, 2}, {5, 2}, {-1, 2}};
  for (const auto& c : cases) {
    capture_.Clear();
    const std::string token = "refuse:" + std::to_string(c.refusal);
    std::unique_ptr<LocatorCommunicator> locator =
        Make("p", WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS, token.c_str(), "l");
    const std::string message =
        "code " + std::to_string(c.refusal) + ": refused " + std::to_string(c.refusal);
    EXPECT_TRUE(FailedWith(LoginV2(*locator), c.status, message));
    EXPECT_EQ(capture_.Count(message), 1u) << c.refusal;
    EXPECT_EQ(capture_.Lines().back(), "Error " + message);
  }
}

// name serves as the project for kList, the deployment for the LoginTo cases, and the player
// identity token for kLoginV2. A message ending in "*" is compared as a prefix. Unlike the refused
// exchange, each error here is logged exactly once.
TEST_P(Locator, BadAnswersBecomeLoggedLoginErrors) {
  enum Operation { kList, kLoginTo, kLoginToLegacy, kLoginV2 };
  // In the "bad-port" case, 70000 lies above 65535, the largest TCP port.
  const struct {
    const char* name;  // the project, the deployment or the player identity token
    Operation operation;
    std::int32_t code;
    const char* message;  // ends in "*": a prefix
  } cases[] = {
      {"refuse", kList, 7, "gRPC error PERMISSION_DENIED: no access"},
      {"garbage", kList, 2, "gRPC error INTERNAL: failed to parse response: *"},
      {"no-settings", kLoginTo, 2,
       "Receptionist response with no ProtocolSettingsV1 or ProtocolSettingsV2"},
      {"d", kLoginToLegacy, 2,
       "Expected ProtocolSettingsV1 in Receptionist response for the legacy network stack."},
      {"bad-port", kLoginV2, 2, "Receptionist response with invalid internal port (70000)"},
  };
  for (const auto& c : cases) {
    capture_.Clear();
    std::unique_ptr<LocatorCommunicator> locator =
        c.operation == kList ? Make(c.name, WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS, "t")
                             : Make("p", c.operation == kLoginV2
                                             ? WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS
                                             : WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS,
                                    c.name, "l");
    // Deployment "d" succeeds with type 4 in other tests, so with type 0 the failure comes from
    // the legacy stack's need for ProtocolSettingsV1.
    login::LoginResult<> result = c.operation == kList          ? List(*locator)
                                  : c.operation == kLoginTo     ? LoginTo(*locator, c.name)
                                  : c.operation == kLoginToLegacy ? LoginTo(*locator, c.name, 0)
                                                                  : LoginV2(*locator);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.Error().code, c.code) << c.name;
    const std::string message(result.Error().message);
    const std::string expected(c.message);
    if (expected.back() == '*') {
      EXPECT_TRUE(StartsWith(message, expected.substr(0, expected.size() - 1))) << message;
    } else {
      EXPECT_EQ(message, expected);
    }
    EXPECT_EQ(capture_.Count(message), 1u) << c.name;
    EXPECT_EQ(capture_.Lines().back(), "Error " + message) << c.name;
  }
}

// Once the first listing has opened the channel, a deadline of 0 fails with code 5 before any call
// reaches the service.
TEST_P(Locator, ACallAfterTheDeadlineFailsAtOnceAsATimeout) {
  std::unique_ptr<LocatorCommunicator> locator =
      Make("p", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS, "t");
  ASSERT_TRUE(List(*locator));
  // This drains the first listing's lines, so the later check sees only new ones.
  PrintedLines(server());
  EXPECT_TRUE(FailedWith(List(*locator, Deadline(0)), 5,
                         "gRPC error DEADLINE_EXCEEDED: client timeout expired"));
  EXPECT_TRUE(PrintedLines(server()).empty());  // no call arrived

  // A first operation that starts late times out connecting, or, when the
  // connect was instant, before its call.
  std::unique_ptr<LocatorCommunicator> late =
      Make("p", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS, "t");
  login::LoginResult<> result = List(*late, Deadline(0));
  ASSERT_FALSE(result);
  // Whether the late operation fails while connecting or just before its call, the code is 5 and
  // the service sees nothing.
  EXPECT_EQ(result.Error().code, 5);
  EXPECT_TRUE(StartsWith(std::string(result.Error().message), "gRPC error DEADLINE_EXCEEDED: "))
      << result.Error().message;
  EXPECT_TRUE(PrintedLines(server()).empty());
}

// The locator reports port 443 itself. The connect failure has code 2 and is logged twice, after
// the single connecting line that names port 443.
TEST_P(Locator, PortZeroMeans443AndAConnectFailureIsLoggedTwice) {
  // Nothing listens on port 443 of the loopback: the connect is refused.
  std::unique_ptr<LocatorCommunicator> locator =
      MakeAt("127.0.0.1", 0, !GetParam(), "p", WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS, "t");
  EXPECT_EQ(locator->port(), 443);
  login::LoginResult<> result = List(*locator, Deadline(5000));
  ASSERT_FALSE(result);
  const std::string message(result.Error().message);
  EXPECT_EQ(result.Error().code, 2);
  EXPECT_TRUE(StartsWith(message, "gRPC error INTERNAL: ")) << message;
  EXPECT_EQ(capture_.Lines(),
            (std::vector<std::string>{"Info connecting to LocateService at 127.0.0.1:443",
                                      "Error " + message, "Error " + message}));
}

// A parameter of true runs as "Tls", false as "Plain".
INSTANTIATE_TEST_SUITE_P(PlainAndTls, Locator, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Plain";
                         });

}  // namespace
