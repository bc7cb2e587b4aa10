#pragma once
// The library's own trust anchors for the TLS connections it opens itself:
// public root certificates as PEM texts (64-character lines, no final line
// feed). The first is also exported to callers of the C interface.

#include "grpc/tls_transport.h"

namespace ngrpc {

// The first certificate of the list, as a static NUL-terminated text.
extern const char kSolvenmarkRootCertificate[];

// The whole list, built on the first call (concurrent first calls build it
// once) and read-only afterwards; any thread may read it.
const StringList& GetRootCertificates();

}  // namespace ngrpc
