/*
 * Builds Tcp transports on the IPv4 loopback for the legacy TCP tests, and gives raw-socket
 * helpers that act as the other end. MakeTcp fixes no-delay, the stream count and the insert
 * function. ListenOnLoopback and ConnectedPair build on it to set up a listening side, or a
 * connected pair that shares one log. RawWrite, RawRead and Framed move bytes on plain
 * descriptors, using the length prefix the transport encodes itself.
 */
#pragma once
// Helpers of the legacy TCP transport tests: transports on the loopback
// interface, connected pairs, and raw POSIX sockets standing in for a peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "net/legacy/transport/tcp.h"
#include "support/loopback_listener.h"
#include "support/log_capture.h"
#include "net/core/loopback.h"

namespace legacy_test {

using shunt::transport::Tcp;
using shunt::transport::TcpSettings;

// 8388608 is 8 × 1024 × 1024. A message of exactly this size is accepted, and one byte more is
// refused when it arrives.
inline constexpr std::uint64_t kMaxMessage = 8388608;
// 30000 ms is the timeout given to Accept and Connect wherever the test expects them to succeed.
inline constexpr std::uint64_t kLongWaitMs = 30000;

inline std::unique_ptr<Tcp> MakeTcp(test_support::LogCapture& log, std::uint8_t streams,
                                    shunt::transport::InsertFunction insert =
                                        shunt::transport::InsertFunction(
                                            &shunt::transport::InsertPassThrough)) {
  TcpSettings settings;
  settings.no_delay = 1;
  settings.multiplex_level = streams;
  // The capture's shared logger is passed in, so every transport made from one LogCapture writes
  // into the same capture.
  return std::make_unique<Tcp>(settings, shunt::ThreadAffinityMasks{}, kMaxMessage,
                               log.shared_logger(), std::move(insert));
}

// Listens on 127.0.0.1 with an ephemeral port; returns the port.
inline std::uint16_t ListenOnLoopback(Tcp& tcp) {
  EXPECT_TRUE(tcp.Listen(loopback::LoopbackAddress(loopback::AddressFamily::IPv4, 0)));
  auto address = tcp.ListenAddress();
  EXPECT_TRUE(address);
  // On failure the EXPECT above has already recorded it, and 0 is returned so the caller can go
  // on.
  return address ? address.Value().Port() : 0;
}

inline shunt::netcore::Address Loopback(std::uint16_t port) {
  return loopback::LoopbackAddress(loopback::AddressFamily::IPv4, port);
}

struct TcpPair {
  test_support::LogCapture log;
  std::unique_ptr<Tcp> listener;
  std::unique_ptr<Tcp> connector;
};

inline std::unique_ptr<TcpPair> ConnectedPair(std::uint8_t streams) {
  auto pair = std::make_unique<TcpPair>();
  pair->listener = MakeTcp(pair->log, streams);
  pair->connector = MakeTcp(pair->log, streams);
  const std::uint16_t port = ListenOnLoopback(*pair->listener);
  // Accept and Connect both block until the other side arrives, so Accept runs on its own thread.
  // The thread captures pair by reference and is joined before pair is returned.
  std::thread accept([&] { EXPECT_TRUE(pair->listener->Accept(kLongWaitMs)); });
  EXPECT_TRUE(pair->connector->Connect(Loopback(port), kLongWaitMs));
  accept.join();
  return pair;
}

inline void RawWrite(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // An ASSERT in this void helper returns only from the helper. A failed write ends the loop,
    // but the calling test keeps running.
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// Reads exactly n bytes, or fewer when the peer closes first.
inline std::string RawRead(int fd, std::size_t n) {
  std::string bytes;
  char chunk[4096];
  while (bytes.size() < n) {
    // Each read asks for at most 4096 bytes and never more than is still missing. A result of 0
    // (end of stream) or an error ends the loop with what was gathered.
    const ssize_t got = read(fd, chunk, std::min(sizeof chunk, n - bytes.size()));
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

inline std::string Framed(const std::string& message) {
  std::uint8_t prefix[shunt::transport::kMaxLengthPrefixBytes];
  const std::size_t size =
      shunt::transport::EncodeLengthPrefix(static_cast<std::uint32_t>(message.size()), prefix);
  return std::string(reinterpret_cast<const char*>(prefix), size) + message;
}

inline std::string Text(const shunt::transport::ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

inline shunt::transport::TransportResult SendText(shunt::transport::Transport& transport,
                                                  const std::string& text, std::size_t channel) {
  // The channel number is passed straight to Send, which chooses the stream for it.
  return transport.Send(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), channel);
}

}  // namespace legacy_test
