// Typed channels and unary calls against a python3-grpcio server, and the
// gRPC status table of the login errors.

#include <gtest/gtest.h>

#include <string>

#include "grpc/typed_channel.h"
#include "grpc_test_util.h"
#include "protocol/accessors.h"

namespace {

using ngrpc::Status;
using TestChannel = ngrpc::Channel<ngrpc::ReceptionistService>;

// Names the server script for PythonServerSuite; as a namespace-scope array it has the linkage a
// template argument needs.
constexpr char kScript[] = "typed_server.py";

class TypedChannel : public grpc_test::PythonServerSuite<kScript> {
 protected:
  void SetUp() override {
    // Each test gets a fresh channel to the suite's server; the assertion stops the test when the
    // server did not start or failed.
    ASSERT_TRUE(server_ && server_->ok());
    auto channel = TestChannel::Create("127.0.0.1", server_->port(), ngrpc::MakeTcpTransport(5000));
    ASSERT_TRUE(channel) << channel.Error().message;
    channel_ = channel.Value();
  }

  // Runs one unary call of /test.Typed/<method>.
  Status Call(const char* method, PbioMessage request, PbioMessage response,
              const Deadline& deadline = Deadline(10000)) {
    // The full method path is "/test.Typed/" followed by the name, e.g. "/test.Typed/Echo"; the
    // deadline defaults to Deadline(10000).
    ngrpc::TypedCall call = channel_->StartCall(usl::string("/test.Typed/") + method, deadline);
    return call.Unary(request, response);
  }

