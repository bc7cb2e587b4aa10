#pragma once
// A bridge of the test's own for the legacy client: a listening transport of
// the client's type on loopback (the in-process link on a port of the test's
// choosing), which accepts one worker on its own thread, sends the runtime's
// first message and reads the worker-ready answer. Afterwards the test sends
// ToWorker bytes on a channel and reads what the worker sent, with the stream
// it came on. A bridge without a first message only accepts (the target of
// a migration). Header-only; needs the legacy stack.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "metrics/instances.h"
#include "net/legacy/client.h"
#include "net/legacy/framing.h"
#include "net/legacy/transport/raknet.h"
#include "net/legacy/transport/tcp.h"
#include "support/datagram_pipe.h"
#include "support/log_capture.h"

namespace legacy_bridge {

using shunt::transport::ByteVector;

// A loopback UDP port that was free a moment ago.
inline std::uint16_t FreeUdpPort() {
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

// The bridge side of the RakNet framing: each message starts with its
// stream as the ToWorker channel id (field 16), which the worker's transport
// reads back; an empty message is the shutdown marker.
inline shunt::transport::InsertResult BridgeInsert(const std::uint8_t* data, std::size_t size,
                                                   std::uint8_t stream) {
  shunt::transport::InsertResult result;
  result.storage = {0x80, 0x01, stream};
  result.pieces = {result.storage.data(), data};
  result.sizes = {3, size};
  return result;
}

inline shunt::transport::ExtractResult BridgeExtract(const std::uint8_t* data, std::size_t size) {
  shunt::transport::ExtractResult result = shunt::transport::ExtractChannelId(data, size);
  if (size == 0) result.stream = shunt::transport::RakNet::kMarkerStream;
  return result;
}

inline std::string Text(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

class Bridge {
 public:
  static constexpr std::uint64_t kAcceptTimeoutMs = 60000;

  // Listens for a client of `config`'s type (a KCP bridge with DTLS needs the
  // server certificate and key in it). `port` is used as given when not 0.
  Bridge(const shunt::LegacyClientConfig& config, std::string first_message,
         std::uint16_t port = 0)
      : metrics_(usl::MakeShared<InternalMetrics>()), first_message_(std::move(first_message)) {
    auto logger = log.shared_logger();
    switch (config.connection_type) {
      case 1:
        transport_ = usl::MakeUnique<shunt::transport::RakNet>(
            shunt::transport::RakNetSettings{config.raknet_timeout_millis, 1},
            shunt::ThreadAffinityMasks{}, logger, metrics_.get(), &BridgeInsert, &BridgeExtract);
        break;
      case 2:
        transport_ = usl::MakeUnique<shunt::transport::Tcp>(
            shunt::transport::TcpSettings{1, config.tcp_multiplex_level, 0, 0},
            shunt::ThreadAffinityMasks{}, 8388608, logger, shunt::transport::InsertPassThrough);
        break;
      default:
        transport_ = shunt::MakeLegacyTransportFactory(config, logger, metrics_)();
        break;
    }
    if (port == 0 && (config.connection_type == 1 || config.connection_type == 3)) {
      port = FreeUdpPort();
    }
    if (!transport_->Listen(MakeTestAddress("127.0.0.1", port))) return;
    if (config.connection_type == 2) {
      auto listening = static_cast<shunt::transport::Tcp&>(*transport_).ListenAddress();
      if (!listening) return;
      port = listening.Value().Port();
    }
    port_ = port;
    accept_thread_ = std::thread([this] {
      if (!transport_->Accept(kAcceptTimeoutMs)) return;
      accepted_ = true;
      if (first_message_.empty()) return;
      if (!transport_->Send(reinterpret_cast<const std::uint8_t*>(first_message_.data()),
                            first_message_.size(), 0)) {
        return;
      }
      if (auto ready = transport_->Receive()) worker_ready_ = Text(ready.Value().data);
    });
  }
  ~Bridge() {
    transport_->Shutdown(shunt::transport::kShutdownBoth);
    if (accept_thread_.joinable()) accept_thread_.join();
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // 0 when listening failed.
  std::uint16_t port() const { return port_; }
  std::uint32_t StreamCount() const { return transport_->StreamCount(); }
  // Whether a worker was accepted, once the accept thread ended.
  bool Accepted() {
    if (accept_thread_.joinable()) accept_thread_.join();
    return accepted_;
  }

  // What the worker answered to the first message, once the exchange ended
  // (nothing when it did not happen).
  std::optional<std::string> WorkerReady() {
    if (accept_thread_.joinable()) accept_thread_.join();
    return worker_ready_;
  }

  bool Send(const std::string& bytes, std::uint64_t channel) {
    return static_cast<bool>(
        transport_->Send(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), channel));
  }
  // The next message from the worker; nothing once the transport ended.
  std::optional<shunt::transport::Message> Receive() {
    auto received = transport_->Receive();
    if (!received) return std::nullopt;
    return std::move(received).Value();
  }
  void Shutdown() { transport_->Shutdown(shunt::transport::kShutdownBoth); }

  test_support::LogCapture log;

 private:
  std::shared_ptr<InternalMetrics> metrics_;
  std::string first_message_;
  usl::UniquePtr<shunt::transport::Transport> transport_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  std::optional<std::string> worker_ready_;
  bool accepted_ = false;
};

}  // namespace legacy_bridge
