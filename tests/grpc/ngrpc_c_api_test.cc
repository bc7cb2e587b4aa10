// The exported Ngrpc_* functions over TLS against a python3-grpcio server
// with a certificate from a test root.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "grpc_test_util.h"
#include "tls_test_util.h"
#include "worker_sdk/ngrpc.h"

namespace {

using grpc_test::Pki;

// code starts at -1 so that a status never filled in cannot be mistaken for OK (0).
struct CallResult {
  bool sent = false;
  bool has_data = false;
  std::string response;
  Ngrpc_StatusCode code = -1;
  std::string message;
};

class NgrpcTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server is given the paths of the localhost certificate and key; no assertion is made
    // here, so SetUp checks the server before each test.
    server_ = new PythonServer(grpc_test::ReadScript("grpc_server.py"),
                               Pki().Path("localhost_cert.pem") + " " + Pki().Path("localhost_key.pem"));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_ && server_->ok()) << "the python3-grpcio TLS server did not start"; }

  static Ngrpc_Channel* Create(const std::vector<const char*>& roots, std::uint64_t timeout_ms = 5000,
                               std::uint16_t port = 0) {
    // certificates holds only a count and a pointer into roots, so roots must stay alive across
    // the Ngrpc_Create call below.
    const Ngrpc_RootCertificates certificates{static_cast<std::uint32_t>(roots.size()), roots.data()};
    const Ngrpc_ChannelParameters parameters{timeout_ms, 1, &certificates};
    // A port of 0 selects the shared server's port; the failure tests pass a free port or a silent
    // listener's port instead.
    return Ngrpc_Create("localhost", port != 0 ? port : server_->port(), &parameters);
  }
  static Ngrpc_Channel* Create() { return Create({Pki().ca_cert.c_str()}); }

  static CallResult Call(Ngrpc_Channel* channel, const char* method, const std::string& request,
                         std::uint64_t timeout_ms = 0, std::vector<Ngrpc_MetadataEntry> metadata = {}) {
    // Runs one call through MakeCall, Send, Receive twice, FinishCall and DestroyCall; the second
    // Receive must return a null pointer and size 0, so a response is handed out only once.
    const Ngrpc_CallParameters parameters{timeout_ms, static_cast<std::uint32_t>(metadata.size()), metadata.data()};
    Ngrpc_Call* call = Ngrpc_MakeCall(channel, method, &parameters);
    CallResult result;
    result.sent = Ngrpc_Send(call, reinterpret_cast<const std::uint8_t*>(request.data()),
                             static_cast<std::uint32_t>(request.size())) == 1;
    const Ngrpc_Message message = Ngrpc_Receive(call);
    // has_data depends on a non-null pointer, not on the size, so an empty echo still counts as
    // data, as the empty case below expects.
    result.has_data = message.data != nullptr;
    if (message.data != nullptr) result.response.assign(reinterpret_cast<const char*>(message.data), message.size);
    const Ngrpc_Message again = Ngrpc_Receive(call);
    EXPECT_EQ(again.data, nullptr);
    EXPECT_EQ(again.size, 0u);
    const Ngrpc_Status status = Ngrpc_FinishCall(call);
    result.code = status.code;
    // The status message is copied into a std::string before the call is destroyed, so the result
    // no longer refers to the C string.
    result.message = status.message;
    Ngrpc_DestroyCall(call);
    return result;
  }

  // A plain static member, defined outside the class below, because this fixture is not a
  // template.
  static PythonServer* server_;
};

PythonServer* NgrpcTls::server_ = nullptr;

