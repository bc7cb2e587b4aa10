#pragma once
// The byte transport of the library's own connections to the platform's
// services (the locator, the development services): plain TCP when the
// caller asked for an insecure connection, else TLS 1.2 to 1.3 trusting only
// the library's built-in root certificates.

#include <cstdint>
#include <optional>

#include "grpc/tls_transport.h"
#include "grpc/transport.h"

namespace login {

// A new, unconnected transport whose connect waits at most
// `connect_timeout_ms`.
ngrpc::TransportCallbacks MakeServiceTransport(bool insecure, std::uint64_t connect_timeout_ms);

// Test seam, for tests alone: while `roots` holds a list, the TLS transports
// made afterwards trust exactly those PEM texts in place of the built-in
// roots; nullopt restores the built-in roots. Any thread may call it;
// transports already made keep the roots they were made with.
void OverrideRootCertificatesForTesting(std::optional<ngrpc::StringList> roots);

}  // namespace login
