// The receptionist login against a python3-grpcio receptionist built from a
// test-only .proto, and the checked parsing of protocol settings.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "login/receptionist.h"
#include "login_test_util.h"
#include "support/log_capture.h"
#include "support/python_peer.h"
#include "support/python_server.h"
#include "support/wire_bytes.h"

namespace {

namespace proto = pbio_temporary::solvenmark::protocol;

using login_test::DefaultParameters;

// Builds bridge details in wire form one field at a time: hosts as bytes, ports as varints and a
// nested message in field 4. This lets a case write any 64-bit port value, such as 70000 or all
// bits set.
WireBytes Details(const std::string& external_host, const std::string& internal_host,
                  std::uint64_t internal_port, std::uint64_t external_port) {
  return WireBytes()
      .Bytes(1, external_host)
      .Bytes(2, internal_host)
      .Varint(3, internal_port)
      .Message(4, WireBytes().Bytes(1, "token"))
      .Varint(6, external_port);
}

// Wraps details as the only entry of field 1 (V1) or field 2 (V2) of the settings. The expected
// messages below show field 1 read as ProtocolSettingsV1 and field 2 as ProtocolSettingsV2.
WireBytes V1(const WireBytes& details) { return WireBytes().Message(1, WireBytes().Message(1, details)); }
WireBytes V2(const WireBytes& details) { return WireBytes().Message(2, WireBytes().Message(1, details)); }

// All 64 bits set; the expected messages show this value reported as -1.
constexpr std::uint64_t kMinusOne = ~std::uint64_t{0};

// The checks run in this order: parsing, the V1/V2 choice by connection type, details presence,
// details parsing, internal then external port, external then internal host. With an internal port
// of -1 and an external port of 70000, only the internal port is reported; with both hosts empty,
// only the external host is.
TEST(ParseProtocolSettings, ChecksInOrderAndReportsTheFirstFailure) {
  const WireBytes good = Details("ext", "int", 1, 2);
  struct Case {
    const char* name;
    std::uint8_t connection_type;
    std::string settings;
    std::string error;  // empty: success; ends in "*": a prefix
  };
  // Types 0, 1 and 2 accept V1 and read V1 when V2 is also present; types 3 and 4 reject V1 even
  // alongside V2. Ports 0 and 65535 both pass, and details without field 4 pass.
  const Case cases[] = {
      {"not wire format", 4, "\x0a\x05" "ab", "protocol settings could not be parsed: *"},
      {"V1 for the modular stack", 4, V1(good).str(),
       "Expected ProtocolSettingsV2 in Receptionist response when the legacy network stack is "
       "disabled."},
      {"V1 for the legacy stack", 0, V1(good).str(), ""},
      {"V1 and V2 read as V1", 2, V1(good).str() + V2(good).str(), ""},
      {"V1 and V2 for the modular stack", 3, V1(good).str() + V2(good).str(),
       "Expected ProtocolSettingsV2 in Receptionist response when the legacy network stack is "
       "disabled."},
      {"no settings", 4, "", "Receptionist response with no ProtocolSettingsV1 or ProtocolSettingsV2"},
      {"V2 for the legacy stack", 1, V2(good).str(),
       "Expected ProtocolSettingsV1 in Receptionist response for the legacy network stack."},
      {"no details", 4, WireBytes().Message(2, WireBytes().Varint(2, 1)).str(),
       "Receptionist response with no BridgeConnectionDetails"},
      {"details not wire format", 4,
       WireBytes().Message(2, WireBytes().Bytes(1, "\x0a\x05" "ab")).str(),
       "bridge details could not be parsed: *"},
      {"internal port 70000", 4, V2(Details("e", "i", 70000, 1)).str(),
       "Receptionist response with invalid internal port (70000)"},
      {"external port -1", 4, V2(Details("e", "i", 1, kMinusOne)).str(),
       "Receptionist response with invalid external port (-1)"},
      {"both ports bad", 4, V2(Details("e", "i", kMinusOne, 70000)).str(),
       "Receptionist response with invalid internal port (-1)"},
      {"ports 0 and 65535", 4, V2(Details("e", "i", 0, 65535)).str(), ""},
      {"both hosts empty", 4, V2(Details("", "", 1, 1)).str(),
       "Receptionist response with empty external host"},
      {"internal host empty", 4, V2(Details("e", "", 1, 1)).str(),
       "Receptionist response with empty internal host"},
      {"no session", 4, V2(WireBytes().Bytes(1, "e").Bytes(2, "i")).str(), ""},
  };
  for (const Case& c : cases) {
    // Fresh details and parameters for each case, so nothing parsed in one case carries into the
    // next.
    auto details = CreateOwnedPbioMessage<proto::BridgeConnectionDetails>();
    const Worker_ConnectionParameters parameters = DefaultParameters(c.connection_type);
    // The settings string is passed as a pointer-and-size view of unsigned bytes; it stays alive
    // for the call because c outlives the loop body.
    const Result<> result = login::ParseProtocolSettings(
        parameters, {reinterpret_cast<const unsigned char*>(c.settings.data()), c.settings.size()},
        details.Root());
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.name << ": " << result.Error().message;
    } else if (c.error.back() == '*') {
      // ASSERT stops at the first case that unexpectedly succeeds, since Error() is read on the
      // next line.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(std::string(result.Error().message).rfind(c.error.substr(0, c.error.size() - 1), 0),
                0u)
          << c.name << ": " << result.Error().message;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(std::string(result.Error().message), c.error) << c.name;
    }
  }
}