  std::shared_ptr<TestChannel> channel_;
};

TEST_F(TypedChannel, UnaryCallCarriesTheRequestFieldsBothWays) {
  auto request = CreateOwnedPbioMessage();
  auto response = CreateOwnedPbioMessage();
  PbioSetField<1, PbioKindString>(request.Root(), "hello");
  PbioSetField<2, PbioKindUint64>(request.Root(), 1u << 20);
  // Field 7 is set before the call and the echoed request lacks it, so its absence afterwards
  // shows Unary replaces the response instead of merging into it.
  PbioSetField<7, PbioKindString>(response.Root(), "stale");

  EXPECT_EQ(Call("Echo", request.Root(), response.Root()), (Status{0, usl::string()}));
  EXPECT_EQ((PbioGetField<1, PbioKindString>(response.Root())), "hello");
  EXPECT_EQ((PbioGetField<2, PbioKindUint64>(response.Root())), 1u << 20);
  EXPECT_FALSE((PbioHasField<7, PbioKindString>(response.Root())));
}

TEST_F(TypedChannel, AnEmptyAnswerLeavesAnEmptyResponse) {
  auto request = CreateOwnedPbioMessage();
  auto response = CreateOwnedPbioMessage();
  // An empty request echoes as an empty answer, and the preset field 3 is cleared with it: no
  // field ids remain.
  PbioSetField<3, PbioKindString>(response.Root(), "stale");
  EXPECT_EQ(Call("Echo", request.Root(), response.Root()), (Status{0, usl::string()}));
  EXPECT_TRUE(PbioGetUniqueFieldIdVector(response.Root()).empty());
}

TEST_F(TypedChannel, AnUnparseableAnswerWithStatusOkIsInternal) {
  auto request = CreateOwnedPbioMessage();
  auto response = CreateOwnedPbioMessage();
  // The Garbage handler answers with bytes that do not parse; despite status OK the call reports
  // 13, INTERNAL in gRPC numbering, with a message starting with this prefix.
  const Status status = Call("Garbage", request.Root(), response.Root());
  EXPECT_EQ(status.code, 13);
  EXPECT_EQ(std::string(status.message).rfind("failed to parse response: ", 0), 0u)
      << status.message;
}

TEST_F(TypedChannel, TheServiceStatusBecomesALoginError) {
  auto request = CreateOwnedPbioMessage();
  auto response = CreateOwnedPbioMessage();
  // The service's status 16 and its text reach the caller unchanged; GrpcErrorMessage then gives
  // LoginError code 7 and a message of the form "gRPC error NAME: text".
  const Status status = Call("Refuse", request.Root(), response.Root());
  EXPECT_EQ(status, (Status{16, usl::string("bad token")}));
  const ngrpc::LoginError error = ngrpc::GrpcErrorMessage(status);
  EXPECT_EQ(error.code, 7);
  EXPECT_EQ(error.message, "gRPC error UNAUTHENTICATED: bad token");
}

TEST_F(TypedChannel, ACallAfterItsDeadlineFailsAtOnceAndSendsNothing) {
  auto request = CreateOwnedPbioMessage();
  auto response = CreateOwnedPbioMessage();
  // Drain the observation lines left by earlier tests, each wait lasting 200 ms, so the next
  // ReadLine sees only this test's calls.
  while (server_->ReadLine(std::chrono::milliseconds(200))) {
  }  // earlier tests' observations
  // A 5 s handler: without the check the call would have no deadline at all.
  EXPECT_EQ(Call("Sleep", request.Root(), response.Root(), Deadline(0)),
            (Status{4, usl::string("client timeout expired")}));
  EXPECT_EQ(Call("Echo", request.Root(), response.Root()), (Status{0, usl::string()}));
  // The first line the server reports after draining is the Echo call, so the Sleep call with its
  // expired Deadline(0) failed before anything was sent.
  EXPECT_EQ(server_->ReadLine(), "Echo");  // the server never saw the Sleep call
}

TEST_F(TypedChannel, ACallKeepsItsChannelAlive) {
  auto request = CreateOwnedPbioMessage();
  auto response = CreateOwnedPbioMessage();
  PbioSetField<1, PbioKindString>(request.Root(), "kept");
  // TypedCall holds its own reference to the channel: after the test drops its pointer, the call
  // still runs and echoes field 1.
  ngrpc::TypedCall call = channel_->StartCall("/test.Typed/Echo", Deadline(10000));
  channel_.reset();
  EXPECT_EQ(call.Unary(request.Root(), response.Root()), (Status{0, usl::string()}));
  EXPECT_EQ((PbioGetField<1, PbioKindString>(response.Root())), "kept");
}

TEST(TypedChannelCreate, AConnectFailureKeepsItsCodeAndText) {
  // Nothing listens on port 1 of the loopback: the connect is refused.
  auto typed = TestChannel::Create("127.0.0.1", 1, ngrpc::MakeTcpTransport(2000));
  auto plain = ngrpc::ProtocolChannel::Connect("127.0.0.1", 1, ngrpc::MakeTcpTransport(2000));
  ASSERT_FALSE(typed);
  ASSERT_FALSE(plain);
  // Create and plain Connect fail with identical code and text, so the typed layer passes the
  // connect error on unchanged.
  EXPECT_EQ(typed.Error().code, plain.Error().code);
  EXPECT_EQ(typed.Error().message, plain.Error().message);
  // Fed through GrpcErrorMessage as a status, that transport code gives connection code 2.
  EXPECT_EQ(ngrpc::GrpcErrorMessage(Status{static_cast<std::int32_t>(typed.Error().code),
                                           typed.Error().message})
                .code,
            2);
}

TEST(GrpcErrorMessage, MapsEveryStatusToItsNameAndConnectionCode) {
  struct Case {
    std::int32_t grpc_code;
    const char* text;
    std::int32_t connection_code;
  };
  // Codes with a standard gRPC name use it; 17 and -3 are outside the table and share the unknown
  // text, and 100 has its own name. Several gRPC codes share a connection code, e.g. 12 and 16
  // both give 7.
  const Case cases[] = {
      {0, "gRPC error OK: M", 1},
      {1, "gRPC error CANCELLED: M", 6},
      {4, "gRPC error DEADLINE_EXCEEDED: M", 5},
      {8, "gRPC error RESOURCE_EXHAUSTED: M", 2},
      {12, "gRPC error UNIMPLEMENTED: M", 7},
      {14, "gRPC error UNAVAILABLE: M", 4},
      {16, "gRPC error UNAUTHENTICATED: M", 7},
      {17, "gRPC error (UNKNOWN NGRPC STATUS CODE): M", 2},
      {-3, "gRPC error (UNKNOWN NGRPC STATUS CODE): M", 2},
      {100, "gRPC error NGRPC_CLIENT_ERROR: M", 2},
  };
  for (const Case& c : cases) {
    // Every message is "gRPC error ", the name, ": " and the status text, here "M".
    const ngrpc::LoginError error = ngrpc::GrpcErrorMessage(Status{c.grpc_code, usl::string("M")});
    EXPECT_EQ(error.message, c.text);
    EXPECT_EQ(error.code, c.connection_code) << c.grpc_code;
  }
}

}  // namespace
