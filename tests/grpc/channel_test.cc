// Channel behaviour that needs no server, or only a socket that never
// answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "grpc_test_util.h"
#include "net/core/resolve.h"

namespace {

using grpc_test::MakeStatus;
using ngrpc::ErrorCode;
namespace netcore = shunt::netcore;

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
    netcore::TcpSocket socket = netcore::TcpSocket::Create(netcore::AddressFamily::IPv4).Value();
    ASSERT_TRUE(socket.Bind(netcore::Resolve(netcore::AddressFamily::IPv4, "127.0.0.1", 0, 1000).Value().front()));
    port = socket.LocalAddress().Value().Port();
  }
  auto channel = ngrpc::ProtocolChannel::Connect("127.0.0.1", port, ngrpc::MakeTcpTransport(2000));
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.Error().code, ErrorCode::INTERNAL);
  const std::string prefix =
      "error connecting to 127.0.0.1:" + std::to_string(port) + ": failed to connect TCP socket: ";
  EXPECT_EQ(channel.Error().message.rfind(prefix, 0), 0u) << channel.Error().message;
  EXPECT_GT(channel.Error().message.size(), prefix.size());
}

// A server socket that accepts and never answers: calls on it end only by
// their own rules.
class SilentServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.Bind(netcore::Resolve(netcore::AddressFamily::IPv4, "127.0.0.1", 0, 1000).Value().front()));
    ASSERT_TRUE(listener_.Listen(4));
    channel_ = grpc_test::ConnectTo(listener_.LocalAddress().Value().Port());
    ASSERT_TRUE(channel_);
  }
  netcore::TcpSocket listener_ = netcore::TcpSocket::Create(netcore::AddressFamily::IPv4).Value();
  std::shared_ptr<ngrpc::ProtocolChannel> channel_;
};

TEST_F(SilentServer, ReservedMetadataNamesAreRefused) {
  struct Case {
    const char* key;
    std::uint64_t timeout_ms;
    bool refused;
  };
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
  EXPECT_FALSE(call.Receive(response));  // before Send: nothing happens
  EXPECT_EQ(call.Finish(), MakeStatus(ErrorCode::CANCELLED, "client terminated call early"));
  EXPECT_EQ(call.Finish(), MakeStatus(ErrorCode::CANCELLED, "client terminated call early"));
  const std::uint8_t byte = 1;
  EXPECT_FALSE(call.Send(&byte, 1));  // finished: changes nothing
  EXPECT_EQ(call.Finish(), MakeStatus(ErrorCode::CANCELLED, "client terminated call early"));

  ngrpc::Call open = channel_->StartCall("/svc/Method", {});
  EXPECT_TRUE(open.Send(&byte, 1));
  EXPECT_FALSE(open.Send(&byte, 1));
  EXPECT_EQ(open.Finish(), MakeStatus(ErrorCode::NGRPC_CLIENT_ERROR, "Cannot send multiple requests on a call"));

  ngrpc::CallState state;
  EXPECT_EQ(state.GetStatus(), MakeStatus(ErrorCode::INTERNAL, "get status called before stream finished"));
}

TEST_F(SilentServer, DeadlinesEndWaitingCalls) {
  ngrpc::CallOptions options;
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
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(waiting.Finish(), MakeStatus(ErrorCode::DEADLINE_EXCEEDED, "client timeout expired"));
  EXPECT_FALSE(waiting.Receive(response));  // taken once
}

TEST_F(SilentServer, DestroyedCallsLeaveTheChannelUsable) {
  {
    ngrpc::Call call = channel_->StartCall("/svc/Method", {});
    const std::uint8_t byte = 1;
    EXPECT_TRUE(call.Send(&byte, 1));
    ngrpc::Call moved = std::move(call);
    EXPECT_EQ(channel_->CallCount(), 1u);
  }
  EXPECT_EQ(channel_->CallCount(), 0u);
}

}  // namespace

namespace {

// An in-memory server for one call whose response is larger than the
// client's initial receive window. Once the request headers came, it hands
// over its first flight (SETTINGS, the response headers and DATA filling the
// 65535-byte window) at most `chunk` bytes per read, then waits for a
// WINDOW_UPDATE before the last DATA bytes and the trailers. It notes how
// much of the first flight had been read when the client wrote its first
// WINDOW_UPDATE.
struct WindowedServer {
  static constexpr std::size_t kMessage = 65536;  // 65541 body bytes with the prefix
  static constexpr std::size_t kWindow = 65535;

