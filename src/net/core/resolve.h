#pragma once
// Host resolution: a host (a name or a numeric literal) and a port become
// addresses for datagram use. Numeric hosts resolve on the calling thread;
// names resolve on a new detached thread per call that the caller waits for
// at most its timeout. A resolution that times out leaves its thread running
// until the system lookup returns; the thread then discards its result and
// ends. Any thread may resolve.

#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/allocator.h"
#include "net/core/address.h"
#include "net/core/error_codes.h"

namespace shunt {
namespace netcore {

using AddressList = std::vector<Address, usl::allocator<Address>>;
using AddressImplList = std::vector<AddressImpl, usl::allocator<AddressImpl>>;

// The lookup shared by Resolve and AnyAddress: the IPv4 and IPv6 entries of
// getaddrinfo(host, service, hints) in the system's order, duplicates
// dropped. host may be null (wildcard addresses with AI_PASSIVE).
NetResult<AddressImplList> GetAddressInfo(const char* host, const char* service,
                                          const addrinfo& hints);

// Every address of host for datagram use, without duplicates. family limits
// the lookup and decides which literals count as numeric. A name that is not
// resolved within timeout_ms fails with TIMED_OUT "resolve timed out"; a
// timeout of 0 checks once without waiting.
NetResult<AddressList> Resolve(AddressFamily family, std::string_view host, std::uint16_t port,
                               std::uint64_t timeout_ms);

// The wildcard (passive) address of the family with the port.
NetResult<Address> AnyAddress(AddressFamily family, std::uint16_t port);

namespace detail {
// The system lookup, replaceable by tests. A resolver thread reads the pair
// once, so it always frees with the function that matches its lookup.
struct AddressInfoFunctions {
  int (*get)(const char* host, const char* service, const addrinfo* hints, addrinfo** result);
  void (*free)(addrinfo* list);
};
// nullptr restores getaddrinfo/freeaddrinfo. The pair must stay alive while
// any resolution that read it may still run.
void SetAddressInfoFunctionsForTesting(const AddressInfoFunctions* functions) noexcept;

// Resolver threads that have not yet released everything they own.
std::size_t RunningResolverThreads() noexcept;
}  // namespace detail

}  // namespace netcore

// INVALID becomes INVALID_ARGUMENT; every other socket code RESOLUTION.
constexpr ErrorCode ResolveErrorCode(netcore::ErrorCode code) noexcept {
  return code == netcore::ErrorCode::INVALID ? ErrorCode::INVALID_ARGUMENT : ErrorCode::RESOLUTION;
}

// One address for a transport to bind or connect to: the IPv4 wildcard with
// the port for an empty host, otherwise the first address Resolve gives. A
// failure keeps its message under ResolveErrorCode's code.
Result<netcore::Address, ErrorCode> ResolveAddress(std::string_view host, std::uint16_t port,
                                                   std::uint64_t timeout_ms);

}  // namespace shunt
