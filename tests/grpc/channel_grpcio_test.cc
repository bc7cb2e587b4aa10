// The channel against a python3-grpcio server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grpc_test_util.h"

namespace {

using grpc_test::MakeStatus;
using grpc_test::UnaryCall;
using ngrpc::ErrorCode;

// A named constexpr array is used because a string literal cannot be a template argument, and
// ServerSuite takes the script name as one.
constexpr char kGrpcioServerScript[] = "grpc_server.py";

using GrpcioServer = grpc_test::ServerSuite<kGrpcioServerScript>;

TEST_F(GrpcioServer, EchoesMessagesOfEverySizeOnOneChannel) {
  // Sizes 0, 65536 and 8 << 20 = 8388608 bytes all run in turn on the single channel_ from the
  // fixture, so an empty body and large bodies share one connection.
  for (std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{8} << 20}) {
    std::string request(size, '\0');
    // The i >> 11 term shifts the i * 7 byte cycle every 2048 bytes, so a misplaced chunk changes
    // the data: for example, i = 2048 gives 14337, which is stored as byte 1.
    for (std::size_t i = 0; i < size; ++i) request[i] = static_cast<char>(i * 7 + (i >> 11));
    grpc_test::Outcome outcome = UnaryCall(*channel_, "/test.Echo/Echo", request);
    EXPECT_TRUE(outcome.sent) << size;
    EXPECT_TRUE(outcome.received) << size;
    // Using EXPECT_TRUE with == means a failure does not print two strings of up to 8 MiB.
    EXPECT_TRUE(outcome.response == request) << size;
    EXPECT_EQ(outcome.status, MakeStatus(ErrorCode::OK, "")) << size;
  }
  // Every UnaryCall has finished by this point, so the channel's count must be back to zero.
  EXPECT_EQ(channel_->CallCount(), 0u);
}

TEST_F(GrpcioServer, SeveralCallsLiveOnOneChannelAtOnce) {
  // Both calls are started before either sends, so two streams are live together.
  ngrpc::Call first = channel_->StartCall("/test.Echo/Echo", {});
  ngrpc::Call second = channel_->StartCall("/test.Echo/Echo", {});
  const std::uint8_t one[] = {'1'}, two[] = {'2', '2'};
  ASSERT_TRUE(first.Send(one, 1));
  ASSERT_TRUE(second.Send(two, 2));
  ngrpc::ByteVector a, b;
  // Responses are read in the reverse order of sending, so the second call cannot depend on the
  // first being read.
  EXPECT_TRUE(second.Receive(b));
  EXPECT_TRUE(first.Receive(a));
  EXPECT_EQ(std::string(a.begin(), a.end()), "1");
  EXPECT_EQ(std::string(b.begin(), b.end()), "22");
  EXPECT_FALSE(first.Receive(a));  // at most once
}

TEST_F(GrpcioServer, AbortsCarryTheirCodeAndMessage) {
  // Codes 1 through 16 are every non-OK gRPC code; the handler reads "code:message" from the
  // request, and both parts must come back in the status.
  for (int code = 1; code <= 16; ++code) {
    grpc_test::Outcome outcome =
        UnaryCall(*channel_, "/test.Echo/Abort", std::to_string(code) + ":message " + std::to_string(code));
    EXPECT_TRUE(outcome.sent);
    EXPECT_FALSE(outcome.received) << code;
    EXPECT_EQ(outcome.status.code, code);
    EXPECT_EQ(std::string(outcome.status.message), "message " + std::to_string(code));
  }
  // Code 5 is checked again through the enum, which must equal the raw number the server sent.
  EXPECT_EQ(UnaryCall(*channel_, "/test.Echo/Abort", "5:x").status, MakeStatus(ErrorCode::NOT_FOUND, "x"));
  // The server percent-encodes the message; it arrives as written.
  EXPECT_EQ(UnaryCall(*channel_, "/test.Echo/Abort", "9:h\xc3\xa9llo 100% \xe2\x9c\x93").status,
            MakeStatus(ErrorCode::FAILED_PRECONDITION, "h\xc3\xa9llo 100% \xe2\x9c\x93"));
}

