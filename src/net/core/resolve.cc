/*
 * Resolves host names and ports into IPv4 and IPv6 datagram addresses through getaddrinfo.
 * GetAddressInfo is the one call site: it calls the function pair held in g_address_info, copies
 * each IP entry into an AddressImpl, drops duplicates and frees the list. Resolve answers numeric
 * hosts on the calling thread. For names, it starts a detached thread and waits at most timeout_ms
 * for its result, counting live threads in g_running_resolvers. AnyAddress and ResolveAddress
 * build on these and return the first address kept.
 */
#include "net/core/resolve.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include "foundation/thread.h"

namespace shunt {
namespace netcore {
namespace {

const detail::AddressInfoFunctions kSystemAddressInfo = {&::getaddrinfo, &::freeaddrinfo};
// Loaded once per GetAddressInfo call, so the get and free used for one lookup always come from
// the same table.
std::atomic<const detail::AddressInfoFunctions*> g_address_info{&kSystemAddressInfo};
// Incremented before a resolver thread starts, and decremented by that thread once its job is
// destroyed; the release decrement pairs with the acquire load in RunningResolverThreads.
std::atomic<std::size_t> g_running_resolvers{0};

using LookupResult = NetResult<AddressImplList>;

struct ServiceText {
  char text[8];
};

ServiceText PortText(std::uint16_t port) {
  ServiceText service;
  // A 16-bit port has at most five digits, so the text always fits; AI_NUMERICSERV lets
  // getaddrinfo parse it without a service lookup.
  std::snprintf(service.text, sizeof service.text, "%u", unsigned{port});
  return service;
}

addrinfo DatagramHints(AddressFamily family, int flags) {
  addrinfo hints{};
  hints.ai_family = NativeFamily(family);
  // Fixing the socket type and protocol keeps getaddrinfo from repeating each address once per
  // socket type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = flags;
  return hints;
}

bool IsNumericHost(AddressFamily family, const char* host) {
  unsigned char bytes[sizeof(in6_addr)];
  // Both parsers run whatever the family; bytes is only scratch, sized for the larger form.
  const bool v4 = inet_pton(AF_INET, host, bytes) == 1;
  const bool v6 = inet_pton(AF_INET6, host, bytes) == 1;
  switch (family) {
    case AddressFamily::IPv4:
      return v4;
    case AddressFamily::IPv6:
      return v6;
    default:
      return v4 || v6;
  }
}

NetResult<AddressList> ToAddresses(LookupResult&& lookup) {
  if (!lookup) return std::move(lookup).Error();
  AddressImplList& impls = lookup.Value();
  AddressList addresses;
  addresses.reserve(impls.size());
  for (AddressImpl& impl : impls) addresses.emplace_back(std::move(impl));
  return addresses;
}

// Waits for the resolver's result at most timeout_ms, in steps that the
// clock arithmetic of wait_for cannot overflow.
bool WaitForResult(const std::future<LookupResult>& future, std::uint64_t timeout_ms) {
  // One day per step. A timeout of 0 still polls the future once before returning false.
  constexpr std::uint64_t kStepMs = 24ull * 3600 * 1000;
  do {
    const std::uint64_t step = std::min(timeout_ms, kStepMs);
    if (future.wait_for(std::chrono::milliseconds(step)) == std::future_status::ready) return true;
    // For example, 3 days plus 5 ms waits one day three times, then 5 ms.
    timeout_ms -= step;
  } while (timeout_ms > 0);
  return false;
}

}  // namespace

std::size_t detail::RunningResolverThreads() noexcept {
  return g_running_resolvers.load(std::memory_order_acquire);
}

// Null restores the system functions. The table passed in must outlive every lookup that may have
// loaded it.
void detail::SetAddressInfoFunctionsForTesting(const AddressInfoFunctions* functions) noexcept {
  g_address_info.store(functions != nullptr ? functions : &kSystemAddressInfo,
                       std::memory_order_release);
}

NetResult<AddressImplList> GetAddressInfo(const char* host, const char* service,
                                          const addrinfo& hints) {
  ScopedWinsockStartup winsock;
  // A failed start-up is returned before getaddrinfo is called.
  if (NetResult<> status = winsock.Status(); !status) return std::move(status).Error();

  const detail::AddressInfoFunctions& system = *g_address_info.load(std::memory_order_acquire);
  addrinfo* list = nullptr;
  const int result = system.get(host, service, &hints, &list);
  // errno is read right after the call because EAI_SYSTEM reports its cause through it.
  if (result != 0) return MakeAddressInfoError(result, errno);
  if (list == nullptr) return NetError(ErrorCode::UNKNOWN, "getaddrinfo returned null");

  AddressImplList kept;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr ||
        (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)) {
      continue;
    }
    // The copy of winsock keeps start-up held for as long as the address lives; the length 0 is
    // overwritten below.
    AddressImpl impl{winsock, {}, 0};
    const std::size_t length =
        std::min<std::size_t>(entry->ai_addrlen, AddressImpl::kStorageSize);
    std::memcpy(&impl.storage, entry->ai_addr, length);
    impl.length = static_cast<std::int32_t>(length);
    // Entries equal by family, port and address are dropped, keeping the first occurrence and
    // getaddrinfo's order.
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const AddressImpl& earlier) {
      return EqualAddresses(earlier, impl);
    });
    if (!seen) kept.push_back(std::move(impl));
  }
  // Freed only on this path; the kept entries are copies and do not point into the list.
  system.free(list);
  // A successful result is therefore never empty, which AnyAddress and ResolveAddress rely on when
  // they call front().
  if (kept.empty()) return NetError(ErrorCode::UNKNOWN, "getaddrinfo returned no usable addresses");
  return kept;
}

