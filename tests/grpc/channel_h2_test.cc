// The channel against a scripted python3-h2 server, for what a gRPC server
// never sends.

#include <gtest/gtest.h>

#include <string>

#include "grpc_test_util.h"

namespace {

using grpc_test::MakeStatus;
using grpc_test::UnaryCall;
using ngrpc::ErrorCode;

constexpr char kH2ServerScript[] = "h2_server.py";

class H2Server : public grpc_test::ServerSuite<kH2ServerScript> {
 protected:
  // The header list the server saw for the last request.
  std::string SeenHeaders() {
    for (;;) {
      std::optional<std::string> line = server_->ReadLine();
      if (!line) return "";
      if (line->rfind("headers ", 0) == 0) return line->substr(8);
    }
  }
};

TEST_F(H2Server, SendsTheFixedHeadersInOrderThenMetadataAscending) {
  ngrpc::CallOptions options;
  options.timeout_ms = 60000;
  options.metadata.emplace("x-b", "2");
  options.metadata.emplace("Content-Type", "caps");
  options.metadata.emplace("x-a", "1");
  options.metadata.emplace("x-a", "0");
  grpc_test::Outcome outcome = UnaryCall(*channel_, "/h/headers", "req", options);
  EXPECT_TRUE(outcome.received);
  EXPECT_EQ(outcome.status, MakeStatus(ErrorCode::OK, ""));
  // "Content-Type" is not reserved: it goes as metadata, in its key order
  // (capitals first), and HTTP/2 carries header names in lower case.
  const std::string seen = SeenHeaders();
  const std::string port = std::to_string(server_->port());
  // grpc-timeout is the time left when the headers were built.
  const std::size_t timeout = seen.find("[\"grpc-timeout\", \"");
  ASSERT_NE(timeout, std::string::npos) << seen;
  const std::string value = seen.substr(timeout + 18, seen.find('"', timeout + 18) - timeout - 18);
  EXPECT_EQ(value.back(), 'm');
  EXPECT_GE(std::stoi(value), 59000);
  std::string expected =
      "[[\":method\", \"POST\"], [\":scheme\", \"http\"], [\":path\", \"/h/headers\"], "
      "[\":authority\", \"127.0.0.1\"], [\"grpc-timeout\", \"" + value + "\"], "
      "[\"te\", \"trailers\"], [\"content-type\", \"application/grpc+proto\"], "
      "[\"user-agent\", \"grpc-c++-ngrpc/0.1.0 (solvenmark)\"], [\"content-type\", \"caps\"], "
      "[\"x-a\", \"1\"], [\"x-a\", \"0\"], [\"x-b\", \"2\"]]";
  EXPECT_EQ(seen, expected);
}

TEST_F(H2Server, ResponseShapesGiveTheirStatuses) {
  struct Case {
    const char* path;
    bool received;
    std::string response;
    ngrpc::Status status;
  };
  const Case cases[] = {
      {"/h/headers", true, "", MakeStatus(ErrorCode::OK, "")},
      {"/h/message-only", false, "", MakeStatus(ErrorCode::INTERNAL, "received no status code with message :oops")},
      {"/h/no-status", false, "", MakeStatus(ErrorCode::INTERNAL, "nghttp2 stream closed prematurely")},
      {"/h/split", true, "hello", MakeStatus(ErrorCode::OK, "")},
      {"/h/exact5", true, "abc", MakeStatus(ErrorCode::OK, "")},
      {"/h/overlong", false, "", MakeStatus(ErrorCode::INTERNAL, "more response data received than expected")},
      {"/h/short", false, "", MakeStatus(ErrorCode::INTERNAL, "less response data received than expected")},
      // The server's own failure wins over what the body lacks.
      {"/h/short-status", false, "", MakeStatus(ErrorCode::NOT_FOUND, "x")},
      // grpc-message is percent-decoded; malformed escapes stay as they are.
      {"/h/escapes", false, "", MakeStatus(ErrorCode::INVALID_ARGUMENT, "A\xe2\x9c\x93 %zz %4 100%")},
      {"/h/short-prefix", false, "",
       MakeStatus(ErrorCode::INTERNAL, "malformed response message: incomplete length prefix")},
      // Announces 4 GiB and sends nothing more: nothing of that size is allocated.
      {"/h/huge", false, "", MakeStatus(ErrorCode::INTERNAL, "less response data received than expected")},
  };
  for (const Case& c : cases) {
    grpc_test::Outcome outcome = UnaryCall(*channel_, c.path, "request");
    EXPECT_TRUE(outcome.sent) << c.path;
    EXPECT_EQ(outcome.received, c.received) << c.path;
    EXPECT_EQ(outcome.response, c.response) << c.path;
    EXPECT_EQ(outcome.status, c.status) << c.path;
  }
}

TEST_F(H2Server, ResetStreamCodesMapToStatuses) {
  struct Case {
    const char* code;
    ErrorCode status;
    const char* printed;
  };
  const Case cases[] = {{"7", ErrorCode::UNAVAILABLE, "7"},         {"8", ErrorCode::CANCELLED, "8"},
                        {"11", ErrorCode::RESOURCE_EXHAUSTED, "11"}, {"12", ErrorCode::PERMISSION_DENIED, "12"},
                        {"13", ErrorCode::UNKNOWN, "13"},           {"2", ErrorCode::INTERNAL, "2"},
                        {"2147483648", ErrorCode::UNKNOWN, "-2147483648"}};
  for (const Case& c : cases) {
    grpc_test::Outcome outcome = UnaryCall(*channel_, std::string("/h/rst/") + c.code, "x");
    EXPECT_FALSE(outcome.received) << c.code;
    EXPECT_EQ(outcome.status.code, static_cast<std::int32_t>(c.status)) << c.code;
    EXPECT_EQ(std::string(outcome.status.message),
              std::string("http2 RST_STREAM frame received with code ") + c.printed);
  }
}

TEST_F(H2Server, StatusBeforeTheRequestIsReadEndsSend) {
  // The server answers at once and never opens its window again: a request
  // larger than the initial window cannot complete, and the finished call
  // ends Send's wait.
  const std::string request(100000, 'r');
  grpc_test::Outcome outcome = UnaryCall(*channel_, "/h/early-ok", request);
  EXPECT_TRUE(outcome.sent);
  EXPECT_TRUE(outcome.received);
  EXPECT_EQ(outcome.status, MakeStatus(ErrorCode::OK, ""));
  // nghttp2 may still read the unsent body: the channel keeps it.
  EXPECT_EQ(channel_->PendingRequestBodies(), 1u);
  channel_.reset();  // deleting the session with the stream open is clean under ASan
}

// Against a server that allows one stream at a time, a call waits for the
// stream of the one before it to close, up to its own deadline.
TEST(H2ServerWithOneStream, ACallWaitsForAFreeStreamUntilItsDeadline) {
  PythonServer server(grpc_test::ReadScript(kH2ServerScript), "1");
  ASSERT_TRUE(server.ok());
  std::shared_ptr<ngrpc::ProtocolChannel> channel = grpc_test::ConnectTo(server.port());
  ASSERT_TRUE(channel);
  const std::uint8_t request[] = {'r'};
  // A whole call first, so that the server's limit is in force.
  ASSERT_TRUE(UnaryCall(*channel, "/h/headers", "x").received);

  ngrpc::Call first = channel->StartCall("/h/exact5", {});
  ngrpc::Call second = channel->StartCall("/h/split", {});
  ASSERT_TRUE(first.Send(request, 1));
  ASSERT_TRUE(second.Send(request, 1)) << second.Finish().message;
  ngrpc::ByteVector a, b;
  EXPECT_TRUE(second.Receive(b));
  EXPECT_TRUE(first.Receive(a));
  EXPECT_EQ(std::string(a.begin(), a.end()), "abc");
  EXPECT_EQ(std::string(b.begin(), b.end()), "hello");

  // A stream the server never answers holds the only slot: the next call
  // gives up at its deadline, and its queued request never opens a stream.
  ngrpc::Call held = channel->StartCall("/h/hold", {});
  ASSERT_TRUE(held.Send(request, 1));
  ngrpc::CallOptions options;
  options.timeout_ms = 300;
  grpc_test::Outcome waited = UnaryCall(*channel, "/h/headers", "x", options);
  EXPECT_FALSE(waited.sent);
  EXPECT_EQ(waited.status, MakeStatus(ErrorCode::DEADLINE_EXCEEDED, "client timeout expired"));
  EXPECT_EQ(held.Finish(), MakeStatus(ErrorCode::CANCELLED, "client terminated call early"));
}

TEST_F(H2Server, PeerClosingMidCallIsUnavailable) {
  grpc_test::Outcome outcome = UnaryCall(*channel_, "/h/close", "x");
  EXPECT_FALSE(outcome.received);
  EXPECT_EQ(outcome.status, MakeStatus(ErrorCode::UNAVAILABLE, "remote peer closed the connection"));
}

}  // namespace
