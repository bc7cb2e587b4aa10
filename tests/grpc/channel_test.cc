// Channel behaviour that needs no server, or only a socket that never
// answers.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "grpc_test_util.h"
#include "net/core/resolve.h"

namespace {

using grpc_test::MakeStatus;
using ngrpc::ErrorCode;
namespace netcore = shunt::netcore;

// Each pass starts from a fresh TCP transport and clears exactly one of its five callbacks, so
// every single gap must be refused, not only an all-empty bundle; the error expected is the
// callback check's, so nothing is ever connected on port 1.
TEST(ProtocolChannel, RefusesABundleWithAMissingFunction) {
  for (int missing = 0; missing < 5; ++missing) {
    ngrpc::TransportCallbacks transport = ngrpc::MakeTcpTransport(1000);
    switch (missing) {
      case 0: transport.connect = {}; break;
      case 1: transport.shutdown = {}; break;
      case 2: transport.scheme = {}; break;
      case 3: transport.write = {}; break;
      default: transport.read = {}; break;
    }
    auto channel = ngrpc::ProtocolChannel::Connect("127.0.0.1", 1, transport);
    ASSERT_FALSE(channel);
    EXPECT_EQ(channel.Error().code, ErrorCode::NGRPC_CLIENT_ERROR);
    EXPECT_EQ(channel.Error().message, "Not all transport callbacks initialized");
  }
}

TEST(ProtocolChannel, NothingListeningIsAnInternalConnectError) {
  std::uint16_t port;
  {
    // Binding to port 0 makes the system pick a free port; the socket never listens and is
    // destroyed at the closing brace before Connect runs.
    netcore::TcpSocket socket = netcore::TcpSocket::Create(netcore::AddressFamily::IPv4).Value();
    ASSERT_TRUE(socket.Bind(netcore::Resolve(netcore::AddressFamily::IPv4, "127.0.0.1", 0, 1000).Value().front()));
    port = socket.LocalAddress().Value().Port();
  }
  auto channel = ngrpc::ProtocolChannel::Connect("127.0.0.1", port, ngrpc::MakeTcpTransport(2000));
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.Error().code, ErrorCode::INTERNAL);
  const std::string prefix =
      "error connecting to 127.0.0.1:" + std::to_string(port) + ": failed to connect TCP socket: ";
  // rfind(prefix, 0) is 0 only when the message starts with prefix; the size check below then
  // requires some cause text after it, whatever the system's wording.
  EXPECT_EQ(channel.Error().message.rfind(prefix, 0), 0u) << channel.Error().message;
  EXPECT_GT(channel.Error().message.size(), prefix.size());
}

// A server socket that accepts and never answers: calls on it end only by
// their own rules.
class SilentServer : public ::testing::Test {
 protected:
  // The listener binds and listens but never accepts or writes, so every call on channel_ can end
  // only by its own checks or by its deadline.
  void SetUp() override {
    ASSERT_TRUE(listener_.Bind(netcore::Resolve(netcore::AddressFamily::IPv4, "127.0.0.1", 0, 1000).Value().front()));
    ASSERT_TRUE(listener_.Listen(4));
    channel_ = grpc_test::ConnectTo(listener_.LocalAddress().Value().Port());
    ASSERT_TRUE(channel_);
  }
  // The member initializer runs before SetUp, so the socket already exists when SetUp binds it;
  // Value() assumes that creation succeeded.
  netcore::TcpSocket listener_ = netcore::TcpSocket::Create(netcore::AddressFamily::IPv4).Value();
  std::shared_ptr<ngrpc::ProtocolChannel> channel_;
};

