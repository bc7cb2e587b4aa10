#pragma once
// `Address`: the one socket-address value of the networking code. It holds an
// IPv4 or IPv6 socket address in a 128-byte storage, compares and hashes by
// family, port and address bytes (never by flow information or scope), and
// renders numeric text. It allocates nothing; copies share the start-up
// reference. A value is used by one thread at a time or copied.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

#include "foundation/allocator.h"
#include "net/core/winsock_startup.h"

namespace shunt::netcore {

enum class AddressFamily : std::uint8_t {
  Unspecified = 0,
  IPv4 = 1,
  IPv6 = 2,
};

// The native family constant of a family (AF_UNSPEC, AF_INET, AF_INET6).
int NativeFamily(AddressFamily family) noexcept;

struct AddressImpl {
  static constexpr std::int32_t kStorageSize = 128;

  ScopedWinsockStartup winsock;
  sockaddr_storage storage{};
  // The meaningful bytes of the storage: 16 for IPv4, 28 for IPv6, the whole
  // storage before an address is filled in.
  std::int32_t length = kStorageSize;
};
static_assert(sizeof(sockaddr_storage) == AddressImpl::kStorageSize);

// Address equality on the storage alone (see Address::operator==).
bool EqualAddresses(const AddressImpl& a, const AddressImpl& b) noexcept;

class Address {
 public:
  // An empty address (family 0) whose storage an operation fills in.
  Address() = default;
  explicit Address(AddressImpl impl) noexcept : impl_(std::move(impl)) {}

  AddressFamily Family() const noexcept;
  // Host byte order; 0 for any family but IPv4 and IPv6.
  std::uint16_t Port() const noexcept;
  // "10.0.0.1", "::1" (no brackets, no scope); "[invalid address]" otherwise.
  usl::string HostToString() const;
  // "10.0.0.1:7777", "[::1]:443"; "[invalid address]" otherwise.
  usl::string ToString() const;

  // Equal when both are IPv4 or both IPv6 with equal port and address bytes.
  bool operator==(const Address& other) const noexcept {
    return EqualAddresses(impl_, other.impl_);
  }
  // Reads exactly what equality compares, so equal addresses hash equally.
  std::uint64_t Hash() const noexcept;

  const sockaddr* SockAddr() const noexcept {
    return reinterpret_cast<const sockaddr*>(&impl_.storage);
  }
  sockaddr* MutableSockAddr() noexcept { return reinterpret_cast<sockaddr*>(&impl_.storage); }
  std::int32_t Length() const noexcept { return impl_.length; }
  void SetLength(std::int32_t length) noexcept { impl_.length = length; }
  const AddressImpl& Impl() const noexcept { return impl_; }

 private:
  AddressImpl impl_;
};

}  // namespace shunt::netcore

template <>
struct std::hash<shunt::netcore::Address> {
  std::size_t operator()(const shunt::netcore::Address& address) const noexcept {
    return static_cast<std::size_t>(address.Hash());
  }
};