// Field 1 appears twice inside one V2 message, first with "first" details and then "second"
// details, plus an extra field 15 on the second.
TEST(ParseProtocolSettings, KeepsTheLastDetailsAndEverythingTheyHold) {
  const std::string settings =
      WireBytes()
          .Message(2, WireBytes()
                          .Message(1, Details("first", "first", 1, 1))
                          .Message(1, Details("second", "int", 70000, 9).Varint(15, 3)))
          .str();
  auto details = CreateOwnedPbioMessage<proto::BridgeConnectionDetails>();
  // Content set beforehand, which must be gone after parsing, showing the parsed details replace
  // rather than merge into the message.
  details.Root().set_deployment_certificate({reinterpret_cast<const unsigned char*>("old"), 3});
  const Result<> result = login::ParseProtocolSettings(
      DefaultParameters(4), {reinterpret_cast<const unsigned char*>(settings.data()), settings.size()},
      details.Root());
  // The failure comes from the second details' internal port of 70000, showing that the last
  // details are the ones checked.
  ASSERT_FALSE(result);
  // The failed check leaves what was parsed, the old content cleared.
  EXPECT_EQ(details.Root().external_host(), "second");
  EXPECT_EQ(details.Root().internal_port(), 70000);
  EXPECT_FALSE(details.Root().has_deployment_certificate());
  // Details() never writes field 15, so reading back 3 shows that a field outside the checked set
  // survives the parse.
  EXPECT_EQ((PbioGetField<15, PbioKindUint32>(details.Root())), 3u);
}

TEST(FillProtocolCapabilities, TheModularStackSendsOnlyAnEmptyField2) {
  // For types 3 and 4, the serialized capabilities are exactly the two bytes "\x12\x00" the test
  // name calls an empty field 2, so none of the legacy link settings get in.
  for (std::uint8_t type : {std::uint8_t{3}, std::uint8_t{4}}) {
    auto capabilities = CreateOwnedPbioMessage<proto::ProtocolCapabilities>();
    login::FillProtocolCapabilities(DefaultParameters(type), capabilities.Root());
    const PbioByteVector bytes = PbioSerializeMessage(capabilities.Root()).Value();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("\x12\x00", 2)) << int{type};
  }
}

// One python receptionist serves the whole suite. Tests read what it prints, so lines left over
// from earlier logins must be drained before each new login.
class Receptionist : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PythonServer(login_test::ReadScript("receptionist_server.py"),
                               TestSourceDir() + "/login");
    ASSERT_TRUE(server_->ok()) << "the python3-grpcio receptionist did not start";
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // The value of the server's next line tagged `tag`.
  static std::string Observed(const std::string& tag) {
    // Skips lines with other tags until one starts with the tag and a space, and returns the rest:
    // tag "request" on "request a b" gives "a b". When ReadLine yields nothing, a placeholder is
    // returned so the comparison fails with a readable value.
    for (;;) {
      std::optional<std::string> line = server_->ReadLine();
      if (!line) return "(no line " + tag + ")";
      if (line->rfind(tag + " ", 0) == 0) return line->substr(tag.size() + 1);
    }
  }
  // Reads until 100 ms pass with no line, discarding what earlier logins printed.
  static void DrainObservations() {
    while (server_->ReadLine(std::chrono::milliseconds(100))) {
    }
  }

  login::LoginResult<> LoginAs(const char* worker_type, std::uint8_t connection_type,
                               const Deadline& deadline = Deadline(10000)) {
    // Draining before connecting lets Observed read only the lines this login produces.
    DrainObservations();
    login::LoginResult<login::ReceptionistClient> client = login::ReceptionistClient::Connect(
        "127.0.0.1", server_->port(), deadline, capture_.shared_logger());
    // A failed connect is returned as the login's error, with the client result moved to take it.
    if (!client) return std::move(client).Error();
    Worker_ConnectionParameters parameters = DefaultParameters(connection_type);
    parameters.worker_type = worker_type;
    // Login is handed the member copy, which lives as long as the fixture.
    parameters_ = parameters;
    return client.Value().Login("worker-7", parameters_, deadline, details_.Root());
  }

  static PythonServer* server_;
  test_support::LogCapture capture_;
  Worker_ConnectionParameters parameters_{};
  OwnedPbioMessage<proto::BridgeConnectionDetails> details_ =
      CreateOwnedPbioMessage<proto::BridgeConnectionDetails>();
};

