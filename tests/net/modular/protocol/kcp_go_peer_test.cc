// The KCP core against an independent KCP engine (the Go program in
// kcp_go_peer/, built from Debian's packaged sources) over a loopback UDP
// socket pair, on the real clock. Our side drops 5% of what it receives. Both
// directions deliver whole and in order: the Go side checks our messages and
// echoes each back, and we check its own messages and the echoes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kcp_test_util.h"

namespace kcp_test {
namespace {

using namespace shunt::protocol;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kConv = 0x1234;
constexpr int kMessages = 200;

// Message i of a side ('G' for the Go peer, 'O' for ours); the Go program
// builds the same.
std::string Message(char side, int i) {
  const std::size_t length = 10 + static_cast<std::size_t>(i * 977) % 16000;
  std::string m = side + std::to_string(i) + ":";
  while (m.size() < length) m.push_back(static_cast<char>('a' + (i + m.size()) % 26));
  return m;
}

// A smoothed round-trip estimate: srtt + 4 × rttvar, 30..2000 ms.
struct Estimator {
  static std::int32_t Estimate(void* context, std::int32_t rtt) {
    auto* self = static_cast<Estimator*>(context);
    if (self->srtt == 0) {
      self->srtt = rtt;
      self->rttvar = rtt / 2;
    } else {
      const std::int32_t delta = rtt > self->srtt ? rtt - self->srtt : self->srtt - rtt;
      self->rttvar = (3 * self->rttvar + delta) / 4;
      self->srtt = (7 * self->srtt + rtt) / 8;
    }
    return std::clamp(self->srtt + 4 * self->rttvar, 30, 2000);
  }
  std::int32_t srtt = 0;
  std::int32_t rttvar = 0;
};

struct UdpSide {
  int socket = -1;
  sockaddr_in peer{};
};

int Output(const std::uint8_t* bytes, int length, KcpControlBlock*, void* user) {
  auto* side = static_cast<UdpSide*>(user);
  sendto(side->socket, bytes, static_cast<std::size_t>(length), 0,
         reinterpret_cast<const sockaddr*>(&side->peer), sizeof(side->peer));
  return 0;
}

// The Go peer as a child process; its first output line names its port.
class GoPeer {
 public:
  GoPeer(std::uint16_t our_port, int messages) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      const std::string port = std::to_string(our_port), conv = std::to_string(kConv),
                        count = std::to_string(messages);
      execl(KCP_GO_PEER_PATH, KCP_GO_PEER_PATH, port.c_str(), conv.c_str(), count.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    int port = 0;
    if (lines != nullptr && std::fscanf(lines, "port %d", &port) == 1) port_ = port;
    if (lines != nullptr) std::fclose(lines);
  }
  ~GoPeer() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

  // The exit code, or -1 when it is still running after the timeout.
  int Wait(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  bool exited_ = false;
};

TEST(KcpGoPeer, BothDirectionsDeliverInOrderWithFivePercentLossOnOurSide) {
  UdpSide side;
  side.socket = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(side.socket, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(side.socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
  socklen_t length = sizeof(local);
  ASSERT_EQ(getsockname(side.socket, reinterpret_cast<sockaddr*>(&local), &length), 0);
  fcntl(side.socket, F_SETFL, O_NONBLOCK);

  GoPeer go(ntohs(local.sin_port), kMessages);
  ASSERT_NE(go.port(), 0) << "the Go peer did not start";
  side.peer.sin_family = AF_INET;
  side.peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  side.peer.sin_port = htons(go.port());

  KcpInitAllocatorOnce();
  Estimator estimator;
  std::uint32_t buckets[4] = {};
  KcpCreateParams params{};
  params.conv = kConv;
  params.user = &side;
  params.resend_bucket_count = 4;
  params.resend_buckets = buckets;
  params.rto_estimator = &Estimator::Estimate;
  params.rto_estimator_context = &estimator;
  KcpControlBlock* kcp = KcpCreate(params);
  ASSERT_NE(kcp, nullptr);
  KcpSetOutput(kcp, &Output);
  ASSERT_EQ(KcpSetMtu(kcp, 1200), 0);
  KcpNoDelay(kcp, 1, 10, 2, 1);
  KcpWndSize(kcp, 128, 128);

  const auto start = Clock::now();
  auto now_ms = [&] {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  KcpUpdate(kcp, now_ms());
  for (int i = 0; i < kMessages; ++i) {
    const std::string m = Message('O', i);
    ASSERT_EQ(KcpSend(kcp, reinterpret_cast<const std::uint8_t*>(m.data()),
                      static_cast<int>(m.size())),
              0);
  }

  std::mt19937 random(5);
  int echoes = 0, theirs = 0, dropped = 0;
  std::vector<std::uint8_t> datagram(65536);
  std::string message;
  while ((echoes < kMessages || theirs < kMessages) && Clock::now() - start < std::chrono::seconds(30)) {
    pollfd readable{side.socket, POLLIN, 0};
    poll(&readable, 1, 1);
    for (;;) {
      const ssize_t got = recv(side.socket, datagram.data(), datagram.size(), 0);
      if (got < 0) break;
      if (random() % 100 < 5) {
        ++dropped;
        continue;
      }
      kcp->current = now_ms();
      ASSERT_EQ(KcpInput(kcp, datagram.data(), got), 0);
    }
    for (int size; (size = KcpPeekSize(kcp)) >= 0;) {
      message.assign(static_cast<std::size_t>(size), '\0');
      ASSERT_EQ(KcpRecv(kcp, reinterpret_cast<std::uint8_t*>(message.data()), size), size);
      if (!message.empty() && message[0] == 'E') {
        ASSERT_LT(echoes, kMessages);
        ASSERT_EQ(message, "E" + Message('O', echoes)) << "echo " << echoes;
        ++echoes;
      } else {
        ASSERT_LT(theirs, kMessages);
        ASSERT_EQ(message, Message('G', theirs)) << "message " << theirs;
        ++theirs;
      }
    }
    const std::uint32_t now = now_ms();
    if (static_cast<std::int32_t>(now - KcpCheck(kcp, now)) >= 0) KcpUpdate(kcp, now);
  }
  EXPECT_EQ(echoes, kMessages);
  EXPECT_EQ(theirs, kMessages);
  EXPECT_GT(dropped, 0);

  // Keep answering while the Go side finishes: it exits 0 once all it sent
  // is acknowledged and all of ours arrived in order.
  int exit_code = -1;
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (exit_code < 0 && Clock::now() < until) {
    for (;;) {
      const ssize_t got = recv(side.socket, datagram.data(), datagram.size(), 0);
      if (got < 0) break;
      kcp->current = now_ms();
      KcpInput(kcp, datagram.data(), got);
    }
    KcpUpdate(kcp, now_ms());
    exit_code = go.Wait(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(exit_code, 0);
  KcpRelease(kcp);
  close(side.socket);
}

}  // namespace
}  // namespace kcp_test