TEST_F(SilentServer, ReservedMetadataNamesAreRefused) {
  struct Case {
    const char* key;
    std::uint64_t timeout_ms;
    bool refused;
  };
  // The rows show that grpc-timeout is refused only when timeout_ms is non-zero (1000 against 0),
  // and that a mixed-case Content-Type key is not refused.
  const Case cases[] = {{":path", 0, true},         {"te", 0, true},
                        {"user-agent", 0, true},    {"grpc-timeout", 1000, true},
                        {"grpc-timeout", 0, false}, {"Content-Type", 0, false}};
  for (const Case& c : cases) {
    ngrpc::CallOptions options;
    options.timeout_ms = c.timeout_ms;
    options.metadata.emplace(c.key, "v");
    ngrpc::Call call = channel_->StartCall("/svc/Method", options);
    const std::uint8_t byte = 1;
    const bool sent = call.Send(&byte, 1);
    const ngrpc::Status status = call.Finish();
    // A refused key shows up both as a failed Send and in Finish's status; an accepted key only
    // has to avoid the client-error code, because the silent server leaves the real outcome open.
    if (c.refused) {
      EXPECT_FALSE(sent) << c.key;
      EXPECT_EQ(status, MakeStatus(ErrorCode::NGRPC_CLIENT_ERROR,
                                   ("cannot manually override header '" + std::string(c.key) + "'").c_str()));
    } else {
      EXPECT_NE(status.code, static_cast<std::int32_t>(ErrorCode::NGRPC_CLIENT_ERROR)) << c.key;
    }
  }
}

TEST_F(SilentServer, CallLifecycleRules) {
  ngrpc::Call call = channel_->StartCall("/svc/Method", {});
  ngrpc::ByteVector response;
  // Finish on a call that was never sent reports it as cancelled; each later Finish returns the
  // same status, and a Send after Finish fails without changing it.
  EXPECT_FALSE(call.Receive(response));  // before Send: nothing happens
  EXPECT_EQ(call.Finish(), MakeStatus(ErrorCode::CANCELLED, "client terminated call early"));
  EXPECT_EQ(call.Finish(), MakeStatus(ErrorCode::CANCELLED, "client terminated call early"));
  const std::uint8_t byte = 1;
  EXPECT_FALSE(call.Send(&byte, 1));  // finished: changes nothing
  EXPECT_EQ(call.Finish(), MakeStatus(ErrorCode::CANCELLED, "client terminated call early"));

  ngrpc::Call open = channel_->StartCall("/svc/Method", {});
  EXPECT_TRUE(open.Send(&byte, 1));
  // The second Send on one call fails and turns the final status into a client error, so a call
  // carries at most one request.
  EXPECT_FALSE(open.Send(&byte, 1));
  EXPECT_EQ(open.Finish(), MakeStatus(ErrorCode::NGRPC_CLIENT_ERROR, "Cannot send multiple requests on a call"));

  ngrpc::CallState state;
  // A default-constructed CallState has no finished stream, so GetStatus reports INTERNAL rather
  // than a call status.
  EXPECT_EQ(state.GetStatus(), MakeStatus(ErrorCode::INTERNAL, "get status called before stream finished"));
}

TEST_F(SilentServer, DeadlinesEndWaitingCalls) {
  ngrpc::CallOptions options;
  // A 1 ms deadline followed by a 5 ms sleep means the deadline has passed before Send, so Send
  // fails and Finish reports DEADLINE_EXCEEDED.
  options.timeout_ms = 1;
  ngrpc::Call late = channel_->StartCall("/svc/Method", options);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::uint8_t byte = 1;
  EXPECT_FALSE(late.Send(&byte, 1));
  EXPECT_EQ(late.Finish(), MakeStatus(ErrorCode::DEADLINE_EXCEEDED, "client timeout expired"));

  options.timeout_ms = 100;
  ngrpc::Call waiting = channel_->StartCall("/svc/Method", options);
  EXPECT_TRUE(waiting.Send(&byte, 1));
  ngrpc::ByteVector response;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(waiting.Receive(response));
  // The server never answers, so Receive blocks until the 100 ms deadline; requiring at least 50
  // ms shows that it waited rather than failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(waiting.Finish(), MakeStatus(ErrorCode::DEADLINE_EXCEEDED, "client timeout expired"));
  EXPECT_FALSE(waiting.Receive(response));  // taken once
}

TEST_F(SilentServer, DestroyedCallsLeaveTheChannelUsable) {
  {
    ngrpc::Call call = channel_->StartCall("/svc/Method", {});
    const std::uint8_t byte = 1;
    EXPECT_TRUE(call.Send(&byte, 1));
    // After the move only one live call is counted (1, not 2); when both objects leave the scope
    // the call is removed and CallCount returns to 0.
    ngrpc::Call moved = std::move(call);
    EXPECT_EQ(channel_->CallCount(), 1u);
  }
  EXPECT_EQ(channel_->CallCount(), 0u);
}

}  // namespace