  std::string first_flight;
  std::string rest;
  std::size_t handed_out = 0;  // of first_flight, then of rest
  bool headers_seen = false;
  bool window_update_seen = false;
  std::size_t read_at_window_update = 0;
  std::string written;  // everything the client wrote
  std::size_t scanned = 24;  // past the connection preface

  static std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
    std::string frame;
    const std::size_t n = payload.size();
    frame += {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
              static_cast<char>(flags)};
    frame += {static_cast<char>(stream >> 24), static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
              static_cast<char>(stream)};
    return frame + payload;
  }

  WindowedServer() {
    std::string body(5 + kMessage, '\0');
    body[1] = static_cast<char>(kMessage >> 24);
    body[2] = static_cast<char>(kMessage >> 16);
    body[3] = static_cast<char>(kMessage >> 8);
    body[4] = static_cast<char>(kMessage);
    for (std::size_t i = 5; i < body.size(); ++i) body[i] = static_cast<char>(i * 31);
    first_flight = Frame(4, 0, 0, "") + Frame(1, 4, 1, "\x88");  // SETTINGS; HEADERS ":status: 200"
    for (std::size_t at = 0; at < kWindow; at += 16384)
      first_flight += Frame(0, 0, 1, body.substr(at, std::min<std::size_t>(16384, kWindow - at)));
    // The last DATA bytes, then trailers "grpc-status: 0" (literal, new name)
    // ending the stream.
    rest = Frame(0, 0, 1, body.substr(kWindow)) +
           Frame(1, 5, 1, std::string("\x00\x0bgrpc-status\x01" "0", 15));
  }

  std::string Message() const {
    std::string message;
    for (std::size_t i = 5; i < 5 + kMessage; ++i) message += static_cast<char>(i * 31);
    return message;
  }

  void Write(const std::uint8_t* data, std::uint64_t length) {
    written.append(reinterpret_cast<const char*>(data), length);
    while (written.size() >= scanned + 9) {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(written[scanned + i]); };
      const std::size_t n = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
      if (written.size() < scanned + 9 + n) break;
      if (byte(3) == 1) headers_seen = true;
      if (byte(3) == 8 && !window_update_seen) {
        window_update_seen = true;
        read_at_window_update = handed_out;
      }
      scanned += 9 + n;
    }
  }

  std::uint64_t Read(std::uint8_t* buffer, std::uint64_t capacity, std::size_t chunk) {
    const bool second = handed_out >= first_flight.size();
    if (!headers_seen || (second && !window_update_seen)) return 0;
    const std::string& source = second ? rest : first_flight;
    const std::size_t offset = second ? handed_out - first_flight.size() : handed_out;
    const std::size_t n = std::min<std::size_t>({capacity, chunk, source.size() - offset});
    std::memcpy(buffer, source.data() + offset, n);
    handed_out += n;
    return n;
  }
};

}  // namespace

TEST(ProtocolChannel, AWindowUpdateGoesOutBeforeTheRestOfTheWindowIsRead) {
  // Whether the transport hands over a whole frame or a few bytes at a time,
  // the WINDOW_UPDATE that half the window earns is written before the
  // server's whole first flight has been taken in.
  for (std::size_t chunk : {std::size_t{16384}, std::size_t{1000}}) {
    auto server = std::make_shared<WindowedServer>();
    ngrpc::TransportCallbacks transport;
    transport.connect = [](const usl::string&, std::uint16_t, const ngrpc::ByteVectorList&) -> ngrpc::GrpcResult<> {
      return {};
    };
    transport.shutdown = []() -> ngrpc::GrpcResult<> { return {}; };
    transport.scheme = [] { return usl::string("http"); };
    transport.write = [server](const std::uint8_t* data, std::uint64_t length) -> ngrpc::GrpcResult<std::uint64_t> {
      server->Write(data, length);
      return length;
    };
    transport.read = [server, chunk](std::uint8_t* buffer, std::uint64_t capacity) -> ngrpc::GrpcResult<std::uint64_t> {
      return server->Read(buffer, capacity, chunk);
    };
    auto channel = ngrpc::ProtocolChannel::Connect("localhost", 443, transport);
    ASSERT_TRUE(channel) << channel.Error().message;
    grpc_test::Outcome outcome = grpc_test::UnaryCall(*channel.Value(), "/test.Echo/Echo", "x");
    EXPECT_EQ(outcome.status.code, 0) << chunk << ": " << outcome.status.message;
    EXPECT_TRUE(outcome.response == server->Message()) << chunk;
    ASSERT_TRUE(server->window_update_seen) << chunk;
    EXPECT_LT(server->read_at_window_update, server->first_flight.size()) << chunk;
  }
}
