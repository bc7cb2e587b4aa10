// The server's side of a TLS connection is the fuzzer's input: a loopback
// server thread accepts the transport's connection and writes the input in
// chunks (the first byte picks the chunk size), then closes. The transport
// runs the handshake (with no trusted root, so a certificate never verifies) and,
// should it finish, reads until the closure.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "grpc/tls_transport.h"
#include "support/loopback_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static LoopbackListener listener;
  const std::size_t chunk = std::size_t{data[0]} * 37 % 4096 + 1;
  std::thread server([&] {
    const int connection = listener.Accept();
    if (connection < 0) return;
    for (std::size_t offset = 1; offset < size; offset += chunk) {
      const std::size_t count = size - offset < chunk ? size - offset : chunk;
      if (send(connection, data + offset, count, MSG_NOSIGNAL) < 0) break;
    }
    close(connection);
  });
  {
    ngrpc::TransportCallbacks transport = ngrpc::MakeTlsTransport(ngrpc::TlsOptions{}, 2000);
    ngrpc::ByteVectorList alpn;
    alpn.emplace_back(ngrpc::ByteVector{'h', '2'});
    if (transport.connect("localhost", listener.port(), alpn)) {
      std::uint8_t buffer[4096];
      for (int i = 0; i < 64; ++i) {
        if (!transport.read(buffer, sizeof buffer)) break;
      }
    }
    (void)transport.shutdown();
  }
  server.join();
  return 0;
}
