// What two legacy KCP transports put on the wire, read by an independent
// reader: a relay in the test captures the insecure datagrams between them,
// and a /usr/bin/python3 stdlib script (kcp_capture_reader.py) finds the KCP
// segments in them. Conversations are the streams; a message of three
// fragments carries the counts 3, 2, 1; the control stream carries "PI",
// "PO" and "CF"; the end markers are single 0 bytes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/legacy/transport/kcp.h"
#include "support/datagram_pipe.h"
#include "support/log_capture.h"
#include "support/python_peer.h"

namespace kcp_legacy_test {
namespace {

using namespace shunt::transport;

// Forwards datagrams between one client and the server and records them.
class CaptureRelay {
 public:
  // Binds to a loopback port the kernel picks (sin_port is still 0 from value-initialisation),
  // reads that port back, and aims server_ at the same loopback address with the server's port;
  // the thread starts last, once every field it reads is set.
  explicit CaptureRelay(std::uint16_t server_port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    server_ = address;
    server_.sin_port = htons(server_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Run checks stop_ at least every 5 ms (its poll time-out), so the join returns quickly; the
  // socket closes only after the join, so Run never touches a closed descriptor.
  ~CaptureRelay() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, so the caller can read it while the relay keeps
  // appending.
  std::string Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  // Polls for up to 5 ms, then reads without blocking; a failed read, including the time-out case,
  // just loops back to the stop check.
  void Run() {
    std::vector<std::uint8_t> buffer(65536);
    while (!stop_) {
      pollfd readable{fd_, POLLIN, 0};
      poll(&readable, 1, 5);
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t size = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&from), &length);
      if (size < 0) continue;
      // Only the source port tells the two sides apart; any datagram not from the server's port
      // counts as the client's, and the latest such sender becomes the client for the replies.
      const bool from_server = from.sin_port == server_.sin_port;
      if (!from_server) client_ = from;
      const sockaddr_in& to = from_server ? client_ : server_;
      sendto(fd_, buffer.data(), static_cast<std::size_t>(size), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
      // Each record is one direction byte (1 from the server, 0 from the client), the datagram
      // length as four big-endian bytes, then the datagram itself; a 300-byte client datagram
      // gives 0, 0, 0, 1, 44, then its 300 bytes.
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(static_cast<char>(from_server ? 1 : 0));
      for (int shift = 24; shift >= 0; shift -= 8)
        records_.push_back(static_cast<char>((static_cast<std::uint32_t>(size) >> shift) & 0xFF));
      records_.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(size));
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in server_{};
  sockaddr_in client_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string records_;
};

// Binds port 0 to learn a port that is free now, then releases it for the server to take.
std::uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Multiplex level 3 gives conversations 0 to 3: the control stream and three data streams. The 50
// ms heartbeat sends several pings within the 200 ms sleep.
TEST(KcpCapture, AnIndependentReaderFindsStreamsCountsAndControlMessages) {
  KcpTransportSettings settings;
  settings.fast_retransmission = 1;
  settings.multiplex_level = 3;
  settings.heartbeat = KcpHeartbeat{50, 5000};
  settings.shutdown_timeout_millis = 10000;
  test_support::LogCapture server_log, client_log;
  Kcp server(settings, {}, server_log.logger(), usl::MakeShared<InternalMetrics>());
  Kcp client(settings, {}, client_log.logger(), usl::MakeShared<InternalMetrics>());
  const std::uint16_t port = FreePort();
  ASSERT_TRUE(server.Listen(MakeTestAddress("127.0.0.1", port)));
  {
    CaptureRelay relay(port);
    // Accept runs on another thread because Connect blocks until the handshake completes, and the
    // handshake needs both sides.
    auto accepted = std::async(std::launch::async, [&] { return server.Accept(20000); });
    // The client connects to the relay, not the server, so every datagram passes through the
    // capture.
    ASSERT_TRUE(client.Connect(MakeTestAddress("127.0.0.1", relay.port()), 20000));
    ASSERT_TRUE(accepted.get());
    const std::size_t c = KcpFragmentPayloadLimit(client.connection()->stream(2).mtu);
    // 2c + 5 bytes split into c, c and 5, which is three fragments, so the reader should see the
    // counts 3, 2, 1.
    const std::vector<std::uint8_t> three(2 * c + 5, 7);
    ASSERT_TRUE(client.Send(three.data(), three.size(), 1));  // stream 2
    const std::uint8_t one = 1;
    ASSERT_TRUE(client.Send(&one, 1, 2));  // stream 3
    ASSERT_TRUE(server.Receive());
    ASSERT_TRUE(server.Receive());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // pings
    client.Shutdown(kShutdownBoth);
    server.Shutdown(kShutdownBoth);
    // Taken after both shutdowns, so the end markers and "CF" are already in the records.
    const std::string records = relay.Records();
    const PythonResult read =
        RunPython(ReadFile(TestSourceDir() + "/net/legacy/kcp_capture_reader.py"), records);
    ASSERT_EQ(read.exit_code, 0);
    const std::string& json = read.output;
    // The reader's keys are "direction:conversation", where direction 0 is client to server.
    EXPECT_NE(json.find("\"convs\": [0, 1, 2, 3]"), std::string::npos) << json;
    // Client to server: the three fragments on stream 2, one on stream 3, an
    // end marker on every data stream.
    EXPECT_NE(json.find("\"0:1\": [0]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"0:2\": [3, 2, 1, 0]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"0:3\": [1, 0]"), std::string::npos) << json;
    // The server sent no end markers (it answered the client's "CF").
    EXPECT_EQ(json.find("\"1:1\""), std::string::npos) << json;
    // Each control string only has to appear somewhere in the output; the check does not tie it to
    // a direction.
    for (const char* control : {"\"PI\"", "\"PO\"", "\"CF\""}) {
      const auto client_control = json.find("\"0:0\"");
      const auto server_control = json.find("\"1:0\"");
      ASSERT_NE(client_control, std::string::npos) << json;
      ASSERT_NE(server_control, std::string::npos) << json;
      EXPECT_NE(json.find(control), std::string::npos) << control << json;
    }
  }
}

}  // namespace
}  // namespace kcp_legacy_test