TEST_F(NgrpcTls, CompletesCallsAndReportsStatusesAndDeadlines) {
  Ngrpc_Channel* channel = Create();
  const Ngrpc_Status created = Ngrpc_GetStatus(channel);
  ASSERT_EQ(created.code, 0) << created.message;
  // STREQ against "" requires a non-null, empty message on a successful connection.
  EXPECT_STREQ(created.message, "");

  CallResult echo = Call(channel, "/test.Echo/Echo", "hello over tls");
  EXPECT_TRUE(echo.sent);
  EXPECT_TRUE(echo.has_data);
  EXPECT_EQ(echo.response, "hello over tls");
  EXPECT_EQ(echo.code, 0);
  EXPECT_EQ(echo.message, "");

  // Status 0 without a message: readable data of size 0.
  CallResult empty = Call(channel, "/test.Echo/Echo", "");
  EXPECT_TRUE(empty.has_data);
  EXPECT_EQ(empty.response, "");

  // The request is written as code:message, and the status comes back with exactly those values, 7
  // and "not yours", with no data.
  CallResult aborted = Call(channel, "/test.Echo/Abort", "7:not yours");
  EXPECT_FALSE(aborted.has_data);
  EXPECT_EQ(aborted.code, 7);
  EXPECT_EQ(aborted.message, "not yours");

  // The 100 ms deadline ends the call before the Sleep method answers; code 4 is DEADLINE_EXCEEDED
  // in the names table below.
  CallResult late = Call(channel, "/test.Echo/Sleep", "1000", 100);
  EXPECT_FALSE(late.has_data);
  EXPECT_EQ(late.code, 4);
  EXPECT_EQ(late.message, "client timeout expired");

  CallResult metadata = Call(channel, "/test.Echo/Metadata", "", 0,
                             {{"zz-key", "z"}, {"aa-key", "first"}, {"aa-key", "second"}});
  const std::size_t first = metadata.response.find("aa-key=first");
  const std::size_t second = metadata.response.find("aa-key=second");
  ASSERT_NE(first, std::string::npos) << metadata.response;
  // Both aa-key values must reach the server in the order given, so duplicate keys are neither
  // merged nor reordered.
  EXPECT_LT(first, second) << metadata.response;
  Ngrpc_Destroy(channel);
}

TEST_F(NgrpcTls, CallsLiveIndependentlyOnOneChannelAndDieWithIt) {
  Ngrpc_Channel* channel = Create();
  ASSERT_EQ(Ngrpc_GetStatus(channel).code, 0);
  const Ngrpc_CallParameters none{0, 0, nullptr};
  Ngrpc_Call* calls[3];
  for (Ngrpc_Call*& call : calls) call = Ngrpc_MakeCall(channel, "/test.Echo/Echo", &none);

  // A call never sent finishes cancelled, the same each time.
  for (int i = 0; i < 2; ++i) {
    const Ngrpc_Status status = Ngrpc_FinishCall(calls[0]);
    // Code 1 is CANCELLED in the names table.
    EXPECT_EQ(status.code, 1);
    EXPECT_STREQ(status.message, "client terminated call early");
  }
  EXPECT_EQ(Ngrpc_Receive(calls[0]).data, nullptr);

  // Destroying calls[1] without sending must not disturb calls[2], which still completes its "xy"
  // echo with status 0.
  Ngrpc_DestroyCall(calls[1]);
  const std::uint8_t request[] = {'x', 'y'};
  ASSERT_EQ(Ngrpc_Send(calls[2], request, sizeof request), 1);
  const Ngrpc_Message message = Ngrpc_Receive(calls[2]);
  ASSERT_NE(message.data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.data), message.size), "xy");
  EXPECT_EQ(Ngrpc_FinishCall(calls[2]).code, 0);

  // A fresh call still works after the removal, and every remaining call
  // goes with the channel.
  EXPECT_EQ(Call(channel, "/test.Echo/Echo", "again").response, "again");
  // This call is neither finished nor destroyed before the channel goes; passing nullptr to
  // Ngrpc_Destroy must also return without failing the test.
  Ngrpc_MakeCall(channel, "/test.Echo/Echo", &none);
  Ngrpc_Destroy(channel);
  Ngrpc_Destroy(nullptr);
}

