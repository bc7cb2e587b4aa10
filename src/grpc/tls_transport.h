#pragma once
// The TLS byte transport of the gRPC client (scheme "https"). It connects
// TCP with ConnectTcpSocket, runs an OpenSSL client over a pair of memory
// BIOs and moves the encrypted bytes between those BIOs and the non-blocking
// socket itself. The server's chain must verify against the given roots only
// and its certificate must name the host (no partial wildcards); the channel's
// ALPN list is offered and SNI carries the host.
//
// Reads never wait: they drain what the socket holds and hand over what can
// be decrypted, possibly 0 bytes. Bytes that arrived before the peer closed
// are handed over before the closure is reported. Writes wait for a stalled
// socket at most 5000 ms per stall; the handshake waits in steps of at most
// 100 ms against the connect deadline. Not thread-safe: one thread drives a
// transport.

#include <cstdint>
#include <vector>

#include "foundation/allocator.h"
#include "grpc/transport.h"

namespace ngrpc {

using StringList = std::vector<usl::string, usl::allocator<usl::string>>;

struct TlsOptions {
  StringList root_certificates;  // PEM texts, each trusted as a root
  std::uint32_t minimum_version = 0;  // 0: TLS 1.2, anything else TLS 1.3
  std::uint32_t maximum_version = 1;  // same encoding
};

// A TLS transport over a new, unconnected state; each connect waits at most
// `connect_timeout_ms` (clamped to 7 days) for resolution, TCP and the
// handshake together.
TransportCallbacks MakeTlsTransport(const TlsOptions& options, std::uint64_t connect_timeout_ms);

}  // namespace ngrpc
