// Connection transports over their real sources: a datagram transport over a
// session manager on the in-memory pipe, and a TCP transport over a shard
// connection to a raw loopback peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "net/datagram/manager_fixture.h"
#include "net/datagram/session_events.h"
#include "net/modular/connection/datagram_transport.h"
#include "net/modular/connection/protocol_settings.h"
#include "net/modular/connection/shard_fixture.h"
#include "net/modular/connection/tcp_transport.h"
#include "support/fake_clock.h"

namespace {

using datagram_test::Endpoint;
using datagram_test::RunAll;
using shunt::connection::DatagramTransport;
using shunt::datagram::kInsecureProtocol;
using shunt::datagram::Session;

// A client endpoint and a server endpoint share one in-memory datagram pipe, and the server
// accepts sessions from construction on.
class DatagramTransportTest : public testing::Test {
 protected:
  DatagramTransportTest()
      : client_(pipe_, MakeTestAddress("10.0.0.1", 1000)),
        server_(pipe_, MakeTestAddress("10.0.0.2", 2000)) {
    server_.manager->SetAccepting(true, 5000);
  }

  // Opens a client session to the server that the transport has not yet activated.
  Session* OpenUnactivated() {
    return client_.manager->OpenClientSession(server_.layer.local(), std::nullopt,
                                              kInsecureProtocol, 5000);
  }

  FakeClock clock_;
  DatagramPipe pipe_;
  Endpoint client_;
  Endpoint server_;
};

TEST_F(DatagramTransportTest, DescribesTheSessionAndEstablishesOnlyOnceActivated) {
  Session* session = OpenUnactivated();
  DatagramTransport transport(*client_.manager, session);
  EXPECT_EQ(transport.Id(), session->id);
  usl::string expected = "UDP ";
  expected += shunt::datagram::SessionIdToString(session->id);
  EXPECT_EQ(transport.Describe(), expected);
  EXPECT_FALSE(transport.IsReliable());

  RunAll({&client_, &server_});
  EXPECT_FALSE(client_.callbacks.IsEstablished(session));
  // Before activation the session is not established and reports no payload size.
  EXPECT_EQ(transport.MaxPayloadSize(), 0u);

  // The first Activate returns false and a second one returns true; the session is established
  // only after the pipe is run.
  EXPECT_FALSE(transport.Activate());
  EXPECT_TRUE(transport.Activate());
  RunAll({&client_, &server_});
  ASSERT_TRUE(client_.callbacks.IsEstablished(session));
  EXPECT_EQ(transport.MaxPayloadSize(), client_.manager->MaxPayloadSize(session));
  // Equals the manager's figure for the session, checked here as a fixed number for this pipe.
  EXPECT_EQ(transport.MaxPayloadSize(), 1200u - 9u - 4u);
}

TEST_F(DatagramTransportTest, CancelLeavesTheSessionBeingEstablished) {
  Session* session = OpenUnactivated();
  DatagramTransport transport(*client_.manager, session);
  transport.Activate();
  // Cancel after activation does not stop the session from being established or close it.
  transport.Cancel();
  RunAll({&client_, &server_});
  EXPECT_TRUE(client_.callbacks.IsEstablished(session));
  EXPECT_TRUE(client_.callbacks.closed().empty());
}

TEST_F(DatagramTransportTest, SendsOneDatagramWhateverTheStreamAndReleasesOnDestruction) {
  Session* session = OpenUnactivated();
  auto transport = std::make_unique<DatagramTransport>(*client_.manager, session);
  transport->Activate();
  RunAll({&client_, &server_});
  ASSERT_TRUE(client_.callbacks.IsEstablished(session));

  const unsigned char ping[] = {'p', 'i', 'n', 'g'};
  // The stream argument 7 has no effect on the result: one datagram with the four bytes arrives.
  transport->Send(DatagramTransport::Payload(std::begin(ping), std::end(ping)), 7);
  RunAll({&client_, &server_});
  ASSERT_EQ(server_.callbacks.data().size(), 1u);
  EXPECT_EQ(server_.callbacks.data()[0].bytes, "ping");

  EXPECT_TRUE(client_.callbacks.removed().empty());
  transport.reset();
  // Destroying the transport releases the session once.
  EXPECT_EQ(session->released.load(), 1);
  // Removal is reported only after the manager's next Tick.
  client_.manager->Tick();
  EXPECT_EQ(client_.callbacks.removed(), std::vector<Session*>{session});
}

using shunt::connection::FlowControlBufferSizes;
using shunt::connection::SocketBufferSizes;
using shunt::connection::TcpShardConnection;
using shunt::connection::TcpTransport;
using shunt::connection::shard_test::PumpUntil;
using shunt::connection::shard_test::RecordedShard;

TEST(FlowControlBufferSizes, SendToThePeersWindowAndReceiveIntoOurOwn) {
  shunt::ProtocolSettings none;
  shunt::ProtocolSettings windows;
  windows.flow_control.emplace();
  windows.flow_control->client_receive_window_size_bytes = 1000;
  windows.flow_control->server_receive_window_size_bytes = 5000;
  // Without flow-control settings, both sizes are 262144 on either side.
  EXPECT_EQ(FlowControlBufferSizes(false, none), (SocketBufferSizes{262144, 262144}));
  EXPECT_EQ(FlowControlBufferSizes(true, none), (SocketBufferSizes{262144, 262144}));
  // With windows set, false gives 5000 then 1000, and true swaps the two sizes.
  EXPECT_EQ(FlowControlBufferSizes(false, windows), (SocketBufferSizes{5000, 1000}));
  EXPECT_EQ(FlowControlBufferSizes(true, windows), (SocketBufferSizes{1000, 5000}));
}

// The process's TCP socket bound to the local port, or -1.
int SocketOfLocalPort(std::uint16_t port) {
  // Scans this process's open descriptors. It returns the first IPv4 stream socket whose local
  // port matches and skips descriptors that are not sockets or not bound.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int type = 0;
    socklen_t type_length = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET || ntohs(address.sin_port) != port ||
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM)
      continue;
    return fd;
  }
  return -1;
}

