#pragma once
// The handle behind Ngrpc_Create over a transport bundle of the caller's:
// Ngrpc_Create makes the TCP or TLS bundle from its parameters and calls
// this, and a harness that plays the server may pass a bundle of its own.
// The handle is used and released with the Ngrpc_* functions.

#include <cstdint>

#include "foundation/allocator.h"
#include "grpc/transport.h"
#include "worker_sdk/ngrpc.h"

namespace ngrpc {

// Never null; Ngrpc_GetStatus tells whether the channel connected.
Ngrpc_Channel* CreateChannelHandle(const usl::string& host, std::uint16_t port,
                                   const TransportCallbacks& transport);

}  // namespace ngrpc
