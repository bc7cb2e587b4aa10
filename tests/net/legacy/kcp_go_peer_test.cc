// One data stream of a legacy KCP connection against an independent KCP
// engine (the Go program in kcp_legacy_go_peer/, built from Debian's packaged
// sources) that speaks the transport's fragment format, over a loopback UDP
// socket pair on the real clock. The test carries the connection's packets
// itself and runs its update passes by hand (no update thread). Messages of
// 0 B to 255 × c pass whole and in order both ways.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kcp_pipe_path.h"

namespace kcp_legacy_test {
namespace {

using namespace shunt::transport;
using Clock = std::chrono::steady_clock;

// The same value is UdpPath's maximum payload and the Go peer's MTU argument, so both engines cut
// fragments at the same size.
constexpr std::uint64_t kMtu = 1200;

// Gives deterministic bytes from the side letter ('O' for ours, 'G' for the Go peer's), the
// message index and the position, wrapping modulo 256.
std::vector<std::uint8_t> Content(char side, int i, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t j = 0; j < n; ++j)
    bytes[j] = static_cast<std::uint8_t>(side + i * 31 + static_cast<int>(j) * 13);
  return bytes;
}

// Covers the empty message, the boundaries around one fragment's payload c, a three-fragment
// message and a 255-fragment one.
std::vector<std::size_t> Sizes(std::size_t c) { return {0, 1, 1000, c - 1, c, c + 1, 3 * c, 255 * c}; }

// KCP packets straight on a UDP socket: the session layer's place.
class UdpPath : public KcpDatagramPath {
 public:
  UdpPath(int socket, sockaddr_in peer) : socket_(socket), peer_(peer) {}
  std::uint64_t MaxPayloadSize() override { return kMtu; }
  // Sends one datagram per KCP packet; send errors are ignored and left to KCP's retransmission.
  void Send(shunt::datagram::DatagramBuffer payload) override {
    sendto(socket_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&peer_),
           sizeof peer_);
  }
  // Waits at most 10 ms so each pass returns soon, then drains every queued datagram. It stops
  // when the socket is empty or when the handler declines more.
  void Receive(std::uint64_t wait_ms, const PayloadHandler& handler) override {
    pollfd readable{socket_, POLLIN, 0};
    poll(&readable, 1, static_cast<int>(std::min<std::uint64_t>(wait_ms, 10)));
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t got = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0) return;
      shunt::datagram::DatagramBuffer payload(buffer, buffer + got);
      if (!handler(payload)) return;
    }
  }

 private:
  int socket_;
  sockaddr_in peer_;
};

class GoPeer {
 public:
  // Forks and executes the peer with our port and the MTU, with its stdout on a pipe, and reads
  // the first line, "port N". If the pipe, the exec or that line fails, port_ stays 0, which the
  // test checks.
  explicit GoPeer(std::uint16_t our_port) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string port = std::to_string(our_port), mtu = std::to_string(kMtu);
      execl(KCP_LEGACY_GO_PEER_PATH, KCP_LEGACY_GO_PEER_PATH, port.c_str(), mtu.c_str(),
            static_cast<char*>(nullptr));
      // _exit leaves the parent's exit handlers and test state untouched in the failed child.
      _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    int port = 0;
    if (lines != nullptr && std::fscanf(lines, "port %d", &port) == 1) port_ = port;
    if (lines != nullptr) std::fclose(lines);
  }
  // Kills the peer only if Poll has not already reaped it.
  ~GoPeer() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  // The exit code, or -1 while it runs.
  int Poll() {
    int status = 0;
    if (!exited_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    return exited_ ? code_ : -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool exited_ = false;
  int code_ = -1;
};

TEST(KcpLegacyGoPeer, OneDataStreamBothWaysWithTheFragmentFormat) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t length = sizeof local;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length), 0);
  GoPeer go(ntohs(local.sin_port));
  ASSERT_NE(go.port(), 0) << "the Go peer did not start";
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(go.port());

  KcpTransportSettings settings = PairSettings(1);
  settings.disable_congestion_control = 1;
  test_support::LogCapture log;
  auto made = KcpConnection::Create(settings, log.logger(), usl::MakeUnique<UdpPath>(fd, peer),
                                    KcpMetrics());
  ASSERT_TRUE(made);
  KcpConnection& connection = *made.Value();
  const std::size_t c = KcpFragmentPayloadLimit(kMtu);
  const auto sizes = Sizes(c);

  std::atomic<bool> sent{false};
  // Send can block waiting for credits, which only passes return, so the sending runs beside the
  // loop of passes.
  std::thread sender([&] {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto message = Content('O', static_cast<int>(i), sizes[i]);
      if (!connection.Send(message.data(), message.size(), 0)) return;
    }
    sent = true;
  });
  std::size_t received = 0;
  int exit_code = -1;
  const auto start = Clock::now();
  // Gives up after 120 s of real time. Each pass is followed by draining every queued message and
  // checking it in order against the Go side's content.
  while (Clock::now() - start < std::chrono::seconds(120)) {
    ASSERT_TRUE(connection.Pass()) << log.Lines().back();
    while (connection.queued_messages() > 0) {
      auto message = connection.Receive();
      ASSERT_TRUE(message);
      ASSERT_LT(received, sizes.size());
      EXPECT_EQ(message.Value().stream, 0u);
      const auto& data = message.Value().data;
      ASSERT_TRUE(std::vector<std::uint8_t>(data.begin(), data.end()) ==
                  Content('G', static_cast<int>(received), sizes[received]))
          << "message " << received;
      ++received;
    }
    exit_code = go.Poll();
    // Stops once the peer has exited and every message has arrived; a nonzero exit stops at once,
    // while a clean exit before all messages arrive keeps the passes going to take the rest.
    if (exit_code >= 0 && received == sizes.size()) break;
    if (exit_code > 0) break;
  }
  // Closing the queue releases a sender still blocked in Send, so the join returns.
  if (!sent) connection.send_queue().Close();
  sender.join();
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(received, sizes.size());
  EXPECT_TRUE(sent.load());
  close(fd);
}

}  // namespace
}  // namespace kcp_legacy_test