PythonServer* Receptionist::server_ = nullptr;

TEST_F(Receptionist, LogsInAndLogsEachStepWithTheTokenRedacted) {
  ASSERT_TRUE(LoginAs("client", 4));
  EXPECT_EQ(details_.Root().external_host(), "runtime.example");
  EXPECT_EQ(details_.Root().internal_host(), "10.1.2.3");
  EXPECT_EQ(details_.Root().internal_port(), 7777);
  EXPECT_EQ(details_.Root().external_port(), 8888);
  const auto session = details_.Root().session();
  ASSERT_TRUE(session.first);
  const PbioByteSpan token = session.second.token();
  EXPECT_EQ(std::string(token.begin(), token.end()), "session-token-1");

  // The server prints request, parameters and settings in that order, so Observed reads them in
  // sequence. The capabilities for type 4 are the same empty field 2 as above, here in octal
  // escapes.
  EXPECT_EQ(Observed("request"),
            "worker_type: \"client\" worker_id: \"worker-7\" protocol_capabilities: \"\\022\\000\"");
  // Parameter and settings text follow the server's own formatting, so they are taken from the
  // server and compared with what was logged.
  const std::string parameters = Observed("parameters");
  const std::string settings = Observed("settings");
  const std::string port = std::to_string(server_->port());
  EXPECT_EQ(capture_.Lines(),
            (std::vector<std::string>{
                "Info connecting to ReceptionistService at 127.0.0.1:" + port,
                "Info calling ReceptionistService::Login",
                "Info parameters: " + parameters,
                "Info parsing protocol settings",
                "Info successfully completed Receptionist flow",
                "Info protocol settings: " + settings,
            }));
  // The session token appears in no log line.
  EXPECT_EQ(capture_.Count("session-token-1"), 0u);
  const std::vector<test_support::CapturedRecord> records = capture_.Records();
  ASSERT_EQ(records.size(), 6u);
  // These bits match the net-status and traffic values checked in the login log test: 16 + 4 for
  // the connect line, 16 + 10 for parameters, 16 + 9 for settings.
  EXPECT_EQ(records[0].categories.bits(), 16 + 4);
  EXPECT_EQ(records[2].categories.bits(), 16 + 10);
  EXPECT_EQ(records[5].categories.bits(), 16 + 9);
}

// Worker type "legacy" gets a V1 reply, which the failure cases show is rejected for type 4; types
// 0, 1 and 2 accept it, so each login here succeeds.
TEST_F(Receptionist, SendsTheCapabilitiesOfEachConnectionType) {
  struct Case {
    std::uint8_t type;
    std::function<void(Worker_ConnectionParameters&)> change;
    const char* capabilities;
  };
  // Every case ends in the same diff-format tail, which is appended when comparing.
  const std::string diff = " diff_formats_supported: true diff_formats: 1 diff_formats: 2 "
                           "diff_formats: 3 diff_formats: 4 }";
  // Type 0 sends the tcp multiplex level 32 from the defaults. Type 1 shows
  // connection_timeout_millis is read, through the override to 1234. Type 9 sends an empty link.
  const std::vector<Case> cases = {
      {0, nullptr, "legacy { link { tcp { multiplex_level: 32 } }"},
      {1, [](Worker_ConnectionParameters& p) { p.network.connection_timeout_millis = 1234; },
       "legacy { link { raknet { link_timeout_millis: 60000 connection_timeout_millis: 1234 } }"},
      {2, nullptr,
       "legacy { link { kcp { fast_retransmission: true early_retransmission: true "
       "non_concessional_flow_control: true multiplex_level: 1 update_interval_millis: 10 "
       "min_rto_millis: 10 heartbeat { interval_millis: 10000 timeout_millis: 60000 } "
       "receive_window_size: 1000 send_window_size: 500 insecure: 0 } }"},
      {2,
       [](Worker_ConnectionParameters& p) {
         // Enabling the codec adds erasure_codec with the defaults 10, 2 and 16. security_type 0
         // turns insecure from 0 to 1, and fast_retransmission becomes false.
         p.network.kcp.enable_erasure_codec = 1;
         p.network.kcp.security_type = 0;
         p.network.kcp.fast_retransmission = 0;
       },
       "legacy { link { kcp { fast_retransmission: false early_retransmission: true "
       "non_concessional_flow_control: true multiplex_level: 1 update_interval_millis: 10 "
       "min_rto_millis: 10 erasure_codec { original_packets: 10 recovery_packets: 2 "
       "window_size: 16 } heartbeat { interval_millis: 10000 timeout_millis: 60000 } "
       "receive_window_size: 1000 send_window_size: 500 insecure: 1 } }"},
      {9, nullptr, "legacy { link { }"},
  };
  for (const Case& c : cases) {
    // Each case uses a new client, drained first so Observed reads this case's capabilities.
    DrainObservations();
    login::LoginResult<login::ReceptionistClient> client = login::ReceptionistClient::Connect(
        "127.0.0.1", server_->port(), Deadline(10000), capture_.shared_logger());
    ASSERT_TRUE(client);
    Worker_ConnectionParameters parameters = DefaultParameters(c.type);
    parameters.worker_type = "legacy";
    if (c.change) c.change(parameters);
    EXPECT_TRUE(client.Value().Login("w", parameters, Deadline(10000), details_.Root()));
    EXPECT_EQ(Observed("capabilities"), c.capabilities + diff) << int{c.type};
  }
}