NetResult<AddressList> Resolve(AddressFamily family, std::string_view host, std::uint16_t port,
                               std::uint64_t timeout_ms) {
  usl::string host_text(host);
  const ServiceText service = PortText(port);
  addrinfo hints = DatagramHints(family, AI_NUMERICSERV);

  // Literal addresses need no name service, so they resolve on the caller's thread with
  // AI_NUMERICHOST, without a timeout.
  if (IsNumericHost(family, host_text.c_str())) {
    hints.ai_flags |= AI_NUMERICHOST;
    return ToAddresses(GetAddressInfo(host_text.c_str(), service.text, hints));
  }

  // The thread owns its copies and the promise; when the caller has given up
  // waiting, the result dies with the thread.
  struct Job {
    usl::string host;
    ServiceText service;
    addrinfo hints;
    usl::promise<LookupResult> promise;
  };
  Job job{std::move(host_text), service, hints, {}};
  std::future<LookupResult> future = job.promise.get_future();
  // Counted before the thread exists, so no running resolver is ever missed; the catch undoes the
  // count if thread creation throws.
  g_running_resolvers.fetch_add(1, std::memory_order_relaxed);
  try {
    std::thread([job = std::move(job)]() mutable {
      {
        // The inner scope destroys the owned job, with its host copy and promise, before the
        // counter is decremented.
        Job owned = std::move(job);
        owned.promise.set_value(
            GetAddressInfo(owned.host.c_str(), owned.service.text, owned.hints));
      }
      g_running_resolvers.fetch_sub(1, std::memory_order_release);
    }).detach();
  } catch (...) {
    g_running_resolvers.fetch_sub(1, std::memory_order_relaxed);
    throw;
  }

  // On timeout the thread keeps running; its later result goes into the promise and is discarded
  // with the thread's job.
  if (!WaitForResult(future, timeout_ms)) return NetError(ErrorCode::TIMED_OUT, "resolve timed out");
  return ToAddresses(future.get());
}

NetResult<Address> AnyAddress(AddressFamily family, std::uint16_t port) {
  const ServiceText service = PortText(port);
  const addrinfo hints = DatagramHints(family, AI_PASSIVE | AI_NUMERICSERV);
  LookupResult lookup = GetAddressInfo(nullptr, service.text, hints);
  if (!lookup) return std::move(lookup).Error();
  // AI_PASSIVE with a null host asks for the wildcard address; front() exists because success
  // implies a non-empty list.
  return Address(std::move(lookup.Value().front()));
}

}  // namespace netcore

Result<netcore::Address, ErrorCode> ResolveAddress(std::string_view host, std::uint16_t port,
                                                   std::uint64_t timeout_ms) {
  // An empty host gives the IPv4 wildcard address on port, without any name lookup.
  if (host.empty()) {
    netcore::NetResult<netcore::Address> any = netcore::AnyAddress(netcore::AddressFamily::IPv4, port);
    if (!any) return any.ErrorWithContext(ResolveErrorCode(any.Error().code), "");
    return std::move(any).Value();
  }
  netcore::NetResult<netcore::AddressList> resolved =
      netcore::Resolve(netcore::AddressFamily::Unspecified, host, port, timeout_ms);
  if (!resolved) return resolved.ErrorWithContext(ResolveErrorCode(resolved.Error().code), "");
  return std::move(resolved.Value().front());
}

}  // namespace shunt
