// The RakNet transport's threads together: a sender, a receiver, a shutdown
// from a third thread, the statistics threads and the peers' own threads.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "metrics/instances.h"
#include "net/legacy/transport/raknet.h"
#include "support/datagram_pipe.h"
#include "support/log_capture.h"

namespace shunt::transport {
namespace {

std::uint16_t FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The stream is the first byte; a marker is an empty message.
InsertResult StreamInsert(const std::uint8_t* data, std::size_t size, std::uint8_t stream) {
  InsertResult result;
  result.storage = {stream};
  result.pieces = {result.storage.data(), data};
  result.sizes = {1, size};
  return result;
}

ExtractResult StreamExtract(const std::uint8_t* data, std::size_t size) {
  ExtractResult result;
  result.stream = size == 0 ? 0 : data[0];
  result.pieces = {size == 0 ? data : data + 1};
  result.sizes = {size == 0 ? 0 : size - 1};
  return result;
}

TEST(RakNetThreadedTest, SendReceiveShutdownAndStatisticsRunTogether) {
  const std::uint16_t port = FreeUdpPort();
  test_support::LogCapture listener_log, connector_log;
  InternalMetrics listener_metrics, connector_metrics;
  RakNet listener({60000, 1}, {}, listener_log.shared_logger(), &listener_metrics, &StreamInsert,
                  &StreamExtract);
  RakNet connector({60000, 1}, {}, connector_log.shared_logger(), &connector_metrics,
                   &StreamInsert, &StreamExtract);
  ASSERT_TRUE(listener.Listen(MakeTestAddress("127.0.0.1", port)));
  TransportResult accepted;
  std::thread accept([&] { accepted = listener.Accept(20000); });
  ASSERT_TRUE(connector.Connect(MakeTestAddress("127.0.0.1", port), 20000));
  accept.join();
  ASSERT_TRUE(accepted);

  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, received{0};
  // Both directions carry traffic while the statistics threads read.
  auto sender = [&](RakNet& transport) {
    const std::string bytes(700, 'm');
    for (int i = 0; !stop.load(); ++i) {
      if (!transport.Send(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), i)) {
        return;
      }
      ++sent;
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  auto receiver = [&](RakNet& transport) {
    while (transport.Receive()) ++received;
  };
  std::thread send_a(sender, std::ref(connector));
  std::thread send_b(sender, std::ref(listener));
  std::thread receive_a(receiver, std::ref(connector));
  std::thread receive_b(receiver, std::ref(listener));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The connector closes from another thread in the middle of it all.
  std::thread closer([&] {
    connector.Shutdown(kShutdownSend);
    connector.Shutdown(kShutdownReceive);
  });
  closer.join();
  stop.store(true);
  send_a.join();
  receive_a.join();
  // The listener hears the end and stops its receiver; then its sender.
  receive_b.join();
  listener.Shutdown(kShutdownBoth);
  send_b.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_GT(received.load(), 0);
}

}  // namespace
}  // namespace shunt::transport