// Every call in flight on one channel succeeds against a server allowing 4
// concurrent streams: each Send waits for a stream to free up.
TEST(GrpcioServerWithFourStreams, ThreeHundredCallsInFlightAllSucceed) {
  // The server is built here rather than by the fixture because it needs the extra stream-limit
  // argument.
  PythonServer server(grpc_test::ReadScript(kGrpcioServerScript), "--max-streams=4");
  ASSERT_TRUE(server.ok());
  std::shared_ptr<ngrpc::ProtocolChannel> channel = grpc_test::ConnectTo(server.port());
  ASSERT_TRUE(channel);
  // A whole call first, so that the server's limit is in force.
  ASSERT_TRUE(UnaryCall(*channel, "/test.Echo/Echo", "x").received);
  // 300 calls is 75 times the four-stream limit, so most Sends must wait.
  constexpr int kCalls = 300;
  std::vector<ngrpc::Call> calls;
  int sent = 0;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(channel->StartCall("/test.Echo/Echo", {}));
    const std::string request = std::to_string(i);
    // Send's bool adds 0 or 1, so sent counts only the sends that succeeded.
    sent += calls.back().Send(reinterpret_cast<const std::uint8_t*>(request.data()),
                              static_cast<std::uint32_t>(request.size()));
  }
  EXPECT_EQ(sent, kCalls);
  int succeeded = 0;
  for (int i = 0; i < kCalls; ++i) {
    ngrpc::ByteVector response;
    const bool received = calls[i].Receive(response);
    // Each echo must match its own index: call 42 must get "42".
    succeeded += received && std::string(response.begin(), response.end()) == std::to_string(i);
    EXPECT_EQ(calls[i].Finish(), MakeStatus(ErrorCode::OK, "")) << i;
  }
  EXPECT_EQ(succeeded, kCalls);
}

TEST_F(GrpcioServer, DeadlinePassesWhileTheHandlerSleeps) {
  ngrpc::CallOptions options;
  options.timeout_ms = 200;
  // The Sleep handler outlasts the 200 ms timeout, so the client ends the call with its own
  // message, not a server status.
  grpc_test::Outcome outcome = UnaryCall(*channel_, "/test.Echo/Sleep", "1000", options);
  EXPECT_FALSE(outcome.received);
  EXPECT_EQ(outcome.status, MakeStatus(ErrorCode::DEADLINE_EXCEEDED, "client timeout expired"));

  // The server derives its own deadline from the "grpc-timeout" header.
  options.timeout_ms = 5000;
  grpc_test::Outcome deadline = UnaryCall(*channel_, "/test.Echo/Deadline", "", options);
  ASSERT_TRUE(deadline.received);
  // The handler replies with its remaining time as decimal text; the bounds allow up to 2000 of
  // the 5000 to be used up in transit.
  const int remaining = std::stoi(deadline.response);
  EXPECT_GT(remaining, 3000);
  EXPECT_LE(remaining, 5000);
}

TEST_F(GrpcioServer, MetadataArrivesInKeyOrderWithRepeatedKeysInTheOrderAdded) {
  ngrpc::CallOptions options;
  options.metadata.emplace("zz-last", "z");
  options.metadata.emplace("aa-key", "first");
  options.metadata.emplace("aa-key", "second");
  grpc_test::Outcome outcome = UnaryCall(*channel_, "/test.Echo/Metadata", "", options);
  ASSERT_TRUE(outcome.received) << outcome.status.message;
  const std::string& text = outcome.response;
  // Both positions are checked against npos before they are compared, since npos is larger than
  // any real position.
  const std::size_t first = text.find("aa-key=first"), second = text.find("aa-key=second");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second) << text;
  EXPECT_NE(text.find("zz-last=z"), std::string::npos) << text;
  // The channel adds its own user-agent next to the caller's metadata.
  EXPECT_NE(text.find("user-agent=grpc-c++-ngrpc/0.1.0 (solvenmark)"), std::string::npos) << text;
}

}  // namespace
