/*
 * Builds the byte transport for service connections: plain TCP when the caller asks for insecure,
 * else TLS whose trusted roots are the test override when one is set and the built-in list
 * otherwise. A function-local static holds the override, and a mutex guards both setting and
 * reading it.
 */
#include "login/service_transport.h"

#include <mutex>

#include "grpc/root_certificates.h"

namespace login {

namespace {

struct RootOverride {
  std::mutex mutex;
  std::optional<ngrpc::StringList> roots;
};

RootOverride& Override() {
  static RootOverride instance;
  return instance;
}

}  // namespace

ngrpc::TransportCallbacks MakeServiceTransport(bool insecure, std::uint64_t connect_timeout_ms) {
  if (insecure) return ngrpc::MakeTcpTransport(connect_timeout_ms);
  ngrpc::TlsOptions options;
  {
    RootOverride& override = Override();
    std::lock_guard<std::mutex> lock(override.mutex);
    // The list is copied while the lock is held, so a later override leaves the roots of a
    // transport already built unchanged.
    options.root_certificates =
        override.roots ? *override.roots : ngrpc::GetRootCertificates();
  }
  options.minimum_version = 0;  // TLS 1.2
  options.maximum_version = 1;  // TLS 1.3
  return ngrpc::MakeTlsTransport(options, connect_timeout_ms);
}

void OverrideRootCertificatesForTesting(std::optional<ngrpc::StringList> roots) {
  RootOverride& override = Override();
  std::lock_guard<std::mutex> lock(override.mutex);
  override.roots = std::move(roots);
}

}  // namespace login