// The worker type chooses the server's reply. The gRPC refusal yields code 7, while each settings
// check failure yields code 2.
TEST_F(Receptionist, FailuresBecomeLoggedLoginErrors) {
  struct Case {
    const char* worker_type;
    std::uint8_t connection_type;
    std::int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {"refuse", 4, 7, "gRPC error UNAUTHENTICATED: not allowed"},
      {"empty", 4, 2, "Receptionist response with no ProtocolSettingsV1 or ProtocolSettingsV2"},
      {"bad-port", 3, 2, "Receptionist response with invalid internal port (70000)"},
      {"legacy", 4, 2,
       "Expected ProtocolSettingsV2 in Receptionist response when the legacy network stack is "
       "disabled."},
      {"client", 0, 2,
       "Expected ProtocolSettingsV1 in Receptionist response for the legacy network stack."},
  };
  for (const Case& c : cases) {
    // Clearing the capture makes Count and Lines().back see only this case's records.
    capture_.Clear();
    login::LoginResult<> result = LoginAs(c.worker_type, c.connection_type);
    ASSERT_FALSE(result) << c.worker_type;
    EXPECT_EQ(result.Error().code, c.code) << c.worker_type;
    EXPECT_EQ(result.Error().message, c.message);
    EXPECT_EQ(capture_.Count(c.message), 1u) << c.worker_type;
    // The error is logged exactly once, and it is the last line of the login.
    EXPECT_EQ(capture_.Lines().back(), std::string("Error ") + c.message);
  }
}

TEST_F(Receptionist, ALoginAfterTheDeadlineFailsAtOnceAsATimeout) {
  DrainObservations();
  login::LoginResult<login::ReceptionistClient> client = login::ReceptionistClient::Connect(
      "127.0.0.1", server_->port(), Deadline(10000), capture_.shared_logger());
  ASSERT_TRUE(client);
  Worker_ConnectionParameters parameters = DefaultParameters(4);
  // Deadline(0) has already passed, so Login fails with code 5 without sending anything; the
  // server prints no line within 300 ms.
  login::LoginResult<> result =
      client.Value().Login("w", parameters, Deadline(0), details_.Root());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.Error().code, 5);
  EXPECT_EQ(result.Error().message, "gRPC error DEADLINE_EXCEEDED: client timeout expired");
  EXPECT_FALSE(server_->ReadLine(std::chrono::milliseconds(300)));  // no call arrived
}

TEST_F(Receptionist, AnUnreachableReceptionistIsALoggedConnectError) {
  // Nothing listens on port 1 of the loopback: the connect is refused.
  login::LoginResult<login::ReceptionistClient> client = login::ReceptionistClient::Connect(
      "127.0.0.1", 1, Deadline(5000), capture_.shared_logger());
  ASSERT_FALSE(client);
  // Code 2 is also what the settings checks above return.
  EXPECT_EQ(client.Error().code, 2);
  EXPECT_EQ(std::string(client.Error().message).rfind("gRPC error INTERNAL: ", 0), 0u)
      << client.Error().message;
  // A failed connect logs the attempt, then one error line holding the returned message.
  EXPECT_EQ(capture_.Lines(),
            (std::vector<std::string>{"Info connecting to ReceptionistService at 127.0.0.1:1",
                                      "Error " + std::string(client.Error().message)}));
}

}  // namespace