// A failed getsockopt leaves the result at 0.
int BufferSize(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof value;
  getsockopt(fd, SOL_SOCKET, option, &value, &length);
  return value;
}

// What the kernel reports for a buffer size of `bytes` set on a fresh
// socket (Linux doubles and caps it).
int ReportedBufferSize(int option, int bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
  const int reported = BufferSize(fd, option);
  close(fd);
  return reported;
}

class TcpTransportTest : public testing::Test {
 protected:
  // The listener does not block, so Step's Accept(0) returns at once when no connection is
  // waiting.
  TcpTransportTest() : listener_(loopback::Listener(loopback::AddressFamily::IPv4)) {
    (void)listener_.SetBlockingMode(shunt::netcore::BlockingMode::NonBlocking);
  }

  // A client connection with one stream, established against the raw peer.
  std::unique_ptr<TcpTransport> Establish() {
    shunt::connection::TcpConnectSettings settings;
    settings.timeout_ms = 5000;
    auto transport = std::make_unique<TcpTransport>(
        client_.shard.Connect(listener_.LocalAddress().Value(), settings));
    EXPECT_FALSE(transport->Activate());
    EXPECT_TRUE(transport->Activate());
    std::string request;
    // Pumps until the peer has read at least 11 bytes of the client's handshake request.
    EXPECT_TRUE(PumpUntil([&] { Step(); }, [&] {
      Read(request);
      return request.size() >= 11;
    }));
    Send(std::string("\x01\x00", 2));  // the accepting handshake response
    // The connection must report exactly one event, "established".
    EXPECT_TRUE(PumpUntil([&] { Step(); },
                          [&] { return Events(transport->connection()).size() == 1; }));
    EXPECT_EQ(Events(transport->connection()), std::vector<std::string>{"established"});
    return transport;
  }
  // Each step ticks the shard, and accepts the client's connection as the raw peer until it has
  // one.
  void Step() {
    client_.Tick();
    if (!peer_) {
      auto accepted = listener_.Accept(0);
      if (accepted) {
        peer_.emplace(std::move(accepted).Value());
        (void)peer_->SetBlockingMode(shunt::netcore::BlockingMode::NonBlocking);
      }
    }
  }
  // The peer does not block, so this appends whatever bytes arrived and does nothing when none
  // have.
  void Read(std::string& into) {
    if (!peer_) return;
    std::vector<std::uint8_t> chunk(4096);
    auto got = peer_->Receive(chunk);
    if (got) into.append(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got.Value()));
  }
  void Send(const std::string& bytes) {
    ASSERT_TRUE(peer_->SendFully(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  }
  std::vector<std::string> Events(TcpShardConnection* connection) {
    return client_.callbacks.Of(connection);
  }

  InternalMetrics metrics_;
  RecordedShard client_{metrics_};
  shunt::netcore::TcpSocket listener_;
  std::optional<shunt::netcore::TcpSocket> peer_;
};

TEST_F(TcpTransportTest, DescribesSendsAndSetsSocketBuffersFromTheWindows) {
  std::unique_ptr<TcpTransport> transport = Establish();
  TcpShardConnection* connection = transport->connection();
  // The transport's id is the connection pointer's value.
  EXPECT_EQ(transport->Id(), reinterpret_cast<std::uintptr_t>(connection));
  const std::string addresses(connection->LocalAddresses());
  EXPECT_EQ(std::string(transport->Describe()), "TCP " + addresses);
  EXPECT_EQ(addresses.rfind("127.0.0.1:", 0), 0u) << addresses;
  EXPECT_EQ(transport->MaxPayloadSize(), 2097152u);
  EXPECT_TRUE(transport->IsReliable());

  // The port is parsed from after the last colon of the local address.
  const int fd = SocketOfLocalPort(
      static_cast<std::uint16_t>(std::stoi(addresses.substr(addresses.rfind(':') + 1))));
  ASSERT_GE(fd, 0);
  const int expected_send = ReportedBufferSize(SO_SNDBUF, 262144);
  const int expected_receive = ReportedBufferSize(SO_RCVBUF, 262144);
  // Before flow control is applied the send buffer differs from the expected size, so the change
  // below can be seen.
  EXPECT_NE(BufferSize(fd, SO_SNDBUF), expected_send);
  // With no flow-control settings both sizes become 262144, as the kernel reports them.
  transport->ApplyFlowControl(false, shunt::ProtocolSettings{});
  EXPECT_EQ(BufferSize(fd, SO_SNDBUF), expected_send);
  EXPECT_EQ(BufferSize(fd, SO_RCVBUF), expected_receive);

  const std::string hello = "hello";
  transport->Send(TcpTransport::Payload(hello.begin(), hello.end()), 5);
  std::string framed;
  ASSERT_TRUE(PumpUntil([&] { Step(); }, [&] {
    Read(framed);
    return framed.size() >= 6;
  }));
  // The payload arrives behind a single length byte of 5.
  EXPECT_EQ(framed, "\x05hello");
}

TEST_F(TcpTransportTest, CancelEndsTheConnectionAndAReleasedOneGetsNoMoreCallbacks) {
  std::unique_ptr<TcpTransport> transport = Establish();
  TcpShardConnection* connection = transport->connection();
  // The peer sends one length byte of 2 and then two bytes, seen as the second event.
  Send("\x02hi");
  ASSERT_TRUE(PumpUntil([&] { Step(); }, [&] { return Events(connection).size() == 2; }));
  EXPECT_EQ(Events(connection)[1], "data 0: hi");

  transport.reset();
  // Bytes arriving after the transport is released must add no callbacks for its connection.
  Send("\x05later");
  for (int i = 0; i < 20; ++i) Step();
  EXPECT_EQ(Events(connection).size(), 2u);

  // Dropping the peer lets Step accept the next connection as the new peer.
  peer_.reset();
  // The next connection may reuse the released one's address.
  client_.callbacks.events.clear();
  std::unique_ptr<TcpTransport> cancelled = Establish();
  // Cancel on an established connection ends it with a local-shutdown loss as its second event.
  cancelled->Cancel();
  ASSERT_TRUE(PumpUntil([&] { Step(); },
                        [&] { return Events(cancelled->connection()).size() == 2; }));
  EXPECT_EQ(Events(cancelled->connection())[1], "lost LOCAL_SHUTDOWN: shut down locally");
}

}  // namespace