TEST_F(NgrpcTls, FailedConnectionsReportStatusAndMessage) {
  // Each failure message names the host and port that the channel tried to reach.
  const std::string prefix = "error connecting to localhost:" + std::to_string(server_->port()) + ": ";
  struct Case {
    const char* name;
    std::vector<const char*> roots;
    Ngrpc_StatusCode code;
    std::string message_start;
  };
  // Code 13 is INTERNAL in the names table; an empty or unrelated trust list fails in the
  // handshake, while a PEM with a bogus body fails as soon as the root is read.
  const Case cases[] = {
      {"no roots", {}, 13, prefix + "TLS handshake failed"},
      {"an unrelated root", {Pki().other_ca_cert.c_str()}, 13, prefix + "TLS handshake failed"},
      {"an unparsable root", {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----"}, 13,
       prefix + "failed to read X509 certificate"},
  };
  for (const Case& c : cases) {
    Ngrpc_Channel* channel = Create(c.roots);
    const Ngrpc_Status status = Ngrpc_GetStatus(channel);
    EXPECT_EQ(status.code, c.code) << c.name << ": " << status.message;
    // Only the start of each message is fixed, leaving the detail that follows it free.
    EXPECT_EQ(std::string(status.message).rfind(c.message_start, 0), 0u) << c.name << ": " << status.message;
    Ngrpc_Destroy(channel);
  }

  // Nothing listens: a non-zero status with a message.
  Ngrpc_Channel* closed = Create({Pki().ca_cert.c_str()}, 2000, grpc_test::FreePort());
  EXPECT_NE(Ngrpc_GetStatus(closed).code, 0);
  EXPECT_STRNE(Ngrpc_GetStatus(closed).message, "");
  Ngrpc_Destroy(closed);

  // A listener that never answers the handshake.
  LoopbackListener silent;
  const auto start = std::chrono::steady_clock::now();
  Ngrpc_Channel* timed_out = Create({Pki().ca_cert.c_str()}, 300, silent.port());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The 300 ms timeout bounds the handshake: Create returns no earlier than 299 ms, which allows 1
  // ms of clock rounding, and reports code 4 through the channel status.
  EXPECT_GE(elapsed, std::chrono::milliseconds(299));
  EXPECT_LT(elapsed, std::chrono::seconds(20));  // only stops a hung handshake
  EXPECT_EQ(Ngrpc_GetStatus(timed_out).code, 4);
  EXPECT_EQ(std::string(Ngrpc_GetStatus(timed_out).message),
            "error connecting to localhost:" + std::to_string(silent.port()) + ": timed out during TLS handshake");
  Ngrpc_Destroy(timed_out);
}

TEST(NgrpcStatusNames, NameEveryCodeAndNothingElse) {
  const char* names[] = {"OK",
                         "CANCELLED",
                         "UNKNOWN",
                         "INVALID_ARGUMENT",
                         "DEADLINE_EXCEEDED",
                         "NOT_FOUND",
                         "ALREADY_EXISTS",
                         "PERMISSION_DENIED",
                         "RESOURCE_EXHAUSTED",
                         "FAILED_PRECONDITION",
                         "ABORTED",
                         "OUT_OF_RANGE",
                         "UNIMPLEMENTED",
                         "INTERNAL",
                         "UNAVAILABLE",
                         "DATA_LOSS",
                         "UNAUTHENTICATED"};
  // Codes 0 to 16 map to the names in order and 100 maps to the client-error name; the values next
  // to each range (17, 99, 101, -1) and -5 must all give the unknown text.
  for (int code = 0; code <= 16; ++code) EXPECT_STREQ(Ngrpc_StatusCodeToString(code), names[code]);
  EXPECT_STREQ(Ngrpc_StatusCodeToString(100), "NGRPC_CLIENT_ERROR");
  for (int code : {17, 99, 101, -1, -5}) EXPECT_STREQ(Ngrpc_StatusCodeToString(code), "(UNKNOWN NGRPC STATUS CODE)");
}

}  // namespace
