// The server's side of a TLS connection is the fuzzer's input: a loopback
// server thread accepts the transport's connection and writes the input in
// chunks (the first byte picks the chunk size), then closes. The transport
// runs the handshake (with no trusted root, so a certificate never verifies) and,
// should it finish, reads until the closure.
//
// The listener, the server thread and the transport (with its SSL context)
// are made once per process; an input costs one loopback connection and one
// handshake's client side, plus work proportional to its bytes. The host is
// numeric, so no resolver thread starts either.

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "grpc/tls_transport.h"
#include "support/loopback_listener.h"

namespace {

// Accepts one connection per input and writes that input's bytes into it.
class Server {
 public:
  Server() : thread_([this] { Run(); }) { thread_.detach(); }

  std::uint16_t port() const { return listener_.port(); }

  // Hands the next accepted connection `size` bytes in chunks of `chunk`.
  void Serve(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
    std::lock_guard lock(mutex_);
    data_ = data;
    size_ = size;
    chunk_ = chunk;
    pending_ = true;
    changed_.notify_all();
  }
  // Waits until the connection of the last Serve is written and closed.
  void Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
  }

 private:
  void Run() {
    for (;;) {
      const int connection = listener_.Accept();
      if (connection < 0) continue;
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return pending_; });
      for (std::size_t offset = 0; offset < size_; offset += chunk_) {
        const std::size_t count = size_ - offset < chunk_ ? size_ - offset : chunk_;
        if (send(connection, data_ + offset, count, MSG_NOSIGNAL) < 0) break;
      }
      close(connection);
      pending_ = false;
      changed_.notify_all();
    }
  }

  LoopbackListener listener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t chunk_ = 1;
  bool pending_ = false;
  std::thread thread_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Never destroyed: the server thread runs until the process ends.
  static Server* const server = new Server;
  static ngrpc::TransportCallbacks transport = ngrpc::MakeTlsTransport(ngrpc::TlsOptions{}, 2000);
  static const ngrpc::ByteVectorList alpn = [] {
    ngrpc::ByteVectorList list;
    list.emplace_back(ngrpc::ByteVector{'h', '2'});
    return list;
  }();

  server->Serve(data + 1, size - 1, std::size_t{data[0]} * 37 % 4096 + 1);
  if (transport.connect("127.0.0.1", server->port(), alpn)) {
    std::uint8_t buffer[4096];
    for (int i = 0; i < 64; ++i) {
      if (!transport.read(buffer, sizeof buffer)) break;
    }
  }
  (void)transport.shutdown();
  server->Wait();
  return 0;
}
