#pragma once
// A UDP relay on IPv4 loopback that stands between a client and a server as a
// lossy network: the client sends to the relay's port, the relay forwards to
// the server and forwards the server's answers back to the client (the last
// address other than the server's that sent to it). On the way every datagram
// goes through a seeded DatagramPipe, which may drop, duplicate or reorder it.
// Datagrams wait in the pipe for one hold interval before they leave, so a
// burst queues up and a reordered datagram has others to overtake.
//
// Owns one socket and one thread, from construction to destruction; the
// accessors may be used from any thread. Header-only, like the pipe. port() is
// 0 when the set-up failed.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "support/datagram_pipe.h"

class LossyUdpRelay {
 public:
  static constexpr std::chrono::milliseconds kHold{1};

  LossyUdpRelay(std::uint16_t server_port, std::uint64_t seed, DatagramPipe::Faults faults)
      : pipe_(seed, faults), server_(MakeTestAddress("127.0.0.1", server_port)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyUdpRelay() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  LossyUdpRelay(const LossyUdpRelay&) = delete;
  LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Changes what the pipe does to the datagrams that arrive from now on.
  void SetFaults(DatagramPipe::Faults faults) { pipe_.SetFaults(faults); }
  // Datagrams that reached the relay, and what it did to them on purpose.
  std::uint64_t received() { return pipe_.sent(); }
  std::uint64_t dropped() { return pipe_.dropped(); }
  std::uint64_t duplicated() { return pipe_.duplicated(); }
  std::uint64_t reordered() { return pipe_.reordered(); }

 private:
  void Run() {
    std::vector<std::uint8_t> buffer(1 << 16);
    auto release = std::chrono::steady_clock::now() + kHold;
    while (!stop_.load()) {
      pollfd readable{fd_, POLLIN, 0};
      poll(&readable, 1, static_cast<int>(kHold.count()));
      for (;;) {
        shunt::netcore::AddressImpl from;
        socklen_t length = sizeof from.storage;
        const ssize_t size = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from.storage), &length);
        if (size < 0) break;
        from.length = static_cast<std::int32_t>(length);
        shunt::netcore::Address sender(std::move(from));
        if (sender != server_) client_ = sender;
        if (!client_) continue;
        pipe_.Send(sender, sender == server_ ? *client_ : server_,
                   std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(size)));
      }
      if (std::chrono::steady_clock::now() < release) continue;
      release = std::chrono::steady_clock::now() + kHold;
      ForwardQueued(server_);
      if (client_) ForwardQueued(*client_);
    }
  }

  void ForwardQueued(const shunt::netcore::Address& to) {
    while (std::optional<DatagramPipe::Datagram> datagram = pipe_.Receive(to)) {
      // A full socket buffer loses the datagram, as a congested link would.
      sendto(fd_, datagram->bytes.data(), datagram->bytes.size(), MSG_DONTWAIT, to.SockAddr(),
             static_cast<socklen_t>(to.Length()));
    }
  }

  DatagramPipe pipe_;
  const shunt::netcore::Address server_;
  std::optional<shunt::netcore::Address> client_;  // relay thread only
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
